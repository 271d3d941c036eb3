/*
 * Runs a literature query against PubMed and one AI service at once and gathers the results in a
 * single view, announcing changes by signal. PubMed is a chain in which each reply starts the next
 * request: ids, then article summaries, then abstracts. Network requests share one sender that
 * bounds time and size, and a generation number, raised by each new search, clear or destruction,
 * makes late callbacks drop out. It must be raised before running replies are aborted, since
 * aborting delivers their finished signal at once.
 */
#include "evidence/literatureSearch.h"

#include "core/config.h"
#include "core/network.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace bc::evidence {

namespace {

// Joins the configured base and an E-utilities path with exactly one slash between them: a base
// path of "/proxy//" is cut to "/proxy" and gives "/proxy/entrez/eutils/esearch.fcgi". The query
// must arrive already percent-encoded, because strict mode does not repair it.
QUrl eutilsUrl(const QString &path, const QString &encodedQuery)
{
    QString base = config(cfg::ncbiUrl).trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QUrl url(base);
    url.setPath(url.path() + QStringLiteral("/entrez/eutils/") + path);
    url.setQuery(encodedQuery, QUrl::StrictMode);
    return url;
}

// A positive status means the server answered, so the number is shown, as in "PubMed search failed
// (HTTP 500)."; otherwise the transport's reason takes its place.
QString httpFailure(const QString &step, int status, const QString &failure)
{
    if (status > 0)
        return QStringLiteral("%1 failed (HTTP %2).").arg(step).arg(status);
    return QStringLiteral("%1 failed (%2).").arg(step, failure);
}

bool isSuccess(int status) { return status >= 200 && status < 300; }

} // namespace

LiteratureSearch::LiteratureSearch(QObject *parent) : QObject(parent) {}

LiteratureSearch::~LiteratureSearch()
{
    // Without this step the aborts below would run the callbacks and emit changed() from an object
    // being destroyed.
    ++generation_;
    abortRunning();
}

QUrl LiteratureSearch::esearchUrl(const QString &query)
{
    // Every character of the term outside the unreserved set is percent-encoded, so "&", "+", "#" and
    // non-ASCII letters reach NCBI as typed and can never add parameters of their own.
    const QString term = QString::fromLatin1(QUrl::toPercentEncoding(query));
    return eutilsUrl(QStringLiteral("esearch.fcgi"),
                     QStringLiteral("db=pubmed&term=%1&retmax=5&retmode=json&sort=relevance").arg(term));
}

QUrl LiteratureSearch::esummaryUrl(const QStringList &ids)
{
    // The ids are joined with an encoded comma. A second chained arg() would take the "%2" of that
    // comma for a place marker, so the text is filled in with a single call.
    return eutilsUrl(QStringLiteral("esummary.fcgi"),
                     QStringLiteral("db=pubmed&id=%1&retmode=json").arg(ids.join(QStringLiteral("%2C"))));
}

QUrl LiteratureSearch::efetchUrl(const QStringList &ids)
{
    // Only the first three ids are asked for; fetchAbstracts hands the same three to the parser,
    // and the two limits must stay equal.
    return eutilsUrl(QStringLiteral("efetch.fcgi"), QStringLiteral("db=pubmed&id=%1&rettype=abstract&retmode=text")
                                                        .arg(ids.mid(0, 3).join(QStringLiteral("%2C"))));
}

void LiteratureSearch::search(const QString &query, SummaryAi ai, const QString &geminiKey, const QString &apiKey)
{
    // Trimmed first and then cut to 500 characters, so leading blanks do not use up the limit. A
    // blank query returns before anything is touched and leaves a running search alone.
    const QString q = query.trimmed().left(kMaxLiteratureQueryChars);
    if (q.isEmpty())
        return;
    ++generation_;
    abortRunning();
    view_ = LiteratureView{};
    view_.query = q;
    view_.summary.ai = ai;
    view_.summary.kind = SummarySection::Loading;
    view_.pubmed.loading = true;
    if (ai == SummaryAi::Gemini)
        startGemini(q, geminiKey.trimmed());
    else
        startClaude(q, apiKey.trimmed());
    // The start methods may set the summary state without a signal, for example when the key is
    // missing; the changed() after this call reports it.
    startPubmed(q);
    emit changed();
}

void LiteratureSearch::clear()
{
    ++generation_;
    abortRunning();
    view_ = LiteratureView{};
    emit changed();
}

void LiteratureSearch::abortRunning()
{
    // The list is emptied before the loop because abort() runs the finished handler at once, and
    // that handler removes entries from running_.
    const QList<QPointer<QNetworkReply>> replies = std::exchange(running_, {});
    for (const QPointer<QNetworkReply> &r : replies)
        if (r)
            r->abort();
}

void LiteratureSearch::setSummary(SummarySection::Kind kind, const QString &text)
{
    view_.summary.kind = kind;
    // A text of 8001 characters is shown as its first 8000 and an ellipsis; one of exactly 8000
    // stays whole.
    view_.summary.text = text.size() > kMaxShownSummaryChars ? text.left(kMaxShownSummaryChars) + QStringLiteral("…") : text;
    emit changed();
}

void LiteratureSearch::failPubmed(const QString &message)
{
    view_.pubmed.loading = false;
    // Set on failure too, so it marks the end of the PubMed chain, not its success.
    view_.pubmed.done = true;
    view_.pubmed.error = message;
    emit changed();
}

void LiteratureSearch::send(const QNetworkRequest &request, const QByteArray *postBody, qint64 maxBytes,
                            std::function<void(int, const QByteArray &, const QString &)> done)
{
    const quint64 gen = generation_;
    // The request's time-out is a hard deadline for the whole reply, not Qt's idle time-out.
    QNetworkRequest bounded = request;
    // The caller's transfer time-out is reused as the length of the deadline timer and then
    // switched off on the request. Each caller must set one: the default of 0 would abort the
    // request as soon as the event loop runs.
    const int timeoutMs = bounded.transferTimeout();
    bounded.setTransferTimeout(0);
    QNetworkReply *reply = postBody ? sharedNetwork().post(bounded, *postBody) : sharedNetwork().get(bounded);
    running_.append(QPointer<QNetworkReply>(reply));
    // Owned by the reply, so the timer goes away with it.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply] {
        // Marked before the abort, because the finished handler runs inside abort() and reads this
        // property.
        reply->setProperty("bc_timed_out", true);
        reply->abort();
    });
    deadline->start(timeoutMs);
    collectReplyBody(reply, maxBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, gen, done = std::move(done)] {
        reply->deleteLater();
        running_.removeAll(QPointer<QNetworkReply>(reply));
        // Cleanup above is done for stale replies as well; only the callback is withheld from
        // them.
        if (gen != generation_)
            return;
        // Tested before the status, since the headers may have arrived before the deadline and
        // would make a cut-off reply look answered.
        if (reply->property("bc_timed_out").toBool()) {
            done(0, {}, QStringLiteral("timed out"));
            return;
        }
        if (replyTooLarge(reply)) {
            done(0, {}, QStringLiteral("reply too large"));
            return;
        }
        // A missing status attribute converts to 0, which callers read as no reply.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status <= 0 || replyRefused(reply)) {
            done(0, {}, replyErrorText(reply));
            return;
        }
        done(status, collectedBody(reply), {});
    });
}

void LiteratureSearch::startGemini(const QString &query, const QString &key)
{
    if (key.isEmpty()) {
        view_.summary.kind = SummarySection::NoKey;
        return;
    }
    QNetworkRequest request(geminiGenerateUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("x-goog-api-key", key.toUtf8());
    request.setTransferTimeout(kGeminiTimeoutMs);
    const QByteArray body =
        QJsonDocument(GeminiRequest{EVIDENCE_SUMMARY_PROMPT(), query}.toJson()).toJson(QJsonDocument::Compact);
    send(request, &body, kMaxGeminiReplyBytes, [this](int status, const QByteArray &reply, const QString &failure) {
        // Only a missing reply is handled here. Replies with an HTTP error status go on to
        // readGeminiReply, which can tell quota from other errors.
        if (status == 0) {
            setSummary(SummarySection::Error, failure == QLatin1String("timed out")
                                                  ? QStringLiteral("Gemini request timed out.")
                                                  : failure);
            return;
        }
        const SummaryOutcome out = readGeminiReply(status, reply);
        setSummary(out.kind == SummaryOutcome::Text    ? SummarySection::Text
                   : out.kind == SummaryOutcome::Quota ? SummarySection::Quota
                                                       : SummarySection::Error,
                   out.text);
    });
}

void LiteratureSearch::startClaude(const QString &query, const QString &key)
{
    if (key.isEmpty()) {
        view_.summary.kind = SummarySection::NoKey;
        return;
    }
    if (!claude_) {
        view_.summary.kind = SummarySection::Error;
        view_.summary.text = QStringLiteral("Claude request failed.");
        return;
    }
    const quint64 gen = generation_;
    // The Claude call is not in running_ and cannot be aborted from here, so it may end after a
    // newer search or after this object is gone. The guarded pointer is tested first, then the
    // generation.
    QPointer<LiteratureSearch> self(this);
    claude_(query, key, [self, gen](const QString &answer, const std::optional<QString> &error) {
        if (!self || gen != self->generation_)
            return;
        if (error)
            self->setSummary(SummarySection::Error, error->isEmpty() ? QStringLiteral("Claude request failed.") : *error);
        else
            self->setSummary(SummarySection::Text, answer.trimmed().isEmpty() ? QStringLiteral("No response") : answer);
    });
}

void LiteratureSearch::startPubmed(const QString &query)
{
    QNetworkRequest request(esearchUrl(query));
    request.setTransferTimeout(kPubmedTimeoutMs);
    send(request, nullptr, kMaxPubmedReplyBytes, [this](int status, const QByteArray &body, const QString &failure) {
        if (!isSuccess(status)) {
            failPubmed(httpFailure(QStringLiteral("PubMed search"), status, failure));
            return;
        }
        const std::optional<QStringList> ids = parseEsearchIds(body);
        if (!ids) {
            failPubmed(QStringLiteral("PubMed returned an unexpected response."));
            return;
        }
        // No matches is a finished search without an error, and the chain stops before asking for
        // summaries of nothing.
        if (ids->isEmpty()) {
            view_.pubmed.loading = false;
            view_.pubmed.done = true;
            emit changed();
            return;
        }
        fetchSummaries(*ids);
    });
}

void LiteratureSearch::fetchSummaries(const QStringList &ids)
{
    QNetworkRequest request(esummaryUrl(ids));
    request.setTransferTimeout(kPubmedTimeoutMs);
    send(request, nullptr, kMaxPubmedReplyBytes, [this, ids](int status, const QByteArray &body, const QString &failure) {
        if (!isSuccess(status)) {
            failPubmed(httpFailure(QStringLiteral("PubMed summaries"), status, failure));
            return;
        }
        const std::optional<QList<PubmedArticle>> articles = parseEsummary(body, ids);
        if (!articles) {
            failPubmed(QStringLiteral("PubMed returned an unexpected response."));
            return;
        }
        if (articles->isEmpty()) {
            view_.pubmed.loading = false;
            view_.pubmed.done = true;
            emit changed();
            return;
        }
        // Held back until the abstracts step ends, so the articles appear once, complete. The list
        // is overwritten before every abstracts request, so leftovers of a dropped search never
        // reach the view.
        pendingArticles_ = *articles;
        // Passes the search's ids, not those of the kept articles, so an article dropped for
        // lacking a title still uses one of the three abstract places.
        fetchAbstracts(ids);
    });
}

void LiteratureSearch::fetchAbstracts(const QStringList &ids)
{
    QNetworkRequest request(efetchUrl(ids));
    request.setTransferTimeout(kPubmedTimeoutMs);
    send(request, nullptr, kMaxPubmedReplyBytes, [this, ids](int status, const QByteArray &body, const QString &failure) {
        QList<PubmedArticle> articles = std::exchange(pendingArticles_, {});
        if (isSuccess(status)) {
            const QHash<QString, QString> abstracts = parseEfetchAbstracts(QString::fromUtf8(body), ids.mid(0, 3));
            // Matched by uid, not by position, because dropped articles shift the list. Articles
            // without an entry keep their abstract unset.
            for (PubmedArticle &a : articles)
                if (const auto it = abstracts.constFind(a.uid); it != abstracts.constEnd())
                    a.abstract = it->size() > kMaxShownAbstractChars ? it->left(kMaxShownAbstractChars) + QStringLiteral("…") : *it;
        } else {
            // The articles still show, without abstracts, under the step's error.
            view_.pubmed.error = httpFailure(QStringLiteral("PubMed abstracts"), status, failure);
        }
        view_.pubmed.articles = articles;
        view_.pubmed.loading = false;
        view_.pubmed.done = true;
        emit changed();
    });
}

} // namespace bc::evidence
