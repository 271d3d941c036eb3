// The real program, signed in against the local cloud, keeps the clinical text of its vault sealed:
// a vault written before sign-in is sealed once the account's key is derived, the cloud gets the plain
// text, and a second device that signs into the account pulls the cards and seals them with a salt of
// its own. Read from the vault files themselves, as someone who copied them off the device would.
#include "cloud/cloudFixture.h"

#include "core/config.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/notesRepo.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"

#include <QJsonObject>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace bc;


namespace {

const QString kStepText = QStringLiteral("Medial parapatellar arthrotomy");
const QString kComment = QStringLiteral("Protect the patellar tendon");
const QString kSetup = QStringLiteral("Supine, bump under the ipsilateral hip");
const QString kOverview = QStringLiteral("Resurfacing of the knee joint");
const QString kImplant = QStringLiteral("Cemented tibial tray");
const QString kPage = QStringLiteral("{\"type\":\"doc\",\"text\":\"Revision pearls\"}");

// The encrypted columns, table by table.
const std::pair<const char *, const QStringList *> kSealedTables[] = {
    {"procedure_shared", &db::SHARED_ENC_FIELDS}, {"procedure_overrides", &db::OVERRIDE_ENC_FIELDS},
    {"procedure_steps", &db::STEP_ENC_FIELDS},    {"implants", &db::IMPLANT_ENC_FIELDS},
    {"note_pages", &db::NOTE_PAGE_ENC_FIELDS},
};

struct VaultPrint {
    int rows = 0;      // rows of the encrypted tables
    int sealed = 0;    // non-empty values of their encrypted columns that are sealed
    QStringList plain; // non-empty values that are not
};

// Reads the vault file as it is on disk (another connection, read-only).
VaultPrint printOf(const QString &file)
{
    VaultPrint p;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return p;
    }
    sqlite3_busy_timeout(db, 2000);
    for (const auto &[table, columns] : kSealedTables) {
        const QByteArray sql = QStringLiteral("SELECT %1 FROM %2").arg(columns->join(u','), QLatin1String(table)).toUtf8();
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) != SQLITE_OK)
            continue;
        while (sqlite3_step(st) == SQLITE_ROW) {
            ++p.rows;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
                const QString v = text ? QString::fromUtf8(text) : QString();
                if (v.isEmpty() || v == QLatin1String("[]") || v == QLatin1String("{}"))
                    continue;
                if (v.startsWith(db::ENC_PREFIX))
                    ++p.sealed;
                else
                    p.plain << QStringLiteral("%1: %2").arg(QLatin1String(table), v);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return p;
}

// The first account on a device takes the device's vault; later ones get a file of their own.
QString vaultFile(const QString &dataDir, const QString &account)
{
    const QString own = dataDir + QStringLiteral("/bramblecrest_%1.db").arg(account);
    return QFile::exists(own) ? own : dataDir + QStringLiteral("/bramblecrest.db");
}

QString saltOf(const QString &dataDir)
{
    QFile f(dataDir + QStringLiteral("/vault_salt"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// The account's plain-text card written into a device's vault before anyone signed in there.
void seedPlainVault(const QString &dataDir, const QString &account)
{
    setConfigOverride(cfg::dataDir, dataDir);
    db::setVaultKey(QString());
    db::initDB({db::kScopePersonal, {}, account});
    db::createSubspecialty({"knee", "Knee", 10});
    db::createProcedure({"tka", "knee", "Total Knee Arthroplasty", {}});
    db::createSurgeon({"dr_a", "Avery"});
    db::SharedContent shared;
    shared.overview = kOverview;
    db::upsertSharedContent("tka", shared);
    db::ProcedureOverride card;
    card.setup = kSetup;
    db::upsertOverride("tka", "dr_a", card);
    db::ProcedureStep step;
    step.step_text = kStepText;
    step.comment = kComment;
    db::upsertSteps("tka", "dr_a", {step});
    db::Implant implant;
    implant.implant_name = kImplant;
    db::addImplant("tka", "dr_a", implant);
    db::createNoteSection({"ns_1", "Knee", 0});
    db::createNotePage({"np_1", "ns_1", "Pearls", 0});
    db::NotePageChanges page;
    page.content = QJsonValue(kPage);
    db::updateNotePage("np_1", page);
    db::closeAllVaults();
    clearConfigOverrides();
}

// The sign-in session the program restores at start, as it keeps it.
void storeSession(const QString &dataDir, const QJsonObject &session)
{
    QFile f(dataDir + QStringLiteral("/cloud_session.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(session).toJson(QJsonDocument::Compact));
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

class RunningProgram {
public:
    RunningProgram(const QString &dataDir, const CloudFixture &cloud)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        env.insert("BRAMBLECREST_DATA_DIR", dataDir);
        env.insert("BRAMBLECREST_INSTANCE_NAME", "bc-test-" + QUuid::createUuid().toString(QUuid::Id128));
        env.insert("BRAMBLECREST_REPORT_GATE", "1");
        env.insert("BRAMBLECREST_CLOUD_URL", cloud.baseUrl());
        env.insert("BRAMBLECREST_CLOUD_ANON_KEY", QString::fromLatin1(cloud.anonKey()));
        env.insert("BRAMBLECREST_UPDATE_URL", "http://127.0.0.1:9/latest.json");
        env.insert("BRAMBLECREST_CRASH_REPORT_URL", "");
        program_.setProcessChannelMode(QProcess::MergedChannels);
        program_.setProcessEnvironment(env);
        program_.start(BC_PROGRAM_PATH, {});
        program_.waitForStarted();
    }
    ~RunningProgram()
    {
        program_.terminate();
        if (!program_.waitForFinished(15000))
            program_.kill();
        program_.waitForFinished(5000);
    }
    // Waits (reading the program's output) until done() holds, at most ms.
    bool waitUntil(const std::function<bool()> &done, int ms = 90000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && program_.state() == QProcess::Running) {
            program_.waitForReadyRead(200);
            out_ += program_.readAll();
            if (done())
                return true;
        }
        return done();
    }
    QByteArray output() { return out_ += program_.readAll(); }

private:
    QTemporaryDir runtime_;
    QProcess program_;
    QByteArray out_;
};

QJsonArray cloudRows(CloudFixture &cloud, const TestAccount &a, const QString &table, const QString &columns)
{
    return cloud.call("GET", QStringLiteral("/rest/v1/%1?select=%2&user_id=eq.%3").arg(table, columns, a.id), {}, a.accessToken)
        .json()
        .toArray();
}

} // namespace

TEST(FieldEncryptionProgram, aSignedInProgramSealsItsVaultAndASecondDeviceSealsWhatItPulls)
{
    CloudFixture &cloud = CloudFixture::shared();
    ASSERT_TRUE(cloud.ok()) << cloud.error().toStdString();
    TestAccount a = cloud.createAccount(QStringLiteral("sealed"));
    ASSERT_FALSE(a.id.isEmpty());
    // A finished profile, so the program goes straight to its shell.
    QJsonObject profile;
    profile.insert("id", a.id);
    profile.insert("name", "Dr Sealed");
    profile.insert("role", "surgeon");
    for (const char *k : {"terms_agreed_at", "disclaimer_agreed_at", "onboarded_at"})
        profile.insert(QLatin1String(k), "2026-01-01T00:00:00Z");
    const auto saved = cloud.call("POST", QStringLiteral("/rest/v1/profiles?on_conflict=id"), QJsonDocument(profile).toJson(),
                                  a.accessToken, {{"Prefer", "resolution=merge-duplicates"}});
    ASSERT_LT(saved.status, 300) << saved.body.toStdString();

    // Device A: a vault written in plain text before sign-in; the program starts signed in.
    QTemporaryDir deviceA;
    seedPlainVault(deviceA.path(), a.id);
    ASSERT_EQ(printOf(vaultFile(deviceA.path(), a.id)).plain.size(), 6);
    storeSession(deviceA.path(), a.session);
    {
        RunningProgram program(deviceA.path(), cloud);
        const bool sealed = program.waitUntil([&] {
            const VaultPrint p = printOf(vaultFile(deviceA.path(), a.id));
            return p.rows >= 5 && p.plain.isEmpty() && p.sealed >= 6;
        });
        const VaultPrint p = printOf(vaultFile(deviceA.path(), a.id));
        EXPECT_TRUE(sealed) << "plain values left: " << p.plain.join(" | ").toStdString() << "\n"
                            << program.output().right(4000).toStdString();
        EXPECT_FALSE(saltOf(deviceA.path()).isEmpty());
        // Nor is the text left in the file's free space or its log once the sealed pages settle.
        const auto plainBytes = [&] {
            QStringList found;
            for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
                QFile f(vaultFile(deviceA.path(), a.id) + suffix);
                const QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                for (const QString &text : {kStepText, kComment, kSetup, kOverview, kImplant})
                    if (bytes.contains(text.toUtf8()))
                        found << text + " in " + (suffix.isEmpty() ? QStringLiteral("the file") : suffix);
            }
            return found;
        };
        EXPECT_TRUE(program.waitUntil([&] { return plainBytes().isEmpty(); }, 30000)) << plainBytes().join(", ").toStdString();
        // The cloud holds the plain text (the backfill of the first sign-in).
        const bool pushed = program.waitUntil([&] {
            const QJsonArray steps = cloudRows(cloud, a, "sync_procedure_steps", "step_text,comment");
            const QJsonArray pages = cloudRows(cloud, a, "sync_note_pages", "content");
            return steps.size() == 1 && steps[0].toObject().value("step_text").toString() == kStepText
                   && pages.size() == 1 && pages[0].toObject().value("content").toString() == kPage;
        });
        EXPECT_TRUE(pushed) << program.output().right(4000).toStdString();
    }
    // Device B: nothing on the device; a fresh sign-in of the same account pulls the card.
    const auto signIn = cloud.call("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                   QJsonDocument(QJsonObject{{QStringLiteral("email"), a.email}, {QStringLiteral("password"), a.password}}).toJson());
    ASSERT_EQ(signIn.status, 200) << signIn.body.toStdString();
    QTemporaryDir deviceB;
    storeSession(deviceB.path(), signIn.json().toObject());
    {
        RunningProgram program(deviceB.path(), cloud);
        const bool pulled = program.waitUntil([&] {
            const VaultPrint p = printOf(vaultFile(deviceB.path(), a.id));
            return p.sealed >= 6 && p.plain.isEmpty();
        });
        const VaultPrint p = printOf(vaultFile(deviceB.path(), a.id));
        EXPECT_TRUE(pulled) << "sealed " << p.sealed << ", plain: " << p.plain.join(" | ").toStdString() << "\n"
                            << program.output().right(4000).toStdString();
    }
    EXPECT_FALSE(saltOf(deviceB.path()).isEmpty());
    EXPECT_NE(saltOf(deviceB.path()), saltOf(deviceA.path()));
}
