/*
 * Stores screen factories and dialog openers in hash tables by content, gate or id, for the shell
 * to look up later; registering the same key again replaces the earlier entry.
 */
#include "shell/ui/screenRegistry.h"

namespace bc::shell {

void ScreenRegistry::addPage(ShellContent content, ScreenFactory factory) { pages_.insert(int(content), std::move(factory)); }

void ScreenRegistry::addGate(Gate gate, ScreenFactory factory) { gates_.insert(int(gate), std::move(factory)); }

void ScreenRegistry::addDialog(const QString &id, DialogOpener open) { dialogs_.insert(id, std::move(open)); }

void ScreenRegistry::addOverlay(const QString &id, ScreenFactory factory) { overlays_.insert(id, std::move(factory)); }

void ScreenRegistry::addView(const QString &id) { views_.insert(id); }

bool ScreenRegistry::openDialog(const QString &id, const ScreenContext &context, const DialogRequest &request) const
{
    const auto it = dialogs_.constFind(id);
    // An opener registered as an empty function counts as missing here, although hasDialog still
    // reports its id.
    if (it == dialogs_.constEnd() || !*it)
        return false;
    (*it)(context, request);
    return true;
}

} // namespace bc::shell
