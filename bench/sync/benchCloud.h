// What the sync benches share: a throw-away data folder, the shared stand-in on its own PostgreSQL
// cluster, one account signed in on a cloud client, and a main that stops the stand-in at the end.
#pragma once

#include "cloud/cloudFixture.h"
#include "core/config.h"
#include "sync/cloudClient.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

namespace bc::bench {

struct BenchCloud {
    CloudFixture *fixture = nullptr;
    TestAccount account;
    std::unique_ptr<sync::CloudClient> client;
    QString error; // set when the stand-in could not start or the bench's own set-up failed
    QTemporaryDir dataDir;

    explicit BenchCloud(const QString &accountName)
    {
        setConfigOverride(cfg::dataDir, dataDir.path());
        fixture = &CloudFixture::shared();
        if (!fixture->ok()) {
            error = fixture->error();
            return;
        }
        setConfigOverride(cfg::cloudUrl, fixture->baseUrl());
        account = fixture->createAccount(accountName);
        client = std::make_unique<sync::CloudClient>(fixture->baseUrl(), QString::fromLatin1(fixture->anonKey()),
                                                     sync::CloudClient::Options{false, true, true});
        client->setSession(sync::CloudSession::fromJson(account.session));
    }
};

// The benches' main: a Qt event loop for the client, then the stand-in stopped before exit.
template <typename App = QCoreApplication>
int runCloudBenches(int argc, char **argv)
{
    App app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    CloudFixture::shared().stop();
    benchmark::Shutdown();
    return 0;
}

} // namespace bc::bench
