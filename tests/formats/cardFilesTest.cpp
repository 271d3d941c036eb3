// Surgeon-profile files and single-card template files: written from one vault and read into
// another (with other specialties and other ids), applied twice to one card, and the rules that keep
// outside input in bounds: the file kinds, extensions, custom positions and implant matching.
#include "db/dbTestUtil.h"
#include "support/printers.h"

#include "core/error.h"
#include "core/fieldLimits.h"
#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "formats/procedureTemplate.h"
#include "formats/surgeonProfiles.h"
#include "formats/userFiles.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <qcoro/qcorotimer.h>

namespace bc::test {
namespace {

using namespace bc::formats;

// One call of the enqueue port, reduced to the two arguments the tests check: the table the write
// belongs to and its JSON payload.
struct QueuedWrite {
    QString entity;
    QJsonObject payload;
};

// The cloud side: the account, the queued writes and the uploads (some of which fail).
struct FileCloud {
    // An empty value means nobody is signed in. The ports read it at the time of the call, so a
    // test can change the user between two imports.
    std::optional<QString> user;
    std::vector<QueuedWrite> queued;
    QStringList uploads;
    // Matched by file name on every attempt, so a listed file fails on the retry as well as on the
    // first try.
    QSet<QString> failUploads;

    // The lambdas capture this object by pointer, so it has to outlive the returned ports and stay
    // where it is. The folder is copied into them; the user, the queue and the upload lists stay
    // shared with the test.
    TemplatePorts ports(const QString &appData)
    {
        TemplatePorts p;
        p.appDataDir = appData;
        p.userId = [this] { return user; };
        // The unnamed middle argument is dropped. Writes are kept in call order, which lets tests
        // compare the exact sequence.
        p.enqueue = [this](const QString &e, const QString &, const QJsonObject &payload) { queued.push_back({e, payload}); };
        // The name is recorded before the result is decided, so failed attempts count too; the
        // retry check depends on that. The job is taken by value so that the coroutine frame owns
        // it.
        p.uploadMediaBytes = [this](MediaUploadJob job) -> QCoro::Task<bool> {
            uploads << job.fileName;
            co_return !failUploads.contains(job.fileName);
        };
        return p;
    }
    // Keeps queue order and repeats: two surgeon writes give "surgeons" twice, so a comparison
    // with a full list also checks how many writes there were.
    QStringList entities() const
    {
        QStringList out;
        for (const auto &q : queued)
            out << q.entity;
        return out;
    }
};

// The eight signature bytes make the content look like a PNG, and the name after them makes each
// picture's bytes differ. Comparing bytes after an import therefore also shows that no two files
// were swapped. The "pdf" media get the same kind of content.
QByteArray cardPictureBytes(const QString &name) { return QByteArray("\x89PNG\r\n\x1a\n", 8) + name.toUtf8(); }

// Fixture for the tests that need a real vault. The db calls take no vault argument and act on the
// one opened last, so a test exports from one vault, opens another and imports there, while the
// app data folder stays the same throughout.
class CardFilesTest : public VaultTest {
protected:
    void SetUp() override { openPersonalVault(QStringLiteral("user-a")); }
    // Switches to the personal vault of another user in the middle of a test. Ids and rows created
    // before the switch belong to the earlier vault, so whatever the import should find has to be
    // created again after it.
    void openVault(const QString &user) { db::initDB({db::kScopePersonal, {}, user}); }

    // Takes a path relative to the app data folder, creates missing parent folders and returns the
    // full path to store in a row. The file is closed when the function returns, so the bytes can
    // be read at once.
    QString writeAppFile(const QString &relative, const QByteArray &bytes)
    {
        const QString path = filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    // Stores a picture on disk together with its media row and returns the row's id, which other
    // data such as "custom_<id>" can refer to. A null surgeon makes the picture belong to the
    // procedure itself rather than to one surgeon's card.
    qint64 addPicture(const QString &proc, const OptText &surgeon, const QString &name, const QString &context)
    {
        db::NewMedia m;
        m.procedureId = proc;
        m.surgeonId = surgeon;
        m.fileName = name;
        m.filePath = writeAppFile(QStringLiteral("procedure_media/") + name, cardPictureBytes(name));
        m.context = context;
        return db::addMedia(m);
    }
    // A file that cannot be opened gives an empty array, which differs from any cardPictureBytes
    // value, so a missing file fails the comparison.
    static QByteArray fileBytes(const QString &path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    // A document read back as the dialog reads a picked file.
    static Json reread(const QByteArray &text) { return parseJson(text); }

    // Each test gets a fresh fixture and so starts with empty lists, but imports within one test
    // add to the same queue unless the test clears it.
    FileCloud cloud;
};

TEST(CardFileRules, ExtensionIsKeptOnlyWhenShortAndPlain)
{
    // Ten characters are still kept and eleven are not; the result is lower case. In
    // "x.png/../../etc" the text after the last dot is "/etc", and the slash rules it out, so a
    // file name cannot bring a path into the stored name. Letters outside ASCII, spaces and
    // hyphens also lead to the default.
    const std::vector<std::pair<QString, QString>> cases = {
        {"photo.JPG", "jpg"},          {"scan.tiff", "tiff"},        {"a.b.webp", "webp"},
        {"noext", "dflt"},             {"trailing.", "dflt"},        {"x.abcdefghij", "abcdefghij"},
        {"x.abcdefghijk", "dflt"},     {"x.p-g", "dflt"},            {"x.png/../../etc", "dflt"},
        {"x.jp g", "dflt"},            {"x.pñg", "dflt"},            {"", "dflt"}};
    for (const auto &[name, want] : cases)
        EXPECT_EQ(keptExtension(name, QStringLiteral("dflt")), want) << name.toStdString();
}

TEST(CardFileRules, CustomPositionFollowsTheImportedPicture)
{
    // Keys are picture ids as written in the file, values the ids the same pictures received in
    // the receiving vault.
    const QHash<qint64, qint64> map{{11, 901}, {12, 902}};
    struct Case {
        QJsonValue position;
        QJsonValue want;
    };
    const std::vector<Case> cases = {
        {"custom_11", "custom_901"},   // picture in the file: its new id
        {"custom_13", ""},             // picture not imported: cleared
        {"custom_", ""},               // no id at all
        {"custom_abc", ""},            // not an id
        {"supine", "supine"},          // a built-in position is left alone
        {"", ""},
        {QJsonValue::Undefined, QJsonValue::Undefined}, // no position: nothing added
    };
    for (const Case &c : cases) {
        QJsonObject card{{"setup", "Supine"}};
        // The key is left out for the undefined case so that the function sees a card without a
        // position rather than one with an empty position.
        if (!c.position.isUndefined())
            card.insert(QStringLiteral("selected_position"), c.position);
        const QJsonObject out = remapCustomPosition(card, map);
        // Looking up an absent key gives Undefined, which is not equal to an empty string. The
        // last case therefore fails if the function adds a cleared position to a card that had
        // none.
        EXPECT_EQ(out.value(QStringLiteral("selected_position")), c.want) << c.position.toString().toStdString();
        // The remap may touch the position alone; the other fields of the card have to come
        // through unchanged.
        EXPECT_EQ(out.value(QStringLiteral("setup")), QJsonValue("Supine"));
    }
}

TEST(CardFileRules, ImplantsMatchOnlyWhenNameSizeAndDetailEachMatch)
{
    auto implant = [](const char *name, const char *size, const char *detail) {
        db::Implant i;
        i.implant_name = QString::fromUtf8(name);
        i.size = QString::fromUtf8(size);
        i.detail = QString::fromUtf8(detail);
        return i;
    };
    struct Case {
        db::Implant a, b;
        bool same;
    };
    // Case and outer spaces are ignored, but each field is compared with its own counterpart.
    // Joined as they stand, "Screw 3" + "5mm" and "Screw 35" + "mm" both give "Screw 35mm", and
    // the two plates both give "Plate4 hole", though they are different implants.
    const std::vector<Case> cases = {
        {implant("Screw", "3.5", "Cortical"), implant("screw", "3.5", "cortical"), true},
        {implant("Screw", "3.5", "Cortical"), implant(" Screw ", "3.5 ", "Cortical"), true},
        {implant("Screw 3", "5mm", ""), implant("Screw 35", "mm", ""), false}, // joined they would collide
        {implant("Plate", "", "4 hole"), implant("Plate", "4", " hole"), false},
        {implant("Screw", "3.5", "Cortical"), implant("Screw", "3.5", "Locking"), false},
        {implant("Screw", "3.5", "Cortical"), implant("Screw", "4.5", "Cortical"), false}};
    for (const Case &c : cases)
        EXPECT_EQ(sameImplant(c.a, c.b), c.same) << c.a.implant_name.toStdString() << " / " << c.b.implant_name.toStdString();
}

TEST(CardFileRules, TemplateFileNames)
{
    // This moment is 22:13:20 UTC, so a clock two or more hours ahead already shows 15 November.
    // The expected names carry the UTC day.
    const qint64 ms = 1'700'000'000'000; // 2023-11-14 UTC
    // Each character that is not a letter or digit becomes one underscore, and runs are not
    // shortened. "Total Knee (TKA)" gives "Total_Knee__TKA_", the separator adds another
    // underscore, and "Dr. O'Neil" gives "Dr__O_Neil".
    EXPECT_EQ(procedureTemplateFileName(QStringLiteral("Total Knee (TKA)"), QStringLiteral("Dr. O'Neil"), ms),
              QStringLiteral("Bramblecrest_Template_Total_Knee__TKA__Dr__O_Neil_2023-11-14.json"));
    // Without a surgeon the name part goes together with its separator, so no double underscore is
    // left before the date.
    EXPECT_EQ(procedureTemplateFileName(QStringLiteral("ACL/PCL"), std::nullopt, ms), QStringLiteral("Bramblecrest_Template_ACL_PCL_2023-11-14.json"));
    // An empty procedure name falls back to the word "template", so the file name has no gap.
    EXPECT_EQ(procedureTemplateFileName(QString(), std::nullopt, ms), QStringLiteral("Bramblecrest_Template_template_2023-11-14.json"));
    EXPECT_EQ(surgeonProfilesFileName(ms), QStringLiteral("Bramblecrest_Surgeons_2023-11-14.json"));
}

TEST_F(CardFilesTest, FilesOfAnotherKindAreRefusedBeforeAnythingIsWritten)
{
    // One surgeon exists beforehand, so the later count of 1 shows that the refused imports
    // neither added nor removed anything.
    db::createSurgeon({QStringLiteral("dr_a"), QStringLiteral("Dr A")});
    const Json profiles = parseJson(R"({"type":"surgeon_profiles","surgeons":[{"name":"Dr B"}]})");
    const Json templ = parseJson(R"({"type":"procedure_template","data":{}})");
    // Three ways to be the wrong file: another type, the right type with an object where the
    // surgeon list belongs, and a document whose root is a list. All give the same message.
    const std::vector<std::pair<Json, QString>> refusedAsProfiles = {
        {templ, kNotSurgeonProfiles},
        {parseJson(R"({"type":"surgeon_profiles","surgeons":{}})"), kNotSurgeonProfiles},
        {parseJson(R"([1,2])"), kNotSurgeonProfiles}};
    for (const auto &[doc, message] : refusedAsProfiles) {
        // A plain try block is used instead of EXPECT_THROW because the message is checked too.
        // ADD_FAILURE marks the case where the call returns normally.
        try {
            runTask(importSurgeonProfiles(doc, cloud.ports(appData.path())));
            ADD_FAILURE() << "imported";
        } catch (const bc::Error &e) {
            EXPECT_EQ(e.message(), message);
        }
    }
    EXPECT_EQ(db::getSurgeons().size(), 1);
    // The opposite direction: a valid profiles file, a template without "data", and an unknown
    // type that does have "data". Both the type and the data object are needed.
    for (const Json &doc : {profiles, parseJson(R"({"type":"procedure_template"})"), parseJson(R"({"type":"x","data":{}})")}) {
        try {
            readProcedureTemplate(doc);
            ADD_FAILURE() << "read";
        } catch (const bc::Error &e) {
            EXPECT_EQ(e.message(), kNotProcedureTemplate);
        }
    }
    // A media entry that names a path outside its folder is refused by name.
    EXPECT_THROW(readProcedureTemplate(parseJson(
                     R"({"type":"procedure_template","data":{"media":[{"file_name":"../../evil.png","data":"AAAA"}]}})")),
                 bc::Error);

    // Bad JSON gets the parser's message; an oversized file is refused before it is parsed.
    QTemporaryDir dir;
    const QString bad = dir.filePath(QStringLiteral("bad.json"));
    QFile f(bad);
    f.open(QIODevice::WriteOnly);
    f.write("{\"type\": ");
    // Closing writes out the buffered bytes; without it the reader could find an empty file and
    // report a different parse error.
    f.close();
    QString parserMessage;
    // The expected text comes from parsing the same bytes directly, so the test does not depend on
    // the parser's wording.
    parseJson("{\"type\": ", &parserMessage);
    try {
        runTask(readChosenJson(bad));
        ADD_FAILURE() << "parsed";
    } catch (const bc::Error &e) {
        EXPECT_EQ(e.message(), parserMessage);
    }
    // The file holds 9 bytes and the limit passed here is 4.
    EXPECT_THROW(runTask(readChosenJson(bad, 4)), bc::Error);
}

TEST_F(CardFilesTest, ProfilesMoveToAVaultWithOtherSpecialties)
{
    db::createSubspecialty({QStringLiteral("sub_hand"), QStringLiteral("Hand"), 1});
    db::createSubspecialty({QStringLiteral("sub_knee"), QStringLiteral("Knee"), 2});
    db::createSurgeon({QStringLiteral("dr_kim"), QStringLiteral("Dr Kim"), QStringLiteral("surgeon"), QStringLiteral("sub_hand")});
    db::setPrimarySurgeonSpecialty(QStringLiteral("dr_kim"), QStringLiteral("sub_hand"));
    // The upper-case extension is deliberate: the profile keeps the name as "kim.PNG", while the
    // imported copy must end in ".png".
    const QString photo = writeAppFile(QStringLiteral("surgeon_pictures/kim.PNG"), cardPictureBytes(QStringLiteral("kim")));
    db::updateSurgeon(QStringLiteral("dr_kim"), {{"photo_path", photo}});
    db::createSurgeon({QStringLiteral("dr_ray"), QStringLiteral("Dr Ray"), QStringLiteral("scrub"), QStringLiteral("sub_knee")});
    db::setPrimarySurgeonSpecialty(QStringLiteral("dr_ray"), QStringLiteral("sub_knee"));
    db::updateSurgeon(QStringLiteral("dr_ray"), {{"role", "scrub"}});

    QList<SurgeonProfileEntry> entries;
    int withPhoto = 0;
    for (const db::Surgeon &s : db::getSurgeons()) {
        // Each entry is built from a vault row plus the headshot read from disk, so this has to
        // run while the first vault is open.
        entries << runTask(surgeonProfileEntry(s, cloud.ports(appData.path())));
        withPhoto += entries.last().photo_data ? 1 : 0;
    }
    EXPECT_EQ(withPhoto, 1);
    EXPECT_EQ(profilesExportedText(2, withPhoto), QStringLiteral("2 surgeon profiles saved · 1 with photo."));
    // The entries are turned into text and parsed again, so the imports below work on what a saved
    // file would contain and not on the objects in memory.
    const Json doc = reread(surgeonProfilesText(entries, fake.nowMs()));
    EXPECT_EQ(doc["version"].toInteger(), 1);
    // The file carries the bare name, without the folder it came from. Index 0 relies on Dr Kim
    // being listed before Dr Ray.
    EXPECT_EQ(doc["surgeons"].items()[0]["photo_file_name"].toString(), QStringLiteral("kim.PNG"));

    // The other vault knows "Knee" under its own id only; one of its surgeons has Kim's name.
    openVault(QStringLiteral("user-b"));
    db::createSubspecialty({QStringLiteral("sub_knee"), QStringLiteral("Knee"), 1});
    // Names are compared without case or outer spaces, so "  dr KIM " counts as "Dr Kim". That
    // entry is skipped as a whole, which is why no photo is restored in this vault.
    db::createSurgeon({QStringLiteral("dr_other"), QStringLiteral("  dr KIM ")});
    cloud.user = QStringLiteral("user-b");
    const ProfileImportResult r = runTask(importSurgeonProfiles(doc, cloud.ports(appData.path())));
    EXPECT_EQ(r.added, 1);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.photos, 0);
    // The photo part of the text is left out when the count is 0.
    EXPECT_EQ(profilesImportedText(r), QStringLiteral("1 added · 1 skipped (already exist)"));
    ASSERT_EQ(r.addedIds.size(), 1);
    // The surgeon gets a newly generated id, not the "dr_ray" of the file: digits, then five
    // lower-case letters or digits.
    EXPECT_TRUE(r.addedIds[0].contains(QRegularExpression(QStringLiteral("^surgeon_\\d+_[0-9a-z]{5}$")))) << r.addedIds[0].toStdString();
    // The new id is not known in advance, so the imported surgeon is looked up by name.
    std::optional<db::Surgeon> ray;
    for (const db::Surgeon &s : db::getSurgeons())
        if (s.name == QLatin1String("Dr Ray"))
            ray = s;
    ASSERT_TRUE(ray);
    EXPECT_EQ(ray->role, QStringLiteral("scrub"));
    EXPECT_EQ(ray->subspecialty_ids, QStringList{QStringLiteral("sub_knee")}); // linked, not made primary
    EXPECT_FALSE(ray->primary_specialty_id);
    // The surgeon is queued before the link that refers to it. The exact list also shows that
    // nothing was queued for the skipped Dr Kim.
    EXPECT_EQ(cloud.entities(), (QStringList{QStringLiteral("surgeons"), QStringLiteral("surgeon_subspecialties")}));
    EXPECT_EQ(cloud.queued[0].payload[QStringLiteral("row")].toObject()[QStringLiteral("name")], QJsonValue("Dr Ray"));

    // Kim's specialty is unknown here: added unlinked instead of stopping the import, with the
    // headshot stored under a clean name.
    openVault(QStringLiteral("user-c"));
    // The queue still holds the writes for user-b and has to be emptied for the check below to
    // mean anything.
    cloud.queued.clear();
    cloud.user.reset();
    const ProfileImportResult c = runTask(importSurgeonProfiles(doc, cloud.ports(appData.path())));
    // This vault has no surgeons, so nothing matches and both profiles go in, Dr Kim's headshot
    // included.
    EXPECT_EQ(c.added, 2);
    EXPECT_EQ(c.photos, 1);
    EXPECT_TRUE(cloud.queued.empty()); // nobody signed in
    for (const db::Surgeon &s : db::getSurgeons()) {
        EXPECT_TRUE(s.subspecialty_ids.isEmpty()) << s.name.toStdString();
        if (s.name == QLatin1String("Dr Kim")) {
            EXPECT_TRUE(s.photo_path.endsWith(QStringLiteral(".png"))) << s.photo_path.toStdString();
            // The stored name is "surgeon_" plus the new id and an underscore. Since the id itself
            // begins with "surgeon_", the word appears twice.
            EXPECT_TRUE(s.photo_path.startsWith(filePath(QStringLiteral("surgeon_pictures/surgeon_") + s.id + u'_')));
            EXPECT_EQ(fileBytes(s.photo_path), cardPictureBytes(QStringLiteral("kim")));
        }
    }
}

TEST_F(CardFilesTest, ProfileImportTable)
{
    db::createSurgeon({QStringLiteral("dr_smith"), QStringLiteral("Dr Smith")});
    const QByteArray bytes = cardPictureBytes(QStringLiteral("face"));
    const QString b64 = QString::fromLatin1(bytes.toBase64());
    // Both places marked %1 receive the same picture. Traced in order: existing surgeon, skipped;
    // Dr Jones, added with photo; the same name in capitals, skipped against the row just added;
    // blank name, passed over uncounted; a number, invalid; Dr Lee, added without photo; Dr Cho,
    // added with photo. That makes 3 added, 2 skipped, 2 photos and 1 invalid.
    const Json doc = parseJson(QStringLiteral(R"({"version":1,"type":"surgeon_profiles","surgeons":[
        {"name":"  dr smith  "},
        {"name":"Dr Jones","role":"resident","photo_data":"%1","photo_file_name":"../face.pn/g"},
        {"name":"DR JONES"},
        {"name":"   "},
        7,
        {"name":"Dr Lee","role":"","photo_data":"not base64!"},
        {"name":"Dr Cho","primary_specialty_id":null,"photo_data":"%1"}
    ]})").arg(b64).toUtf8());
    const ProfileImportResult r = runTask(importSurgeonProfiles(doc, cloud.ports(appData.path())));
    EXPECT_EQ(r.added, 3);
    EXPECT_EQ(r.skipped, 2);
    EXPECT_EQ(r.photos, 2);
    EXPECT_EQ(r.invalid, 1); // the 7
    EXPECT_EQ(profilesImportedText(r), QStringLiteral("3 added · 2 skipped (already exist) · 2 photos restored · "
                                                      "1 skipped (not a valid surgeon entry)"));
    QHash<QString, db::Surgeon> byName;
    for (const db::Surgeon &s : db::getSurgeons())
        byName.insert(s.name, s);
    // Dr Smith from before plus the three added. Had "DR JONES" been added as well, it would be a
    // fifth key.
    ASSERT_EQ(byName.size(), 4);
    EXPECT_EQ(byName[QStringLiteral("Dr Jones")].role, QStringLiteral("resident"));
    // After the last dot of "../face.pn/g" comes "pn/g", and the slash makes the extension
    // unusable.
    EXPECT_TRUE(byName[QStringLiteral("Dr Jones")].photo_path.endsWith(QStringLiteral(".jpg"))); // bad extension: the default
    EXPECT_EQ(fileBytes(byName[QStringLiteral("Dr Jones")].photo_path), bytes);
    // An empty role is treated like a missing one and becomes "surgeon".
    EXPECT_EQ(byName[QStringLiteral("Dr Lee")].role, QStringLiteral("surgeon"));
    EXPECT_TRUE(byName[QStringLiteral("Dr Lee")].photo_path.isEmpty()); // unreadable headshot: no photo
    EXPECT_TRUE(byName[QStringLiteral("Dr Cho")].photo_path.endsWith(QStringLiteral(".jpg")));

    // The same file again adds nothing.
    const ProfileImportResult again = runTask(importSurgeonProfiles(doc, cloud.ports(appData.path())));
    EXPECT_EQ(again.added, 0);
    // The three surgeons added the first time now count as existing, next to the two that were
    // skipped before: 3 + 2 = 5. The blank name is still not counted.
    EXPECT_EQ(again.skipped, 5);
}

// Hand-edited profile entries: a name longer than the surgeon editor takes, a name that is not text,
// a role that is a list, and entries that are not objects are each passed over and counted; a blank
// name is passed over as before, uncounted.
TEST_F(CardFilesTest, HandEditedProfileEntriesAreCountedAndLeftOut)
{
    const QString longName = QString(limits::kNameChars + 1, u'n');
    // Exactly at the limit a name is accepted; one character more makes the entry invalid.
    const QString atLimit = QString(limits::kNameChars, u'm');
    // A headshot that is not text at all (the 12) makes the entry invalid, whereas text that is
    // not base64 merely costs the photo, as with Dr Lee in the table above. The nine invalid
    // entries are the long name, the 42, the name list, the role list, four non-objects and the
    // numeric photo.
    const Json doc = parseJson(QStringLiteral(R"({"type":"surgeon_profiles","surgeons":[
        {"name":"%1"}, {"name":42}, {"name":["Dr List"]}, {"name":"Dr Role","role":["scrub"]},
        "Dr Text", null, [1], 3.5, {"name":"Dr Photo","photo_data":12},
        {"name":""}, {"name":"Dr Fine","role":"fellow"}, {"name":"%2"}
    ]})").arg(longName, atLimit).toUtf8());
    const ProfileImportResult r = runTask(importSurgeonProfiles(doc, cloud.ports(appData.path())));
    EXPECT_EQ(r.added, 2);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_EQ(r.invalid, 9);
    EXPECT_EQ(profilesImportedText(r), QStringLiteral("2 added · 0 skipped (already exist) · 9 skipped (not a valid surgeon entry)"));
    QStringList names;
    for (const db::Surgeon &s : db::getSurgeons())
        names << s.name;
    // Sorting removes any dependence on the order of the rows. "Dr Fine" comes first because
    // capitals sort before lower-case letters.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Dr Fine"), atLimit}));
}

// Hand-edited template values that the card cannot hold as they are: each is refused by name before
// anything is written, instead of going in as a blank step, the text of a list, an empty pearl list or
// a tourniquet of 0. Values at the editors' limits read as they are.
TEST(CardFileRules, HandEditedTemplateValuesAreRefusedByName)
{
    // One character over the limit is the smallest value that has to be refused; the last part of
    // the test uses the same limits exactly and expects them to pass.
    const QString longStep = QString(limits::kStepChars + 1, u's');
    const QString longNotes = QString(limits::kNoteChars + 1, u'n');
    QString manySteps;
    // The loop runs to the limit inclusive, so it builds one step too many: 501 where the message
    // names 500. The comma goes before every step but the first, to keep the list valid JSON.
    for (int i = 0; i <= limits::kCardListItems; ++i)
        manySteps += QStringLiteral(R"(%1{"step_text":"s"})").arg(i ? "," : "");
    // Each pair is a fragment for the "data" object and the message it must cause. List positions
    // in messages count from 1, so an empty second step is "Step 2". A missing text and a null
    // text are reported alike, but a text of another type has its own message.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral(R"("steps":[{"step_text":"%1"}])").arg(longStep), QStringLiteral("Step 1 is longer than 1,000 characters.")},
        {QStringLiteral(R"("override":{"general_notes":"%1"})").arg(longNotes),
         QStringLiteral("The card's \"general_notes\" is longer than 100,000 characters.")},
        {QStringLiteral(R"("steps":[{"is_critical":true}])"), QStringLiteral("Step 1 has no text.")},
        {QStringLiteral(R"("steps":[{"step_text":"ok"},{"step_text":null}])"), QStringLiteral("Step 2 has no text.")},
        {QStringLiteral(R"("steps":[{"step_text":12}])"), QStringLiteral("Step 1 is not text.")},
        {QStringLiteral(R"("override":{"setup":["x"]})"), QStringLiteral("The card's \"setup\" is not text.")},
        {QStringLiteral(R"("override":{"music":{"a":1}})"), QStringLiteral("The card's \"music\" is not text.")},
        {QStringLiteral(R"("override":{"pearls":{"text":"x"}})"), QStringLiteral("The card's \"pearls\" is not a list.")},
        {QStringLiteral(R"("override":{"pearls":"Protect the nerve"})"), QStringLiteral("The card's \"pearls\" is not a list.")},
        {QStringLiteral(R"("override":{"pearls":[{"type":"pearl"}]})"), QStringLiteral("Pearl 1 has no text.")},
        {QStringLiteral(R"("override":{"tourniquet":"yes"})"), QStringLiteral("The card's \"tourniquet\" is not a number.")},
        {QStringLiteral(R"("override":{"postop":["x"]})"), QStringLiteral("The card's \"postop\" is not an object.")},
        {QStringLiteral(R"("instruments":[{"category":"Power"}])"), QStringLiteral("Instrument 1 has no name.")},
        {QStringLiteral(R"("implants":[{"implant_name":"Plate","size":["4"]}])"), QStringLiteral("Implant 1: \"size\" is not text.")},
        {QStringLiteral(R"("steps":[%1])").arg(manySteps), QStringLiteral("The card has more than 500 steps.")},
    };
    for (const auto &[data, message] : cases) {
        const Json doc = parseJson(QStringLiteral(R"({"type":"procedure_template","procedure_name":"Hip","data":{%1}})").arg(data).toUtf8());
        // Stops here if a fragment is not valid JSON, so that a typing error in the table is not
        // taken for a refusal by the reader.
        ASSERT_TRUE(doc.isObject()) << message.toStdString();
        try {
            readProcedureTemplate(doc);
            ADD_FAILURE() << "read: " << message.toStdString();
        } catch (const bc::Error &e) {
            EXPECT_EQ(e.message(), message);
        }
    }
    // Loose forms that are still accepted: null for an optional text, 1 for a true flag, true for
    // a flag, pearls given as the JSON text of a list, and a custom code as either plain text or
    // an object. Pearls as an ordinary sentence were refused above because that text is not a
    // list.
    const Json fits = parseJson(QStringLiteral(R"({"type":"procedure_template","data":{
        "steps":[{"step_text":"%1","comment":null,"is_critical":1}],
        "override":{"general_notes":"%2","tourniquet":1,"txa_used":true,"pearls":"[{\"type\":\"pearl\",\"text\":\"x\"}]",
                    "postop":{"day_1":"Walk"},"custom_cpt":["27447",{"code":"27130","description":"Hip"}]}}})")
                                    .arg(QString(limits::kStepChars, u's'), QString(limits::kNoteChars, u'n'))
                                    .toUtf8());
    // The main check is that this call does not throw; the step count then shows that the content
    // was read.
    const ProcedureTemplateFile file = readProcedureTemplate(fits);
    EXPECT_EQ(file.steps.size(), 1u);
}

TEST_F(CardFilesTest, ProfileImportStoppedByTheVaultStillPushesWhatItAdded)
{
    cloud.user = QStringLiteral("user-a");
    const TemplatePorts ports = cloud.ports(appData.path());
    const Json doc = parseJson(R"({"type":"surgeon_profiles","surgeons":[{"name":"Dr One"},{"name":"Dr Two","role":"fellow"}]})");
    // The vault refuses the second surgeon's role after the surgeon itself was added.
    db::getActiveDb().execute(QStringLiteral("CREATE TRIGGER refuse_fellow BEFORE UPDATE OF role ON surgeons "
                                             "WHEN NEW.role = 'fellow' BEGIN SELECT RAISE(ABORT, 'refused by the vault'); END"));
    // The failure comes from the database, so the broader exception type is caught and its text
    // searched for the trigger's message.
    try {
        runTask(importSurgeonProfiles(doc, ports));
        ADD_FAILURE() << "imported";
    } catch (const std::exception &e) {
        EXPECT_TRUE(errorText(e).contains(QStringLiteral("refused by the vault"))) << errorText(e).toStdString();
    }
    EXPECT_EQ(db::getSurgeons().size(), 2);
    // Both surgeons are in the vault and so both must be queued, even though the import ended with
    // an error. Otherwise the rows would exist on this device without the cloud hearing of them.
    EXPECT_EQ(cloud.entities(), (QStringList{QStringLiteral("surgeons"), QStringLiteral("surgeons")}));
}

TEST_F(CardFilesTest, TemplateMovesToAnotherVaultAndTwiceIntoOneCard)
{
    db::createSubspecialty({QStringLiteral("joints"), QStringLiteral("Joints"), 1});
    db::createProcedure({QStringLiteral("tka"), QStringLiteral("joints"), QStringLiteral("Total Knee"), {}});
    db::createSurgeon({QStringLiteral("dr_alice"), QStringLiteral("Alice Adams")});
    db::createSurgeon({QStringLiteral("dr_bob"), QStringLiteral("Bob Brown")});
    // This id goes into the card's position below. It means nothing in another vault, so the
    // import has to translate it.
    const qint64 position = addPicture(QStringLiteral("tka"), QStringLiteral("dr_alice"), QStringLiteral("my_position.png"), QStringLiteral("position"));
    const qint64 xray = addPicture(QStringLiteral("tka"), std::nullopt, QStringLiteral("xray.png"), QStringLiteral("xray_preop"));
    const qint64 plan = addPicture(QStringLiteral("tka"), std::nullopt, QStringLiteral("plan.png"), QStringLiteral("xray_preop"));
    // The drawing on the x-ray refers to a second picture by its id, which is another reference
    // that must be translated on import.
    db::saveImageAnnotation(xray, QJsonObject{{"planMediaId", plan}, {"objects", QJsonArray{QJsonObject{{"kind", "line"}}}}});
    // Values chosen to stand out, so that the later checks can tell a caption, size and order
    // carried by the file from ones filled in by the import.
    db::updateMediaMeta(xray, {{"caption", "Pre-op AP"}, {"display_size", "large"}, {"sort_order", 4}});
    const qint64 doc = addPicture(QStringLiteral("tka"), QStringLiteral("dr_alice"), QStringLiteral("protocol.pdf"), QStringLiteral("procedure"));
    db::addAnnotation({doc, QStringLiteral("note"), 3, QJsonObject{{"start", 1}}, QStringLiteral("#00ff00"), QStringLiteral("Check this")});
    // A picture of another surgeon on the same procedure, there to show that exporting Alice's
    // card leaves it out.
    addPicture(QStringLiteral("tka"), QStringLiteral("dr_bob"), QStringLiteral("bobs.png"), QStringLiteral("procedure"));
    db::NewMedia video;
    video.procedureId = QStringLiteral("tka");
    video.fileName = QStringLiteral("approach.mp4");
    video.context = QStringLiteral("video");
    video.storagePath = QStringLiteral("user-a/tka/video/1_approach.mp4");
    db::addMedia(video);
    db::ProcedureOverride card;
    card.setup = QStringLiteral("Supine with a bump");
    card.selected_position = QStringLiteral("custom_%1").arg(position);
    card.pearls = QJsonArray{QJsonObject{{"type", "pearl"}, {"text", "Protect the artery"}}};
    db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_alice"), card);
    QList<db::ProcedureStep> steps;
    for (const char *t : {"Midline incision", "Arthrotomy"}) {
        db::ProcedureStep s;
        s.step_text = QString::fromUtf8(t);
        steps << s;
    }
    db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_alice"), steps);
    db::addInstrumentToProcedure(QStringLiteral("tka"), QStringLiteral("dr_alice"), QStringLiteral("Oscillating saw"), QStringLiteral("Power"));
    // Chosen together with the "Screw 35" / "mm" implant of the other vault: the two are equal if
    // the fields are joined and different if they are compared one by one.
    db::Implant imp;
    imp.implant_name = QStringLiteral("Screw 3");
    imp.size = QStringLiteral("5mm");
    db::addImplant(QStringLiteral("tka"), QStringLiteral("dr_alice"), imp);

    const TemplateExport built = runTask(buildProcedureTemplateFile(QStringLiteral("tka"), QStringLiteral("Total Knee"),
                                                                    QStringLiteral("dr_alice"), QStringLiteral("Alice Adams"),
                                                                    cloud.ports(appData.path())));
    EXPECT_EQ(built.videosSkipped, 1);
    EXPECT_EQ(built.file.media.size(), 4u); // the procedure's own and Alice's, not Bob's, not the video
    EXPECT_EQ(templateExportedText(4, 1), QStringLiteral("Template saved as JSON, with 4 images and documents included.\n"
                                                         "1 video not included — too large to travel in a template file."));
    // The export goes through text and the validating reader before it is imported, so the whole
    // path of a real file is covered. Template files are at version 2, while profile files are at
    // version 1.
    const Json written = reread(writeJson(toJson(built.file)));
    EXPECT_EQ(written["version"].toInteger(), 2);
    EXPECT_EQ(written["surgeon_name"].toString(), QStringLiteral("Alice Adams"));
    const ProcedureTemplateFile file = readProcedureTemplate(written);
    EXPECT_EQ(templateCountsText(file), QStringLiteral("2 steps · 1 instruments · 1 implants · 4 images and documents"));

    // Without a surgeon: the procedure's own pictures and an empty card.
    const TemplateExport bare = runTask(buildProcedureTemplateFile(QStringLiteral("tka"), QStringLiteral("Total Knee"), std::nullopt,
                                                                   std::nullopt, cloud.ports(appData.path())));
    // The two are xray.png and plan.png, the pictures without a surgeon that are not videos.
    EXPECT_EQ(bare.file.media.size(), 2u);
    EXPECT_TRUE(bare.file.steps.items().empty());
    EXPECT_TRUE(bare.file.override_.keys().isEmpty());

    // Another vault: another procedure and surgeon id, and an implant that collides only when its
    // fields are joined.
    openVault(QStringLiteral("user-b"));
    db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 1});
    db::createProcedure({QStringLiteral("knee_replacement"), QStringLiteral("knee"), QStringLiteral("Knee Replacement"), {}});
    db::createSurgeon({QStringLiteral("dr_zed"), QStringLiteral("Zed")});
    // Already on the receiving card before the import, so the two implants found later are this
    // one and the imported one.
    db::Implant near;
    near.implant_name = QStringLiteral("Screw 35");
    near.size = QStringLiteral("mm");
    db::addImplant(QStringLiteral("knee_replacement"), QStringLiteral("dr_zed"), near);
    cloud.user = QStringLiteral("user-b");
    // One document's upload fails; the import still has to store it locally and go on.
    cloud.failUploads = {QStringLiteral("protocol.pdf")};
    const TemplateImportOutcome first =
        runTask(importProcedureTemplate(file, QStringLiteral("knee_replacement"), QStringLiteral("dr_zed"), cloud.ports(appData.path())));
    // A file counts as restored once it is stored in this vault, so the failed upload is included
    // here and also reported separately.
    EXPECT_EQ(first.restored, 4);
    EXPECT_EQ(first.skipped, 0);
    EXPECT_EQ(first.uploadsFailed, 1);
    EXPECT_TRUE(first.preferencesApplied);
    EXPECT_EQ(templateImportedText(first), QStringLiteral("2 steps · 1 instruments · 1 implants · 4 files · preferences applied\n"
                                                          "1 file saved here but not yet uploaded — they will retry on the next sync."));
    EXPECT_EQ(cloud.uploads.count(QStringLiteral("protocol.pdf")), 2); // tried once more

    const QList<db::MediaItem> media = db::getMediaForProcedure(QStringLiteral("knee_replacement"));
    ASSERT_EQ(media.size(), 4);
    QHash<QString, db::MediaItem> byName;
    for (const db::MediaItem &m : media) {
        byName.insert(m.file_name, m);
        // The file on disk gets a new name while the row keeps the original one. Both vaults use
        // the same folder in this test, so the prefix also shows that the rows point to new copies
        // and not to the exported originals.
        EXPECT_TRUE(m.file_path.startsWith(filePath(QStringLiteral("procedure_media/imported_")))) << m.file_path.toStdString();
    }
    // Ownership is carried over by kind: a picture of the procedure stays without a surgeon, and a
    // picture of Alice's goes to the surgeon chosen for the import.
    EXPECT_EQ(byName[QStringLiteral("xray.png")].surgeon_id, std::nullopt);
    EXPECT_EQ(byName[QStringLiteral("protocol.pdf")].surgeon_id, QStringLiteral("dr_zed"));
    EXPECT_EQ(byName[QStringLiteral("xray.png")].caption, QStringLiteral("Pre-op AP"));
    EXPECT_EQ(byName[QStringLiteral("xray.png")].display_size, QStringLiteral("large"));
    EXPECT_EQ(byName[QStringLiteral("xray.png")].sort_order, 4);
    EXPECT_EQ(fileBytes(byName[QStringLiteral("plan.png")].file_path), cardPictureBytes(QStringLiteral("plan.png")));
    const auto layer = db::getImageAnnotation(byName[QStringLiteral("xray.png")].id);
    ASSERT_TRUE(layer);
    // The new id exists only once plan.png has been added to this vault, so the reference cannot
    // be settled from the x-ray entry alone.
    EXPECT_EQ(layer->value(QStringLiteral("planMediaId")).toInteger(), byName[QStringLiteral("plan.png")].id);
    const auto notes = db::getAnnotationsForMedia(byName[QStringLiteral("protocol.pdf")].id);
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0].text, QStringLiteral("Check this"));

    const auto card2 = db::getOverride(QStringLiteral("knee_replacement"), QStringLiteral("dr_zed"));
    ASSERT_TRUE(card2);
    EXPECT_EQ(card2->setup, QStringLiteral("Supine with a bump"));
    // The same translation as in the position rules above, here through the whole import: the old
    // id is replaced by the one my_position.png received in this vault.
    EXPECT_EQ(card2->selected_position, QStringLiteral("custom_%1").arg(byName[QStringLiteral("my_position.png")].id));
    EXPECT_EQ(db::getSteps(QStringLiteral("knee_replacement"), QStringLiteral("dr_zed")).size(), 2);
    EXPECT_EQ(db::getImplants(QStringLiteral("knee_replacement"), QStringLiteral("dr_zed")).size(), 2); // "Screw 3"+"5mm" is new
    for (const QString &e : {QStringLiteral("procedure_overrides"), QStringLiteral("procedure_steps"), QStringLiteral("instruments"),
                             QStringLiteral("implants"), QStringLiteral("image_annotations"), QStringLiteral("document_annotations")})
        EXPECT_TRUE(cloud.entities().contains(e)) << e.toStdString();
    // Queued card writes have to name the receiving procedure; "tka" is unknown to this user's
    // data. The entity check just above makes sure that the loop meets at least one such write.
    for (const QueuedWrite &q : cloud.queued) {
        if (q.entity == QLatin1String("procedure_overrides")) {
            EXPECT_EQ(q.payload[QStringLiteral("fields")].toObject()[QStringLiteral("procedure_id")], QJsonValue("knee_replacement"));
        }
    }

    // The same file again: every file is skipped, nothing is added twice, and the card's custom
    // position still names the picture that is attached.
    const TemplateImportOutcome second =
        runTask(importProcedureTemplate(file, QStringLiteral("knee_replacement"), QStringLiteral("dr_zed"), cloud.ports(appData.path())));
    EXPECT_EQ(second.restored, 0);
    EXPECT_EQ(second.skipped, 4);
    EXPECT_TRUE(templateImportedText(second).contains(QStringLiteral("4 files skipped — already attached to this procedure.")));
    EXPECT_EQ(db::getMediaForProcedure(QStringLiteral("knee_replacement")).size(), 4);
    EXPECT_EQ(db::getImplants(QStringLiteral("knee_replacement"), QStringLiteral("dr_zed")).size(), 2);
    EXPECT_EQ(db::getInstrumentsForProcedure(QStringLiteral("knee_replacement"), QStringLiteral("dr_zed")).size(), 1);
    // Two and not four: applying the steps again does not append them to those already on the
    // card.
    EXPECT_EQ(db::getSteps(QStringLiteral("knee_replacement"), QStringLiteral("dr_zed")).size(), 2);
    // Skipped pictures also need an entry in the map from old to new ids, pointing to the row
    // already attached. If only restored files were mapped, the position would be treated as not
    // imported and cleared.
    EXPECT_EQ(db::getOverride(QStringLiteral("knee_replacement"), QStringLiteral("dr_zed"))->selected_position,
              QStringLiteral("custom_%1").arg(byName[QStringLiteral("my_position.png")].id));
}

} // namespace
} // namespace bc::test
