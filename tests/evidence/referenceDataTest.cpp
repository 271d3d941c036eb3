/*
 * Checks how paper, video and textbook tables are read from JSON and looked up by procedure name.
 * Fixtures are built as Qt JSON objects, turned into bytes and given to the parse functions, which
 * return a false value when the validator refuses a table. The parsed index then goes by pointer
 * to the match functions, tried with exact names, an alias and names that share just a base slug.
 * Slugs, loaded tables and badges have tests of their own.
 */
#include "evidence/referenceData.h"

#include "support/printers.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace bc::evidence;

namespace {

// ValidatorRefusals breaks one key of this row at a time, so the rest has to stay valid: digits
// for the PMID, a number for the year.
QJsonObject paper(const QString &pmid, const QString &title)
{
    return {{"pmid", pmid}, {"title", title}, {"authors", "Doe J"}, {"journal", "Example J"},
            {"year", 2001}, {"type", "Outcomes"}, {"why", "why"}};
}

// The empty year is allowed, while a two-digit one is refused further down. The manufacturer flag
// has to be a real boolean, not text.
QJsonObject video(const QString &url)
{
    return {{"title", "v " + url}, {"url", url}, {"source", "Example"}, {"presenter", "Doe"}, {"year", ""},
            {"access", "free"}, {"kind", "lecture"}, {"manufacturer", false}, {"group", "talk"}};
}

// PMIDs are the prefix followed by 1 to n, so papers("3", 6) gives 31 to 36. Lists made with
// different one-digit prefixes share no PMID, because their first digits differ.
QJsonArray papers(const QString &prefix, int n)
{
    QJsonArray a;
    for (int i = 1; i <= n; ++i)
        a.append(paper(prefix + QString::number(i), prefix + " paper " + QString::number(i)));
    return a;
}

// Three knee procedures sharing a base name, a hip procedure with an alias, and a book.
QJsonObject fixture()
{
    // Each key has to be the slug of its own display name, or the parser refuses the table. Three
    // of the names reduce to the base slug total-knee-arthroplasty, which gives the group lookups
    // something to gather.
    QJsonObject names{{"total-knee-arthroplasty-robotic", "Total Knee Arthroplasty (Robotic)"},
                      {"total-knee-arthroplasty-revision", "Total Knee Arthroplasty — Revision"},
                      {"total-knee-arthroplasty", "Total Knee Arthroplasty"},
                      {"hip-hemiarthroplasty", "Hip Hemiarthroplasty"}};
    return {{"version", 1}, {"updated", "2026-01-02"}, {"note", "Made-up rows for tests."}, {"names", names},
            {"aliases", QJsonObject{{"hemiarthroplasty-of-the-hip", "hip-hemiarthroplasty"}}}};
}

// QJsonObject keeps its keys sorted, so the procedures in these bytes come out in alphabetical
// order however the fixture was written. BaseGroupKeepsTheFilesOrder needs another order and
// therefore uses raw text.
QByteArray bytes(const QJsonObject &o) { return QJsonDocument(o).toJson(); }

QByteArray paperTable()
{
    QJsonObject t = fixture();
    QJsonArray revision = papers("2", 6);
    revision.replace(0, paper("111", "shared")); // also in the plain knee list
    t["procedures"] = QJsonObject{{"total-knee-arthroplasty", papers("1", 6)},
                                  {"total-knee-arthroplasty-revision", revision},
                                  {"total-knee-arthroplasty-robotic", papers("3", 6)},
                                  {"hip-hemiarthroplasty", papers("4", 4)}};
    return bytes(t);
}

QByteArray videoTable()
{
    QJsonObject t = fixture();
    t["version"] = 3;
    // Address b stands in two knee lists and the plain knee list is empty, so gathering the group
    // must give a, b and c: three videos from four rows.
    t["procedures"] = QJsonObject{
        {"total-knee-arthroplasty", QJsonArray{}},
        {"total-knee-arthroplasty-revision", QJsonArray{video("https://example.org/a"), video("https://example.org/b")}},
        {"total-knee-arthroplasty-robotic", QJsonArray{video("https://example.org/b"), video("https://example.org/c")}},
        {"hip-hemiarthroplasty", QJsonArray{video("https://example.org/h")}}};
    return bytes(t);
}

// Returned as an object because the test parses it twice: as it stands, when it is refused for
// naming chapter 9 of a book that lists just 3 and 7, and again with the hip entry replaced.
QJsonObject textbookTable()
{
    QJsonObject t = fixture();
    t["books"] = QJsonObject{{"OKU14", QJsonObject{{"title", "OKU 14"}, {"full", "Example Update 14"}, {"year", 2022},
                                                   {"url", "https://example.org/oku14"}, {"tocSource", "example"},
                                                   {"chapters", QJsonObject{{"3", "Knee"}, {"7", "Hip"}}}}}};
    auto refs = [](QJsonArray oku, QJsonArray free) { return QJsonObject{{"oku", oku}, {"free", free}}; };
    t["procedures"] = QJsonObject{
        {"total-knee-arthroplasty", refs({}, {})},
        {"total-knee-arthroplasty-revision", refs({QJsonArray{"OKU14", "3"}}, {QJsonObject{{"title", "Knee revision"}, {"url", "https://example.org/sp1"}}})},
        {"total-knee-arthroplasty-robotic", refs({QJsonArray{"OKU14", "3"}}, {})},
        {"hip-hemiarthroplasty", refs({QJsonArray{"OKU14", "7"}, QJsonArray{"OKU14", "9"}}, {})}};
    return t;
}

QStringList pmids(const std::vector<FoundationalPaper> &list)
{
    QStringList out;
    for (const auto &p : list)
        out << p.pmid;
    return out;
}

} // namespace

// The slug is lower case, with each run of other characters turned into one hyphen and none left
// at the ends. The base slug drops what follows a dash with spaces around it and takes out
// bracketed parts: "ACL Reconstruction - BTB (Allograft)" becomes acl-reconstruction. A slash or a
// hyphen inside a word does not cut, so "Hallux-Valgus Correction" keeps its full slug.
TEST(ReferenceSlug, Cases)
{
    const struct {
        const char *in, *slug, *base;
    } cases[] = {
        {"Total Knee Arthroplasty (Robotic)", "total-knee-arthroplasty-robotic", "total-knee-arthroplasty"},
        {"Total Knee Arthroplasty — Revision", "total-knee-arthroplasty-revision", "total-knee-arthroplasty"},
        {"Total Knee Arthroplasty – Revision", "total-knee-arthroplasty-revision", "total-knee-arthroplasty"},
        {"  ACL Reconstruction - BTB (Allograft)  ", "acl-reconstruction-btb-allograft", "acl-reconstruction"},
        {"Open Reduction/Internal Fixation", "open-reduction-internal-fixation", "open-reduction-internal-fixation"},
        {"Hallux-Valgus Correction", "hallux-valgus-correction", "hallux-valgus-correction"},
        {"(Only) Parens", "only-parens", "parens"},
        {"---", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(referenceSlug(QString::fromUtf8(c.in)), QLatin1String(c.slug)) << c.in;
        EXPECT_EQ(referenceBaseSlug(QString::fromUtf8(c.in)), QLatin1String(c.base)) << c.in;
    }
}

TEST(ReferenceLookup, PapersExactAliasAndBaseGroup)
{
    const auto index = parseFoundationalPapers(paperTable());
    ASSERT_TRUE(index);
    // Exact: the whole list even though others share the base slug.
    EXPECT_EQ(pmids(matchFoundationalPapers(&*index, "Total Knee Arthroplasty (Robotic)")),
              QStringList({"31", "32", "33", "34", "35", "36"}));
    EXPECT_EQ(matchFoundationalPapers(&*index, "Hemiarthroplasty of the Hip").size(), 4u);
    // Base group of three with 6 each: 6 in all, from the first slug of the group in index order.
    const auto base = matchFoundationalPapers(&*index, "Total Knee Arthroplasty - Bilateral");
    // The bilateral variant has no entry of its own, so its base slug selects the group. A
    // gathered list stops at six, which the first list already fills.
    ASSERT_EQ(base.size(), 6u);
    EXPECT_EQ(base.front().pmid, index->procs.value(index->byBase.value("total-knee-arthroplasty").first()).front().pmid);
    EXPECT_TRUE(matchFoundationalPapers(&*index, "Shoulder Arthroscopy").empty());
    EXPECT_TRUE(matchFoundationalPapers(&*index, "  ").empty());
    EXPECT_TRUE(matchFoundationalPapers(nullptr, "Total Knee Arthroplasty").empty());
}

TEST(ReferenceLookup, BaseGroupKeepsTheFilesOrder)
{
    // Written out of alphabetical order, with values of every kind between the keys.
    const QByteArray table = R"json({"version": 1, "updated": "2026-01-02", "note": "n \" { [",
      "names": {"total-knee-arthroplasty-robotic": "Total Knee Arthroplasty (Robotic)",
                "total-knee-arthroplasty": "Total Knee Arthroplasty",
                "total-knee-arthroplasty-revision": "Total Knee Arthroplasty \u2014 Revision"},
      "procedures": {
        "total-knee-arthroplasty-robotic": [{"pmid": "31", "title": "r {", "authors": "Doe J", "journal": "J",
                                             "year": 2001, "type": "Outcomes", "why": "w"}],
        "total-knee-arthroplasty": [{"pmid": "11", "title": "p", "authors": "Doe J", "journal": "J", "year": 2001,
                                     "type": "Outcomes", "why": "w"}],
        "total-knee-arthroplasty-revision": [{"pmid": "21", "title": "v ]", "authors": "Doe J", "journal": "J",
                                              "year": 2001, "type": "Outcomes", "why": "w"}]},
      "trailing": [true, null, -1.5e3]})json";
    // Brackets, braces and an escaped quote inside strings must not disturb the reading of key
    // order. A missing aliases key and an unknown extra key are both accepted.
    const auto index = parseFoundationalPapers(table);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->order, (QStringList{"total-knee-arthroplasty-robotic", "total-knee-arthroplasty",
                                         "total-knee-arthroplasty-revision"}));
    // With one row per list, the result shows the group order directly: 31, 11, 21 as written,
    // where sorted slugs would have given 11, 21, 31.
    EXPECT_EQ(pmids(matchFoundationalPapers(&*index, "Total Knee Arthroplasty - Bilateral")),
              (QStringList{"31", "11", "21"}));
}

TEST(ReferenceLookup, BaseGroupSkipsRepeatedPmid)
{
    // A group where the first list runs short: the next one fills up, skipping a PMID already taken.
    QJsonObject t = QJsonDocument::fromJson(paperTable()).object();
    QJsonObject procs = t["procedures"].toObject();
    procs["total-knee-arthroplasty"] = QJsonArray{paper("111", "shared")};
    procs["total-knee-arthroplasty-revision"] = QJsonArray{paper("111", "shared"), paper("5", "five")};
    t["procedures"] = procs;
    const auto index = parseFoundationalPapers(bytes(t));
    ASSERT_TRUE(index);
    // The plain list gives 111, the revision list adds 5 because its 111 is already taken, and the
    // robotic list supplies 31 to 34 before the limit of six ends the gathering.
    const QStringList got = pmids(matchFoundationalPapers(&*index, "Total Knee Arthroplasty (Cemented)"));
    EXPECT_EQ(got.count("111"), 1);
    EXPECT_EQ(got.size(), 6);
    EXPECT_TRUE(got.contains("5"));
}

TEST(ReferenceLookup, VideosDedupeByAddressAndTextbooksTakeFirst)
{
    const auto videos = parseCuratedVideos(videoTable());
    ASSERT_TRUE(videos);
    QStringList urls;
    // The posterior stabilised name has no entry, so the lists of the base group are walked and an
    // address met before is left out.
    for (const auto &v : matchCuratedVideos(&*videos, "Total Knee Arthroplasty (Posterior Stabilised)"))
        urls << v.url;
    EXPECT_EQ(urls.size(), 3);
    EXPECT_EQ(urls.count("https://example.org/b"), 1);
    // Exact but empty stays empty: the stored list is returned whole.
    EXPECT_TRUE(matchCuratedVideos(&*videos, "Total Knee Arthroplasty").empty());

    const auto books = parseTextbookReadings(bytes(textbookTable()));
    ASSERT_FALSE(books) << "a pair naming a missing chapter is refused";
    QJsonObject t = textbookTable();
    QJsonObject procs = t["procedures"].toObject();
    procs["hip-hemiarthroplasty"] = QJsonObject{{"oku", QJsonArray{QJsonArray{"OKU14", "7"}}}, {"free", QJsonArray{}}};
    t["procedures"] = procs;
    const auto index = parseTextbookReadings(bytes(t));
    ASSERT_TRUE(index);
    const auto refs = matchTextbookReadings(&*index, "Knee revision"); // no match at all
    EXPECT_FALSE(refs);
    const auto group = matchTextbookReadings(&*index, "Total Knee Arthroplasty (Navigated)");
    ASSERT_TRUE(group);
    // Textbook entries are not merged across the group: the result equals the stored entry of its
    // first slug.
    EXPECT_EQ(*group, index->procs.value(index->byBase.value("total-knee-arthroplasty").first()));
    const auto rev = matchTextbookReadings(&*index, "Total Knee Arthroplasty — Revision");
    ASSERT_TRUE(rev);
    const std::vector<TextbookRow> rows = textbookRows(*index, *rev);
    ASSERT_EQ(rows.size(), 2u);
    // Each book pair is resolved to the book's title and address, with the chapter key and name
    // joined into one text. Book rows come before free ones.
    EXPECT_EQ(rows[0], (TextbookRow{"OKU", "OKU 14", "Ch 3. Knee", "https://example.org/oku14"}));
    EXPECT_EQ(rows[1], (TextbookRow{"Free", "StatPearls", "Knee revision", "https://example.org/sp1"}));

    const auto papers = parseFoundationalPapers(paperTable());
    // The counts are papers, textbook rows and videos, in that order. The 2 for textbooks is one
    // book chapter plus one free reading. A null index counts as zero.
    EXPECT_EQ(referenceCounts(&*papers, &*index, &*videos, "Total Knee Arthroplasty — Revision"), (ReferenceCounts{6, 2, 2}));
    EXPECT_EQ(referenceCounts(nullptr, nullptr, &*videos, "Total Knee Arthroplasty — Revision"), (ReferenceCounts{0, 0, 2}));
}

TEST(ReferenceLookup, ValidatorRefusals)
{
    const QJsonObject good = QJsonDocument::fromJson(paperTable()).object();
    auto with = [&](const std::function<void(QJsonObject &)> &change) {
        QJsonObject t = good;
        change(t);
        return bytes(t);
    };
    // Qt's JSON containers hand out copies, so the row is taken out level by level, changed and
    // put back in reverse order. Without each write-back the table would stay valid.
    auto setPaper = [](QJsonObject &t, const QString &slug, int i, const char *key, const QJsonValue &v) {
        QJsonObject procs = t["procedures"].toObject();
        QJsonArray list = procs[slug].toArray();
        QJsonObject p = list[i].toObject();
        p[key] = v;
        list[i] = p;
        procs[slug] = list;
        t["procedures"] = procs;
    };
    // "PMID twice" gives the second hip row 41, which the first row already has. The renamed hip
    // entry fails because its new slug would be hip-replacement.
    const struct {
        const char *what;
        QByteArray json;
    } cases[] = {
        {"not JSON", "{"},
        {"slug not its name's", with([](QJsonObject &t) { QJsonObject n = t["names"].toObject(); n["hip-hemiarthroplasty"] = "Hip Replacement"; t["names"] = n; })},
        {"entries without a name", with([](QJsonObject &t) { QJsonObject n = t["names"].toObject(); n.remove("hip-hemiarthroplasty"); t["names"] = n; })},
        {"alias to nowhere", with([](QJsonObject &t) { t["aliases"] = QJsonObject{{"x", "nowhere"}}; })},
        {"PMID not digits", with([&](QJsonObject &t) { setPaper(t, "hip-hemiarthroplasty", 0, "pmid", "PMID12"); })},
        {"PMID twice", with([&](QJsonObject &t) { setPaper(t, "hip-hemiarthroplasty", 1, "pmid", "41"); })},
        {"unknown type", with([&](QJsonObject &t) { setPaper(t, "hip-hemiarthroplasty", 0, "type", "Opinion"); })},
        {"bad PMC id", with([&](QJsonObject &t) { setPaper(t, "hip-hemiarthroplasty", 0, "pmc", "12345"); })},
        {"year as text", with([&](QJsonObject &t) { setPaper(t, "hip-hemiarthroplasty", 0, "year", "2001"); })},
        {"bad date", with([](QJsonObject &t) { t["updated"] = "17/12/2026"; })},
    };
    for (const auto &c : cases) {
        QString why;
        EXPECT_FALSE(parseFoundationalPapers(c.json, &why)) << c.what;
        EXPECT_FALSE(why.isEmpty()) << c.what;
    }

    QJsonObject v = QJsonDocument::fromJson(videoTable()).object();
    auto videoWith = [&](const char *key, const QJsonValue &value) {
        QJsonObject t = v;
        QJsonObject procs = t["procedures"].toObject();
        QJsonObject one = video("https://example.org/h");
        one[key] = value;
        procs["hip-hemiarthroplasty"] = QJsonArray{one};
        t["procedures"] = procs;
        return bytes(t);
    };
    // This accepted row is the control: it shows that the refusals below come from the changed key
    // and not from the way the table is built.
    EXPECT_TRUE(parseCuratedVideos(videoWith("year", "2019")));
    EXPECT_FALSE(parseCuratedVideos(videoWith("url", "javascript:alert(1)")));
    EXPECT_FALSE(parseCuratedVideos(videoWith("url", "ftp://example.org/x")));
    EXPECT_FALSE(parseCuratedVideos(videoWith("access", "gratis")));
    EXPECT_FALSE(parseCuratedVideos(videoWith("group", "other")));
    EXPECT_FALSE(parseCuratedVideos(videoWith("year", "19")));
    EXPECT_FALSE(parseCuratedVideos(videoWith("manufacturer", "no")));
    QJsonObject dup = v;
    QJsonObject procs = dup["procedures"].toObject();
    // The same address twice within one list is refused, although two different lists may share
    // it, as in videoTable.
    procs["hip-hemiarthroplasty"] = QJsonArray{video("https://example.org/h"), video("https://example.org/h")};
    dup["procedures"] = procs;
    EXPECT_FALSE(parseCuratedVideos(bytes(dup)));
}

TEST(ReferenceLookup, ShippedTablesLoadOnceAndHoldNoRows)
{
    const auto papers = loadFoundationalPapers();
    // Compares the returned pointers, so the second call has to give the object loaded by the
    // first.
    EXPECT_EQ(papers, loadFoundationalPapers());
    EXPECT_EQ(papers->version, 1);
    EXPECT_FALSE(papers->note.isEmpty()) << "a shipped table that did not load comes back without its note";
    EXPECT_TRUE(papers->procs.isEmpty());
    EXPECT_EQ(loadCuratedVideos()->version, 3);
    EXPECT_EQ(loadTextbookReadings()->version, 1);
    EXPECT_TRUE(matchCuratedVideos(loadCuratedVideos().get(), "Total Knee Arthroplasty").empty());
}

TEST(ReferenceLookup, AccessBadgesAndPaperTones)
{
    EXPECT_EQ(videoAccessBadge("free").label, "Free");
    EXPECT_EQ(videoAccessBadge("free login").label, "Free account");
    EXPECT_EQ(videoAccessBadge("free login").tone, BadgeTone::Info);
    EXPECT_EQ(videoAccessBadge("member").label, "Members");
    EXPECT_EQ(videoAccessBadge("paid").label, "Subscription");
    EXPECT_EQ(videoAccessBadge("paid").tone, BadgeTone::Danger);
    // An access value that is not known falls back to Free, and an unknown paper type takes the
    // tone of a review.
    EXPECT_EQ(videoAccessBadge("other").label, "Free");
    EXPECT_EQ(paperTypeTone("Original technique"), BadgeTone::Purple);
    EXPECT_EQ(paperTypeTone("Something"), paperTypeTone("Review"));
}
