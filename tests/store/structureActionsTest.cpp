// Structure edits: ids from names, additions with their refusals, renames, moves and reorders with
// their undo entries, deletions with the selection moving on and the cloud deletes queued, custom
// sections and the notebook, and cloud writes that stay in the vault they were made in.
#include "cardFixture.h"

#include "db/notesRepo.h"
#include "db/query.h"
#include "db/sectionRepo.h"
#include "db/vaultCrypto.h"
#include "store/keys.h"
#include "support/testUtil.h"

#include <QRegularExpression>

using namespace bc;
using namespace bc::store;
using bc::test::CardStoreTest;

namespace {

// The tests below count on the vault that CardStoreTest sets up: the procedures tka and uka under
// the specialty knee, the surgeons dr_a and dr_b named A and B, with tka and dr_a selected. Hip is
// added here as a second specialty to move things to. A change of these rows breaks expected texts
// and counts throughout.
class Structure : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        // Written straight to the database and not through the actions, so the outbox stays empty
        // and a test finds only its own entries there. It has to come before fresh(), which reads
        // the specialties into the store.
        db::createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 1});
        fresh();
    }
    // A fresh store on the vault as it is, with the first card open.
    void fresh()
    {
        // The order matters: the services are restarted, the specialties are read from the vault,
        // the card is opened, and the test's hooks are put on the services now in use. A test that
        // changes the database directly calls fresh() to bring the store in line with it.
        restart();
        services->store.set([](StoreState &s) { s.subspecialties = listOf(db::getSubspecialties()); });
        open();
        wire();
    }
    void wire()
    {
        // Taken by reference, so only the four hooks below are replaced. The cloud look-up keeps
        // what it was, and tests that need another one set it themselves.
        auto &p = act().ports;
        p.trackEvent = [this](const QString &e, const QJsonObject &props) {
            // Kept as "event:source", for example "card_created:own", so that a whole run of
            // events can be compared as one list.
            events << e + ":" + props.value("source").toString();
        };
        // Each library knows a single name. Any other name must be reported with the source "own".
        p.isLibraryProcedureName = [](const QString &n) { return n == "Total Hip Arthroplasty"; };
        p.isLibrarySurgeonName = [](const QString &n) { return n == "Dr. Library"; };
        p.logActivity = [this](const QString &entity, const QString &id, const QString &action, const QString &detail) {
            // Joined as "entity|id|action|detail", for example "procedure|tka|deleted|TKA".
            activity << QStringList{entity, id, action, detail}.join('|');
        };
    }
    StructureActions &act() { return services->structure; }
    UndoHistory &history() { return services->history(); }
    // A scope test that accepts every entry, so that undoTop and redoTop take whatever is on top.
    static bool any(const UndoScope &) { return true; }

    // Every queued entry as "entity:op:key", oldest first.
    static QStringList outbox()
    {
        QStringList out;
        for (const db::Row &r : db::dbSelect(QStringLiteral("SELECT dedupe_key FROM sync_outbox ORDER BY id")))
            out << r.value("dedupe_key").toString();
        return out;
    }
    // Takes any list of records that have an id and keeps the list's order, so a comparison checks
    // the order too.
    static QStringList ids(const auto &list)
    {
        QStringList out;
        for (const auto &e : *list)
            out << e->id;
        return out;
    }

    static QString nameOf(const auto &list, const QString &id)
    {
        for (const auto &e : *list)
            if (e->id == id)
                return e->name;
        // An id that isn't listed gives an empty name, which then fails the comparison in the test
        // instead of crashing it.
        return {};
    }

    QStringList events;
    QStringList activity;
};

// Runs the function and hands back the bc::Error it threw, so that a test can check text, code and
// details together. If nothing is thrown it records a failure and returns an empty error, so the
// remaining checks still run. An exception of another type isn't caught and ends the test.
bc::Error caught(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const bc::Error &e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return bc::Error({});
}

} // namespace

TEST(StructureIds, NamesReduceToIdsInEveryScript)
{
    // Runs of blanks become one underscore, and punctuation is dropped without leaving one. In
    // "ACL / PCL" the slash goes and the blanks on its two sides each give an underscore, hence
    // "acl__pcl". In the Hip example the leading blanks, the two tabs and the last blank give one
    // underscore each, while the brackets and the dash vanish: "_hip_revision2_". A name without a
    // letter or number gives an empty id, even if it consists of underscores.
    const std::vector<std::tuple<const char *, QString, QString>> cases = {
        {"ASCII", "Total Knee Arthroplasty", "total_knee_arthroplasty"},
        {"slash between words", "ACL / PCL", "acl__pcl"},
        {"runs of blanks, punctuation", "  Hip\t\t(revision)-2 ", "_hip_revision2_"},
        {"underscore kept", "ORIF_wrist", "orif_wrist"},
        {"accent dropped", QString::fromUtf8("Müller"), "muller"},
        {"precomposed and decomposed alike", QString::fromUtf8("Jose\u0301 Jos\u00e9"), "jose_jose"},
        {"Cyrillic kept", QString::fromUtf8("Щукин"), QString::fromUtf8("щукин")},
        {"CJK kept", QString::fromUtf8("膝関節"), QString::fromUtf8("膝関節")},
        {"full-width folded", QString::fromUtf8("ＡＢＣ１"), "abc1"},
        {"letter outside the BMP kept", QString::fromUtf8("𐐀x"), QString::fromUtf8("𐐨x")},
        {"punctuation only", "/ - !", ""},
        {"blanks only", "   ", ""},
        {"underscores only", "___", ""},
        {"marks only", QString::fromUtf8("\u0301\u0308"), ""},
    };
    for (const auto &[what, name, id] : cases) {
        EXPECT_EQ(procedureIdFromName(name), id) << what;
        // The prefix is added only to an id that has content. A bare "dr_" would look like a valid
        // id, and the refusal of such names would not work.
        EXPECT_EQ(surgeonIdFromName(name), id.isEmpty() ? QString() : "dr_" + id) << what;
    }
}

TEST_F(Structure, AdditionsWriteSelectPushAndReportTheirSource)
{
    // The codes come in two shapes, a plain string and an object with a "code". Both must end up
    // in the same flat array of strings.
    const QString id = act().addProcedure("Total Hip Arthroplasty", "hip", QJsonArray{"27130", QJsonObject{{"code", "27132"}}});
    EXPECT_EQ(id, "total_hip_arthroplasty");
    ASSERT_TRUE(db::getProcedureById(id));
    EXPECT_EQ(db::getProcedureById(id)->cpt_codes, QStringLiteral("[\"27130\",\"27132\"]"));
    EXPECT_TRUE(ids(state().procedures).contains(id));
    EXPECT_EQ(state().selectedProcId, id);
    EXPECT_EQ(state().contentKey->procId, id) << "the new card is open";
    const auto pushed = queued("procedures");
    ASSERT_EQ(pushed.size(), 1);
    // The whole payload is compared, so a column that slips into the push fails here too. The
    // codes are saved locally but are not part of this row.
    EXPECT_EQ(payload(pushed[0]), (QJsonObject{{"userId", bc::test::kUser},
                                               {"row", QJsonObject{{"id", id}, {"subspecialty_id", "hip"}, {"name", "Total Hip Arthroplasty"}}}}));

    act().addProcedure("My Own Thing", "hip");
    const QString surgeon = act().addSurgeon(QString::fromUtf8("Dr. Müller"), QStringLiteral("hip"));
    // The title in the name is treated like any other word: "Dr. Müller" reduces to "dr_muller"
    // and then gets the prefix, so "dr_" appears twice.
    EXPECT_EQ(surgeon, "dr_dr_muller");
    EXPECT_EQ(state().activeSurgeonId, surgeon);
    EXPECT_EQ(state().contentKey->surgeonId, surgeon);
    const auto stored = db::getSurgeons();
    const auto row = std::find_if(stored.begin(), stored.end(), [&](const db::Surgeon &s) { return s.id == surgeon; });
    ASSERT_NE(row, stored.end());
    // The one specialty given is stored twice, as the primary one and in the list of specialties.
    // The cloud gets these as two separate entries, the surgeon's row and the links.
    EXPECT_EQ(row->primary_specialty_id, QStringLiteral("hip"));
    EXPECT_EQ(row->subspecialty_ids, QStringList{"hip"});
    ASSERT_EQ(queued("surgeons").size(), 1);
    EXPECT_EQ(payload(queued("surgeons")[0]).value("row").toObject(),
              (QJsonObject{{"id", surgeon}, {"name", QString::fromUtf8("Dr. Müller")}, {"role", "surgeon"}, {"primary_specialty_id", "hip"}}));
    ASSERT_EQ(queued("surgeon_subspecialties").size(), 1);
    EXPECT_EQ(strings(payload(queued("surgeon_subspecialties")[0]).value("subspecialtyIds")), QStringList{"hip"});
    act().addSurgeon("Dr. Library");
    // Without a specialty the field is sent as null. A field left out would read as undefined,
    // which is not equal to null, so the check tells the two apart.
    EXPECT_EQ(payload(queued("surgeons").last()).value("row").toObject().value("primary_specialty_id"), QJsonValue::Null);

    EXPECT_EQ(events, (QStringList{"card_created:library", "card_created:own", "surgeon_added:own", "surgeon_added:library"}));

    // Signed out: written, nothing queued.
    services->store.set([](StoreState &s) { s.authUser = nullptr; });
    // Emptied after the sign-out, so that what the earlier additions queued can't hide a new
    // entry.
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
    act().addSubspecialty("Spine");
    EXPECT_TRUE(outbox().isEmpty());
}

TEST_F(Structure, RefusedAdditionsSayWhyAndWriteNothing)
{
    struct Case {
        const char *what;
        // Takes the fixture as a parameter, so the lambdas in the table need no capture to reach
        // act().
        std::function<void(Structure &)> add;
        QString text;
        QString code;
        QString existing;
    };
    // Procedures and surgeons clash by the id their name reduces to: "B!" becomes "dr_b", which is
    // taken. Specialties have ids that don't come from the name, so the names themselves are
    // compared without regard to case and outer blanks. The message shows the name already in the
    // vault and not the one typed, and the details carry its id.
    const std::vector<Case> cases = {
        {"procedure of punctuation", [](Structure &t) { t.act().addProcedure(" / ", "knee"); },
         "Use at least one letter or number in the procedure name.", "", ""},
        {"procedure already there", [](Structure &t) { t.act().addProcedure("tka", "hip"); }, "\"TKA\" is already in this vault.",
         "DUPLICATE", "tka"},
        {"surgeon of punctuation", [](Structure &t) { t.act().addSurgeon("..."); },
         "Use at least one letter or number in the surgeon name.", "", ""},
        {"surgeon reducing to an existing id", [](Structure &t) { t.act().addSurgeon("B!", "knee"); },
         "\"B\" is already in this vault.", "DUPLICATE", "dr_b"},
        {"specialty of the same name", [](Structure &t) { t.act().addSubspecialty("Knee"); }, "\"Knee\" is already in this vault.",
         "DUPLICATE", "knee"},
        {"specialty differing in case and spacing only", [](Structure &t) { t.act().addSubspecialty("  hIP "); },
         "\"Hip\" is already in this vault.", "DUPLICATE", "hip"},
    };
    for (const Case &c : cases) {
        // Read again for each case, so that a case that did write something fails by itself and
        // doesn't make the later ones fail as well. The addition is tried twice, through caught()
        // and through attempt(); as the first try writes nothing, the second meets the same vault.
        const auto procs = db::getProcedures();
        const auto surgeons = db::getSurgeons();
        const auto specialties = db::getSubspecialties();
        const bc::Error e = caught([&] { c.add(*this); });
        EXPECT_EQ(e.message(), c.text) << c.what;
        EXPECT_EQ(e.code(), c.code) << c.what;
        EXPECT_EQ(e.details(), c.existing) << c.what;
        EXPECT_EQ(db::getProcedures(), procs) << c.what;
        EXPECT_EQ(db::getSurgeons(), surgeons) << c.what;
        EXPECT_EQ(db::getSubspecialties(), specialties) << c.what;
        EXPECT_TRUE(outbox().isEmpty()) << c.what;
        // The form widgets call shows the text and never throws.
        const ActionResult r = act().attempt([&] { c.add(*this); });
        EXPECT_EQ(r.error, c.text) << c.what;
        EXPECT_EQ(notice(), c.text) << c.what;
    }
}

TEST_F(Structure, AnAdditionOfSeveralRowsIsWholeOrNothing)
{
    // Lets the insert of the surgeon's row pass and makes the later update of its primary
    // specialty fail. Only if both run in one transaction does the row disappear again.
    db::dbExecute(QStringLiteral("CREATE TRIGGER no_primary BEFORE UPDATE OF primary_specialty_id ON surgeons "
                                 "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
    // Any exception will do, since the error comes from the database and not from a check in the
    // actions.
    EXPECT_THROW(act().addSurgeon("Carol", QStringLiteral("knee")), std::exception);
    EXPECT_EQ(db::getSurgeons().size(), 2) << "the surgeon row went with the failed specialty write";
    EXPECT_EQ(ids(state().surgeons), (QStringList{"dr_a", "dr_b"}));
    // The store and the outbox may follow only once the write has gone through. Otherwise the new
    // surgeon would be selected, or sent to the cloud, without existing in the vault.
    EXPECT_EQ(state().activeSurgeonId, "dr_a");
    EXPECT_TRUE(outbox().isEmpty());
}

TEST_F(Structure, EditsRecordUndoEntriesThatRestoreTheVault)
{
    const QString section = act().addCustomSection("Reading");
    clock.advance(1);
    const QString note = act().addNoteSection("Ideas");
    // Each case expects exactly one entry on the stack, so whatever the set-up above recorded has
    // to go first.
    history().clearHistory();

    // A missing row gives an empty procedure, so it shows up as a wrong value in the comparison
    // and not as a crash.
    auto procedure = [](const char *id) { return db::getProcedureById(id).value_or(db::Procedure{}); };
    auto specialty = [](const char *id) {
        for (const auto &s : db::getSubspecialties())
            if (s.id == id)
                return s;
        return db::Subspecialty{};
    };
    auto surgeonName = [] { return db::getSurgeons().front().name; };
    auto sectionName = [section] { return db::getCustomSections().front().name; };
    auto noteName = [] { return db::getNoteSections().front().name; };
    struct Case {
        const char *label;
        std::function<void(StructureActions &)> edit;
        std::function<QString()> read;
        QString before;
        QString after;
    };
    // The cases share one vault and each ends with an undo, so every "before" is a value from the
    // set-up. In the labels an object appears under the name it had before the edit: renaming TKA
    // to "Total Knee" is "Rename TKA".
    const std::vector<Case> cases = {
        {"Rename TKA", [](StructureActions &a) { a.renameProcedure("tka", "Total Knee"); }, [&] { return procedure("tka").name; },
         "TKA", "Total Knee"},
        {"Move UKA to a different group", [](StructureActions &a) { a.setProcedureGroup("uka", "Leg"); },
         [&] { return procedure("uka").body_part; }, "", "Leg"},
        {"Move UKA", [](StructureActions &a) { a.moveProcedure("uka", "hip"); }, [&] { return procedure("uka").subspecialty_id; },
         "knee", "hip"},
        {"Reorder procedures", [](StructureActions &a) { a.reorderProcedures({{"tka", 20}, {"uka", 10}}); },
         [&] { return QString::number(procedure("tka").sort_order) + "," + QString::number(procedure("uka").sort_order); }, "0,0",
         "20,10"},
        {"Rename Knee", [](StructureActions &a) { a.renameSubspecialty("knee", "Knees"); }, [&] { return specialty("knee").name; },
         "Knee", "Knees"},
        {"Reorder specialties", [](StructureActions &a) { a.reorderSubspecialties({{"knee", 5}, {"hip", 4}}); },
         [&] { return QString::number(specialty("knee").sort_order) + "," + QString::number(specialty("hip").sort_order); }, "0,1",
         "5,4"},
        {"Edit A", [](StructureActions &a) { a.updateSurgeon("dr_a", {{"name", "Alice"}, {"role", "surgeon"}}); }, surgeonName, "A",
         "Alice"},
        {"Rename Reading", [section](StructureActions &a) { a.renameCustomSection(section, "Papers"); }, sectionName, "Reading",
         "Papers"},
        {"Rename Ideas", [note](StructureActions &a) { a.renameNoteSection(note, "Plans"); }, noteName, "Ideas", "Plans"},
    };
    // Each case goes through edit, undo, redo and a last undo. The second undo puts the vault back
    // for the next case and also shows that an entry can be undone after it was redone.
    for (const Case &c : cases) {
        ASSERT_EQ(c.read(), c.before) << c.label;
        c.edit(act());
        EXPECT_EQ(c.read(), c.after) << c.label;
        ASSERT_EQ(history().undoStack().size(), 1) << c.label;
        EXPECT_EQ(history().undoStack().back().label, c.label);
        history().undoTop(any);
        EXPECT_EQ(c.read(), c.before) << c.label << " undone";
        history().redoTop(any);
        EXPECT_EQ(c.read(), c.after) << c.label << " redone";
        history().undoTop(any);
        history().clearHistory();
        // Puts the next edit well outside the time in which two edits may be merged into one
        // entry.
        clock.advance(5000);
    }
    // The store follows the vault, and an edit that changes nothing records nothing.
    EXPECT_EQ(nameOf(state().procedures, "tka"), "TKA");
    // These three calls set the value that is already there: the same name, the same surgeon name
    // and the specialty the procedure is in. An entry for them would give the user an undo that
    // visibly does nothing.
    act().renameProcedure("tka", "TKA");
    act().updateSurgeon("dr_a", {{"name", "A"}});
    act().moveProcedure("tka", "knee");
    EXPECT_TRUE(history().undoStack().empty());
}

TEST_F(Structure, ADragThenAReorderUndoAsOneReorderFirst)
{
    act().moveProcedure("uka", "hip");
    // Still within the merge time. The gap of 2000 ms further down is outside it, so the limit
    // lies between the two.
    clock.advance(1500);
    act().reorderProcedures({{"uka", 5}});
    ASSERT_EQ(history().undoStack().size(), 1);
    EXPECT_EQ(history().undoStack().back().label, "Reorder procedures");
    // The merged entry has to undo its parts in reverse. The reorder's undo brings back the place
    // the move had given, and the move's undo then restores both knee and place 0. The other way
    // round, uka would be left with the place from the end of the Hip list.
    history().undoTop(any);
    const auto uka = db::getProcedureById("uka");
    EXPECT_EQ(uka->subspecialty_id, "knee");
    EXPECT_EQ(uka->sort_order, 0) << "back at its earlier place, not the move's end of the list";
    for (const auto &p : *state().procedures)
        EXPECT_EQ(p->subspecialty_id, "knee") << "the store follows the vault";
    // The redo runs forwards again, the move first and then the reorder, so uka ends in Hip with
    // place 5.
    history().redoTop(any);
    EXPECT_EQ(db::getProcedureById("uka")->subspecialty_id, "hip");
    EXPECT_EQ(db::getProcedureById("uka")->sort_order, 5);

    // Outside the merge window: two entries.
    clock.advance(5000);
    act().moveProcedure("uka", "knee");
    clock.advance(2000);
    act().reorderProcedures({{"uka", 7}});
    // The merged entry that was redone above, plus the move and the reorder, which this time stay
    // apart.
    EXPECT_EQ(history().undoStack().size(), 3);
}

TEST_F(Structure, DeletingMovesTheSelectionOnAndQueuesTheDelete)
{
    // tka is the open card, so its deletion has to choose another one. The next procedure is both
    // selected and opened, since a selection without its content would leave the old card on
    // screen.
    act().deleteProcedure("tka");
    EXPECT_FALSE(db::getProcedureById("tka"));
    EXPECT_EQ(ids(state().procedures), QStringList{"uka"});
    EXPECT_EQ(state().selectedProcId, "uka");
    EXPECT_EQ(state().contentKey->procId, "uka");
    // The mark is kept per vault and procedure; without a surgeon it stands for the procedure as a
    // whole.
    EXPECT_TRUE(services->card.isRemovedElsewhere(keys::vaultTag(state()), "tka", std::nullopt));

    act().deleteProcedure("uka");
    // Nothing is left to select, so the selection becomes absent and doesn't keep the deleted id.
    EXPECT_FALSE(state().selectedProcId);
    EXPECT_FALSE(state().contentKey) << "the open card is cleared";
    EXPECT_FALSE(state().override);

    act().deleteSurgeon("dr_a");
    EXPECT_EQ(ids(state().surgeons), QStringList{"dr_b"});
    EXPECT_EQ(state().activeSurgeonId, "dr_b");
    act().deleteSurgeon("dr_b");
    EXPECT_FALSE(state().activeSurgeonId);

    EXPECT_EQ(outbox(), (QStringList{"procedures:delete:tka", "procedures:delete:uka", "surgeons:delete:dr_a", "surgeons:delete:dr_b"}));
    // The log carries the name as well as the id, so the name has to be read before the row is
    // deleted.
    EXPECT_EQ(activity, (QStringList{"procedure|tka|deleted|TKA", "procedure|uka|deleted|UKA", "surgeon|dr_a|deleted|A",
                                     "surgeon|dr_b|deleted|B"}));
    // None of the four deletions can be undone from the history.
    EXPECT_TRUE(history().undoStack().empty());
}

TEST_F(Structure, AFailedDeleteTakesItsMarkBackAndChangesNothing)
{
    const QString vault = keys::vaultTag(state());
    // Makes the database refuse writes, so each deletion fails after the action has begun.
    db::setScopeReadOnly(true);
    struct Case {
        const char *what;
        std::function<void(StructureActions &)> del;
        std::function<bool()> marked;
    };
    // Each case asks for the mark where the deletion would leave it: a surgeon's is found under
    // any procedure together with that surgeon, and a specialty's on the procedures in it. That is
    // why the last two ask about uka.
    const std::vector<Case> cases = {
        {"procedure", [](StructureActions &a) { a.deleteProcedure("tka"); },
         [&] { return services->card.isRemovedElsewhere(vault, "tka", std::nullopt); }},
        {"surgeon", [](StructureActions &a) { a.deleteSurgeon("dr_a"); },
         [&] { return services->card.isRemovedElsewhere(vault, "uka", QStringLiteral("dr_a")); }},
        {"specialty", [](StructureActions &a) { a.deleteSubspecialty("knee", std::nullopt); },
         [&] { return services->card.isRemovedElsewhere(vault, "uka", std::nullopt); }},
    };
    const auto before = services->snapshot();
    for (const Case &c : cases) {
        EXPECT_FALSE(act().attempt([&] { c.del(act()); }).ok()) << c.what;
        EXPECT_FALSE(c.marked()) << c.what;
        // Lists are compared by pointer, so this also shows that a failed deletion did not replace
        // them with newly read ones.
        EXPECT_EQ(state().procedures, before->procedures) << c.what;
        EXPECT_EQ(state().surgeons, before->surgeons) << c.what;
        // The selection must not move on before the deletion has succeeded.
        EXPECT_EQ(state().selectedProcId, "tka") << c.what;
        EXPECT_TRUE(state().undoNotice && state().undoNotice->error) << c.what;
    }
    EXPECT_TRUE(activity.isEmpty());
    EXPECT_TRUE(outbox().isEmpty());
    // Set back so that the refusal doesn't outlast this test.
    db::setScopeReadOnly(false);
}

using CloudAnswer = std::optional<SpecialtyCloudProcedures>;

TEST_F(Structure, DeletingASpecialtyTombstonesTheProceduresOnlyTheCloudHas)
{
    using Peeked = QCoro::Task<std::optional<QStringList>>;
    // What is deleted when the cloud gives no usable answer: the two procedures this device has
    // under Knee, then the specialty itself.
    const QStringList local = {"procedures:delete:tka", "procedures:delete:uka", "subspecialties:delete:knee"};
    // Moved to Hip on this device; the cloud still lists it under Knee.
    db::createProcedure({QStringLiteral("thr"), QStringLiteral("hip"), QStringLiteral("THR"), {}});
    fresh();
    struct Case {
        const char *what;
        SpecialtyCloudPeek peek;
        // Whether the look-up gave an answer at all. An empty answer and no answer differ: the
        // first says that the cloud holds nothing, the second that it isn't known.
        bool answered;
        // Changes the answer between the question and the delete.
        std::function<void(CloudAnswer &)> meanwhile;
        QStringList deletes;
        QString detail;
    };
    // In the first case uka is deleted anyway, thr is passed over because this device has it under
    // Hip, and ghost counts once though it is listed twice. That makes one extra deletion, "3
    // procedures" in the log, and a place before the specialty in the outbox. The last two cases
    // get an answer too, but it no longer fits the vault or the specialty, so ghost must not be
    // deleted.
    const std::vector<Case> cases = {
        {"the cloud has one more", [](QString) -> Peeked { co_return QStringList{"uka", "thr", "ghost", "ghost"}; }, true, {},
         {"procedures:delete:tka", "procedures:delete:uka", "procedures:delete:ghost", "subspecialties:delete:knee"},
         "Knee (3 procedures)"},
        {"the cloud could not be read", [](QString) -> Peeked { co_return std::nullopt; }, false, {}, local, "Knee (2 procedures)"},
        {"the look-up failed", [](QString) -> Peeked { throw bc::Error("offline"); }, false, {}, local, "Knee (2 procedures)"},
        {"asked in another vault", [](QString) -> Peeked { co_return QStringList{"ghost"}; }, true,
         [](CloudAnswer &a) { a->epoch += 1; }, local, "Knee (2 procedures)"},
        {"asked of another specialty", [](QString) -> Peeked { co_return QStringList{"ghost"}; }, true,
         [](CloudAnswer &a) { a->specialtyId = "hip"; }, local, "Knee (2 procedures)"},
    };
    for (const Case &c : cases) {
        // Every case ends with Knee and its procedures deleted, so all but the first have to put
        // them back. They are written to the database directly, and fresh() then loads them into a
        // new store.
        if (&c != &cases.front()) {
            db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
            db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
            db::createProcedure({QStringLiteral("uka"), QStringLiteral("knee"), QStringLiteral("UKA"), {}});
            fresh();
        }
        activity.clear();
        QStringList asked;
        // The look-up is copied into the hook, while the list of ids asked is shared with the
        // test, which checks that the cloud was asked once and for the right specialty.
        act().ports.cloudPeekSpecialtyProcedures = [&asked, peek = c.peek](QString id) {
            asked << id;
            return peek(id);
        };
        // The question and the deletion are two steps with time between them. The answer therefore
        // carries the epoch and the specialty it was given for, and the deletion checks both
        // before it uses the ids.
        CloudAnswer answer = bc::test::runTask(act().peekSpecialtyProcedures("knee"));
        EXPECT_EQ(asked, QStringList{"knee"}) << c.what;
        EXPECT_EQ(answer.has_value(), c.answered) << c.what;
        if (c.meanwhile)
            c.meanwhile(answer);
        bc::test::LogCapture log;
        act().deleteSubspecialty("knee", answer);
        // The line is expected exactly in the case that adds a deletion. In the others the log has
        // to stay without it.
        EXPECT_EQ(log.contains("[Bramblecrest] specialty delete: cloud has procedure(s) under it that this device does not "
                               "— tombstoning those too."),
                  c.deletes.contains("procedures:delete:ghost"))
            << c.what;
        EXPECT_EQ(outbox(), c.deletes) << c.what;
        EXPECT_EQ(services->card.isRemovedElsewhere(keys::vaultTag(state()), "ghost", std::nullopt),
                  c.deletes.contains("procedures:delete:ghost"))
            << c.what;
        EXPECT_EQ(activity, QStringList{"specialty|knee|deleted|" + c.detail}) << c.what;
        EXPECT_EQ(ids(state().subspecialties), QStringList{"hip"}) << c.what;
        EXPECT_EQ(ids(state().procedures), QStringList{"thr"}) << c.what;
        // A mark on thr would treat a procedure as removed that is still in this vault, only under
        // another specialty.
        EXPECT_FALSE(services->card.isRemovedElsewhere(keys::vaultTag(state()), "thr", std::nullopt)) << c.what;
        // The selected procedure went with its specialty, so the selection moves to the one that
        // is left.
        EXPECT_EQ(state().selectedProcId, "thr") << c.what;
        EXPECT_EQ(db::getProcedures().size(), 1) << c.what;
    }
    db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
    fresh();
    act().addProcedure("Hip Scope", "hip");
    // Adding a procedure opens it, so tka has to be opened again to have the selection outside the
    // specialty that is deleted.
    open("tka");
    activity.clear();
    act().deleteSubspecialty("hip", std::nullopt);
    // The count covers THR and the new Hip Scope.
    EXPECT_EQ(activity, QStringList{"specialty|hip|deleted|Hip (2 procedures)"});
    EXPECT_EQ(state().selectedProcId, "tka") << "the selection stays on a procedure of another specialty";
}

TEST_F(Structure, TheProgramMustPlugInTheCloudPeek)
{
    // In this style the death test starts the program anew for the child process instead of only
    // forking, which is the dependable way when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The call dies in the child process only, so the actions of this test keep their hooks and
    // can be used below.
    EXPECT_DEATH(act().setPorts(StructurePorts{}), "StructurePorts is missing required hooks: cloudPeekSpecialtyProcedures");
    StructurePorts p;
    // A program without a cloud has to say so by plugging in this hook. It answers with an empty
    // list and not with "unknown", which is what the failed look-ups give.
    p.cloudPeekSpecialtyProcedures = noCloudSpecialtyPeek();
    act().setPorts(p);
    const CloudAnswer answer = bc::test::runTask(act().peekSpecialtyProcedures("knee"));
    ASSERT_TRUE(answer) << "without a cloud, the cloud is known to hold nothing";
    EXPECT_TRUE(answer->ids.isEmpty());
}

TEST_F(Structure, CustomSectionsSortPushLaterAndLeaveThePicksThatNamedThem)
{
    const QString first = act().addCustomSection("Reading");
    clock.advance(1);
    const QString second = act().addCustomSection("Clips", "video");
    // The id holds the time of creation in milliseconds. The clock has moved on by 1 since the
    // first section was made, hence the subtraction.
    EXPECT_EQ(first, QStringLiteral("cs_%1").arg(clock.nowMs() - 1));
    const auto rows = db::getCustomSections();
    ASSERT_EQ(rows.size(), 2);
    // The places go up in tens, starting from 0. The notebook's sections and pages below start
    // from 10.
    EXPECT_EQ(rows[0].sort_order, 0);
    EXPECT_EQ(rows[1].sort_order, 10);
    EXPECT_EQ(rows[1].section_type, "video");
    EXPECT_EQ(ids(state().customSections), (QStringList{first, second}));
    EXPECT_EQ(payload(queued("custom_sections")[1]).value("row").toObject(),
              (QJsonObject{{"id", second}, {"name", "Clips"}, {"sort_order", 10}, {"section_type", "video"}}));

    // Emptied so that the next checks see only what the rename and the saved content queue.
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
    act().renameCustomSection(first, "Papers");
    EXPECT_EQ(nameOf(state().customSections, first), "Papers");
    EXPECT_TRUE(outbox().isEmpty()) << "the:push:waits 1500 ms";
    act().saveLibrarySectionContent(second, QJsonArray{QJsonObject{{"title", "Trial"}}}, "n");
    EXPECT_EQ(outbox(), QStringList{"custom_sections:push:" + second}) << "content is pushed at once";
    clock.advance(1500);
    ASSERT_EQ(queued("custom_sections").size(), 2);
    // The waiting rename comes second, behind the content pushed at once. The row it carries has
    // the new name.
    EXPECT_EQ(payload(queued("custom_sections")[1]).value("row").toObject().value("name"), "Papers");

    // The same section is picked in both the evidence and the video place, so that its deletion
    // has to clear both.
    services->nav.setSelectedEvidenceCustomSection(first);
    services->store.set([&](StoreState &s) { s.selectedVideoCustomSectionId = first; });
    act().deleteCustomSection(first);
    EXPECT_FALSE(state().selectedEvidenceCustomSectionId);
    EXPECT_FALSE(state().selectedVideoCustomSectionId);
    EXPECT_EQ(ids(state().customSections), QStringList{second});
    EXPECT_EQ(outbox().last(), "custom_sections:delete:" + first);
}

TEST_F(Structure, NotebookSectionsAndPagesKeepTheSelectionOnWhatRemains)
{
    const QString s1 = act().addNoteSection("One");
    clock.advance(1);
    const QString s2 = act().addNoteSection("Two");
    // Adding a section selects it, which is why the first one is selected again before pages are
    // added.
    EXPECT_EQ(state().selectedNoteSectionId, s2);
    EXPECT_EQ(db::getNoteSections()[1].sort_order, 20);
    act().selectNoteSection(s1);
    const QString p1 = act().addNotePage(s1);
    clock.advance(1);
    const QString p2 = act().addNotePage(s1, "Second");
    clock.advance(1);
    const QString q1 = act().addNotePage(s2);
    // Pages are numbered within their section: the second page of the first section gets 20, while
    // the first page of the other section starts again at 10.
    EXPECT_EQ(db::getNotePages(s1)[1].sort_order, 20);
    EXPECT_EQ(db::getNotePages(s2)[0].sort_order, 10);
    EXPECT_EQ(state().selectedNotePageId, q1);
    // The second entry is the second page, as each addition queues one of its own. A new page
    // starts with "{}" as its content.
    EXPECT_EQ(payload(queued("note_pages")[1]).value("row").toObject(),
              (QJsonObject{{"id", p2}, {"section_id", s1}, {"title", "Second"}, {"content", "{}"}, {"sort_order", 20}}));

    services->store.set([](StoreState &s) { s.mobileNavOpen = true; });
    // Choosing a page also closes the navigation on a small screen, or it would stay open on top
    // of the page.
    act().selectNotePage(p1);
    EXPECT_FALSE(state().mobileNavOpen);
    clock.advance(60'000);
    act().updateNotePage(p1, {{"title", "First"}, {"content", QJsonObject{{"type", "doc"}}}});
    const auto page = std::find_if(state().notePages->begin(), state().notePages->end(), [&](const auto &p) { return p->id == p1; });
    ASSERT_NE(page, state().notePages->end());
    EXPECT_EQ((*page)->title, "First");
    // The content is passed as a JSON object but stored as compact text, the same in the store and
    // in the database.
    EXPECT_EQ((*page)->content, "{\"type\":\"doc\"}");
    EXPECT_EQ(db::getNotePages(s1)[0].content, "{\"type\":\"doc\"}");
    EXPECT_EQ(payload(queued("note_pages").last()).value("row").toObject().value("title"), "First");
    // Only certain columns may be changed this way. The section isn't one of them, so a page can't
    // be moved by an update.
    EXPECT_THROW(act().updateNotePage(p1, {{"section_id", s2}}), bc::Error);

    act().deleteNotePage(p1);
    EXPECT_EQ(state().selectedNotePageId, p2) << "the first page of the selected section";
    act().deleteNotePage(p2);
    // The other section still has a page, but the selection stays within the selected section and
    // so becomes empty.
    EXPECT_FALSE(state().selectedNotePageId);

    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
    act().selectNotePage(q1);
    act().selectNoteSection(s2);
    act().deleteNoteSection(s2);
    EXPECT_EQ(state().selectedNoteSectionId, s1);
    EXPECT_FALSE(state().selectedNotePageId);
    // The store lists the pages of the selected section. That is now the first one, and both of
    // its pages were deleted above.
    EXPECT_TRUE(state().notePages->empty());
    // The pages go with their section, and each gets a delete of its own behind the section's.
    // Without it the page would stay in the cloud.
    EXPECT_EQ(outbox(), (QStringList{"note_sections:delete:" + s2, "note_pages:delete:" + q1}));
}

TEST_F(Structure, ANotePageEncryptedOnThisDeviceIsNotReplacedWithoutTheKey)
{
    const QString section = act().addNoteSection("One");
    const QString page = act().addNotePage(section);
    db::setVaultKey(bc::test::kUser);
    // The key may not be ready when setVaultKey returns, and the update below has to be encrypted
    // with it.
    db::waitForVaultKey();
    act().updateNotePage(page, {{"content", QJsonObject{{"type", "doc"}}}});
    // Read with plain SQL, so this is the text as it is stored and can be compared unchanged later
    // on.
    const QString sealed = db::dbSelect("SELECT content FROM note_pages").value(0).text("content");
    ASSERT_TRUE(db::isEncryptedValue(sealed));
    db::setVaultKey(QString());
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));

    // Writing over the sealed text would lose what it holds. The refusal therefore has to be
    // complete: the error is returned and shown, the column keeps its exact text, and nothing goes
    // to the cloud.
    const ActionResult typed = act().attempt([&] { act().updateNotePage(page, {{"content", "typed without the key"}}); });
    EXPECT_EQ(typed.error, db::SEALED_WRITE_REFUSAL);
    EXPECT_EQ(notice(), db::SEALED_WRITE_REFUSAL);
    EXPECT_EQ(db::dbSelect("SELECT content FROM note_pages").value(0).text("content"), sealed);
    EXPECT_TRUE(outbox().isEmpty());

    // The page's plain columns are still written.
    EXPECT_TRUE(act().attempt([&] { act().updateNotePage(page, {{"title", "Renamed"}}); }).ok());
    // The refusal depends on the columns being written and not on the page, so a title can be
    // changed while the content stays sealed.
    EXPECT_EQ(db::getNotePages(section)[0].title, "Renamed");
}

TEST_F(Structure, RowsMadeWithinOneMillisecondGetTheirOwnIds)
{
    const QString section = act().addNoteSection("Ideas");
    struct Maker {
        const char *what;
        QString table;
        QString form;
        // The number goes into the name so that the two rows differ by name. Two specialties of
        // the same name would be refused as duplicates before any id was made.
        std::function<QString(int n)> make;
    };
    // Evidence and video sections share one table and one id form, so together they need four
    // different ids within the same millisecond. A specialty's id has five random-looking
    // characters after the time; the others have the number alone.
    const std::vector<Maker> makers = {
        {"note page", "note_pages", "^np_\\d+$", [&](int n) { return act().addNotePage(section, QStringLiteral("Page %1").arg(n)); }},
        {"note section", "note_sections", "^ns_\\d+$", [&](int n) { return act().addNoteSection(QStringLiteral("Section %1").arg(n)); }},
        {"evidence section", "custom_sections", "^cs_\\d+$", [&](int n) { return act().addCustomSection(QStringLiteral("Reading %1").arg(n)); }},
        {"video section", "custom_sections", "^cs_\\d+$",
         [&](int n) { return act().addCustomSection(QStringLiteral("Clips %1").arg(n), "video"); }},
        {"specialty", "subspecialties", "^sub_\\d+_[0-9a-z]{5}$", [&](int n) { return act().addSubspecialty(QStringLiteral("Spine %1").arg(n)); }},
    };
    // The clock stands still for all the additions, so an id made from the time alone would be
    // handed out twice.
    const qint64 frozen = clock.nowMs();
    for (const Maker &m : makers) {
        const QString first = m.make(1);
        const QString second = m.make(2);
        EXPECT_EQ(clock.nowMs(), frozen);
        EXPECT_NE(first, second) << m.what;
        for (const QString &id : {first, second}) {
            EXPECT_TRUE(QRegularExpression(m.form).match(id).hasMatch()) << m.what << " " << id.toStdString();
            EXPECT_TRUE(db::hasRowWithId(m.table, id)) << m.what << " " << id.toStdString();
        }
    }

    // A page another device made holds the id this one would hand out next: it is passed over.
    const QString last = act().addNotePage(section, "Last");
    // Cuts off the three characters "np_" and adds 1 to the number: after np_1000 this would be
    // np_1001. The page is created directly in the database, so the actions can learn of it only
    // by looking there.
    const QString pulled = QStringLiteral("np_%1").arg(last.mid(3).toLongLong() + 1);
    db::createNotePage({pulled, section, QStringLiteral("From the laptop"), 100});
    const QString next = act().addNotePage(section, "Next");
    EXPECT_NE(next, pulled);
    EXPECT_TRUE(db::hasRowWithId("note_pages", next));
    // The two pages from the loop, "Last", the one from the other device and "Next". A reused id
    // would have left fewer.
    EXPECT_EQ(db::getNotePages(section).size(), 5);
}

TEST_F(Structure, CloudWritesStayInTheVaultTheEditWasMadeIn)
{
    const QString first = act().addCustomSection("Reading");
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));

    // A push waiting when the vault is left is queued in that vault before it closes.
    act().renameCustomSection(first, "Papers");
    // Must come before the next vault is opened, because the outbox belongs to the vault. A push
    // still waiting would otherwise be written to the wrong one.
    services->save.leaveVault();
    EXPECT_EQ(outbox(), QStringList{"custom_sections:push:" + first});
    db::initDB({db::kScopeWorkspace, QStringLiteral("ws1"), bc::test::kUser});
    services->card.bumpVaultEpoch();
    // Lets the rename's full waiting time pass, to show that the push queued on leaving isn't
    // fired a second time by its timer.
    clock.advance(1500);
    EXPECT_TRUE(outbox().isEmpty()) << "nothing of the personal vault reaches the workspace's outbox";

    // A switch made while an edit runs (here by a listener) keeps its push out of the next vault.
    db::initDB({db::kScopePersonal, {}, bc::test::kUser});
    db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
    bool switched = false;
    auto stop = services->store.subscribe([&](const StoreState &next, const StoreState &prev) {
        if (!switched && next.noteSections != prev.noteSections) {
            // Set before the switch, so that a notification caused by the switch itself can't
            // start another one.
            switched = true;
            // The listener runs when the store shows the new section, which is after the row was
            // written and before its push is queued. That is the one moment at which the push
            // could land in the other vault.
            db::initDB({db::kScopeWorkspace, QStringLiteral("ws1"), bc::test::kUser});
            services->card.bumpVaultEpoch();
        }
    });
    bc::test::LogCapture log;
    act().addNoteSection("Ideas");
    // Ends the subscription, as the listener refers to local variables of this test.
    stop();
    EXPECT_TRUE(switched);
    // The workspace's vault is open now, so this is the outbox the push would have ended up in by
    // mistake.
    EXPECT_TRUE(outbox().isEmpty());
    EXPECT_TRUE(log.contains("note_sections push not queued: the vault changed while it was being saved."));
}

TEST_F(Structure, TxaClearedInOrModeIsNotWrittenAndComesBackAfterwards)
{
    ASSERT_TRUE(services->save.saveOverrideField("setup", "Supine"));
    services->orSession.setTxaUsed(true);
    services->orSession.toggleTxaDose("preDose");
    services->orSession.toggleTxaDose("endDose");
    // Makes sure that all the values are really stored before the session starts. Without them the
    // checks at the end would prove nothing.
    ASSERT_TRUE(stored().txa_enddose);
    services->orSession.startORSession();
    services->orSession.setTxaUsed(true);
    services->orSession.toggleTxaDose("preDose");
    // Switching it off clears the doses too, not just the one flag, so the whole value is back at
    // its default.
    services->orSession.setTxaUsed(false);
    EXPECT_EQ(state().txaData, TxaData{});
    EXPECT_TRUE(stored().txa_used && stored().txa_predose && stored().txa_enddose) << "nothing written in OR mode";
    services->orSession.endORSession();
    // Ending the session brings back the stored values and not those of the session. The end dose
    // shows it, since it was never ticked during the session.
    EXPECT_EQ(state().txaData, (TxaData{true, true, true}));
}
