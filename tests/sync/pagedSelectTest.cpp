// The paged select against a scripted server on loopback: pages until the exact count, a short page,
// the row cap, a page that fails part-way, a count the pages fall short of.
#include "core/config.h"
#include "core/error.h"
#include "support/fixtureHttpServer.h"
#include "support/logCapture.h"
#include "support/testUtil.h"
#include "sync/pagedSelect.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;

namespace {

// What the scripted server does for one case. The rows it holds and the count it claims are set
// separately, so the two can disagree.
struct Served {
    int available = 0;      // rows the table holds
    qint64 claimedCount = -1; // the count the first page reports; -1: none
    int failAtOffset = -1;  // the page at this offset answers 400
};

// One scripted table, the limits of the read, and the result expected. The problem text is only
// the start of the message, because a failed page adds the error's own words after it.
struct Case {
    const char *name;
    Served served;
    int pageRows;
    qint64 rowCap;
    int rows;
    bool complete;
    QList<int> limits; // asked per request, in order
    const char *problem;
};

} // namespace

TEST(PagedSelect, ReadsPagesUpToTheExactCountTheCapOrAShortPage)
{
    // Cases that leave out failAtOffset keep its default of -1, which no request can ask for, so
    // no page fails. With a cap of 7 and pages of 3 the limits are 3, 3 and 1, as the last request
    // is cut to what the cap still allows. Without a count, 6 rows need a third, empty page to
    // show that the table has ended.
    const Case cases[] = {
        {"pages until the count", {7, 7}, 3, kPagedSelectRowCap, 7, true, {3, 3, 3}, ""},
        {"a whole last page stops at the count", {6, 6}, 3, kPagedSelectRowCap, 6, true, {3, 3}, ""},
        {"without a count, a short page ends the read", {6, -1}, 3, kPagedSelectRowCap, 6, true, {3, 3, 3}, ""},
        {"an empty table", {0, 0}, 3, kPagedSelectRowCap, 0, true, {3}, ""},
        {"the default page of 1000 rows", {2500, 2500}, kPagedSelectPageRows, kPagedSelectRowCap, 2500, true, {1000, 1000, 1000}, ""},
        {"pages falling short of the count", {5, 9}, 3, kPagedSelectRowCap, 5, false, {3, 3},
         "t INCOMPLETE read: 5 of 9 rows — skipping deletes"},
        {"the row cap", {10, 10}, 3, 7, 7, false, {3, 3, 1}, "t INCOMPLETE read: 7 of 10 rows — skipping deletes"},
        {"a page failing part-way", {9, 9, 3}, 3, kPagedSelectRowCap, 3, false, {3, 3}, "t page at 3 failed:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::FixtureHttpServer server;
        const Served s = c.served;
        server.setHandler([s](const test::FixtureRequest &req) {
            const QUrlQuery q(QUrl(QString::fromUtf8(req.path)).query());
            const int offset = q.queryItemValue("offset").toInt();
            const int limit = q.queryItemValue("limit").toInt();
            if (offset == s.failAtOffset)
                return test::FixtureResponse::json(400, R"({"code":"XX000","message":"boom"})");
            QJsonArray rows;
            // Each row's id is its position in the table, which lets the check on the result spot
            // a gap, a repeat or a wrong order.
            for (int i = offset; i < std::min(s.available, offset + limit); ++i)
                rows.append(QJsonObject{{"id", QString::number(i)}});
            test::FixtureResponse r = test::FixtureResponse::json(200, QJsonDocument(rows).toJson(QJsonDocument::Compact));
            // The total is given only when the request asks for it. For the first page of 7 rows
            // in pages of 3 the header reads 0-2/7, and the reader takes its count from the part
            // after the slash.
            if (s.claimedCount >= 0 && req.header("prefer").contains("count=exact"))
                r.headers.append({"Content-Range", QStringLiteral("%1-%2/%3").arg(offset).arg(offset + rows.size() - 1).arg(s.claimedCount).toUtf8()});
            return r;
        });
        setConfigOverride(cfg::cloudUrl, server.url().toString()); // the one cloud address the client may reach
        CloudClient client(server.url().toString(), "anon", CloudClient::Options{false, false, true});
        PagedSelectOptions opts;
        opts.label = "t";
        opts.pageRows = c.pageRows;
        opts.rowCap = c.rowCap;
        test::LogCapture logs;
        const PagedSelect read = runTask(pagedSelect(client, RestQuery("t").select("id").order("id"), opts));

        EXPECT_EQ(read.rows.size(), c.rows) << read.problem.toStdString();
        for (int i = 0; i < read.rows.size(); ++i)
            ASSERT_EQ(read.rows[i].toObject().value("id"), QString::number(i)) << "rows in page order, none twice";
        EXPECT_EQ(read.complete, c.complete);
        // A failure is set only when a page itself failed. Stopping at the cap or falling short of
        // the count also leaves the read incomplete, but with no error to pass on.
        EXPECT_EQ(bool(read.failure), s.failAtOffset >= 0);
        if (c.complete) {
            EXPECT_TRUE(read.problem.isEmpty()) << read.problem.toStdString();
        } else {
            EXPECT_TRUE(read.problem.startsWith(QString::fromUtf8(c.problem))) << read.problem.toStdString();
            EXPECT_TRUE(logs.contains("[BrambleSync] " + QString::fromUtf8(c.problem))) << logs.lines().join("\n").toStdString();
        }
        QList<int> limits;
        const QList<test::FixtureRequest> requests = server.requests();
        for (int i = 0; i < requests.size(); ++i) {
            const QUrlQuery q(QUrl(QString::fromUtf8(requests[i].path)).query());
            limits << q.queryItemValue("limit").toInt();
            // Offsets advance by the full page size even when the last limit is smaller: under the
            // cap of 7 the third request asks for one row at offset 6.
            EXPECT_EQ(q.queryItemValue("offset").toInt(), i * c.pageRows);
            EXPECT_EQ(requests[i].header("prefer").contains("count=exact"), i == 0) << "only the first page is counted";
        }
        EXPECT_EQ(limits, c.limits);
    }
    // The override is global, so it is cleared to keep this server's address from reaching later
    // tests.
    clearConfigOverrides();
}

// Two ways for a read to stop early. An error answer from the server is caught and handed back in
// failure, while an exception from beforePage leaves pagedSelect and reaches the caller.
TEST(PagedSelect, AFailedPageKeepsTheClientsErrorAndAnAbandonedReadThrows)
{
    test::FixtureHttpServer server;
    server.setResponse(test::FixtureResponse::json(401, R"({"code":"PGRST301","message":"JWT expired"})"));
    setConfigOverride(cfg::cloudUrl, server.url().toString());
    CloudClient client(server.url().toString(), "anon", CloudClient::Options{false, false, true});
    const PagedSelect read = runTask(pagedSelect(client, RestQuery("t")));
    ASSERT_TRUE(read.failure);
    try {
        // The failure is a stored exception, so it has to be thrown again before its type and
        // status can be looked at.
        std::rethrow_exception(read.failure);
    } catch (const bc::Error &e) {
        EXPECT_EQ(e.status(), 401) << "callers classify the error as the client threw it";
    }

    PagedSelectOptions opts;
    // Called ahead of a page, this hook lets a caller abandon a read. Its exception is not turned
    // into an incomplete result, so an abandoned read cannot be mistaken for a failed page.
    opts.beforePage = [] { throw bc::Error(QStringLiteral("stopped")); };
    EXPECT_THROW(runTask(pagedSelect(client, RestQuery("t"), opts)), bc::Error);
    clearConfigOverrides();
}
