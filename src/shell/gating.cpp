/*
 * Turns flags and stored strings into decisions about the root window: which gate stands in front,
 * what fills the main pane, which theme applies and when start-up prompts may open. The functions
 * keep no state and depend on their arguments alone, so a caller has to ask again when an input
 * changes.
 */
#include "shell/gating.h"

namespace bc::shell {

Gate gateFor(const GateInputs &in)
{
    // The order of the tests is the priority. With loading and dbError both set the result is
    // Loading, and DbError follows only once loading is cleared.
    if (in.needsDemoChoice)
        return Gate::DemoChoice;
    if (!in.isAuthenticated)
        return Gate::SignIn;
    if (in.needsProfile)
        return Gate::AccountCompletion;
    if (in.loading)
        return Gate::Loading;
    if (in.dbError)
        return Gate::DbError;
    if (in.pendingShare)
        return Gate::PendingShare;
    if (in.needsFirstCase && in.hasStarterCards)
        return Gate::FirstCase;
    return Gate::Shell;
}

QString gateName(Gate gate)
{
    switch (gate) {
    case Gate::DemoChoice: return QStringLiteral("demo-choice");
    case Gate::SignIn: return QStringLiteral("sign-in");
    case Gate::AccountCompletion: return QStringLiteral("account-completion");
    case Gate::Loading: return QStringLiteral("loading");
    case Gate::DbError: return QStringLiteral("db-error");
    case Gate::PendingShare: return QStringLiteral("pending-share");
    case Gate::FirstCase: return QStringLiteral("first-case");
    case Gate::Shell: return QStringLiteral("shell");
    }
    return {};
}

ShellContent shellContentFor(const QString &nav, bool procedureSelected)
{
    if (nav == QLatin1String("settings"))
        return ShellContent::Settings;
    if (nav == QLatin1String("files"))
        return ShellContent::Templates;
    if (nav == QLatin1String("links"))
        return ShellContent::Links;
    if (nav == QLatin1String("notes"))
        return ShellContent::Notes;
    if (nav == QLatin1String("favorites") && !procedureSelected)
        return ShellContent::Favorites;
    if (nav == QLatin1String("surgeons"))
        return ShellContent::Surgeons;
    if (nav == QLatin1String("videos"))
        return ShellContent::Videos;
    if (nav == QLatin1String("evidence"))
        return ShellContent::Evidence;
    // Reached by an unlisted or empty entry, and by favorites with a procedure selected, which
    // therefore gives Card.
    return procedureSelected ? ShellContent::Card : ShellContent::Landing;
}

bool showsQuickAdd(ShellContent c)
{
    return c == ShellContent::Landing || c == ShellContent::Card || c == ShellContent::Surgeons;
}

theme::Mode themeFromStored(const std::optional<QString> &value)
{
    // Surrounding blanks are ignored but case is not: " light " gives Light, "Light" gives Dark.
    return value && value->trimmed() == QLatin1String("light") ? theme::Mode::Light : theme::Mode::Dark;
}

// An open What's New holds the catalogue back, whereas whatsNewAllowed looks at neither the shell
// nor the tour.
bool catalogueReady(const PromptState &p)
{
    return p.shellShown && p.tourGateSettled && !p.tourShown && p.updateCheckDone && !p.updateOffered && !p.whatsNewOpen;
}

bool whatsNewAllowed(bool signedIn, const PromptState &p) { return signedIn && p.updateCheckDone && !p.updateOffered; }

} // namespace bc::shell
