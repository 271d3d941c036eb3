// The change feeds against the stand-in on PostgreSQL: an edit on one device reaches another's
// personal channel and gives one debounced pull (a burst too), a batch past 500 events overflows,
// a refreshed token keeps the channel alive past the old token's expiry, the channel comes back
// after the server restarts, and workspace presence shows who edits which field and drops members
// who leave. Tokens and passwords never reach the log.
#include "cloud/cloudFixture.h"

#include "core/config.h"
#include "core/localStorage.h"
#include "store/services.h"
#include "support/logCapture.h"
#include "support/testUtil.h"
#include "sync/cloudClient.h"
#include "sync/presence.h"
#include "workspaces/presence.h"
#include "workspaces/workspacesState.h"
#include "sync/realtime.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;
using namespace bc::workspaces;
using bc::test::runTask;

namespace {

bool waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void pause(int ms)
{
    waitUntil([] { return false; }, ms);
}

QByteArray json(const QJsonValue &v)
{
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact) : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

struct Pull {
    qint64 at = 0;
    ChangeBatch batch;
};

class RealtimeFeedsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        account = f->createAccount("rt");
        ASSERT_FALSE(account.id.isEmpty());
    }
    void TearDown() override
    {
        clearConfigOverrides();
        // Neither the tokens nor the password ever reach the log, whatever happened.
        for (const QString &line : logs.lines()) {
            for (const QString &secret : secrets)
                EXPECT_FALSE(!secret.isEmpty() && line.contains(secret)) << line.toStdString();
        }
    }

    // A client of the cloud at url, which is then the configured cloud (the one its channel may reach).
    std::unique_ptr<CloudClient> clientFor(const QString &url, const QJsonObject &session)
    {
        setConfigOverride(cfg::cloudUrl, url);
        auto c = std::make_unique<CloudClient>(url, QString::fromLatin1(f->anonKey()), CloudClient::Options{false, true, true});
        c->setSession(CloudSession::fromJson(session));
        secrets << session.value("access_token").toString() << session.value("refresh_token").toString() << account.password;
        QObject::connect(c.get(), &CloudClient::sessionChanged, c.get(), [this, raw = c.get()] {
            if (const auto s = raw->session())
                secrets << s->access_token << s->refresh_token;
        });
        return c;
    }
    RealtimePorts portsFor(CloudClient *c) const
    {
        RealtimePorts p;
        p.client = c;
        p.apiKey = QString::fromLatin1(f->anonKey());
        p.random = [] { return 0.0; };
        return p;
    }
    // The personal feed of a second device, recording each pull it asks for.
    void startPersonal(RealtimeFeeds &feeds)
    {
        feeds.startPersonalRealtime(account.id, [this](const QString &id, ChangeBatch batch) {
            EXPECT_EQ(id, account.id);
            pulls.append({QDateTime::currentMSecsSinceEpoch(), batch});
        });
        ASSERT_TRUE(waitUntil([&] { return feeds.live(); }, 15000)) << feeds.diag().stage.toStdString();
        // Joining asks for one pull that looks at everything.
        ASSERT_TRUE(waitUntil([&] { return !pulls.isEmpty(); }, 5000));
        EXPECT_TRUE(pulls.last().batch.wide);
    }
    // Another device of the account writes procedures straight to the cloud.
    void writeProcedures(const QStringList &ids, const QString &url = {})
    {
        QJsonArray rows;
        for (const QString &id : ids)
            rows.append(QJsonObject{{"user_id", account.id}, {"id", id}, {"name", "Procedure " + id}, {"updated_at", "2026-01-01T00:00:00.000Z"}});
        const QByteArray body = json(rows);
        const HeaderList prefer{{"Prefer", "resolution=merge-duplicates"}};
        const HttpResult r = url.isEmpty() ? f->call("POST", "/rest/v1/sync_procedures", body, account.accessToken, prefer)
                                           : httpRequest("POST", QUrl(url + "/rest/v1/sync_procedures"), body,
                                                         {{"apikey", f->anonKey()}, {"Authorization", "Bearer " + account.accessToken.toUtf8()},
                                                          {"Content-Type", "application/json"}, prefer.first()});
        ASSERT_LT(r.status, 300) << r.body.toStdString();
    }
    // Edits from another device, one request each, all sent at once: a loaded machine cannot then
    // spread them past the debounce the test is about.
    void writeProceduresTogether(const QStringList &ids)
    {
        QNetworkAccessManager nam;
        int open = 0;
        QList<int> statuses;
        for (const QString &id : ids) {
            QNetworkRequest req(QUrl(f->baseUrl() + "/rest/v1/sync_procedures"));
            req.setRawHeader("apikey", f->anonKey());
            req.setRawHeader("Authorization", "Bearer " + account.accessToken.toUtf8());
            req.setRawHeader("Content-Type", "application/json");
            req.setRawHeader("Prefer", "resolution=merge-duplicates");
            const QJsonObject row{{"user_id", account.id}, {"id", id}, {"name", "Procedure " + id}, {"updated_at", "2026-01-01T00:00:00.000Z"}};
            QNetworkReply *reply = nam.post(req, json(QJsonArray{row}));
            ++open;
            QObject::connect(reply, &QNetworkReply::finished, reply, [&open, &statuses, reply] {
                statuses << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                reply->deleteLater();
                --open;
            });
        }
        ASSERT_TRUE(waitUntil([&] { return open == 0; }, 20000));
        for (const int status : statuses)
            ASSERT_TRUE(status >= 200 && status < 300) << status;
    }
    static QString unique(const QString &prefix) { return prefix + QUuid::createUuid().toString(QUuid::Id128).left(8); }

    test::TempAppData appData;
    test::LogCapture logs;
    CloudFixture *f = nullptr;
    TestAccount account;
    QList<Pull> pulls;
    QStringList secrets;
};

} // namespace

TEST_F(RealtimeFeedsTest, AnEditOnOneDeviceGivesOneDebouncedPullOnAnother)
{
    auto client = clientFor(f->baseUrl(), account.session);
    RealtimeFeeds feeds(portsFor(client.get()));
    startPersonal(feeds);
    EXPECT_EQ(feeds.diag().stage, "live");
    EXPECT_TRUE(localStorage().getItem(kRealtimeDiagKey).value_or("").contains("\"live\""));
    EXPECT_TRUE(logs.contains("[BrambleRealtime] subscribed — 17 personal tables"));
    pause(2100); // past the debounce's look-back at the joining pull

    // One edit.
    const QString one = unique("one-");
    const qint64 sent = QDateTime::currentMSecsSinceEpoch();
    writeProcedures({one});
    ASSERT_TRUE(waitUntil([&] { return pulls.size() == 2; }, 5000));
    const ChangeBatch &b = pulls[1].batch;
    ASSERT_EQ(b.events.size(), 1);
    EXPECT_EQ(b.events[0].table, "sync_procedures");
    EXPECT_EQ(b.events[0].rec->value("id").toString(), one);
    EXPECT_FALSE(b.wide);
    EXPECT_GE(pulls[1].at - sent, 500) << "never sooner than 500 ms after the event";

    // A burst of ten edits, one request each, right after that pull: they wait until 2 s after it
    // and give one pull with all of them.
    QStringList burst;
    for (int i = 0; i < 10; ++i)
        burst << unique("burst-");
    writeProceduresTogether(burst);
    ASSERT_TRUE(waitUntil([&] { return pulls.size() == 3; }, 5000));
    pause(1500);
    EXPECT_EQ(pulls.size(), 3) << "one pull for the burst";
    // Both ends are read off a millisecond clock, so the gap may read one short of the 2 s it waited.
    EXPECT_GE(pulls[2].at - pulls[1].at, 1999);
    EXPECT_EQ(pulls[2].batch.events.size(), 10);
    EXPECT_TRUE(logs.contains("[BrambleRealtime] change detected → sync_procedures — pulling"));

    // Other accounts' rows never arrive; an overflowing batch asks for a full reload.
    const TestAccount other = f->createAccount("rt-other");
    ASSERT_LT(f->call("POST", "/rest/v1/sync_procedures", json(QJsonObject{{"user_id", other.id}, {"id", unique("x-")}, {"name", "x"}}),
                      other.accessToken).status, 300);
    QStringList many;
    for (int i = 0; i < kMaxBatchEvents + 1; ++i)
        many << unique("many-");
    writeProcedures(many);
    ASSERT_TRUE(waitUntil([&] { return pulls.size() == 4; }, 15000));
    pause(1000);
    ASSERT_EQ(pulls.size(), 4);
    EXPECT_TRUE(pulls[3].batch.overflow);
    EXPECT_EQ(pulls[3].batch.events.size(), kMaxBatchEvents);
    const RemoteChangePlan plan = planRemoteChanges(&pulls[3].batch);
    EXPECT_TRUE(plan.full);
    EXPECT_EQ(plan.reason, "overflow");

    feeds.stopPersonalRealtime();
    EXPECT_FALSE(feeds.live());
    writeProcedures({unique("after-")});
    pause(1000);
    EXPECT_EQ(pulls.size(), 4) << "a stopped feed pulls nothing";
}

TEST_F(RealtimeFeedsTest, ARefreshedTokenKeepsTheChannelPastTheOldTokensExpiry)
{
    // A server whose tokens last 4 s, on the same database.
    CloudServerProcess shortLived;
    CloudOptions opts = f->sameKeys();
    opts.jwtExpirySecs = 4;
    QString err;
    ASSERT_TRUE(shortLived.start(f->dbUrl(), opts, &err)) << err.toStdString();
    setConfigOverride(cfg::cloudUrl, shortLived.baseUrl());
    struct Restore {
        ~Restore() { clearConfigOverrides(); }
    } restore;
    auto client = std::make_unique<CloudClient>(shortLived.baseUrl(), QString::fromLatin1(f->anonKey()), CloudClient::Options{false, true, true});
    runTask(client->signInWithPassword(account.email, account.password));
    secrets << account.password << client->session()->access_token << client->session()->refresh_token;
    QObject::connect(client.get(), &CloudClient::sessionChanged, client.get(), [this, raw = client.get()] {
        if (const auto s = raw->session())
            secrets << s->access_token << s->refresh_token;
    });
    RealtimeFeeds feeds(portsFor(client.get()));
    startPersonal(feeds);

    pause(4500); // the token the channel joined with has expired
    runTask(client->refreshSession());
    EXPECT_TRUE(waitUntil([&] { return logs.contains("[BrambleRealtime] realtime auth refreshed"); }, 2000));
    const QString id = unique("fresh-");
    writeProcedures({id});
    ASSERT_TRUE(waitUntil([&] { return pulls.size() == 2; }, 5000));
    ASSERT_EQ(pulls[1].batch.events.size(), 1);
    EXPECT_EQ(pulls[1].batch.events[0].rec->value("id").toString(), id);
    EXPECT_FALSE(feeds.diag().lastProblem) << "the channel was never refused";
    EXPECT_TRUE(feeds.live());

    // Without a refresh the server refuses the expired token at the next event: the feed refreshes
    // the session itself, joins again and looks at everything it may have missed.
    pause(4500);
    writeProcedures({unique("late-")});
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[BrambleRealtime] personal refreshed the session after the server refused the token"); },
                          5000));
    ASSERT_TRUE(feeds.diag().lastProblem);
    EXPECT_EQ(feeds.diag().lastProblem->stage, "CHANNEL_ERROR");
    ASSERT_TRUE(waitUntil([&] { return feeds.live() && pulls.size() == 3; }, 10000));
    EXPECT_TRUE(pulls[2].batch.wide);
}

TEST_F(RealtimeFeedsTest, TheChannelComesBackAfterTheServerRestarts)
{
    auto server = std::make_unique<CloudServerProcess>();
    QString err;
    ASSERT_TRUE(server->start(f->dbUrl(), f->sameKeys(), &err)) << err.toStdString();
    const QString url = server->baseUrl();
    auto client = clientFor(url, account.session);
    RealtimeFeeds feeds(portsFor(client.get()));
    std::vector<bool> liveSeen;
    const auto unsubscribe = feeds.onRealtimeLive([&](bool live) { liveSeen.push_back(live); });
    startPersonal(feeds);

    server->stop();
    ASSERT_TRUE(waitUntil([&] { return !feeds.live(); }, 5000));
    EXPECT_TRUE(isRealtimeProblem(feeds.diag().stage)) << feeds.diag().stage.toStdString();
    ASSERT_TRUE(feeds.diag().lastProblem);
    server = std::make_unique<CloudServerProcess>();
    ASSERT_TRUE(server->start(f->dbUrl(), f->sameKeys({"--listen", "127.0.0.1:" + QString::number(QUrl(url).port())}), &err))
        << err.toStdString();
    ASSERT_EQ(server->baseUrl(), url);
    ASSERT_TRUE(waitUntil([&] { return feeds.live(); }, 30000)) << feeds.diag().stage.toStdString();
    EXPECT_EQ(liveSeen, (std::vector<bool>{false, true, false, true}));
    // The new subscription looks at everything it may have missed, then hears new edits.
    ASSERT_TRUE(waitUntil([&] { return pulls.size() == 2; }, 5000));
    EXPECT_TRUE(pulls[1].batch.wide);
    pause(2100);
    writeProcedures({unique("back-")});
    ASSERT_TRUE(waitUntil([&] { return pulls.size() == 3; }, 5000));
    EXPECT_EQ(pulls[2].batch.events.size(), 1);
    unsubscribe();
}

TEST_F(RealtimeFeedsTest, PresenceShowsWhoEditsWhichFieldAndDropsThoseWhoLeave)
{
    const TestAccount member = f->createAccount("rt-member");
    // A workspace of the account with the member in it.
    const HttpResult ws = f->call("POST", "/rest/v1/workspaces?select=*",
                                  json(QJsonObject{{"name", "Team"}, {"program_name", ""}, {"owner_id", account.id}}), account.accessToken,
                                  {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    ASSERT_EQ(ws.status, 201) << ws.body.toStdString();
    const QString wsId = ws.json().toObject().value("id").toString();
    const HttpResult inv = f->call("POST", "/rest/v1/workspace_invites?select=token", json(QJsonObject{{"workspace_id", wsId}, {"created_by", account.id}}),
                                   account.accessToken, {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    ASSERT_EQ(inv.status, 201) << inv.body.toStdString();
    ASSERT_EQ(f->call("POST", "/rest/v1/rpc/redeem_workspace_invite", json(QJsonObject{{"p_token", inv.json().toObject().value("token")}}),
                      member.accessToken).status, 200);
    const HttpResult approved = f->call("PATCH", QStringLiteral("/rest/v1/workspace_members?workspace_id=eq.%1&user_id=eq.%2").arg(wsId, member.id),
                                        json(QJsonObject{{"status", "active"}, {"joined_at", "2024-01-01T00:00:00.000Z"}}), account.accessToken);
    ASSERT_LT(approved.status, 300) << approved.body.toStdString();

    auto ownerClient = clientFor(f->baseUrl(), account.session);
    auto memberClient = clientFor(f->baseUrl(), member.session);
    secrets << member.password;
    RealtimeFeeds owner(portsFor(ownerClient.get()));
    RealtimeFeeds other(portsFor(memberClient.get()));
    store::List<store::PresenceEntry> seen = store::emptyList<store::PresenceEntry>();
    QList<ChangeBatch> memberPulls;
    auto start = [&](RealtimeFeeds &feeds, const TestAccount &who, const QString &name, bool record) {
        RealtimeFeeds::WorkspaceStart s;
        s.workspaceId = wsId;
        s.userId = who.id;
        s.name = name;
        s.onChange = [&, record](const QString &, ChangeBatch b) {
            if (record)
                memberPulls << b;
        };
        if (record)
            s.onPresence = [&](store::List<store::PresenceEntry> entries) { seen = entries; };
        feeds.startWorkspaceRealtime(s);
    };
    start(other, member, "Member", true);
    start(owner, account, "Owner", false);
    ASSERT_TRUE(waitUntil([&] { return owner.workspaceJoined() && other.workspaceJoined(); }, 15000));

    // The owner opens the indications of a card: the member sees it within one presence update.
    owner.trackEditingPresence(store::EditingTarget{"procedure", "tka", QStringLiteral("indications"), 1234});
    store::StoreState st;
    st.authUser = store::makeRec(store::AuthUser{member.id, member.email, "Member", {}});
    st.activeScope = "workspace";
    auto editors = [&] {
        workspaces::setPresence(st, seen);
        return editorsOf(st, "procedure", "tka");
    };
    ASSERT_TRUE(waitUntil([&] { return editors().size() == 1; }, 5000));
    const auto e = editors().front();
    EXPECT_EQ(e->userId, account.id);
    ASSERT_TRUE(e->editing);
    EXPECT_EQ(e->editing->field, QStringLiteral("indications"));
    EXPECT_EQ(e->at, 1234);
    EXPECT_EQ(seen->size(), 2) << "both members are present";

    // A workspace edit reaches the member's channel.
    ASSERT_LT(f->call("POST", "/rest/v1/ws_procedures",
                      json(QJsonObject{{"workspace_id", wsId}, {"last_editor_id", account.id}, {"id", unique("wp-")}, {"name", "W"}}),
                      account.accessToken).status, 300);
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(memberPulls.cbegin(), memberPulls.cend(), [](const ChangeBatch &b) {
            return b.tables.contains("ws_procedures");
        });
    }, 15000));

    // The owner leaves: their entry goes.
    owner.stopWorkspaceRealtime();
    ASSERT_TRUE(waitUntil([&] { return editors().empty() && seen->size() == 1; }, 5000));
}
