// Conflicting fields of two versions of a card, and the "add mine under theirs" merge.
#include "formats/overrideMerge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace bc::formats;

namespace {

// Text that does not parse to a JSON object gives an empty object and no error, so a typing slip
// in a literal below shows up as missing fields, not as a parse failure.
QJsonObject obj(const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

TEST(OverrideConflicts, FieldsInOrderThenPearlsThenPostop)
{
    // Each row is judged by content, not by spelling: " Supine " equals "Supine" once trimmed, and
    // glove size "7" against "" is no conflict because one side is blank. Pearls and postop may
    // come as a JSON value or as text holding JSON, and text that is not JSON counts as nothing to
    // conflict with. In the third row the pearls differ in type and order, yet their texts are the
    // same two, so nothing is listed.
    const struct {
        const char *mine;
        const char *theirs;
        QStringList expected;
    } cases[] = {
        {R"({"setup": "Supine", "music": "Jazz", "glove_size": "7"})", R"({"setup": " Supine ", "music": "Rock", "glove_size": ""})", {"music"}},
        {R"({"fluoroscopy": "C-arm", "draping": "a"})", R"({"fluoroscopy": "None", "draping": "b"})", {"draping", "fluoroscopy"}},
        {R"({"pearls": [{"type": "pearl", "text": "b"}, {"text": "a"}]})", R"({"pearls": "[{\"text\": \"a\"}, {\"type\": \"pitfall\", \"text\": \"b\"}]"})", {}},
        {R"({"pearls": [{"text": "a"}]})", R"({"pearls": [{"text": "c"}]})", {"pearls"}},
        {R"({"pearls": [{"text": "a"}]})", R"({"pearls": [{"text": "  "}]})", {}},
        {R"({"postop": {"DVT": "ASA", "PT": ""}})", R"({"postop": "{\"DVT\": \"Lovenox\", \"PT\": \"day 1\"}"})", {"postop"}},
        {R"({"postop": {"DVT": "ASA"}})", R"({"postop": "not json"})", {}},
        {R"({"tourniquet_sterile": "yes"})", "{}", {}},
    };
    // The failing row is known by the two texts in the message, as the loop gives no index.
    for (const auto &c : cases)
        EXPECT_EQ(overrideConflictFields(obj(c.mine), obj(c.theirs)), c.expected) << c.mine << " / " << c.theirs;
    // With no card on one side nothing can conflict.
    EXPECT_TRUE(overrideConflictFields(std::nullopt, obj(R"({"setup": "x"})")).isEmpty());
}

TEST(OverrideAppend, AddsTheIncomingCardUnderTheExistingOne)
{
    const QJsonObject existing = obj(R"({
        "setup": "Supine", "draping": "<p>Prep</p>", "general_notes": "", "operative_note": "Same",
        "music": "Jazz", "glove_size": "", "tourniquet": 0,
        "pearls": [{"type": "pearl", "text": "Protect the nerve"}],
        "postop": {"DVT": "ASA", "PT": ""}, "custom_cpt": ["27447"]})");
    // Pearls arrive here as JSON text while the existing card holds a real list, so the merge has
    // to read both forms.
    const QJsonObject incoming = obj(R"({
        "setup": "Lateral", "draping": "Wide", "general_notes": "New note", "operative_note": "Same",
        "music": " Rock ", "glove_size": "7.5", "tourniquet": 1, "txa_used": true,
        "pearls": "[{\"type\": \"pitfall\", \"text\": \"protect the NERVE \"}, {\"type\": \"pitfall\", \"text\": \"Check pulses\"}]",
        "postop": {"DVT": "Lovenox", "PT": "Day 1", "brace": "  "}, "custom_cpt": ["27447", "27486"]})");
    const QJsonObject m = mergeOverrideAppend(existing, incoming);
    EXPECT_EQ(m.value("setup").toString(), QString::fromUtf8("Supine\n\n———\n\nLateral"));
    EXPECT_EQ(m.value("draping").toString(), QStringLiteral("<p>Prep</p><hr>Wide")) << "an HTML tag joins with a rule";
    EXPECT_EQ(m.value("general_notes").toString(), QStringLiteral("New note"));
    EXPECT_EQ(m.value("operative_note").toString(), QStringLiteral("Same"));
    EXPECT_EQ(m.value("music").toString(), QStringLiteral("Jazz / Rock"));
    EXPECT_EQ(m.value("glove_size").toString(), QStringLiteral("7.5"));
    // Zero is a value and not a blank: the card's 0 wins over the incoming 1, whereas the empty
    // glove size above was filled.
    EXPECT_EQ(m.value("tourniquet").toInt(), 0) << "a flag the card has stays";
    EXPECT_TRUE(m.value("txa_used").toBool()) << "a flag the card lacks is taken";
    const QJsonArray pearls = m.value("pearls").toArray();
    // One pearl plus two incoming makes two, because "protect the NERVE " repeats "Protect the
    // nerve" when case, outer spaces and type are ignored.
    ASSERT_EQ(pearls.size(), 2);
    EXPECT_EQ(pearls.at(1).toObject().value("text").toString(), QStringLiteral("Check pulses"));
    const QJsonObject postop = m.value("postop").toObject();
    EXPECT_EQ(postop.value("DVT").toString(), QStringLiteral("ASA / Lovenox"));
    EXPECT_EQ(postop.value("PT").toString(), QStringLiteral("Day 1"));
    // A postop entry of blanks only is dropped and does not become an empty key.
    EXPECT_FALSE(postop.contains("brace"));
    // The code both lists hold appears once, and the new one follows it.
    EXPECT_EQ(m.value("custom_cpt").toArray(), QJsonArray({"27447", "27486"}));
}

TEST(OverrideAppend, IntoNoCardTakesTheIncomingOne)
{
    const QJsonObject incoming = obj(R"({"setup": "Lateral", "music": "Rock", "tourniquet": 1,
        "pearls": [{"type": "pearl", "text": "a"}], "postop": {"DVT": "ASA"}, "custom_cpt": ["1"]})");
    const QJsonObject m = mergeOverrideAppend(std::nullopt, incoming);
    // Values are compared whole, so lists and objects must come through with the same content and
    // type.
    for (const char *key : {"setup", "music", "tourniquet", "pearls", "postop", "custom_cpt"})
        EXPECT_EQ(m.value(key), incoming.value(key)) << key;
}

} // namespace
