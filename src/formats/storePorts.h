// What the Templates page keeps in the store of an import.
#pragma once

#include "formats/templateImport.h"

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::formats {

// The outcome kept for the Templates page.
void keepImportResult(store::StoreServices &services, const ImportResult &result);

} // namespace bc::formats
