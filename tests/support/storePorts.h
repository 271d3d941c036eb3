// The store's ports for tests: no cloud, as the demo has none. The outbox only keeps its rows and no
// change feed runs; a test hands in its own fakes where it watches one.
#pragma once

#include "store/cloudPorts.h"
#include "store/outboxPort.h"
#include "store/services.h"

namespace bc::test {

inline store::StorePorts testStorePorts()
{
    store::StorePorts p;
    p.outbox = &store::localOutbox();
    p.feeds = &store::noFeeds();
    return p;
}

} // namespace bc::test
