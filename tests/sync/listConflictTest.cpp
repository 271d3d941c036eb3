// Card lists edited on two devices of one account against the stand-in, with a fault proxy between
// one device and the server: a whole-list push whose reply is lost (or whose device is killed while
// the reply is held) is recognised as the device's own on the retry and leaves exactly the edited
// list; a list another device changed since this one last saw it is never silently replaced, and
// the notice says what happened there; a write to a card whose surgeon was deleted elsewhere is
// refused and names what was not saved.
#include "sync/twoDeviceSync.h"

#include "support/faultProxy.h"
#include "support/printers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gmock/gmock.h>

using namespace bc;
using namespace bc::sync;
using bc::test::FaultProxy;
using bc::test::FixtureRequest;
using bc::test::runTask;
using bc::test::stepList;
using bc::test::SyncDevice;
using ::testing::HasSubstr;

namespace {

// One kind of card list, and how a test reads it back.
struct ListKind {
    const char *entity;
    const char *payloadKey;
    const char *table;
    const char *textColumn;
    const char *orderColumn;
};

const ListKind kSteps{"procedure_steps", "steps", "sync_procedure_steps", "step_text", "step_number"};
const ListKind kImplants{"implants", "implants", "sync_implants", "implant_name", "sort_order"};

QJsonArray implantList(const QStringList &names)
{
    QJsonArray out;
    for (int i = 0; i < names.size(); ++i)
        out.append(QJsonObject{{"implant_name", names[i]}, {"size", ""}, {"detail", ""}, {"sort_order", i}});
    return out;
}

class ListConflicts : public bc::test::TwoDeviceSync {
protected:
    void SetUp() override
    {
        TwoDeviceSync::SetUp();
        const TestAccount account = f->createAccount("lists");
        a.account = account;
        b.account = account;
        proxy = std::make_unique<FaultProxy>(quint16(QUrl(f->baseUrl()).port()));
        ASSERT_NE(proxy->port(), 0);
        // Both devices reach the cloud through the proxy: the one address they are allowed to.
        setConfigOverride(cfg::cloudUrl, proxy->baseUrl());
        ready(a, {}, proxy->baseUrl());
        ready(b, {}, proxy->baseUrl());
    }
    void TearDown() override
    {
        dropDevices({&a, &b});
        TwoDeviceSync::TearDown();
        proxy.reset();
    }

    // A card of its own for each case of a test.
    void newCard(const QString &suffix)
    {
        proc = "proc-" + tag + suffix;
        surgeon = "surg-" + tag + suffix;
    }
    // The list's rows as the device keeps them (implants carry their cloud ids into the next push).
    QStringList localList(const ListKind &k) const
    {
        if (k.entity == kSteps.entity)
            return localSteps();
        QStringList out;
        for (const db::Implant &i : db::getImplants(proc, surgeon))
            out << i.implant_name;
        return out;
    }
    QJsonArray payloadOf(const ListKind &k, const QStringList &texts) const
    {
        if (k.entity == kSteps.entity)
            return stepList(texts);
        // Items this device already holds keep their cloud ids, as the store sends them.
        QHash<QString, QString> cloudIds;
        for (const db::Implant &i : db::getImplants(proc, surgeon))
            cloudIds.insert(i.implant_name, i.cloud_id.value_or(QString()));
        QJsonArray out = implantList(texts);
        for (qsizetype i = 0; i < out.size(); ++i) {
            QJsonObject item = out[i].toObject();
            if (!cloudIds.value(texts[i]).isEmpty())
                item.insert("cloud_id", cloudIds.value(texts[i]));
            out[i] = item;
        }
        return out;
    }
    void queueList(SyncDevice &d, const ListKind &k, const QStringList &texts)
    {
        queue(d, k.entity, card(k.payloadKey, payloadOf(k, texts)));
    }
    // The card's live rows in the cloud, in their order.
    QStringList cloudList(const ListKind &k) const
    {
        const HttpResult r = f->call("GET",
                                     QStringLiteral("/rest/v1/%1?select=*&procedure_id=eq.%2&surgeon_id=eq.%3&deleted=eq.false&order=%4.asc,id.asc")
                                         .arg(k.table, proc, surgeon, k.orderColumn),
                                     {}, a.account.accessToken);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        QStringList out;
        for (const QJsonValue &v : r.json().toArray())
            out << v.toObject().value(k.textColumn).toString();
        return out;
    }
    // The card as it stood a minute ago: its rows stamped a minute back, past any slack on the stamps.
    void ageCard(const ListKind &k)
    {
        sql(QStringLiteral("SET session_replication_role = replica; UPDATE %1 SET updated_at = updated_at - interval '1 minute' "
                           "WHERE user_id = '%2' AND procedure_id = '%3'; RESET session_replication_role")
                .arg(k.table, a.account.id, proc));
    }
    // The card with its first list on both devices, pulled at once or a minute after it was written.
    void seedCard(const ListKind &k, const QStringList &texts, bool aMinuteLater = true)
    {
        use(a);
        queueStructure(a);
        queueList(a, k, texts);
        drainAll(a);
        ASSERT_EQ(db::getOutboxPendingCount(), 0);
        if (aMinuteLater)
            ageCard(k);
        pull(a);
        use(b);
        pull(b);
        ASSERT_EQ(localList(k), texts);
    }
    // Both devices pull and hold exactly this list, as the cloud does.
    void expectEverywhere(const ListKind &k, const QStringList &texts)
    {
        EXPECT_EQ(cloudList(k), texts);
        use(a);
        pull(a);
        EXPECT_EQ(localList(k), texts) << "device A";
        use(b);
        pull(b);
        EXPECT_EQ(localList(k), texts) << "device B";
    }
    static FaultProxy::Fault onPushTo(const FixtureRequest &req, const ListKind &k, FaultProxy::Fault fault)
    {
        return req.method == "POST" && req.path.startsWith(QByteArray("/rest/v1/") + k.table) ? fault : FaultProxy::Fault::None;
    }

    SyncDevice a, b;
    std::unique_ptr<FaultProxy> proxy;
};

} // namespace

TEST_F(ListConflicts, AWholeListPushWhoseReplyIsLostIsRecognisedOnTheRetry)
{
    struct Case {
        ListKind kind;
        QStringList before, after;
    };
    const QList<Case> cases{
        {kSteps, {"Incise", "Retract", "Close"}, {"Incise", "Protect the nerve", "Retract", "Close"}},
        {kImplants, {"Plate", "Screw"}, {"Plate"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind.entity);
        newCard(c.kind.payloadKey);
        seedCard(c.kind, c.before);

        // The cloud commits the edit, but its reply never comes back (nor the client's own resend).
        use(a);
        queueList(a, c.kind, c.after);
        const ListKind kind = c.kind;
        proxy->setRule([kind](const FixtureRequest &req) { return onPushTo(req, kind, FaultProxy::Fault::DropReply); });
        runTask(a.drain->runOutboxTick());
        proxy->setRule({});
        ASSERT_GE(proxy->dropped(), 1);
        ASSERT_EQ(db::getOutboxPendingCount(), 1) << "the edit waits for its retry";

        fake.advance(60'000);
        drainAll(a);
        EXPECT_EQ(db::getOutboxPendingCount(), 0);
        EXPECT_TRUE(a.notices.isEmpty()) << a.notices.join('\n').toStdString();
        expectEverywhere(c.kind, c.after);
        EXPECT_TRUE(b.notices.isEmpty()) << b.notices.join('\n').toStdString();
    }
}

TEST_F(ListConflicts, ADeviceKilledWhileTheReplyIsHeldRetriesFromItsOutboxOnRestart)
{
    newCard("kill");
    seedCard(kSteps, {"Incise", "Retract", "Close"});

    use(a);
    queueList(a, kSteps, {"Incise", "Protect the nerve", "Retract", "Close"});
    proxy->setRule([](const FixtureRequest &req) { return onPushTo(req, kSteps, FaultProxy::Fault::HoldReply); });
    a.drain->drainSoon();
    const QDeadlineTimer deadline(30'000);
    while (proxy->held() == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(proxy->held(), 1) << "the cloud committed the push and its reply is held";

    killAndRestart(a, proxy->baseUrl());
    proxy->setRule({});
    ASSERT_EQ(db::getOutboxPendingCount(), 1) << "the edit is still queued after the restart";
    drainAll(a);
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
    EXPECT_TRUE(a.notices.isEmpty()) << a.notices.join('\n').toStdString();
    expectEverywhere(kSteps, {"Incise", "Protect the nerve", "Retract", "Close"});
}

TEST_F(ListConflicts, AListChangedOnAnotherDeviceSecondsEarlierIsNeverReplacedAndTheNoticeSaysWhatHappened)
{
    struct Case {
        const char *name;
        QStringList byA;
        QString told;
        bool aMinuteLater = false; // B pulled a minute before A's edit, not moments before
    };
    const QStringList seen{"Incise", "Close"};
    const QList<Case> cases{
        {"added", {"Incise", "A-second", "Close"}, itemAddedMessage("sync_procedure_steps")},
        {"changed", {"Incise", "Close with sutures"}, itemChangedMessage("sync_procedure_steps")},
        {"removed", {"Close"}, itemRemovedMessage("sync_procedure_steps")},
        {"moved", {"Close", "Incise"}, itemChangedMessage("sync_procedure_steps")},
        {"addedLater", {"Incise", "A-second", "Close"}, itemAddedMessage("sync_procedure_steps"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        newCard(c.name);
        seedCard(kSteps, seen, c.aMinuteLater);
        b.notices.clear();

        use(a);
        queueList(a, kSteps, c.byA);
        drainAll(a);
        ASSERT_EQ(db::getOutboxPendingCount(), 0);

        // B edits the list as it last saw it, moments later.
        use(b);
        queueList(b, kSteps, {"Incise", "Close", "B-second"});
        drainAll(b);
        EXPECT_EQ(db::getOutboxPendingCount(), 0);
        EXPECT_EQ(b.notices, QStringList{c.told + QStringLiteral(" Not saved: \u201cB-second\u201d.")});
        EXPECT_TRUE(a.notices.isEmpty());
        expectEverywhere(kSteps, c.byA);
    }
}

TEST_F(ListConflicts, AnEditToACardWhoseSurgeonWasDeletedElsewhereIsRefusedAndKeepsWhatWasTyped)
{
    newCard("gone");
    seedCard(kSteps, {"Incise", "Close"});
    use(a);
    queue(a, "surgeons", {{"id", surgeon}}, "delete");
    drainAll(a);
    ASSERT_EQ(db::getOutboxPendingCount(), 0);

    use(b);
    queueList(b, kSteps, {"Incise", "Protect the nerve", "Close"});
    drainAll(b);
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
    ASSERT_EQ(b.notices.size(), 1);
    EXPECT_THAT(b.notices[0].toStdString(), HasSubstr(cardGoneMessage("steps").toStdString()));
    EXPECT_THAT(b.notices[0].toStdString(), HasSubstr("\u201cProtect the nerve\u201d"));
    EXPECT_EQ(cloudList(kSteps), (QStringList{"Incise", "Close"})) << "nothing written under the deleted surgeon";
}
