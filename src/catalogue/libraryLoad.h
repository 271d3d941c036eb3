// Loading the procedure catalogue into the open vault as empty procedures, through the store's
// structure actions, and the texts the library prompt shows for the outcome.
#pragma once

#include "catalogue/catalog.h"

#include <QStringList>
#include <functional>

namespace bc::store {
class StoreServices;
}

namespace bc::catalogue {

struct LibraryLoadResult {
    int imported = 0; // procedures created
    int updated = 0;  // names the vault already had, left as they are
    QStringList errors;
};

// Creates one procedure per catalogue name the vault does not hold yet (name compared trimmed and
// case-insensitively, or its id already taken), under the specialty of its group (matched by name,
// created when missing), with the entry's codes. A name met again in the same run is skipped
// silently. The open card stays the one that was open. Errors of single names are collected; what
// was created stays.
LibraryLoadResult loadCatalogIntoVault(store::StoreServices &s, const ProcedureCatalog &catalog);
// The built-in procedure catalogue's load into the open vault over those services (the library prompt's).
std::function<LibraryLoadResult()> libraryLoader(store::StoreServices &s);
// The library's procedure count the prompt announces: distinct names of the built-in catalogue.
int libraryNameCount();
// "Added 3 procedures (2 you already had were left as they are)."
QString libraryLoadedMessage(const LibraryLoadResult &result);

} // namespace bc::catalogue
