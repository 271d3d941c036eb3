// Realtime against the real server: channel joins with their bindings, change events only for
// allowed subscribers, presence with forced identity, and removal from a workspace.
#include "cloudTestHelpers.h"

namespace {

// Builds the body of a channel join with two change bindings that share one filter: the table
// asked for, then its media table. The prefix picks the second, so "ws_procedures" is paired with
// ws_media and "sync_procedures" with sync_media. The tests rely on that order when they index the
// bindings in the reply.
QJsonObject joinPayload(const TestAccount &a, const QString &table, const QString &filter, const QString &presenceKey = {})
{
    const QJsonArray bindings{QJsonObject{{"event", "*"}, {"schema", "public"}, {"table", table}, {"filter", filter}},
                              QJsonObject{{"event", "*"}, {"schema", "public"}, {"table", table.startsWith("ws_") ? "ws_media" : "sync_media"},
                                          {"filter", filter}}};
    // The token travels in the join itself, while the socket is opened with just the anon key. One
    // socket can therefore try several joins under different identities.
    return {{"config", QJsonObject{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                                   {"presence", QJsonObject{{"key", presenceKey}}},
                                   {"postgres_changes", bindings},
                                   {"private", false}}},
            {"access_token", a.accessToken}};
}

// Qt's JSON accessors give empty defaults for absent fields, so a reply without a status yields
// "", which matches neither "ok" nor "error" and fails both kinds of check.
QString status(const QJsonObject &reply) { return reply.value("payload").toObject().value("status").toString(); }

// Makes a predicate for waitFor that picks the change event of one row. Table and id are captured
// by copy, so the predicate does not depend on the caller's temporaries.
auto changeOn(const QString &table, const QString &id)
{
    return [table, id](const QJsonObject &f) {
        const QJsonObject data = f.value("payload").toObject().value("data").toObject();
        // The id may sit in the new or the old row image, so an event that carries it in just one
        // of them still matches.
        return f.value("event").toString() == "postgres_changes" && data.value("table").toString() == table &&
               (data.value("record").toObject().value("id").toString() == id || data.value("old_record").toObject().value("id").toString() == id);
    };
}

} // namespace

TEST(CloudRealtime, PersonalChangesReachOnlyTheirOwner)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // The two accounts are made first because their ids form the topics and filters that decide
    // who may hear what.
    const TestAccount a = f.createAccount("rt-a");
    const TestAccount b = f.createAccount("rt-b");
    RealtimeTestClient ca, cb;
    ASSERT_TRUE(ca.open(f.baseUrl(), f.anonKey()));
    ASSERT_TRUE(cb.open(f.baseUrl(), f.anonKey()));

    const QJsonObject ok = ca.join("realtime:brcr-sync-" + a.id, joinPayload(a, "sync_procedures", "user_id=eq." + a.id));
    ASSERT_EQ(status(ok), "ok") << QJsonDocument(ok).toJson().toStdString();
    const QJsonArray bound = ok.value("payload").toObject().value("response").toObject().value("postgres_changes").toArray();
    // Fatal on purpose: the lines below index both entries, and bound[0] is needed again when the
    // event arrives.
    ASSERT_EQ(bound.size(), 2);
    EXPECT_EQ(bound[0].toObject().value("table").toString(), "sync_procedures");
    EXPECT_EQ(bound[1].toObject().value("table").toString(), "sync_media");

    // Joins that would let b see a's rows are refused.
    struct Refused {
        const char *what;
        QString topic;
        QJsonObject payload;
    } refused[] = {
        {"a's topic", "realtime:brcr-sync-" + a.id, joinPayload(b, "sync_procedures", "user_id=eq." + a.id)},
        {"own topic, a's filter", "realtime:brcr-sync-" + b.id, joinPayload(b, "sync_procedures", "user_id=eq." + a.id)},
        {"own topic, no filter", "realtime:brcr-sync-" + b.id, joinPayload(b, "sync_procedures", "")},
        {"no token", "realtime:brcr-sync-" + b.id, QJsonObject{{"config", QJsonObject{}}}},
    };
    // The refused joins run one after another on b's single socket. The valid join further down
    // uses the same socket, so a refusal must not cost b the connection.
    for (const Refused &r : refused) {
        const QJsonObject reply = cb.join(r.topic, r.payload);
        EXPECT_EQ(status(reply), "error") << r.what;
    }
    QJsonObject expiredJoin = joinPayload(b, "sync_procedures", "user_id=eq." + b.id);
    // This token is signed with the server's own secret and names the right user, so its age is
    // the one thing wrong: exp 1000 is 1000 seconds after the start of 1970.
    expiredJoin.insert("access_token", QString::fromLatin1(mintJwt(f.jwtSecret(), QJsonObject{{"sub", b.id}, {"role", "authenticated"}, {"exp", 1000}})));
    const QJsonObject expiredReply = cb.join("realtime:brcr-sync-" + b.id, expiredJoin);
    EXPECT_TRUE(expiredReply.value("payload").toObject().value("response").toObject().value("reason").toString().contains("token"));
    // b has to be subscribed before the rows are written, otherwise its events would be missed and
    // the silence towards a would prove little.
    ASSERT_EQ(status(cb.join("realtime:brcr-sync-" + b.id, joinPayload(b, "sync_procedures", "user_id=eq." + b.id))), "ok");

    // Both write a row with the same id; each hears only their own.
    for (const TestAccount *who : {&a, &b})
        ASSERT_EQ(f.call("POST", "/rest/v1/sync_procedures", toJson(QJsonObject{{"user_id", who->id}, {"id", "rt1"}, {"name", "x"}}), who->accessToken).status, 201);
    const QJsonObject ev = ca.waitFor(changeOn("sync_procedures", "rt1"));
    ASSERT_FALSE(ev.isEmpty());
    const QJsonObject payload = ev.value("payload").toObject();
    // The event must name the binding it matched, by the id handed out in the join reply. Just the
    // sync_procedures binding applies, so the list holds one id and not the one for sync_media.
    EXPECT_EQ(payload.value("ids").toArray(), QJsonArray{bound[0].toObject().value("id")});
    EXPECT_EQ(payload.value("data").toObject().value("type").toString(), "INSERT");
    EXPECT_EQ(payload.value("data").toObject().value("record").toObject().value("user_id").toString(), a.id);
    // Waiting for b's event first shows that b's row has passed through the feed before a's
    // silence is judged below.
    EXPECT_FALSE(cb.waitFor(changeOn("sync_procedures", "rt1")).isEmpty());
    ca.drain(300);
    // Both rows have id "rt1", so this relies on the earlier waitFor having taken a's own event
    // out of the pending frames. The zero timeout looks at what has been collected without waiting
    // again.
    EXPECT_TRUE(ca.waitFor(changeOn("sync_procedures", "rt1"), 0).isEmpty()) << "a heard b's row";

    // A table outside the bindings is not delivered; a soft delete arrives as an update.
    ASSERT_EQ(f.call("POST", "/rest/v1/sync_surgeons", toJson(QJsonObject{{"user_id", a.id}, {"id", "s1"}, {"name", "x"}}), a.accessToken).status, 201);
    ASSERT_EQ(f.call("PATCH", "/rest/v1/sync_procedures?id=eq.rt1", toJson(QJsonObject{{"deleted", true}}), a.accessToken).status, 204);
    const QJsonObject upd = ca.waitFor(changeOn("sync_procedures", "rt1"));
    EXPECT_EQ(upd.value("payload").toObject().value("data").toObject().value("type").toString(), "UPDATE");
    EXPECT_TRUE(upd.value("payload").toObject().value("data").toObject().value("record").toObject().value("deleted").toBool());
    // The surgeon row was written before the patch, and the patch's event is already here, so no
    // further wait is given.
    EXPECT_TRUE(ca.waitFor(changeOn("sync_surgeons", "s1"), 0).isEmpty());

    // Heartbeat.
    ca.send("phoenix", "heartbeat", {}, "hb1");
    // The reply is found by its ref, which the server must echo from the request.
    EXPECT_EQ(status(ca.waitFor([](const QJsonObject &fr) { return fr.value("ref").toString() == "hb1"; })), "ok");
}

TEST(CloudRealtime, WorkspacePresenceAndRemoval)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount owner = f.createAccount("rtw-owner");
    // The profile name is set here so that it can be told apart from the name the member claims
    // later.
    const TestAccount member = f.createAccount("rtw-member", QJsonObject{{"full_name", "Dr Member"}});
    const TestAccount stranger = f.createAccount("rtw-stranger");
    const QString ws = createWorkspace(f, owner);
    addMember(f, ws, owner, member);
    const QString topic = "realtime:brcr-ws-" + ws;
    const QString filter = "workspace_id=eq." + ws;

    RealtimeTestClient co, cm, cs;
    ASSERT_TRUE(co.open(f.baseUrl(), f.anonKey()) && cm.open(f.baseUrl(), f.anonKey()) && cs.open(f.baseUrl(), f.anonKey()));
    // The stranger's token is valid and the payload has the same shape as the members' joins
    // below; lacking membership is what must get it refused.
    EXPECT_EQ(status(cs.join(topic, joinPayload(stranger, "ws_procedures", filter, stranger.id))), "error");
    ASSERT_EQ(status(co.join(topic, joinPayload(owner, "ws_procedures", filter, owner.id))), "ok");
    ASSERT_EQ(status(cm.join(topic, joinPayload(member, "ws_procedures", filter, member.id))), "ok");
    EXPECT_FALSE(cm.waitFor([](const QJsonObject &fr) { return fr.value("event").toString() == "presence_state"; }).isEmpty());

    // An oversized entry is refused and announced to nobody.
    cm.send(topic, "presence", QJsonObject{{"type", "presence"}, {"event", "track"},
                                           {"payload", QJsonObject{{"name", QString(5000, QLatin1Char('x'))}, {"editing", QJsonValue()}}}}, "big");
    // Matching on the ref "big" ties the error to this entry and not to an earlier reply on the
    // same channel.
    const QJsonObject tooBig = cm.waitFor([](const QJsonObject &fr) { return fr.value("ref").toString() == "big"; });
    EXPECT_EQ(status(tooBig), "error");

    // The member claims to be the owner: the server records the member's own id and profile name.
    cm.send(topic, "presence", QJsonObject{{"type", "presence"}, {"event", "track"},
                                           {"payload", QJsonObject{{"userId", owner.id}, {"name", "The Owner"}, {"editing", QJsonValue()}}}});
    const QJsonObject diff = co.waitFor([](const QJsonObject &fr) { return fr.value("event").toString() == "presence_diff"; });
    ASSERT_FALSE(diff.isEmpty());
    const QJsonObject joins = diff.value("payload").toObject().value("joins").toObject();
    // Exact equality rules out an entry under the owner's id as well as a missing one for the
    // member.
    EXPECT_EQ(joins.keys(), QStringList{member.id});
    const QJsonObject meta = joins.value(member.id).toObject().value("metas").toArray()[0].toObject();
    EXPECT_EQ(meta.value("userId").toString(), member.id);
    EXPECT_EQ(meta.value("name").toString(), "Dr Member");

    // Both members hear a workspace change.
    ASSERT_EQ(f.call("POST", "/rest/v1/ws_procedures", toJson(QJsonObject{{"workspace_id", ws}, {"id", "w1"}, {"name", "x"}}), owner.accessToken).status, 201);
    EXPECT_FALSE(co.waitFor(changeOn("ws_procedures", "w1")).isEmpty());
    EXPECT_FALSE(cm.waitFor(changeOn("ws_procedures", "w1")).isEmpty());

    // Removal closes the member's channel, drops its presence and stops its events.
    ASSERT_EQ(f.call("DELETE", QStringLiteral("/rest/v1/workspace_members?workspace_id=eq.%1&user_id=eq.%2").arg(ws, member.id), {}, owner.accessToken).status, 204);
    EXPECT_FALSE(cm.waitFor([](const QJsonObject &fr) { return fr.value("event").toString() == "phx_error"; }).isEmpty());
    EXPECT_FALSE(cm.waitFor([](const QJsonObject &fr) { return fr.value("event").toString() == "phx_close"; }).isEmpty());
    // The predicate asks for the member's id among the leaves, because a presence_diff may also
    // report joins.
    const QJsonObject left = co.waitFor([&](const QJsonObject &fr) {
        return fr.value("event").toString() == "presence_diff" && fr.value("payload").toObject().value("leaves").toObject().contains(member.id);
    });
    EXPECT_FALSE(left.isEmpty());
    ASSERT_EQ(f.call("POST", "/rest/v1/ws_procedures", toJson(QJsonObject{{"workspace_id", ws}, {"id", "w2"}, {"name", "x"}}), owner.accessToken).status, 201);
    // Once the owner has heard w2, the event has gone through the feed, so the member's silence
    // below is meaningful.
    EXPECT_FALSE(co.waitFor(changeOn("ws_procedures", "w2")).isEmpty());
    cm.drain(300);
    EXPECT_TRUE(cm.waitFor(changeOn("ws_procedures", "w2"), 0).isEmpty());
    // The member's token has not changed since the first join, so this refusal must come from
    // membership being checked again at join time.
    EXPECT_EQ(status(cm.join(topic, joinPayload(member, "ws_procedures", filter, member.id))), "error");
}
