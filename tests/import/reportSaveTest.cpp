// Adding an imported report to a card: the append rules on an empty card and on one with content, the
// cloud queue only when signed in, a failure at each stage resumed without duplicates, the refusal
// when a field would be appended to a decrypt placeholder, and one undo entry for the whole import.
#include "import/importFixture.h"
#include "support/fakePorts.h"

#include "db/vaultCrypto.h"
#include "import/reportText.h"

using namespace bc;
using namespace bc::test;
using namespace bc::opreport;

namespace {

// Runs ReportSaver against a test database, then checks the stored rows, the queued cloud entries
// and the undo history. sampleEdits() and kReport supply the input, saveTo() hands both to the
// saver, and stepTexts(), implantRows() and indications() turn stored data into strings that can
// be compared whole. Tests that need an occupied card call seedCardWithContent() before saving.
// Sign-out and injected failures are also set up before the saver is built. One saver is used
// twice where the second save must relate to the first: as a retry, a repeat, or another card of
// the same import.
const QString kReport = QStringLiteral("Patient Name: Smith, John\nPROCEDURE: The knee was exposed.");

// A plain copy of these values would fail the tests: setup has two lines and an ampersand,
// general_notes has a less-than sign, and some step and implant texts carry blanks to trim.
ImportEdits sampleEdits()
{
    ImportEdits e;
    e.selected_position = QStringLiteral("Supine");
    e.tourniquet = true;
    e.tourniquet_sterile = QStringLiteral("non-sterile");
    e.setup = QStringLiteral("Spinal anaesthesia\nBump under hip & thigh");
    e.draping = QStringLiteral("ChloraPrep");
    e.general_notes = QStringLiteral("Surgeon prefers <2 assistants");
    e.suture_preference = QStringLiteral("#1 Vicryl");
    e.indications = QStringLiteral("Osteoarthritis");
    // The blank second step is expected to vanish, so the third one is stored as number 2.
    e.steps = {ReportStep{1, QStringLiteral("  Midline incision "), {}, 0, 1}, ReportStep{2, QStringLiteral("   "), {}, 0, 0},
               ReportStep{3, QStringLiteral("Arthrotomy"), {}, 0, 0}};
    // Quantity and notes end up merged in one detail text, here "×3 — left side". The row named X
    // is expected to leave no implant behind.
    e.implants = {ReportImplant{QStringLiteral(" Femoral component "), QStringLiteral("5"), 3, QStringLiteral("left side")},
                  ReportImplant{QStringLiteral("X"), {}, 1, {}}};
    e.postop = {PostopBox{QStringLiteral("DVT"), QStringLiteral("Aspirin")}};
    return e;
}

// Puts the stored number before the text, as in "1 Midline incision", so one comparison covers
// wording, order and numbering.
QStringList stepTexts(const QString &proc = QStringLiteral("tka"))
{
    QStringList out;
    for (const auto &s : db::getSteps(proc, QStringLiteral("dr_a")))
        out << QString::number(s.step_number) + u' ' + s.step_text;
    return out;
}

// A missing size or detail becomes an empty part, so an implant with a name alone reads "Old
// stem||".
QStringList implantRows(const QString &proc = QStringLiteral("tka"))
{
    QStringList out;
    for (const auto &i : db::getImplants(proc, QStringLiteral("dr_a")))
        out << i.implant_name + u'|' + i.size.value_or(QString()) + u'|' + i.detail.value_or(QString());
    return out;
}

class ReportSaveTest : public ImportStoreTest {
protected:
    // The saver belongs to the caller, so a test can save twice through the same object. The
    // report text is passed in unredacted; the tests expect the patient name to be gone once it is
    // stored.
    ImportSaveOutcome saveTo(ReportSaver &saver, const ImportEdits &edits = sampleEdits(),
                             const QString &proc = QStringLiteral("tka"))
    {
        return saver.save(proc, QStringLiteral("dr_a"), edits, kReport);
    }
    // Indications are looked up by procedure alone, without the surgeon. A procedure with no
    // shared row reads as an empty string.
    QString indications() const
    {
        const auto shared = db::getSharedContent(QStringLiteral("tka"));
        return shared ? shared->indications : QString();
    }
    // Writes through the db functions and not through a saver, so the seed adds no undo entry.
    // WholeImportOfTwoCardsIsOneUndoEntry relies on that when it expects exactly one.
    void seedCardWithContent()
    {
        db::ProcedureOverride card;
        card.setup = QStringLiteral("<p>Beanbag</p>");
        card.operative_note = QStringLiteral("Earlier note");
        card.tourniquet = 1;
        card.tourniquet_sterile = QStringLiteral("sterile");
        // DVT collides with the imported box and PT does not, which tells a merge by box apart
        // from a replacement of the whole object.
        card.postop = QJsonObject{{QStringLiteral("PT"), QStringLiteral("Day 1")}, {QStringLiteral("DVT"), QStringLiteral("None")}};
        db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), card);
        db::ProcedureStep a, b;
        a.step_text = QStringLiteral("Old one");
        b.step_text = QStringLiteral("Old two");
        db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), {a, b});
        db::Implant i;
        i.implant_name = QStringLiteral("Old stem");
        db::addImplant(QStringLiteral("tka"), QStringLiteral("dr_a"), i);
        db::SharedContent shared;
        shared.procedure_id = QStringLiteral("tka");
        shared.indications = QStringLiteral("Pain");
        db::upsertSharedContent(QStringLiteral("tka"), shared);
    }
};

TEST_F(ReportSaveTest, EmptyCardReceivesEveryFieldAndThreePushes)
{
    ReportSaver saver(*services);
    const auto outcome = saveTo(saver);
    ASSERT_TRUE(outcome.ok) << outcome.message.toStdString();

    const auto card = stored();
    // With more than one line, each line gets its own div and the ampersand is escaped. The
    // one-line fields below are escaped too but get no div.
    EXPECT_EQ(card.setup, QStringLiteral("<div>Spinal anaesthesia</div><div>Bump under hip &amp; thigh</div>"));
    EXPECT_EQ(card.draping, QStringLiteral("ChloraPrep"));
    EXPECT_EQ(card.general_notes, QStringLiteral("Surgeon prefers &lt;2 assistants"));
    EXPECT_EQ(card.suture_preference, QStringLiteral("#1 Vicryl"));
    EXPECT_EQ(card.selected_position, QStringLiteral("Supine"));
    EXPECT_EQ(card.tourniquet, 1);
    EXPECT_EQ(card.tourniquet_sterile, QStringLiteral("non-sterile"));
    EXPECT_EQ(card.postop.value(QStringLiteral("DVT")).toString(), QStringLiteral("Aspirin"));
    // The report reaches the note with the patient name masked. Both checks are needed: the marker
    // alone would not prove that the name is gone.
    EXPECT_TRUE(card.operative_note.contains(QStringLiteral("[REDACTED]")));
    EXPECT_FALSE(card.operative_note.contains(QStringLiteral("Smith")));
    EXPECT_EQ(stepTexts(), (QStringList{QStringLiteral("1 Midline incision"), QStringLiteral("2 Arthrotomy")}));
    // The first sample step is the one whose last value is 1, and that mark has to survive
    // trimming and renumbering.
    EXPECT_TRUE(db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_a")).front().is_critical);
    EXPECT_EQ(implantRows(), (QStringList{QStringLiteral("Femoral component|5|×3 — left side")}));
    EXPECT_EQ(indications(), QStringLiteral("Osteoarthritis"));

    const auto overrides = queued(QStringLiteral("procedure_overrides"));
    // ASSERT and not EXPECT, because front() on an empty list is undefined.
    ASSERT_EQ(overrides.size(), 1);
    // The entry lists the columns it covers, so a field the import wrote but did not list here
    // would be missing from the push.
    const QStringList columns = strings(payload(overrides.front()).value(QStringLiteral("columns")));
    for (const char *c : {"setup", "draping", "general_notes", "suture_preference", "selected_position", "tourniquet",
                          "tourniquet_sterile", "postop", "operative_note"})
        EXPECT_TRUE(columns.contains(QString::fromLatin1(c))) << c;
    // Postop boxes are named one by one in addition to the postop column, so the entry tells which
    // box changed.
    EXPECT_EQ(strings(payload(overrides.front()).value(QStringLiteral("postopBoxes"))), QStringList{QStringLiteral("DVT")});
    ASSERT_EQ(queued(QStringLiteral("procedure_steps")).size(), 1);
    // Both steps travel in a single queue entry; the blank one is not counted here either.
    EXPECT_EQ(payload(queued(QStringLiteral("procedure_steps")).front()).value(QStringLiteral("steps")).toArray().size(), 2);
    ASSERT_EQ(queued(QStringLiteral("implants")).size(), 1);
    EXPECT_EQ(payload(queued(QStringLiteral("implants")).front()).value(QStringLiteral("implants")).toArray().size(), 1);
}

TEST_F(ReportSaveTest, CardWithContentKeepsItAndGainsTheImportAfterIt)
{
    seedCardWithContent();
    ImportEdits edits = sampleEdits();
    // An unset optional means "no statement", which differs from false: the stored 1 must stay.
    edits.tourniquet.reset(); // not in the report and left untouched
    edits.tourniquet_sterile.clear();
    ReportSaver saver(*services);
    ASSERT_TRUE(saveTo(saver, edits).ok);

    const auto card = stored();
    // The old setup is already a block element, so the new divs follow it directly without a
    // wrapper around the old text.
    EXPECT_EQ(card.setup, QStringLiteral("<p>Beanbag</p><div>Spinal anaesthesia</div><div>Bump under hip &amp; thigh</div>"));
    EXPECT_TRUE(card.operative_note.startsWith(QStringLiteral("Earlier note\n\n")));
    EXPECT_EQ(card.tourniquet, 1);
    EXPECT_EQ(card.tourniquet_sterile, QStringLiteral("sterile"));
    // PT is absent from the import and stays, while the imported DVT value replaces "None".
    EXPECT_EQ(card.postop.value(QStringLiteral("PT")).toString(), QStringLiteral("Day 1"));
    EXPECT_EQ(card.postop.value(QStringLiteral("DVT")).toString(), QStringLiteral("Aspirin"));
    // Imported steps continue the numbering after the two existing ones, so they become 3 and 4
    // instead of starting again at 1.
    EXPECT_EQ(stepTexts(), (QStringList{QStringLiteral("1 Old one"), QStringLiteral("2 Old two"),
                                        QStringLiteral("3 Midline incision"), QStringLiteral("4 Arthrotomy")}));
    EXPECT_EQ(implantRows().size(), 2);
    EXPECT_EQ(indications(), QStringLiteral("Pain\n\nOsteoarthritis"));
    const QStringList columns = strings(payload(queued(QStringLiteral("procedure_overrides")).front()).value(QStringLiteral("columns")));
    // A column the import left alone must stay out of the entry, or the push would claim a change
    // that was not made.
    EXPECT_FALSE(columns.contains(QStringLiteral("tourniquet")));
}

TEST_F(ReportSaveTest, NotSignedInWritesTheCardAndQueuesNothing)
{
    // The local save has to be complete without an account; only the queue depends on being signed
    // in.
    signOut();
    ReportSaver saver(*services);
    ASSERT_TRUE(saveTo(saver).ok);
    EXPECT_EQ(stepTexts().size(), 2);
    EXPECT_TRUE(stored().operative_note.contains(QStringLiteral("knee was exposed")));
    for (const char *entity : {"procedure_overrides", "procedure_steps", "implants", "procedure_shared"})
        EXPECT_TRUE(queued(QString::fromLatin1(entity)).isEmpty()) << entity;
}

TEST_F(ReportSaveTest, FailureAtAnyStageResumesThereWithoutDuplicates)
{
    // Pairs the call that is made to fail with the stage wording expected in the error message.
    struct Case {
        const char *failing;
        const char *stage;
    };
    const Case cases[] = {
        {"getOverride", "reading the existing template"},
        {"upsertOverride", "saving positioning & notes"},
        {"enqueueOutbox", "queueing positioning & notes for sync"},
        {"upsertSharedContent", "saving indications"},
        {"upsertSteps", "saving surgical steps"},
        {"addImplant", "saving implants"},
    };
    bc::test::FakeOutbox outbox;
    // The queue is counted after the retry, so the fake has to keep the entries it accepts.
    outbox.storesEntries = true;
    bool queueFails = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        // The cases share one database. Rows left by the previous case would be appended to and
        // would look like duplicates from the retry.
        db::dbExecute(QStringLiteral("DELETE FROM procedure_overrides"));
        db::dbExecute(QStringLiteral("DELETE FROM procedure_steps"));
        db::dbExecute(QStringLiteral("DELETE FROM implants"));
        db::dbExecute(QStringLiteral("DELETE FROM procedure_shared"));
        restartImport();
        // A queue failure is injected through the fake outbox with its own text, "queue full"; the
        // other cases go through the failing map with "disk full".
        queueFails = QString::fromLatin1(c.failing) == QLatin1String("enqueueOutbox");
        if (queueFails)
            outbox.enqueueError.emplace(QStringLiteral("queue full"));
        services->ports.outbox = &outbox;
        if (!queueFails)
            failing.insert(QString::fromLatin1(c.failing), QStringLiteral("disk full"));

        ReportSaver saver(*services);
        const auto first = saveTo(saver);
        EXPECT_FALSE(first.ok);
        // For the last case this gives "Save failed while saving implants: disk full".
        EXPECT_EQ(first.message, QStringLiteral("Save failed while %1: %2")
                                     .arg(QString::fromLatin1(c.stage), queueFails ? QStringLiteral("queue full")
                                                                                   : QStringLiteral("disk full")));
        // Both failure sources are cleared, so the retry meets no injected error.
        failing.clear();
        queueFails = false;
        outbox.enqueueError.reset();
        // Same saver and same edits as the failed attempt. This is what separates a resume from
        // the repeat in SavingAgainAfterASuccessAppendsASecondTime.
        const auto second = saveTo(saver);
        ASSERT_TRUE(second.ok) << second.message.toStdString();

        const auto card = stored();
        // If a stage that had already finished ran again, its text would be appended to itself and
        // the count would be 2.
        EXPECT_EQ(countOf(card.setup, QStringLiteral("Spinal anaesthesia")), 1);
        EXPECT_EQ(countOf(card.operative_note, QStringLiteral("knee was exposed")), 1);
        EXPECT_EQ(card.suture_preference, QStringLiteral("#1 Vicryl"));
        EXPECT_EQ(stepTexts(), (QStringList{QStringLiteral("1 Midline incision"), QStringLiteral("2 Arthrotomy")}));
        EXPECT_EQ(implantRows().size(), 1);
        EXPECT_EQ(indications(), QStringLiteral("Osteoarthritis"));
        EXPECT_EQ(queued(QStringLiteral("procedure_overrides")).size(), 1);
        // The failed attempt and its retry together leave one undo entry, so a single undo covers
        // both.
        EXPECT_EQ(services->history().undoStack().size(), 1u);
    }
}

// Resuming applies only after a failure. Once a save has succeeded, the same saver treats the next
// call as a new import: two note copies, 2 + 2 steps and 1 + 1 implants.
TEST_F(ReportSaveTest, SavingAgainAfterASuccessAppendsASecondTime)
{
    ReportSaver saver(*services);
    ASSERT_TRUE(saveTo(saver).ok);
    ASSERT_TRUE(saveTo(saver).ok);
    EXPECT_EQ(countOf(stored().operative_note, QStringLiteral("knee was exposed")), 2);
    EXPECT_EQ(stepTexts().size(), 4);
    EXPECT_EQ(implantRows().size(), 2);
}

TEST_F(ReportSaveTest, PlaceholderFieldRefusesTheSaveAndWritesNothing)
{
    db::ProcedureOverride card;
    card.setup = QStringLiteral("Beanbag");
    db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), card);
    // Encrypted on another device: without this device's key it reads as the locked placeholder.
    db::dbExecute(QStringLiteral("UPDATE procedure_overrides SET operative_note = 'bcenc1:AAAAAAAAAAAAAAAA:BBBBBBBBBBBBBBBBBBBBBBBB'"));
    // Confirms the precondition. If the note did not read as a placeholder, the refusal below
    // would not be tested.
    ASSERT_TRUE(db::isVaultPlaceholder(stored().operative_note));
    // A snapshot of the full table also reveals a change in a column that the test does not name.
    const auto before = db::dbSelect(QStringLiteral("SELECT * FROM procedure_overrides"));

    ReportSaver saver(*services);
    const auto outcome = saveTo(saver);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("Nothing was saved.")));
    // The message has to name the blocked field by its label, so the user knows which one stopped
    // the import.
    EXPECT_TRUE(outcome.message.contains(QStringLiteral("Operative Note")));
    EXPECT_EQ(db::dbSelect(QStringLiteral("SELECT * FROM procedure_overrides")), before);
    // One blocked field stops the whole import, including steps, implants and indications that
    // have no placeholder themselves.
    EXPECT_TRUE(stepTexts().isEmpty());
    EXPECT_TRUE(implantRows().isEmpty());
    EXPECT_TRUE(indications().isEmpty());
    EXPECT_TRUE(queued(QStringLiteral("procedure_overrides")).isEmpty());
}

TEST_F(ReportSaveTest, WholeImportOfTwoCardsIsOneUndoEntry)
{
    seedCardWithContent();
    const auto cardBefore = stored();
    const QStringList stepsBefore = stepTexts();
    const QStringList implantsBefore = implantRows();
    ReportSaver saver(*services);
    ASSERT_TRUE(saveTo(saver).ok);
    // The second card goes through the same saver, which makes both saves parts of one import.
    ASSERT_TRUE(saveTo(saver, sampleEdits(), QStringLiteral("uka")).ok);
    ASSERT_EQ(services->history().undoStack().size(), 1u);
    EXPECT_EQ(services->history().undoStack().back().label, kImportUndoLabel);
    // Taken before the undo, as the state that redo has to restore.
    const auto cardAfter = stored();

    services->undo.undo();
    // One undo must restore both cards: tka returns to its seeded content and uka becomes empty
    // again.
    EXPECT_EQ(stored().setup, cardBefore.setup);
    EXPECT_EQ(stored().operative_note, cardBefore.operative_note);
    EXPECT_EQ(stored().postop, cardBefore.postop);
    EXPECT_EQ(stepTexts(), stepsBefore);
    EXPECT_EQ(implantRows(), implantsBefore);
    EXPECT_EQ(indications(), QStringLiteral("Pain"));
    EXPECT_TRUE(stepTexts(QStringLiteral("uka")).isEmpty());
    EXPECT_TRUE(implantRows(QStringLiteral("uka")).isEmpty());
    EXPECT_TRUE(stored(QStringLiteral("uka")).operative_note.isEmpty());

    services->undo.redo();
    EXPECT_EQ(stored().setup, cardAfter.setup);
    // Two seeded steps plus two imported ones; the uka card had none, so it gets back just the
    // two.
    EXPECT_EQ(stepTexts().size(), 4);
    EXPECT_EQ(implantRows().size(), 2);
    EXPECT_EQ(stepTexts(QStringLiteral("uka")).size(), 2);
}

} // namespace
