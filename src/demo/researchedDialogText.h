// The texts of the researched-catalogue load dialog, by state.
#pragma once

#include "demo/researchedCatalog.h"

#include <QString>
#include <QStringList>

namespace bc::demo {

inline constexpr char kCheckingText[] = "Checking which of these cards you already have…";
inline constexpr char kCheckFailedText[] =
    "Couldn’t check which of these cards you already have, so nothing was loaded. Try again in a moment.";
inline constexpr char kNothingToLoadText[] = "Every one of these cards is already in your vault.";

// The question before loading: the intro (if any) and a blank, the count to add, and the count skipped.
QString researchedAskText(const QString &intro, int toLoad, int skipped);
// "Load 1 card" / "Load <n> cards".
QString researchedLoadButton(int n);
// "Loading <done> of <total>…".
QString researchedProgressText(int done, int total);
// "Keep the app open until this finishes. …"
QString researchedKeepOpenText();

struct ResearchedDoneText {
    QString title;
    QString subtitle; // empty when nothing loaded
    QString body;
    QString retryButton; // empty when nothing failed
};
// The result: all loaded, or some failed (with the retry of only the failed ids).
ResearchedDoneText researchedDoneText(const ResearchedLoadResult &result, int skipped);

} // namespace bc::demo
