// The table-request grammar: filters, in-lists, select and order parsing.
#include "emailAddress.h"
#include "restQuery.h"
#include "signInGuard.h"
#include "storageService.h"

#include <gtest/gtest.h>

using namespace bc::cloud;

// Calls the parsers, the storage key check, the sign-in guard and the address normaliser directly,
// with no server or database. The filter, select and query parsers fill an output argument and
// answer an error if there is one, so ASSERT_FALSE means success. parseInList works the other way
// round: it answers the items, or nothing when the text is refused. The guard takes its clock from
// the test, so waiting is done by moving a number.
TEST(RestQuery, InListItemsKeepQuotedCommasParenthesesAndQuotes)
{
    struct Case {
        QString text;
        std::optional<QStringList> items;
    } cases[] = {
        {"a,b,c", QStringList{"a", "b", "c"}},
        {R"("a,b","c)d",e)", QStringList{"a,b", "c)d", "e"}},
        {R"("say \"hi\"","back\\slash")", QStringList{R"(say "hi")", R"(back\slash)"}},
        {"", QStringList{}},
        {R"("open)", std::nullopt},
        {R"("a"b)", std::nullopt},
        // Bare items need quotes only for the list's own marks; a quote inside is kept as is.
        {R"(ab"c,d)", QStringList{R"(ab"c)", "d"}},
        {R"(x.y,12:30,a""b)", QStringList{"x.y", "12:30", R"(a""b)"}},
        {R"(a,,"")", QStringList{"a", "", ""}},
    };
    // Empty text is an empty list, while a,,"" has three items, two of them empty. A quoted item
    // must be closed and then followed by a comma or the end.
    for (const Case &c : cases) {
        auto got = parseInList(c.text);
        // Comparing has_value() first, and fatally, keeps both dereferences below valid.
        ASSERT_EQ(got.has_value(), c.items.has_value()) << c.text.toStdString();
        if (got) {
            EXPECT_EQ(*got, *c.items) << c.text.toStdString();
        }
    }
}

TEST(RestQuery, FiltersParseOperatorsAndRefuseTheRest)
{
    Filter f;
    // Only the first dot separates the operator from its value; later dots and commas belong to
    // the value.
    ASSERT_FALSE(parseFilter("id", "eq.a.b,c", &f));
    EXPECT_EQ(f.op, "eq");
    EXPECT_EQ(f.value, "a.b,c");
    // The not. prefix only sets the flag, and the rest is read as usual; the comma inside the
    // quotes does not split the item.
    ASSERT_FALSE(parseFilter("id", "not.in.(x,\"y,z\")", &f));
    EXPECT_TRUE(f.negate);
    EXPECT_EQ(f.list, (QStringList{"x", "y,z"}));
    ASSERT_FALSE(parseFilter("signup_utm_source", "is.null", &f));
    EXPECT_EQ(f.value, "null");

    // In order: an unknown operator, no value, a list without parentheses, a word that is does not
    // take, a column with a dot, one with a semicolon, and an unclosed quote.
    const QPair<QString, QString> refused[] = {
        {"id", "eqq.1"}, {"id", "eq"}, {"id", "in.a,b"}, {"id", "is.maybe"},
        {"workspaces.name", "eq.x"}, {"id;drop", "eq.1"}, {"id", "in.(\"a)"},
    };
    for (const auto &[col, text] : refused) {
        auto e = parseFilter(col, text, &f);
        ASSERT_TRUE(e.has_value()) << col.toStdString() << "=" << text.toStdString();
        EXPECT_EQ(e->code, "PGRST100");
    }
}

TEST(RestQuery, SelectOrderAndPaging)
{
    RestQuery q;
    const QList<QPair<QString, QString>> query = {
        {"select", "workspace_id,role,workspaces(id,name)"},
        {"order", "surgeon_id.asc,updated_at.desc.nullslast"},
        {"limit", "1000"},
        {"offset", "2000"},
        {"on_conflict", "user_id,id"},
        {"user_id", "eq.u1"},
    };
    ASSERT_FALSE(parseRestQuery(query, &q));
    // The comma inside workspaces(id,name) does not split the list, so there are three items and
    // not four.
    ASSERT_EQ(q.select.size(), 3);
    EXPECT_EQ(q.select[2].embed, "workspaces");
    EXPECT_EQ(q.select[2].embedColumns, (QStringList{"id", "name"}));
    ASSERT_EQ(q.order.size(), 2);
    EXPECT_TRUE(q.order[1].desc);
    EXPECT_EQ(q.order[1].nulls, 2);
    EXPECT_EQ(*q.limit, 1000);
    EXPECT_EQ(*q.offset, 2000);
    EXPECT_EQ(q.onConflict, (QStringList{"user_id", "id"}));
    // Of the six parameters only user_id is a column filter; the other five names are taken by the
    // grammar.
    ASSERT_EQ(q.filters.size(), 1);

    // Each pair is parsed as a query of its own, so one refusal cannot hide another being
    // accepted.
    for (const auto &bad : QList<QPair<QString, QString>>{{"limit", "-1"}, {"order", "id.sideways"}, {"select", "id,(x)"},
                                                          {"select", "a:b"}, {"on_conflict", "id;x"}}) {
        EXPECT_TRUE(parseRestQuery({bad}, &q).has_value()) << bad.first.toStdString() << "=" << bad.second.toStdString();
    }
}

TEST(RestQuery, WideColumnListsAreRefusedBeforeAnySql)
{
    // The same name is repeated n times, so the limit counts entries, not distinct columns.
    auto names = [](int n, const QString &name) { return QStringList(n, name).join(QLatin1Char(',')); };
    QList<SelectItem> items;
    EXPECT_FALSE(parseSelect(names(250, "id"), &items));
    EXPECT_TRUE(parseSelect(names(251, "id"), &items));
    // The 250 embedded names would fit by themselves, but the id beside them takes the total over
    // the limit.
    EXPECT_TRUE(parseSelect("id,workspaces(" + names(250, "name") + ")", &items)) << "embedded columns count as well";
    RestQuery q;
    EXPECT_TRUE(parseRestQuery({{"columns", names(251, "id")}}, &q));
}

TEST(RestQuery, PreferTokensFromSeveralHeaders)
{
    // Tokens are gathered across both header values, and the space after the comma is not part of
    // a token.
    const Prefer p = parsePrefer({"resolution=merge-duplicates, return=representation", "count=exact"});
    EXPECT_EQ(p.resolution, "merge-duplicates");
    EXPECT_TRUE(p.representation);
    EXPECT_TRUE(p.countExact);
}

TEST(StorageKeys, FormRefusesEscapesAndEmptySegments)
{
    // Dots are refused only as a whole segment, so a..b passes. A segment may have 255 bytes.
    for (const QString &ok : {QStringLiteral("u1/p/procedure/1_a.png"), QStringLiteral("ws/w1/x/y.mp4"), QStringLiteral("u1/a..b/c"),
                             QStringLiteral("u1/") + QString(255, QLatin1Char('x'))})
        EXPECT_FALSE(keyFormError(ok).has_value()) << ok.toStdString();
    // The last key has just 128 characters in its long segment, but each takes 2 bytes in UTF-8,
    // which makes 256, one over the limit.
    for (const QString &bad : {QStringLiteral(""), QStringLiteral("/u1/a"), QStringLiteral("u1/../u2/a"), QStringLiteral("u1//a"),
                               QStringLiteral("u1/./a"), QStringLiteral("u1/a/"), QStringLiteral("u1\\..\\a"), QStringLiteral("u1/a\nb"),
                               QStringLiteral("u1/") + QString(256, QLatin1Char('x')), QStringLiteral("u1/") + QString(128, QChar(0xe9))})
        EXPECT_TRUE(keyFormError(bad).has_value()) << bad.toStdString();
}

TEST(SignInGuard, CountsPerAddressAndClientAndForgetsOldEntries)
{
    qint64 now = 1000;
    // The guard reads the time through a reference to now, so changing the variable moves its
    // clock at once.
    SignInGuard guard(SignInGuard::Limits{3, 5, 300, 60, 1}, [&] { return now; });
    for (int i = 0; i < 3; ++i) guard.noteFailure("owner@x", "stranger");
    EXPECT_TRUE(guard.locked("owner@x", "stranger"));
    // The lock is on the pair of address and client, so the owner can still sign in from another
    // device while a stranger is locked out.
    EXPECT_FALSE(guard.locked("owner@x", "owner-device"));
    // Three failures plus these two make five for this client, which reaches its cap even for an
    // address it has never tried.
    for (int i = 0; i < 2; ++i) guard.noteFailure(QString("other%1@x").arg(i), "stranger");
    EXPECT_TRUE(guard.locked("fresh@x", "stranger")) << "the per-client cap spans addresses";

    // The answer is the number of seconds still to wait, and 0 means the slot was taken.
    EXPECT_EQ(guard.takeMailSlot("recovery:owner@x"), 0);
    EXPECT_EQ(guard.takeMailSlot("recovery:owner@x"), 60);
    now += 30;
    // 60 - 30 = 30: the refused request in between did not start the wait again.
    EXPECT_EQ(guard.takeMailSlot("recovery:owner@x"), 30);

    EXPECT_GT(guard.trackedEntries(), 0);
    // The clock now stands 331 seconds after the failures, past the 300 they are kept.
    now += 301;
    EXPECT_FALSE(guard.locked("owner@x", "stranger"));
    EXPECT_EQ(guard.trackedEntries(), 0) << "entries must expire";
}

TEST(SignInGuard, SignUpsAreCountedPerClientAndPerAddress)
{
    qint64 now = 1000;
    SignInGuard::Limits limits;
    limits.signUpsPerClient = 3;
    limits.signUpsPerAddress = 2;
    limits.signUpWindowSecs = 600;
    SignInGuard guard(limits, [&] { return now; });
    // The addresses all differ, so only the client's limit of 3 fills up here.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(guard.takeSignUpSlot(QString("new%1@x.test").arg(i), "flooder"), 0);
    EXPECT_EQ(guard.takeSignUpSlot("new3@x.test", "flooder"), 600);
    // The refused attempt just before did not use up a slot of this address: two other clients
    // still get one each, and only the fourth client meets the limit of 2.
    EXPECT_EQ(guard.takeSignUpSlot("new3@x.test", "neighbour"), 0);
    EXPECT_EQ(guard.takeSignUpSlot("new3@x.test", "third"), 0);
    EXPECT_GT(guard.takeSignUpSlot("new3@x.test", "fourth"), 0) << "one address tried from many clients";
    now += 601;
    EXPECT_EQ(guard.takeSignUpSlot("new4@x.test", "flooder"), 0);
}

TEST(EmailAddress, NormalisedOnceAndControlCharactersRefused)
{
    using P = EmailAddress::Problem;
    // Spaces at the ends are trimmed, but a tab inside is refused. An e followed by a combining
    // accent must become the same single character as a typed é, or one person could hold two
    // accounts. The zero-width joiner is invisible and is reported as a control character.
    struct Case {
        QString raw;
        QString text;  // expected normal form when accepted
        P strict;
    } cases[] = {
        {"  Ann.Surgeon@Example.TEST ", "ann.surgeon@example.test", P::None},
        {QString("Ren") + QChar(0xe9) + "@x.test", QString("ren") + QChar(0xe9) + "@x.test", P::None},
        {QString("rene") + QChar(0x301) + "@x.test", QString("ren") + QChar(0xe9) + "@x.test", P::None},
        {"ann+tag@sub.example.test", "ann+tag@sub.example.test", P::None},
        {QString("ann") + QChar(0) + "x@x.test", {}, P::ControlCharacter},
        {QString("ann@x.test") + QChar(0), {}, P::ControlCharacter},
        {QString("ann	@x.test"), {}, P::ControlCharacter},
        {QString("ann") + QChar(0x200d) + "@x.test", {}, P::ControlCharacter},
        {"a@b", {}, P::Format},
        {"x@x.test.", {}, P::Format},
        {"x@x..test", {}, P::Format},
        {"x.@x.test", {}, P::Format},
        {"x@-x.test", {}, P::Format},
        {"x@x.123", {}, P::Format},
        {QString(65, QChar('l')) + "@x.test", {}, P::Format},
    };
    for (const Case &c : cases) {
        const EmailAddress strict = normaliseEmail(c.raw, true);
        EXPECT_EQ(strict.problem, c.strict) << c.raw.toStdString();
        if (c.strict == P::None) {
            EXPECT_EQ(strict.text, c.text) << c.raw.toStdString();
        }
        // Sign-in and reset mail read the same text, only without the shape check.
        const EmailAddress loose = normaliseEmail(c.raw, false);
        // Both modes must agree on control characters. For addresses with a bad shape nothing more
        // is required of the loose mode.
        EXPECT_EQ(loose.problem == P::ControlCharacter, c.strict == P::ControlCharacter) << c.raw.toStdString();
        if (c.strict == P::None) {
            EXPECT_EQ(loose.text, c.text);
        }
    }
}
