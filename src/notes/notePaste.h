// What pasted HTML becomes in a page: Word's markup cleaned first, then the one sanitiser, then an
// HTML import that never loads anything, then only what a page can store.
#pragma once

#include <QJsonObject>
#include <QString>

namespace bc::notes {

// The document of a piece of pasted HTML.
QJsonObject noteDocumentFromHtml(const QString &html);

} // namespace bc::notes
