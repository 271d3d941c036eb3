// The screens and dialogs other parts of the program add to the shell. Each subsystem's ui library
// registers its own (one call, made by the program at start-up); the root builds a page only from
// what is registered here, and stands a plain page in for a screen nobody registered.
#pragma once

#include "shell/gating.h"
#include "store/state.h"

#include <QHash>
#include <QString>
#include <functional>

class QWidget;

namespace bc::store {
class AppLifecycle;
class StoreServices;
} // namespace bc::store

namespace bc::shell {

// What a screen or dialog is built with.
struct ScreenContext {
    store::StoreServices &services;
    store::AppLifecycle *lifecycle = nullptr; // none in tests without start-up
    QWidget *window = nullptr;                // the root: the parent of dialogs
};

// The card in view when a dialog is asked for (none: not on a card).
struct DialogRequest {
    store::OptText procId;
    store::OptText surgeonId;
};

using ScreenFactory = std::function<QWidget *(const ScreenContext &context)>;
using DialogOpener = std::function<void(const ScreenContext &context, const DialogRequest &request)>;

// The dialogs the shell itself offers a way to (a rail entry, a key, a button).
namespace dialogIds {
inline constexpr char importOpReport[] = "import_op_report"; // the rail's "Import Op Report"
inline constexpr char print[] = "print";                      // the print key
inline constexpr char borrowTemplate[] = "borrow_template";   // the top bar's "Borrow from Template"
} // namespace dialogIds

class ScreenRegistry {
public:
    // The page of the main pane for a content (the card screen, the Surgeons page, ...).
    void addPage(ShellContent content, ScreenFactory factory);
    // The screen standing in front of the shell at a gate (sign-in, account completion, ...).
    void addGate(Gate gate, ScreenFactory factory);
    void addDialog(const QString &id, DialogOpener open);

    // None when nothing is registered.
    ScreenFactory page(ShellContent content) const { return pages_.value(int(content)); }
    ScreenFactory gate(Gate gate) const { return gates_.value(int(gate)); }
    bool hasDialog(const QString &id) const { return dialogs_.contains(id); }
    // Opens a registered dialog; false when none is registered under id.
    bool openDialog(const QString &id, const ScreenContext &context, const DialogRequest &request = {}) const;

private:
    QHash<int, ScreenFactory> pages_;
    QHash<int, ScreenFactory> gates_;
    QHash<QString, DialogOpener> dialogs_;
};

} // namespace bc::shell
