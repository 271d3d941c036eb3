// The screens and dialogs other parts of the program add to the shell. Each subsystem's ui library
// registers its own (one call, made by the program at start-up); the root builds a page only from
// what is registered here, and stands a plain page in for a screen nobody registered. A control that
// leads to something nobody registered (a dialog, a slide-over panel, a view) is left out of the
// shell, with its keys, until it is registered.
#pragma once

#include "shell/gating.h"
#include "store/state.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace bc::store {
class AppLifecycle;
class StoreServices;
} // namespace bc::store

namespace bc::shell {

class ScreenRegistry;

// What a screen or dialog is built with.
struct ScreenContext {
    store::StoreServices &services;
    store::AppLifecycle *lifecycle = nullptr; // none in tests without start-up
    QWidget *window = nullptr;                // the root: the parent of dialogs
    const ScreenRegistry *screens = nullptr;  // what the root offers (none: a screen built alone)
};

// The card in view when a dialog is asked for (none: not on a card).
struct DialogRequest {
    store::OptText procId;
    store::OptText surgeonId;
};

using ScreenFactory = std::function<QWidget *(const ScreenContext &context)>;
using DialogOpener = std::function<void(const ScreenContext &context, const DialogRequest &request)>;

// A row another part adds to the sidebar's procedure menu: its label and what it does.
struct MenuEntry {
    QString label;
    std::function<void()> run;
};
// The row for a procedure, or none when it does not apply there.
using ProcedureMenuEntry = std::function<std::optional<MenuEntry>(const ScreenContext &context, const QString &procedureId)>;
// The row for another item of the sidebar ("surgeon", "customSection" or "noteSection", with its id
// and name), or none when it does not apply there.
using EntityMenuEntry =
    std::function<std::optional<MenuEntry>(const ScreenContext &context, const QString &kind, const QString &id, const QString &name)>;

// The dialogs the shell itself offers a way to (a rail entry, a key, a button).
namespace dialogIds {
inline constexpr char importOpReport[] = "import_op_report"; // the rail's "Import Op Report"
inline constexpr char print[] = "print";                      // the print key
inline constexpr char borrowTemplate[] = "borrow_template";   // the top bar's "Borrow from Template"
inline constexpr char sharedPrograms[] = "shared_programs";   // the vault switcher's "Manage programs…"
// The Templates page's file dialogs (the card of the request preselected where one is given).
inline constexpr char cardExport[] = "card_export";                           // the card as a Word document
inline constexpr char surgeonProfilesExport[] = "surgeon_profiles_export";    // surgeon profiles, export choice
inline constexpr char surgeonProfilesImport[] = "surgeon_profiles_import";    // surgeon profiles, import
inline constexpr char procedureTemplateExport[] = "procedure_template_export"; // one card as a template file
inline constexpr char procedureTemplateImport[] = "procedure_template_import"; // a template file into a card
// Help and updates.
inline constexpr char guidedTour[] = "guided_tour"; // the guided tour (Settings > Help, first start)
inline constexpr char whatsNew[] = "whats_new";     // What's New with every release (Settings > About)
} // namespace dialogIds

// The slide-over panels the shell offers a way to.
namespace overlayIds {
inline constexpr char searchEverywhere[] = "search_everywhere"; // the sidebar's button, Ctrl+F and Ctrl+K
inline constexpr char aiAssistant[] = "ai_assistant";           // the top bar's "AI"
inline constexpr char surgeonPanel[] = "surgeon_panel";         // openSurgeonPanel (the Surgeons page, the sidebar)
inline constexpr char literatureRail[] = "literature_rail";     // the literature strip at the right edge
} // namespace overlayIds

// Views a registered screen draws itself, which the shell offers a way into.
namespace viewIds {
inline constexpr char orMode[] = "or_mode"; // the card's OR view, behind the top bar's Study / OR Mode switch
} // namespace viewIds

class ScreenRegistry {
public:
    // The page of the main pane for a content (the card screen, the Surgeons page, ...).
    void addPage(ShellContent content, ScreenFactory factory);
    // The screen standing in front of the shell at a gate (sign-in, account completion, ...).
    void addGate(Gate gate, ScreenFactory factory);
    void addDialog(const QString &id, DialogOpener open);
    // A slide-over panel: built with the shell as a child of the root, kept at the root's size and
    // above the shell; it shows and hides itself as the store's field for it says.
    void addOverlay(const QString &id, ScreenFactory factory);
    // Says that a registered screen draws the view (the card draws its OR view, say).
    void addView(const QString &id);
    // The vault switcher at the top of the sidebar (outside the demo).
    void setVaultSwitcher(ScreenFactory factory) { vaultSwitcher_ = std::move(factory); }
    ScreenFactory vaultSwitcher() const { return vaultSwitcher_; }
    // The sidebar's panel below the rail while the screen of a rail id (activeNav) is shown.
    void addSidebarPanel(const QString &navId, ScreenFactory factory) { sidebarPanels_.insert(navId, std::move(factory)); }
    QStringList sidebarPanelIds() const { return sidebarPanels_.keys(); }
    ScreenFactory sidebarPanel(const QString &navId) const { return sidebarPanels_.value(navId); }
    // The row other parts add to a procedure's menu in the sidebar.
    void setProcedureMenuEntry(ProcedureMenuEntry entry) { procedureMenuEntry_ = std::move(entry); }
    ProcedureMenuEntry procedureMenuEntry() const { return procedureMenuEntry_; }
    // The row other parts add to the menus of the sidebar's other items.
    void setEntityMenuEntry(EntityMenuEntry entry) { entityMenuEntry_ = std::move(entry); }
    EntityMenuEntry entityMenuEntry() const { return entityMenuEntry_; }

    // None when nothing is registered.
    ScreenFactory page(ShellContent content) const { return pages_.value(int(content)); }
    ScreenFactory gate(Gate gate) const { return gates_.value(int(gate)); }
    bool hasDialog(const QString &id) const { return dialogs_.contains(id); }
    ScreenFactory overlay(const QString &id) const { return overlays_.value(id); }
    QStringList overlayIdList() const { return overlays_.keys(); }
    bool hasOverlay(const QString &id) const { return overlays_.contains(id); }
    bool hasView(const QString &id) const { return views_.contains(id); }
    // Opens a registered dialog; false when none is registered under id.
    bool openDialog(const QString &id, const ScreenContext &context, const DialogRequest &request = {}) const;

private:
    QHash<int, ScreenFactory> pages_;
    QHash<int, ScreenFactory> gates_;
    QHash<QString, DialogOpener> dialogs_;
    QHash<QString, ScreenFactory> overlays_;
    QSet<QString> views_;
    ScreenFactory vaultSwitcher_;
    QHash<QString, ScreenFactory> sidebarPanels_;
    ProcedureMenuEntry procedureMenuEntry_;
    EntityMenuEntry entityMenuEntry_;
};

} // namespace bc::shell
