// The starter cards as shipped, their names, and installing one into an empty vault.
#include "demoFixture.h"

#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "demo/starterCards.h"

#include <QJsonArray>

using namespace bc;
using namespace bc::demo;

namespace {

// Holds the shipped starter cards to a table of expected counts, and checks the slug, lookup,
// parsing and heading rules around them. The install tests then put cards into a blank demo vault
// and compare the store's state, the repository reads and the raw row counts. One table serves
// both the catalogue test and the install test, so a change to a card's content needs its row
// changed here. An install needs an empty vault, so a test that installs twice restarts the demo
// in between.
struct Expected {
    const char *key;
    const char *name;
    // Headers are counted among the steps, not beside them: the robot card's 155 steps include 33
    // headers, which leaves 122 others.
    int steps, headers;
    // The keys of the card's override object. They must be listed alphabetically, because
    // QJsonObject returns its keys sorted and the lists are compared in order.
    QStringList fields;
    int instruments, implants;
};

const QList<Expected> &expectedCards()
{
    static const QList<Expected> cards = {
        {"tka-robot", "TKA robot", 155, 33, {"draping", "general_notes", "postop"}, 0, 0},
        {"total-hip-arthroplasty", "Total Hip Arthroplasty", 142, 26, {"general_notes", "suture_preference"}, 1, 1},
        {"total-knee-arthroplasty", "Total Knee Arthroplasty", 121, 29, {"draping", "general_notes"}, 4, 2},
        {"anterior-total-hip-arthroplasty", "Anterior Total Hip Arthroplasty", 96, 13, {"draping", "pearls", "suture_preference"}, 12, 0},
    };
    return cards;
}

} // namespace

TEST(StarterCards, SlugsFollowTheNameRule)
{
    // Letters are lowered, a run of other characters becomes one dash, and dashes at the ends are
    // dropped. Accented letters count as other characters: in "Légg Calvé" the first é turns into
    // a dash and the last one vanishes, giving "l-gg-calv". A name with nothing usable gives an
    // empty slug.
    const QList<std::pair<QString, QString>> cases = {
        {"  Total Knee Arthroplasty ", "total-knee-arthroplasty"},
        {QString::fromUtf8("TKA — Robot"), "tka-robot"},
        {QString::fromUtf8("TKA – robot"), "tka-robot"},
        {"Anterior  Total Hip (THA)!", "anterior-total-hip-tha"},
        {QString::fromUtf8("Légg Calvé"), "l-gg-calv"},
        {"---", ""},
        {"", ""},
    };
    for (const auto &[name, slug] : cases)
        EXPECT_EQ(starterCardSlug(name), slug) << name.toStdString();
}

TEST(StarterCards, TheFourApprovedCardsHaveTheirCountsAndNames)
{
    // The names are expected in alphabetical order, which is not the order of the table above.
    EXPECT_EQ(getStarterCardNames(),
              (QStringList{"Anterior Total Hip Arthroplasty", "TKA robot", "Total Hip Arthroplasty", "Total Knee Arthroplasty"}));
    ASSERT_EQ(starterCards().size(), 4);
    for (const Expected &e : expectedCards()) {
        // Looked up in capitals to show that the search ignores case.
        const std::optional<StarterCard> c = findStarterCard(QString::fromLatin1(e.name).toUpper());
        ASSERT_TRUE(c) << e.key;
        EXPECT_EQ(c->key, e.key);
        EXPECT_TRUE(c->approved);
        EXPECT_EQ(c->steps.size(), e.steps) << e.key;
        EXPECT_EQ(std::count_if(c->steps.begin(), c->steps.end(), isSectionHeader), e.headers) << e.key;
        QStringList fields = c->override.keys();
        EXPECT_EQ(fields, e.fields) << e.key;
        EXPECT_EQ(c->instruments.size(), e.instruments) << e.key;
        EXPECT_EQ(c->implants.size(), e.implants) << e.key;
        for (const QString &s : c->steps)
            EXPECT_FALSE(s.trimmed().isEmpty()) << e.key;
    }
    // Dereferenced without a check because the loop above has already stopped the test if this
    // card is not found.
    EXPECT_EQ(findStarterCard("TKA robot")->override.value("postop").toObject().keys(), QStringList{"followup"});
    EXPECT_FALSE(findStarterCard("Carpal Tunnel Release"));
    EXPECT_FALSE(findStarterCard(""));
}

TEST(StarterCards, AFileThatIsNotAListIsRefusedAndUnapprovedCardsAreNotOffered)
{
    // Valid JSON, but an object where a list is required. The next case is a list whose entry has
    // only blanks for a name.
    EXPECT_THROW(parseStarterCards("{}"), Error);
    EXPECT_THROW(parseStarterCards("[{\"name\":\"  \"}]"), Error);
    // Without an approved member the card counts as unapproved but is still parsed. The number
    // among its steps is dropped, so three entries become two.
    const QList<StarterCard> cards = parseStarterCards(R"([{"name":"Hidden Card","steps":["a",3,"b"]}])");
    ASSERT_EQ(cards.size(), 1);
    EXPECT_FALSE(cards[0].approved);
    EXPECT_EQ(cards[0].steps, (QStringList{"a", "b"}));
}

TEST(StarterCards, SectionHeadersAreTitledBetweenDashes)
{
    // A header is an em dash, a space, capitals, a space and an em dash, and a hyphen within the
    // title is allowed. The refused cases below break one part each: the capitals, the kind of
    // dash, the spaces.
    EXPECT_TRUE(isSectionHeader(QString::fromUtf8("— FEMUR —")));
    EXPECT_TRUE(isSectionHeader(QString::fromUtf8("— POST-OP MEDICATION —")));
    EXPECT_FALSE(isSectionHeader(QString::fromUtf8("— Femur —")));
    EXPECT_FALSE(isSectionHeader(QString::fromUtf8("- FEMUR -")));
    EXPECT_FALSE(isSectionHeader(QString::fromUtf8("—FEMUR—")));
}

class StarterInstallTest : public test::DemoStoreTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the demo object used next is inherited from it.
        DemoStoreTest::SetUp();
        demo->chooseDemoMode("blank");
    }
};

TEST_F(StarterInstallTest, EachCardFillsAnEmptyVaultWithoutUndoForItsLists)
{
    for (const Expected &e : expectedCards()) {
        SCOPED_TRACE(e.key);
        // The previous card has filled the vault, and an install into a vault with content is
        // refused, so the demo is emptied for the next one.
        demo->restartDemo();
        demo->chooseDemoMode("blank");
        const std::optional<StarterInstall> done = installStarterCard(*services, life.get(), e.name, "Arthroplasty");
        ASSERT_TRUE(done);
        // The surgeon's id is optional on its own, and the reads below dereference it.
        ASSERT_TRUE(done->surgeonId);
        const store::StoreState &st = state();
        EXPECT_EQ(st.selectedProcId, done->procedureId);
        EXPECT_EQ(st.activeSurgeonId, done->surgeonId);
        ASSERT_EQ(st.surgeons->size(), 1u);
        EXPECT_EQ(st.surgeons->front()->name, "My attending");
        EXPECT_EQ(st.surgeons->front()->id, "dr_my_attending");
        EXPECT_EQ(st.procedures->front()->name, e.name);
        EXPECT_EQ(st.procedures->front()->subspecialty_name, "Arthroplasty");
        EXPECT_EQ(st.steps->size(), size_t(e.steps));
        EXPECT_EQ(st.instruments->size(), size_t(e.instruments));
        EXPECT_EQ(st.implants->size(), size_t(e.implants));
        for (const auto &step : *st.steps)
            EXPECT_FALSE(step->is_critical);
        // Numbering starts at 1 and ends at the step count, headers included, so the robot card
        // ends at 155.
        EXPECT_EQ(st.steps->front()->step_number, 1);
        EXPECT_EQ(st.steps->back()->step_number, e.steps);
        // Read back through the repository, so the steps are shown to be stored and not only held
        // in state.
        const QList<db::ProcedureStep> stored = db::getSteps(done->procedureId, *done->surgeonId);
        EXPECT_EQ(stored.size(), e.steps);
        for (const auto &imp : *st.implants) {
            // A missing value and an empty one both pass.
            EXPECT_TRUE(imp->size.value_or(QString()).isEmpty());
            EXPECT_TRUE(imp->detail.value_or(QString()).isEmpty());
        }
        const db::ProcedureOverride card = db::getOverride(done->procedureId, *done->surgeonId).value();
        if (e.fields.contains("general_notes")) {
            EXPECT_FALSE(card.general_notes.isEmpty());
        }
        if (e.fields.contains("pearls")) {
            // The expected number comes from the shipped card itself, so the table needs no count
            // for pearls.
            EXPECT_EQ(card.pearls.size(), findStarterCard(e.name)->override.value("pearls").toArray().size());
        }
        // The lists came without undo entries.
        for (const store::UndoEntry &u : services->history().undoStack()) {
            // Only labels naming the three lists are ruled out; other undo entries may remain.
            const QString label = u.label.toLower();
            EXPECT_FALSE(label.contains("step") || label.contains("instrument") || label.contains("implant")) << u.label.toStdString();
        }
    }
}

TEST_F(StarterInstallTest, TheRobotCardLeavesTheCartEmptyButWritesItsStepsAndFollowUp)
{
    const auto done = installStarterCard(*services, life.get(), "TKA robot", "Arthroplasty");
    ASSERT_TRUE(done);
    // Counts the whole table, which equals the card's own steps because the vault started blank.
    EXPECT_EQ(test::rowCount("procedure_steps"), 155);
    EXPECT_EQ(test::rowCount("procedure_instruments"), 0);
    EXPECT_EQ(test::rowCount("implants"), 0);
    EXPECT_FALSE(state().override->postop.value("followup").toString().isEmpty());
}

TEST_F(StarterInstallTest, RefusesAnUnknownCardOrAVaultThatIsNotEmptyAndWritesNothing)
{
    EXPECT_FALSE(installStarterCard(*services, life.get(), "Bunionectomy", "Foot & Ankle"));
    // Row counts can't be negative, so a sum of 0 means all three tables are empty.
    EXPECT_EQ(test::rowCount("subspecialties") + test::rowCount("procedures") + test::rowCount("surgeons"), 0);

    // A single surgeon is enough to make the vault count as not empty, even with no procedures.
    services->structure.addSurgeon("Dr. Own");
    // Taken after the surgeon is added and before the attempt, so the comparison shows only what
    // the refused install did.
    const int specs = test::rowCount("subspecialties");
    EXPECT_FALSE(installStarterCard(*services, life.get(), "Total Knee Arthroplasty", "Arthroplasty"));
    EXPECT_EQ(test::rowCount("subspecialties"), specs);
    EXPECT_EQ(test::rowCount("procedures"), 0);
    EXPECT_EQ(test::rowCount("surgeons"), 1);
    EXPECT_EQ(test::rowCount("procedure_steps"), 0);
}

TEST_F(StarterInstallTest, ASpecialtyOfTheNameInAnotherCaseTakesTheCardInsteadOfASecondOne)
{
    // The vault keeps one specialty per name whatever its case, so "arthroplasty" is not doubled.
    const QString lower = services->structure.addSubspecialty("arthroplasty");
    const auto done = installStarterCard(*services, life.get(), "Total Knee Arthroplasty", "Arthroplasty");
    ASSERT_TRUE(done);
    EXPECT_EQ(test::rowCount("subspecialties"), 1);
    EXPECT_EQ(db::getProcedureById(done->procedureId)->subspecialty_id, lower);

    // An existing specialty of exactly that name is used.
    demo->restartDemo();
    demo->chooseDemoMode("blank");
    const QString id = services->structure.addSubspecialty("Arthroplasty");
    const auto again = installStarterCard(*services, life.get(), "TKA robot", "Arthroplasty");
    ASSERT_TRUE(again);
    EXPECT_EQ(test::rowCount("subspecialties"), 1);
    EXPECT_EQ(db::getProcedureById(again->procedureId)->subspecialty_id, id);
}
