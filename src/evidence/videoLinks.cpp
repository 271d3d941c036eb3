/*
 * Converts saved video links between JSON and structs, checks their addresses, and picks the
 * recommended videos to show. The list functions take a JSON array by value and return the changed
 * copy, so the caller's array stays as it was and storing the result is up to the caller. An edit
 * works by position: locateVideoLink turns the position the user saw into one in the current list,
 * and that index goes to the replace or remove function. Its -1 is out of range there, so the list
 * comes back unchanged.
 */
#include "evidence/videoLinks.h"

#include "evidence/referenceData.h"

#include "store/listActions.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

namespace bc::evidence {

namespace {

const QString kId = QStringLiteral("id");
const QString kUrl = QStringLiteral("url");
const QString kTitle = QStringLiteral("title");

QString textOf(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

// An id as stored: a number, or (from older rows) its digits as text.
qint64 idOf(const QJsonObject &o)
{
    const QJsonValue v = o.value(kId);
    if (v.isDouble())
        return qint64(v.toDouble());
    // Text that is not a whole number gives 0, the same as a missing id, and locateVideoLink then
    // goes by content alone.
    if (v.isString())
        return v.toString().toLongLong();
    return 0;
}

// The content of a link without its id: two entries with the same key are the same link by content.
QString contentKey(const VideoLink &l)
{
    // Encoding the pair as a JSON array keeps the border between the two texts: "a" with "bc" and
    // "ab" with "c" would join to the same string but give different keys.
    return QString::fromUtf8(QJsonDocument(QJsonArray{l.url, l.title}).toJson(QJsonDocument::Compact));
}

QStringList contentKeys(const QJsonArray &list)
{
    QStringList out;
    out.reserve(list.size());
    // Entries that are not objects get the key of an empty link instead of being skipped, so key
    // positions match list positions and seenIndex can be used on both.
    for (const QJsonValue &e : list)
        out << contentKey(videoLinkOf(e));
    return out;
}

// The part of a value that the id takes: up to the next "?" or "&".
QString idPart(QString text)
{
    const qsizetype cut = text.indexOf(QRegularExpression(QStringLiteral("[?&]")));
    if (cut >= 0)
        text.truncate(cut);
    return text;
}

} // namespace

VideoLink videoLinkOf(const QJsonValue &entry)
{
    if (!entry.isObject())
        return {};
    const QJsonObject o = entry.toObject();
    return {idOf(o), textOf(o, kUrl), textOf(o, kTitle)};
}

QList<VideoLink> videoLinksOf(const QJsonArray &list)
{
    QList<VideoLink> out;
    out.reserve(list.size());
    for (const QJsonValue &e : list)
        out << videoLinkOf(e);
    return out;
}

QJsonObject videoLinkRecord(const VideoLink &link)
{
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53, far above any id made
    // from a millisecond clock.
    return QJsonObject{{kId, double(link.id)}, {kUrl, link.url}, {kTitle, link.title}};
}

std::optional<QString> youtubeVideoId(const QString &url)
{
    const QUrl u(url.trimmed(), QUrl::StrictMode);
    if (!u.isValid() || (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http")))
        return std::nullopt;
    const QString host = u.host().toLower();
    const QStringList segments = u.path().split(u'/', Qt::SkipEmptyParts);
    QString id;
    if (host == QLatin1String("youtu.be")) {
        id = segments.value(0);
    } else if (host == QLatin1String("youtube.com") || host == QLatin1String("www.youtube.com") ||
               host == QLatin1String("m.youtube.com")) {
        // Empty path parts were dropped in the split, so "/watch/" counts as "/watch", while
        // "/watch/x" has two segments and gives no id.
        if (segments.size() == 1 && segments[0] == QLatin1String("watch"))
            id = QUrlQuery(u).queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded);
        else if (segments.size() >= 2 && (segments[0] == QLatin1String("embed") || segments[0] == QLatin1String("shorts")))
            id = segments[1];
    }
    // Path and parameter arrive percent-decoded, so an encoded "?" or "&" can still sit inside the
    // id: a v value of "abc%26t=1" decodes to "abc&t=1" and is cut to "abc".
    id = idPart(id);
    if (id.isEmpty())
        return std::nullopt;
    return id;
}

QString videoUrlProblem(const QString &typed)
{
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return kEnterUrl;
    const QUrl u(text, QUrl::StrictMode);
    // An address typed without its scheme, such as "example.com/x", parses as relative and is
    // refused here. Schemes other than http and https pass this check, but isOpenableVideoUrl will
    // not open them.
    if (!u.isValid() || u.isRelative() || u.scheme().isEmpty())
        return kInvalidUrl;
    // A web address names its host ("https://" alone is not an address).
    const bool web = u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https");
    if (web && u.host().isEmpty())
        return kInvalidUrl;
    return {};
}

bool isOpenableVideoUrl(const QString &url)
{
    const QUrl u(url.trimmed(), QUrl::StrictMode);
    return u.isValid() && (u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https")) &&
           !u.host().isEmpty();
}

int locateVideoLink(const QJsonArray &current, const QJsonArray &seen, int seenIndex)
{
    if (seenIndex < 0 || seenIndex >= seen.size())
        return -1;
    const VideoLink was = videoLinkOf(seen.at(seenIndex));
    // An id of 0 means none was stored, so it cannot identify an entry. With an id, the whole link
    // must be equal: an entry with the same id but an edited title does not match.
    if (was.id != 0) {
        int found = -1;
        for (int i = 0; i < current.size(); ++i) {
            if (videoLinkOf(current.at(i)) != was)
                continue;
            if (found >= 0) { // the same id twice: left to the content rule
                found = -1;
                break;
            }
            found = i;
        }
        if (found >= 0)
            return found;
    }
    // The content rule compares keys without ids, and needs both full lists because the same link
    // may occur more than once.
    const QStringList seenKeys = contentKeys(seen);
    return store::locateItemByContent(contentKeys(current), seenIndex, seenKeys.at(seenIndex), seenKeys);
}

QJsonArray withVideoLinkAdded(QJsonArray list, const VideoLink &link)
{
    list.append(videoLinkRecord(link));
    return list;
}

QJsonArray withVideoLinkReplaced(QJsonArray list, int index, const QString &url, const QString &title)
{
    if (index < 0 || index >= list.size())
        return list;
    // Starting from the stored object keeps its id and other keys. An entry that is not an object
    // starts empty and ends up with only the url and title.
    QJsonObject o = list.at(index).toObject();
    o.insert(kUrl, url);
    o.insert(kTitle, title);
    list[index] = o;
    return list;
}

QJsonArray withoutVideoLink(QJsonArray list, int index)
{
    if (index >= 0 && index < list.size())
        list.removeAt(index);
    return list;
}

bool videoSearchMatches(const QString &query, const QStringList &texts)
{
    const QString q = query.trimmed();
    if (q.isEmpty())
        return true;
    // The query must lie within one text; words spread over title and presenter do not match
    // together.
    return std::any_of(texts.begin(), texts.end(), [&](const QString &t) { return t.contains(q, Qt::CaseInsensitive); });
}

RecommendedView recommendedView(const std::vector<RecommendedVideo> &all, const QString &query, bool expanded)
{
    RecommendedView view;
    const bool searching = !query.trimmed().isEmpty();
    int technique = 0;
    for (const RecommendedVideo &v : all) {
        if (searching && !videoSearchMatches(query, {v.title, v.source, v.presenter}))
            continue;
        if (v.group == QLatin1String("talk")) {
            view.talks << v;
            continue;
        }
        // Counts every matching technique video, shown or not, because the toggle's number is
        // derived from it. With 7 videos and no search, 5 are shown and moreTechnique is 2; it
        // stays 2 when expanded, so the toggle remains.
        ++technique;
        if (searching || expanded || technique <= kTechniqueShown)
            view.technique << v;
    }
    if (!searching && technique > kTechniqueShown)
        view.moreTechnique = technique - kTechniqueShown;
    return view;
}

QString recommendedMetaLine(const RecommendedVideo &video)
{
    QStringList parts;
    for (const QString &p : {video.source, video.presenter, video.year})
        if (!p.trimmed().isEmpty())
            parts << p.trimmed();
    return parts.join(QStringLiteral(" · "));
}

bool showsKindBadge(const QString &kind)
{
    if (kind.trimmed().isEmpty())
        return false;
    return !kind.contains(QLatin1String("surgical technique"), Qt::CaseInsensitive) &&
           !kind.contains(QLatin1String("lecture"), Qt::CaseInsensitive);
}

std::vector<RecommendedVideo> curatedRecommendedVideos(const QString &procedureName)
{
    std::vector<RecommendedVideo> out;
    // Holding the shared pointer for the whole function keeps the index alive while the loop reads
    // matches made from its raw pointer.
    const std::shared_ptr<const VideoIndex> index = loadCuratedVideos();
    for (const CuratedVideo &v : matchCuratedVideos(index.get(), procedureName)) {
        const AccessBadge badge = videoAccessBadge(v.access);
        // The values follow the field order of RecommendedVideo. Most are strings, so a changed
        // order there would still compile and mix up the fields.
        out.push_back({v.title, v.url, v.source, v.presenter, v.year, v.access, v.kind, v.group, v.manufacturer, badge.label, badge.tone});
    }
    return out;
}

} // namespace bc::evidence
