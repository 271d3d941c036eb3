// A preference card left by the web pages, imported into an empty vault through the store: ignored
// when the vault already holds a surgeon; blank steps, pearls, post-op boxes, case-cart items and
// implants skipped, and the critical marks and comments landing on the steps of their own entries; a
// vault without specialties takes the card too.
#include "support/storePorts.h"
#include "db/dbTestUtil.h"
#include "support/printers.h"

#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "store/services.h"
#include "workspaces/pendingPrefCard.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace bc::test {
namespace {

// Runs the import of a pending card against a real test vault and reads the result back through
// the db functions and the store's state. Each test first writes the rows the vault should already
// hold, then calls start(), which copies the vault's rows into a new store, and then imports
// kCard. That order matters, because the store sees only what was in the vault when start() ran.
// The shared card mixes blank and filled entries, so the same input serves the refused import, the
// full import and the import without specialties.
template <class T> store::List<T> listOf(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

// Owns the vault through its base class and the store services on top of it, one set for each
// test.
class PendingPrefCardTest : public VaultTest {
protected:
    // The same user id as the one start() signs in with.
    void SetUp() override { openPersonalVault(QStringLiteral("u1")); }
    void TearDown() override
    {
        // The services go first, while the vault they work on is still open.
        services.reset();
        VaultTest::TearDown();
    }
    // listProcedures false: the store lists no procedure (a fresh vault's seeded rows aside).
    void start(bool listProcedures = true)
    {
        store::StoreState initial;
        initial.authUser = store::makeRec(store::AuthUser{QStringLiteral("u1"), QStringLiteral("a@b.c"), QStringLiteral("A"), {}});
        initial.isAuthenticated = true;
        initial.selectedProcId.reset();
        initial.activeSurgeonId.reset();
        initial.subspecialties = listOf(db::getSubspecialties());
        // When this is skipped, the vault may hold procedures that the state does not list.
        if (listProcedures)
            initial.procedures = listOf(db::getProcedures());
        initial.surgeons = listOf(db::getSurgeons());
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
    }
    std::unique_ptr<store::StoreServices> services;
};

// The blank entries stand before or between the filled ones on purpose: they shift the positions,
// so a mark or comment placed by its original index would land on the wrong step. Names carry
// outer spaces to show that they are trimmed.
const QJsonObject kCard = QJsonDocument::fromJson(R"({
  "procedure": "  Carpal Tunnel Release ", "surgeon": " Dr Avery ", "position": "Supine", "tourniquet": "yes",
  "setup": "Hand table", "postop": {"PT": "Day 1", "DVT": "  "},
  "pearls": [{"type": "pitfall", "text": "Palmar branch"}, {"text": "  "}, {"type": "other", "text": "Check the hook"}],
  "steps": [{"text": " "}, {"text": "Incision", "critical": true}, {"text": "Release"}, {"text": "Close", "comment": "4-0 nylon"}],
  "instruments": [{"name": ""}, {"name": "Tenotomy scissors"}],
  "implants": [{"name": " "}, {"name": "Suture anchor", "size": "2.8"}]
})").object();

TEST_F(PendingPrefCardTest, aVaultWithASurgeonIgnoresTheCard)
{
    db::createSurgeon({QStringLiteral("dr_x"), QStringLiteral("Dr X")});
    start();
    workspaces::importPendingPrefCard(*services, kCard);
    // Looks at the whole vault, not the store's state, so a procedure written without being listed
    // would still be found.
    for (const db::Procedure &p : db::getProcedures())
        EXPECT_NE(p.name, QStringLiteral("Carpal Tunnel Release"));
    // One surgeon is the Dr X created above; a second would mean that the card's own had been
    // added.
    EXPECT_EQ(db::getSurgeons().size(), 1);
}

TEST_F(PendingPrefCardTest, blanksAreSkippedAndMarksFollowTheirSteps)
{
    db::createSubspecialty({QStringLiteral("hand"), QStringLiteral("Hand"), 1});
    start(false);
    workspaces::importPendingPrefCard(*services, kCard);
    // Stays empty when no name matches, which the check on the id below turns into a clear
    // failure.
    db::Procedure proc;
    for (const db::Procedure &p : db::getProcedures())
        if (p.name == QLatin1String("Carpal Tunnel Release"))
            proc = p;
    ASSERT_FALSE(proc.id.isEmpty());
    EXPECT_EQ(proc.subspecialty_id, services->state().subspecialties->front()->id);
    ASSERT_EQ(db::getSurgeons().size(), 1);
    const db::Surgeon surgeon = db::getSurgeons().first();
    EXPECT_EQ(surgeon.name, QStringLiteral("Dr Avery"));
    EXPECT_EQ(services->state().activeSurgeonId, store::OptText(surgeon.id));

    const QList<db::ProcedureStep> steps = db::getSteps(proc.id, surgeon.id);
    // Four entries less the blank first one. "Incision" moves from index 1 to 0 and "Close" from 3
    // to 2; marks kept by the old index would make "Release" critical and leave the comment
    // without a step.
    ASSERT_EQ(steps.size(), 3);
    EXPECT_EQ(steps[0].step_text, QStringLiteral("Incision"));
    EXPECT_TRUE(steps[0].is_critical);
    EXPECT_FALSE(steps[1].is_critical);
    EXPECT_EQ(steps[1].comment, QString());
    EXPECT_EQ(steps[2].step_text, QStringLiteral("Close"));
    EXPECT_EQ(steps[2].comment, QStringLiteral("4-0 nylon"));

    const auto card = db::getOverride(proc.id, surgeon.id);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->selected_position, QStringLiteral("Supine"));
    // The card's text "yes" is stored as the number 1.
    EXPECT_EQ(card->tourniquet, 1);
    EXPECT_EQ(card->setup, QStringLiteral("Hand table"));
    // The DVT box holds only spaces, so its key is left out altogether.
    EXPECT_EQ(card->postop, (QJsonObject{{QStringLiteral("PT"), QStringLiteral("Day 1")}}));
    // The blank pearl is dropped, "pitfall" is kept, and the type "other" is stored as "pearl".
    EXPECT_EQ(card->pearls, (QJsonArray{QJsonObject{{"type", "pitfall"}, {"text", "Palmar branch"}},
                                        QJsonObject{{"type", "pearl"}, {"text", "Check the hook"}}}));
    const QList<db::CardInstrument> instruments = db::getInstrumentsForProcedure(proc.id, surgeon.id);
    ASSERT_EQ(instruments.size(), 1);
    EXPECT_EQ(instruments[0].name, QStringLiteral("Tenotomy scissors"));
    const QList<db::Implant> implants = db::getImplants(proc.id, surgeon.id);
    ASSERT_EQ(implants.size(), 1);
    EXPECT_EQ(implants[0].implant_name, QStringLiteral("Suture anchor"));
    EXPECT_EQ(implants[0].size, store::OptText(QStringLiteral("2.8")));
}

TEST_F(PendingPrefCardTest, aVaultWithoutSpecialtiesTakesTheCardToo)
{
    // Makes sure the vault really starts without a specialty; otherwise the test would prove
    // nothing about creating one.
    ASSERT_TRUE(db::getSubspecialties().isEmpty());
    start(false);
    workspaces::importPendingPrefCard(*services, kCard);

    const QList<db::Subspecialty> specialties = db::getSubspecialties();
    ASSERT_EQ(specialties.size(), 1);
    EXPECT_EQ(specialties[0].name, QStringLiteral("Imported"));
    // The id follows from the trimmed name, in lower case with underscores for spaces: "  Carpal
    // Tunnel Release " gives "carpal_tunnel_release".
    const auto proc = db::getProcedureById(QStringLiteral("carpal_tunnel_release"));
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->subspecialty_id, specialties[0].id);
    ASSERT_EQ(db::getSurgeons().size(), 1);
    const db::Surgeon surgeon = db::getSurgeons().first();
    EXPECT_FALSE(surgeon.primary_specialty_id) << "the store had no specialty to give the surgeon";
    EXPECT_TRUE(surgeon.subspecialty_ids.isEmpty());
    // The imported procedure is also the selected one afterwards.
    EXPECT_EQ(services->state().selectedProcId, store::OptText(proc->id));
    EXPECT_EQ(db::getSteps(proc->id, surgeon.id).size(), 3);
    EXPECT_EQ(db::getImplants(proc->id, surgeon.id).size(), 1);
}

} // namespace
} // namespace bc::test
