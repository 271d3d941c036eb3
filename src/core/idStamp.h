// Millisecond stamps for ids made from the clock ("np_<ms>", "cs_<ms>", "sub_<ms>_<random>", stored
// file names). A stamp is the clock's time, but never at or before the last stamp handed out, so two
// ids made within one millisecond (a paste, an import, a quick double action) still differ. A stamp
// whose id the caller reports as taken (a row another device made, already in the vault) is skipped.
#pragma once

#include <QString>
#include <functional>

namespace bc {

// The next stamp: max(now, last + 1), moved on past every stamp taken() answers true for.
qint64 nextIdStamp(const std::function<bool(qint64 stamp)> &taken = {});

// prefix followed by the next stamp ("np_1700000000000"), moved on past ids that exists() knows.
QString stampedId(const QString &prefix, const std::function<bool(const QString &id)> &exists = {});

// Forgets the last stamp handed out. Installing another clock calls it: the new clock starts its own
// run of stamps.
void restartIdStamps();

} // namespace bc
