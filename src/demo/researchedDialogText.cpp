/*
 * Builds the load dialog's strings from counts and a ResearchedLoadResult and keeps no state.
 * Whether any id failed decides which form the closing text takes.
 */
#include "demo/researchedDialogText.h"

namespace bc::demo {

QString researchedAskText(const QString &intro, int toLoad, int skipped)
{
    QString text;
    if (!intro.trimmed().isEmpty())
        text = intro + QStringLiteral("\n\n");
    // arg runs on the literal before it is appended, so a percent sign in the intro is left as it
    // is.
    text += QStringLiteral("%1 will be added under the surgeon “%2”.").arg(cardsText(toLoad), GENERIC_SURGEON_NAME);
    if (skipped > 0)
        text += QStringLiteral("\n\n%1 you already have will be skipped.").arg(skipped);
    return text;
}

QString researchedLoadButton(int n) { return QStringLiteral("Load ") + cardsText(n); }

QString researchedProgressText(int done, int total) { return QStringLiteral("Loading %1 of %2…").arg(done).arg(total); }

QString researchedKeepOpenText()
{
    return QStringLiteral("Keep the app open until this finishes. If it is closed, the cards loaded so far are kept and the "
                          "rest are offered again next time.");
}

ResearchedDoneText researchedDoneText(const ResearchedLoadResult &result, int skipped)
{
    ResearchedDoneText t;
    // Counts what the imports reported, while the title for a partial load counts ids: with total
    // 45 and 20 failed it reads "25 of 45 cards loaded — 20 did not", and the button "Try the 20
    // again".
    const int loaded = result.imported + result.updated;
    if (loaded > 0)
        t.subtitle = QStringLiteral("They are in your sidebar under the surgeon \"%1\".").arg(GENERIC_SURGEON_NAME);
    const int failed = int(result.failed.size());
    if (failed == 0) {
        t.title = loaded == 1 ? QStringLiteral("Loaded 1 researched card") : QStringLiteral("Loaded %1 researched cards").arg(loaded);
        if (skipped > 0)
            t.body = QStringLiteral("%1 you already had %2 left as they are.").arg(skipped).arg(skipped == 1 ? "was" : "were");
        return t;
    }
    t.title = QStringLiteral("%1 of %2 cards loaded — %3 did not").arg(result.total - failed).arg(result.total).arg(failed);
    t.body = result.errors.join(QLatin1Char(' ')) +
             QStringLiteral("\n\nRun it again any time from Templates → Researched catalog — cards already loaded are skipped.");
    t.retryButton = QStringLiteral("Try the %1 again").arg(failed);
    return t;
}

} // namespace bc::demo
