/*
 * Builds the program's root widget and decides which page it shows. Store changes run refreshGate,
 * which picks a page in front of the shell or the shell itself, and then refreshContent, which
 * picks the page inside the shell. Account and sign-in changes drive delayed work for links, the
 * tour and What's New; their progress is gathered in prompts_ and passed on by reportCatalogue.
 * Key presses come in through an application-wide event filter and go by way of routeKey to
 * runCommand. The first show event calls start, which loads the theme and the data before it arms
 * the autosave.
 */
#include "shell/ui/app.h"

#include "core/error.h"
#include "core/requiredHooks.h"

#include "shell/photoPickers.h"

#include "core/host.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "shell/ui/banners.h"
#include "shell/ui/dbErrorScreen.h"
#include "shell/ui/quickAddBar.h"
#include "shell/ui/shortcutsDialog.h"
#include "shell/ui/sidebar.h"
#include "shell/ui/toasts.h"
#include "shell/ui/topBar.h"
#include "catalogue/searchActions.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/shareState.h"
#include "store/startup.h"
#include "widgets/loadingSkeleton.h"
#include "widgets/placeholderScreen.h"
#include "widgets/richLabel.h"
#include "widgets/themedStyle.h"
#include "workspaces/presence.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace bc::shell {

using widgets::LoadingSkeleton;
using widgets::PlaceholderScreen;

// ---- Keys ------------------------------------------------------------------------------------------

FocusKind focusKindOf(const QWidget *w)
{
    if (!w)
        return FocusKind::None;
    // A read-only editor counts as a plain control, since no text can be typed into it.
    if (auto *e = qobject_cast<const QLineEdit *>(w))
        return e->isReadOnly() ? FocusKind::Control : FocusKind::Typing;
    if (auto *e = qobject_cast<const QTextEdit *>(w))
        return e->isReadOnly() ? FocusKind::Control : FocusKind::Typing;
    if (auto *e = qobject_cast<const QPlainTextEdit *>(w))
        return e->isReadOnly() ? FocusKind::Control : FocusKind::Typing;
    // Both count as typing, whether or not the combo box is editable, so leaveFocusedEditor takes
    // the focus from them too.
    if (qobject_cast<const QComboBox *>(w) || qobject_cast<const QAbstractSpinBox *>(w))
        return FocusKind::Typing;
    return FocusKind::Control;
}

// Letters and digits are taken from the key code, because the event's text can be a control
// character while Control is held. For Ctrl+S the code lies 18 past Key_A, and 'a' + 18 gives "s".
// Keys without a rule of their own fall back to the lower-cased text, which may be empty.
KeyChord chordOf(const QKeyEvent &e, bool mac)
{
    KeyChord c;
    const int k = e.key();
    if (k >= Qt::Key_A && k <= Qt::Key_Z)
        c.key = QChar(u'a' + (k - Qt::Key_A));
    else if (k >= Qt::Key_0 && k <= Qt::Key_9)
        c.key = QChar(u'0' + (k - Qt::Key_0));
    else if (k == Qt::Key_Slash)
        c.key = QStringLiteral("/");
    else if (k == Qt::Key_Question)
        c.key = QStringLiteral("?");
    else if (k == Qt::Key_Comma)
        c.key = QStringLiteral(",");
    else if (k == Qt::Key_Escape)
        c.key = QStringLiteral("escape");
    else
        c.key = e.text().toLower();
    const Qt::KeyboardModifiers m = e.modifiers();
    // Qt reports Command as Control and Control as Meta on macOS.
    if (mac) {
        c.cmd = m & Qt::ControlModifier;
        c.ctrl = m & Qt::MetaModifier;
    } else {
        c.ctrl = m & Qt::ControlModifier;
    }
    c.shift = m & Qt::ShiftModifier;
    c.alt = m & Qt::AltModifier;
    return c;
}

// ---- Theme -----------------------------------------------------------------------------------------

namespace detail {

// Tells every root that the theme was switched.
class ThemeSwitch : public QObject {
    Q_OBJECT
public:
    // Made on first use and shared by switchTheme, which emits the signal, and by each App, which
    // connects to it in its constructor. The sender therefore needs no pointer to a root.
    static ThemeSwitch &instance()
    {
        static ThemeSwitch s;
        return s;
    }
signals:
    void switched(bc::theme::Mode mode);
};

} // namespace detail

namespace {

using detail::ThemeSwitch;

// The plain page of a content no screen is registered for.
QWidget *placeholderContent(ShellContent c)
{
    switch (c) {
    case ShellContent::Notes: {
        auto *notes = new QLabel(QStringLiteral("Loading Notes…"));
        notes->setAlignment(Qt::AlignCenter);
        widgets::setThemedStyle(notes, QStringLiteral("color: {--text-muted};"));
        return notes;
    }
    case ShellContent::Settings:
        return new PlaceholderScreen(QStringLiteral("Settings"), {});
    case ShellContent::Templates:
        return new PlaceholderScreen(QStringLiteral("Templates"), {});
    case ShellContent::Links:
        return new PlaceholderScreen(QStringLiteral("Links"), {});
    case ShellContent::Favorites:
        return new PlaceholderScreen(QStringLiteral("Favorites"), QStringLiteral("Star a procedure to keep it here."));
    case ShellContent::Surgeons:
        return new PlaceholderScreen(QStringLiteral("Surgeons"), {});
    case ShellContent::Videos:
        return new PlaceholderScreen(QStringLiteral("Video Library"), {});
    case ShellContent::Evidence:
        return new PlaceholderScreen(QStringLiteral("Evidence Library"), {});
    case ShellContent::Card:
        return new PlaceholderScreen(QStringLiteral("Procedure card"), {});
    // Landing uses the return after the switch, which also covers a value outside the enum. The
    // result is therefore never null, and contentPage relies on that for its last resort.
    case ShellContent::Landing:
        break;
    }
    return new PlaceholderScreen(QStringLiteral("Procedures"),
                                 QStringLiteral("Choose a procedure in the sidebar to open its card."));
}

// Shared by the autosave timer and saveQuietly. The error ends in the log because neither has a
// caller that could handle it.
void warnSave(std::exception_ptr e)
{
    log::warn("Bramblecrest", QStringLiteral("save failed: ") + bc::errorText(e));
}

} // namespace

// Stores the choice first and then tells the roots. A failed write is logged and the switch still
// goes ahead, so the theme changes for this run although applyStoredTheme may not find the new
// choice at the next start.
void switchTheme(theme::Mode mode)
{
    try {
        localStorage().setItem(QString::fromLatin1(kThemeKey),
                               mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark"));
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not store the theme: ") + bc::errorText(std::current_exception()));
    }
    emit ThemeSwitch::instance().switched(mode);
}

// ---- The root --------------------------------------------------------------------------------------

SidebarGroups sidebarGroups(store::StoreServices &services, catalogue::SearchActions &search)
{
    return SidebarGroups{services.store, services.nav, services.card, services.structure, search,
                         services.ports.removeLocalFile};
}

TopBarGroups topBarGroups(store::StoreServices &services)
{
    return TopBarGroups{services.store, services.nav, services.orSession, services.save, services.structure,
                        workspaces::editingPublisher(services)};
}

QStringList AppHooks::missingRequired() const
{
    QStringList missing;
    checkHook(missing, hasStarterCards, "hasStarterCards");
    checkHook(missing, applyTheme, "applyTheme");
    checkHook(missing, catalogueReadyChanged, "catalogueReadyChanged");
    checkHook(missing, publishEditing, "publishEditing");
    // The demo stops here. The links sync and the tour return early in the demo, and the update
    // and release hooks are tested before they are called, so those hooks may stay empty. A hook
    // added to the code the demo does run belongs above this line.
    if (demo)
        return missing;
    checkHook(missing, flushCloud, "flushCloud");
    checkHook(missing, syncCustomLinks, "syncCustomLinks");
    checkHook(missing, shouldShowTour, "shouldShowTour");
    checkHook(missing, showTour, "showTour");
    checkHook(missing, procedureEditor, "procedureEditor");
    checkHook(missing, checkForUpdate, "checkForUpdate");
    checkHook(missing, showUpdateOffer, "showUpdateOffer");
    checkHook(missing, unseenReleases, "unseenReleases");
    checkHook(missing, showWhatsNew, "showWhatsNew");
    checkHook(missing, markReleasesSeen, "markReleasesSeen");
    return missing;
}

// The order of the set-up matters. The hooks are checked before anything uses them, the gate pages
// and the close sequence exist before the store bindings that may lead to them, and refreshGate
// comes last. Loading the data is left to start.
App::App(store::StoreServices &services, catalogue::SearchActions &search, store::AppLifecycle *lifecycle,
         AppHooks hooks, ScreenRegistry screens, QWidget *parent)
    : QWidget(parent), s_(services), search_(search), life_(lifecycle), hooks_(std::move(hooks)), screens_(std::move(screens)),
      mac_(isMacPlatform())
{
    requireHooks("AppHooks", hooks_.missingRequired());
    // Reload is optional. The default asks the host to restart, and does nothing when there is no
    // host.
    if (!hooks_.reload)
        hooks_.reload = [] {
            if (Host *host = Host::instance())
                host->restart();
        };
    setObjectName(QStringLiteral("appRoot"));
    setAccessibleName(QStringLiteral("Bramblecrest"));
    auto *l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    stack_->setObjectName(QStringLiteral("gateStack"));
    l->addWidget(stack_);

    buildGatePages();

    // Taking the focus away lets an editor that commits on focus loss hand over its text, so that
    // step is listed ahead of the save and the cloud flush.
    closer_ = std::make_unique<CloseSequence>(CloseSteps{
        [] {
            if (QWidget *f = QApplication::focusWidget())
                f->clearFocus();
        },
        [this] { s_.save.saveChanges(true); },
        hooks_.flushCloud,
        [this] {
            // Set before the window goes, so that handleCloseRequest lets the second close request
            // through instead of asking for the sequence again. Without a destroyWindow hook the
            // close is queued, so it runs after this step has returned and not from inside it.
            closeApproved_ = true;
            if (hooks_.destroyWindow)
                hooks_.destroyWindow();
            else
                QMetaObject::invokeMethod(window(), "close", Qt::QueuedConnection);
        },
    });

    // The gate and the content read much of the state.
    unbind_.push_back(store::bindSelector(
        this, s_.store, store::selectWholeState,
        [this](const auto &) {
            // The gate goes first because it may build the shell, and refreshContent does nothing
            // without one.
            refreshGate();
            refreshContent();
        },
        false));
    // The hook applies the mode before the widgets are restyled, and the signal goes out last, so
    // listeners to themeApplied find this root already redressed.
    connect(&ThemeSwitch::instance(), &ThemeSwitch::switched, this, [this](theme::Mode mode) {
        hooks_.applyTheme(mode);
        widgets::restyleThemed(this);
        emit themeApplied(mode);
    });

    // Account-bound work: links sync, the tour gate, the update check, What's New.
    unbind_.push_back(store::bindSelector(
        this, s_.store,
        [](const store::StoreState &st) { return st.isAuthenticated && st.authUser ? store::OptText(st.authUser->id) : store::OptText(); },
        [this](const store::OptText &id) { onAccountChanged(id); }, false));
    // Sign-in and onboarding time are selected as one pair because onTourInputs has to judge both.
    unbind_.push_back(store::bindSelector(
        this, s_.store, [](const store::StoreState &st) { return std::pair(st.isAuthenticated, st.onboardedAt); },
        [this](const auto &) { onTourInputs(); }, false));
    unbind_.push_back(store::bindSelector(
        this, s_.store, [](const store::StoreState &st) { return st.isAuthenticated; },
        [this](bool signedIn) { onSignedIn(signedIn); }, false));
    // Installed on the application, so it sees the events of other windows as well; eventFilter
    // narrows them down to this root's own window.
    qApp->installEventFilter(this);
    widgets::guardRichToolTips();
    refreshGate();
}

// The event filter, the store bindings and the timers are all released here, while the members
// they use still exist. Left in place, a later store change would call into a destroyed root.
App::~App()
{
    qApp->removeEventFilter(this);
    for (auto &u : unbind_)
        u();
    for (auto *t : {&autosaveTimer_, &linksTimer_, &tourTimer_, &whatsNewTimer_})
        if (*t)
            clock().cancel(**t);
}

// The context carries plain pointers to the root and to its registry, so a screen that keeps it
// must not outlive the root.
ScreenContext App::screenContext() { return ScreenContext{s_, life_, this, &screens_}; }

// The screens in front of the shell: the registered ones, the root's own plain pages for the others.
void App::buildGatePages()
{
    // A registered screen, else the plain page made by fallback.
    auto page = [this](Gate g, const std::function<QWidget *()> &fallback) {
        // The factory may be unset or may return null. In both cases fallback supplies the page,
        // so each gate handled here ends up in the map as well as in the stack.
        const ScreenFactory factory = screens_.gate(g);
        QWidget *w = factory ? factory(screenContext()) : nullptr;
        if (!w)
            w = fallback();
        pages_.insert(int(g), w);
        stack_->addWidget(w);
    };
    page(Gate::DemoChoice, [] {
        return new PlaceholderScreen(QStringLiteral("Try Bramblecrest"), QStringLiteral("Choose how to start the demo."));
    });
    page(Gate::SignIn, [] {
        return new PlaceholderScreen(QStringLiteral("Sign in"), QStringLiteral("Sign in to Bramblecrest to open your vault."));
    });
    page(Gate::AccountCompletion, [this] {
        auto *complete = new PlaceholderScreen(QStringLiteral("Finish setting up your account"),
                                               QStringLiteral("We just need a few details before you get started."));
        // The button is there even without a lifecycle, and pressing it then does nothing.
        complete->addButton(QStringLiteral("Sign out instead"), [this] {
            if (life_)
                s_.structure.attempt([this] { life_->logout(); });
        });
        return complete;
    });
    // Loading: the shell frame with an empty sidebar-wide column and the skeleton.
    auto *loading = new QWidget;
    loading->setAccessibleName(QStringLiteral("Loading"));
    auto *ll = new QHBoxLayout(loading);
    ll->setContentsMargins(0, 0, 0, 0);
    ll->setSpacing(0);
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("sidebar"));
    column->setAttribute(Qt::WA_StyledBackground, true);
    column->setFixedWidth(kSidebarWidth);
    ll->addWidget(column);
    ll->addWidget(new LoadingSkeleton, 1);
    page(Gate::Loading, [loading] { return loading; });
    // This page does not go through the registry: refreshGate calls setReason on it, which needs
    // the concrete type. The hook is looked up at the press, and the constructor has made sure by
    // then that reload is set.
    dbError_ = new DbErrorScreen([this] { hooks_.reload(); });
    pages_.insert(int(Gate::DbError), dbError_);
    stack_->addWidget(dbError_);
    page(Gate::PendingShare, [] {
        return new PlaceholderScreen(QStringLiteral("Shared card"), QStringLiteral("Opening the card that was shared with you…"));
    });
    page(Gate::FirstCase, [this] {
        auto *first = new PlaceholderScreen(QStringLiteral("Your first case"), QStringLiteral("Pick a starter card to begin."));
        first->addButton(QStringLiteral("Continue"), [this] {
            if (life_)
                s_.structure.attempt([this] { life_->finishFirstCase(); });
        });
        return first;
    });

}

// The shell is not kept in pages_. Asking for it before buildShell has run gives null, so
// refreshGate builds it first.
QWidget *App::gatePage(Gate gate) const
{
    if (gate == Gate::Shell)
        return shell_;
    return pages_.value(int(gate));
}

void App::start()
{
    if (started_)
        return;
    // Set before the work begins, so a further show event that arrives while initApp runs cannot
    // start it a second time.
    started_ = true;
    // The theme first, so the screens built by the start-up draw in it.
    applyStoredTheme();
    if (life_) {
        try {
            life_->initApp();
        } catch (...) {
            // A failed start-up becomes part of the state: loading is switched off and the message
            // goes into dbError. The refreshGate call at the end then has a reason to show instead
            // of a loading page that would not end.
            const QString msg = bc::errorText(std::current_exception());
            log::warn("Bramblecrest", QStringLiteral("start-up failed: ") + msg);
            s_.store.set([&](store::StoreState &st) {
                st.loading = false;
                st.dbError = msg;
            });
        }
    }
    armAutosave();
    const auto held = s_.snapshot();
    // The account checks are run by hand on the state that start-up left behind. A store binding
    // may have reported the same values already; onAccountChanged and onSignedIn ignore a repeat,
    // and onTourInputs simply starts its check over.
    onAccountChanged(held->isAuthenticated && held->authUser ? store::OptText(held->authUser->id) : store::OptText());
    onTourInputs();
    onSignedIn(held->isAuthenticated);
    refreshGate();
}

// A failed read leaves value empty, so themeFromStored chooses the mode just as it does when
// nothing was ever stored. Nothing is written back.
void App::applyStoredTheme()
{
    std::optional<QString> value;
    try {
        value = localStorage().getItem(QString::fromLatin1(kThemeKey));
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not read the theme: ") + bc::errorText(std::current_exception()));
    }
    const theme::Mode mode = themeFromStored(value);
    hooks_.applyTheme(mode);
    widgets::restyleThemed(this);
    emit themeApplied(mode);
}

void App::armAutosave()
{
    // The callback holds a weak copy of the root's alive_ token. Once the root is gone the copy
    // has expired, and the callback returns before it touches any member. The other delayed calls
    // use the same guard.
    const std::weak_ptr<int> alive = alive_;
    autosaveTimer_ = clock().after(kAutosaveIntervalMs, [this, alive] {
        if (alive.expired())
            return;
        try {
            s_.save.autosaveTick();
        } catch (...) {
            warnSave(std::current_exception());
        }
        // The next tick is armed after this one has finished, so saves do not overlap and the
        // interval counts from the end of the last. Because the error was caught above, one failed
        // save does not end the chain.
        armAutosave();
    });
}

// Called for the save shortcut and when the window is minimised or hidden. These calls come from
// inside Qt's event delivery, which exceptions must not pass through, so an error is logged here.
void App::saveQuietly()
{
    try {
        s_.save.saveIfChanged();
    } catch (...) {
        warnSave(std::current_exception());
    }
}

// ---- Gating and the shell --------------------------------------------------------------------------

void App::refreshGate()
{
    // st refers into held, so held has to stay in scope as long as st is used.
    const auto held = s_.snapshot();
    const store::StoreState &st = *held;
    GateInputs in;
    in.needsDemoChoice = st.needsDemoChoice;
    in.isAuthenticated = st.isAuthenticated;
    in.needsProfile = st.needsProfile;
    in.loading = st.loading;
    in.dbError = st.dbError.has_value();
    in.pendingShare = store::sliceOf<store::ShareState>(st)->pendingShare != nullptr;
    in.needsFirstCase = st.needsFirstCase;
    // The hook is asked only when a first case is needed, since this method runs on store changes
    // of every kind.
    in.hasStarterCards = in.needsFirstCase && hooks_.hasStarterCards();
    const Gate g = gateFor(in);
    if (g == Gate::DbError)
        dbError_->setReason(st.dbError.value_or(QString()));
    // Built the first time the shell's gate comes up and kept from then on. Going back to the
    // sign-in page and returning finds the same shell with its pages.
    if (g == Gate::Shell && !shell_)
        buildShell();
    QWidget *page = gatePage(g);
    if (stack_->currentWidget() != page)
        stack_->setCurrentWidget(page);
    if (g != gate_) {
        // Worked out before gate_ is overwritten. Going from SignIn to Loading gives false, while
        // Loading to Shell gives true, and the tour check then runs again because its answer
        // depends on whether the shell is the current gate.
        const bool shellChanged = (g == Gate::Shell) != (gate_ == Gate::Shell);
        gate_ = g;
        if (g != Gate::Shell && shortcuts_)
            shortcuts_->hide();
        emit gateChanged(g);
        if (shellChanged)
            onTourInputs();
    }
    // Refreshed on each call, changed gate or not; reportCatalogue drops a result that is the same
    // as the last.
    prompts_.shellShown = g == Gate::Shell;
    reportCatalogue();
}

// Puts together the sidebar, the top bar, the banners, the content stack, the slide-over panels
// and the toasts. What the registry holds at this moment decides which optional entries are
// offered, since most of it is read once, here.
void App::buildShell()
{
    shell_ = new QWidget;
    shell_->setObjectName(QStringLiteral("shell"));
    shell_->setAccessibleName(QStringLiteral("Application"));
    auto *row = new QHBoxLayout(shell_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *sidebar = new Sidebar(sidebarGroups(s_, search_));
    sidebar->setLifecycle(life_);
    SidebarHooks sidebarHooks;
    sidebarHooks.suggestCptCodes = catalogueCptSuggestions;
    sidebarHooks.pickProfilePhoto = [] { return pickProfilePhoto(); };
    // One answer serves both the wizard hook and the rail entry below, so the entry is available
    // exactly when there is a dialog to open.
    const bool canImport = screens_.hasDialog(QString::fromLatin1(dialogIds::importOpReport));
    if (canImport)
        sidebarHooks.openImportWizard = [this] {
            screens_.openDialog(QString::fromLatin1(dialogIds::importOpReport), screenContext());
        };
    if (screens_.hasOverlay(QString::fromLatin1(overlayIds::searchEverywhere)))
        sidebarHooks.openSearchEverywhere = [this] { search_.toggleGlobalSearchOpen(); };
    // The hook stays unset in the demo and when no switcher is registered. The factory takes no
    // parent, so the new widget is given to the sidebar's parent here, which then owns it. A null
    // from the factory is passed on as it is.
    if (const ScreenFactory switcher = screens_.vaultSwitcher(); switcher && !hooks_.demo)
        sidebarHooks.makeVaultSwitcher = [this, switcher](QWidget *parent) {
            QWidget *w = switcher(screenContext());
            if (w)
                w->setParent(parent);
            return w;
        };
    // Translates the registry's menu entry into the pair of label and action that the sidebar
    // expects. The entry is asked afresh for each procedure, and an empty result means that
    // procedure gets no extra item.
    if (const ProcedureMenuEntry entry = screens_.procedureMenuEntry())
        sidebarHooks.procedureMenuEntry = [this, entry](const QString &procedureId) {
            std::optional<std::pair<QString, std::function<void()>>> row;
            if (const std::optional<MenuEntry> e = entry(screenContext(), procedureId))
                row = std::make_pair(e->label, e->run);
            return row;
        };
    sidebar->setHooks(sidebarHooks);
    sidebar->setNavAvailable(QStringLiteral("import_op"), canImport);
    // The screens of the rail beyond procedures and favourites are offered once registered.
    for (const auto &[id, content] : {std::pair(QStringLiteral("surgeons"), ShellContent::Surgeons),
                                      std::pair(QStringLiteral("settings"), ShellContent::Settings),
                                      std::pair(QStringLiteral("files"), ShellContent::Templates),
                                      std::pair(QStringLiteral("links"), ShellContent::Links),
                                      std::pair(QStringLiteral("notes"), ShellContent::Notes),
                                      std::pair(QStringLiteral("evidence"), ShellContent::Evidence),
                                      std::pair(QStringLiteral("videos"), ShellContent::Videos)})
        sidebar->setNavAvailable(id, bool(screens_.page(content)));
    for (const QString &navId : screens_.sidebarPanelIds())
        if (QWidget *panel = screens_.sidebarPanel(navId)(screenContext()))
            sidebar->addPanel(navId, panel);
    row->addWidget(sidebar);

    auto *main = new QWidget;
    main->setObjectName(QStringLiteral("mainPane"));
    main->setAccessibleName(QStringLiteral("Main"));
    auto *col = new QVBoxLayout(main);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    TopBarHooks topHooks;
    if (life_)
        topHooks.setSurgeon = [this](const QString &id) { s_.structure.attempt([this, id] { life_->setSurgeon(id); }); };
    if (screens_.hasDialog(QString::fromLatin1(dialogIds::borrowTemplate)))
        topHooks.borrowTemplate = [this] {
            // The snapshot is taken when the button is pressed, so the dialog gets the procedure
            // and surgeon selected then, not those from when the shell was built.
            const auto held = s_.snapshot();
            screens_.openDialog(QString::fromLatin1(dialogIds::borrowTemplate), screenContext(),
                                DialogRequest{held->selectedProcId, held->activeSurgeonId});
        };
    topHooks.procedureEditor = hooks_.procedureEditor;
    topHooks.orMode = screens_.hasView(QString::fromLatin1(viewIds::orMode));
    topHooks.aiAssistant = screens_.hasOverlay(QString::fromLatin1(overlayIds::aiAssistant));
    TopBarGroups barGroups = topBarGroups(s_);
    // The root's own hook takes the place of whatever topBarGroups supplied for publishEditing.
    barGroups.publishEditing = hooks_.publishEditing;
    topBar_ = new TopBar(std::move(barGroups), topHooks);
    col->addWidget(topBar_);
    col->addWidget(new CloudSessionBanner(s_.store, [this] {
        if (life_)
            s_.structure.attempt([this] { life_->logout(); });
    }));
    col->addWidget(new ProfileNudge(s_.store, hooks_.demo, [this](const QString &sub, const QString &inst) {
        if (life_)
            life_->saveProfileDetails(sub, inst);
    }));
    col->addWidget(new OrQuickModeBanner(s_.store));
    // Above the landing page, the card screen and the Surgeons page (refreshContent).
    quickAdd_ = new QuickAddBar(QuickAddGroups{s_.store, s_.structure});
    // Starts hidden; refreshContent at the end of this method decides whether the current page
    // shows it.
    quickAdd_->hide();
    col->addWidget(quickAdd_);

    content_ = new QStackedWidget;
    content_->setObjectName(QStringLiteral("shellContent"));
    auto addContent = [this](ShellContent c, QWidget *w) {
        contentPages_.insert(int(c), w);
        content_->addWidget(w);
    };
    // The plain pages of contents nobody registered a screen for; a registered screen is built when
    // its content is first shown.
    for (ShellContent c : {ShellContent::Settings, ShellContent::Templates, ShellContent::Links, ShellContent::Notes,
                           ShellContent::Favorites, ShellContent::Surgeons, ShellContent::Videos, ShellContent::Evidence,
                           ShellContent::Card, ShellContent::Landing})
        if (!screens_.page(c))
            addContent(c, placeholderContent(c));
    // The skeleton is not entered in contentPages_, because it stands for a card being loaded and
    // not for a kind of content. refreshContent selects it directly.
    procSkeleton_ = new LoadingSkeleton;
    content_->addWidget(procSkeleton_);
    col->addWidget(content_, 1);
    row->addWidget(main, 1);

    stack_->addWidget(shell_);
    // The slide-over panels lie above the shell and below the toasts.
    for (const QString &id : screens_.overlayIdList())
        if (QWidget *panel = screens_.overlay(id)(screenContext())) {
            // The panel becomes a child of the root and not of the shell, so the root owns it and
            // no layout sizes it. placeOverlays has to set its geometry.
            panel->setParent(this);
            overlays_.push_back(panel);
        }
    toasts_ = new ToastStack(s_.store, s_.undo, this);
    // The toasts' height follows from what they show, so they are placed again whenever their
    // layout changes.
    connect(toasts_, &ToastStack::layoutChanged, this, &App::placeOverlays);
    // refreshContent tests only shell_ before it uses quickAdd_, content_ and procSkeleton_, so it
    // is called once all of them exist.
    refreshContent();
    placeOverlays();
}

QWidget *App::contentPage(ShellContent content)
{
    // A page is built on its first visit and found here afterwards, so it keeps its state while
    // the user moves about. A placeholder used because a factory returned null is stored too, and
    // the factory is not asked again.
    if (QWidget *page = contentPages_.value(int(content)))
        return page;
    const ScreenFactory factory = screens_.page(content);
    QWidget *page = factory ? factory(screenContext()) : nullptr;
    if (!page)
        page = placeholderContent(content);
    contentPages_.insert(int(content), page);
    content_->addWidget(page);
    return page;
}

void App::refreshContent()
{
    // Store changes arrive from the moment the constructor binds them, which can be long before
    // there is a shell.
    if (!shell_)
        return;
    const auto held = s_.snapshot();
    const store::StoreState &st = *held;
    const ShellContent content = shellContentFor(st.activeNav, st.selectedProcId.has_value());
    // contentPage is not called while a card loads, so a page visited for the first time is built
    // only after the loading ends.
    QWidget *page = st.procLoading ? procSkeleton_ : contentPage(content);
    if (page && content_->currentWidget() != page)
        content_->setCurrentWidget(page);
    // While a card loads the pane shows only the skeleton.
    quickAdd_->setVisible(!st.procLoading && showsQuickAdd(content));
}

void App::placeOverlays()
{
    for (QWidget *panel : overlays_)
        panel->setGeometry(rect());
    if (shortcuts_)
        shortcuts_->setGeometry(rect());
    if (toasts_) {
        // At most 560 wide, with 16 left free on each side of a narrow window. A root 1000 wide
        // gives w = 560 at x = 220; one 400 wide gives w = 368 at x = 16. The toasts sit on the
        // bottom edge.
        const int w = std::min(560, width() - 32);
        const int h = toasts_->sizeHint().height();
        toasts_->setGeometry((width() - w) / 2, height() - h, w, h);
        if (toasts_->isVisible())
            toasts_->raise();
    }
}

void App::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlays();
}

void App::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    QWidget *w = window();
    // The window is looked up at each show and not in the constructor, since the root may have
    // been placed inside another window in between.
    watchedWindow_ = w; // its hide and minimise reach the application-wide filter
    start();
}

// ---- Closing and leaving -----------------------------------------------------------------------------

bool App::handleCloseRequest()
{
    // Closing takes two requests. The first is refused and starts the sequence; its last step sets
    // closeApproved_ and closes the window, and the request that causes is let through.
    if (closeApproved_)
        return true;
    closer_->request();
    return false; // the sequence destroys the window itself
}

bool App::closing() const { return closer_->running(); }

// ---- Account-bound timers ----------------------------------------------------------------------------

void App::onAccountChanged(const store::OptText &userId)
{
    // An empty id can mean signed out or not told yet, and accountKnown_ tells the two apart. The
    // first call therefore goes through even with no account, and later calls with the same id are
    // ignored so they do not restart the delay.
    if (accountKnown_ && userId == accountId_)
        return;
    accountKnown_ = true;
    accountId_ = userId;
    // A sync still waiting for the previous account is dropped, so its id is not used after the
    // switch.
    if (linksTimer_)
        clock().cancel(*linksTimer_);
    linksTimer_.reset();
    if (!userId || hooks_.demo)
        return;
    const std::weak_ptr<int> alive = alive_;
    const QString id = *userId;
    linksTimer_ = clock().after(kLinksSyncDelayMs, [this, alive, id] {
        if (alive.expired())
            return;
        linksTimer_.reset();
        try {
            hooks_.syncCustomLinks(id);
        } catch (...) {
            bc::logCaught(QStringLiteral("Custom links sync failed"));
        }
    });
}

void App::onTourInputs()
{
    // Each call throws away a waiting tour and decides anew from the current state, so a change
    // during the delay starts the delay again.
    if (tourTimer_)
        clock().cancel(*tourTimer_);
    tourTimer_.reset();
    const auto held = s_.snapshot();
    // Signed out or in the demo no tour is scheduled, and the tour question counts as open, not as
    // settled.
    if (hooks_.demo || !held->isAuthenticated) {
        prompts_.tourGateSettled = false;
        reportCatalogue();
        return;
    }
    // The tour belongs to the shell: never over the profile form or the first case. Nothing is due
    // before it; the shell's arrival asks again.
    if (gate_ != Gate::Shell) {
        prompts_.tourGateSettled = true;
        reportCatalogue();
        return;
    }
    // onboardedAt is an optional inside an optional. Only a time in the inner one counts as having
    // seen the tour; an unset outer value and an outer value holding an empty one both go on to
    // the timer.
    if (held->onboardedAt && held->onboardedAt->has_value()) {
        prompts_.tourGateSettled = true;
        reportCatalogue();
        return;
    }
    prompts_.tourGateSettled = false;
    reportCatalogue();
    const std::weak_ptr<int> alive = alive_;
    tourTimer_ = clock().after(kTourDelayMs, [this, alive] {
        if (alive.expired())
            return;
        // Cleared first, because reportCatalogue takes a timer that is still set for a waiting
        // prompt and would hold the catalogue back.
        tourTimer_.reset();
        bool show = false;
        try {
            // If the hook throws, show stays false: the tour is skipped, and the question still
            // counts as settled below.
            show = hooks_.shouldShowTour();
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not tell whether the tour is due"));
        }
        if (show) {
            // Set before the tour opens, so that a tourClosed call made from within showTour is
            // not overwritten afterwards.
            prompts_.tourShown = true;
            hooks_.showTour();
            // The tour is recorded as seen once it has been opened, not when it is finished, so
            // breaking it off does not bring it back.
            if (life_)
                s_.structure.attempt([this] { life_->recordOnboardingSeen(); });
        }
        prompts_.tourGateSettled = true;
        reportCatalogue();
    });
}

// Has to be called when the tour ends. Until then tourShown stays set and the tour counts as open.
void App::tourClosed()
{
    prompts_.tourShown = false;
    reportCatalogue();
}

void App::onSignedIn(bool signedIn)
{
    // signInRound_ is zero until the first call, which therefore goes through whatever signedIn_
    // holds. After that only a real change starts a new round.
    if (signInRound_ > 0 && signedIn == signedIn_)
        return;
    signedIn_ = signedIn;
    // The number ties an answer to the sign-in that asked for it. A check begun in round 1 may
    // answer after a sign-out (2) and a new sign-in (3); signedIn_ is true again by then, but 1 no
    // longer matches 3 and the late answer is dropped.
    const int round = ++signInRound_;
    prompts_.updateCheckDone = false;
    prompts_.updateOffered = false;
    if (signedIn) {
        const std::weak_ptr<int> alive = alive_;
        auto done = [this, alive, round](bool available) {
            if (alive.expired() || round != signInRound_ || !signedIn_)
                return; // signed out (or in again) meanwhile
            prompts_.updateOffered = available;
            prompts_.updateCheckDone = true;
            if (available && hooks_.showUpdateOffer)
                hooks_.showUpdateOffer();
            onWhatsNewInputs();
        };
        if (hooks_.checkForUpdate) {
            try {
                hooks_.checkForUpdate(done);
            } catch (...) {
                // A check that fails counts as no update, so that What's New does not wait for an
                // answer that will not come.
                done(false);
            }
        } else {
            done(false);
        }
    }
    // Needed after a sign-out as well, since it cancels a What's New that is still waiting for its
    // delay.
    onWhatsNewInputs();
}

// With the offer out of the way, whatsNewAllowed is asked again, as What's New may have been
// waiting behind it.
void App::dismissUpdateOffer()
{
    prompts_.updateOffered = false;
    onWhatsNewInputs();
}

// Cancels any waiting dialog and then checks whether a new one is due. Sign-in, the answer of the
// update check and the dismissed offer all lead here, and each call starts the delay over. An
// empty list arms no timer.
void App::onWhatsNewInputs()
{
    if (whatsNewTimer_)
        clock().cancel(*whatsNewTimer_);
    whatsNewTimer_.reset();
    if (!prompts_.whatsNewOpen && whatsNewAllowed(signedIn_, prompts_) && hooks_.unseenReleases) {
        QStringList list;
        try {
            list = hooks_.unseenReleases();
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not read the unseen releases"));
        }
        if (!list.isEmpty()) {
            const std::weak_ptr<int> alive = alive_;
            // The list is copied into the callback, so the dialog shows the releases as they were
            // read when the timer was armed.
            whatsNewTimer_ = clock().after(kWhatsNewDelayMs, [this, alive, list] {
                if (alive.expired())
                    return;
                whatsNewTimer_.reset();
                releases_ = list;
                prompts_.whatsNewOpen = true;
                if (hooks_.showWhatsNew)
                    hooks_.showWhatsNew(list);
                reportCatalogue();
            });
        }
    }
    // Comes after the timer is armed, so a dialog that is merely waiting already counts as a
    // reason to hold the catalogue back.
    reportCatalogue();
}

// A failure to mark the releases is logged and the dialog still counts as closed; otherwise the
// catalogue would stay blocked by a dialog that is gone.
void App::whatsNewClosed()
{
    if (hooks_.markReleasesSeen) {
        try {
            hooks_.markReleasesSeen();
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not mark the releases seen"));
        }
    }
    releases_.clear();
    prompts_.whatsNewOpen = false;
    reportCatalogue();
}

void App::reportCatalogue()
{
    // Pending prompts hold the catalogue back as open ones do.
    const bool ready = catalogueReady(prompts_) && !tourTimer_ && !whatsNewTimer_;
    if (lastCatalogueReady_ == ready)
        return;
    // Stored before the hook is called, so a report made from inside the hook is compared with the
    // new value and does not repeat it.
    lastCatalogueReady_ = ready;
    hooks_.catalogueReadyChanged(ready);
}

// ---- Keys and window events --------------------------------------------------------------------------

bool App::handleKey(QKeyEvent *event, QWidget *receiver)
{
    QWidget *focused = QApplication::focusWidget();
    RouteInput in;
    in.chord = chordOf(*event, mac_);
    // With no widget focused, the one that received the key is judged in its place.
    in.focus = focusKindOf(focused ? focused : receiver);
    in.undoClaimed = keyScopeClaimed(KeyScope::Undo);
    in.findClaimed = keyScopeClaimed(KeyScope::Find);
    const KeyOwner owner = routeKey(in);
    return runCommand(owner);
}

void App::toggleShortcuts(bool open)
{
    // Opening needs the shell. Closing a dialog that was never built has nothing to do, which lets
    // runCommand ask for it freely.
    if (!shell_ || (!open && !shortcuts_))
        return;
    if (open) {
        // Built when first asked for: the shell's first frame does not wait for it.
        if (!shortcuts_)
            shortcuts_ = new KeyboardShortcutsDialog(mac_, [this](ShortcutCommand c) { return offers(c); }, this);
        // Sized before it is shown, since a newly built dialog has not been given the root's size
        // yet. Raising it afterwards puts it above the toasts that placeOverlays may have raised.
        placeOverlays();
        shortcuts_->show();
        shortcuts_->raise();
    } else {
        shortcuts_->hide();
    }
}

// Asked by the shortcuts dialog and, through the overload below, by runCommand, so the listed
// shortcuts and the working ones follow the same rule.
bool App::offers(ShortcutCommand command) const
{
    switch (command) {
    case ShortcutCommand::Find:
    case ShortcutCommand::Search:
        return screens_.hasOverlay(QString::fromLatin1(overlayIds::searchEverywhere));
    case ShortcutCommand::Print:
        return screens_.hasDialog(QString::fromLatin1(dialogIds::print));
    case ShortcutCommand::Settings:
        return bool(screens_.page(ShellContent::Settings));
    case ShortcutCommand::NewProcedure:
    case ShortcutCommand::Shortcuts:
        return true;
    }
    return false;
}

bool App::offers(KeyOwner owner) const
{
    switch (owner) {
    case KeyOwner::Find:
        return offers(ShortcutCommand::Find);
    case KeyOwner::Search:
        return offers(ShortcutCommand::Search);
    case KeyOwner::Print:
        return offers(ShortcutCommand::Print);
    case KeyOwner::Settings:
        return offers(ShortcutCommand::Settings);
    // The remaining owners that reach this from runCommand need no registered screen.
    default:
        return true;
    }
}

// Returns true when the key is used up and false when it should travel on to the widget. The first
// switch handles what works on any page, such as saving and undo; the second handles commands that
// need the shell in front.
bool App::runCommand(KeyOwner owner)
{
    const bool shellShown = gate_ == Gate::Shell && shell_;
    try {
        switch (owner) {
        case KeyOwner::Nobody:
        case KeyOwner::FocusedWidget:
        case KeyOwner::Screen:
            return false;
        case KeyOwner::Escape:
            // The key is passed on after the dialog is closed, so whatever has the focus can still
            // act on Escape.
            toggleShortcuts(false);
            return false;
        case KeyOwner::RootSave:
            saveQuietly();
            return true;
        case KeyOwner::RootUndo:
            s_.undo.undo();
            return true;
        case KeyOwner::RootRedo:
            s_.undo.redo();
            return true;
        default:
            break;
        }
        if (!shellShown || !offers(owner))
            return false;
        // The shortcuts command is left out because it toggles the dialog itself: hidden here
        // first, the dialog would look closed below and be opened again.
        if (owner != KeyOwner::Shortcuts) {
            toggleShortcuts(false);
            // A command may change the open card or the page: the editor with unsaved text commits into
            // the card it was opened on before the store moves on.
            leaveFocusedEditor();
        }
        // Taken after the editor has given up the focus, so it includes what that editor
        // committed.
        const auto held = s_.snapshot();
        const bool searchOpen = store::sliceOf<catalogue::SearchState>(*held)->globalSearchOpen;
        switch (owner) {
        case KeyOwner::Find:
            if (!searchOpen) {
                search_.setGlobalSearchOpen(true);
            } else {
                // The search is already open, so the focus returns to its field, which is known by
                // its property. Selecting the text lets the next typing replace it.
                for (QLineEdit *e : window()->findChildren<QLineEdit *>())
                    if (e->property("globalSearchInput").toBool()) {
                        e->setFocus();
                        e->selectAll();
                    }
            }
            break;
        case KeyOwner::Search:
            search_.toggleGlobalSearchOpen();
            break;
        case KeyOwner::NewProcedure:
            if (searchOpen)
                search_.setGlobalSearchOpen(false);
            s_.nav.requestAddProcedure();
            break;
        case KeyOwner::Settings:
            if (searchOpen)
                search_.setGlobalSearchOpen(false);
            s_.nav.setActiveNav(QStringLiteral("settings"));
            break;
        case KeyOwner::Print: {
            // A card may stay selected while another page is open, so it is handed to the dialog
            // only on the procedures page. From settings, for example, both fields of the request
            // are empty.
            const bool onCard = held->activeNav == QLatin1String("procedures") && held->selectedProcId;
            screens_.openDialog(QString::fromLatin1(dialogIds::print), screenContext(),
                                DialogRequest{onCard ? held->selectedProcId : std::nullopt,
                                              onCard ? held->activeSurgeonId : std::nullopt});
            break;
        }
        case KeyOwner::Shortcuts:
            toggleShortcuts(!shortcuts_ || shortcuts_->isHidden());
            break;
        default:
            return false;
        }
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("shortcut failed: ") + bc::errorText(std::current_exception()));
    }
    // Also reached when a command threw: the key counts as used and does not end up as input in
    // the focused widget.
    return true;
}

void App::leaveFocusedEditor()
{
    QWidget *focused = QApplication::focusWidget();
    // Leaves alone a focus in another window, such as a dialog, and controls that hold no text
    // being typed.
    if (focused && focused->window() == window() && focusKindOf(focused) == FocusKind::Typing)
        focused->clearFocus();
}

bool App::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        // The filter also sees the key on its way through the window object, which is not a
        // widget. Ignoring that pass keeps a key from being routed twice and makes the cast below
        // valid.
        if (!watched->isWidgetType() || !isVisible())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        if (w->window() != window())
            return false; // a dialog's own keys
        // A key travelling up from a child that did not take it is routed once, at the focus.
        if (QWidget *f = QApplication::focusWidget(); f && f != w && f->window() == window())
            return false;
        return handleKey(static_cast<QKeyEvent *>(event), w);
    }
    case QEvent::WindowStateChange:
        // Other changes of state, such as maximising, save nothing. The event is passed on in
        // either case, so the window still handles it.
        if (watched == watchedWindow_ && watchedWindow_->isMinimized())
            saveQuietly();
        return false;
    case QEvent::Hide:
        // Widgets inside the window are hidden all the time as pages change; only the window
        // itself going away is a reason to save.
        if (watched == watchedWindow_)
            saveQuietly();
        return false;
    default:
        return false;
    }
}

} // namespace bc::shell

#include "app.moc"
