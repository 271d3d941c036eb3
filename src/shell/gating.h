// What the root window shows: the one gating screen that stands in front of the shell, the content the
// shell's main pane shows for the active navigation entry, the colour theme read from the device, the
// hold-back rule of the start-up prompts.
#pragma once

#include "core/theme.h"

#include <QString>
#include <optional>

namespace bc::shell {

enum class Gate { DemoChoice, SignIn, AccountCompletion, Loading, DbError, PendingShare, FirstCase, Shell };

struct GateInputs {
    bool needsDemoChoice = false;
    bool isAuthenticated = false;
    bool needsProfile = false;
    bool loading = false;
    bool dbError = false;
    bool pendingShare = false;
    bool needsFirstCase = false;
    bool hasStarterCards = false; // at least one starter card name exists
};

// The first gate whose condition holds, in the fixed order; the shell when none does.
Gate gateFor(const GateInputs &in);
QString gateName(Gate gate);

enum class ShellContent { Settings, Templates, Links, Notes, Favorites, Surgeons, Videos, Evidence, Card, Landing };

// The main pane's content for activeNav, checked in the fixed order ("favorites" with a selected
// procedure falls through to the card).
ShellContent shellContentFor(const QString &activeNav, bool procedureSelected);
// The quick-add bar stands above the landing page, the card screen and the Surgeons page.
bool showsQuickAdd(ShellContent content);

// The device's theme value: "light" gives light; absent, empty or anything else gives dark.
inline constexpr const char *kThemeKey = "bramblecrest_theme";
theme::Mode themeFromStored(const std::optional<QString> &value);

// The catalogue prompts may open only over the shell (no gating screen in front of it, such as the
// account form) and when no other start-up prompt is open or pending.
struct PromptState {
    bool tourGateSettled = false;
    bool tourShown = false;
    bool updateCheckDone = false;
    bool updateOffered = false;
    bool whatsNewOpen = false;
    bool shellShown = false;
};
bool catalogueReady(const PromptState &p);
// What's New may be scheduled: someone signed in, the update check finished and no update offered.
bool whatsNewAllowed(bool signedIn, const PromptState &p);

} // namespace bc::shell
