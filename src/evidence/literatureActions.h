// What the literature rail does in the store: the account's query history (stored on the device and
// pushed as a synced preference), the AI keys it reads, adding an article to the open procedure's
// references, and the way to the settings screen.
#pragma once

#include "evidence/literature.h"
#include "evidence/literatureSearch.h"

#include <QJsonObject>

namespace bc::store {
class StoreServices;
}

namespace bc::evidence {

// Claude summaries through the program's one call to the model: one user turn (the question), the
// summary prompt, the summary model and answer length.
ClaudeSummary claudeEvidenceSummary();

// The stored reference an article becomes, with its id.
QJsonObject articleReference(const PubmedArticle &article, qint64 id);

class LiteratureActions {
public:
    explicit LiteratureActions(store::StoreServices &s) : s_(s) {}

    QStringList history() const;
    // Records the query in the signed-in account's history and schedules its push; the new history.
    QStringList record(const QString &query);

    QString geminiKey() const;
    QString apiKey() const;

    enum class AddResult { NoProcedure, AlreadyPresent, Added, Refused };
    // Appends the article to the open procedure's references unless its address is already there.
    // Without a procedure the user is told "Select a procedure first.".
    AddResult addToEvidence(const PubmedArticle &article);

    // The settings screen.
    void openSettings();

private:
    store::StoreServices &s_;
};

} // namespace bc::evidence
