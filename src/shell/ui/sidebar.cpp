/*
 * Joins the sidebar's regions to the store and to each other. Clicks, edits and drops arrive as
 * signals from the header, the rail and the panels and end in a store action, a hook, a menu
 * action or a change of the local collapse state. Store changes come back through the selectors
 * set up in bindStore, each refreshing the region that draws the values it watches. The
 * constructor builds the regions first and connects and binds them afterwards, because the
 * callbacks use the widgets without testing them. Life cycle, hooks and further panels can be
 * given later through their setters.
 */
#include "shell/ui/sidebar.h"

#include "core/error.h"

#include "core/log.h"
#include "shell/ui/favouritesPanel.h"
#include "shell/ui/navigationRail.h"
#include "shell/ui/newEntryForms.h"
#include "shell/ui/proceduresPanel.h"
#include "shell/ui/sidebarHeader.h"
#include "shell/ui/sidebarMenus.h"
#include "shell/ui/sidebarParts.h"
#include "shell/ui/sidebarUserMenu.h"
#include "store/cardActions.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/startup.h"
#include "widgets/themedStyle.h"

#include <QLineEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::shell {

using store::OptText;
using store::StoreState;

namespace {

// The sidebar is dark in both themes; its own colours are the sidebar tokens, the same in each.
const char *kSidebarCss = R"(
QWidget#sidebar { background: {--sidebar-bg}; color: {--text-sidebar}; }
QWidget#sidebar QLabel { color: {--text-sidebar}; background: transparent; }
QWidget#sidebar QLabel#sidebarTitle { font-size: 15px; font-weight: 700; color: {--sidebar-text-strong}; }
QWidget#sidebar QLabel#sidebarRole { color: {--sidebar-text-soft}; font-size: 11px; }
QPushButton#railRow { text-align: left; padding: 7px 12px; border: none; border-radius: 6px; color: {--text-sidebar}; font-size: 13px; background: transparent; }
QPushButton#railRow:hover { background: {--sidebar-hover}; }
QPushButton#railRow:focus { outline: none; border: 1px solid {--sidebar-accent}; }
QPushButton#railRow[current="true"] { background: {--sidebar-current-bg}; color: {--text-inverse}; font-weight: 600; }
QPushButton#railImport { text-align: left; padding: 7px 12px; border: none; border-radius: 6px; color: {--sidebar-import}; font-size: 13px; background: transparent; }
QPushButton#railImport:hover { background: {--sidebar-import-hover}; }
QWidget#sidebar QLabel#favBadge { background: {--sidebar-accent-bg}; color: {--text-inverse}; border-radius: 8px; padding: 0 6px; font-size: 10px; font-weight: 700; }
QPushButton#sidebarControl, QPushButton#searchEverywhere { color: {--sidebar-text-bright}; background: {--sidebar-hover}; border: 1px solid {--sidebar-line}; border-radius: 6px; padding: 5px 10px; font-size: 12px; }
QPushButton#sidebarControl:hover, QPushButton#searchEverywhere:hover { background: {--sidebar-control-hover}; }
QPushButton#sidebarControl:disabled { color: {--text-sidebar-muted}; }
QPushButton#sidebarControl:focus, QPushButton#searchEverywhere:focus, QPushButton#sidebarToggle:focus, QPushButton#sidebarFooter:focus { border: 1px solid {--sidebar-accent}; }
QPushButton#searchEverywhere { text-align: left; padding: 7px 10px; color: {--text-sidebar}; }
QPushButton#sidebarToggle { color: {--sidebar-text-soft}; background: transparent; border: none; font-size: 11px; padding: 4px 6px; text-align: left; }
QPushButton#sidebarToggle:hover { color: {--sidebar-text-bright}; }
QPushButton#sidebarFooter { color: {--text-sidebar}; background: transparent; border: 1px dashed {--sidebar-line-strong}; border-radius: 6px; padding: 6px 8px; font-size: 12px; }
QPushButton#sidebarFooter:hover { background: {--sidebar-hover}; }
QLineEdit#sidebarInput, QComboBox#sidebarInput { background: {--sidebar-input-bg}; color: {--sidebar-text-strong}; border: 1px solid {--sidebar-input-border}; border-radius: 6px; padding: 5px 8px; font-size: 12px; }
QLineEdit#sidebarInput:focus, QComboBox#sidebarInput:focus { border: 1px solid {--sidebar-accent}; }
QComboBox#sidebarInput QAbstractItemView { background: {--sidebar-popup-bg}; color: {--sidebar-text-strong}; selection-background-color: {--sidebar-accent-bg}; }
QPushButton#formAdd { background: {--sidebar-accent-bg}; color: {--text-inverse}; border: none; border-radius: 6px; padding: 5px 12px; font-size: 12px; font-weight: 600; }
QPushButton#formAdd:focus, QPushButton#formCancel:focus { border: 1px solid {--sidebar-accent}; }
QPushButton#formCancel { background: transparent; color: {--text-sidebar}; border: 1px solid {--sidebar-line-strong}; border-radius: 6px; padding: 5px 12px; font-size: 12px; }
QFrame#cptBox { background: {--sidebar-box-bg}; border: 1px solid {--sidebar-line}; border-radius: 6px; }
QCheckBox, QWidget#sidebar QLabel#cptLabel { color: {--text-sidebar}; font-size: 11px; }
QScrollArea#cptScroll, QWidget#cptRows { background: transparent; }
QWidget#sidebar QLabel#noMatches { color: {--sidebar-text-soft}; font-size: 12px; padding: 6px 4px; }
QWidget#sidebar QLabel#panelLabel { color: {--sidebar-text-soft}; font-size: 10px; font-weight: 700; letter-spacing: 1px; }
QListWidget#favouritesList { background: transparent; border: none; color: {--text-sidebar}; outline: none; }
QListWidget#favouritesList::item { padding: 6px 8px; border-radius: 6px; }
QListWidget#favouritesList::item:selected { background: {--sidebar-selected}; color: {--text-inverse}; }
QFrame#sidebarDivider { background: {--sidebar-divider}; max-height: 1px; min-height: 1px; }
)";

} // namespace

// The sidebar's state beyond its regions, and the regions themselves.
struct Sidebar::Private {
    // Borrowed, and null until setLifecycle; while it is null, selectProcedure writes the
    // selection to the store itself.
    store::AppLifecycle *lifecycle = nullptr;
    SidebarHooks hooks;
    // Ids of the rail entries whose screens exist; handed to the rail at each updateRail.
    QSet<QString> available;
    // Lives outside the store, so no selector fires when it changes: whoever toggles it must call
    // updateCollapse.
    MenuCollapse collapse;
    // The last request number seen, by which showAddProcedureRequest tells a new request from a
    // repeated one.
    qint64 lastAddProcedureRequest = 0;

    SidebarHeader *header = nullptr;
    NavigationRail *rail = nullptr;
    QStackedWidget *panels = nullptr;
    ProceduresPanel *procedures = nullptr;
    FavouritesPanel *favourites = nullptr;
    // Shown for a screen that has no panel of its own, so the stack never keeps showing the panel
    // of the screen before.
    QWidget *emptyPanel = nullptr;
    // Panels from addPanel, by the activeNav value that shows them; the stack owns the widgets.
    QHash<QString, QWidget *> addedPanels;
    SidebarMenus *menus = nullptr;
};

Sidebar::Sidebar(SidebarGroups groups, QWidget *parent)
    : QWidget(parent), s_(std::move(groups)), d_(std::make_unique<Private>())
{
    setObjectName(QStringLiteral("sidebar"));
    setAccessibleName(tr("Sidebar"));
    // A QWidget subclass paints a style sheet background only with this attribute; without it the
    // dark background rule for the sidebar would not show.
    setAttribute(Qt::WA_StyledBackground, true);
    widgets::setThemedStyle(this, QString::fromUtf8(kSidebarCss));
    // The sidebar keeps its width whatever it lists; long content wraps or scrolls inside it.
    setFixedWidth(kSidebarWidth);
    // These two have panels built in here; other entries are added through setNavAvailable.
    d_->available = {QStringLiteral("procedures"), QStringLiteral("favorites")};

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(12, 14, 12, 10);
    col->setSpacing(8);
    d_->header = new SidebarHeader(s_.store, s_.removeLocalFile, this);
    col->addWidget(d_->header);
    d_->rail = new NavigationRail(this);
    col->addWidget(d_->rail);
    // The stretch gives the panels all the height the header and the rail leave over.
    col->addWidget(buildPanels(), 1);
    // Has to follow buildPanels, which creates the procedures panel passed here.
    d_->menus = new SidebarMenus(s_.store, s_.structure, d_->procedures, this);
    connectRegions();
    bindStore();
    d_->header->userMenu()->reloadPhoto();
}

// Defined here because unique_ptr needs the complete Private to delete it, and the header only
// declares it.
Sidebar::~Sidebar() = default;

// The panel of the current screen: the procedures, the starred procedures, or none.
QWidget *Sidebar::buildPanels()
{
    // The stack becomes the parent of each panel added to it, so the parent given to the
    // constructors below holds only until then.
    d_->panels = new QStackedWidget(this);
    d_->procedures = new ProceduresPanel(s_.store, s_.nav, s_.structure, this);
    d_->favourites = new FavouritesPanel(s_.store, this);
    d_->emptyPanel = new QWidget(this);
    d_->panels->addWidget(d_->procedures);
    d_->panels->addWidget(d_->favourites);
    d_->panels->addWidget(d_->emptyPanel);
    return d_->panels;
}

void Sidebar::connectRegions()
{
    // The header's toggle and the list's toggle further down share one slot, so either can undo
    // what the other did.
    connect(d_->header, &SidebarHeader::menuToggleClicked, this, &Sidebar::toggleCollapse);
    connect(d_->rail, &NavigationRail::navActivated, this, &Sidebar::activateNav);
    ProceduresPanel *procedures = d_->procedures;
    connect(procedures, &ProceduresPanel::listToggleClicked, this, &Sidebar::toggleCollapse);
    connect(procedures, &ProceduresPanel::searchEdited, this, &Sidebar::searchEdited);
    // The fallback in selectProcedure already switches to the procedures screen; the second call
    // makes sure of it on the life cycle path too.
    connect(procedures, &ProceduresPanel::procedureClicked, this, [this](const QString &procId) {
        selectProcedure(procId);
        s_.nav.setActiveNav(QStringLiteral("procedures"));
    });
    connect(procedures, &ProceduresPanel::menuRequested, this, &Sidebar::openRowMenu);
    connect(procedures, &ProceduresPanel::dropped, this, &Sidebar::applyDrop);
    FavouritesPanel *favourites = d_->favourites;
    connect(favourites, &FavouritesPanel::procedureClicked, this, [this](const QString &proc, const QString &surgeon) {
        // An empty surgeon id means that the starred entry names none. It is turned into no value,
        // because an empty string would count as a surgeon and replace the active one in
        // selectProcedure.
        selectProcedure(proc, surgeon.isEmpty() ? OptText() : OptText(surgeon));
        s_.nav.setActiveNav(QStringLiteral("procedures"));
    });
    connect(favourites, &FavouritesPanel::menuRequested, this, &Sidebar::openRowMenu);
    connect(favourites, &FavouritesPanel::dropped, this, &Sidebar::applyDrop);
}

// The life cycle is not owned: it must outlive its use here or be set back to null. The header
// gets the same pointer, so both always change together.
void Sidebar::setLifecycle(store::AppLifecycle *lifecycle)
{
    d_->lifecycle = lifecycle;
    d_->header->setLifecycle(lifecycle);
}

void Sidebar::setHooks(SidebarHooks hooks)
{
    // Stored first, since the calls below pass on the stored hooks and updateRail reads them to
    // decide about the import row.
    d_->hooks = std::move(hooks);
    d_->header->userMenu()->setPhotoPicker(d_->hooks.pickProfilePhoto);
    d_->procedures->forms()->setCptSource(d_->hooks.suggestCptCodes);
    d_->header->setSearchEverywhere(d_->hooks.openSearchEverywhere);
    // The hook makes the switcher as a child of the header; without the hook the header is told
    // there is none.
    d_->header->setVaultSwitcher(d_->hooks.makeVaultSwitcher ? d_->hooks.makeVaultSwitcher(d_->header) : nullptr);
    d_->menus->setProcedureEntry(d_->hooks.procedureMenuEntry);
    updateRail();
    // The source of the codes may just have changed, so the matches for a name already typed are
    // worked out again.
    d_->procedures->forms()->updateCpt();
}

// The panel passes into the ownership of the stack. Use an id other than "procedures" and
// "favorites": updateRail tests those two first, so a panel added under either would not be shown.
void Sidebar::addPanel(const QString &navId, QWidget *panel)
{
    panel->setParent(d_->panels);
    d_->panels->addWidget(panel);
    d_->addedPanels.insert(navId, panel);
    // The screen navId may already be the current one; its panel then has to replace the empty one
    // at once.
    updateRail();
}

// Can be called repeatedly with the same value, as the ids form a set; the rail is redrawn each
// time.
void Sidebar::setNavAvailable(const QString &id, bool available)
{
    if (available)
        d_->available.insert(id);
    else
        d_->available.remove(id);
    updateRail();
}

bool Sidebar::isNavAvailable(const QString &id) const { return d_->available.contains(id); }

// Worked out anew from the collapse state, the screen and the search text at each call. It is the
// rule that updateCollapse applies, not a reading of the rail widget's visibility.
bool Sidebar::railHidden() const
{
    const auto &st = s_.store.get();
    return d_->collapse.railHidden(st.activeNav, st.sidebarSearch);
}

// ---- The regions' widgets ------------------------------------------------------------------------

QWidget *Sidebar::rail() const { return d_->rail; }
QPushButton *Sidebar::railButton(const QString &id) const { return d_->rail->button(id); }
QLabel *Sidebar::favouritesBadge() const { return d_->rail->favouritesBadge(); }
QPushButton *Sidebar::menuToggle() const { return d_->header->menuToggle(); }
QPushButton *Sidebar::searchEverywhereButton() const { return d_->header->searchEverywhereButton(); }
QPushButton *Sidebar::listToggle() const { return d_->procedures->listToggle(); }
QLineEdit *Sidebar::searchBox() const { return d_->procedures->searchBox(); }
ProcedureTree *Sidebar::tree() const { return d_->procedures->tree(); }
QListWidget *Sidebar::favouritesList() const { return d_->favourites->list(); }
QLabel *Sidebar::statusText() const { return d_->header->statusText(); }
QLabel *Sidebar::statusDot() const { return d_->header->statusDot(); }
QLabel *Sidebar::titleLabel() const { return d_->header->titleLabel(); }
UserMenu *Sidebar::userMenu() const { return d_->header->userMenu(); }
QPushButton *Sidebar::refreshButton() const { return d_->header->refreshButton(); }
QPushButton *Sidebar::logoutButton() const { return d_->header->logoutButton(); }
QWidget *Sidebar::specialtyForm() const { return d_->procedures->forms()->specialtyForm(); }
QWidget *Sidebar::procedureForm() const { return d_->procedures->forms()->procedureForm(); }
QLineEdit *Sidebar::procedureNameBox() const { return d_->procedures->forms()->procedureNameBox(); }
QComboBox *Sidebar::procedureSpecialtyBox() const { return d_->procedures->forms()->procedureSpecialtyBox(); }
QWidget *Sidebar::cptBox() const { return d_->procedures->forms()->cptBox(); }
QLineEdit *Sidebar::specialtyNameBox() const { return d_->procedures->forms()->specialtyNameBox(); }

// ---- Store bindings ------------------------------------------------------------------------------

void Sidebar::bindStore()
{
    // Each selector returns just the values its region depends on, so that other store changes
    // leave the region alone. When a refresh starts to read another field, that field must join
    // the tuple, or the region goes stale when only it changes.
    store::Store &st = s_.store;
    store::bindSelector(this, st,
                        [](const StoreState &s) {
                            return std::tuple(s.authUser, s.isAuthenticated, s.syncStatus, s.syncProgress, s.syncPendingCount,
                                              s.realtimeLive, s.lastSyncedAt, s.cloudSyncEnabled);
                        },
                        [this](const auto &) { d_->header->updateHeader(); });
    store::bindSelector(this, st, [](const StoreState &s) { return std::tuple(s.activeNav, s.favorites, s.procedures); },
                        [this](const auto &) { updateRail(); });
    store::bindSelector(this, st, [](const StoreState &s) { return std::tuple(s.activeNav, s.sidebarSearch); },
                        [this](const auto &) {
                            // Brings the box in line when the search text was changed elsewhere.
                            // This cannot run in a circle: searchEdited drops a text equal to the
                            // one in the store.
                            d_->procedures->showSearch(s_.store.get().sidebarSearch);
                            updateCollapse();
                        });
    // The procedures panel supplies a selector of its own for what else its tree shows. It is
    // fetched once and its result joins the tuple, so a change in it rebuilds the tree as well.
    auto fill = d_->procedures->fillSelector();
    store::bindSelector(this, st,
                        [fill](const StoreState &s) {
                            return std::tuple(s.subspecialties, s.procedures, s.sidebarSearch, s.openSpecialties, s.selectedProcId,
                                              s.activeNav, fill(s));
                        },
                        [this](const auto &) { d_->procedures->rebuildTree(); });
    store::bindSelector(this, st, [](const StoreState &s) { return s.subspecialties; },
                        [this](const auto &) { d_->procedures->forms()->refreshSpecialtyChoices(); });
    // The selected procedure is included, so the starred list is also rebuilt when only the
    // selection moves.
    store::bindSelector(this, st,
                        [](const StoreState &s) { return std::tuple(s.favorites, s.procedures, s.surgeons, s.selectedProcId); },
                        [this](const auto &) { d_->favourites->rebuild(); });
    // The number found at the start counts as already seen, so a request made before this sidebar
    // existed does not open the form.
    d_->lastAddProcedureRequest = s_.store.get().addProcedureRequested;
    store::bindSelector(
        this, st, [](const StoreState &s) { return s.addProcedureRequested; },
        [this](qint64 request) { showAddProcedureRequest(request); }, false);
}

// "Add procedure" asked for from elsewhere: the procedure form opens with its name box focused.
void Sidebar::showAddProcedureRequest(qint64 request)
{
    // Opens the form once for each change to a number other than 0.
    if (request == d_->lastAddProcedureRequest)
        return;
    d_->lastAddProcedureRequest = request;
    // A 0 means no request is open; it is noted but opens nothing. Noting it lets the same number
    // count again: after 5 has opened the form, a second 5 is ignored, but 5, 0, 5 opens it twice.
    if (request == 0)
        return;
    d_->lastAddProcedureRequest = request;
    NewEntryForms *forms = d_->procedures->forms();
    // The specialty form is put away first, so the two forms are not open together.
    forms->openSpecialtyForm(false);
    forms->openProcedureForm(true);
    // In a window up to 767 wide the mobile navigation is opened too, so that the form can be
    // seen; from 768 on it is left as it is.
    if (window() && window()->width() <= 767)
        s_.nav.setMobileNavOpen(true);
    // When this sets the number to 0, the selector comes back into this method and stops at the
    // test for 0.
    s_.nav.clearAddProcedureRequest();
    // The focus waits for the next turn of the event loop, when the form has been opened and
    // shown. The box may be gone by then: as the timer's context it cancels the call, and the
    // QPointer guards the access.
    QTimer::singleShot(0, forms->procedureNameBox(), [box = QPointer<QLineEdit>(forms->procedureNameBox())] {
        if (box)
            box->setFocus();
    });
}

void Sidebar::updateRail()
{
    // The snapshot is held for the whole method, so the rail and the choice of panel come from the
    // same state.
    const auto held = s_.store.snapshot();
    // The last argument tells the rail whether the import wizard can be opened at all.
    d_->rail->showState(*held, d_->available, bool(d_->hooks.openImportWizard));
    // The empty panel is the default and stays chosen when no test below matches activeNav.
    QWidget *panel = d_->emptyPanel;
    if (held->activeNav == QLatin1String("procedures"))
        panel = d_->procedures;
    else if (held->activeNav == QLatin1String("favorites"))
        panel = d_->favourites;
    else if (QWidget *added = d_->addedPanels.value(held->activeNav))
        panel = added;
    d_->panels->setCurrentWidget(panel);
}

void Sidebar::updateCollapse()
{
    // Read once and given to all three, so the rail and the two toggles cannot disagree.
    const bool hidden = railHidden();
    d_->rail->setVisible(!hidden);
    d_->header->showRailHidden(hidden);
    d_->procedures->showRailHidden(hidden);
}

// A press of either toggle.
void Sidebar::toggleCollapse()
{
    const auto &st = s_.store.get();
    // The press is judged together with the current screen and search text, the same two values
    // that railHidden uses.
    d_->collapse.toggle(st.activeNav, st.sidebarSearch);
    updateCollapse();
}

void Sidebar::searchEdited(const QString &text)
{
    // Also catches the signal that may follow when the store's own text is put into the box.
    if (text == s_.store.get().sidebarSearch)
        return;
    // Must come before the store is changed: it needs the old text next to the new one, and the
    // store change makes the binding call updateCollapse, which reads the collapse state.
    d_->collapse.searchChanged(s_.store.get().sidebarSearch, text);
    s_.nav.setSidebarSearch(text);
}

void Sidebar::submitSpecialtyForm() { d_->procedures->forms()->submitSpecialtyForm(); }

void Sidebar::submitProcedureForm() { d_->procedures->forms()->submitProcedureForm(); }

void Sidebar::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The clock stands still while the sidebar is hidden, so the status is brought up to date at
    // once instead of at the next tick.
    d_->header->updateStatus();
    d_->header->startClock();
}

void Sidebar::hideEvent(QHideEvent *event)
{
    // Pairs with startClock in showEvent, so no ticks run for a sidebar nobody sees.
    d_->header->stopClock();
    QWidget::hideEvent(event);
}

// ---- Navigation ----------------------------------------------------------------------------------

void Sidebar::selectProcedure(const OptText &procId, const OptText &surgeonId)
{
    // With a life cycle the whole selection is its job, loading included; nothing below runs.
    if (d_->lifecycle) {
        d_->lifecycle->setSelectedProc(procId, surgeonId);
        return;
    }
    // Without the start-up's life cycle (tests, tools): a plain selection.
    s_.store.set([&](StoreState &st) {
        // No procedure means that the open card is closed. Selection and screen change in a single
        // set, so watchers do not see one without the other.
        if (!procId) {
            store::clearOpenCard(st);
        } else {
            st.selectedProcId = procId;
            // Without a surgeon the active one stays. Selecting procedure B while surgeon S is
            // active gives B with S, and the load below asks for that pair.
            if (surgeonId)
                st.activeSurgeonId = surgeonId;
        }
        st.activeNav = QStringLiteral("procedures");
    });
    if (procId) {
        // Taken after the set, so it holds the new ids, and kept so that they stay valid even if
        // loading changes the store.
        const auto held = s_.store.snapshot();
        try {
            s_.card.loadProcedureData(held->selectedProcId, held->activeSurgeonId);
        } catch (...) {
            log::warn(kSidebarLogTag, QStringLiteral("loadProcedureData failed: ") + bc::errorText(std::current_exception()));
        }
    }
}

void Sidebar::activateNav(const QString &id)
{
    // An action, not a screen: activeNav stays as it was, and without the hook nothing happens.
    if (id == QLatin1String("import_op")) {
        if (d_->hooks.openImportWizard)
            d_->hooks.openImportWizard();
        return;
    }
    if (id == QLatin1String("procedures")) {
        // Pressing the entry also closes an open card, so it leads back to the plain procedures
        // screen.
        selectProcedure(std::nullopt);
        return;
    }
    if (id == QLatin1String("favorites")) {
        // The order matters: selectProcedure without a life cycle sets activeNav to "procedures",
        // so the favourites screen has to be set after it.
        selectProcedure(std::nullopt);
        s_.nav.setActiveNav(id);
        return;
    }
    if (id == QLatin1String("surgeons")) {
        // Cleared before the switch, so the screen does not open on the surgeon viewed last time.
        s_.nav.setViewedSurgeon(std::nullopt);
        s_.nav.setActiveNav(id);
        return;
    }
    // Every other screen is just switched to; the selected procedure is kept.
    s_.nav.setActiveNav(id);
}

// ---- Menus and dialogs ---------------------------------------------------------------------------

void Sidebar::openRowMenu(const TreeRow &row, QPoint globalPos, bool underButton) { d_->menus->openRowMenu(row, globalPos, underButton); }
// The forwards from here on let other code start the same dialogs and changes as the menus,
// without reaching into SidebarMenus.
void Sidebar::confirmDeleteSpecialty(const QString &id) { d_->menus->confirmDeleteSpecialty(id); }
void Sidebar::confirmDeleteProcedure(const QString &id) { d_->menus->confirmDeleteProcedure(id); }
void Sidebar::openRenameProcedure(const QString &id) { d_->menus->openRenameProcedure(id); }
void Sidebar::openRenameSpecialty(const QString &id) { d_->menus->openRenameSpecialty(id); }
void Sidebar::openGroupDialog(const QString &procId) { d_->menus->openGroupDialog(procId); }
void Sidebar::openMoveDialog(const QString &procId) { d_->menus->openMoveDialog(procId); }
void Sidebar::groupAProcedure(const QString &specialtyId) { d_->menus->groupAProcedure(specialtyId); }
void Sidebar::renameGroup(const QString &specialtyId, const QString &group) { d_->menus->renameGroup(specialtyId, group); }
void Sidebar::removeGroup(const QString &specialtyId, const QString &group) { d_->menus->removeGroup(specialtyId, group); }
// Drops in the tree and in the starred list both arrive here, the dragged item first and the item
// it was dropped on second.
void Sidebar::applyDrop(const DragItem &dragged, const DragItem &target) { d_->menus->applyDrop(dragged, target); }

} // namespace bc::shell
