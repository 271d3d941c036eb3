// The videos of a procedure as the Videos tab shows them: the shared list of video links (stored as
// JSON in procedure_shared.video_links), the YouTube address rules, the checks of a new link, the
// search filter, and the recommended videos split into technique videos and talks.
#pragma once

#include "evidence/evidenceReference.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace bc::evidence {

// One saved video address: {id (ms when added), url, title (may be empty)}.
struct VideoLink {
    qint64 id = 0;
    QString url;
    QString title;
    bool operator==(const VideoLink &) const = default;
};

// The link an entry of the stored list holds; entries that are not objects read as empty links, so
// the positions of the list stay those of the stored array.
VideoLink videoLinkOf(const QJsonValue &entry);
QList<VideoLink> videoLinksOf(const QJsonArray &list);
QJsonObject videoLinkRecord(const VideoLink &link);

// The video id of a YouTube address (youtube.com, www.youtube.com, m.youtube.com and youtu.be over
// http or https, nothing else): the v parameter of /watch, the path of a short link, or the segment
// after /embed/ or /shorts/; each ends before the next "?" or "&". None for any other address.
std::optional<QString> youtubeVideoId(const QString &url);

// The text under the add form for an address typed there: "Please enter a URL." for blanks,
// "Invalid URL." when the trimmed text is not an absolute address, else empty.
QString videoUrlProblem(const QString &typed);
inline const QString kEnterUrl = QStringLiteral("Please enter a URL.");
inline const QString kInvalidUrl = QStringLiteral("Invalid URL.");

// Whether the program hands this stored address to the system: only web addresses (http, https) with
// a host. Anything else (a javascript: or file: address arriving from another device) opens nothing.
bool isOpenableVideoUrl(const QString &url);

// Where the link the user saw at seenIndex of seen stands in current now: the entry with its id and
// unchanged address and title, else the one entry of the same address and title (see
// store::locateItemByContent); -1 when it changed or went.
int locateVideoLink(const QJsonArray &current, const QJsonArray &seen, int seenIndex);

// The list with the link added at the end, with one entry replaced (its id and any other stored keys
// kept), or without one entry.
QJsonArray withVideoLinkAdded(QJsonArray list, const VideoLink &link);
QJsonArray withVideoLinkReplaced(QJsonArray list, int index, const QString &url, const QString &title);
QJsonArray withoutVideoLink(QJsonArray list, int index);

// The search of the tab: a blank query matches everything; otherwise any of the texts contains the
// trimmed query, letter case ignored.
bool videoSearchMatches(const QString &query, const QStringList &texts);

// The colour of a recommended video's access badge.
// A recommended video of the reference data, with its access badge already named.
struct RecommendedVideo {
    QString title;
    QString url;
    QString source;
    QString presenter;
    QString year;
    QString access;
    QString kind;
    QString group; // "talk" for talks, anything else is a technique video
    bool manufacturer = false;
    QString accessLabel = QStringLiteral("Free");
    BadgeTone accessTone = BadgeTone::Success;
};

// Where the tab gets the recommended videos of a procedure (by its name). It may run on a worker
// thread; a failure leaves the section empty.
using RecommendedVideoSource = std::function<std::vector<RecommendedVideo>(const QString &procedureName)>;

// The shipped reference table's videos of a procedure, with their access badges (safe on any thread).
std::vector<RecommendedVideo> curatedRecommendedVideos(const QString &procedureName);

// How many technique videos show before "Show <n> more".
inline constexpr int kTechniqueShown = 5;

struct RecommendedView {
    QList<RecommendedVideo> technique; // the rows shown, in data order
    QList<RecommendedVideo> talks;
    int moreTechnique = 0; // the technique rows behind the toggle (0: no toggle)
    bool empty() const { return technique.isEmpty() && talks.isEmpty(); }
};
// The rows shown for a query: searching shows every match (title, source and presenter) and no
// toggle; otherwise the first five technique videos, or all of them when expanded, and every talk.
RecommendedView recommendedView(const std::vector<RecommendedVideo> &all, const QString &query, bool expanded);
// "source · presenter · year", empty parts left out.
QString recommendedMetaLine(const RecommendedVideo &video);
// A kind badge shows unless the kind names "surgical technique" or "lecture" (any case).
bool showsKindBadge(const QString &kind);

} // namespace bc::evidence
