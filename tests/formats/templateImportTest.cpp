// Exporting procedures out of one vault and importing the bundle into another: every mode and
// surgeon choice, repeated imports, media with their overlays and markup, the cloud writes queued
// afterwards, and bundles that try to write where they must not.
#include "db/dbTestUtil.h"
#include "support/printers.h"

#include "core/error.h"
#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "formats/templateFiles.h"
#include "formats/templateImport.h"
#include "formats/templatesTransfer.h"
#include "support/logCapture.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <qcoro/qcorotimer.h>
#include <map>


namespace bc::test {
namespace {

using namespace bc::formats;

// The user whose vault is the source. The seeded video's storage path starts with the same id,
// which is what the copy test looks for on the "from" side.
inline const QString kSource = QStringLiteral("src-user");

// One call of the enqueue port, kept in the order it was made so that tests can check the sequence
// of cloud writes.
struct Queued {
    QString entity;
    QString op;
    QJsonObject payload;
};

// What the cloud side of the engine was asked to do.
struct FakeCloud {
    // Empty means signed out. The userId port returns the value at the time of the call, so it has
    // to be set before the import runs.
    std::optional<QString> user;
    std::vector<Queued> queued;
    QStringList uploads;        // file names, in order of the attempts
    QSet<QString> failUploads;  // file names whose uploads fail
    // Counted down over all files together, so it is used up by whichever uploads finish their
    // pause first.
    int failFirstAttempts = 0;  // uploads of any file that fail before they work
    // Holds only the copies that went through, since a refused one throws before it is recorded.
    QStringList copies;         // "from -> to"
    bool failCopies = false;
    QStringList photoKeys;
    QList<QJsonObject> cloudSpecialties;
    // The highest value runningUploads has reached, which shows how many uploads the engine lets
    // overlap.
    int maxConcurrentUploads = 0;
    int runningUploads = 0;

    // Builds ports whose functions all work on this object through a captured pointer. The
    // FakeCloud must therefore stay alive and in place for as long as the ports, or any upload
    // started through them, are in use.
    TemplatePorts ports(const QString &appData)
    {
        TemplatePorts p;
        p.appDataDir = appData;
        p.userId = [this] { return user; };
        p.enqueue = [this](const QString &e, const QString &op, const QJsonObject &payload) { queued.push_back({e, op, payload}); };
        // Logs every attempt, retries included, before it can fail. After the pause the coroutine
        // still reaches its captured pointer through the lambda itself, so the lambda has to live
        // until the upload has ended.
        p.uploadMediaBytes = [this](MediaUploadJob job) -> QCoro::Task<bool> {
            uploads << job.fileName;
            ++runningUploads;
            maxConcurrentUploads = std::max(maxConcurrentUploads, runningUploads);
            // The pause gives control back to the event loop while the upload counts as running.
            // Without it each upload would finish before the next could start, and
            // maxConcurrentUploads could never rise above 1.
            QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(1));
            co_await pause;
            --runningUploads;
            // Checked ahead of the names in failUploads: an attempt that fails here does so
            // whatever its file is called, and the same file can work on its next attempt.
            if (failFirstAttempts > 0) {
                --failFirstAttempts;
                co_return false;
            }
            co_return !failUploads.contains(job.fileName);
        };
        // Failure is reported by an exception, unlike an upload, which answers false.
        p.copyStorageObject = [this](QString from, QString to) -> QCoro::Task<void> {
            if (failCopies)
                throw bc::Error(QStringLiteral("copy refused"));
            copies << from + QStringLiteral(" -> ") + to;
            co_return;
        };
        p.uploadToStorage = [this](QString key, QByteArray, QString) -> QCoro::Task<void> {
            photoKeys << key;
            co_return;
        };
        // Only the specialties table has rows, and only at offset 0, so a reader that asks for a
        // further page gets an empty one. The count is the full number of rows, which tells the
        // reader when it has them all.
        p.peekPage = [this](PeekQuery q) -> QCoro::Task<PeekPage> {
            PeekPage page;
            if (q.table == QLatin1String("sync_subspecialties") && q.offset == 0)
                page.rows = cloudSpecialties;
            page.count = q.table == QLatin1String("sync_subspecialties") ? cloudSpecialties.size() : 0;
            co_return page;
        };
        return p;
    }

    // Repeated entities stay in the list, one for each queued write. Tests that care only about
    // the sequence of kinds remove the repeats themselves.
    QStringList entities() const
    {
        QStringList out;
        for (const auto &q : queued)
            out << q.entity;
        return out;
    }
};

// The eight bytes of the PNG signature followed by 32 fill bytes, 40 in all. In base64 that is 56
// characters, a length the size limit in the hostile bundle test is chosen around.
QByteArray pngBytes(char fill) { return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(32, fill); }

// The fixture works with one open vault at a time: a test seeds the source, exports it to a bundle
// in memory, opens another vault under a new user id and imports there. The db functions act on
// whichever vault was opened last, so the export has to be made before openVault is called.
class TemplateImportTest : public VaultTest {
protected:
    void SetUp() override { openPersonalVault(kSource); }

    // Puts the bytes where the vault keeps its media and returns the full path for the database
    // row. The folder is created first, as opening a file for writing does not create missing
    // folders.
    QString writeMediaFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = filePath(QStringLiteral("procedure_media/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

    // The fill byte is the length of the name, so names of different lengths give different
    // contents. "xray.png" and "plan.png" are both eight characters long and hold identical bytes,
    // yet the tests expect both to arrive as separate media.
    qint64 addFileMedia(const QString &proc, const OptText &surgeon, const QString &name, const QString &context)
    {
        db::NewMedia m;
        m.procedureId = proc;
        m.surgeonId = surgeon;
        m.fileName = name;
        m.filePath = writeMediaFile(name, pngBytes(char(name.size())));
        m.context = context;
        return db::addMedia(m);
    }

    // Two procedures of one specialty; two surgeons with cards, steps, case cart, implants, pictures
    // (one a plan over another), a document with markup, a custom position picture and a video.
    void seedSource()
    {
        db::createSubspecialty({QStringLiteral("joints"), QStringLiteral("Joints"), 1});
        db::createProcedure({QStringLiteral("tka"), QStringLiteral("joints"), QStringLiteral("Total Knee"), {QStringLiteral("27447")}});
        db::createProcedure({QStringLiteral("uka"), QStringLiteral("joints"), QStringLiteral("Partial Knee"), {}});
        db::createSurgeon({QStringLiteral("dr_alice"), QStringLiteral("Alice Adams")});
        db::createSurgeon({QStringLiteral("dr_bob"), QStringLiteral("Bob Brown")});
        db::SharedContent shared;
        shared.overview = QStringLiteral("Resurface the knee.");
        shared.indications = QStringLiteral("<p>Arthritis</p>");
        shared.evidence = QJsonArray{QJsonObject{{"id", 1}, {"title", "A trial"}}};
        db::upsertSharedContent(QStringLiteral("tka"), shared);

        // Added before the card, because the card refers to the picture by its database id:
        // selected_position becomes "custom_" and that number. The import has to translate the
        // number, as the picture gets a new row in the other vault.
        const qint64 position = addFileMedia(QStringLiteral("tka"), QStringLiteral("dr_alice"), QStringLiteral("my_position.png"), QStringLiteral("position"));
        db::ProcedureOverride a;
        a.setup = QStringLiteral("Supine with a bump");
        a.music = QStringLiteral("Jazz");
        a.pearls = QJsonArray{QJsonObject{{"type", "pearl"}, {"text", "Protect the popliteal artery"}}};
        a.postop = QJsonObject{{"DVT", "Aspirin"}};
        a.custom_cpt = QJsonArray{"27447"};
        a.tourniquet = 1;
        a.selected_position = QStringLiteral("custom_%1").arg(position);
        db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_alice"), a);
        db::ProcedureOverride b;
        b.setup = QStringLiteral("Supine");
        db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_bob"), b);
        db::upsertOverride(QStringLiteral("uka"), QStringLiteral("dr_bob"), b);

        QList<db::ProcedureStep> steps;
        for (const char *t : {"Midline incision", "Medial parapatellar arthrotomy", "Distal femoral cut"}) {
            db::ProcedureStep s;
            s.step_text = QString::fromUtf8(t);
            // Evaluated before the step is appended, so a size of 2 marks the third step, "Distal
            // femoral cut", as the critical one.
            s.is_critical = steps.size() == 2;
            steps << s;
        }
        db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_alice"), steps);
        // The second surgeon gets the first step only, so steps that landed on the wrong surgeon
        // would change the description of the vault.
        db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_bob"), steps.mid(0, 1));
        db::addInstrumentToProcedure(QStringLiteral("tka"), QStringLiteral("dr_alice"), QStringLiteral("Oscillating saw"), QStringLiteral("Power"));
        // No category is given here, unlike the saw above, so the round trip also covers an
        // instrument without one.
        db::addInstrumentToProcedure(QStringLiteral("tka"), QStringLiteral("dr_alice"), QStringLiteral("Retractor"));
        db::Implant imp;
        imp.implant_name = QStringLiteral("Femoral component");
        imp.size = QStringLiteral("5");
        imp.detail = QStringLiteral("CR");
        db::addImplant(QStringLiteral("tka"), QStringLiteral("dr_alice"), imp);

        // No surgeon is set on the two X-rays: they belong to the procedure itself, and
        // describeVault prints "-" in the surgeon's place.
        const qint64 xray = addFileMedia(QStringLiteral("tka"), std::nullopt, QStringLiteral("xray.png"), QStringLiteral("xray_preop"));
        const qint64 plan = addFileMedia(QStringLiteral("tka"), std::nullopt, QStringLiteral("plan.png"), QStringLiteral("xray_preop"));
        // The layer drawn on one picture names another by its id, so both rows must exist first.
        // This is the second kind of reference, after the custom position, that an import has to
        // point at the new rows.
        db::saveImageAnnotation(xray, QJsonObject{{"planMediaId", plan}, {"objects", QJsonArray{QJsonObject{{"kind", "line"}}}}});
        const qint64 doc = addFileMedia(QStringLiteral("tka"), QStringLiteral("dr_alice"), QStringLiteral("protocol.pdf"), QStringLiteral("procedure"));
        db::addAnnotation({doc, QStringLiteral("highlight"), 2, QJsonObject{{"start", 1}}, QStringLiteral("#fde047"), QString()});
        db::addAnnotation({doc, QStringLiteral("note"), 3, QJsonObject{}, QStringLiteral("#00ff00"), QStringLiteral("Check this")});
        // Has a storage path but no local file, so no bytes can travel in the bundle. Such a video
        // arrives only through a copy inside the cloud storage, which needs a signed-in user.
        db::NewMedia video;
        video.procedureId = QStringLiteral("tka");
        video.surgeonId = QStringLiteral("dr_bob");
        video.fileName = QStringLiteral("approach.mp4");
        video.context = QStringLiteral("video");
        video.storagePath = QStringLiteral("src-user/tka/video/1_approach.mp4");
        db::addMedia(video);
    }

    // Builds the bundle from the vault that is open at the time of the call, one procedure after
    // another. Surgeon names are collected first because cards refer to surgeons by id, while the
    // bundle has to name them for a vault with other ids.
    TemplateBundle exportAll()
    {
        TemplateBundle b;
        b.exported_at = isoTimeUtc(fake.nowMs());
        QHash<QString, QString> names;
        for (const auto &s : db::getSurgeons())
            names.insert(s.id, s.name);
        BuildOptions options;
        // Asks for the video references to be carried, on which the tests of videosFailed and
        // videosCopied depend.
        options.withVideoRefs = true;
        for (const auto &p : db::getProcedures())
            b.procedures.push_back(runTask(buildProcedureTemplate(p, db::getSubspecialties(), names, std::nullopt, options, {})));
        return b;
    }

    // The open vault's content by names (ids differ between vaults), sorted.
    QStringList describeVault()
    {
        // One line for each fact, with every id replaced by the name it stands for, so that two
        // vaults with the same content give equal lists. Anything left out here is not covered by
        // the round trip.
        QStringList out;
        QHash<QString, QString> surgeonNames;
        for (const auto &s : db::getSurgeons())
            surgeonNames.insert(s.id, s.name);
        QHash<QString, QString> specialtyNames;
        for (const auto &s : db::getSubspecialties())
            specialtyNames.insert(s.id, s.name);
        for (const auto &p : db::getProcedures()) {
            const QString P = p.name;
            // A procedure without codes and one with an empty list both print as "[]", so this
            // difference is not tested.
            out << QStringLiteral("%1 in %2 cpt %3").arg(P, specialtyNames.value(p.subspecialty_id), p.cpt_codes.value_or("[]"));
            if (const auto sc = db::getSharedContentFull(p.id))
                out << QStringLiteral("%1 shared %2 | %3 | %4").arg(P, sc->overview, sc->indications,
                                                                   QString::fromUtf8(QJsonDocument(sc->evidence).toJson(QJsonDocument::Compact)));
            // Filled before the cards and layers are printed, since both refer to media by id and
            // need the file name instead.
            QHash<qint64, QString> mediaNames;
            const auto media = db::getMediaForProcedure(p.id);
            for (const auto &m : media)
                mediaNames.insert(m.id, m.file_name);
            for (const auto &o : db::getAllOverridesForProcedure(p.id)) {
                // The ids and the time of change differ from vault to vault by nature and would
                // make equal cards look different.
                QJsonObject fields = db::toJson(o);
                for (const char *k : {"id", "procedure_id", "surgeon_id", "updated_at"})
                    fields.remove(QLatin1String(k));
                QString position = o.selected_position;
                // The prefix is seven characters long, and what follows is the media id:
                // "custom_12" prints as "custom:" and the name of medium 12. An id that is no
                // medium of this procedure prints as "?", so a reference that was not translated
                // shows in the comparison.
                if (position.startsWith("custom_"))
                    position = "custom:" + mediaNames.value(position.mid(7).toLongLong(), "?");
                fields.insert("selected_position", position);
                out << QStringLiteral("%1 card %2 %3").arg(P, surgeonNames.value(o.surgeon_id),
                                                          QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact)));
            }
            for (const auto &s : db::getAllStepsForProcedure(p.id))
                out << QStringLiteral("%1 step %2 %3. %4 %5").arg(P, surgeonNames.value(s.surgeon_id)).arg(s.step_number).arg(s.step_text).arg(s.is_critical);
            for (const auto &i : db::getAllInstrumentsForProcedure(p.id))
                out << QStringLiteral("%1 instrument %2 %3 (%4)").arg(P, surgeonNames.value(i.surgeon_id), i.name, i.category.value_or(""));
            for (const auto &i : db::getAllImplantsForProcedure(p.id))
                out << QStringLiteral("%1 implant %2 %3 %4 %5").arg(P, surgeonNames.value(i.surgeon_id), i.implant_name, i.size.value_or(""), i.detail.value_or(""));
            for (const auto &m : media) {
                QString line = QStringLiteral("%1 media %2 %3 %4 sort %5").arg(P, m.file_name, m.context, surgeonNames.value(m.surgeon_id.value_or(""), "-")).arg(m.sort_order);
                if (const auto layer = db::getImageAnnotation(m.id)) {
                    QJsonObject l = *layer;
                    // The plan's id gives way to its file name, for the same reason as the custom
                    // position. A null plan prints as "none", and an id unknown to this procedure
                    // as "?".
                    const QJsonValue plan = l.value("planMediaId");
                    l.insert("planMediaId", plan.isNull() ? QJsonValue("none") : QJsonValue(mediaNames.value(plan.toInteger(), "?")));
                    line += " layer " + QString::fromUtf8(QJsonDocument(l).toJson(QJsonDocument::Compact));
                }
                for (const auto &a : db::getAnnotationsForMedia(m.id))
                    line += QStringLiteral(" [%1 p%2 %3 %4 %5]").arg(a.type).arg(a.page.value_or(0)).arg(a.anchor, a.color, a.text);
                // Tells a medium that lives only in the cloud from one whose file should be on
                // disk, and for the latter whether it really is there. A row imported without its
                // file would otherwise look the same as a good one.
                if (m.file_path.isEmpty())
                    line += " cloud:" + QString(m.storage_path ? "yes" : "no");
                else
                    line += QFile::exists(m.file_path) ? " local" : " missing-file";
                out << line;
            }
        }
        // Rows come back in an order that can depend on ids, so only a sorted list can be compared
        // between vaults.
        out.sort();
        return out;
    }

    // Switches the vault for all db calls that follow. A new user id gives an empty vault, which
    // is why the tests use their own names.
    void openVault(const QString &user) { db::initDB({db::kScopePersonal, {}, user}); }

    // Hands the import the fixture's data folder and waits for its answer. Without awaitMedia a
    // signed-in import may still have uploads running when this returns, and those go on using the
    // given FakeCloud.
    ImportResult import(const QList<Json> &docs, ImportOptions options, FakeCloud &cloud)
    {
        return runTask(importTemplates(docs, options, cloud.ports(appData.path())));
    }

    // Goes through the written text and back instead of handing over the structure, so what is
    // imported is what a file would hold.
    static Json doc(const TemplateBundle &b) { return parseJson(bundleText(b)); }
    static Json parsed(const char *text) { return parseJson(QByteArray(text)); }

    // Every file under the folder, relative to it.
    static QStringList filesUnder(const QString &dir)
    {
        // Hidden files are listed too, so that a stray file cannot escape the check by its name.
        // The result is sorted for comparison.
        QStringList out;
        QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(dir).relativeFilePath(it.next());
        out.sort();
        return out;
    }
};

// The source vault, exported and imported into an empty vault, comes back the same in every mode
// and with every surgeon choice that writes the cards (signed out: the video stays behind).
TEST_F(TemplateImportTest, RoundTripIntoAnEmptyVaultInEveryMode)
{
    seedSource();
    const QStringList source = describeVault();
    const Json bundle = doc(exportAll());
    // The builder does not carry the procedures' own CPT codes (only catalogue files and shared cards do).
    QStringList expected;
    // The line is a copy, so the replacement leaves the source list alone: "Total Knee in Joints
    // cpt [\"27447\"]" becomes "Total Knee in Joints cpt []". The pattern is tied to the end of
    // the line and so touches procedure lines only.
    for (QString line : source)
        if (!line.contains("approach.mp4"))
            expected << line.replace(QRegularExpression(" cpt \\[.*\\]$"), " cpt []");

    // The last two runs give each surgeon a choice that differs from the mode. In an empty vault
    // all five have to end the same, because there is nothing to replace, keep or add to.
    const struct {
        const char *vault;
        const char *mode;
        std::optional<SurgeonChoice> choice;
    } runs[] = {
        {"dst-replace", "replace", std::nullopt},
        {"dst-fill", "fill", std::nullopt},
        {"dst-append", "append", std::nullopt},
        {"dst-choice-replace", "fill", SurgeonChoice{QStringLiteral("replace"), std::nullopt}},
        {"dst-choice-append", "replace", SurgeonChoice{QStringLiteral("append"), QStringLiteral("mine")}},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.vault);
        openVault(QString::fromLatin1(r.vault));
        FakeCloud cloud;
        ImportOptions options;
        options.mode = QString::fromLatin1(r.mode);
        // Choices are looked up by the surgeon's name in lower case, so a key written "Alice
        // Adams" would be a different one.
        if (r.choice)
            options.surgeonChoices = QHash<QString, SurgeonChoice>{{"alice adams", *r.choice}, {"bob brown", *r.choice}};
        const ImportResult result = import({bundle}, options, cloud);
        EXPECT_EQ(result.imported, 2);
        EXPECT_EQ(result.updated, 0);
        // One layer on the X-ray and the two marks on the PDF make three.
        EXPECT_EQ(result.annotations, 3);
        EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join("; ").toStdString();
        EXPECT_EQ(result.videosFailed, 1) << "signed out, the video reference cannot be copied";
        // The strongest check of the test: it fails when any field, order number, reference or
        // file that describeVault prints was lost or changed.
        EXPECT_EQ(describeVault(), expected);
        EXPECT_TRUE(cloud.queued.empty()) << "nothing is queued signed out";
        EXPECT_TRUE(cloud.uploads.isEmpty());
    }
}

TEST_F(TemplateImportTest, KeepLeavesTheCardButTakesSharedContentAndMedia)
{
    // The destination has the same procedure and surgeon under other ids and in another case, so
    // names alone must bring them together. Only one surgeon is given the choice "keep", and the
    // other has to come in as usual.
    seedSource();
    const Json bundle = doc(exportAll());
    openVault("dst-keep");
    db::createSubspecialty({"mine", "Joints", 1});
    db::createProcedure({"my_tka", "mine", "total knee", {}});
    db::createSurgeon({"dr_mine", "alice adams"});
    db::ProcedureOverride mine;
    mine.setup = "My own setup";
    db::upsertOverride("my_tka", "dr_mine", mine);
    db::ProcedureStep s;
    s.step_text = "My step";
    db::upsertSteps("my_tka", "dr_mine", {s});

    FakeCloud cloud;
    ImportOptions options;
    options.surgeonChoices = QHash<QString, SurgeonChoice>{{"alice adams", SurgeonChoice{QStringLiteral("keep"), std::nullopt}}};
    const ImportResult result = import({bundle}, options, cloud);
    EXPECT_EQ(result.updated, 1) << "matched by name, ignoring case";
    EXPECT_EQ(result.imported, 1);
    EXPECT_EQ(db::getOverride("my_tka", "dr_mine")->setup, QStringLiteral("My own setup"));
    // The file has three steps for this surgeon; the one in the vault must remain alone.
    ASSERT_EQ(db::getSteps("my_tka", "dr_mine").size(), 1);
    EXPECT_TRUE(db::getInstrumentsForProcedure("my_tka", "dr_mine").isEmpty());
    EXPECT_TRUE(db::getImplants("my_tka", "dr_mine").isEmpty());
    EXPECT_EQ(db::getSharedContentFull("my_tka")->overview, QStringLiteral("Resurface the knee."));
    // The two X-rays, the position picture and the PDF. The video is not among them, since the
    // import is signed out.
    EXPECT_EQ(db::getMediaForProcedure("my_tka").size(), 4) << "pictures and documents still come";
    // The position picture did arrive, but a kept card must not be pointed at it.
    EXPECT_EQ(db::getOverride("my_tka", "dr_mine")->selected_position, QString());
    // The other surgeon's card is imported.
    QString bob;
    // Searched by name, because this surgeon's id was given by the import.
    for (const auto &s : db::getSurgeons())
        if (s.name == "Bob Brown")
            bob = s.id;
    ASSERT_FALSE(bob.isEmpty());
    EXPECT_EQ(db::getOverride("my_tka", bob)->setup, QStringLiteral("Supine"));
}

TEST_F(TemplateImportTest, FillKeepsWhatIsThereAndFillsWhatIsBlank)
{
    seedSource();
    const Json bundle = doc(exportAll());
    openVault("dst-fill2");
    db::createSubspecialty({"joints", "Joints", 1});
    // The code differs from the source's 27447 on purpose of the check below: an import that wrote
    // codes over existing ones would be seen.
    db::createProcedure({"tka", "joints", "Total Knee", {"99999"}});
    db::createSurgeon({"dr_alice", "Alice Adams"});
    db::ProcedureOverride mine;
    mine.setup = "My setup";
    db::upsertOverride("tka", "dr_alice", mine);
    QList<db::ProcedureStep> steps;
    for (const char *t : {"One", "Two"}) {
        db::ProcedureStep s;
        s.step_text = t;
        steps << s;
    }
    // Two steps against the file's three. Fill treats the list as a whole, so a list that has
    // anything in it is neither replaced nor topped up.
    db::upsertSteps("tka", "dr_alice", steps);
    db::SharedContent sc;
    sc.overview = "Mine";
    db::upsertSharedContent("tka", sc);

    FakeCloud cloud;
    ImportOptions options;
    options.mode = "fill";
    const ImportResult result = import({bundle}, options, cloud);
    const auto card = db::getOverride("tka", "dr_alice");
    EXPECT_EQ(card->setup, QStringLiteral("My setup"));
    EXPECT_EQ(card->music, QStringLiteral("Jazz"));
    EXPECT_EQ(card->pearls.size(), 1) << "an empty pearl list takes the file's";
    EXPECT_EQ(card->custom_cpt, QJsonArray{"27447"});
    EXPECT_EQ(db::getSteps("tka", "dr_alice").size(), 2);
    EXPECT_EQ(db::getSharedContentFull("tka")->overview, QStringLiteral("Mine"));
    // Fill decides field by field within the shared content: the overview was there and stays,
    // while the blank indications are taken from the file.
    EXPECT_EQ(db::getSharedContentFull("tka")->indications, QStringLiteral("<p>Arthritis</p>"));
    EXPECT_EQ(*db::getProcedureById("tka")->cpt_codes, QStringLiteral("[\"99999\"]")) << "an existing procedure keeps its codes";
    // Kept: the overview, the setup and the two existing steps (the other card fields were blank).
    EXPECT_GE(result.kept, 4);
    EXPECT_EQ(result.updated, 1);
}

TEST_F(TemplateImportTest, ImportingTwiceAddsNoDuplicatesAndAppendMergesSteps)
{
    seedSource();
    const Json bundle = doc(exportAll());
    openVault("dst-twice");
    FakeCloud cloud;
    import({bundle}, {}, cloud);
    // Taken between the two imports. The second has to lead to the same description, with the same
    // files, order numbers and references.
    const QStringList once = describeVault();
    const ImportResult again = import({bundle}, {}, cloud);
    EXPECT_EQ(again.updated, 2);
    EXPECT_EQ(again.imported, 0);
    // Instruments and implants are compared with those already there even in replace mode, and are
    // not added a second time.
    EXPECT_EQ(again.duplicates, 3) << "two instruments and one implant";
    EXPECT_EQ(again.mediaSkipped, 4) << "the four files; the video could not be copied signed out";
    EXPECT_EQ(describeVault(), once) << "replace rewrites the same content; the custom position follows the existing picture";

    // Append: steps equal but for case and spacing are duplicates, new ones go after the existing ones.
    Json changed = bundle;
    {
        // Each level is taken out, edited and then inserted back into its parent, first the cards
        // and then the procedures, so that the change reaches the document that is imported.
        Json procs = changed["procedures"];
        for (Json &p : procs.items()) {
            if (p["id"].toString() != "tka")
                continue;
            Json cards = p["surgeon_data"];
            for (Json &c : cards.items()) {
                if (c["surgeon_name"].toString() != "Alice Adams")
                    continue;
                Json steps = Json::array();
                // Differs from the stored "Midline incision" only in case and spacing and must
                // count as a duplicate. The next one is new and must be added.
                steps.append(parsed(R"({"step_text": "  MIDLINE   incision "})"));
                steps.append(parsed(R"({"step_text": "Close in layers", "is_critical": 1})"));
                c.insert("steps", steps);
            }
            p.insert("surgeon_data", cards);
        }
        changed.insert("procedures", procs);
    }
    ImportOptions append;
    append.surgeonChoices = QHash<QString, SurgeonChoice>{{"alice adams", SurgeonChoice{QStringLiteral("append"), std::nullopt}}};
    const ImportResult merged = import({changed}, append, cloud);
    // The three are two instruments and one implant, met for the third time by now.
    EXPECT_EQ(merged.duplicates, 1 + 3) << "one step, plus the case cart and implant again";
    QString alice;
    for (const auto &s : db::getSurgeons())
        if (s.name == "Alice Adams")
            alice = s.id;
    // The source's id was dr_alice. The id is made anew from "Alice Adams", so ids from the bundle
    // cannot be used to find the surgeon.
    EXPECT_EQ(alice, QStringLiteral("dr_alice_adams")) << "a new surgeon's id comes from the name";
    QStringList texts;
    for (const auto &s : db::getSteps("tka", alice))
        texts << QStringLiteral("%1 %2").arg(s.step_number).arg(s.step_text);
    // The new step continues the numbering at 4, and the duplicate keeps the text it had in the
    // vault.
    EXPECT_EQ(texts, QStringList({"1 Midline incision", "2 Medial parapatellar arthrotomy", "3 Distal femoral cut", "4 Close in layers"}));
}

TEST_F(TemplateImportTest, SignedInQueuesTouchedRowsInOrderAndUploadsWithRetry)
{
    seedSource();
    TemplateBundle exported = exportAll();
    // One name is that of the bundle's specialty but for case, and the other matches none of the
    // seeded ones.
    exported.procedures.front().surgeon_data.front().specialty_names = QStringList{"joints", "Nowhere"};
    const Json bundle = doc(exported);
    openVault("dst-signed");
    FakeCloud cloud;
    cloud.user = QStringLiteral("dst-signed");
    // This file fails on every attempt, while the one counted failure below strikes whichever
    // upload ends its pause first. The totals checked later need that to be a file other than
    // plan.png: four first attempts plus one retry for each of two files.
    cloud.failUploads = {"plan.png"};
    cloud.failFirstAttempts = 1;
    // The cloud knows the specialty by a name in other letters and under its own id. The local one
    // has to take that id, or the same specialty would exist twice after a sync.
    cloud.cloudSpecialties = {QJsonObject{{"id", "sub_cloud_joints"}, {"name", "JOINTS"}}};
    ImportOptions options;
    // Makes the import wait for the uploads, without which the counts below would be read too
    // early.
    options.awaitMedia = true;
    options.push = "touched";
    const ImportResult result = import({bundle}, options, cloud);

    EXPECT_EQ(db::getSubspecialties().last().id, QStringLiteral("sub_cloud_joints")) << "a specialty the cloud has keeps its id";
    EXPECT_EQ(result.videosCopied, 1);
    ASSERT_EQ(cloud.copies.size(), 1);
    // The target starts with the importing user's id in place of the source's. Only the beginning
    // is compared, as the rest of the key is up to the import.
    EXPECT_TRUE(cloud.copies.first().startsWith("src-user/tka/video/1_approach.mp4 -> dst-signed/tka/video/"));
    // A file counts as failed once, after its retry, and not for each attempt.
    EXPECT_EQ(result.mediaFailed, 1) << "plan.png failed twice; the one first failure worked on retry";
    EXPECT_EQ(cloud.uploads.size(), 4 + 2);
    // The two bounds belong together: never more than three at a time, but at least two, so
    // uploads made strictly one after another fail as well.
    EXPECT_LE(cloud.maxConcurrentUploads, 3);
    EXPECT_GE(cloud.maxConcurrentUploads, 2);

    QStringList order = cloud.entities();
    // Keeps the first occurrence of each entity, so the list compared is the order in which the
    // kinds first appear. It does not show that all rows of a kind are queued together.
    order.removeDuplicates();
    EXPECT_EQ(order, QStringList({"procedure_steps", "procedure_overrides", "subspecialties", "procedures",
                                  "procedure_shared", "surgeons", "surgeon_subspecialties", "implants", "instruments", "image_annotations",
                                  "document_annotations"}))
        << order.join(", ").toStdString();
    // Each queued write has to carry the user it is meant for.
    for (const auto &q : cloud.queued)
        EXPECT_EQ(q.payload.value("userId").toString(), QStringLiteral("dst-signed")) << q.entity.toStdString();
}

TEST_F(TemplateImportTest, PushAllStartsTheBackfillAndUploadsRunAfterTheAnswer)
{
    seedSource();
    const Json bundle = doc(exportAll());
    openVault("dst-background");
    FakeCloud cloud;
    cloud.user = QStringLiteral("dst-background");
    // Taken from the fake and then extended, since FakeCloud itself offers no backfill.
    TemplatePorts ports = cloud.ports(appData.path());
    QStringList backfills;
    ports.pushFullBackfill = [&backfills](QString user) -> QCoro::Task<void> {
        backfills << user;
        co_return;
    };
    // Default options: the push starts the full backfill, and the media are not waited for.
    const ImportResult r = runTask(importTemplates({bundle}, {}, ports));
    // Nothing can have been counted as failed yet, because the answer is given while the uploads
    // are still under way.
    EXPECT_FALSE(r.mediaFailed) << "not waited for";
    EXPECT_EQ(backfills, QStringList{"dst-background"});
    EXPECT_LT(cloud.uploads.size(), 4) << "the answer comes before the uploads are done";
    // Marks on media are pushed only after the uploads, so none may be queued at this point.
    EXPECT_FALSE(cloud.entities().contains("image_annotations"));
    // The background work finishes on its own: uploads, then the annotation pushes.
    QElapsedTimer waited;
    waited.start();
    // The uploads resume from timers, which need a running event loop, so the test has to turn it
    // by hand. The limit of ten seconds turns a push that never comes into a failed check and not
    // an endless wait.
    while (!cloud.entities().contains("document_annotations") && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(cloud.uploads.size(), 4);
    EXPECT_EQ(cloud.entities().last(), QStringLiteral("document_annotations"));

    ImportOptions touched;
    touched.push = "touched";
    touched.awaitMedia = true; // nothing may run on after the test
    runTask(importTemplates({bundle}, touched, ports));
    // Still the one from the first import.
    EXPECT_EQ(backfills.size(), 1) << "push \"touched\" queues only what the import changed";
}

// The surgeon photo carried by a copy between vaults: stored under surgeon_pictures, uploaded when
// signed in (the local copy then goes), and the photo choice decides whether it comes at all.
TEST_F(TemplateImportTest, SurgeonPhotosFollowTheChoiceAndTheAccount)
{
    const QString photo = QString::fromLatin1(pngBytes('p').toBase64());
    // Both values go in with a single call of arg, which fills %1 and %2 in one pass. The photo's
    // name has a space in it, which the stored file name must not keep.
    auto bundleWithPhoto = [&](const QString &name) {
        return parsed(QStringLiteral(R"({"procedures": [{"name": "Photo proc", "surgeon_data": [
            {"surgeon_name": "%1", "surgeon_photo": "%2", "surgeon_photo_name": "head shot.jpg"}]}]})")
                          .arg(name, photo).toUtf8().constData());
    };
    openVault("dst-photo");
    // Gives an empty surgeon when the name is not found, so a missing one fails the checks on its
    // fields.
    auto surgeon = [](const QString &name) {
        for (const auto &s : db::getSurgeons())
            if (s.name == name)
                return s;
        return db::Surgeon{};
    };

    FakeCloud signedOut;
    import({bundleWithPhoto("Out")}, {}, signedOut);
    const db::Surgeon out = surgeon("Out");
    // The stored name is built from the surgeon's id and the cleaned photo name: "head shot.jpg"
    // ends as "_head_shot.jpg".
    EXPECT_TRUE(out.photo_path.startsWith(QDir(appData.path()).absoluteFilePath("surgeon_pictures/surgeon_dr_out_")));
    EXPECT_TRUE(out.photo_path.endsWith("_head_shot.jpg")) << out.photo_path.toStdString();
    EXPECT_TRUE(QFile::exists(out.photo_path));

    FakeCloud cloud;
    cloud.user = QStringLiteral("dst-photo");
    import({bundleWithPhoto("In")}, {}, cloud);
    const db::Surgeon in = surgeon("In");
    // Exactly one upload, and the surgeon's row must hold the very key it was stored under, or the
    // photo could not be found again.
    ASSERT_EQ(cloud.photoKeys.size(), 1);
    EXPECT_EQ(in.photo_storage_path, cloud.photoKeys.first());
    EXPECT_TRUE(in.photo_storage_path.startsWith("dst-photo/surgeon/dr_in/")) << in.photo_storage_path.toStdString();
    // Once the photo is in the cloud the row no longer names a local file, and the file itself has
    // to be gone too.
    EXPECT_TRUE(in.photo_path.isEmpty());
    EXPECT_TRUE(filesUnder(QDir(appData.path()).filePath("surgeon_pictures")).filter("dr_in").isEmpty()) << "the local copy goes";
    bool pushed = false;
    // The photo is pushed as a media row with an id of its own, made from "surgeon_photo_" and the
    // surgeon's id.
    for (const auto &q : cloud.queued)
        if (q.entity == "media" && q.payload.value("row").toObject().value("id").toString() == "surgeon_photo_dr_in")
            pushed = true;
    EXPECT_TRUE(pushed);

    // "theirs" keeps the destination's photo; fill keeps one that is there unless the choice is "mine".
    FakeCloud again;
    ImportOptions theirs;
    // Only the photo choice is given; the card choice stays empty and follows the mode. The key is
    // the name in lower case.
    theirs.surgeonChoices = QHash<QString, SurgeonChoice>{{"out", SurgeonChoice{std::nullopt, QStringLiteral("theirs")}}};
    import({bundleWithPhoto("Out")}, theirs, again);
    EXPECT_EQ(surgeon("Out").photo_path, out.photo_path);
    ImportOptions fill;
    // No choice for the surgeon this time: fill alone has to keep a photo that is there.
    fill.mode = "fill";
    import({bundleWithPhoto("Out")}, fill, again);
    EXPECT_EQ(surgeon("Out").photo_path, out.photo_path);
    fill.surgeonChoices = QHash<QString, SurgeonChoice>{{"out", SurgeonChoice{std::nullopt, QStringLiteral("mine")}}};
    // Moves the test's clock on before the import that must store the photo under a new path,
    // which the last check compares with the first one.
    fake.advance(5);
    import({bundleWithPhoto("Out")}, fill, again);
    EXPECT_NE(surgeon("Out").photo_path, out.photo_path);
}

TEST(CloudPeek, ReadsEveryPageOfTheScopesTableAndFailsSoft)
{
    // What each page request asked for, so that the table name, the filters and the paging can be
    // checked apart from the rows returned.
    struct Call {
        QString table;
        QList<QPair<QString, QString>> equals;
        qint64 offset;
    };
    QList<Call> calls;
    // Captured by reference, so setting it later makes the same ports fail from then on.
    bool fail = false;
    TemplatePorts ports;
    // Serves 2500 numbered rows in pages as large as the caller asks for. On failure it fills in
    // the page's error and throws nothing, which is how a page reader reports trouble.
    ports.peekPage = [&](PeekQuery q) -> QCoro::Task<PeekPage> {
        calls.append({q.table, q.equals, q.offset});
        PeekPage page;
        if (fail) {
            page.error = "permission denied";
            co_return page;
        }
        const qint64 total = 2500;
        // The one matching row lies deep in the table and has spaces around its name, so finding
        // it takes both reading on past the first page and comparing trimmed names without regard
        // to case.
        for (qint64 i = q.offset; i < std::min(total, q.offset + q.limit); ++i)
            page.rows.append(QJsonObject{{"id", QString::number(i)}, {"name", i == 1234 ? " Knee " : "Other"}});
        page.count = total;
        co_return page;
    };
    const PeekScope ws{"workspace", "w1"};
    const QList<QJsonObject> rows = runTask(cloudPeek(ws, "sync_subspecialties", {{"subspecialty_id", "s"}}, ports));
    EXPECT_EQ(rows.size(), 2500);
    // The third read starts at 2000 and brings the last 500 rows. With 2500 in hand and a count of
    // 2500, a fourth request would be needless.
    ASSERT_EQ(calls.size(), 3) << "stops once the count is reached";
    EXPECT_EQ(calls[2].offset, 2000);
    // In a workspace the "sync_" at the front becomes "ws_", and a filter on the workspace's id is
    // added. Without that filter the rows of other workspaces would be asked for as well.
    EXPECT_EQ(calls[0].table, QStringLiteral("ws_subspecialties"));
    // Order matters in this comparison: first the filter that leaves out deleted rows, then the
    // scope, then the caller's own.
    const QList<QPair<QString, QString>> filters{{"deleted", "false"}, {"workspace_id", "w1"}, {"subspecialty_id", "s"}};
    EXPECT_EQ(calls[0].equals, filters);
    EXPECT_EQ(peekTableName(PeekScope{}, "sync_procedures"), QStringLiteral("sync_procedures"));

    const auto found = runTask(cloudPeekSpecialty(PeekScope{}, "knee", ports));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value("id").toString(), QStringLiteral("1234"));
    EXPECT_FALSE(runTask(cloudPeekSpecialty(PeekScope{}, "  ", ports))) << "an empty name key peeks nothing";

    // Emptied so that the first entry below belongs to the next peek.
    calls.clear();
    const std::optional<QStringList> procedures = runTask(cloudPeekSpecialtyProcedures(ws, "knee", ports));
    ASSERT_TRUE(procedures);
    EXPECT_EQ(procedures->size(), 2500);
    EXPECT_EQ(procedures->at(1234), QStringLiteral("1234"));
    EXPECT_EQ(calls[0].table, QStringLiteral("ws_procedures"));
    EXPECT_EQ(calls[0].equals.last(), (QPair<QString, QString>{"subspecialty_id", "knee"}));

    // A failed read is an empty list to the plain peek, and no answer to the ones that must tell.
    fail = true;
    LogCapture log;
    // The plain peek gives the same empty list for a failure as for an empty table, and only the
    // log tells them apart. The functions tested next return no value instead, for callers that
    // must not take a failure for "nothing there".
    EXPECT_TRUE(runTask(cloudPeek(PeekScope{}, "sync_procedures", {}, ports)).isEmpty());
    EXPECT_TRUE(log.contains("[cloudPeek] sync_procedures permission denied"));
    EXPECT_FALSE(runTask(tryCloudPeek(PeekScope{}, "sync_procedures", {}, ports)));
    EXPECT_FALSE(runTask(cloudPeekSpecialtyProcedures(PeekScope{}, "knee", ports)));
    EXPECT_FALSE(runTask(cloudPeekSpecialtyProcedures(PeekScope{}, "knee", TemplatePorts{}))) << "no page reader";
}

TEST_F(TemplateImportTest, CataloguesNamesAndSlugs)
{
    openVault("dst-catalogue");
    db::createSubspecialty({"knee", "Knee", 1});
    db::createProcedure({"acl_repair", "knee", "ACL Repair", {}});
    FakeCloud cloud;
    // "ACL Repair" is already in the vault and is updated. "ACL  Repair!" is another name that
    // leads to the same id, so it needs a number at the end. The names without a letter or digit
    // both fall back to "proc", and the second of them needs a number too.
    const Json catalogue = parsed(R"({"type": "procedure_names_only", "subspecialties": [
        {"subspecialty": "knee", "procedures": ["ACL Repair", "ACL  Repair!", {"name": "Meniscus Repair", "cpt": ["29882"]}]},
        {"subspecialty": "Hand", "procedures": ["!!!", "???"]}]})");
    // The first two surgeons have different names but the same id text, and the third has nothing
    // to build an id from.
    const Json bundleNames = parsed(R"({"procedures": [{"name": "X", "surgeon_data": [
        {"surgeon_name": "Dr. Smith"}, {"surgeon_name": "Dr Smith!"}, {"surgeon_name": "***"}]}]})");
    QList<QPair<int, int>> progress;
    ImportOptions options;
    options.progress = [&progress](int done, int total) { progress.append({done, total}); };
    const ImportResult r = import({catalogue, bundleNames, parsed(R"({"something": 1})"), parsed(R"({"procedures": []})")}, options, cloud);
    // Three procedures for the knee, two for the hand and one from the bundle make six. The
    // unknown document and the empty bundle add no step, and only the unknown one is reported.
    ASSERT_EQ(progress.size(), 6);
    EXPECT_EQ(progress.last(), qMakePair(6, 6));
    EXPECT_EQ(r.updated, 1);
    EXPECT_EQ(r.imported, 5);
    EXPECT_EQ(r.errors, QStringList{"Skipped: not a template backup or procedure catalog file"});
    QStringList ids;
    for (const auto &p : db::getProcedures())
        ids << p.id;
    ids.sort();
    ASSERT_EQ(ids.size(), 6);
    EXPECT_TRUE(ids.contains("acl_repair"));
    // The first holder keeps the plain id, and exactly one other has digits added.
    EXPECT_TRUE(ids.filter(QRegularExpression("^acl_repair_\\d+$")).size() == 1) << ids.join(", ").toStdString();
    EXPECT_TRUE(ids.contains("meniscus_repair"));
    EXPECT_TRUE(ids.contains("proc"));
    EXPECT_TRUE(ids.filter(QRegularExpression("^proc_\\d+")).size() == 1) << "a name with no letter or digit still gets an id";
    EXPECT_EQ(*db::getProcedureById("meniscus_repair")->cpt_codes, QStringLiteral("[\"29882\"]"));
    QStringList surgeonIds;
    for (const auto &s : db::getSurgeons())
        surgeonIds << s.id;
    surgeonIds.sort();
    EXPECT_EQ(surgeonIds.size(), 3);
    // The prefix "dr_" is put before the cleaned name, so a name that itself begins with "Dr"
    // gives "dr_dr_smith".
    EXPECT_TRUE(surgeonIds.contains("dr_dr_smith"));
    EXPECT_TRUE(surgeonIds.contains("dr_surgeon"));
    // An id made of the bare prefix would be shared by all surgeons with unusable names.
    for (const QString &id : surgeonIds)
        EXPECT_FALSE(id.isEmpty() || id == "dr_");
}

TEST_F(TemplateImportTest, HostileBundleWritesNothingOutsideTheAppDataFolder)
{
    openVault("dst-hostile");
    // The engine's data folder is a folder inside the test's own, so a write beside it would show.
    const QString dataDir = QDir(appData.path()).filePath("inner");
    QDir().mkpath(dataDir);
    // Taken after the vault is opened and the inner folder made, so their files are not mistaken
    // for something the import wrote. The whole test folder is listed, not just the inner one.
    const QStringList before = filesUnder(appData.path());
    FakeCloud cloud;
    cloud.user = QStringLiteral("dst-hostile");
    const QString data = QString::fromLatin1(pngBytes('x').toBase64());
    // Eight procedures, of which six must be refused: four with unsafe paths, names or ids, one
    // with data over the limit and one with text where a list belongs. The odd extension and the
    // numeric name are put right and imported. Each fault has its own procedure, so that one
    // refusal cannot hide another.
    const Json hostile = parsed(QStringLiteral(R"({"procedures": [
        {"name": "Escape by place", "media": [{"file_name": "a.png", "context": "../../../outside", "data": "%1"}]},
        {"name": "Escape by name", "media": [{"file_name": "../../outside.png", "data": "%1"}]},
        {"name": "Escape by photo", "surgeon_data": [{"surgeon_name": "Eve", "surgeon_photo": "%1", "surgeon_photo_name": "../../../evil.jpg"}]},
        {"name": "Escape by surgeon", "surgeon_data": [{"surgeon_id": "../..", "surgeon_name": "Mallory"}]},
        {"name": "Odd extension", "media": [{"file_name": "x.P<n>G", "data": "%1"}]},
        {"name": "Too big", "media": [{"file_name": "big.png", "data": "%2"}]},
        {"name": "Wrong types", "surgeon_data": [{"surgeon_name": "T", "steps": "all of them"}]},
        {"name": 42, "shared_content": {"overview": "ok", "indications": "<p>ok</p><img src=\"/dev/zero\">", "unknown_column": 1},
         "surgeon_data": [{"surgeon_name": "Sam", "override": {"setup": "<b>S</b><img src=\"../../dev/zero\">"}}], "weird": true}
    ]})").arg(data, QString(64, u'A')).toUtf8().constData());
    ImportOptions options;
    // Lies between the 56 characters of the valid pictures and the 64 of "big.png", so size alone
    // separates them.
    options.limits.maxBase64Chars = 60;
    options.awaitMedia = true; // nothing may run on after the test
    TemplatePorts ports = cloud.ports(dataDir);
    const ImportResult r = runTask(importTemplates({hostile}, options, ports));
    // Errors keep the order of the procedures. The fifth is the one that is too big and the sixth
    // the one with wrong types, because "Odd extension" between them gives none.
    ASSERT_EQ(r.errors.size(), 6) << r.errors.join("\n").toStdString();
    EXPECT_TRUE(r.errors[0].startsWith("\"Escape by place\": "));
    EXPECT_TRUE(r.errors[4].contains("\"big.png\" is larger than 150 MB")) << r.errors[4].toStdString();
    EXPECT_TRUE(r.errors[5].contains("is not a list"));

    // "Odd extension" was cleaned: its file landed inside the media folder as a .png.
    QStringList names;
    for (const auto &p : db::getProcedures())
        names << p.name;
    // A refused procedure may not leave an empty row behind either, so its card and media have to
    // be checked before the first write.
    EXPECT_EQ(names.size(), 2) << names.join(", ").toStdString() << ": refused procedures write nothing";
    const QStringList after = filesUnder(appData.path());
    QStringList added;
    // Names at the top of the test folder that begin with "bramblecrest" are not counted.
    // Everything else that is new must be explained by the one picture expected below.
    for (const QString &f : after)
        if (!before.contains(f) && !f.startsWith("bramblecrest"))
            added << f;
    // The only file allowed is the cleaned picture. It has a name given by the import, so neither
    // the folder nor the file name comes straight from the bundle.
    ASSERT_EQ(added.size(), 1) << added.join(", ").toStdString();
    EXPECT_TRUE(added.first().startsWith("inner/procedure_media/imported_")) << added.first().toStdString();
    EXPECT_TRUE(added.first().endsWith(".png")) << added.first().toStdString();
    // The numeric name became its text; the shared content's unknown key was left out of the row.
    EXPECT_TRUE(names.contains("42"));
    // Rich text is stored without the picture addresses a label would read as files.
    for (const auto &p : db::getProcedures()) {
        if (p.name != "42")
            continue;
        EXPECT_EQ(db::getSharedContentFull(p.id)->indications, QStringLiteral("<p>ok</p>"));
        // The check on the card sits inside a search, which would pass without a word if no card
        // were found. The flag makes that case fail.
        bool sawCard = false;
        for (const auto &s : db::getSurgeons()) {
            if (const auto card = db::getOverride(p.id, s.id)) {
                sawCard = true;
                EXPECT_EQ(card->setup, QStringLiteral("<b>S</b>"));
            }
        }
        EXPECT_TRUE(sawCard);
    }
}

// Picked files are read one at a time: the second file is read only once the first is imported, so
// that a pick of several large files holds one of them at a time. A file that cannot be read is
// reported and the others go on.
TEST_F(TemplateImportTest, PickedFilesAreReadOneAtATimeAsTheImportReachesThem)
{
    // Three files are picked and the last one is rewritten during the import, which shows when it
    // is read. Read up front, it would give "From B as first written" and two imported procedures,
    // not three.
    openVault("dst-files");
    QTemporaryDir dir;
    // Truncates, so the same function can later replace a file. The text is on disk when it
    // returns, because the QFile closes as it goes out of scope. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return f.fileName();
    };
    const QString a = write("a.brcr", R"({"procedures": [{"name": "From A"}]})");
    const QString bad = write("bad.json", "{nope");
    const QString b = write("b.brcr", R"({"procedures": [{"name": "From B as first written"}]})");
    QList<std::pair<int, int>> progress;
    ImportOptions options;
    options.awaitMedia = true;
    options.progress = [&](int done, int total) {
        progress.append({done, total});
        // Runs inside the import, after the first procedure is done and before the next file has
        // its turn.
        if (done == 1) // the first file is imported; the last one changes before its turn
            write("b.brcr", R"({"procedures": [{"name": "From B as read"}, {"name": "Another of B"}]})");
    };
    FakeCloud cloud;
    const ImportResult r = runTask(importTemplateFiles({a, bad, b}, options, cloud.ports(appData.path())));
    EXPECT_EQ(r.imported, 3);
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_TRUE(r.errors.first().startsWith("bad.json is not a readable template file")) << r.errors.first().toStdString();
    QStringList names;
    for (const auto &p : db::getProcedures())
        names << p.name;
    names.sort();
    EXPECT_EQ(names, QStringList({"Another of B", "From A", "From B as read"}));
    // The total grows as files are read: 1 while only the first is known, then 3 when the last one
    // brings two more. The unreadable file adds nothing to either number.
    const QList<std::pair<int, int>> expected{{1, 1}, {2, 3}, {3, 3}};
    EXPECT_EQ(progress, expected);
}

// A bundle card with a value the card cannot hold fails its procedure by name before the procedure is
// written; the bundle's other procedures import.
TEST_F(TemplateImportTest, BundleCardOutsideTheEditorsLimitsFailsItsProcedureByName)
{
    openVault("dst-hostile");
    // The long texts are one character past their limits, 201 against 200 and 100,001 against
    // 100,000. "Ankle" is the valid one and comes last, so it is imported only if the refusals
    // before it do not stop the run.
    const Json doc = parseJson(QStringLiteral(R"({"procedures": [
        {"name": "Hip", "surgeon_data": [{"surgeon_name": "Dr A", "steps": [{"step_text": null}]}]},
        {"name": "Knee", "surgeon_data": [{"surgeon_name": "Dr A", "override": {"tourniquet": "on"}}]},
        {"name": "Wrist", "surgeon_data": [{"surgeon_name": "%1"}]},
        {"name": "Elbow", "shared_content": {"overview": "%2"}},
        {"name": "Ankle", "surgeon_data": [{"surgeon_name": "Dr A", "steps": [{"step_text": "Incise"}]}]}]})")
                                   .arg(QString(201, u'x'), QString(100001, u'o'))
                                   .toUtf8());
    ImportOptions options;
    options.awaitMedia = true;
    FakeCloud cloud;
    const ImportResult r = runTask(importTemplates({doc}, options, cloud.ports(appData.path())));
    EXPECT_EQ(r.imported, 1);
    // Each message starts with the procedure's name in quotes and says which value is wrong, so a
    // reader of the file can find it.
    EXPECT_EQ(r.errors, (QStringList{"\"Hip\": The card of Dr A: Step 1 has no text.",
                                     "\"Knee\": The card of Dr A: The card's \"tourniquet\" is not a number.",
                                     "\"Wrist\": procedure card: the surgeon name is longer than 200 characters",
                                     "\"Elbow\": The procedure's \"overview\" is longer than 100,000 characters."}));
    ASSERT_EQ(db::getProcedures().size(), 1);
    EXPECT_EQ(db::getProcedures().first().name, "Ankle");
    // "Dr A" also stands in two refused procedures and must exist once, through "Ankle" alone.
    EXPECT_EQ(db::getSurgeons().size(), 1);
}

// A pick of several files is measured before any of them is read: larger together than the limit,
// it is refused as a whole with a message that says so, and nothing of it is imported.
TEST_F(TemplateImportTest, PickedFilesLargerTogetherThanTheLimitAreRefusedBeforeAnyIsRead)
{
    openVault("dst-total");
    QTemporaryDir dir;
    auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return f.fileName();
    };
    // Forty bytes long, and its size is the unit for the limits below.
    const QByteArray one = R"({"procedures": [{"name": "Fits alone"}]})";
    const QStringList paths{write("a.brcr", one), write("b.brcr", one), write("c.brcr", one)};
    ImportOptions options;
    options.awaitMedia = true;
    // Each file is exactly at its own limit of 40 bytes and is allowed alone, so the refusal can
    // only come from the sum: 120 bytes against 80.
    options.limits.maxFileBytes = one.size();
    options.limits.maxTotalBytes = 2 * one.size();
    FakeCloud cloud;
    // Both ways of importing files must apply the same limit, each with the same three paths.
    for (int run = 0; run < 2; ++run) {
        try {
            if (run == 0)
                runTask(importTemplateFiles(paths, options, cloud.ports(appData.path())));
            else
                runTask(importTransferFiles(paths, options, cloud.ports(appData.path())));
            ADD_FAILURE() << "imported";
        } catch (const bc::Error &e) {
            // The numbers are matched as digits only, since limits of a few bytes do not make
            // meaningful megabytes. The exact wording with real sizes is checked further down.
            EXPECT_TRUE(e.message().contains(QRegularExpression("^The chosen files add up to \\d+ MB; at most \\d+ MB can be "
                                                                "imported at once\\. Choose fewer files\\.$")))
                << e.message().toStdString();
        }
    }
    // The first two files would have fitted within the total, so an empty vault shows that the sum
    // is taken before the import begins.
    EXPECT_TRUE(db::getProcedures().isEmpty());
    // The program's own limit, on sparse files that are measured and never read.
    const QString big = dir.filePath("sparse.brcr");
    QFile sparse(big);
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Sets the length without writing content. That is enough here, as the check goes by size.
    ASSERT_TRUE(sparse.resize(kMaxImportTotalBytes));
    sparse.close();
    // Exactly the limit is still accepted.
    EXPECT_NO_THROW(checkTemplateFilesTotal({big}));
    try {
        // Forty bytes more tip it over. The message then says 301 MB, so the sum is rounded up and
        // is never shown as equal to the limit it exceeds.
        checkTemplateFilesTotal({big, paths[0]});
        ADD_FAILURE() << "not refused";
    } catch (const bc::Error &e) {
        EXPECT_EQ(e.message(), "The chosen files add up to 301 MB; at most 300 MB can be imported at once. Choose fewer files.");
    }

    // Within the total the files import; one over its own limit is still refused on its own.
    options.limits.maxTotalBytes = 4 * one.size();
    // Eight spaces keep the JSON valid and make the file 48 bytes, over its own limit of 40. The
    // three together are 128 bytes and stay within the new total of 160.
    write("c.brcr", one + QByteArray(8, ' '));
    const ImportResult r = runTask(importTransferFiles(paths, options, cloud.ports(appData.path())));
    // The first file creates the procedure and the second, with the same name, updates it. The
    // third is only reported, so one file that is too large does not stop the others.
    EXPECT_EQ(r.imported, 1);
    EXPECT_EQ(r.updated, 1);
    EXPECT_EQ(r.errors, QStringList{"c.brcr is larger than 150 MB and was not imported."});
}

} // namespace
} // namespace bc::test
