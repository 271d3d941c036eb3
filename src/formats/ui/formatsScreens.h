// Registers the Templates page and the file dialogs (Word export, OR checklist, surgeon profiles,
// single-card templates) with the shell.
#pragma once

#include "formats/templateImport.h"

#include <functional>

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::store {
class StoreServices;
}

namespace bc::formats {

struct SurgeonProfilesPorts;
struct ProcedureTemplatePorts;

// templatePorts: the engine's ports of the open vault (storage, uploads, the outbox); none: files
// are read and written, nothing is sent to the cloud.
void registerScreens(shell::ScreenRegistry &screens, std::function<TemplatePorts()> templatePorts = {});

// The dialogs' file work over the store and the engine's ports.
SurgeonProfilesPorts programProfilePorts(store::StoreServices &services, std::function<TemplatePorts()> templatePorts);
ProcedureTemplatePorts programTemplatePorts(store::StoreServices &services, std::function<TemplatePorts()> templatePorts);

} // namespace bc::formats
