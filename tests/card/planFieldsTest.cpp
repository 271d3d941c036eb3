// Pearl entries by content (keys, finding an entry again after the list changed) and the post-op
// record's boxes.
#include "card/pearls.h"
#include "card/postOpFields.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace bc::card;

namespace {

// Lets the tests write lists as JSON text. Text that does not parse, or is not an array, gives an
// empty list.
QJsonArray list(const char *json) { return QJsonDocument::fromJson(json).array(); }

} // namespace

TEST(PearlEntries, ContentKeyReadsAMissingTypeAsPearl)
{
    // The key is the type and text as a JSON array, so three stored forms of the same pearl, with
    // a type, without one and as bare text, share one key.
    const QString pearl = pearlContentKey(QJsonObject{{"type", "pearl"}, {"text", "Protect the MCL"}});
    EXPECT_EQ(pearl, QStringLiteral("[\"pearl\",\"Protect the MCL\"]"));
    EXPECT_EQ(pearlContentKey(QJsonObject{{"text", "Protect the MCL"}}), pearl);
    EXPECT_EQ(pearlContentKey(QJsonValue(QStringLiteral("Protect the MCL"))), pearl);
    EXPECT_NE(pearlContentKey(QJsonObject{{"type", "pitfall"}, {"text", "Protect the MCL"}}), pearl);
    // The stored text is compared as it is: a padded copy is another entry.
    EXPECT_NE(pearlContentKey(QJsonObject{{"type", "pearl"}, {"text", "Protect the MCL "}}), pearl);

    EXPECT_EQ(pearlEntryOf(QJsonValue(QStringLiteral("bare"))), (PearlEntry{"pearl", "bare"}));
    EXPECT_EQ(pearlEntryOf(QJsonObject{{"type", "pitfall"}, {"text", "<b>x</b>"}}), (PearlEntry{"pitfall", "<b>x</b>"}));
    // A type that is not text reads as pearl, and a text that is not text reads as empty; neither
    // value is converted.
    EXPECT_EQ(pearlEntryOf(QJsonObject{{"type", 3}, {"text", 4}}), (PearlEntry{"pearl", ""}));
}

TEST(PearlEntries, LocateAfterTheListChanged)
{
    // The list as it was when the entry was chosen, the index in that list, the list as it is now,
    // and the expected index in the new list, or -1 when the entry cannot be told for certain.
    struct Case {
        const char *name;
        const char *seen;
        int index;
        const char *now;
        int expected;
    };
    const Case cases[] = {
        {"unchanged", R"([{"type":"pearl","text":"a"},{"type":"pitfall","text":"b"}])", 1,
         R"([{"type":"pearl","text":"a"},{"type":"pitfall","text":"b"}])", 1},
        {"moved by an entry added in front", R"([{"text":"a"},{"type":"pitfall","text":"b"}])", 1,
         R"([{"type":"pearl","text":"z"},{"text":"a"},{"type":"pitfall","text":"b"}])", 2},
        {"bare text found as its record", R"(["a"])", 0, R"([{"type":"pearl","text":"a"}])", 0},
        {"text changed elsewhere", R"([{"text":"a"},{"text":"b"}])", 1, R"([{"text":"a"},{"text":"b2"}])", -1},
        {"type changed elsewhere", R"([{"text":"a"}])", 0, R"([{"type":"pitfall","text":"a"}])", -1},
        {"removed elsewhere", R"([{"text":"a"},{"text":"b"}])", 0, R"([{"text":"b"}])", -1},
        {"one of two equal entries, list unchanged", R"([{"text":"a"},{"text":"a"}])", 1,
         R"([{"text":"a"},{"text":"a"}])", 1},
        {"one of two equal entries, list changed", R"([{"text":"a"},{"text":"a"}])", 1,
         R"([{"text":"x"},{"text":"a"},{"text":"a"}])", -1},
        {"two equal entries, one gone elsewhere", R"([{"text":"a"},{"text":"a"}])", 0, R"([{"text":"a"}])", -1},
        {"index out of range", R"([{"text":"a"}])", 3, R"([{"text":"a"}])", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(locatePearl(list(c.now), list(c.seen), c.index), c.expected) << c.name;
}

TEST(PearlEntries, AddAppendsToTheGivenList)
{
    const QJsonArray out = withPearlAdded(list(R"(["old",{"type":"pitfall","text":"b"}])"), "pitfall", "c");
    // Existing entries are carried over as they are: the bare "old" is not turned into a record.
    EXPECT_EQ(out, list(R"(["old",{"type":"pitfall","text":"b"},{"type":"pitfall","text":"c"}])"));
}

TEST(PostOpFields, BoxesTextsAndCarriedKeys)
{
    QStringList keys, labels;
    for (const PostOpBox &b : postOpBoxes()) {
        keys << b.key;
        labels << b.label;
    }
    // These are the keys of the stored record, in mixed letter case. They are matched exactly, so
    // respelling one would leave texts already stored under it out of its box.
    EXPECT_EQ(keys, (QStringList{"weightbearing", "brace", "PT", "DVT", "followup", "Dressings", "imaging"}));
    EXPECT_EQ(labels, (QStringList{"Weight Bearing", "Brace", "Physical Therapy", "DVT Prophylaxis", "Follow-up Schedule",
                                   "Dressings", "Imaging"}));

    const QJsonObject stored = QJsonDocument::fromJson(
                                   R"({"DVT":"Aspirin 81 mg","brace":6,"PT":null,"imaging":["x"],"Custom":"keep me"})")
                                   .object();
    EXPECT_EQ(postOpText(stored, "DVT"), QStringLiteral("Aspirin 81 mg"));
    // A number is shown as text, while null and a list read as empty, as does a missing key.
    EXPECT_EQ(postOpText(stored, "brace"), QStringLiteral("6"));
    EXPECT_EQ(postOpText(stored, "PT"), QString());
    EXPECT_EQ(postOpText(stored, "imaging"), QString());
    EXPECT_EQ(postOpText(stored, "dvt"), QString()); // keys keep their letter case

    const QJsonObject after = withPostOpText(stored, "DVT", "Enoxaparin");
    EXPECT_EQ(after.value("DVT").toString(), QStringLiteral("Enoxaparin"));
    EXPECT_EQ(after.value("Custom").toString(), QStringLiteral("keep me"));
    // Replacing the text of an existing key changes neither the number of keys nor the unknown
    // "Custom" one.
    EXPECT_EQ(after.size(), stored.size());
}
