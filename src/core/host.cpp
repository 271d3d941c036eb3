#include "core/host.h"

namespace bc {

namespace {
Host *g_host = nullptr;
}

Host *Host::instance() { return g_host; }
void Host::setInstance(Host *host) { g_host = host; }

} // namespace bc
