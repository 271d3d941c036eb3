// One literature search at a time: the PubMed search (ids, summaries, abstracts) and the chosen AI
// summary run side by side for a query, each filling its own section. A new search or a clear drops
// whatever the earlier one still had running, so a slow reply never lands under a newer query.
#pragma once

#include "evidence/literature.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

class QNetworkReply;
class QNetworkRequest;

namespace bc::evidence {

enum class SummaryAi { Gemini, Claude };

struct SummarySection {
    enum Kind { Idle, Loading, NoKey, Quota, Error, Text };
    Kind kind = Idle;
    SummaryAi ai = SummaryAi::Gemini;
    QString text; // the answer, or the message of Quota and Error
    bool operator==(const SummarySection &) const = default;
};

struct PubmedSection {
    bool loading = false;
    bool done = false; // a reply arrived (an empty result shows its own line)
    QString error;
    QList<PubmedArticle> articles;
    bool operator==(const PubmedSection &) const = default;
};

struct LiteratureView {
    std::optional<QString> query; // the shown query
    SummarySection summary;
    PubmedSection pubmed;
    bool running() const { return summary.kind == SummarySection::Loading || pubmed.loading; }
    bool anyResult() const { return query.has_value() || summary.kind != SummarySection::Idle || pubmed.done; }
    bool operator==(const LiteratureView &) const = default;
};

// A Claude summary: answers the text, or an error's reason (empty reason: none given).
using ClaudeSummaryDone = std::function<void(const QString &answer, const std::optional<QString> &error)>;
using ClaudeSummary = std::function<void(const QString &query, const QString &apiKey, ClaudeSummaryDone done)>;

// Time allowed for each request, and the most each reply may hold.
inline constexpr int kPubmedTimeoutMs = 30000;
inline constexpr int kGeminiTimeoutMs = 60000;
inline constexpr qint64 kMaxPubmedReplyBytes = 512 * 1024; // five summaries or three abstracts are tens of KiB
inline constexpr qint64 kMaxGeminiReplyBytes = 512 * 1024;
// The longest query sent.
inline constexpr int kMaxLiteratureQueryChars = 500;
// The most of a summary and of an abstract that is shown (a 600-token answer is a few thousand).
inline constexpr int kMaxShownSummaryChars = 8000;
inline constexpr int kMaxShownAbstractChars = 8000;

class LiteratureSearch : public QObject {
    Q_OBJECT
public:
    explicit LiteratureSearch(QObject *parent = nullptr);
    ~LiteratureSearch() override;

    // Without it a Claude summary fails with "Claude request failed.".
    void setClaudeSummary(ClaudeSummary claude) { claude_ = std::move(claude); }

    // Starts both requests for the trimmed query (nothing for a blank one). Keys are the user's.
    void search(const QString &query, SummaryAi ai, const QString &geminiKey, const QString &apiKey);
    // Drops every result, error and the shown query, and whatever still runs.
    void clear();

    const LiteratureView &view() const { return view_; }
    // The E-utilities addresses of a query and of ids.
    static QUrl esearchUrl(const QString &query);
    static QUrl esummaryUrl(const QStringList &ids);
    static QUrl efetchUrl(const QStringList &ids);

signals:
    void changed();

private:
    void startGemini(const QString &query, const QString &key);
    void startClaude(const QString &query, const QString &key);
    void startPubmed(const QString &query);
    void fetchSummaries(const QStringList &ids);
    void fetchAbstracts(const QStringList &ids);
    void setSummary(SummarySection::Kind kind, const QString &text);
    void failPubmed(const QString &message);
    // Sends a request bounded in time and size; done gets the status (0: none), the body and, for a
    // reply that never completed, the reason.
    void send(const QNetworkRequest &request, const QByteArray *postBody, qint64 maxBytes,
              std::function<void(int status, const QByteArray &body, const QString &failure)> done);
    void abortRunning();

    LiteratureView view_;
    ClaudeSummary claude_;
    quint64 generation_ = 0;
    QList<QPointer<QNetworkReply>> running_;
    QList<PubmedArticle> pendingArticles_;
};

} // namespace bc::evidence
