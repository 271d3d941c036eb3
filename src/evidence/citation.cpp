/*
 * Finds the article a pasted text points to, turns it into a reference, and exports references as
 * BibTeX. fetchCitation() reads a PubMed id or a DOI out of the text, asks the matching service
 * through boundedGet() and hands the JSON to the parser for that service. Each failed step falls
 * through to the next, and the last one is a stub made of the text itself. The export side is
 * separate: toBibtex() builds one entry with a key from bibtexKey(), and saveBibtexFile() writes
 * finished text where the user chooses. Hosts and service bases come from the configuration, so
 * the patterns and request addresses follow it.
 */
#include "evidence/citation.h"

#include "core/config.h"
#include "core/log.h"
#include "core/network.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

namespace bc::evidence {

namespace {
// A setting without a scheme parses as a path and gives an empty host, which both callers handle
// as a case of its own.
QString hostOf(const char *setting)
{
    return QUrl(config(setting)).host();
}
} // namespace

std::optional<QString> pubmedIdIn(const QString &text)
{
    const QString host = hostOf(cfg::pubmedSiteUrl);
    // With an empty host the pattern below would shrink to a slash and digits and take a number
    // out of almost any address.
    if (host.isEmpty())
        return std::nullopt;
    // The host is escaped so that its dots match only dots. The digits must follow directly after
    // the host and one slash: "<host>/12345678/" gives "12345678".
    const QRegularExpression re(QRegularExpression::escape(host) + QStringLiteral("/(\\d+)"),
                                QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(text);
    return m.hasMatch() ? std::optional<QString>(m.captured(1)) : std::nullopt;
}

std::optional<QString> doiIn(const QString &text)
{
    const QString host = hostOf(cfg::doiResolverUrl);
    // Without a configured resolver host only the "/doi/" form is looked for; an empty host in the
    // alternation would let any slash introduce a DOI.
    const QString after = host.isEmpty() ? QStringLiteral("/doi/")
                                         : QStringLiteral("(?:%1/|/doi/)").arg(QRegularExpression::escape(host));
    // The DOI ends at the first blank, "?" or "#", so "/doi/10.1000/abc.5?x=1" gives
    // "10.1000/abc.5". The suffix may itself contain slashes.
    const QRegularExpression re(after + QStringLiteral("(10\\.[^/]+/[^\\s?#]+)"),
                                QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch m = re.match(text); m.hasMatch())
        return m.captured(1);
    // A bare DOI must start the text and have at least four digits after "10.". Only this
    // beginning is tested, and the text is passed on unchanged; fetchCitation() percent-encodes it
    // before use.
    static const QRegularExpression bare(QStringLiteral("^10\\.\\d{4,}/"));
    if (bare.match(text).hasMatch())
        return text;
    return std::nullopt;
}

EvidenceReference stubCitation(const QString &text)
{
    EvidenceReference r;
    r.title = text;
    r.url = text;
    return r;
}

std::optional<EvidenceReference> citationFromPubmedSummary(const QByteArray &body, const QString &pmid,
                                                           const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    // The summary keeps its records under "result", keyed by the id. Qt gives undefined or empty
    // values for missing keys and wrong types, so the single isObject() test covers broken JSON as
    // well as an absent id.
    const QJsonValue record = doc.object().value(QLatin1String("result")).toObject().value(pmid);
    if (!record.isObject())
        return std::nullopt;
    const QJsonObject o = record.toObject();
    // A summary that reports an error for the id is no record.
    if (o.contains(QLatin1String("error")) && !o.contains(QLatin1String("title")))
        return std::nullopt;
    EvidenceReference r;
    r.title = o.value(QLatin1String("title")).toString();
    // One closing full stop is dropped, so "Outcomes of hip fusion." is stored without it.
    if (r.title.endsWith(QLatin1Char('.')))
        r.title.chop(1);
    QStringList authors;
    for (const QJsonValue &a : o.value(QLatin1String("authors")).toArray()) {
        const QString name = a.toObject().value(QLatin1String("name")).toString();
        if (!name.isEmpty())
            authors << name;
    }
    r.authors = authors.join(QStringLiteral(", "));
    r.journal = o.value(QLatin1String("fulljournalname")).toString();
    if (r.journal.isEmpty())
        r.journal = o.value(QLatin1String("source")).toString();
    // Only the first word of the date is kept: "2021 Mar 15" becomes "2021". Trimming comes first
    // because a leading blank would make the first section empty.
    r.year = o.value(QLatin1String("pubdate")).toString().trimmed().section(QLatin1Char(' '), 0, 0);
    r.url = text;
    return r;
}

std::optional<EvidenceReference> citationFromCrossref(const QByteArray &body, const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonValue message = doc.object().value(QLatin1String("message"));
    if (!message.isObject())
        return std::nullopt;
    const QJsonObject m = message.toObject();
    EvidenceReference r;
    // Crossref sends the title and the journal name as arrays. On an empty array at(0) gives an
    // undefined value, which reads as an empty string.
    r.title = m.value(QLatin1String("title")).toArray().at(0).toString();
    QStringList authors;
    for (const QJsonValue &a : m.value(QLatin1String("author")).toArray()) {
        const QJsonObject o = a.toObject();
        const QString given = o.value(QLatin1String("given")).toString();
        // An author becomes the family name and one initial, such as "Smith J". Trimming removes
        // the blank left over when either part is missing, and an author with neither is skipped.
        const QString one =
            (o.value(QLatin1String("family")).toString() + QLatin1Char(' ') + given.left(1)).trimmed();
        if (!one.isEmpty())
            authors << one;
    }
    r.authors = authors.join(QStringLiteral(", "));
    r.journal = m.value(QLatin1String("container-title")).toArray().at(0).toString();
    // The print date wins over the online one. "date-parts" is an array of arrays, so [[2020, 5,
    // 1]] gives 2020; a null or missing year is no number, and the next key is tried.
    for (const char *key : {"published-print", "published-online"}) {
        const QJsonValue first =
            m.value(QLatin1String(key)).toObject().value(QLatin1String("date-parts")).toArray().at(0).toArray().at(0);
        if (first.isDouble()) {
            r.year = QString::number(first.toInt());
            break;
        }
    }
    r.url = text;
    return r;
}

namespace {

// One GET with the time-out and a cap on the reply; nullopt for anything but a 2xx reply in budget.
QCoro::Task<std::optional<QByteArray>> boundedGet(QUrl url, int timeoutMs)
{
    QNetworkRequest req(url);
    req.setTransferTimeout(timeoutMs);
    // A redirect is not followed: it could lead outside the allowed origins.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setRawHeader("Accept", "application/json");
    QPointer<QNetworkReply> reply = sharedNetwork().get(req);
    collectReplyBody(reply, kMaxCitationReplyBytes);
    // The transfer time-out covers a silent server; this one covers a slow trickle too.
    QTimer::singleShot(timeoutMs, reply, [reply] {
        if (reply && reply->isRunning())
            reply->abort();
    });
    // The wait lasts a second longer than the abort timer, 16000 ms for the default 15000, so
    // normally the timer ends a slow reply and this limit is only a backstop.
    if (reply->isRunning())
        co_await qCoro(reply.data()).waitForFinished(std::chrono::milliseconds(timeoutMs + 1000));
    // The reply can be destroyed during the wait, and then there is nothing left to read or
    // release.
    if (!reply)
        co_return std::nullopt;
    // From here on each way out releases the reply. Its signals are disconnected first so that no
    // handler runs for a reply already given up, and deleteLater() leaves the deletion to the
    // event loop.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(reply.data(),
                                                                   [](QNetworkReply *r) {
                                                                       QObject::disconnect(r, nullptr, nullptr, nullptr);
                                                                       r->deleteLater();
                                                                   });
    if (reply->isRunning())
        reply->abort();
    // An unfollowed redirect finishes without a network error, so the status range is what rejects
    // it. A reply without any HTTP status reads as 0 and is rejected too.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool tooBig = replyTooLarge(reply);
    if (tooBig || reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
        log::info("BrambleEvidence", QStringLiteral("Citation look-up %1 failed: %2")
                                         .arg(url.path(), tooBig ? QStringLiteral("reply too large") : replyErrorText(reply)));
        co_return std::nullopt;
    }
    co_return collectedBody(reply);
}

QUrl serviceUrl(const char *setting, const QString &encodedPathAndQuery)
{
    QString base = config(setting);
    // The path passed in starts with its own slash, so those at the end of the base are removed to
    // avoid a double one.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // The text counts as already encoded, so a "%2F" in it stays as it is. Strict parsing turns a
    // malformed address into an invalid URL instead of repairing it.
    return QUrl::fromEncoded((base + encodedPathAndQuery).toUtf8(), QUrl::StrictMode);
}

} // namespace

// The text is taken by value because the coroutine uses it after its waits. A failed PubMed
// look-up goes on to the DOI test on the same text, and each request has the full time-out, so two
// in a row can take about twice as long.
QCoro::Task<CitationResult> fetchCitation(QString text, int timeoutMs)
{
    if (const auto pmid = pubmedIdIn(text)) {
        const QUrl url = serviceUrl(cfg::ncbiUrl, QStringLiteral("/entrez/eutils/esummary.fcgi?db=pubmed&id=%1&retmode=json").arg(*pmid));
        const std::optional<QByteArray> body = co_await boundedGet(url, timeoutMs);
        if (body)
            if (auto r = citationFromPubmedSummary(*body, *pmid, text))
                co_return CitationResult{*r, false};
    }
    if (const auto doi = doiIn(text)) {
        // Encoding also covers the slash, so "10.1000/abc" is sent as the single path segment
        // "10.1000%2Fabc".
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(*doi));
        const std::optional<QByteArray> body = co_await boundedGet(serviceUrl(cfg::crossrefUrl, QStringLiteral("/works/") + encoded), timeoutMs);
        if (body)
            if (auto r = citationFromCrossref(*body, text))
                co_return CitationResult{*r, false};
    }
    co_return CitationResult{stubCitation(text), true};
}

// ---- BibTeX ----------------------------------------------------------------------------------------

QString bibtexKey(const EvidenceReference &r, int n)
{
    // The first author ends at the first comma or " and ", and the last word of that part goes
    // into the key. "John Smith and Ann Doe" with year 2020 and n = 1 gives "Smith20201"; without
    // authors and year the key is "refnd1". The number keeps entries with equal author and year
    // apart.
    static const QRegularExpression firstSep(QStringLiteral(",| and "));
    QString first = r.authors;
    const QRegularExpressionMatch m = firstSep.match(first);
    if (m.hasMatch())
        first.truncate(m.capturedStart());
    first = first.trimmed();
    const QStringList words = first.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    QString last = words.isEmpty() ? QString() : words.last();
    static const QRegularExpression notAlnum(QStringLiteral("[^A-Za-z0-9]"));
    last.remove(notAlnum);
    if (last.isEmpty())
        last = QStringLiteral("ref");
    return last + (r.year.isEmpty() ? QStringLiteral("nd") : r.year) + QString::number(n);
}

QString toBibtex(const EvidenceReference &r, int n)
{
    // Field values stand between braces, so a stray brace in a title or note would end the field
    // early or leave it open.
    auto clean = [](QString v) { return v.remove(QLatin1Char('{')).remove(QLatin1Char('}')); };
    QString author;
    if (!r.authors.isEmpty()) {
        // A comma separates authors only before a capital letter: "Smith J, Doe A" becomes "Smith
        // J and Doe A", while a comma before a lower-case word stays inside the name.
        static const QRegularExpression split(QStringLiteral(",\\s*(?=[A-Z])| and "));
        QStringList parts = r.authors.split(split);
        for (QString &p : parts)
            p = p.trimmed();
        parts.removeAll(QString());
        author = parts.isEmpty() ? r.authors : parts.join(QStringLiteral(" and "));
    }
    QStringList lines{QStringLiteral("@article{%1").arg(bibtexKey(r, n))};
    const std::pair<const char *, QString> fields[] = {
        {"title", clean(r.title)}, {"author", clean(author)}, {"journal", clean(r.journal)},
        {"year", clean(r.year)},   {"url", r.url},            {"note", clean(r.notes)}};
    // Both values go into one arg() call, so a "%1" or "%2" inside a title is kept as text and not
    // replaced.
    for (const auto &[name, value] : fields)
        if (!value.isEmpty())
            lines << QStringLiteral("  %1 = {%2}").arg(QLatin1String(name), value);
    // With no field at all, join() would set no comma after the key, so this form is written out:
    // "@article{refnd1,", then the closing brace.
    if (lines.size() == 1)
        return lines.first() + QStringLiteral(",\n}");
    return lines.join(QStringLiteral(",\n")) + QStringLiteral("\n}");
}

QString toBibtexLibrary(const std::vector<EvidenceReference> &refs)
{
    QStringList out;
    // Entries are numbered from 1 by position, so the same reference gets another key when the
    // order changes. An empty list gives an empty text.
    for (size_t i = 0; i < refs.size(); ++i)
        out << toBibtex(refs[i], int(i) + 1);
    return out.join(QStringLiteral("\n\n"));
}

QString bibtexFileName(const EvidenceReference &r)
{
    static const QRegularExpression runs(QStringLiteral("[^A-Za-z0-9]+"));
    // The cut to 40 characters comes before the replacement, so the name can turn out shorter:
    // "Hip: a review" becomes "Hip_a_review.bib". A title of punctuation alone becomes "_.bib".
    QString base = r.title.left(40);
    if (base.isEmpty())
        base = QStringLiteral("reference");
    return base.replace(runs, QStringLiteral("_")) + QStringLiteral(".bib");
}

} // namespace bc::evidence

#include "core/error.h"
#include "core/host.h"

#include <QFileInfo>
#include <QSaveFile>

namespace bc::evidence {

bool saveBibtexFile(const QString &text, const QString &fileName)
{
    Host *host = Host::instance();
    if (!host)
        throw Error(QStringLiteral("Saving files is not available."));
    // Only the last path segment is suggested; a name ending in a slash leaves nothing, and
    // "evidence.bib" is used instead.
    const QString suggested = QFileInfo(fileName).fileName();
    const QString target = host->saveFile(QStringLiteral("Save"), suggested.isEmpty() ? QStringLiteral("evidence.bib") : suggested,
                                          {FileFilter{QStringLiteral("BibTeX"), {QStringLiteral("bib")}}});
    if (target.isEmpty())
        return false;
    const QByteArray bytes = text.toUtf8();
    // QSaveFile writes to a temporary file and replaces the target at commit(), so a failed open,
    // a short write or a failed commit leaves an existing file as it was.
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        throw Error(QStringLiteral("Could not write %1: %2").arg(QFileInfo(target).fileName(), f.errorString()));
    return true;
}

bool isOpenableLink(const QString &url)
{
    const QString t = url.trimmed();
    if (t.isEmpty())
        return false;
    // A scheme is letters before ":" that is not a port ("host:8080/...").
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):(?!\\d)"));
    const QRegularExpressionMatch m = scheme.match(t);
    // Text without a scheme counts as openable: "10.1000/abc" starts with a digit, and in
    // "host:8080/x" the digit after the colon marks a port.
    if (!m.hasMatch())
        return true;
    // Schemes are case-insensitive, so "HTTPS" is lowered before the comparison.
    const QString s = m.captured(1).toLower();
    return s == QLatin1String("http") || s == QLatin1String("https");
}

} // namespace bc::evidence
