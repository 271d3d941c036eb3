/*
 * Builds the requests and reads the replies behind literature search and AI summaries, and keeps
 * the history of queries. It does no networking: callers pass in reply bodies and get plain values
 * back. In the PubMed chain the ids from parseEsearchIds are handed to parseEsummary and
 * parseEfetchAbstracts, which tie their results to those ids. A summary goes from GeminiRequest
 * through readGeminiReply to summaryLines, and boldMarkupHtml turns marked text into HTML. Parsers
 * answer malformed input with none, an empty value or an error outcome.
 */
#include "evidence/literature.h"

#include "core/config.h"
#include "core/error.h"
#include "evidence/referenceList.h"
#include "store/devicePrefs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace bc::evidence {

// The layout asked for here is what summaryLines recognises: whole-line bold headings, "• "
// bullets and a line starting with "**Level of Evidence**". Change the wording of that label or
// the bullet sign in both places, or those lines will show as plain paragraphs.
const QString &EVIDENCE_SUMMARY_PROMPT()
{
    static const QString prompt = QStringList{
        QStringLiteral("You are a clinical evidence assistant for orthopedic surgeons. Given a clinical question, "
                       "respond with this exact structure:"),
        QString(),
        QStringLiteral("**Summary**"),
        QStringLiteral("[2–3 sentence direct evidence-based answer]"),
        QString(),
        QStringLiteral("**Key Findings**"),
        QStringLiteral("• [Finding 1 with study/data if relevant]"),
        QStringLiteral("• [Finding 2 with study/data if relevant]"),
        QStringLiteral("• [Finding 3 with study/data if relevant]"),
        QString(),
        QStringLiteral("**Level of Evidence**: [e.g., Level I – RCTs]"),
        QString(),
        QStringLiteral("**Clinical Implication**"),
        QStringLiteral("[1–2 sentences of practical guidance for the operating surgeon]"),
        QString(),
        QStringLiteral("Be concise, precise, and clinically focused."),
    }.join(QLatin1Char('\n'));
    return prompt;
}

const QStringList &QUICK_REFERENCE_QUERIES()
{
    static const QStringList queries{
        QStringLiteral("autograft versus allograft ACL reconstruction"),
        QStringLiteral("DVT prophylaxis total joint arthroplasty"),
        QStringLiteral("perioperative antibiotic prophylaxis orthopedics"),
        QStringLiteral("periprosthetic joint infection diagnosis"),
        QStringLiteral("tranexamic acid joint replacement"),
        QStringLiteral("tourniquet use orthopedic surgery"),
        QStringLiteral("bone graft substitutes orthopedics"),
        QStringLiteral("rotator cuff repair techniques outcomes"),
    };
    return queries;
}

QJsonObject GeminiRequest::toJson() const
{
    // The same wrapper serves both texts, but the API takes the system instruction as a single
    // object and the contents as an array.
    auto textParts = [](const QString &text) {
        return QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), text}}}}};
    };
    return QJsonObject{
        {QStringLiteral("system_instruction"), textParts(systemText)},
        {QStringLiteral("contents"), QJsonArray{textParts(query)}},
        {QStringLiteral("generationConfig"),
         QJsonObject{{QStringLiteral("maxOutputTokens"), maxOutputTokens}, {QStringLiteral("temperature"), temperature}}},
    };
}

QUrl geminiGenerateUrl(const QString &model)
{
    // Trailing slashes are removed so that the joined path has no double slash, while a path in
    // the configured base is kept: "/proxy/" leads to "/proxy/v1beta/models/" and so on.
    QString base = config(cfg::geminiUrl).trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QUrl url(base);
    url.setPath(url.path() + QStringLiteral("/v1beta/models/") + model + QStringLiteral(":generateContent"));
    return url;
}

// ---- Query history ---------------------------------------------------------------------------------

QStringList addLiteratureQuery(const QStringList &history, const QString &query)
{
    const QString q = query.trimmed();
    if (q.isEmpty())
        return history;
    // The new query goes first, and older entries equal to it apart from case are dropped. History
    // "ACL", "DVT" with the query " acl " gives "acl", "DVT", so the latest spelling wins. Entries
    // beyond kLiteratureHistorySize fall off the old end.
    QStringList out{q};
    for (const QString &entry : history) {
        if (out.size() >= kLiteratureHistorySize)
            break;
        if (entry.compare(q, Qt::CaseInsensitive) != 0)
            out << entry;
    }
    return out;
}

// Text that is not a JSON array gives an empty history, and entries that are not strings are
// skipped.
QStringList parseLiteratureHistory(const QString &json)
{
    QStringList out;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    if (!doc.isArray())
        return out;
    for (const QJsonValue &v : doc.array())
        if (v.isString())
            out << v.toString();
    return out;
}

QStringList readLiteratureHistory(const std::optional<QString> &userId)
{
    try {
        if (const auto stored = store::readAccountPref(QString::fromLatin1(kLiteratureHistoryKey), userId))
            return parseLiteratureHistory(*stored);
    } catch (...) {
        logCaught(QStringLiteral("reading the literature history"));
    }
    return {};
}

// Storing and pushing fail independently: each error is logged, and the new list is returned
// either way so that the caller can show it. The push needs a signed-in user and receives exactly
// the text that was stored.
QStringList recordLiteratureQuery(const QString &query, const std::optional<QString> &userId, const LiteraturePush &push)
{
    const QStringList next = addLiteratureQuery(readLiteratureHistory(userId), query);
    const QString value =
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(next)).toJson(QJsonDocument::Compact));
    const QString key = QString::fromLatin1(kLiteratureHistoryKey);
    try {
        store::writeAccountPref(key, value, userId);
    } catch (...) {
        logCaught(QStringLiteral("storing the literature history"));
    }
    if (userId && push) {
        try {
            push(key, value);
        } catch (...) {
            logCaught(QStringLiteral("pushing the literature history"));
        }
    }
    return next;
}

// ---- E-utilities replies ---------------------------------------------------------------------------

std::optional<QStringList> parseEsearchIds(const QByteArray &body)
{
    // None means the reply could not be used, while an empty list means a valid search without
    // hits; callers can tell the two apart.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue list = doc.object().value(QStringLiteral("esearchresult")).toObject().value(QStringLiteral("idlist"));
    if (!list.isArray())
        return std::nullopt;
    QStringList ids;
    // The reply's order is kept and repeats are dropped. A numeric id goes through qint64 so that
    // it prints as plain digits without an exponent.
    for (const QJsonValue &v : list.toArray()) {
        // Ids are digits; anything else in the list is not an id and is never put in an address.
        const QString id = v.isString() ? v.toString() : (v.isDouble() ? QString::number(qint64(v.toDouble())) : QString());
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,12}$"));
        if (digits.match(id).hasMatch() && !ids.contains(id))
            ids << id;
    }
    return ids;
}

std::optional<QList<PubmedArticle>> parseEsummary(const QByteArray &body, const QStringList &ids)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject result = doc.object().value(QStringLiteral("result")).toObject();
    QList<PubmedArticle> out;
    // Walking ids, and not the reply's own keys, keeps the search order. An id with no record or
    // no title is left out, so the result can be shorter than ids; match articles by uid, not by
    // position.
    for (const QString &id : ids) {
        const QJsonObject r = result.value(id).toObject();
        PubmedArticle a;
        a.uid = id;
        a.title = r.value(QStringLiteral("title")).toString().trimmed();
        if (a.title.isEmpty())
            continue;
        for (const QJsonValue &au : r.value(QStringLiteral("authors")).toArray())
            if (const QString name = au.toObject().value(QStringLiteral("name")).toString(); !name.isEmpty())
                a.authors << PubmedAuthor{name};
        a.source = r.value(QStringLiteral("source")).toString();
        a.pubdate = r.value(QStringLiteral("pubdate")).toString();
        out << a;
    }
    return out;
}

QHash<QString, QString> parseEfetchAbstracts(const QString &text, const QStringList &ids)
{
    QHash<QString, QString> out;
    QString normal = text;
    normal.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Records are separated by two or more blank lines, that is three or more line feeds in a row.
    // Carriage returns are removed first because they would break up such a run.
    static const QRegularExpression recordBreak(QStringLiteral("\n{3,}"));
    const QStringList records = normal.split(recordBreak);
    static const QRegularExpression marker(QStringLiteral("abstract\n"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression pmidLine(QStringLiteral("(?:^|\n)PMID:\\s*([0-9]+)"));
    static const QRegularExpression emptyLine(QStringLiteral("\n[ \t]*\n"));
    static const QRegularExpression lineBreaks(QStringLiteral("\\s*\n\\s*"));
    // Records are paired with ids by position, for the first three at most, and within the shorter
    // of the two lists.
    for (int i = 0; i < std::min<qsizetype>(3, std::min(ids.size(), records.size())); ++i) {
        const QString &record = records.at(i);
        // A record that names another article is not this one's.
        if (const QRegularExpressionMatch m = pmidLine.match(record); m.hasMatch() && m.captured(1) != ids.at(i))
            continue;
        const QRegularExpressionMatch m = marker.match(record);
        if (!m.hasMatch())
            continue;
        // The abstract is the paragraph after the marker, up to the first blank line, with its
        // wrapped lines joined. "Abstract", "We compared", "  two grafts." and a blank line give
        // "We compared two grafts."
        QString rest = record.mid(m.capturedEnd());
        if (const QRegularExpressionMatch e = emptyLine.match(rest); e.hasMatch())
            rest.truncate(e.capturedStart());
        rest = rest.trimmed().replace(lineBreaks, QStringLiteral(" "));
        if (!rest.isEmpty())
            out.insert(ids.at(i), rest);
    }
    return out;
}

QString articleAuthorLine(const PubmedArticle &article)
{
    QStringList names;
    // Four authors A, B, C, D give "A, B, C et al.", while exactly three are listed without the
    // suffix.
    for (int i = 0; i < std::min<qsizetype>(3, article.authors.size()); ++i)
        names << article.authors.at(i).name;
    QString line = names.join(QStringLiteral(", "));
    if (article.authors.size() > 3)
        line += QStringLiteral(" et al.");
    return line;
}

// The date is expected to begin with the year, as in "2023 Mar 14", which gives "2023".
QString articleYear(const PubmedArticle &article) { return article.pubdate.left(4); }

QString pubmedArticleUrl(const QString &uid) { return pubmedPageUrl(uid); }

// ---- Gemini reply ----------------------------------------------------------------------------------

SummaryOutcome readGeminiReply(int status, const QByteArray &body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonObject root = doc.object();
    // The status is judged before the body's shape, so an error page that is not JSON still gets
    // the general message: root is then empty and every lookup in it yields "".
    if (status < 200 || status >= 300) {
        QString message = root.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
        if (message.isEmpty())
            message = QStringLiteral("Gemini API error");
        // Exhausted quota is told apart by the message text, not by the status code, so that
        // callers can handle it separately.
        if (message.contains(QLatin1String("quota"), Qt::CaseInsensitive) || message.contains(QLatin1String("limit: 0")))
            return {SummaryOutcome::Quota, message};
        return {SummaryOutcome::Error, message};
    }
    if (!doc.isObject())
        return {SummaryOutcome::Error, QStringLiteral("Gemini API error")};
    // Only the first part of the first candidate is read. A missing step yields an empty object or
    // array, and at(0) on an empty array yields an undefined value, so the chain runs through to
    // "" and the outcome is the text "No response", not an error.
    const QString text = root.value(QStringLiteral("candidates"))
                             .toArray()
                             .at(0)
                             .toObject()
                             .value(QStringLiteral("content"))
                             .toObject()
                             .value(QStringLiteral("parts"))
                             .toArray()
                             .at(0)
                             .toObject()
                             .value(QStringLiteral("text"))
                             .toString();
    return {SummaryOutcome::Text, text.isEmpty() ? QStringLiteral("No response") : text};
}

// ---- Shown summary ---------------------------------------------------------------------------------

QList<SummaryLine> summaryLines(const QString &text)
{
    QList<SummaryLine> out;
    QString normal = text;
    normal.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    static const QRegularExpression levelRest(QStringLiteral("^\\*\\*Level of Evidence\\*\\*:?\\s*"));
    static const QRegularExpression wholeBold(QStringLiteral("^\\*\\*([^*]+)\\*\\*$"));
    for (const QString &raw : normal.split(QLatin1Char('\n'))) {
        // Trimming removes indentation, so nested bullets come out on one level.
        const QString line = raw.trimmed();
        if (line.isEmpty()) {
            out << SummaryLine{SummaryLine::Gap, {}};
        } else if (line.startsWith(QLatin1String("**Level of Evidence**"))) {
            QString rest = line;
            rest.remove(levelRest);
            out << SummaryLine{SummaryLine::LevelBadge, rest};
        } else if (const QRegularExpressionMatch m = wholeBold.match(line); m.hasMatch()) {
            out << SummaryLine{SummaryLine::Heading, m.captured(1)};
        } else if (line.startsWith(u"• ") || line.startsWith(QLatin1String("- "))) {
            // Both bullet signs are one character and a space, so dropping two characters fits
            // either.
            out << SummaryLine{SummaryLine::Bullet, line.mid(2)};
        } else {
            out << SummaryLine{SummaryLine::Paragraph, line};
        }
    }
    return out;
}

// Matching runs on the raw text and each piece is escaped on its own, so the bold tags added here
// are the only markup in the result. In "Risk **x & y** low" the ampersand is escaped inside the
// bold part. The shortest match pairs neighbouring marks, and a mark without a partner stays
// visible as typed.
QString boldMarkupHtml(const QString &text)
{
    static const QRegularExpression bold(QStringLiteral("\\*\\*(.+?)\\*\\*"));
    QString html;
    qsizetype at = 0;
    for (auto it = bold.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        html += text.mid(at, m.capturedStart() - at).toHtmlEscaped();
        html += QStringLiteral("<b>") + m.captured(1).toHtmlEscaped() + QStringLiteral("</b>");
        at = m.capturedEnd();
    }
    // The text after the last bold part, or the whole text when there is none, still has to be
    // added and escaped.
    html += text.mid(at).toHtmlEscaped();
    return html;
}

} // namespace bc::evidence
