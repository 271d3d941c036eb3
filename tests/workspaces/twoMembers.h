// Two members of one program on its workspace channel, against the stand-in cloud: each with a
// cloud client, the change feeds, a store that takes the channel's presence, and a presence
// coordinator publishing this member's target on the channel (the tests and the bench share it).
#pragma once

#include "cloud/cloudFixture.h"
#include "core/config.h"
#include "store/store.h"
#include "sync/cloudClient.h"
#include "sync/realtime.h"
#include "workspaces/presenceCoordinator.h"
#include "workspaces/workspacesState.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>
#include <memory>

namespace bc::test {

// The condition is tested before the deadline, so one that already holds gives true even with a
// timeout of 0; a false result means it did not hold at the last look.
inline bool spinUntil(const std::function<bool()> &pred, int timeoutMs, int stepMs = 5)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        // Running an event loop, rather than sleeping, lets sockets and timers on this thread
        // deliver what the condition waits for; the single shot ends the turn after stepMs, so by
        // default it is tested again about every 5 ms.
        QEventLoop loop;
        QTimer::singleShot(stepMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Declaration order matters: feeds hold a raw pointer to client, and presence one to feeds, so
// destruction in reverse order drops the users first. Once joined, the member must stay at its
// address, because the presence callback points at its store.
struct WorkspaceMember {
    TestAccount account;
    std::unique_ptr<sync::CloudClient> client;
    std::unique_ptr<sync::RealtimeFeeds> feeds;
    store::Store store;
    std::unique_ptr<workspaces::PresenceCoordinator> presence;
};

class TwoMembers {
public:
    // Empty when all is set up; otherwise what failed.
    QString error;
    // Comes from the server's reply, so it stays empty when the accounts could not be made.
    QString workspaceId;
    WorkspaceMember a;
    WorkspaceMember b;

    explicit TwoMembers(CloudFixture &f) : f_(f)
    {
        a.account = f.createAccount(QStringLiteral("lock-a"));
        b.account = f.createAccount(QStringLiteral("lock-b"));
        if (a.account.id.isEmpty() || b.account.id.isEmpty()) {
            error = QStringLiteral("accounts");
            return;
        }
        // The two headers ask for the inserted row back, and as a single object instead of an
        // array, which is why the id can be read with toObject.
        const HttpResult ws = f.call("POST", "/rest/v1/workspaces?select=*",
                                     json(QJsonObject{{"name", "Team"}, {"program_name", ""}, {"owner_id", a.account.id}}),
                                     a.account.accessToken,
                                     {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
        workspaceId = ws.json().toObject().value("id").toString();
        const HttpResult inv = f.call("POST", "/rest/v1/workspace_invites?select=token",
                                      json(QJsonObject{{"workspace_id", workspaceId}, {"created_by", a.account.id}}),
                                      a.account.accessToken,
                                      {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
        // Redeeming leaves b pending; the PATCH below, sent with the owner's token, makes the
        // membership active.
        const HttpResult joined = f.call("POST", "/rest/v1/rpc/redeem_workspace_invite",
                                         json(QJsonObject{{"p_token", inv.json().toObject().value("token")}}), b.account.accessToken);
        const HttpResult approved =
            f.call("PATCH", QStringLiteral("/rest/v1/workspace_members?workspace_id=eq.%1&user_id=eq.%2").arg(workspaceId, b.account.id),
                   json(QJsonObject{{"status", "active"}, {"joined_at", "2024-01-01T00:00:00.000Z"}}), a.account.accessToken);
        // The four replies are checked together: 201 201 200 403 in the text would point to the
        // approval as the failed call.
        if (ws.status != 201 || inv.status != 201 || joined.status != 200 || approved.status >= 300) {
            error = QStringLiteral("workspace set-up: %1 %2 %3 %4").arg(ws.status).arg(inv.status).arg(joined.status).arg(approved.status);
            return;
        }
        join(a, QStringLiteral("Dr. Avery"));
        join(b, QStringLiteral("Dr. Brook"));
        // Both joins are started before this wait, so the 15 seconds cover the two together.
        if (!spinUntil([&] { return a.feeds->workspaceJoined() && b.feeds->workspaceJoined(); }, 15000))
            error = QStringLiteral("the channel was not joined");
    }
    ~TwoMembers()
    {
        // Stopped before the members go, since store is destroyed ahead of feeds and the presence
        // callback still points at it. feeds is null when set-up ended early.
        for (WorkspaceMember *m : {&a, &b})
            if (m->feeds)
                m->feeds->stopWorkspaceRealtime();
    }

    static QByteArray json(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

private:
    void join(WorkspaceMember &m, const QString &name)
    {
        setConfigOverride(cfg::cloudUrl, f_.baseUrl()); // the configured cloud, which its channel may reach
        m.client = std::make_unique<sync::CloudClient>(f_.baseUrl(), QString::fromLatin1(f_.anonKey()),
                                                       sync::CloudClient::Options{false, true, true});
        m.client->setSession(sync::CloudSession::fromJson(m.account.session));
        sync::RealtimePorts ports;
        ports.client = m.client.get();
        ports.apiKey = QString::fromLatin1(f_.anonKey());
        // A constant in place of randomness keeps whatever the feeds derive from it the same in
        // each run.
        ports.random = [] { return 0.0; };
        m.feeds = std::make_unique<sync::RealtimeFeeds>(ports);
        m.store.set([&](store::StoreState &s) {
            s.activeScope = QStringLiteral("workspace");
            s.activeWorkspaceId = workspaceId;
            s.authUser = store::makeRec(store::AuthUser{m.account.id, m.account.email, name, {}});
        });
        sync::RealtimeFeeds *feeds = m.feeds.get();
        m.presence = std::make_unique<workspaces::PresenceCoordinator>(
            [feeds](std::optional<store::EditingTarget> t) { feeds->trackEditingPresence(t); });
        sync::RealtimeFeeds::WorkspaceStart s;
        s.workspaceId = workspaceId;
        s.userId = m.account.id;
        s.name = name;
        // Change batches are dropped; this set-up carries presence into the store, not row
        // changes.
        s.onChange = [](const QString &, sync::ChangeBatch) {};
        store::Store *st = &m.store;
        s.onPresence = [st](store::List<store::PresenceEntry> entries) {
            st->set([&](store::StoreState &state) { workspaces::setPresence(state, entries); });
        };
        m.feeds->startWorkspaceRealtime(s);
    }
    CloudFixture &f_;
};

} // namespace bc::test
