// The media context of each step's pictures: "stepimg_<hash of the trimmed text>_<occurrence>".
#pragma once

#include "store/state.h"

#include <QString>
#include <QStringList>

namespace bc::card {

// The 53-bit string hash of the step keys (over UTF-16 code units, seed 0).
quint64 cyrb53(const QString &text);
// One context per step, in step order.
QStringList stepPictureContexts(const std::vector<store::Rec<db::ProcedureStep>> &steps);
bool isStepPictureContext(const QString &context);

} // namespace bc::card
