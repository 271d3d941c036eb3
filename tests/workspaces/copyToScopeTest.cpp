// Copying between the personal vault and a program, over two real vault files: the card-data and
// locked-text rules, every refusal made before the vault switch, a publish with its pictures, the
// activity and the way back, a destination that does not open, a failure inside the destination,
// publishing again in "fill" without doubling anything, and a surgeon whose procedures the program
// partly lacks.
#include "db/dbTestUtil.h"
#include "support/logCapture.h"
#include "support/printers.h"

#include "core/error.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/notesRepo.h"
#include "db/sectionRepo.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "workspaces/copyToScope.h"
#include "workspaces/shareActions.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace bc::test {
namespace {

using namespace bc::workspaces;
using formats::Json;

// Signed-in user for both vaults; the port lambdas and inProgram pass it on each time they name a
// scope.
const QString kUser = QStringLiteral("u1");
// Shows up again as "ws1" in the expected switch entries and as the first part of the expected
// activity lines.
const QString kProgram = QStringLiteral("ws1");

// Has no await in it, so the switch port's work is already finished when the caller gets this task
// back.
QCoro::Task<void> settled() { co_return; }
QCoro::Task<bool> answer(bool v) { co_return v; }

// The kind must be the same text that the vault layer uses for its scopes, because the peek ports
// below pass it straight on as a scope kind.
CopyTarget programTarget() { return {QStringLiteral("workspace"), kProgram, QStringLiteral("Ortho"), QStringLiteral("Ortho")}; }
CopyTarget personalTarget() { return {QStringLiteral("personal"), {}, QStringLiteral("My Vault"), QStringLiteral("My Vault")}; }

// The id the open vault gives Alice (a surgeon new to a vault gets an id made from its name).
QString aliceHere()
{
    // Looks her up by name because the seeded id "dr_alice" belongs to the personal vault and need
    // not exist in the program. It reads whichever vault is active, so call it inside an inProgram
    // callback when the program's Alice is meant. The result is an empty id if she is not there.
    for (const auto &s : db::getSurgeons())
        if (s.name == QLatin1String("Alice Adams"))
            return s.id;
    return {};
}

// Fixture that keeps a record of what the copy code asks for, next to real vault files. The copy
// code reaches the outside through ports(); the tests steer it with the flags at the bottom and
// then check the recorded lists. The `open` member has to agree with the vault that is really
// active, since the currentScope port reports it and not the database's own scope.
class CopyToScopeTest : public VaultTest {
protected:
    void SetUp() override
    {
        // The database call does not touch `open`, so the record is set by hand to match.
        openPersonalVault(kUser);
        open.kind = QStringLiteral("personal");
    }

    // The two vaults of one account, switched for real.
    CopyPorts ports()
    {
        // The lambdas capture `this` and read the flags when they are called, so a flag set after
        // ports() was built still takes effect. They must not outlive the fixture.
        CopyPorts p;
        p.currentScope = [this] { return open; };
        p.switchScope = [this](store::ScopeRequest r) {
            // Recorded before the attempt, so a switch that fails is still listed. The form is
            // kind:id plus ":transient" when asked for: "workspace:ws1:transient" on the way out,
            // "personal:" on the way home, because the personal vault has no id.
            switches << r.kind + u':' + r.workspaceId.value_or(QString()) + (r.transient ? QStringLiteral(":transient") : QString());
            if (r.kind == QLatin1String("workspace")) {
                // Thrown before initDB and before `open` changes, so after a failed opening both
                // the active vault and the record are still the personal ones.
                if (!programOpens)
                    throw bc::Error(QStringLiteral("vault file unreadable"));
                db::initDB({db::kScopeWorkspace, *r.workspaceId, kUser});
            } else {
                db::initDB({db::kScopePersonal, {}, kUser});
            }
            // Set last, so the record moves only once the vault has really opened.
            open = r;
            return settled();
        };
        // Read afresh on each call; the refusal table flips this flag and keyReady between cases.
        p.readOnly = [this] { return offline; };
        p.keyReady = [this] { return answer(keyReady); };
        // Throws only while the program is the open vault, so with failInProgram set the outward
        // switch still succeeds and the failure lands inside the destination.
        p.templates = [this] {
            if (failInProgram && open.kind == QLatin1String("workspace"))
                throw bc::Error(QStringLiteral("the program's vault refused the write"));
            formats::TemplatePorts t;
            t.appDataDir = appData.path();
            t.userId = [] { return std::optional<QString>(kUser); };
            // Keeps the entity name alone and sends nothing, which is enough to show that writes
            // in the program were queued.
            t.enqueue = [this](const QString &e, const QString &, const QJsonObject &) { queued << e; };
            // The job is taken by value so that it belongs to the coroutine itself. Each upload
            // reports success, so results made with these ports show no failed media.
            t.uploadMediaBytes = [this](formats::MediaUploadJob job) -> QCoro::Task<bool> {
                uploads << job.fileName;
                co_return true;
            };
            return t;
        };
        // Starts the line with the vault open at that moment, not with the target. An entry
        // beginning with "ws1" therefore proves that the activity was logged before the switch
        // back.
        p.logActivity = [this](const ActivityInput &a) {
            activity << QStringLiteral("%1|%2|%3|%4|%5").arg(open.workspaceId.value_or(QStringLiteral("personal")), a.entity,
                                                             a.entityId, a.action, a.detail);
        };
        // Gets its scope from the target and does not go through switchScope, so looking into the
        // program leaves no trace in `switches` and does not change `open`.
        p.peekVault = [](const CopyTarget &t, const QString &name) {
            return db::peekVault({t.kind, t.workspaceId, kUser}, name);
        };
        p.peekProcedureNames = [](const CopyTarget &t) { return db::peekVaultProcedureNames({t.kind, t.workspaceId, kUser}); };
        return p;
    }

    // Writes a small file under the fixture's media folder and returns its path. The name decides
    // the extension and is also part of the bytes, so two files with different names differ in
    // content. The video and the attachments in later tests are made here too, and they start with
    // the same PNG signature.
    QString picture(const QString &name)
    {
        const QString path = filePath(QStringLiteral("procedure_media/") + name);
        // QFile creates a file but not the folders above it, so the folder has to exist before the
        // open.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + name.toUtf8());
        return path;
    }

    // Total Knee with Alice's card (two steps, a case-cart item, an implant, two pictures) and
    // Partial Knee with Alice's setup only; Bob has no card.
    void seed()
    {
        // The procedures refer to this subspecialty by id, and the cards refer to procedures and
        // surgeons by id, so the rows are created from the top down.
        db::createSubspecialty({QStringLiteral("joints"), QStringLiteral("Joints"), 1});
        db::createProcedure({QStringLiteral("tka"), QStringLiteral("joints"), QStringLiteral("Total Knee"), {}});
        db::createProcedure({QStringLiteral("uka"), QStringLiteral("joints"), QStringLiteral("Partial Knee"), {}});
        db::createSurgeon({QStringLiteral("dr_alice"), QStringLiteral("Alice Adams")});
        db::createSurgeon({QStringLiteral("dr_bob"), QStringLiteral("Bob Brown")});
        // One override serves both procedures. For Partial Knee it is all Alice has, which is
        // still enough for the surgeon test to count that procedure as one whose preferences were
        // skipped.
        db::ProcedureOverride card;
        card.setup = QStringLiteral("Supine, bump under the hip");
        db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_alice"), card);
        db::upsertOverride(QStringLiteral("uka"), QStringLiteral("dr_alice"), card);
        db::ProcedureStep a, b;
        a.step_text = QStringLiteral("Midline incision");
        b.step_text = QStringLiteral("Medial parapatellar arthrotomy");
        db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_alice"), {a, b});
        db::addInstrumentToProcedure(QStringLiteral("tka"), QStringLiteral("dr_alice"), QStringLiteral("Oscillating saw"));
        db::Implant implant;
        implant.implant_name = QStringLiteral("Femoral component");
        implant.size = QStringLiteral("5");
        db::addImplant(QStringLiteral("tka"), QStringLiteral("dr_alice"), implant);
        // The pictures carry only a procedure id and no surgeon, so they belong to Total Knee
        // itself and not to Alice's card.
        for (const QString &name : {QStringLiteral("ap.png"), QStringLiteral("lateral.png")}) {
            db::NewMedia m;
            m.procedureId = QStringLiteral("tka");
            m.fileName = name;
            m.filePath = picture(name);
            db::addMedia(m);
        }
    }

    // Reads the program's vault without leaving the personal one open, then reopens it.
    template <class F> auto inProgram(F read)
    {
        // Uses initDB directly, so neither `switches` nor `open` notices the visit. It always ends
        // in the personal vault, so use it only when that is the vault `open` names.
        db::initDB({db::kScopeWorkspace, kProgram, kUser});
        // Held as a value because the program's vault is no longer active when the caller looks at
        // it; the callback should return plain data, not something that still reads the database.
        const auto out = read();
        db::initDB({db::kScopePersonal, {}, kUser});
        return out;
    }

public:
    // What currentScope answers. A test that changes vault with initDB for longer than a moment
    // must update this as well.
    store::ScopeRequest open;
    // Scope requests in the order they were made, including those that failed. Tests clear it
    // after a preparing copy so that only the copy under test is counted.
    QStringList switches;
    QStringList queued;
    QStringList uploads;
    QStringList activity;
    // The defaults describe an account where everything works, so each test names only the
    // condition it breaks.
    bool programOpens = true;
    bool offline = false;
    bool keyReady = true;
    bool failInProgram = false;
};

// Sets the line between blank and filled. Empty containers count as nothing even when they arrive
// as text with spaces around them, such as " {} ", and so does a list of blank strings. A single
// real entry makes the list count, and the number 0 counts because it is a value and not a gap.
TEST(CopyRulesTest, valuesAndCardData)
{
    const struct {
        Json value;
        bool counts;
    } cases[] = {
        {Json(nullptr), false},  {Json(QStringLiteral("  ")), false}, {Json(QStringLiteral("[]")), false},
        {Json(QStringLiteral(" {} ")), false}, {Json::array(), false}, {Json::object(), false},
        {Json::strings({QString(), QStringLiteral(" ")}), false}, {Json::strings({QString(), QStringLiteral("x")}), true},
        {Json(QStringLiteral("Supine")), true}, {Json(0), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(copyValueCounts(c.value), c.counts) << c.value.toText().toStdString();

    // Built up in stages: no override at all, then one holding only a field outside the card data
    // and an empty object, and then one real pearl, which tips the answer to true.
    formats::BundleSurgeonCard card;
    EXPECT_FALSE(surgeonHasCardData(card));
    card.override_ = Json::object();
    card.override_.insert(QStringLiteral("music"), QStringLiteral("Jazz")); // not a card-data field
    card.override_.insert(QStringLiteral("postop"), Json::object());
    EXPECT_FALSE(surgeonHasCardData(card));
    card.override_.insert(QStringLiteral("pearls"), Json::strings({QStringLiteral("Check the tourniquet")}));
    EXPECT_TRUE(surgeonHasCardData(card));
    formats::BundleSurgeonCard steps;
    // A step is enough without any override, even when the step object has no fields.
    steps.steps.append(Json::object());
    EXPECT_TRUE(surgeonHasCardData(steps));
}

TEST(CopyRulesTest, lockedTextsBlockTheCopyExceptInData)
{
    Json bundle = Json::object();
    Json media = Json::object();
    media.insert(QStringLiteral("data"), db::LOCKED_PLACEHOLDER); // a payload is never compared
    bundle.insert(QStringLiteral("media"), Json::array({media}));
    EXPECT_NO_THROW(assertNoLockedPlaceholders(bundle));

    Json card = Json::object();
    // The leading spaces show that padding does not hide the placeholder, and this uses the second
    // of the two placeholder texts; the payload above uses the first.
    card.insert(QStringLiteral("setup"), QStringLiteral("  ") + db::UNVERIFIED_PLACEHOLDER);
    bundle.insert(QStringLiteral("surgeon_data"), Json::array({card}));
    // Created before the call so that it is listening when the refusal is logged.
    LogCapture log;
    // Caught by hand because the message matters too: EXPECT_THROW would check only the type.
    try {
        assertNoLockedPlaceholders(bundle);
        FAIL() << "no refusal";
    } catch (const bc::Error &e) {
        EXPECT_EQ(e.message(), kCopyLockedFields);
    }
    // The user gets one general sentence, while the log names the exact place, here the setup
    // field of the first card, index 0.
    EXPECT_TRUE(log.contains(QStringLiteral("locked fields blocked the copy: surgeon_data[0].setup")));
}

TEST(CopyRulesTest, activityDetail)
{
    // With no files the brackets disappear altogether instead of reading "(0 files)".
    EXPECT_EQ(copyActivityDetail(QStringLiteral("Total Knee"), 0), QStringLiteral("Total Knee"));
    EXPECT_EQ(copyActivityDetail(QStringLiteral("Total Knee"), 1), QStringLiteral("Total Knee (1 file)"));
    EXPECT_EQ(copyActivityDetail(QStringLiteral("Total Knee"), 3), QStringLiteral("Total Knee (3 files)"));
}

TEST(CopyRulesTest, dialogSentencesSingularAndPlural)
{
    // Nothing filled in: parts with a count of zero are left out, so the sentence ends right after
    // the procedure name.
    db::PeekVaultResult peek;
    EXPECT_EQ(copyConflictWarning(QStringLiteral("Ortho"), QStringLiteral("Total Knee"), peek),
              QStringLiteral("Ortho already has a procedure called “Total Knee”."));
    // Two surgeons, one step and two files cover the list of names and both word forms: "1 step"
    // but "2 files".
    peek.surgeons = {QStringLiteral("Alice Adams"), QStringLiteral("Bob Brown")};
    peek.steps = 1;
    peek.media = {QStringLiteral("a.png"), QStringLiteral("b.png")};
    EXPECT_EQ(copyConflictWarning(QStringLiteral("Ortho"), QStringLiteral("Total Knee"), peek),
              QStringLiteral("Ortho already has a procedure called “Total Knee” — with Alice Adams, Bob Brown, 1 step, 2 files."));

    // One of each problem, to check the singular wording and the fixed order of the sentences. The
    // texts contain markup such as <b> and <i>, so the name has to be escaped: "A & B" must come
    // out as "A &amp; B".
    CopyResult one;
    one.procName = QStringLiteral("A & B");
    one.mediaCopied = 1;
    one.duplicates = 1;
    one.videosSkipped = 1;
    one.skippedProcedures = 1;
    one.attachmentsSkipped = 1;
    one.mediaFailed = 1;
    one.surgeonNames = {QStringLiteral("Alice")};
    EXPECT_EQ(copyResultSentences(one),
              (QStringList{
                  QStringLiteral("Copied “A &amp; B” with 1 file."),
                  QStringLiteral("Not everything was copied: 1 item was already there (the same step, implant, case-cart item or file), so it "
                                 "was skipped instead of being added twice."),
                  QStringLiteral("1 video file could not be copied — it has not finished uploading from this computer yet. Try again in a "
                                 "few minutes. Video <i>links</i> came across normally."),
                  QStringLiteral("Preferences for 1 procedure were not copied, because the program doesn’t have that procedure yet. Publish "
                                 "it first, then publish this surgeon again to bring the preferences across."),
                  QStringLiteral("1 attachment could not be read from this computer and was not copied — the original file is missing "
                                 "locally and has no cloud copy."),
                  QStringLiteral("1 file could not be uploaded and is only on this computer for now — other members won’t see it until the "
                                 "upload retries. Reopening the program will retry automatically."),
                  QStringLiteral("Surgeon included: <b>Alice</b>"),
              }));
    // The plural round. mediaCopied stays unset, so the first sentence drops its "with … files"
    // part. This time the videos failed instead of being skipped, which gives a different
    // sentence, without the remark about an unfinished upload.
    CopyResult many;
    many.procName = QStringLiteral("Knee");
    many.duplicates = 2;
    many.videosFailed = 2;
    many.skippedProcedures = 3;
    many.attachmentsSkipped = 2;
    many.mediaFailed = 2;
    many.surgeonNames = {QStringLiteral("A"), QStringLiteral("B")};
    const QStringList m = copyResultSentences(many);
    // ASSERT, because the checks below index the list and would run past its end if a sentence
    // were missing.
    ASSERT_EQ(m.size(), 7);
    EXPECT_EQ(m[0], QStringLiteral("Copied “Knee”."));
    EXPECT_TRUE(m[1].startsWith(QStringLiteral("Not everything was copied: 2 items were already there"))) << m[1].toStdString();
    EXPECT_TRUE(m[1].contains(QStringLiteral("so they were skipped")));
    EXPECT_EQ(m[2], QStringLiteral("2 video files could not be copied. Try again in a few minutes. Video <i>links</i> came across normally."));
    EXPECT_TRUE(m[3].contains(QStringLiteral("3 procedures were not copied, because the program doesn’t have those procedures yet. Publish them")));
    EXPECT_TRUE(m[4].startsWith(QStringLiteral("2 attachments could not be read from this computer and were not copied")));
    EXPECT_TRUE(m[5].contains(QStringLiteral("2 files could not be uploaded and are only on this computer for now — other members won’t see them")));
    EXPECT_EQ(m[6], QStringLiteral("Surgeons included: <b>A</b>, <b>B</b>"));
}

TEST_F(CopyToScopeTest, refusalsComeBeforeAnySwitch)
{
    seed();
    // Each row breaks one condition. No surgeon list (nullopt) leaves the choice to the copy,
    // while the last row picks only Bob, who has no card, so no surgeon is left to copy.
    const struct {
        const char *what;
        std::function<void(CopyToScopeTest &)> arrange;
        QString procedure;
        std::optional<QStringList> surgeons;
        CopyTarget target;
        QString text;
    } cases[] = {
        {"same vault", {}, QStringLiteral("tka"), std::nullopt, personalTarget(), kCopySameVault},
        {"offline", [](CopyToScopeTest &t) { t.offline = true; }, QStringLiteral("tka"), std::nullopt, programTarget(), kCopyOffline},
        {"locked vault", [](CopyToScopeTest &t) { t.keyReady = false; }, QStringLiteral("tka"), std::nullopt, programTarget(),
         kCopyLockedVaultProcedure},
        {"gone", {}, QStringLiteral("nope"), std::nullopt, programTarget(), kCopyNoProcedure},
        {"no card left", {}, QStringLiteral("tka"), QStringList{QStringLiteral("dr_bob")}, programTarget(), kCopySelectSurgeon},
    };
    for (const auto &c : cases) {
        // Undoes the previous row; otherwise the offline flag would still be set when the
        // locked-vault row runs and could decide the answer.
        offline = false;
        keyReady = true;
        // Rows without a set-up step hold an empty std::function, and calling one throws
        // std::bad_function_call.
        if (c.arrange)
            c.arrange(*this);
        try {
            runTask(copyProcedureToScope(c.procedure, c.target, c.surgeons, QStringLiteral("replace"), std::nullopt, ports()));
            // ADD_FAILURE notes the miss and goes on to the next row, where FAIL would end the
            // test.
            ADD_FAILURE() << c.what << ": no refusal";
        } catch (const bc::Error &e) {
            EXPECT_EQ(e.message(), c.text) << c.what;
        }
        // Never cleared between rows, so this list covers the whole table up to this row.
        EXPECT_TRUE(switches.isEmpty()) << c.what;
    }
    // Not even an empty vault file may be left behind for the program by a refused copy.
    EXPECT_FALSE(QFile::exists(db::vaultFilePath(db::workspaceVaultUrl(kProgram))));
}

TEST_F(CopyToScopeTest, lockedCardTextRefusedAndProgramUnchanged)
{
    seed();
    // A good publish first, so that the program has contents which the refused one could damage.
    runTask(copyProcedureToScope(QStringLiteral("tka"), programTarget(), std::nullopt, QStringLiteral("replace"), std::nullopt, ports()));
    const QString programFile = db::vaultFilePath(db::workspaceVaultUrl(kProgram));
    // Taken as plain text inside the program; the same reading is repeated after the refusal and
    // compared.
    const QStringList stepsBefore = inProgram([] {
        QStringList s;
        for (const auto &step : db::getSteps(QStringLiteral("tka"), aliceHere()))
            s << step.step_text;
        return s;
    });
    // A card text that could not be decrypted reads as the placeholder.
    db::getActiveDb().execute(QStringLiteral("UPDATE procedure_overrides SET draping = ? WHERE procedure_id = 'tka'"),
                              {db::LOCKED_PLACEHOLDER});
    // Makes the personal steps differ from the published ones. Without this, a "replace" that
    // slipped through would write the same texts again and the comparison at the end would still
    // pass.
    db::getActiveDb().execute(QStringLiteral("UPDATE procedure_steps SET step_text = 'changed' WHERE procedure_id = 'tka'"));
    // Drops the two entries left by the first publish, so the list must now stay empty.
    switches.clear();
    LogCapture log;
    try {
        runTask(copyProcedureToScope(QStringLiteral("tka"), programTarget(), std::nullopt, QStringLiteral("replace"), std::nullopt, ports()));
        FAIL() << "no refusal";
    } catch (const bc::Error &e) {
        EXPECT_EQ(e.message(), kCopyLockedFields);
    }
    EXPECT_TRUE(switches.isEmpty());
    EXPECT_TRUE(QFile::exists(programFile));
    const QStringList stepsAfter = inProgram([] {
        QStringList s;
        for (const auto &step : db::getSteps(QStringLiteral("tka"), aliceHere()))
            s << step.step_text;
        return s;
    });
    EXPECT_EQ(stepsAfter, stepsBefore);
}

TEST_F(CopyToScopeTest, publishCarriesTheCardAndPicturesAndComesBack)
{
    seed();
    // Bob is in the vault but has no card, so he is not offered.
    EXPECT_EQ(runTask(publishableSurgeons(QStringLiteral("tka"), ports())),
              (QList<SurgeonRef>{{QStringLiteral("dr_alice"), QStringLiteral("Alice Adams")}}));
    // Asked before the program has a vault file at all; the answer is a plain "no", not an error.
    EXPECT_FALSE(inspectCopyTarget(programTarget(), QStringLiteral("Total Knee"), ports()).exists);

    const CopyResult r =
        runTask(copyProcedureToScope(QStringLiteral("tka"), programTarget(), std::nullopt, QStringLiteral("replace"), std::nullopt, ports()));
    EXPECT_EQ(r.procName, QStringLiteral("Total Knee"));
    EXPECT_EQ(r.mediaCopied, 2);
    EXPECT_EQ(r.surgeonNames, QStringList{QStringLiteral("Alice Adams")});
    EXPECT_EQ(r.mediaFailed, 0);
    EXPECT_EQ(r.target, programTarget());
    // Out with a transient request and home with an ordinary one, and nothing else in between.
    EXPECT_EQ(switches, (QStringList{QStringLiteral("workspace:ws1:transient"), QStringLiteral("personal:")}));
    // Checks both sides: the scope the ports report here, and the vault that is really active on
    // the next line.
    EXPECT_EQ(open.kind, QStringLiteral("personal"));
    EXPECT_EQ(db::getActiveScope().kind, db::kScopePersonal);
    // The "ws1" prefix shows that the entry was written while the program was open. The "2 files"
    // are the two seeded pictures.
    EXPECT_EQ(activity, QStringList{QStringLiteral("ws1|procedure|tka|published|Total Knee (2 files)")});
    EXPECT_EQ(uploads.size(), 2);
    EXPECT_TRUE(queued.contains(QStringLiteral("procedure_steps")));

    const db::PeekVaultResult peek = inspectCopyTarget(programTarget(), QStringLiteral("Total Knee"), ports());
    EXPECT_TRUE(peek.exists);
    EXPECT_EQ(peek.surgeons, QStringList{QStringLiteral("Alice Adams")});
    EXPECT_EQ(peek.steps, 2);
    EXPECT_EQ(peek.media.size(), 2);
    // Bob had no card: he does not travel, and the program's vault is independent of mine.
    const auto program = inProgram([] {
        QStringList names;
        for (const auto &s : db::getSurgeons())
            names << s.name;
        const auto card = db::getOverride(QStringLiteral("tka"), aliceHere());
        // The fallback text turns a missing card into a readable mismatch instead of reading
        // through an empty optional.
        return std::make_pair(names, card ? card->setup : QStringLiteral("(no card)"));
    });
    EXPECT_EQ(program.first, QStringList{QStringLiteral("Alice Adams")});
    EXPECT_EQ(program.second, QStringLiteral("Supine, bump under the hip"));
}

TEST_F(CopyToScopeTest, publishingAgainInFillDoublesNothing)
{
    seed();
    runTask(copyProcedureToScope(QStringLiteral("tka"), programTarget(), std::nullopt, QStringLiteral("replace"), std::nullopt, ports()));
    // The surgeon is picked by her id in the vault being copied from, whatever id the program has
    // given her.
    const CopyResult again =
        runTask(copyProcedureToScope(QStringLiteral("tka"), programTarget(), {{QStringLiteral("dr_alice")}}, QStringLiteral("fill"),
                                     std::nullopt, ports()));
    // Asks only that something was recognised as already there; the counts below show that nothing
    // was added twice.
    EXPECT_GT(again.duplicates, 0);
    const auto counts = inProgram([] {
        return std::make_tuple(db::getSteps(QStringLiteral("tka"), aliceHere()).size(),
                               db::getInstrumentsForProcedure(QStringLiteral("tka"), aliceHere()).size(),
                               db::getImplants(QStringLiteral("tka"), aliceHere()).size(),
                               db::getMediaForProcedure(QStringLiteral("tka")).size());
    });
    // Exactly what seed() created: two steps, one case-cart item, one implant and two pictures.
    EXPECT_EQ(counts, std::make_tuple(qsizetype(2), qsizetype(1), qsizetype(1), qsizetype(2)));
    EXPECT_EQ(open.kind, QStringLiteral("personal"));
}

TEST_F(CopyToScopeTest, destinationThatDoesNotOpenCopiesNothing)
{
    seed();
    programOpens = false;
    LogCapture log;
    try {
        runTask(copyProcedureToScope(QStringLiteral("tka"), programTarget(), std::nullopt, QStringLiteral("replace"), std::nullopt, ports()));
        FAIL() << "no refusal";
    } catch (const bc::Error &e) {
        // The port's own "vault file unreadable" is not what reaches the user; the copy reports
        // its own sentence.
        EXPECT_EQ(e.message(), kCopyNoDestination);
    }
    // The way home is requested even though the way out never succeeded.
    EXPECT_EQ(switches, (QStringList{QStringLiteral("workspace:ws1:transient"), QStringLiteral("personal:")}));
    EXPECT_EQ(db::getActiveScope().kind, db::kScopePersonal);
    EXPECT_TRUE(activity.isEmpty());
}

TEST_F(CopyToScopeTest, failureInsideTheProgramStillSwitchesBackAndIsNoSuccess)
{
    seed();
    // The program opens normally this time, and the error comes from the templates port while it
    // is open.
    failInProgram = true;
    LogCapture log;
    EXPECT_THROW(runTask(copyProcedureToScope(QStringLiteral("tka"), programTarget(), std::nullopt, QStringLiteral("replace"),
                                              std::nullopt, ports())),
                 bc::Error);
    // The same pair of switches as after a success: the way home does not depend on the copy
    // having worked.
    EXPECT_EQ(switches, (QStringList{QStringLiteral("workspace:ws1:transient"), QStringLiteral("personal:")}));
    EXPECT_EQ(db::getActiveScope().kind, db::kScopePersonal);
    EXPECT_TRUE(activity.isEmpty()); // nothing recorded as published

    // Second part, with the port working again: the vault has no section "cs1", so the copy is
    // refused before a switch is asked for.
    failInProgram = false;
    switches.clear();
    EXPECT_THROW(runTask(copyEntityToScope(QStringLiteral("customSection"), QStringLiteral("cs1"), programTarget(),
                                           QStringLiteral("fill"), ports())),
                 bc::Error);
    EXPECT_TRUE(switches.isEmpty());
}

TEST_F(CopyToScopeTest, surgeonTwiceAddsNoCaseCartOrImplantAndReportsMissingProcedures)
{
    seed();
    // The program has Total Knee (with Alice's card) but not Partial Knee.
    runTask(copyProcedureToScope(QStringLiteral("tka"), programTarget(), std::nullopt, QStringLiteral("replace"), std::nullopt, ports()));
    // Set only after the procedure was published, so if the program's Alice has a specialty later
    // on, the surgeon copy brought it.
    db::setPrimarySurgeonSpecialty(QStringLiteral("dr_alice"), QStringLiteral("joints"));
    activity.clear();
    // The second round meets everything the first one left behind. Partial Knee is reported both
    // times, because copying a surgeon does not create the procedure.
    for (int round = 0; round < 2; ++round) {
        const CopyResult r =
            runTask(copyEntityToScope(QStringLiteral("surgeon"), QStringLiteral("dr_alice"), programTarget(), QStringLiteral("fill"), ports()));
        EXPECT_EQ(r.procName, QStringLiteral("Alice Adams"));
        EXPECT_EQ(r.skippedProcedures, 1) << "Partial Knee is not in the program";
    }
    EXPECT_EQ(activity.size(), 2);
    EXPECT_EQ(activity.first(), QStringLiteral("ws1|surgeon|dr_alice|published|Alice Adams"));
    // Read after both rounds, so a doubled item would show up as 2. value(0) gives a default
    // surgeon if the list is empty, which fails the comparison instead of crashing.
    const auto counts = inProgram([] {
        return std::make_tuple(db::getInstrumentsForProcedure(QStringLiteral("tka"), aliceHere()).size(),
                               db::getImplants(QStringLiteral("tka"), aliceHere()).size(),
                               db::getSurgeons().size(), db::getSurgeons().value(0).primary_specialty_id.value_or(QString()));
    });
    // The primary specialty is matched by name: the program's own "Joints".
    const QString joints = inProgram([] {
        for (const auto &sp : db::getSubspecialties())
            if (sp.name == QLatin1String("Joints"))
                return sp.id;
        return QString();
    });
    // Needed before the comparison below: a specialty missing from the program and one missing on
    // Alice both read as an empty text and would match each other.
    EXPECT_FALSE(joints.isEmpty());
    EXPECT_EQ(counts, std::make_tuple(qsizetype(1), qsizetype(1), qsizetype(1), joints));

    // Back into my vault from the program: the program is the origin now.
    db::initDB({db::kScopeWorkspace, kProgram, kUser});
    // initDB went past the switch port, so the record has to be moved by hand; the copy takes its
    // origin from here and would otherwise see personal to personal.
    open.kind = QStringLiteral("workspace");
    open.workspaceId = kProgram;
    switches.clear();
    const CopyResult back =
        runTask(copyProcedureToScope(QStringLiteral("tka"), personalTarget(), std::nullopt, QStringLiteral("fill"), std::nullopt, ports()));
    EXPECT_EQ(back.target, personalTarget());
    // The mirror image of a publish: the personal vault is now the transient stop, with an empty
    // id between the colons, and the way home leads to the program with its id kept.
    EXPECT_EQ(switches, (QStringList{QStringLiteral("personal::transient"), QStringLiteral("workspace:ws1")}));
    EXPECT_EQ(db::getActiveScope().kind, db::kScopeWorkspace);
}

TEST_F(CopyToScopeTest, sectionCopiesItsTextAndPicturesOnceAndFillKeepsTheProgramsText)
{
    // A section with one evidence entry and notes, so that the later checks can tell the two kinds
    // of content apart.
    db::createCustomSection({QStringLiteral("cs1"), QStringLiteral("Evidence"), 0, db::SECTION_TYPE_EVIDENCE});
    db::saveCustomSectionContent(QStringLiteral("cs1"), {QJsonArray{QJsonObject{{"title", "RCT 2019"}}}, QStringLiteral("Read before clinic")});
    db::NewMedia figure;
    figure.customSectionId = QStringLiteral("cs1");
    figure.fileName = QStringLiteral("figure.png");
    figure.filePath = picture(QStringLiteral("figure.png"));
    db::addMedia(figure);
    db::NewMedia clip;
    clip.customSectionId = QStringLiteral("cs1");
    clip.fileName = QStringLiteral("clip.mp4");
    clip.filePath = picture(QStringLiteral("clip.mp4"));
    const qint64 clipId = db::addMedia(clip);
    // Marks the row as a video directly, whatever type addMedia gave it; the file itself holds no
    // video data.
    db::getActiveDb().execute(QStringLiteral("UPDATE media SET media_type = 'video' WHERE id = ?"), {clipId});

    const CopyResult first = runTask(copyEntityToScope(QStringLiteral("customSection"), QStringLiteral("cs1"), programTarget(),
                                                       QStringLiteral("fill"), ports()));
    EXPECT_EQ(first.procName, QStringLiteral("Evidence"));
    EXPECT_EQ(first.mediaCopied, 1);
    // The video is counted as skipped and the section is still published with its picture, so one
    // video does not stop the copy.
    EXPECT_EQ(first.videosSkipped, 1);
    // Unlike for a procedure, the text has no file count, although a picture was copied.
    EXPECT_EQ(activity, QStringList{QStringLiteral("ws1|customSection|cs1|published|Evidence")});
    EXPECT_TRUE(queued.contains(QStringLiteral("custom_sections")));
    EXPECT_EQ(uploads, QStringList{QStringLiteral("figure.png")});

    // The program's notes are edited there; a second publish in "fill" keeps them and adds no picture.
    db::initDB({db::kScopeWorkspace, kProgram, kUser});
    // Looked up instead of assumed: the copy has an id of its own in the program, so "cs1" cannot
    // be used there.
    const QList<db::CustomSection> there = db::getCustomSections();
    ASSERT_EQ(there.size(), 1);
    EXPECT_TRUE(there[0].id.startsWith(QStringLiteral("cs_1700000000000_")));
    // Saving writes evidence and notes together, so the stored evidence is read and passed back;
    // otherwise the edit would not be limited to the notes.
    db::saveCustomSectionContent(there[0].id, {db::getCustomSectionContent(there[0].id).evidence, QStringLiteral("Program notes")});
    db::initDB({db::kScopePersonal, {}, kUser});
    runTask(copyEntityToScope(QStringLiteral("customSection"), QStringLiteral("cs1"), programTarget(), QStringLiteral("fill"), ports()));
    const auto program = inProgram([] {
        const QString id = db::getCustomSections().value(0).id;
        return std::make_tuple(db::getCustomSections().size(), db::getCustomSectionContent(id).notes,
                               db::getCustomSectionContent(id).evidence.size(), db::getMediaForCustomSection(id).size());
    });
    // Still one section, with the notes edited in the program, one evidence entry and one picture.
    // The second publish found the section again although the two ids differ.
    EXPECT_EQ(program, std::make_tuple(qsizetype(1), QStringLiteral("Program notes"), qsizetype(1), qsizetype(1)));
    // Still the single upload from the first publish.
    EXPECT_EQ(uploads.size(), 1);
}

TEST_F(CopyToScopeTest, notesSectionCarriesPicturesAndAttachmentsAndFillAddsOnlyMissingAttachments)
{
    db::createNoteSection({QStringLiteral("ns1"), QStringLiteral("Fellowship notes"), 0});
    db::createNotePage({QStringLiteral("np1"), QStringLiteral("ns1"), QStringLiteral("Plan"), 0});
    // Tied to neither a procedure nor a section; only the mediaId in the page's document connects
    // the page to this row.
    db::NewMedia pic;
    pic.fileName = QStringLiteral("sketch.png");
    pic.filePath = picture(QStringLiteral("sketch.png"));
    pic.context = QStringLiteral("notes");
    const qint64 picId = db::addMedia(pic);
    // Three nodes in order: a paragraph, an image whose media row exists, and one with an id that
    // has no row. The check in the program relies on this order when it reads index 1.
    const QJsonObject doc{{"type", "doc"},
                          {"content", QJsonArray{QJsonObject{{"type", "paragraph"}, {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "See"}}}}},
                                                 QJsonObject{{"type", "localImage"}, {"attrs", QJsonObject{{"src", pic.filePath}, {"mediaId", picId}}}},
                                                 QJsonObject{{"type", "localImage"}, {"attrs", QJsonObject{{"src", "/gone.png"}, {"mediaId", 999999}}}}}}};
    const auto attachment = [this](const QString &name) {
        return QJsonObject{{"id", "att_" + name}, {"fileName", name}, {"filePath", picture(name)}, {"uploadedAt", "2024-01-01T00:00:00.000Z"}};
    };
    db::NotePageChanges changes;
    // The document is stored as JSON text inside a string, not as a nested object, which is why
    // the reading side parses the content again.
    changes.content = QJsonValue(QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact)));
    changes.attachments = QJsonArray{attachment(QStringLiteral("consent.pdf"))};
    db::updateNotePage(QStringLiteral("np1"), changes);

    const CopyResult r = runTask(copyEntityToScope(QStringLiteral("noteSection"), QStringLiteral("ns1"), programTarget(),
                                                   QStringLiteral("fill"), ports()));
    EXPECT_EQ(r.procName, QStringLiteral("Fellowship notes"));
    EXPECT_EQ(r.mediaCopied, 2);        // the attachment and the picture
    EXPECT_EQ(r.attachmentsSkipped, 1); // the picture whose row is missing
    // Follows the copied image the way a reader of the page would: from the node to its mediaId,
    // and from there to a row in the program's own media table. An unknown id gives empty texts.
    const auto first = inProgram([] {
        const QList<db::NotePage> pages = db::getNotePages(db::getNoteSections().value(0).id);
        const QJsonObject content = QJsonDocument::fromJson(pages.value(0).content.toUtf8()).object();
        const QJsonObject image = content.value("content").toArray().at(1).toObject().value("attrs").toObject();
        const std::optional<db::MediaItem> row = db::getMediaById(image.value("mediaId").toInteger());
        return std::make_tuple(pages.size(), pages.value(0).title, row ? row->file_name : QString(), row ? row->file_path : QString(),
                               image.value("src").toString(), db::getNotePageAttachments(pages.value(0).id).size());
    });
    EXPECT_EQ(std::get<0>(first), 1);
    EXPECT_EQ(std::get<1>(first), QStringLiteral("Plan"));
    EXPECT_EQ(std::get<2>(first), QStringLiteral("sketch.png"));
    EXPECT_EQ(std::get<3>(first), std::get<4>(first)); // the node points at the program's own copy
    // Also rules out that the two paths above matched only because both were empty.
    EXPECT_TRUE(QFile::exists(std::get<3>(first)));
    EXPECT_EQ(std::get<5>(first), 1);

    // A second attachment at home: filling adds only it, and leaves the program's page text alone.
    changes.content.reset();
    // The list replaces the stored one, so the first attachment is named again; leaving it out
    // would remove it at home.
    changes.attachments = QJsonArray{attachment(QStringLiteral("consent.pdf")), attachment(QStringLiteral("rota.pdf"))};
    db::updateNotePage(QStringLiteral("np1"), changes);
    runTask(copyEntityToScope(QStringLiteral("noteSection"), QStringLiteral("ns1"), programTarget(), QStringLiteral("fill"), ports()));
    const auto second = inProgram([] {
        const QList<db::NotePage> pages = db::getNotePages(db::getNoteSections().value(0).id);
        QStringList names;
        for (const QJsonValue &a : db::getNotePageAttachments(pages.value(0).id))
            names << a.toObject().value("fileName").toString();
        return std::make_pair(db::getNoteSections().size(), names);
    });
    EXPECT_EQ(second.first, 1);
    // The first attachment appears once, not twice, and the new one comes after it.
    EXPECT_EQ(second.second, (QStringList{QStringLiteral("consent.pdf"), QStringLiteral("rota.pdf")}));
}

TEST_F(CopyToScopeTest, preparingAShareReadsOneCardWithoutFiles)
{
    seed();
    // Bob now has an override, but with general notes alone, which do not count as content worth
    // sharing.
    db::ProcedureOverride bob;
    bob.general_notes = QStringLiteral("Only notes, never shared");
    db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_bob"), bob);
    db::ProcedureStep dated;
    dated.step_text = QStringLiteral("Seen in clinic 3/14/2024");
    db::upsertSteps(QStringLiteral("uka"), QStringLiteral("dr_alice"), {dated});

    const PreparedShare ready = runTask(prepareShareCard(QStringLiteral("tka"), QStringLiteral("dr_alice"), true, {}, ports()));
    // From the seeded Total Knee card: two steps, then one case-cart item and one implant at one
    // each.
    EXPECT_EQ(ready.counts, (ShareCounts{2, 1, 1, 0}));
    EXPECT_TRUE(ready.flags.isEmpty());
    // The snapshot must be accepted by the reader that a recipient's side would use, not merely be
    // produced.
    EXPECT_NO_THROW(formats::readShareBundle(ready.snapshot));
    // A date in a step does not stop the preparation; it comes back as a flag naming the section
    // and the kind of find. Here "3/14/2024" in a Partial Knee step gives "date" under "Procedure
    // Steps".
    EXPECT_EQ(runTask(prepareShareCard(QStringLiteral("uka"), QStringLiteral("dr_alice"), true, {}, ports())).flags,
              (QList<PatientDataFlag>{{QStringLiteral("Procedure Steps"), {QStringLiteral("date")}}}));

    // Again one broken condition per row. The library row passes a test that says yes to any id,
    // so the otherwise shareable card of Alice is taken for a library card.
    const struct {
        const char *what;
        QString procedure;
        QString surgeon;
        bool personal;
        std::function<bool(const QString &)> library;
        QString text;
    } refusals[] = {
        {"gone", QStringLiteral("nope"), QStringLiteral("dr_alice"), true, {}, kShareCardGone},
        {"program", QStringLiteral("tka"), QStringLiteral("dr_alice"), false, {}, kShareProgramCard},
        {"library", QStringLiteral("tka"), QStringLiteral("dr_alice"), true, [](const QString &) { return true; },
         QStringLiteral("Researched library cards can't be shared. Share your own attending's card.")},
        {"only notes", QStringLiteral("tka"), QStringLiteral("dr_bob"), true, {}, QStringLiteral("This card is empty. Add something before sharing it.")},
    };
    for (const auto &r : refusals) {
        try {
            runTask(prepareShareCard(r.procedure, r.surgeon, r.personal, r.library, ports()));
            ADD_FAILURE() << r.what;
        } catch (const bc::Error &e) {
            EXPECT_EQ(e.message(), r.text) << r.what;
        }
    }
    // Covers the successful preparations as well as the refusals: a share is read from the open
    // vault alone.
    EXPECT_TRUE(switches.isEmpty());
}

TEST_F(CopyToScopeTest, openDestinationFindsTheProcedureByExactName)
{
    seed();
    runTask(copyProcedureToScope(QStringLiteral("tka"), programTarget(), std::nullopt, QStringLiteral("replace"), std::nullopt, ports()));
    // Returns the procedure's id in the destination, which here is again "tka".
    EXPECT_EQ(runTask(openCopyDestination(programTarget(), QStringLiteral("Total Knee"), ports())), store::OptText(QStringLiteral("tka")));
    // Unlike a copy, this does not go home afterwards: the destination stays open.
    EXPECT_EQ(db::getActiveScope().kind, db::kScopeWorkspace);
    // Only the capitals differ, and that is already no match. The result is empty instead of an
    // error.
    EXPECT_EQ(runTask(openCopyDestination(programTarget(), QStringLiteral("total knee"), ports())), std::nullopt);
}

} // namespace
} // namespace bc::test
