// The pure rules of programs: reading an invite out of pasted text, the invite link, the ages of the
// recent changes, the "Last edited by" line, the row mappers and the order of the program list.
#include "core/config.h"
#include "workspaces/lastEdited.h"
#include "workspaces/workspaceActions.h"
#include "workspaces/workspaceClient.h"

#include <QDateTime>
#include <QJsonArray>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::workspaces;

namespace {

// Holds the digits in both cases, so getting it back unchanged also shows that the parser keeps
// the letter case of a token.
const QString kHex32 = QStringLiteral("0123456789abcdef0123456789ABCDEF");

// Gives epoch milliseconds, the form in which activityAge and lastEditedLabel take the current
// time. The inputs end in Z, so the result does not depend on the time zone of the machine.
qint64 at(const char *iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch(); }

} // namespace

// A bare token is trimmed and must be hexadecimal with at least 16 digits, while the value of a
// link's invite parameter is percent-decoded and otherwise passed through. That is why 15 digits
// alone are refused, yet "short" comes back from a link.
TEST(InviteToken, IsReadFromLinksAndBareTokensOnly)
{
    struct Case {
        QString text;
        std::optional<QString> token;
    };
    // In the last row all 5000 characters are hexadecimal digits, so it can only be refused for
    // its length: there is an upper limit as well as the lower one. In the row before it,
    // "join?invite=" has no scheme, and its punctuation rules it out as a bare token.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {kHex32, kHex32},
        {"  " + kHex32 + "\n", kHex32},
        {"0123456789abcdef", QStringLiteral("0123456789abcdef")},  // 16: the shortest token
        {"0123456789abcde", std::nullopt},                         // 15
        {"0123456789abcdeg", std::nullopt},                        // not hexadecimal
        {"https://example.test/join?invite=" + kHex32, kHex32},
        {"https://example.test/join?x=1&invite=" + kHex32 + "&y=2", kHex32},
        {"bramblecrest://join?invite=" + kHex32, kHex32},
        {"https://example.test/join", std::nullopt},               // the parameter is missing
        {"https://example.test/join?invite=", std::nullopt},
        // A link's value goes to the server as it is (a bound parameter), which tells a bad one.
        {"https://example.test/join?invite=short", QStringLiteral("short")},
        {"https://example.test/join?invite=" + kHex32 + "%27%3B--", kHex32 + "';--"},
        {"join?invite=" + kHex32, std::nullopt},                   // not an absolute address, not a token
        {QString(5000, QLatin1Char('a')), std::nullopt},
    };
    // The failure message is cut to 80 characters so that the 5000-character case does not flood
    // the output.
    for (const Case &c : cases)
        EXPECT_EQ(parseInviteToken(c.text), c.token) << c.text.left(80).toStdString();
}

// The origin is set with a trailing slash and the expected link has a single slash before "join",
// so the builder must not double it. Parsing the link again ties the builder and the parser to the
// same parameter name.
TEST(InviteToken, LinkIsBuiltOnTheProductOriginAndRoundTrips)
{
    setConfigOverride(cfg::productOrigin, QStringLiteral("https://site.example.test/"));
    const QString link = workspaceInviteLink(kHex32);
    EXPECT_EQ(link, "https://site.example.test/join?invite=" + kHex32);
    EXPECT_EQ(parseInviteToken(link), kHex32);
    // EXPECT_EQ does not leave the test, so this runs even after a failed check. With an ASSERT
    // above, a failure would skip it and leave the override in place for the tests that follow.
    clearConfigOverrides();
}

TEST(InviteToken, MessagesCoverEveryCodeAndFallBackToUnknown)
{
    EXPECT_EQ(inviteMessage("invalid_link"), "That does not look like a valid invite link.");
    EXPECT_EQ(inviteMessage("invalid_or_revoked"), "This invite link is no longer valid. Ask the workspace admin for a new one.");
    EXPECT_EQ(inviteMessage("not_signed_in"), "Sign in before opening an invite link.");
    EXPECT_EQ(inviteMessage("unknown"), "Could not join the workspace. Please try again.");
    // "rate_limited" stands for a code without a text of its own. Comparing two calls checks the
    // fallback without repeating the wording.
    EXPECT_EQ(inviteMessage("rate_limited"), inviteMessage("unknown"));
}

TEST(InviteToken, JoinLinksAreRecognisedByTheirPlace)
{
    EXPECT_TRUE(WorkspaceActions::isJoinLink("bramblecrest://join?invite=" + kHex32));
    EXPECT_TRUE(WorkspaceActions::isJoinLink("bramblecrest:join?invite=" + kHex32));
    EXPECT_FALSE(WorkspaceActions::isJoinLink("bramblecrest://auth-callback?code=1"));
    EXPECT_FALSE(WorkspaceActions::isJoinLink("https://join?invite=" + kHex32));
}

// Rounding can carry into the next unit: 11:00:29 is 59 min 31 s back, which rounds to 60 minutes
// and so reads "1h ago", and 23 h 31 min reads "1d ago". Under a minute nothing is rounded up, so
// 59 s stays "just now". A time that cannot be read gives an empty text.
TEST(RecentChanges, AgesAreTheNearestWholeUnit)
{
    const qint64 now = at("2026-03-10T12:00:00.000Z");
    struct Case {
        const char *when;
        QString age;
    };
    const std::vector<Case> cases = {
        {"2026-03-10T12:00:00.000Z", "just now"},
        {"2026-03-10T12:00:30.000Z", "just now"}, // a clock ahead of ours
        {"2026-03-10T11:59:01.000Z", "just now"},  // 59 s
        {"2026-03-10T11:59:00.000Z", "1m ago"},
        {"2026-03-10T11:57:31.000Z", "2m ago"},    // 2 min 29 s
        {"2026-03-10T11:57:29.000Z", "3m ago"},    // 2 min 31 s rounds up
        {"2026-03-10T11:00:31.000Z", "59m ago"},
        {"2026-03-10T11:00:29.000Z", "1h ago"},    // 59.5 min is an hour, not "60m"
        {"2026-03-10T09:31:00.000Z", "2h ago"},
        {"2026-03-09T12:31:00.000Z", "23h ago"},
        {"2026-03-09T12:29:00.000Z", "1d ago"},
        {"2026-03-07T00:00:00.000Z", "4d ago"},    // 3.5 days
        {"not a time", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(activityAge(QString::fromLatin1(c.when), now), c.age) << c.when;
}

// There is no line at all without an editor or when the editor is missing from the roster.
// Otherwise the parts drop out one by one: an empty role removes the role, and an unreadable time
// removes the age, which leaves "Last edited by Bo".
TEST(LastEdited, LineNamesYouMembersWithTheirRoleAndNobodyElse)
{
    const qint64 now = at("2026-03-10T12:00:00.000Z");
    // "u-me" is left out of the roster, so the "you" line has to come from comparing the editor
    // with currentUserId before any roster lookup can refuse it.
    QHash<QString, store::WorkspaceMemberInfo> roster{{"u-ann", {"Ann", "Scrub nurse"}}, {"u-bo", {"Bo", ""}}};
    struct Case {
        std::optional<QString> editor;
        const char *updated;
        std::optional<QString> line;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "2026-03-10T11:00:00Z", std::nullopt},
        {"u-me", "2026-03-10T11:59:30Z", QStringLiteral("Last edited by you · just now")},
        {"u-ann", "2026-03-10T11:55:00Z", QStringLiteral("Last edited by Ann · Scrub nurse · 5 minutes ago")},
        {"u-bo", "2026-03-10T10:59:00Z", QStringLiteral("Last edited by Bo · 1 hour ago")},
        {"u-bo", "2026-03-08T11:00:00Z", QStringLiteral("Last edited by Bo · 2 days ago")},
        {"u-bo", "2026-03-10T11:59:00Z", QStringLiteral("Last edited by Bo · 1 minute ago")},
        {"u-bo", "garbage", QStringLiteral("Last edited by Bo")},
        {"u-gone", "2026-03-10T11:00:00Z", std::nullopt}, // no longer an active member
    };
    for (const Case &c : cases) {
        LastEditedInput in;
        in.editorId = c.editor;
        in.roster = roster;
        in.updatedAt = QString::fromLatin1(c.updated);
        in.nowMs = now;
        in.currentUserId = QStringLiteral("u-me");
        EXPECT_EQ(lastEditedLabel(in), c.line) << c.editor.value_or("none").toStdString() << " " << c.updated;
    }
}

TEST(Rows, UnreadableProgramsAndNamelessMembersGetTheirStandIns)
{
    const WorkspaceSummary pending = summaryFromRow(QJsonObject{
        {"workspace_id", "w1"}, {"role", "member"}, {"status", "pending"}, {"joined_at", QJsonValue()}, {"workspaces", QJsonValue()}});
    EXPECT_EQ(pending.id, "w1");
    EXPECT_EQ(pending.name, "Pending workspace");
    EXPECT_EQ(pending.program_name, "");
    EXPECT_EQ(pending.status, "pending");
    const WorkspaceSummary active = summaryFromRow(QJsonObject{
        {"workspace_id", "w2"}, {"role", "admin"}, {"status", "active"},
        {"workspaces", QJsonObject{{"id", "w2"}, {"name", "Hand"}, {"program_name", "St Elm"}, {"owner_id", "u1"}}}});
    EXPECT_EQ(active.name, "Hand");
    EXPECT_EQ(active.program_name, "St Elm");
    EXPECT_EQ(active.owner_id, "u1");

    EXPECT_EQ(memberFromRow(QJsonObject{{"user_id", "u1"}, {"name", QJsonValue()}}).name, "Unnamed member");
    // A name made of spaces counts as missing, just like null.
    EXPECT_EQ(memberFromRow(QJsonObject{{"user_id", "u1"}, {"name", "  "}}).name, "Unnamed member");
    EXPECT_EQ(memberFromRow(QJsonObject{{"user_id", "u1"}, {"name", "Ann"}, {"clinical_role", QJsonValue()}}).clinicalRole, "");

    // Newest first in, one per entity out, the newest label kept.
    const QJsonArray rows{
        QJsonObject{{"entity", "procedure"}, {"entity_id", "p1"}, {"detail", "TKA (2)"}, {"at", "2026-03-03"}},
        QJsonObject{{"entity", "surgeon"}, {"entity_id", "p1"}, {"detail", "Dr P"}, {"at", "2026-03-02"}},
        QJsonObject{{"entity", "procedure"}, {"entity_id", "p1"}, {"detail", "TKA"}, {"at", "2026-03-01"}},
    };
    // Rows are matched on entity and entity_id together: "p1" is both a procedure and a surgeon,
    // so three rows give two results. The first row seen for a pair wins, which yields the newest
    // label only because the input is sorted newest first.
    const QList<PublishedEntity> published = publishedFromRows(rows);
    // An ASSERT, because the lines below index into the list and must not run when it is shorter.
    ASSERT_EQ(published.size(), 2);
    EXPECT_EQ(published[0].label, "TKA (2)");
    EXPECT_EQ(published[0].at, "2026-03-03");
    EXPECT_EQ(published[1].entity, "surgeon");
}

TEST(Rows, ProgramsSortInLocaleOrder)
{
    std::vector<WorkspaceSummary> list;
    // Plain code point order would put "Hand" before "arthro", "Hand 10" before "Hand 9" and
    // "Ärzte" last. The expected order needs a comparison that looks past case, places accented
    // letters beside their base letters and reads digits as numbers.
    for (const char *n : {"spine", "Ärzte", "Hand 10", "Hand 9", "arthro"}) {
        WorkspaceSummary w;
        w.name = QString::fromUtf8(n);
        list.push_back(w);
    }
    const QLocale before;
    // Fixes the default locale so that the expected order does not hang on the language of the
    // machine. The earlier default is put back before the check.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    sortByName(list);
    QLocale::setDefault(before);
    QStringList names;
    for (const auto &w : list)
        names << w.name;
    EXPECT_EQ(names, QStringList({"arthro", "Ärzte", "Hand 9", "Hand 10", "spine"}));
}
