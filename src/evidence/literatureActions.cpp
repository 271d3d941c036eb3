/*
 * Connects the literature rail to the store and to the Claude call. A summary request becomes a
 * coroutine that answers through its callback whether the call returns or throws. Queries go into
 * the current account's history, and for a signed-in account a push is scheduled that queues the
 * new history in the outbox. An article picked as evidence is turned into a reference and saved
 * together with the whole existing list.
 */
#include "evidence/literatureActions.h"

#include "evidence/claudeClient.h"
#include "evidence/evidenceReference.h"
#include "core/error.h"
#include "media/settingsState.h"
#include "store/dialogs.h"
#include "store/outboxPort.h"
#include "store/services.h"

#include <QJsonArray>

namespace bc::evidence {

namespace {
constexpr char kPushLiteratureHistory[] = "pref_lit_history";
}

ClaudeSummary claudeEvidenceSummary()
{
    return [](const QString &query, const QString &apiKey, ClaudeSummaryDone done) {
        // This lambda captures nothing and takes its arguments by value, because a coroutine keeps
        // its parameters in its own frame but not the captures of a lambda object that is gone
        // after this statement.
        [](QString query, QString apiKey, ClaudeSummaryDone done) -> QCoro::Task<void> {
            ClaudeCallOptions options;
            options.apiKey = apiKey;
            options.messages = {AiMessage{QStringLiteral("user"), query}};
            options.system = EVIDENCE_SUMMARY_PROMPT();
            options.model = QString::fromLatin1(kClaudeSummaryModel);
            options.maxTokens = kSummaryMaxTokens;
            QString answer;
            std::optional<QString> error;
            try {
                QCoro::Task<QString> call = callClaude(std::move(options));
                answer = co_await call;
            } catch (...) {
                error = errorText(std::current_exception(), QString());
            }
            // Called outside the try block, so an exception thrown by the callback is not taken
            // for a failed Claude call.
            done(answer, error);
        }(query, apiKey, std::move(done));
    };
}

QJsonObject articleReference(const PubmedArticle &article, qint64 id)
{
    QStringList names;
    for (const PubmedAuthor &a : article.authors)
        names << a.name;
    EvidenceReference ref;
    ref.id = id;
    ref.title = article.title;
    ref.authors = names.join(QStringLiteral(", "));
    ref.journal = article.source;
    ref.year = articleYear(article);
    ref.url = pubmedArticleUrl(article.uid);
    ref.notes = article.abstract.value_or(QString());
    return referenceToJson(ref);
}

QStringList LiteratureActions::history() const { return readLiteratureHistory(s_.userId()); }

QStringList LiteratureActions::record(const QString &query)
{
    store::StoreServices &s = s_;
    return recordLiteratureQuery(query, s.userId(), [&s](const QString &key, const QString &value) {
        const store::OptText uid = s.userId();
        if (!uid || !s.ports.schedulePush || !s.ports.outbox)
            return;
        // The closure copies the account, key and value, so a push that runs later still files the
        // history under the account read here. The outbox is held as a bare pointer and must
        // outlive the scheduled work.
        store::OutboxPort *outbox = s.ports.outbox;
        s.ports.schedulePush(QString::fromLatin1(kPushLiteratureHistory), [outbox, uid, key, value]() {
            outbox->enqueue(QStringLiteral("preferences"), QStringLiteral("push"),
                            QJsonObject{{QStringLiteral("userId"), *uid}, {QStringLiteral("key"), key},
                                        {QStringLiteral("value"), value}});
        });
    });
}

QString LiteratureActions::geminiKey() const { return store::sliceOf<media::SettingsState>(s_.state())->geminiKey; }
QString LiteratureActions::apiKey() const { return store::sliceOf<media::SettingsState>(s_.state())->apiKey; }

LiteratureActions::AddResult LiteratureActions::addToEvidence(const PubmedArticle &article)
{
    const auto held = s_.snapshot();
    if (!held->selectedProcId) {
        store::messageDialog(QStringLiteral("Select a procedure first."));
        return AddResult::NoProcedure;
    }
    const QJsonArray current = held->sharedContent ? held->sharedContent->evidence : QJsonArray{};
    const QString url = pubmedArticleUrl(article.uid);
    // Sameness rests on the address built from the PMID: a reference with an edited title or notes
    // still counts as present, while one stored under another address does not.
    for (const EvidenceReference &r : referencesFromJson(current))
        if (r.url == url)
            return AddResult::AlreadyPresent;
    QJsonArray next = current;
    next.append(articleReference(article, nextEntryId()));
    try {
        return s_.save.saveSharedField(QStringLiteral("evidence"), next) ? AddResult::Added : AddResult::Refused;
    } catch (...) {
        // The save has told the user already.
        logCaught(QStringLiteral("adding an article to the references"));
        return AddResult::Refused;
    }
}

void LiteratureActions::openSettings() { s_.nav.setActiveNav(QStringLiteral("settings")); }

} // namespace bc::evidence
