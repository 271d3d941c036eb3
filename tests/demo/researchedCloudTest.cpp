// Loading researched cards from the stand-in cloud's catalogue through the program's client.
#include "cloud/cloudFixture.h"
#include "core/config.h"
#include "core/error.h"
#include "demo/researchedCatalog.h"
#include "demo/researchedCloud.h"
#include "researchedBundles.h"
#include "sync/cloudClient.h"
#include "support/testUtil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::demo;
using bc::test::runTask;

// Runs a load against a cloud server process started for the test, from a library file through
// sign-in and listing to the batched fetch. The server reads the made-up cards, the client reaches
// them through cloudLibraryTransport, and the import port just notes names, so no vault is
// involved. One unknown id is added to the listed ones to see how a card the server lacks is
// reported.
TEST(ResearchedCloud, FortyFiveCardsComeInBatchesOfTwentyTwentyAndFive)
{
    CloudFixture &f = CloudFixture::shared();
    ASSERT_TRUE(f.ok()) << f.error().toStdString();
    // A catalogue file of 45 made-up cards.
    QTemporaryDir dir;
    // Each entry pairs what the list shows with the bundle that a fetch returns; three steps keep
    // the bundles small.
    QJsonArray library;
    for (int i = 1; i <= 45; ++i)
        library.append(QJsonObject{{"id", QStringLiteral("rc-%1").arg(i)},
                                   {"name", QStringLiteral("Card %1").arg(i)},
                                   {"subspecialty", "Sports Medicine"},
                                   {"bundle", test::researchedBundle(QStringLiteral("Card %1").arg(i), 3)}});
    QFile file(dir.filePath("library.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(library).toJson());
    // Closing writes out buffered data, so the file is complete before the server starts.
    file.close();
    CloudServerProcess server;
    CloudOptions opts;
    opts.extraArgs = {"--library", file.fileName()};
    QString err;
    ASSERT_TRUE(server.start(f.dbUrl(), opts, &err)) << err.toStdString();
    // The override holds for the whole process, which is why it is cleared at the end.
    setConfigOverride(cfg::cloudUrl, server.baseUrl());
    const TestAccount a = f.createAccount("researched");
    sync::CloudClient client(server.baseUrl(), QString::fromLatin1(server.anonKey()), {false, true, true});

    // Signed out, the function refuses: the client's message reaches the caller.
    EXPECT_THROW(runTask(listResearchedCards(cloudLibraryTransport(client))), Error);
    // The same list call that was refused above works from here on.
    runTask(client.signInWithPassword(a.email, a.password));

    const QList<ResearchedCard> cards = runTask(listResearchedCards(cloudLibraryTransport(client)));
    ASSERT_EQ(cards.size(), 45);
    EXPECT_EQ(cards[0], (ResearchedCard{"rc-1", "Card 1", "Sports Medicine"}));
    QStringList ids;
    for (const ResearchedCard &c : cards)
        ids << c.id;
    // The 46th id makes the last batch six instead of five.
    ids << "rc-missing";

    QList<int> batchSizes;
    QStringList imported;
    ResearchedLoadPorts ports;
    const LibraryTransport transport = cloudLibraryTransport(client);
    ports.fetch = [&](QStringList batch) {
        batchSizes << int(batch.size());
        return fetchResearchedCards(transport, batch);
    };
    // Notes the procedure name and reports one import, which the loader counts as success.
    ports.importBundle = [&](QJsonObject bundle) -> QCoro::Task<formats::ImportResult> {
        imported << bundle.value("procedures").toArray().at(0).toObject().value("name").toString();
        formats::ImportResult r;
        r.imported = 1;
        co_return r;
    };
    const ResearchedLoadResult r = runTask(loadResearchedCards(ids, {}, ports));
    EXPECT_EQ(batchSizes, (QList<int>{20, 20, 6}));
    // The unknown id never reaches the import, since no bundle came back for it.
    EXPECT_EQ(imported.size(), 45);
    EXPECT_EQ(imported.first(), "Card 1");
    EXPECT_EQ(r.failed, QStringList{"rc-missing"});
    // The fetch itself succeeded, so there is just the summary and no download error.
    EXPECT_EQ(r.errors, QStringList{"1 card did not load."});
    clearConfigOverrides();
}
