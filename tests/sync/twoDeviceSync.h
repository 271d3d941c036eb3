// Devices built from the sync libraries against the real stand-in over a throw-away PostgreSQL
// cluster: each device has its own data folder, client, writers, drain and pull in one scope, and the
// test puts one device in front at a time (its data folder and vault open). Edits go through the
// device's outbox, drain and writers, and arrive through the other device's pull.
#pragma once

#include "cloud/cloudFixture.h"
#include "db/dbTestUtil.h"

#include "core/config.h"
#include "db/cardRepo.h"
#include "db/outbox.h"
#include "store/outboxPort.h"
#include "sync/outboxDrain.h"
#include "sync/pullEngine.h"
#include "sync/pushWriters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>

namespace bc::test {

inline QJsonArray stepList(const QStringList &texts)
{
    QJsonArray out;
    for (const QString &t : texts)
        out.append(QJsonObject{{"step_text", t}, {"comment", ""}, {"is_critical", 0}, {"is_highlighted", 0}});
    return out;
}

// One account's device: its data folder, client, writers, drain and pull, all in one scope.
struct SyncDevice {
    TestAccount account;
    QTemporaryDir dataDir;
    QString workspace; // empty: the personal scope
    std::unique_ptr<sync::CloudClient> client;
    std::shared_ptr<sync::PushWriters> writers;
    std::shared_ptr<sync::OutboxDrain> drain;
    std::shared_ptr<sync::PullEngine> engine;
    QStringList notices;
    // False once the device is killed: a pass still waiting on a reply then finds its scope gone
    // and writes nothing more.
    std::shared_ptr<bool> running;
};

class TwoDeviceSync : public VaultTest {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setClock(&fake);
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        tag = QUuid::createUuid().toString(QUuid::Id128).left(6);
        specialty = "sp-" + tag;
        proc = "proc-" + tag;
        surgeon = "surg-" + tag;
    }
    // Drops every device's parts before the vaults close (devices the test made itself first).
    void dropDevices(std::initializer_list<SyncDevice *> devices)
    {
        for (SyncDevice *d : devices) {
            d->engine.reset();
            d->drain.reset();
            d->writers.reset();
        }
    }
    void TearDown() override
    {
        db::closeAllVaults();
        setConfigOverride(cfg::dataDir, appData.path());
        clearConfigOverrides();
        VaultTest::TearDown();
    }

    void sql(const QString &text) const { ASSERT_EQ(runSql(f->dbUrl(), text), QString()); }

    // The device's client, writers, drain and pull for a scope (empty: personal), talking to the
    // cloud at url (empty: the stand-in itself).
    void ready(SyncDevice &d, const QString &workspace, const QString &url = {})
    {
        using namespace bc::sync;
        d.workspace = workspace;
        d.running = std::make_shared<bool>(true);
        d.client = std::make_unique<CloudClient>(url.isEmpty() ? f->baseUrl() : url, QString::fromLatin1(f->anonKey()),
                                                 CloudClient::Options{false, true, true});
        d.client->setSession(CloudSession::fromJson(d.account.session));
        SyncDevice *dev = &d;
        WriterPorts wp;
        wp.client = d.client.get();
        wp.syncEnabled = [] { return true; };
        wp.workspaceId = [dev] { return dev->workspace; };
        wp.hasVaultKey = [] { return false; };
        d.writers = std::make_shared<PushWriters>(wp);
        DrainPorts dp;
        dp.syncEnabled = [] { return true; };
        dp.activeScope = [dev, running = d.running] {
            if (!*running)
                return db::VaultScope{db::kScopeWorkspace, QStringLiteral("killed")};
            return dev->workspace.isEmpty() ? db::VaultScope{} : db::VaultScope{db::kScopeWorkspace, dev->workspace};
        };
        dp.accountId = [dev] { return dev->account.id; };
        std::shared_ptr<PushWriters> w = d.writers;
        dp.hasWriter = [w](const QString &e, const QString &o) { return w->hasWriter(e, o); };
        dp.write = [w](QString e, QString o, QJsonObject payload) -> QCoro::Task<void> {
            QCoro::Task<void> writing = w->dispatch(e, o, payload);
            co_await writing;
        };
        d.drain = OutboxDrain::create(dp);
        d.drain->onRemovedElsewhere([dev](const QString &m) { dev->notices << m; });
        PullPorts pp;
        pp.client = d.client.get();
        pp.syncEnabled = [] { return true; };
        pp.workspaceId = [dev] { return dev->workspace; };
        d.engine = PullEngine::create(pp);
        d.engine->onNotice([dev](const QString &m) { dev->notices << m; });
    }

    // The device dies where it stands, as if killed: whatever it still waits for never lands, and
    // its vault closes. It starts again with fresh parts over the same data folder and vault.
    void killAndRestart(SyncDevice &d, const QString &url = {})
    {
        // A request still waiting names its client: kept (still reachable) for the rest of the run.
        static auto *dead = new std::vector<std::unique_ptr<sync::CloudClient>>;
        *d.running = false;
        dead->push_back(std::move(d.client));
        d.engine.reset();
        d.drain.reset();
        d.writers.reset();
        db::closeAllVaults();
        ready(d, d.workspace, url);
        use(d);
    }

    // Makes d's device the one in front: its data folder, its vault of its scope open.
    void use(SyncDevice &d)
    {
        db::closeAllVaults();
        setConfigOverride(cfg::dataDir, d.dataDir.path());
        db::initDB({d.workspace.isEmpty() ? db::kScopePersonal : db::kScopeWorkspace, d.workspace, d.account.id});
    }
    void queue(SyncDevice &d, const QString &entity, QJsonObject payload, const QString &op = QStringLiteral("push"))
    {
        payload.insert("userId", d.account.id);
        store::storeOutboxEntry(entity, op, payload);
    }
    void drainAll(SyncDevice &d)
    {
        for (int pass = 0; pass < 10 && db::getOutboxPendingCount() > 0; ++pass)
            runTask(d.drain->runOutboxTick());
    }
    void pull(SyncDevice &d)
    {
        const sync::PullResult r = runTask(d.engine->pull(d.account.id));
        ASSERT_FALSE(r.error.has_value()) << r.error.value_or("").toStdString();
        ASSERT_FALSE(r.stopped);
    }
    QJsonObject card(const char *key, const QJsonArray &items) const
    {
        return {{"procedureId", proc}, {"surgeonId", surgeon}, {QLatin1String(key), items}};
    }
    // The subspecialty, procedure and surgeon of the card, queued on d's device.
    void queueStructure(SyncDevice &d)
    {
        queue(d, "subspecialties", {{"row", QJsonObject{{"id", specialty}, {"name", "Hand " + tag}, {"sort_order", 1}}}});
        queue(d, "procedures", {{"row", QJsonObject{{"id", proc}, {"subspecialty_id", specialty}, {"name", "Carpal tunnel " + tag}}}});
        queue(d, "surgeons", {{"row", QJsonObject{{"id", surgeon}, {"name", "Dr " + tag}}}});
    }
    QStringList localSteps() const
    {
        QStringList out;
        for (const db::ProcedureStep &s : db::getSteps(proc, surgeon))
            out << s.step_text;
        return out;
    }
    QJsonArray cloudRows(const SyncDevice &d, const QString &table, const QString &filter) const
    {
        const HttpResult r = f->call("GET", QStringLiteral("/rest/v1/%1?select=*&%2&order=id.asc").arg(table, filter), {}, d.account.accessToken);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json().toArray();
    }

    CloudFixture *f = nullptr;
    QString tag, specialty, proc, surgeon;
};

} // namespace bc::test
