// The root of the window: starts the store, decides which gating screen stands in front of the shell,
// lays out the shell (sidebar, top bar, banners, content, toasts), owns the application-wide keys
// (save, undo, redo and the "Find and go" commands), saves on minimise, hide and close, and times the
// start-up prompts (tour, update offer, What's New, researched catalogue) through hooks. The screens
// in it come from the screen registry.
#pragma once

#include "core/clock.h"
#include "core/theme.h"
#include "shell/closeSequence.h"
#include "shell/gating.h"
#include "shell/keyRouter.h"
#include "shell/ui/screenRegistry.h"
#include "workspaces/lastEdited.h"
#include "workspaces/presence.h"
#include "store/state.h"

#include <QJsonObject>
#include <QWidget>
#include <functional>
#include <memory>

class QKeyEvent;
class QStackedWidget;
class QLabel;

namespace bc::store {
class AppLifecycle;
class StoreServices;
} // namespace bc::store

namespace bc::catalogue {
class SearchActions;
}

namespace bc::shell {

class DbErrorScreen;
class KeyboardShortcutsDialog;
class QuickAddBar;
class ToastStack;
class TopBar;
struct SidebarGroups;
struct TopBarGroups;

inline constexpr qint64 kAutosaveIntervalMs = 300000;
inline constexpr qint64 kLinksSyncDelayMs = 4000;
inline constexpr qint64 kTourDelayMs = 800;
inline constexpr qint64 kWhatsNewDelayMs = 900;

// What the root reaches outside the store. The required members have no default: building the root
// without one stops the program (missingRequired). Those marked "outside the demo" may be empty in the
// demo, which has no cloud, no tour and no update check; reload and destroyWindow default to the
// program's own behaviour.
struct AppHooks {
    bool demo = false;

    // ---- Required ------------------------------------------------------------------------------------
    std::function<bool()> hasStarterCards;
    // Applies a theme to the whole program.
    std::function<void(theme::Mode)> applyTheme;
    // Whether a catalogue prompt may open now: the shell is shown and no start-up prompt is open or pending.
    std::function<void(bool ready)> catalogueReadyChanged;
    // Where the top bar marks this member as present on the open card.
    workspaces::EditingPublisher publishEditing;

    // ---- Required outside the demo -------------------------------------------------------------------
    // Sends the pending cloud pushes, calling done when they are sent (may never call it).
    std::function<void(std::function<void()> done)> flushCloud;
    std::function<void(const QString &userId)> syncCustomLinks;
    // Whether the guided tour is due for an account (onboardedAt not set).
    std::function<bool()> shouldShowTour;
    std::function<void()> showTour; // the root's tourClosed() is called when it closes
    // Reads a workspace procedure's last editor for the top bar ("Last edited by").
    workspaces::ProcedureEditorPort procedureEditor;
    // The start-up update check: calls done(available) once.
    std::function<void(std::function<void(bool available)> done)> checkForUpdate;
    std::function<void()> showUpdateOffer; // the root's dismissUpdateOffer() when it is dismissed
    std::function<QStringList()> unseenReleases;
    std::function<void(const QStringList &releases)> showWhatsNew; // the root's whatsNewClosed()
    std::function<void()> markReleasesSeen;

    // ---- Defaults ------------------------------------------------------------------------------------
    // The database error screen's "Retry" (default: the host restarts the program).
    std::function<void()> reload;
    // Destroys the window once the close sequence is done (default: closes the root's window).
    std::function<void()> destroyWindow;

    // The names of the required members left empty.
    QStringList missingRequired() const;
};

// What the focused widget is, for the key router.
FocusKind focusKindOf(const QWidget *focused);
// The key router's view of a key press.
KeyChord chordOf(const QKeyEvent &event, bool mac);

// The groups of the shell's bars, picked out of the store's services: the root builds its sidebar and
// top bar with them (and so do tests of a bar alone).
SidebarGroups sidebarGroups(store::StoreServices &services, catalogue::SearchActions &search);
TopBarGroups topBarGroups(store::StoreServices &services);

// Stores the theme on the device and switches every root to it at once.
void switchTheme(theme::Mode mode);

class App : public QWidget {
    Q_OBJECT
public:
    // lifecycle may be null (tests without start-up). The screens registered by the program's parts
    // fill the gates, the main pane and the dialogs; anything not registered gets a plain page.
    App(store::StoreServices &services, catalogue::SearchActions &search, store::AppLifecycle *lifecycle,
        AppHooks hooks, ScreenRegistry screens = {}, QWidget *parent = nullptr);
    ~App() override;

    // initApp, theme, autosave; called once when the root first shows (or by the owner before that).
    void start();
    Gate gate() const { return gate_; }
    QWidget *gatePage(Gate gate) const;
    // The close request of the window: true when the window may close now; otherwise the close
    // sequence has started and closes the window itself.
    bool handleCloseRequest();
    bool closing() const;
    // Routes one key press (receiver: the widget it was sent to); true when it was consumed.
    bool handleKey(QKeyEvent *event, QWidget *receiver = nullptr);
    void applyStoredTheme();

    // Prompt hooks report back here.
    void tourClosed();
    void dismissUpdateOffer();
    void whatsNewClosed();
    PromptState promptState() const { return prompts_; }

    KeyboardShortcutsDialog *shortcutsDialog() const { return shortcuts_; }
    ToastStack *toasts() const { return toasts_; }
    TopBar *topBar() const { return topBar_; }
    QuickAddBar *quickAddBar() const { return quickAdd_; }

signals:
    void gateChanged(Gate gate);
    void themeApplied(theme::Mode mode);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    ScreenContext screenContext();
    void buildGatePages();
    // The page of a content: the registered screen (built when first shown), else the plain page.
    QWidget *contentPage(ShellContent content);
    void refreshGate();
    void buildShell();
    void refreshContent();
    void placeOverlays();
    void armAutosave();
    void saveQuietly();
    void onAccountChanged(const store::OptText &userId);
    void onTourInputs();
    void onSignedIn(bool signedIn);
    void onWhatsNewInputs();
    void reportCatalogue();
    bool runCommand(KeyOwner owner);
    // Takes the focus out of the text editor of this window that has it, so it commits its text now.
    void leaveFocusedEditor();
    // Whether the program has what a command leads to (its dialog, panel or page).
    bool offers(ShortcutCommand command) const;
    bool offers(KeyOwner owner) const;
    void toggleShortcuts(bool open);

    store::StoreServices &s_;
    catalogue::SearchActions &search_;
    store::AppLifecycle *life_;
    AppHooks hooks_;
    ScreenRegistry screens_;
    std::unique_ptr<CloseSequence> closer_;
    bool closeApproved_ = false;
    bool started_ = false;
    Gate gate_ = Gate::Loading;
    QStackedWidget *stack_ = nullptr;
    QHash<int, QWidget *> pages_;
    DbErrorScreen *dbError_ = nullptr;
    QWidget *shell_ = nullptr;
    QStackedWidget *content_ = nullptr;
    QHash<int, QWidget *> contentPages_;
    QWidget *procSkeleton_ = nullptr;
    TopBar *topBar_ = nullptr;
    QuickAddBar *quickAdd_ = nullptr;
    ToastStack *toasts_ = nullptr;
    KeyboardShortcutsDialog *shortcuts_ = nullptr;
    std::vector<QWidget *> overlays_;
    QWidget *watchedWindow_ = nullptr;
    bool mac_ = false;

    std::optional<TimerId> autosaveTimer_;
    std::optional<TimerId> linksTimer_;
    std::optional<TimerId> tourTimer_;
    std::optional<TimerId> whatsNewTimer_;
    store::OptText accountId_;
    bool accountKnown_ = false;
    bool signedIn_ = false;
    int signInRound_ = 0;
    PromptState prompts_;
    QStringList releases_;
    std::optional<bool> lastCatalogueReady_;
    std::vector<std::function<void()>> unbind_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace bc::shell
