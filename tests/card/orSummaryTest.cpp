#include "card/orSummary.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

using namespace bc::card;

TEST(OrProgress, CountsAndPercent)
{
    const struct {
        QSet<int> checked;
        int total;
        OrProgress expected;
    } cases[] = {
        {{}, 0, {0, 0, 0}},
        {{0, 2}, 3, {2, 3, 67}},
        {{1}, 3, {1, 3, 33}},
        {{0, 1, 2}, 3, {3, 3, 100}},
        {{0}, 8, {1, 8, 13}},           // 12.5 rounds up
        {{0, 1, 2}, 200, {3, 200, 2}},  // 1.5 rounds up
        {{5, -1, 3}, 3, {0, 3, 0}},     // ticks that name no step do not count
        {{7}, 0, {0, 0, 0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(orProgress(c.checked, c.total), c.expected) << c.total;
}

TEST(OrSummary, PositionAndTourniquetRows)
{
    EXPECT_EQ(orPositionLabel(QString()), QString());
    EXPECT_EQ(orPositionLabel(QStringLiteral("Beach Chair")), QStringLiteral("Beach Chair"));
    EXPECT_EQ(orPositionLabel(QStringLiteral("custom_1700000000000001")), QStringLiteral("Custom Position"));

    EXPECT_EQ(orTourniquetText(false, QStringLiteral("sterile")), QStringLiteral("No Tourniquet"));
    EXPECT_EQ(orTourniquetText(true, QString()), QStringLiteral("Tourniquet"));
    EXPECT_EQ(orTourniquetText(true, QStringLiteral("sterile")), QStringLiteral("Tourniquet — Sterile"));
    EXPECT_EQ(orTourniquetText(true, QStringLiteral("non-sterile")), QStringLiteral("Tourniquet — Non-sterile"));
}

QJsonObject record(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

QStringList shown(const QList<PostOpTile> &tiles)
{
    QStringList out;
    for (const PostOpTile &t : tiles)
        out << t.label + u'=' + t.value;
    return out;
}

TEST(OrSummary, PostOpTilesMergeKeysByLetterCase)
{
    const struct {
        const char *postop;
        QStringList expected;
    } cases[] = {
        {"{}", {}},
        {R"({"weightbearing": "", "brace": "  "})", {}},
        // Known boxes in the tab's order and with the OR labels, other keys as stored after them.
        {R"({"zeta": "z", "notes": "n", "imaging": "XR at 2 wk", "followup": "2 wk", "DVT": "ASA", "PT": "day 1",
             "Dressings": "Aquacel", "brace": "hinged", "weightbearing": "WBAT"})",
         {"Weight Bearing=WBAT", "Brace=hinged", "Physical Therapy=day 1", "DVT Prophylaxis=ASA", "Follow-up=2 wk",
          "Dressings=Aquacel", "imaging=XR at 2 wk", "notes=n", "zeta=z"}},
        // One entry per letter-case group: the first key wins unless it is empty and a later is not.
        {R"({"PT": "day 1", "pt": "day 2"})", {"Physical Therapy=day 1"}},
        {R"({"DVT": "", "dvt": "enoxaparin"})", {"dvt=enoxaparin"}},
        {R"({"Brace": "", "brace": ""})", {}},
        // Odd stored values: numbers shown, lists and records left out.
        {R"({"followup": 6, "brace": ["x"], "DVT": {"a": 1}})", {"Follow-up=6"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shown(postOpTiles(record(c.postop))), c.expected) << c.postop;
}

} // namespace
