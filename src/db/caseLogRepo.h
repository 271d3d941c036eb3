// The OR case log (which cases a user ran, when, and the notes taken during them). It always lives in
// the personal vault; its rows arrive from the cloud through the pull.
#pragma once

#include "db/records.h"

#include <QList>

namespace bc::db {

// Every case-log row of the personal vault, by id.
QList<OrSession> getAllOrSessions();

} // namespace bc::db
