// The Overview's pure rules: masonry placement, stored card sizes, the post-op key merge and the
// plain text its cards show.
#include "card/masonry.h"
#include "card/overviewContent.h"
#include "card/postOpKeys.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace bc::card;

namespace {

// The expected place of one card: a column counted from 0, the span after it was cut to the
// columns there are, and the top in pixels.
struct Slot {
    int column;
    int span;
    double top;
};

// One row of the placement table. A height without a value stands for a card that has not reported
// one; it counts as 220 px. The last member is the expected height of the whole container.
struct PlaceCase {
    const char *name;
    double width;
    QList<int> spans;
    QList<std::optional<double>> heights;
    int columns;
    QList<Slot> where;
    double height;
};

} // namespace

TEST(Masonry, PlacesCardsByTheRules)
{
    const std::optional<double> none;
    // Two columns need 2 × 300 + 16 = 616 px. In the first case the third card returns to column
    // 0, below a 220 px card and a 16 px gap, so its top is 236 and the container ends at 236 +
    // 220 = 456, with no gap after the last card. In the "tallest" case the third card spans
    // columns of 100 and 400 px, so it starts at 400 + 16 = 416.
    const QList<PlaceCase> cases = {
        {"616 px gives two columns", 616, {1, 1, 1}, {none, none, none}, 2, {{0, 1, 0}, {1, 1, 0}, {0, 1, 236}}, 456},
        {"615 px gives one", 615, {1, 1}, {none, none}, 1, {{0, 1, 0}, {0, 1, 236}}, 456},
        {"span 4 covers both of two columns", 616, {4, 1}, {300.0, none}, 2, {{0, 2, 0}, {0, 1, 316}}, 536},
        {"span 2 after span 1 wraps to column 0", 932, {2, 2, 2}, {none, none, none}, 3,
         {{0, 2, 0}, {0, 2, 236}, {0, 2, 472}}, 692},
        {"the tallest spanned column sets the top", 932, {1, 1, 2}, {100.0, 400.0, 50.0}, 3,
         {{0, 1, 0}, {1, 1, 0}, {0, 2, 416}}, 466},
        {"reported heights stack in a column", 300, {1, 1}, {500.0, 30.0}, 1, {{0, 1, 0}, {0, 1, 516}}, 546},
        {"no width yet: one column", 0, {3}, {none}, 1, {{0, 1, 0}}, 220},
        {"no cards: height 0", 932, {}, {}, 3, {}, 0},
    };
    for (const PlaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        const MasonryPlacement p = placeCards(c.width, c.spans, c.heights);
        EXPECT_EQ(p.columns, c.columns);
        // ASSERT leaves the test when the counts differ, so the loop below cannot index past the
        // end.
        ASSERT_EQ(p.cards.size(), c.where.size());
        for (int i = 0; i < c.where.size(); ++i) {
            EXPECT_EQ(p.cards[i].column, c.where[i].column) << "card " << i;
            EXPECT_EQ(p.cards[i].span, c.where[i].span) << "card " << i;
            EXPECT_DOUBLE_EQ(p.cards[i].top, c.where[i].top) << "card " << i;
        }
        EXPECT_DOUBLE_EQ(p.height, c.height);
    }
}

TEST(Masonry, CardGeometryFollowsColumnWidth)
{
    // Three columns; a span-2 card after a span-1 card fits at column 1.
    const MasonryPlacement p = placeCards(1000, {1, 2}, {});
    ASSERT_EQ(p.columns, 3);
    // The 32 is two gaps of 16 px between three columns, so a column is about 322.67 px. Card 1
    // starts at 338.67 and is 661.33 wide, which ends exactly at 1000.
    EXPECT_DOUBLE_EQ(p.columnWidth, (1000 - 32) / 3.0);
    EXPECT_DOUBLE_EQ(p.cards[0].left, 0);
    EXPECT_DOUBLE_EQ(p.cards[1].left, p.columnWidth + 16);
    EXPECT_DOUBLE_EQ(p.cards[1].width, 2 * p.columnWidth + 16);
}

// A span outside 1 to 4 is brought to the nearer end and a height below 220 is raised, but a
// missing member or one of the wrong type throws the whole record away, its valid half included.
TEST(Masonry, StoredSizeIsUsedOnlyWhenBothMembersAreNumbers)
{
    const CardSize def;
    const struct {
        const char *stored;
        CardSize want;
    } cases[] = {
        {R"({"span":2,"height":400})", {2, 400.0}},
        {R"({"span":9,"height":400})", {4, 400.0}},
        {R"({"span":0,"height":400})", {1, 400.0}},
        {R"({"span":2,"height":100})", {2, 220.0}},
        {R"({"span":2,"height":"tall"})", def},
        {R"({"span":2,"height":null})", def},
        {R"({"span":"2","height":400})", def},
        {R"({"span":2})", def},
        {R"([2,400])", def},
        {"not json", def},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseCardSize(QString::fromUtf8(c.stored)), c.want) << c.stored;
    EXPECT_EQ(parseCardSize(std::nullopt), def);
    EXPECT_EQ(cardSizeKey(QStringLiteral("Pearls & Pitfalls")), QStringLiteral("bc_card_size_Pearls & Pitfalls"));
    // Qt writes object members sorted by key, so height comes before span. The null height reads
    // back as the default size, so a default survives storing.
    EXPECT_EQ(cardSizeJson({}), QStringLiteral(R"({"height":null,"span":1})"));
    EXPECT_EQ(parseCardSize(cardSizeJson({3, 512.0})), (CardSize{3, 512.0}));
}

TEST(PostOpKeys, MergesKeysThatDifferOnlyInCase)
{
    using Entries = QList<QPair<QString, QString>>;
    // The row keeps the place of the first key, while its heading comes from the key that supplied
    // the text, with a capital first letter. So an empty "DVT" followed by a filled "dvt" gives
    // "Dvt", but a filled "DVT" stays "DVT".
    const struct {
        const char *name;
        Entries in;
        QList<PostOpRow> want;
    } cases[] = {
        {"first empty takes the later value", {{"DVT", ""}, {"dvt", "Aspirin 81 mg"}}, {{"Dvt", "Aspirin 81 mg"}}},
        {"first kept when both hold text", {{"DVT", "Enoxaparin"}, {"dvt", "Aspirin"}}, {{"DVT", "Enoxaparin"}}},
        {"blank counts as empty", {{"brace", "  "}, {"Brace", "Hinged"}}, {{"Brace", "Hinged"}}},
        {"all empty leaves nothing", {{"PT", ""}, {"pt", ""}, {"imaging", " "}}, {}},
        {"order of first keys kept", {{"weightbearing", "WBAT"}, {"PT", "Day 1"}, {"Weightbearing", "x"}},
         {{"Weightbearing", "WBAT"}, {"PT", "Day 1"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mergePostOpKeys(c.in), c.want) << c.name;
}

TEST(PostOpKeys, RowsOfARecordPutTheBoxesFirst)
{
    // The boxes come first in their own order, then the notes, then other keys. QJsonObject holds
    // its keys sorted, so "count" comes before "zeta" although it is written last here. The empty
    // PT gives no row, and the number 3 is shown as text.
    const QJsonObject postop{{"zeta", "carried"}, {"imaging", "XR at 6 weeks"}, {"weightbearing", "WBAT"},
                             {"notes", "Call if fever"}, {"PT", ""}, {"count", 3}};
    const QList<PostOpRow> want = {{"Weightbearing", "WBAT"}, {"Imaging", "XR at 6 weeks"}, {"Notes", "Call if fever"},
                                   {"Count", "3"}, {"Zeta", "carried"}};
    EXPECT_EQ(postOpRows(postop), want);
    EXPECT_TRUE(postOpRows({}).isEmpty());
}

TEST(OverviewContent, RichTextBecomesPlainLines)
{
    // Block tags and br end a line, inline tags do not, and lines holding only spaces or &nbsp;
    // are dropped. Input made of nothing but those gives an empty list.
    const struct {
        const char *html;
        QStringList want;
    } cases[] = {
        {"<p>Supine</p><p>&nbsp;</p><div>Arm&nbsp;board<br>Bump under hip</div>", {"Supine", "Arm board", "Bump under hip"}},
        {"<b>Bold</b> and <i>italic</i>", {"Bold and italic"}},
        {"  <div> </div><br>", {}},
        {"Plain &amp; simple", {"Plain & simple"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plainLines(QString::fromUtf8(c.html)), c.want) << c.html;
}

TEST(OverviewContent, PearlsAreReadWithoutMarkup)
{
    const QJsonArray pearls{QJsonObject{{"type", "pitfall"}, {"text", "Watch the <b>peroneal</b> nerve"}},
                            QJsonObject{{"text", "No type is a pearl"}},
                            QString("Older bare text"),
                            QJsonObject{{"type", "pearl"}, {"text", "<p></p>"}},
                            42};
    // Five entries give three lines: the one whose text is empty once the markup is gone and the
    // bare number are skipped. The flag is true for a pitfall; a missing type and older bare text
    // both count as pearls.
    const QList<PearlLine> want = {{true, "Watch the peroneal nerve"}, {false, "No type is a pearl"}, {false, "Older bare text"}};
    EXPECT_EQ(overviewPearls(pearls), want);
}

TEST(OverviewContent, CustomPositionIdsAndPictureCopies)
{
    // The id is larger than 32 bits can hold, so it has to be read as a 64-bit number. A name
    // without the prefix or with no number after it gives no id.
    EXPECT_EQ(customPositionId("custom_1700000000000001"), std::optional<qint64>(1700000000000001));
    EXPECT_EQ(customPositionId("Supine"), std::nullopt);
    EXPECT_EQ(customPositionId("custom_abc"), std::nullopt);

    bc::db::MediaItem a;
    a.id = 2;
    a.procedure_id = QStringLiteral("tka");
    a.context = QStringLiteral("draping");
    a.file_path = QStringLiteral("/x/a.png");
    // Has no local file but does have a storage path, which is enough for it to be listed.
    bc::db::MediaItem b = a;
    b.id = 1;
    b.file_path.clear();
    b.storage_path = QStringLiteral("u/tka/draping/b.png");
    // This row has neither path and the next one belongs to another procedure. Their ids, 0 and
    // -1, would sort to the front if either were let through.
    bc::db::MediaItem none = a;
    none.id = 0;
    none.file_path.clear();
    bc::db::MediaItem other = a;
    other.id = -1;
    other.procedure_id = QStringLiteral("uka");
    std::vector<bc::store::Rec<bc::db::MediaItem>> rows;
    for (const auto &m : {a, b, none, other})
        rows.push_back(bc::store::makeRec(m));
    const QList<bc::db::MediaItem> draping = drapingPictures(bc::store::makeList(std::move(rows)), QStringLiteral("tka"));
    ASSERT_EQ(draping.size(), 2);
    // The result is sorted by id: row 1 comes first although row 2 was put in before it.
    EXPECT_EQ(draping[0].id, 1);
    EXPECT_EQ(draping[1].id, 2);
}
