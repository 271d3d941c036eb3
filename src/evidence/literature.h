// The literature rail's plain rules: the PubMed article record, the Gemini request body and address,
// the evidence-summary prompt, the quick-reference queries, the per-account query history, the
// readers of the three E-utilities replies, and the line rules of a shown evidence summary.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace bc::evidence {

struct PubmedAuthor {
    QString name;
    bool operator==(const PubmedAuthor &) const = default;
};

struct PubmedArticle {
    QString uid; // the PMID
    QString title;
    QList<PubmedAuthor> authors;
    QString source; // the journal
    QString pubdate;
    std::optional<QString> abstract;
    bool operator==(const PubmedArticle &) const = default;
};

// The Gemini model of the summaries and the key test.
inline constexpr char GEMINI_MODEL[] = "gemini-3.5-flash-lite";
// The Claude model and the answer length of a Claude summary.
inline constexpr char kClaudeSummaryModel[] = "claude-haiku-4-5";
inline constexpr int kSummaryMaxTokens = 600;

// The system prompt of both AI summaries.
const QString &EVIDENCE_SUMMARY_PROMPT();
// The eight fixed queries offered while the rail is idle, in order.
const QStringList &QUICK_REFERENCE_QUERIES();

// The JSON body of a Gemini summary request.
struct GeminiRequest {
    QString systemText;
    QString query;
    int maxOutputTokens = kSummaryMaxTokens;
    double temperature = 0.3;
    QJsonObject toJson() const;
};
// The content-generation address of a model under the gemini_url setting. The key is not part of it:
// it travels in the x-goog-api-key header.
QUrl geminiGenerateUrl(const QString &model = QString::fromLatin1(GEMINI_MODEL));

// ---- Query history ---------------------------------------------------------------------------------

inline constexpr char kLiteratureHistoryKey[] = "bramblecrest_lit_history";
inline constexpr int kLiteratureHistorySize = 8;

// The trimmed query first, then the history's entries that differ from it ignoring case, cut to 8.
// A blank query leaves the history as it is.
QStringList addLiteratureQuery(const QStringList &history, const QString &query);
// The history JSON as stored: texts only (other entries dropped); empty for anything unreadable.
QStringList parseLiteratureHistory(const QString &json);
// The history of the account on this device; empty on any failure.
QStringList readLiteratureHistory(const std::optional<QString> &userId);
// Adds the query, stores the new history for the account and, when signed in, hands it (as JSON text)
// to push. Storage and push failures are logged and otherwise ignored. Returns the new history.
using LiteraturePush = std::function<void(const QString &key, const QString &value)>;
QStringList recordLiteratureQuery(const QString &query, const std::optional<QString> &userId,
                                  const LiteraturePush &push);

// ---- E-utilities replies ---------------------------------------------------------------------------

// The id list of an esearch reply; none when the reply is not JSON or has no id list.
std::optional<QStringList> parseEsearchIds(const QByteArray &body);
// The articles of an esummary reply in the order of ids, those without a title dropped; none when the
// reply is not JSON.
std::optional<QList<PubmedArticle>> parseEsummary(const QByteArray &body, const QStringList &ids);
// The abstracts of an efetch text reply for the given ids (the first three of the search), by id. A
// record whose "PMID:" line names another id gives none.
QHash<QString, QString> parseEfetchAbstracts(const QString &text, const QStringList &ids);
// "A, B, C et al." from the first three names.
QString articleAuthorLine(const PubmedArticle &article);
// The first four characters of the publication date.
QString articleYear(const PubmedArticle &article);
// The article's PubMed page.
QString pubmedArticleUrl(const QString &uid);

// ---- Gemini reply ----------------------------------------------------------------------------------

struct SummaryOutcome {
    enum Kind { Text, Quota, Error };
    Kind kind = Text;
    QString text; // the answer (Text) or the message (Quota, Error)
    bool operator==(const SummaryOutcome &) const = default;
};
// The outcome of a Gemini reply with its HTTP status (0: no reply).
SummaryOutcome readGeminiReply(int status, const QByteArray &body);

// ---- Shown summary ---------------------------------------------------------------------------------

struct SummaryLine {
    enum Kind { Gap, LevelBadge, Heading, Bullet, Paragraph };
    Kind kind = Paragraph;
    QString text; // the badge's value, the heading, the bullet's or paragraph's text (still with **bold**)
    bool operator==(const SummaryLine &) const = default;
};
QList<SummaryLine> summaryLines(const QString &text);
// Plain text as HTML with "**text**" made bold; everything else escaped.
QString boldMarkupHtml(const QString &text);

} // namespace bc::evidence
