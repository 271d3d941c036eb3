// The researched catalogue's function reached through the program's cloud client.
#pragma once

#include "demo/researchedCatalog.h"

namespace bc::sync {
class CloudClient;
}

namespace bc::demo {

// Calls "library-cards" with the client's session. A refused or failed call answers a transport
// failure carrying the client's message (already read from the error response's body).
LibraryTransport cloudLibraryTransport(sync::CloudClient &client);

} // namespace bc::demo
