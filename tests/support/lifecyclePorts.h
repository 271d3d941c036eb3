// Life-cycle ports for tests: no cloud and no settings to load; a test sets its own where it needs one.
#pragma once

#include "store/startup.h"

namespace bc::test {

inline store::LifecyclePorts testLifecyclePorts()
{
    store::LifecyclePorts p;
    p.pull = &store::noPull();
    p.uploads = &store::noUploads();
    p.session = &store::noSession();
    p.account = &store::noCloudAccount();
    p.loadSettings = [] {};
    return p;
}

} // namespace bc::test
