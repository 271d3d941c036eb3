// Core pieces every subsystem leans on: error text, the injected clock and the stamps of new ids.
#include "core/clock.h"
#include "core/error.h"
#include "core/idStamp.h"
#include "core/log.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace bc;

TEST(ErrorToText, Rules)
{
    EXPECT_EQ(errorText(QString("  ")), "Unknown error");
    EXPECT_EQ(errorText(QString("x ")), "x");
    EXPECT_EQ(errorText(Error("x ")), "x");
    EXPECT_EQ(errorText(Error("", "42501", 403, "a")), QString::fromUtf8("a — 42501"));
    EXPECT_EQ(errorText(Error("", "42501", 403, "a", " ")), QString::fromUtf8("a — 42501"));
    EXPECT_EQ(errorText(Error("", "42501", 403, "", "Sign in again")), QString::fromUtf8("Sign in again — 42501"));
    EXPECT_EQ(errorText(Error("", "", 0, "a", "b")), QString::fromUtf8("a — b"));
    EXPECT_EQ(errorText(Error(" ", "", 0, " ")), "Unknown error");
    EXPECT_EQ(errorText(Error(""), "Not saved"), "Not saved");
    EXPECT_EQ(errorText(std::runtime_error("disk full")), "disk full");
    EXPECT_EQ(errorText(std::exception_ptr()), "Unknown error");
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), "Unknown error");
    EXPECT_EQ(errorText(std::make_exception_ptr(Error("gone", "removed_elsewhere"))), "gone");
}

TEST(FakeClock, RunsDueTasksInOrderIncludingOnesAddedMeanwhile)
{
    FakeClock clock(1000);
    QStringList ran;
    clock.after(300, [&] { ran << "b"; });
    const TimerId cancelled = clock.after(100, [&] { ran << "never"; });
    clock.after(100, [&] {
        ran << "a";
        clock.after(50, [&] { ran << "a2"; }); // due at 1150, before b
    });
    clock.cancel(cancelled);
    clock.advance(120);
    EXPECT_EQ(ran, QStringList({"a"}));
    EXPECT_EQ(clock.nowMs(), 1120);
    clock.advance(500);
    EXPECT_EQ(ran, QStringList({"a", "a2", "b"}));
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(Clock, InstalledClockIsTheOneUsed)
{
    FakeClock fake(42);
    setClock(&fake);
    EXPECT_EQ(bc::clock().nowMs(), 42);
    setClock(nullptr);
    EXPECT_GT(bc::clock().nowMs(), 1600000000000LL);
}

TEST(IdStamps, NeverRepeatAndSkipTakenOnes)
{
    FakeClock clock(5'000'000'000'000);
    setClock(&clock);
    const qint64 a = nextIdStamp();
    const qint64 b = nextIdStamp();
    clock.set(4'000'000'000'000); // the clock went back
    const qint64 c = nextIdStamp();
    EXPECT_EQ(a, 5'000'000'000'000);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);

    // Ids another device made are passed over; the stamps after them stay fresh.
    clock.set(6'000'000'000'000);
    const QStringList existing{"np_6000000000000", "np_6000000000001"};
    EXPECT_EQ(stampedId("np_", [&](const QString &id) { return existing.contains(id); }), "np_6000000000002");
    EXPECT_EQ(stampedId("np_"), "np_6000000000003");

    // Another clock starts its own run.
    FakeClock other(5'000'000'000'000);
    setClock(&other);
    EXPECT_EQ(nextIdStamp(), 5'000'000'000'000);
    setClock(nullptr);
}

TEST(RedactedLink, KeepsWhereTheLinkLeadsAndHidesEveryValue)
{
    struct Case {
        const char *link, *logged;
    } cases[] = {
        {"bramblecrest://auth/callback?code=4f2a9c81d7", "bramblecrest://auth/callback?code=***"},
        {"bramblecrest://share?token=0123456789abcdef0123456789abcdef", "bramblecrest://share?token=***"},
        {"bramblecrest://auth/callback#access_token=eyJhbGci.x.y&refresh_token=r1&type=magiclink",
         "bramblecrest://auth/callback#access_token=***&refresh_token=***&type=***"},
        {"bramblecrest://join?invite=inv_7a7b&ws=12", "bramblecrest://join?invite=***&ws=***"},
        {"https://user:secret@example.org:8443/a/b?sessiontoken", "https://example.org:8443/a/b?***"},
        {"https://example.org/guide/page#section-2", "https://example.org/guide/page#***"},
        {"bramblecrest://open/card/42", "bramblecrest://open/card/42"},
        {"mailto:someone@example.org", "mailto:someone@example.org"},
        {"not a link at all", "(not a link, 17 characters)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bc::log::redactedLink(c.link).toStdString(), c.logged) << c.link;
}
