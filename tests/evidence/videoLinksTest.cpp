// The Videos tab's rules without widgets: which addresses are YouTube and their ids, what a new link
// must be, finding a link again after another device changed the list, the recommended view and the
// uploader line.
#include "evidence/videoActions.h"
#include "evidence/videoLinks.h"

#include <QJsonDocument>
#include <QLocale>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace bc::evidence;

namespace {

// Text that is not valid JSON would give an empty array here and not an error, so check the
// literals when a lookup unexpectedly finds nothing.
QJsonArray arr(const char *json) { return QJsonDocument::fromJson(json).array(); }

// Source and presenter are part of the search, so their filler texts must not contain a word that
// a test searches for. The other fields keep their defaults.
RecommendedVideo video(const QString &title, const QString &group = QStringLiteral("technique"))
{
    RecommendedVideo v;
    v.title = title;
    v.group = group;
    v.source = QStringLiteral("Source");
    v.presenter = QStringLiteral("Presenter");
    return v;
}

} // namespace

// The host has to match as a whole, so a YouTube name inside a longer host gives nothing; case and
// outer spaces are ignored. The id comes from the v parameter wherever it stands in the query, or
// from the path after youtu.be, embed or shorts. Schemes other than http and https are refused.
TEST(YoutubeVideoId, ReadsTheIdOnlyFromYoutubeHosts)
{
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"https://www.youtube.com/watch?v=abc123", "abc123"},
        {"https://youtube.com/watch?feature=share&t=12&v=abc123&list=x", "abc123"},
        {"http://m.youtube.com/watch?v=abc123", "abc123"},
        {"https://youtu.be/abc123?t=30", "abc123"},
        {"https://www.youtube.com/embed/abc123?autoplay=1", "abc123"},
        {"https://www.youtube.com/shorts/abc123", "abc123"},
        {"  https://WWW.YouTube.com/watch?v=abc123  ", "abc123"},
        // Look-alike hosts, other sites, other paths and missing ids are not YouTube.
        {"https://youtube.com.example.org/watch?v=abc123", ""},
        {"https://notyoutube.com/watch?v=abc123", ""},
        {"https://www.youtube.co/watch?v=abc123", ""},
        {"https://youtu.be.example.org/abc123", ""},
        {"https://vimeo.com/123456", ""},
        {"https://www.youtube.com/channel/abc123", ""},
        {"https://www.youtube.com/watch?list=x", ""},
        {"https://www.youtube.com/watch?v=", ""},
        {"https://youtu.be/", ""},
        {"javascript:alert(1)//youtube.com/watch?v=abc", ""},
        {"ftp://youtube.com/watch?v=abc123", ""},
        {"not a url", ""},
    };
    for (const auto &[url, id] : cases) {
        const auto got = youtubeVideoId(QString::fromUtf8(url));
        EXPECT_EQ(got.value_or(QString()), QString::fromUtf8(id)) << url;
    }
}

// The result is a message, and an empty string means no problem. Blank text gets its own message;
// an address needs both a scheme and a host. The rtsp address passes here although the next test
// refuses to open it: the two checks are separate.
TEST(VideoUrlProblem, BlankAndRelativeAddressesAreRefused)
{
    const std::vector<std::pair<const char *, QString>> cases = {
        {"", kEnterUrl},
        {"   \t ", kEnterUrl},
        {"surgery", kInvalidUrl},
        {"www.example.org/video", kInvalidUrl},
        {"/watch?v=x", kInvalidUrl},
        {"https://", kInvalidUrl},
        {"http://exa mple.org", kInvalidUrl},
        {"https://example.org/clip.mp4", QString()},
        {"  https://youtu.be/abc  ", QString()},
        {"rtsp://example.org/stream", QString()},
    };
    for (const auto &[typed, problem] : cases)
        EXPECT_EQ(videoUrlProblem(QString::fromUtf8(typed)), problem) << typed;
}

// Stricter than videoUrlProblem: the scheme must be http or https, and a host is still required.
TEST(VideoUrlProblem, OnlyWebAddressesOpenOutside)
{
    EXPECT_TRUE(isOpenableVideoUrl(QStringLiteral("https://example.org/v")));
    EXPECT_TRUE(isOpenableVideoUrl(QStringLiteral("http://example.org")));
    for (const char *url : {"javascript:alert(1)", "file:///etc/passwd", "rtsp://example.org/s", "https://", ""})
        EXPECT_FALSE(isOpenableVideoUrl(QString::fromUtf8(url))) << url;
}

TEST(LocateVideoLink, FindsTheLinkByIdThenByContent)
{
    // Index 1 in the calls below means link B as it was seen here, and the result is its place in
    // the list given first, or -1.
    const QJsonArray seen = arr(R"([{"id":1,"url":"https://a.org","title":"A"},{"id":2,"url":"https://b.org","title":"B"}])");
    // Unchanged list, or one grown elsewhere in front of it: found by id.
    EXPECT_EQ(locateVideoLink(seen, seen, 1), 1);
    EXPECT_EQ(locateVideoLink(arr(R"([{"id":9,"url":"https://z.org","title":""},{"id":1,"url":"https://a.org","title":"A"},
                                      {"id":2,"url":"https://b.org","title":"B"}])"),
                              seen, 1),
              2);
    // Changed on another device: not found.
    EXPECT_EQ(locateVideoLink(arr(R"([{"id":1,"url":"https://a.org","title":"A"},{"id":2,"url":"https://b.org","title":"B2"}])"), seen, 1),
              -1);
    // Removed elsewhere.
    EXPECT_EQ(locateVideoLink(arr(R"([{"id":1,"url":"https://a.org","title":"A"}])"), seen, 1), -1);
    // Stored without ids (older rows): by content, and refused when it is ambiguous.
    const QJsonArray noIds = arr(R"([{"url":"https://a.org","title":"A"},{"url":"https://b.org","title":"B"}])");
    EXPECT_EQ(locateVideoLink(arr(R"([{"url":"https://b.org","title":"B"}])"), noIds, 1), 0);
    EXPECT_EQ(locateVideoLink(arr(R"([{"url":"https://b.org","title":"B"},{"url":"https://b.org","title":"B"}])"), noIds, 1), -1);
    EXPECT_EQ(locateVideoLink(seen, seen, 5), -1);
}

TEST(VideoLinkLists, EditsKeepTheIdAndUnknownKeys)
{
    const QJsonArray list = arr(R"([{"id":1,"url":"https://a.org","title":"A","note":"kept"},"junk"])");
    // An entry that is not an object still yields an empty link, so positions in the result stay
    // the same as in the stored array and can be used for edits.
    EXPECT_EQ(videoLinksOf(list).at(1), VideoLink{});
    // Replacing changes just the url and title of the stored object; a null title is saved as an
    // empty string, and the other entries stay untouched.
    const QJsonArray edited = withVideoLinkReplaced(list, 0, QStringLiteral("https://c.org"), QString());
    EXPECT_EQ(edited.at(0).toObject(), arr(R"([{"id":1,"url":"https://c.org","title":"","note":"kept"}])").at(0).toObject());
    EXPECT_EQ(edited.at(1), list.at(1));
    EXPECT_EQ(withoutVideoLink(list, 0).size(), 1);
    EXPECT_EQ(withoutVideoLink(list, 7), list);
    const QJsonArray added = withVideoLinkAdded(list, {42, QStringLiteral("https://d.org"), QStringLiteral("D")});
    EXPECT_EQ(videoLinkOf(added.last()), (VideoLink{42, QStringLiteral("https://d.org"), QStringLiteral("D")}));
    // An id stored as digits reads as the number.
    EXPECT_EQ(videoLinkOf(arr(R"([{"id":"17","url":"u"}])").at(0)).id, 17);
}

TEST(RecommendedView, FiveTechniqueVideosThenTheToggleAndEveryTalk)
{
    std::vector<RecommendedVideo> all;
    for (int i = 1; i <= 7; ++i)
        all.push_back(video(QStringLiteral("Knee %1").arg(i)));
    all.push_back(video(QStringLiteral("Talk one"), QStringLiteral("talk")));
    all.push_back(video(QStringLiteral("Talk two"), QStringLiteral("talk")));

    // Seven technique videos with a limit of five leave two behind the toggle, while both talks
    // are shown.
    RecommendedView view = recommendedView(all, {}, false);
    EXPECT_EQ(view.technique.size(), 5);
    EXPECT_EQ(view.technique.last().title, QStringLiteral("Knee 5"));
    EXPECT_EQ(view.moreTechnique, 2);
    EXPECT_EQ(view.talks.size(), 2);

    view = recommendedView(all, {}, true);
    EXPECT_EQ(view.technique.size(), 7);
    EXPECT_EQ(view.moreTechnique, 2); // the toggle stays, as "Show fewer"

    // Searching shows every match and no toggle; source and presenter count, the url does not.
    view = recommendedView(all, QStringLiteral("  KNEE "), false);
    EXPECT_EQ(view.technique.size(), 7);
    EXPECT_EQ(view.moreTechnique, 0);
    EXPECT_TRUE(view.talks.isEmpty());
    // Entry 7 is the first talk and entry 0 is Knee 1. The word is in the presenter of one and the
    // address of the other, so a single hit proves that the address is not searched.
    all[7].presenter = QStringLiteral("Dr Wren");
    all[0].url = QStringLiteral("https://wren.example.org");
    view = recommendedView(all, QStringLiteral("wren"), false);
    EXPECT_TRUE(view.technique.isEmpty());
    EXPECT_EQ(view.talks.size(), 1);
    EXPECT_TRUE(recommendedView(all, QStringLiteral("nothing like it"), false).empty());
}

TEST(RecommendedView, MetaLineAndBadges)
{
    RecommendedVideo v = video(QStringLiteral("T"));
    v.year = QStringLiteral("2021");
    EXPECT_EQ(recommendedMetaLine(v), QStringLiteral("Source · Presenter · 2021"));
    v.presenter.clear();
    // A year of spaces counts as blank, so neither it nor a separator appears in the line.
    v.year = QStringLiteral(" ");
    EXPECT_EQ(recommendedMetaLine(v), QStringLiteral("Source"));
    // Badges are left out for surgical technique in any letter case, for lectures and for an empty
    // kind. The word technique alone does not hide one.
    for (const char *kind : {"surgical technique", "Surgical Technique video", "lecture", ""})
        EXPECT_FALSE(showsKindBadge(QString::fromUtf8(kind))) << kind;
    for (const char *kind : {"approach", "animation", "technique article"})
        EXPECT_TRUE(showsKindBadge(QString::fromUtf8(kind))) << kind;
}

TEST(Uploads, UploaderAndDate)
{
    const QHash<QString, QString> names{{QStringLiteral("dr_a"), QStringLiteral("Dr A")}};
    EXPECT_EQ(uploaderName(names, QStringLiteral("dr_a")), QStringLiteral("Dr A"));
    EXPECT_EQ(uploaderName(names, QStringLiteral("gone")), QStringLiteral("Unknown"));
    EXPECT_EQ(uploaderName(names, std::nullopt), QStringLiteral("Unknown"));
    const QString stored = QStringLiteral("2026-03-04 12:00:00");
    // The stored time is read as UTC and shown as a local date, which can be the next day: noon is
    // already 5 March at UTC+13. The expected text is computed with the machine's own zone and
    // locale, so the test does not depend on either.
    EXPECT_EQ(localDateOf(stored), QLocale().toString(QDateTime(QDate(2026, 3, 4), QTime(12, 0), QTimeZone::utc()).toLocalTime().date(),
                                                     QLocale::ShortFormat));
    EXPECT_EQ(localDateOf(QStringLiteral("yesterday")), QStringLiteral("yesterday"));
}
