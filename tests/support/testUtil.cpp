#include "support/testUtil.h"

#include "core/config.h"

namespace bc::test {

TempAppData::TempAppData() { setConfigOverride(cfg::dataDir, dir_.path()); }
TempAppData::~TempAppData() { setConfigOverride(cfg::dataDir, QString()); }

} // namespace bc::test
