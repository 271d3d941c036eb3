// Presence read into one entry per account (a record speaking for another account is ignored), the
// editors of an entity, and the notice text.
#include "sync/presence.h"
#include "workspaces/presence.h"
#include "workspaces/workspacesState.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;
using namespace bc::workspaces;

namespace {

// Builds one raw presence record. The editing key is present even when nothing is edited, holding
// JSON null, while the email key is left out when the text is empty, so the reader meets both
// kinds of missing value.
QJsonObject meta(const QString &userId, const QString &name, const QJsonValue &editing = QJsonValue(), const QString &email = {})
{
    QJsonObject m{{"phx_ref", userId + name}, {"userId", userId}, {"name", name}, {"editing", editing}};
    if (!email.isEmpty())
        m.insert("email", email);
    return m;
}

// Wraps each record list as {"metas": [...]} under its account key. QJsonObject keeps its keys
// sorted, so the order of the pairs passed in does not reach the reader, and a key given twice
// would keep the later list.
QJsonObject state(const QList<QPair<QString, QJsonArray>> &keys)
{
    QJsonObject s;
    for (const auto &[key, metas] : keys)
        s.insert(key, QJsonObject{{"metas", metas}});
    return s;
}

} // namespace

TEST(PresenceTest, OneEntryPerAccountAndNobodySpeaksForAnother)
{
    // The entity id is a JSON number on purpose, to meet the expectation of the text "42" below.
    const QJsonObject editing{{"entity", "procedure"}, {"entityId", 42}, {"field", "indications"}, {"at", 5000}};
    // u1 has an idle record before an editing one, so taking the first record would lose the
    // claim. u4 has no name but an e-mail; u5 has neither, and its claim has no time, so the 777
    // passed as the current time must fill in.
    const auto entries = presenceEntries(state({
                                             {"u1", {meta("u1", "Ann"), meta("u1", "Ann", editing)}},
                                             {"u2", {meta("u3", "Mallory", editing)}},
                                             {"u4", {meta("u4", "", QJsonValue(), "dee@x.test")}},
                                             {"u5", {meta("u5", "", QJsonObject{{"entity", "procedure"}, {"entityId", "p"}})}},
                                         }),
                                         777);
    // An assertion rather than an expectation, because the lines below index up to entry 2.
    ASSERT_EQ(entries->size(), 3) << "the record under u2 names u3 and is ignored";
    const auto &ann = *(*entries)[0];
    EXPECT_EQ(ann.userId, "u1");
    ASSERT_TRUE(ann.editing) << "of one account's records, the one that is editing";
    EXPECT_EQ(ann.editing->entityId, "42") << "ids are read as text";
    EXPECT_EQ(ann.editing->field, QStringLiteral("indications"));
    EXPECT_EQ(ann.at, 5000);
    EXPECT_EQ((*entries)[1]->name, "dee@x.test") << "no name: the e-mail";
    EXPECT_FALSE((*entries)[1]->editing);
    // The 777 stands in for a claim's missing time only; an entry without any claim keeps 0.
    EXPECT_EQ((*entries)[1]->at, 0);
    EXPECT_EQ((*entries)[2]->name, "Someone");
    EXPECT_EQ((*entries)[2]->editing->at, 777) << "a claim without a time is taken as now";
    EXPECT_FALSE((*entries)[2]->editing->field);
}

TEST(PresenceTest, EditorsOfAnEntityAreTheOtherMembersOnIt)
{
    store::StoreState s;
    s.authUser = store::makeRec(store::AuthUser{"me", "me@x.test", "Me", {}});
    // The entry's own time follows the target's and falls back to 0 without one.
    auto entry = [](const QString &id, const QString &name, std::optional<store::EditingTarget> t) {
        return store::makeRec(store::PresenceEntry{id, name, t, t ? t->at : 0});
    };
    // Each row fails a different condition: "me" is the signed-in member, Cy is on another card
    // and Di has no target. Ann on a field and Bob on the card as a whole both count.
    workspaces::setPresence(s, store::makeList<store::PresenceEntry>({
                                   entry("me", "Me", store::EditingTarget{"procedure", "tka", std::nullopt, 1}),
                                   entry("a", "Ann", store::EditingTarget{"procedure", "tka", QStringLiteral("indications"), 2}),
                                   entry("b", "Bob", store::EditingTarget{"procedure", "tka", std::nullopt, 3}),
                                   entry("c", "Cy", store::EditingTarget{"procedure", "uka", std::nullopt, 4}),
                                   entry("d", "Di", std::nullopt),
                               }));
    const auto editors = editorsOf(s, "procedure", "tka");
    ASSERT_EQ(editors.size(), 2) << "not this member, not another card, not someone who only is present";
    EXPECT_EQ(editingNoticeText(editors), "Ann, Bob are editing this");
    EXPECT_EQ(editingNoticeText({editors[0]}), "Ann is editing this");
    EXPECT_EQ(editingNoticeText({}), "");
}
