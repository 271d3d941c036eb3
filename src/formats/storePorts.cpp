/*
 * Puts an import's outcome into the store as a shared, read-only copy of the result.
 */
#include "formats/storePorts.h"

#include "store/services.h"

namespace bc::formats {

void keepImportResult(store::StoreServices &services, const ImportResult &result)
{
    services.nav.setTemplateImportResult(std::make_shared<const ImportResult>(result));
}

} // namespace bc::formats
