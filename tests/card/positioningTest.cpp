// The Positioning tab's rules: the stored pick lists merged over the defaults, adding an entry, the
// names of uploaded position pictures, and lists kept in memory when storage fails.
#include "card/positioning.h"
#include "core/localStorage.h"
#include "support/testUtil.h"

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::card;

namespace {

TEST(PositioningOptions, StoredListsMergeOverTheDefaults)
{
    // The expected values below are edited copies of the defaults, so the ASSERT checks stop the
    // test at once if the defaults themselves have moved.
    const PositioningOptions defaults = defaultPositioningOptions();
    ASSERT_EQ(defaults.fluoroscopy, (QStringList{"Mini C-Arm", "Big C-Arm"}));
    ASSERT_EQ(defaults.table_type.size(), 4);
    ASSERT_EQ(defaults.bumps.size(), 5);
    ASSERT_EQ(defaults.extras.size(), 3);

    struct Case {
        const char *name;
        QString json;
        PositioningOptions expected;
    };
    // fluoroscopy is left alone here because the JSON has no such key, while bumps is present but
    // empty: the merge must tell a missing key from an emptied list.
    PositioningOptions noFluoro = defaults;
    noFluoro.table_type = {"A"};
    noFluoro.bumps = {};
    noFluoro.extras = {"X", "Y"};
    // In the last case "Flat" is a text, not a list, so table_type keeps its four defaults, and
    // dropping 3 and null from bumps leaves Foam and Roll.
    PositioningOptions onlyBumps = defaults;
    onlyBumps.bumps = {"Foam", "Roll"};
    const QList<Case> cases = {
        {"missing fluoroscopy takes its default; an emptied list stays empty",
         R"({"table_type":["A"],"bumps":[],"extras":["X","Y"]})", noFluoro},
        {"unreadable JSON gives the defaults", "{not json", defaults},
        {"a JSON value that is not an object gives the defaults", R"(["A"])", defaults},
        {"a list that is not a list takes its default; non-texts are skipped",
         R"({"table_type":"Flat","bumps":["Foam",3,null,"Roll"]})", onlyBumps},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parsePositioningOptions(c.json), c.expected) << c.name;

    // What is written reads back the same.
    EXPECT_EQ(parsePositioningOptions(positioningOptionsJson(noFluoro)), noFluoro);
}

TEST(PositioningOptions, AddingAnEntryTrimsAndRefusesExactDuplicates)
{
    struct Case {
        const char *name;
        QString text;
        bool added;
        QStringList after;
    };
    const QList<Case> cases = {
        {"new entry, trimmed", "  Bean bag  ", true, {"Hip Bump", "bump", "Bean bag"}},
        {"held entry", "Hip Bump", false, {"Hip Bump", "bump"}},
        {"held entry with blanks around it", "  Hip Bump ", false, {"Hip Bump", "bump"}},
        {"another letter case is another entry", "Hip bump", true, {"Hip Bump", "bump", "Hip bump"}},
        {"blank", "   ", false, {"Hip Bump", "bump"}},
    };
    for (const Case &c : cases) {
        // addPickOption edits the list in place, so a fresh one per case keeps an accepted entry
        // from turning up in the next case.
        QStringList list{"Hip Bump", "bump"};
        EXPECT_EQ(addPickOption(list, c.text), c.added) << c.name;
        EXPECT_EQ(list, c.after) << c.name;
    }
}

TEST(PositioningOptions, PickListsNameTheirColumnsAndTexts)
{
    QStringList columns;
    // The comparison is ordered, so this fixes the order of the lists as well as their columns. A
    // column can differ from the key used for lookup: "bumps" is stored under bump_type.
    for (const PickList &l : pickLists())
        columns << l.column;
    EXPECT_EQ(columns, (QStringList{"table_type", "bump_type", "positioning_extras", "fluoroscopy"}));
    EXPECT_EQ(pickList("bumps").emptyOption, QStringLiteral("— No bump —"));
    EXPECT_EQ(pickList("extras").editTitle, QStringLiteral("Edit positioning extras options"));
    EXPECT_THROW(pickList("nope"), Error);
}

TEST(PositionPictures, NamesAndValues)
{
    struct Label {
        QString file;
        QString uploaded;
        QString listed;
    };
    // The uploaded label drops what follows the last dot and turns _ and - into blanks, without
    // trimming: "12_" gives "12 ". The listed name keeps the extension and loses only a leading
    // run of digits with its underscore, so "12_" leaves nothing.
    const QList<Label> labels = {
        {"beach_chair-left.png", "beach chair left", "beach_chair-left.png"},
        {"1700000000000_prone.jpg", "1700000000000 prone", "prone.jpg"},
        {"my.prone.v2.webp", "my.prone.v2", "my.prone.v2.webp"},
        {"noext", "noext", "noext"},
        {"12_", "12 ", ""},
    };
    for (const Label &l : labels) {
        EXPECT_EQ(uploadedPositionLabel(l.file), l.uploaded) << l.file.toStdString();
        EXPECT_EQ(customPositionName(l.file), l.listed) << l.file.toStdString();
    }

    EXPECT_EQ(customPositionValue(42), QStringLiteral("custom_42"));
    EXPECT_EQ(customPositionId("custom_42"), 42);
    // An id needs the prefix at the very start and nothing but digits after it; otherwise the
    // result is empty rather than a number.
    for (const char *other : {"custom_", "custom_4x", "Supine", "", "xcustom_4"})
        EXPECT_FALSE(customPositionId(other)) << other;

    EXPECT_EQ(thumbnailCaption("Knee Arthroscopy — With Leg Holder"), QStringLiteral("Knee Arthroscopy\nWith Leg Holder"));
    EXPECT_TRUE(sterileMarked("sterile"));
    for (const char *v : {"", "non-sterile", "Sterile"})
        EXPECT_FALSE(sterileMarked(v)) << v;
}

class OptionsSourceTest : public ::testing::Test {
protected:
    // The source is one instance for the whole process, so lists held in memory would reach the
    // next test. This runs while appData still exists, as the fixture is destroyed afterwards.
    void TearDown() override
    {
        localStorage().setUnavailableForTests(false);
        PositioningOptionsSource::instance().resetForTests();
    }
    test::TempAppData appData;
};

TEST_F(OptionsSourceTest, AFailedWriteKeepsTheListsInMemoryUntilAWriteSucceeds)
{
    PositioningOptionsSource &source = PositioningOptionsSource::instance();
    int changed = 0;
    // The source outlives this test, but the connection ends with context, which is destroyed
    // before the counter that the lambda refers to.
    QObject context;
    QObject::connect(&source, &PositioningOptionsSource::changed, &context, [&changed] { ++changed; });
    EXPECT_EQ(source.current(), defaultPositioningOptions());

    PositioningOptions edited = defaultPositioningOptions();
    edited.extras = {"Arm sled"};
    localStorage().setUnavailableForTests(true);
    source.save(edited);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(source.current(), edited);

    localStorage().setUnavailableForTests(false);
    // Nothing reached storage, so the edited lists seen above came from memory.
    EXPECT_FALSE(localStorage().getItem(POSITIONING_OPTIONS_KEY));
    // An emptied list makes the second save differ from the first and shows that the emptiness
    // itself is stored.
    edited.fluoroscopy = {};
    source.save(edited);
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(parsePositioningOptions(*localStorage().getItem(POSITIONING_OPTIONS_KEY)), edited);
    EXPECT_EQ(source.current(), edited);
}

TEST_F(OptionsSourceTest, UnreadableStorageReadsAsTheDefaults)
{
    localStorage().setItem(POSITIONING_OPTIONS_KEY, QStringLiteral(R"({"bumps":["Foam"]})"));
    EXPECT_EQ(PositioningOptionsSource::instance().current().bumps, (QStringList{"Foam"}));
    // The lists read a moment ago are no fallback: only a save puts lists in memory, and none was
    // made here.
    localStorage().setUnavailableForTests(true);
    EXPECT_EQ(PositioningOptionsSource::instance().current(), defaultPositioningOptions());
}

} // namespace
