// The researched catalogue: the function call's error order, the list and fetch replies, which cards
// a vault already holds, the batched load and the pending mark.
#include "demo/researchedCatalog.h"

#include "core/error.h"
#include "support/testUtil.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::demo;
using bc::test::runTask;

namespace {

// Checks the researched catalogue from single replies up to a load into a test vault. The first
// tests put a fixed reply behind a transport and read what the call, list and fetch functions make
// of it. The load tests swap both ports for FakeCatalogue, whose sets choose which batches and
// cards go wrong. The last test runs the bundle import itself and then asks
// findLoadedResearchedCards whether the cards are recognised.
LibraryTransport replying(LibraryReply reply, QList<QJsonObject> *bodies = nullptr)
{
    return [reply, bodies](QJsonObject body) -> QCoro::Task<LibraryReply> {
        if (bodies)
            *bodies << body;
        co_return reply;
    };
}

// Runs the call with an empty body and returns the text of the Error it throws. A call that
// succeeds gives "(no failure)", so a case expecting an error text then fails with a readable
// difference.
QString failureOf(const LibraryReply &reply)
{
    try {
        runTask(callLibraryCards(replying(reply), {}));
    } catch (const Error &e) {
        return e.message();
    }
    return QStringLiteral("(no failure)");
}

db::Procedure proc(const QString &id, const QString &name)
{
    db::Procedure p;
    p.id = id;
    p.name = name;
    return p;
}

db::Surgeon surgeon(const QString &id, const QString &name)
{
    db::Surgeon s;
    s.id = id;
    s.name = name;
    return s;
}

// Numbers start at 1 while list positions start at 0, so position 20 holds "card-21".
QStringList ids(int n)
{
    QStringList out;
    for (int i = 1; i <= n; ++i)
        out << QStringLiteral("card-%1").arg(i);
    return out;
}

// A catalogue whose fetch answers each id with a bundle naming it; batches in failing fail.
struct FakeCatalogue {
    // One entry per fetch call, failed calls included, so retries can be counted.
    QList<QStringList> fetched;
    QSet<int> failingBatches; // by call number, from 0
    // Ids left out of an otherwise successful reply.
    QSet<QString> missing;
    // Ids whose import throws.
    QSet<QString> throwing;
    QSet<QString> empty; // imports that bring nothing

    ResearchedLoadPorts ports()
    {
        ResearchedLoadPorts p;
        // Both port lambdas point back to this object, which must stay alive while a load uses
        // them.
        p.fetch = [this](QStringList batch) -> QCoro::Task<QList<FetchedBundle>> {
            // The call number is read before the batch is recorded, so the first call is 0.
            // Recording comes before the throw, which gives a retry its own number.
            const int call = int(fetched.size());
            fetched << batch;
            if (failingBatches.contains(call))
                throw Error(QStringLiteral("Gateway timeout"));
            QList<FetchedBundle> out;
            // The bundle carries just its id, which is what importBundle below reads to pick the
            // outcome.
            for (const QString &id : batch)
                if (!missing.contains(id))
                    out << FetchedBundle{id, QJsonObject{{"id", id}}};
            co_return out;
        };
        p.importBundle = [this](QJsonObject bundle) -> QCoro::Task<formats::ImportResult> {
            const QString id = bundle.value("id").toString();
            if (throwing.contains(id))
                throw Error(QStringLiteral("bad bundle"));
            // For an id in empty the result keeps its zero count; the loader must treat that as a
            // failure although nothing was thrown.
            formats::ImportResult r;
            if (!empty.contains(id))
                r.imported = 1;
            co_return r;
        };
        return p;
    }
};

} // namespace

TEST(ResearchedCall, FailuresReadTheirMessageInOrder)
{
    struct Case {
        LibraryReply reply;
        QString failure;
    };
    // The cases step down the order: the body's message, its error, the transport's own text, then
    // a fixed sentence. A message of blanks counts as absent. The last two cases show that a reply
    // marked successful still fails when its body holds an error.
    const QList<Case> cases = {
        {{false, QJsonObject{{"message", "Too many ids"}, {"error", "bad_request"}}, "HTTP 400"}, "Too many ids"},
        {{false, QJsonObject{{"error", "bad_request"}}, "HTTP 400"}, "bad_request"},
        {{false, QJsonObject{{"message", "  "}}, "Connection refused"}, "Connection refused"},
        {{false, QJsonValue(), ""}, "The researched catalog could not be reached."},
        {{true, QJsonObject{{"error", "unauthorized"}, {"message", "Sign in first"}}, ""}, "Sign in first"},
        {{true, QJsonObject{{"error", "unauthorized"}}, ""}, "unauthorized"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(failureOf(c.reply), c.failure) << c.failure.toStdString();
    // A successful reply with a null body is no failure and reads as an empty object.
    EXPECT_EQ(runTask(callLibraryCards(replying({true, QJsonValue(), ""}), {})), QJsonObject());
}

TEST(ResearchedCall, ListAndFetchReadOddRepliesAsEmpty)
{
    // Shared by the list call and the first fetch call below, so the list body is at 0 and the
    // fetch body at 1. The calls made without it leave no entry.
    QList<QJsonObject> bodies;
    const QList<ResearchedCard> cards = runTask(listResearchedCards(replying(
        {true, QJsonObject{{"cards", QJsonArray{QJsonObject{{"id", "a"}, {"name", "ACL Reconstruction"}, {"subspecialty", "Sports Medicine"}},
                                                 QJsonObject{{"name", "no id"}}, 3}}}, ""}, &bodies)));
    // Of the three entries, the object without an id and the bare number 3 are dropped.
    EXPECT_EQ(cards, (QList<ResearchedCard>{{"a", "ACL Reconstruction", "Sports Medicine"}}));
    EXPECT_EQ(bodies.value(0), (QJsonObject{{"action", "list"}}));
    // A "cards" value that is text, not an array, gives an empty list instead of an error.
    EXPECT_TRUE(runTask(listResearchedCards(replying({true, QJsonObject{{"cards", "all"}}, ""}))).isEmpty());

    const QList<FetchedBundle> bundles = runTask(fetchResearchedCards(
        replying({true, QJsonObject{{"bundles", QJsonArray{QJsonObject{{"id", "a"}, {"bundle", QJsonObject{{"version", "1.0"}}}},
                                                            QJsonObject{{"id", "b"}, {"bundle", "text"}}}}}, ""}, &bodies),
        {"a", "b"}));
    // Card "b" is dropped because its bundle is text and not an object.
    ASSERT_EQ(bundles.size(), 1);
    EXPECT_EQ(bundles[0].id, "a");
    EXPECT_EQ(bodies.value(1), (QJsonObject{{"action", "fetch"}, {"ids", QJsonArray{"a", "b"}}}));
    EXPECT_TRUE(runTask(fetchResearchedCards(replying({true, QJsonObject{{"bundles", QJsonObject()}}, ""}), {"a"})).isEmpty());
}

TEST(ResearchedLoaded, CountsOnlyCardsWithContentForTheGenericSurgeon)
{
    // The names differ from those of the procedures in case, outer blanks and a doubled inner
    // space, and must still match.
    const QList<ResearchedCard> cards = {{"acl", "ACL Reconstruction", "Sports"}, {"tka", "Total  Knee Arthroplasty", "Arthroplasty"},
                                         {"rsa", "Reverse Shoulder", "Shoulder"}};
    const QList<db::Procedure> procs = {proc("p1", " acl reconstruction "), proc("p2", "Total Knee Arthroplasty"), proc("p3", "Reverse Shoulder")};
    // The index maps a procedure id to the ids of the surgeons with content there. "p3" has
    // content for "dr_a" alone, so "rsa" does not count as loaded although its procedure exists.
    store::FillIndex fill;
    fill.bySurgeon.insert("p1", {"generic"});
    fill.bySurgeon.insert("p2", {"generic", "dr_a"});
    fill.bySurgeon.insert("p3", {"dr_a"});
    // The surgeon written in lower case with blanks around it is still "Generic".
    EXPECT_EQ(findLoadedResearchedCards(cards, procs, {surgeon("dr_a", "A"), surgeon("generic", "  generic ")}, fill),
              (QSet<QString>{"acl", "tka"}));
    // Without a "Generic" surgeon nothing is loaded.
    EXPECT_TRUE(findLoadedResearchedCards(cards, procs, {surgeon("dr_a", "A")}, fill).isEmpty());
}

TEST(ResearchedLoad, FetchesInBatchesOfTwentyAndCountsProgress)
{
    FakeCatalogue cat;
    QList<int> progress;
    // 45 ids split into 20, 20 and 5. The callback runs once per card, not once per batch, hence
    // 45 progress values ending at 45.
    const ResearchedLoadResult r = runTask(loadResearchedCards(ids(45), [&](int done, int total) {
        EXPECT_EQ(total, 45);
        progress << done;
    }, cat.ports()));
    ASSERT_EQ(cat.fetched.size(), 3);
    EXPECT_EQ(cat.fetched[0].size(), 20);
    EXPECT_EQ(cat.fetched[1].size(), 20);
    // The last batch also shows that the ids keep their order.
    EXPECT_EQ(cat.fetched[2], (QStringList{"card-41", "card-42", "card-43", "card-44", "card-45"}));
    EXPECT_EQ(r.imported, 45);
    EXPECT_TRUE(r.failed.isEmpty());
    EXPECT_TRUE(r.errors.isEmpty());
    EXPECT_EQ(r.done, 45);
    EXPECT_EQ(progress.size(), 45);
    EXPECT_EQ(progress.last(), 45);
}

TEST(ResearchedLoad, ABatchFailingTwiceFailsItsCardsAndTheLoadGoesOn)
{
    FakeCatalogue cat;
    cat.failingBatches = {1, 2}; // the second batch, and its retry
    const ResearchedLoadResult r = runTask(loadResearchedCards(ids(45), {}, cat.ports()));
    // Call 0 succeeds, calls 1 and 2 are the same batch failing twice, and call 3 brings the last
    // five: four fetches.
    EXPECT_EQ(cat.fetched.size(), 4);
    EXPECT_EQ(cat.fetched[1], cat.fetched[2]);
    // 45 cards less the lost batch of 20.
    EXPECT_EQ(r.imported, 25);
    // ids(40).mid(20) is "card-21" to "card-40", the whole second batch.
    EXPECT_EQ(r.failed, ids(40).mid(20));
    // Done counts failed cards too, so progress reaches the total even when a batch is lost.
    EXPECT_EQ(r.done, 45);
    // The summary comes first and the cause after it, with the message of the Error that the fetch
    // threw.
    EXPECT_EQ(r.errors, (QStringList{"20 cards did not load.", "20 cards could not be downloaded (Gateway timeout)."}));
}

TEST(ResearchedLoad, AMissingOrBrokenBundleFailsOnlyItsCard)
{
    FakeCatalogue cat;
    cat.failingBatches = {0}; // fails once, then the retry answers
    cat.missing = {"card-2"};
    cat.throwing = {"card-3"};
    cat.empty = {"card-4"};
    const ResearchedLoadResult r = runTask(loadResearchedCards(ids(5), {}, cat.ports()));
    // One failed call and its retry. The card missing from the answer does not cause a third
    // fetch.
    EXPECT_EQ(cat.fetched.size(), 2);
    // "card-1" and "card-5" remain after one card is missing, one throws and one brings nothing.
    EXPECT_EQ(r.imported, 2);
    EXPECT_EQ(r.failed, (QStringList{"card-2", "card-3", "card-4"}));
    // The card whose import threw gets its own line; the missing and the empty one show up just in
    // the count of 3.
    EXPECT_EQ(r.errors, (QStringList{"3 cards did not load.", "\"card-3\": bad bundle"}));
    EXPECT_EQ(cardsText(1), "1 card");
}

TEST(ResearchedPendingMark, IsKeptPerAccountAndAnUnreadableOneIsAbsent)
{
    QHash<QString, QString> storage;
    bool broken = false;
    PendingMarkStorage s;
    // An absent key gives nullopt, while the broken flag makes the read throw, so the two ways of
    // having no value are tested apart.
    s.read = [&](const QString &k) -> store::OptText {
        if (broken)
            throw Error("storage unavailable");
        return storage.contains(k) ? store::OptText(storage.value(k)) : std::nullopt;
    };
    s.write = [&](const QString &k, const QString &v) { storage.insert(k, v); };
    s.remove = [&](const QString &k) { storage.remove(k); };
    setCatalogLoadPending(s, "u1");
    // The account id is the end of the key, which keeps the mark of "u1" from showing for "u2".
    EXPECT_EQ(storage.value("bramblecrest_catalog_load_pending:u1"), "full");
    EXPECT_TRUE(getCatalogLoadPending(s, "u1"));
    EXPECT_FALSE(getCatalogLoadPending(s, "u2"));
    // A mark is present but its value is not "full", so it does not count as pending.
    storage.insert("bramblecrest_catalog_load_pending:u2", "half");
    EXPECT_FALSE(getCatalogLoadPending(s, "u2"));
    broken = true;
    // The read throws here, and the getter answers false instead of passing the error on.
    EXPECT_FALSE(getCatalogLoadPending(s, "u1"));
    broken = false;
    clearCatalogLoadPending(s, "u1");
    EXPECT_FALSE(getCatalogLoadPending(s, "u1"));
    EXPECT_EQ(researchedImportOptions().mode, "fill");
    EXPECT_EQ(researchedImportOptions().push, "touched");
}

// ---- Into a vault, through the bundle engine

#include "db/catalogueRepo.h"
#include "demoFixture.h"
#include "researchedBundles.h"
#include "store/structureActions.h"

using ResearchedImport = test::DemoStoreTest;

TEST_F(ResearchedImport, CardsLandUnderTheVaultsOwnGenericSurgeonAndCountAsLoaded)
{
    demo->chooseDemoMode("blank");
    // The surgeon exists before the load, with odd case and blanks, so the import has to match it
    // to the cards' "Generic".
    services->structure.addSurgeon(" generic ");
    test::MadeUpCatalogue catalogue;
    formats::TemplatePorts ports;
    ports.appDataDir = appData.path();
    QStringList wanted;
    for (int i = 1; i <= 3; ++i)
        wanted << QStringLiteral("rc-%1").arg(i);
    const ResearchedLoadResult r = runTask(loadResearchedCards(wanted, {}, researchedLoadPorts(catalogue.transport(), ports)));
    EXPECT_TRUE(r.failed.isEmpty()) << r.errors.join('\n').toStdString();
    // A card may be reported as imported or as updated, so the sum is what must equal 3.
    EXPECT_EQ(r.imported + r.updated, 3);
    // The vault's " generic " took the cards: no second surgeon.
    ASSERT_EQ(db::getSurgeons().size(), 1);
    // Three cards of 12 steps each, the default of researchedBundle.
    EXPECT_EQ(test::rowCount("procedure_steps"), 36);

    QList<ResearchedCard> cards;
    for (const QString &id : wanted)
        cards << ResearchedCard{id, "Card " + id.mid(3), "Sports Medicine"};
    // This card was never loaded and must be absent from the result below.
    cards << ResearchedCard{"rc-9", "Card 9", "Sports Medicine"};
    // Loaded cards are judged by the fill index, so it is brought up to date after the import and
    // before the check.
    services->fill.refreshCatalog();
    const store::Rec<store::FillIndex> fill = services->fill.freshStars();
    ASSERT_TRUE(fill);
    EXPECT_EQ(findLoadedResearchedCards(cards, db::getProcedures(), db::getSurgeons(), *fill), (QSet<QString>{"rc-1", "rc-2", "rc-3"}));

    // A second load of the same cards in fill mode writes nothing new.
    runTask(loadResearchedCards(wanted, {}, researchedLoadPorts(catalogue.transport(), ports)));
    // Still 36 rows; a load that added the steps again would give 72.
    EXPECT_EQ(test::rowCount("procedure_steps"), 36);
    EXPECT_EQ(db::getSurgeons().size(), 1);
}
