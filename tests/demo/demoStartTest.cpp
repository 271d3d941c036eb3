// The demo's sample library as shipped, and the demo's start, choice and "Start over" on the
// in-memory vault.
#include "demoFixture.h"

#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "demo/demoDataset.h"
#include "demo/demoMode.h"
#include "shell/syncStatusText.h"
#include "support/logCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

using namespace bc;
using namespace bc::demo;

namespace {

// Finds a card by the key form used in the data, procedure and surgeon joined by two underscores,
// as in "tka__dr_alpha". A missing card throws, so a test stops there and never reads a wrong one.
// The result refers into d, which must outlive it.
const DemoCard &cardOf(const DemoDataset &d, const QString &key)
{
    for (const DemoCard &c : d.cards)
        if (c.procedureId + "__" + c.surgeonId == key)
            return c;
    throw Error("no card " + key);
}

} // namespace

// Pins the shipped data as a whole: totals, order, ids and the size of each card. A change to the
// sample library has to be matched here, and in the row counts of the start tests below.
TEST(DemoDataset, HoldsTheSampleLibraryWithUniqueIdsInItsOrder)
{
    const DemoDataset &d = demoDataset();
    ASSERT_EQ(d.subspecialties.size(), 9);
    EXPECT_EQ(d.procedures.size(), 149);
    ASSERT_EQ(d.surgeons.size(), 3);
    EXPECT_EQ(d.shared.size(), 3);
    ASSERT_EQ(d.cards.size(), 4);

    // Id, name and sort order are joined into one line per specialty, so a single comparison
    // covers all three and the order of the list.
    QStringList specs;
    for (const db::Subspecialty &s : d.subspecialties)
        specs << QStringLiteral("%1 %2 %3").arg(s.id, s.name).arg(s.sort_order);
    EXPECT_EQ(specs, (QStringList{"arthroplasty Arthroplasty 1", "spine Spine 2", "shoulder Shoulder & Elbow 3", "sports Sports Medicine 4",
                                  "trauma Trauma 5", "foot_ankle Foot & Ankle 6", "hand Hand & Wrist 7", "pediatric Pediatric 8",
                                  "oncology Oncology 9"}));
    QHash<QString, int> perSpecialty;
    QSet<QString> ids;
    int withBodyPart = 0;
    for (const db::Procedure &p : d.procedures) {
        // operator[] starts an unseen specialty at 0, so a procedure under an unexpected id adds
        // an entry and fails the comparison with expected.
        ++perSpecialty[p.subspecialty_id];
        ids.insert(p.id);
        EXPECT_FALSE(p.cpt_codes.has_value()) << p.id.toStdString();
        // Works in both directions: a trauma procedure must have a body part, and one from another
        // specialty must not. The count of 59 below is therefore the same as trauma's.
        EXPECT_EQ(!p.body_part.isEmpty(), p.subspecialty_id == "trauma") << p.id.toStdString();
        withBodyPart += !p.body_part.isEmpty();
    }
    // The set drops repeats, so 149 ids from 149 procedures means that none occurs twice.
    EXPECT_EQ(ids.size(), 149);
    EXPECT_EQ(withBodyPart, 59);
    // The nine counts add up to the 149 procedures: 8 + 11 + 12 + 12 + 59 + 23 + 13 + 7 + 4.
    const QHash<QString, int> expected{{"arthroplasty", 8}, {"spine", 11}, {"shoulder", 12}, {"sports", 12}, {"trauma", 59},
                                       {"hand", 23}, {"foot_ankle", 13}, {"pediatric", 7}, {"oncology", 4}};
    EXPECT_EQ(perSpecialty, expected);
    // The order of the list, at its edges and across a specialty change.
    EXPECT_EQ(d.procedures.first().id, "tka");
    // Arthroplasty has 8 procedures at indexes 0 to 7, so index 8 is the first one after them.
    EXPECT_EQ(d.procedures.at(8).id, "tlif");
    EXPECT_EQ(d.procedures.last().id, "amputation");
    EXPECT_EQ(d.procedures.at(1).name, "Total Hip Arthroplasty (THA)");
    for (const db::Procedure &p : d.procedures)
        if (p.id == "demo_it_cmn") {
            EXPECT_EQ(p.body_part, "Proximal Femur");
        }

    QStringList surgeons;
    for (const db::Surgeon &s : d.surgeons)
        surgeons << s.id + "=" + s.name;
    EXPECT_EQ(surgeons, (QStringList{"dr_alpha=Dr. Alpha", "dr_beta=Dr. Beta", "dr_gamma=Dr. Gamma"}));

    // Each card's counts, and instrument and implant ids running 1..15 and 1..8 across them.
    struct Counts { const char *key; int steps, instruments, implants; };
    // Gathered over the cards in the order of the loop below, so changing that order breaks the id
    // checks. Instruments come to 6 + 0 + 5 + 4 = 15 and implants to 2 + 0 + 2 + 4 = 8.
    QList<qint64> instrumentIds, implantIds;
    // Dr. Beta's knee card has no steps, instruments or implants, yet it is still a card: its
    // pearls and postop fields are checked like the others'.
    for (const Counts &c : {Counts{"tka__dr_alpha", 13, 6, 2}, Counts{"tka__dr_beta", 0, 0, 0}, Counts{"aclr__dr_alpha", 12, 5, 2},
                            Counts{"tha__dr_alpha", 12, 4, 4}}) {
        const DemoCard &card = cardOf(d, c.key);
        EXPECT_EQ(card.steps.size(), c.steps) << c.key;
        EXPECT_EQ(card.instruments.size(), c.instruments) << c.key;
        EXPECT_EQ(card.implants.size(), c.implants) << c.key;
        EXPECT_GE(card.fields.pearls.size(), 2) << c.key;
        EXPECT_LE(card.fields.pearls.size(), 4) << c.key;
        // QJsonObject gives its keys sorted, with capitals before small letters. That is why DVT
        // and PT come first, whatever the order in the data.
        EXPECT_EQ(card.fields.postop.keys(), (QStringList{"DVT", "PT", "brace", "followup", "weightbearing"})) << c.key;
        for (const DemoInstrument &i : card.instruments)
            instrumentIds << i.id;
        for (const db::Implant &i : card.implants)
            implantIds << i.id;
    }
    EXPECT_EQ(instrumentIds, (QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(implantIds, (QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Checks the text of the card that the sample opens on, field by field; the start test below then
// checks that the same card reaches the store.
TEST(DemoDataset, TheWorkedUpKneeCardIsAsGiven)
{
    const DemoCard &c = cardOf(demoDataset(), "tka__dr_alpha");
    EXPECT_EQ(c.fields.setup, "Supine on standard table. Thigh holder at mid-thigh. Tourniquet 275 mmHg. Contralateral limb in well-leg holder.");
    EXPECT_EQ(c.fields.draping, "Standard lower extremity drape. Stockinette, Coban wrap, tourniquet pad. Impervious split drape.");
    EXPECT_EQ(c.fields.postop, (QJsonObject{{"weightbearing", "WBAT immediately"}, {"brace", "None"}, {"PT", "POD 1"},
                                            {"DVT", "Aspirin 325mg x6 wks"}, {"followup", "2 wks, 6 wks, 6 mo"}}));
    QStringList types;
    for (const QJsonValue &p : c.fields.pearls)
        types << p.toObject().value("type").toString();
    // Compares the kinds in order, so the two pearls must stay ahead of the two pitfalls.
    EXPECT_EQ(types, (QStringList{"pearl", "pearl", "pitfall", "pitfall"}));
    QList<qint64> critical;
    for (const db::ProcedureStep &s : c.steps)
        if (s.is_critical)
            critical << s.step_number;
    // These are step numbers, which start at 1, while at() below counts from 0: at(4) is step 5
    // and at(6) is step 7, both critical.
    EXPECT_EQ(critical, (QList<qint64>{5, 7, 8, 10, 12}));
    EXPECT_TRUE(c.steps.at(0).step_text.contains("275 mmHg"));
    EXPECT_TRUE(c.steps.at(4).step_text.contains(QString::fromUtf8("5° valgus")));
    EXPECT_TRUE(c.steps.at(6).step_text.contains(QString::fromUtf8("3° posterior slope")));
    QStringList instruments;
    for (const DemoInstrument &i : c.instruments)
        instruments << i.name + " (" + i.category + ")";
    EXPECT_EQ(instruments, (QStringList{"Standard TKA Tray (instrument_set)", "Oscillating Saw (power)", "Pulse Lavage (irrigation)",
                                        "Stryker Triathlon PS System (implant_system)", "Gap Balancer (alignment)",
                                        "Tibial Alignment Rod (alignment)"}));
    // Stops the test here if the size is wrong, because the lines below index both entries.
    ASSERT_EQ(c.implants.size(), 2);
    EXPECT_EQ(c.implants[0].implant_name, "Stryker Triathlon PS");
    EXPECT_EQ(c.implants[0].size, "Femur 6, Tibia 6");
    EXPECT_EQ(c.implants[0].detail, "CC liner 10mm");
    EXPECT_EQ(c.implants[1].implant_name, "Patellar Button");
    EXPECT_EQ(c.implants[1].size, "29mm");
    EXPECT_EQ(c.implants[1].detail, "Cemented, symmetric");
}

// Starts from a small valid dataset and spoils one thing at a time. Each case must be refused with
// a message that names its own fault, not merely refused.
TEST(DemoDataset, AFaultyFileIsRefusedWithItsFault)
{
    const QByteArray base = R"({"subspecialties":[{"id":"a","name":"A","sort_order":1}],
        "procedures":[{"id":"p","subspecialty_id":"a","name":"P"}],"surgeons":[{"id":"s","name":"S"}],
        "shared":{},"cards":[{"key":"p__s","override":{}}]})";
    // Shows that the base itself is accepted, so each refusal below comes from the replaced text
    // alone.
    EXPECT_NO_THROW(parseDemoDataset(base));
    // from must occur in base letter for letter. If it does not, the replacement does nothing, the
    // valid base is parsed and the case fails as accepted.
    struct Case { const char *from, *to, *fault; };
    // The seven faults: an unknown specialty, a repeated surgeon id, a card for an unlisted
    // surgeon, shared content for an unlisted procedure, an empty name, steps that begin at 2, and
    // broken JSON.
    for (const Case &c : {Case{R"("id":"p","subspecialty_id":"a")", R"("id":"p","subspecialty_id":"zz")", "in no listed specialty"},
                          Case{R"("surgeons":[{"id":"s","name":"S"}])", R"("surgeons":[{"id":"s","name":"S"},{"id":"s","name":"T"}])", "listed twice"},
                          Case{R"("key":"p__s")", R"("key":"p__nobody")", "names no listed procedure"},
                          Case{R"("shared":{})", R"("shared":{"nope":{}})", "unlisted procedure"},
                          Case{R"("name":"P")", R"("name":"")", "\"name\" is missing"},
                          Case{R"("override":{})", R"("override":{},"steps":[{"step_number":2,"step_text":"x"}])", "out of order"},
                          Case{R"({"subspecialties")", R"([{"subspecialties")", "not valid"}}) {
        // A fresh copy for each case, so the faults do not pile up.
        QByteArray bad = base;
        bad.replace(c.from, c.to);
        try {
            parseDemoDataset(bad);
            // Reached only when nothing was thrown. The failure is recorded and the loop goes on,
            // so one run reports all the cases that were accepted.
            ADD_FAILURE() << "accepted: " << c.to;
        } catch (const Error &e) {
            EXPECT_TRUE(e.message().contains(c.fault)) << e.message().toStdString();
        }
    }
}

TEST(DemoFlag, IsFixedByTheFirstLookAtTheCommandLine)
{
    // The test binary was not started with --demo; the first fix decides, later ones change nothing.
    EXPECT_FALSE(fixDemoMode({"bramblecrest"}));
    // Here the switch is present and the answer is still false, because the call above has already
    // settled it.
    EXPECT_FALSE(fixDemoMode({"bramblecrest", "--demo"}));
    EXPECT_FALSE(isDemoMode());
    // The test setter gets past the fixed value. It changes the whole process, so it is set back
    // to false below, where the same input must then give another text.
    setDemoModeForTests(true);
    EXPECT_TRUE(isDemoMode());
    // The sidebar's sync line does not promise to keep what the demo drops at exit.
    shell::SyncStatusInput in;
    // With the cloud set up, the demo's text must still win over the usual sync line.
    in.cloudConfigured = true;
    EXPECT_EQ(shell::describeSyncStatus(in).text, "Demo · kept until you close Bramblecrest");
    setDemoModeForTests(false);
    EXPECT_NE(shell::describeSyncStatus(in).text, "Demo · kept until you close Bramblecrest");
}

using DemoStart = test::DemoStoreTest;

TEST_F(DemoStart, WithoutAChoiceOnlyTheChooserShows)
{
    // An old error is planted so that its absence below proves that the start clears it and did
    // not merely find none.
    services->store.set([](store::StoreState &st) { st.dbError = QStringLiteral("old"); });
    local.insert(kDemoModeKey, "something else"); // an unknown value reads as none
    life->initApp();
    EXPECT_TRUE(state().needsDemoChoice);
    EXPECT_FALSE(state().loading);
    EXPECT_FALSE(state().dbError.has_value());
    EXPECT_FALSE(state().isAuthenticated);
    // No vault is opened until a choice is made; at the chooser there is nothing to read or write
    // yet.
    EXPECT_FALSE(db::isVaultOpen());
}

TEST_F(DemoStart, TheSampleOpensTheWorkedUpKneeForDrAlphaInOrder)
{
    // The start's steps as the store sees them: loading, the demo user, the lists, the open card, done.
    QStringList seen;
    // Notes only changes between the two states, so updates that leave these four fields alone add
    // nothing to the list. It captures locals by reference and is unsubscribed before the rest of
    // the test.
    auto unsubscribe = services->store.subscribe([&](const store::StoreState &now, const store::StoreState &before) {
        if (now.loading != before.loading)
            seen << (now.loading ? "loading" : "loaded");
        if (now.authUser != before.authUser && now.authUser)
            seen << "user:" + now.authUser->id;
        if (now.procedures->size() != before.procedures->size())
            seen << QStringLiteral("procedures:%1").arg(now.procedures->size());
        if (now.selectedProcId != before.selectedProcId && now.selectedProcId)
            seen << "open:" + *now.selectedProcId;
    });
    // Puts the store in the state the chooser leaves it in, so the later check shows that choosing
    // clears the flag. None of the watched fields changes, so seen stays empty.
    services->store.set([](store::StoreState &st) { st.needsDemoChoice = true; });
    // The start is finished when this returns; the checks below read the result without waiting.
    demo->chooseDemoMode("sample");
    unsubscribe();
    EXPECT_EQ(local.value(kDemoModeKey), "sample");
    const int loaded = int(seen.indexOf("loaded"));
    // The user comes before the lists, and the 149 procedures arrive in one update, not bit by
    // bit.
    EXPECT_EQ(seen.mid(0, 3), (QStringList{"loading", "user:demo", "procedures:149"})) << seen.join(", ").toStdString();
    EXPECT_GT(loaded, int(seen.indexOf("open:tka")));
    // indexOf finds the first "loaded". As that is also the last entry, loading ended once and
    // nothing watched changed after it; a screen that waits for it sees the card already open.
    EXPECT_EQ(loaded, seen.size() - 1);

    const store::StoreState &st = state();
    EXPECT_FALSE(st.needsDemoChoice);
    EXPECT_TRUE(st.isAuthenticated);
    EXPECT_EQ(st.authUser->name, "Demo");
    EXPECT_TRUE(st.authUser->email.isEmpty());
    EXPECT_FALSE(st.needsProfile || st.needsFirstCase || st.isNewAccount);
    EXPECT_EQ(st.subspecialties->size(), 9u);
    EXPECT_EQ(st.surgeons->size(), 3u);
    // The sample surgeons work in their specialties, not under "General".
    QStringList specialtiesOf;
    // Written as id=primary:all, with "-" for a missing primary. Dr. Alpha has cards in two
    // specialties, so both are listed, with arthroplasty as the primary one.
    for (const auto &s : *st.surgeons)
        specialtiesOf << s->id + "=" + s->primary_specialty_id.value_or("-") + ":" + s->subspecialty_ids.join("+");
    EXPECT_EQ(specialtiesOf, (QStringList{"dr_alpha=arthroplasty:arthroplasty+sports", "dr_beta=arthroplasty:arthroplasty",
                                          "dr_gamma=shoulder:shoulder"}));
    EXPECT_EQ(st.selectedProcId, "tka");
    EXPECT_EQ(st.activeSurgeonId, "dr_alpha");
    // The open card as the screens show it.
    ASSERT_TRUE(st.override);
    EXPECT_TRUE(st.override->setup.startsWith("Supine on standard table."));
    EXPECT_EQ(st.override->postop.value("DVT").toString(), "Aspirin 325mg x6 wks");
    ASSERT_EQ(st.steps->size(), 13u);
    int critical = 0;
    for (const auto &s : *st.steps)
        critical += s->is_critical;
    // The same five as in the dataset test: steps 5, 7, 8, 10 and 12.
    EXPECT_EQ(critical, 5);
    EXPECT_EQ(st.instruments->size(), 6u);
    EXPECT_EQ(st.implants->size(), 2u);
    // The vault's rules hold: procedures listed by specialty order, trauma with body parts.
    const QList<db::Procedure> procs = db::getProcedures();
    EXPECT_EQ(procs.first().id, "tka");
    EXPECT_EQ(procs.last().id, "amputation");
    EXPECT_EQ(db::getProcedureById("pilon")->body_part, "Distal Tibia");
    EXPECT_EQ(test::rowCount("procedure_overrides"), 4);
    // The steps of all four cards: 13 + 0 + 12 + 12 = 37. The card without steps still has its row
    // among the 4 overrides.
    EXPECT_EQ(test::rowCount("procedure_steps"), 37);
    EXPECT_EQ(test::rowCount("implants"), 8);
    EXPECT_EQ(db::getSharedContent("aclr")->procedure_id, "aclr");
    // Nothing for the cloud.
    EXPECT_EQ(test::rowCount("sync_outbox"), 0);
}

// A blank start still signs the demo user in, but with no lists, no open card and no rows for
// cards or shared content.
TEST_F(DemoStart, BlankStartsOnAnEmptyLibraryWithNothingOpen)
{
    demo->chooseDemoMode("blank");
    EXPECT_TRUE(state().isAuthenticated);
    EXPECT_TRUE(state().procedures->empty());
    EXPECT_TRUE(state().subspecialties->empty());
    EXPECT_TRUE(state().surgeons->empty());
    EXPECT_FALSE(state().selectedProcId.has_value());
    EXPECT_FALSE(state().activeSurgeonId.has_value());
    EXPECT_EQ(test::rowCount("procedure_overrides"), 0);
    EXPECT_EQ(test::rowCount("procedure_shared"), 0);
    // An unknown mode passed in is an error, unlike an unknown value in the device storage, which
    // counts as no choice and leads back to the chooser.
    EXPECT_THROW(demo->chooseDemoMode("other"), Error);
}

// Replaces the opening of the vault with one that throws. The member has to be set before the base
// SetUp, which copies it into the demo's ports.
class DemoStartFailing : public test::DemoStoreTest {
    void SetUp() override
    {
        openVault = [] { throw Error("out of memory"); };
        DemoStoreTest::SetUp();
    }
};

TEST_F(DemoStartFailing, AVaultThatCannotOpenShowsTheDatabaseError)
{
    test::LogCapture log;
    // With a choice already stored, initApp passes the chooser and gets as far as opening the
    // vault.
    local.insert(kDemoModeKey, "sample");
    life->initApp();
    // The thrown message reaches the state unchanged for the error screen, while the log line puts
    // its own words in front. Loading must end too, or the program would seem to wait for ever.
    EXPECT_EQ(state().dbError, "out of memory");
    EXPECT_FALSE(state().loading);
    EXPECT_TRUE(log.contains("[Bramblecrest] Demo init failed: out of memory")) << log.lines().join('\n').toStdString();
}

TEST_F(DemoStart, StartingOverForgetsTheChoiceAndEverythingAdded)
{
    demo->chooseDemoMode("sample");
    services->structure.addSurgeon("Dr. Delta");
    // Three sample surgeons and the added one. Without this check, the empty list after the
    // restart would prove less.
    ASSERT_EQ(db::getSurgeons().size(), 4);
    // Moves away from the procedures page, so that the check after the restart shows a real return
    // to it.
    services->nav.setActiveNav("settings");
    demo->restartDemo();
    EXPECT_EQ(state().activeNav, "procedures");
    EXPECT_FALSE(local.contains(kDemoModeKey));
    EXPECT_TRUE(state().needsDemoChoice);
    EXPECT_FALSE(state().isAuthenticated);
    EXPECT_FALSE(state().selectedProcId.has_value());
    // An undo step kept past the restart would refer to rows that are gone.
    EXPECT_TRUE(services->history().undoStack().empty());
    // Vault and store are checked separately, since emptying one does not by itself empty the
    // other.
    EXPECT_TRUE(db::getSurgeons().isEmpty());
    EXPECT_TRUE(state().surgeons->empty());
    // Choosing again gives the sample as shipped.
    demo->chooseDemoMode("sample");
    // Three and not four: the added surgeon is not carried into the new library, and the sample is
    // not loaded twice.
    EXPECT_EQ(db::getSurgeons().size(), 3);
}
