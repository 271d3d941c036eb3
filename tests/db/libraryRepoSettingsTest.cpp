// Settings and the OR case log: they live in the personal vault whatever the scope, ignore the
// read-only guard, and the AI API keys among the settings are stored encrypted while a vault key is
// set, read back as the key, never as a placeholder, and never reach the log.
#include "db/dbTestUtil.h"

#include "core/clock.h"
#include "db/caseLogRepo.h"
#include "db/mediaRepo.h"
#include "db/settingsRepo.h"
#include "support/logCapture.h"

using bc::test::kUser;

using namespace bc;
using namespace bc::db;

namespace {

const QString kOtherUser = QStringLiteral("bbbbbbbb-2222-4222-8222-222222222222");
const QString kApiKey = QStringLiteral("sk-ant-api03-Zq7xW2vK9pLm4NcR8tYb");

class SettingsRepo : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        openPersonalVault(kUser);
    }

    static QVariant storedValue(const QString &key)
    {
        return getPersonalDb().scalar(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {key});
    }
    static QString updatedAt(const QString &key)
    {
        return getPersonalDb().scalar(QStringLiteral("SELECT updated_at FROM settings WHERE key = ?"), {key}).toString();
    }

};

} // namespace

TEST_F(SettingsRepo, ReadWriteAndOverwrite)
{
    EXPECT_EQ(getSetting(QStringLiteral("theme")), std::nullopt);

    setSetting(QStringLiteral("theme"), QStringLiteral("dark"));
    EXPECT_EQ(getSetting(QStringLiteral("theme")), QStringLiteral("dark"));
    EXPECT_EQ(updatedAt(QStringLiteral("theme")), QStringLiteral("2023-11-14 22:13:20"));

    fake.advance(90'000);
    setSetting(QStringLiteral("theme"), QStringLiteral("light"));
    EXPECT_EQ(getSetting(QStringLiteral("theme")), QStringLiteral("light"));
    EXPECT_EQ(updatedAt(QStringLiteral("theme")), QStringLiteral("2023-11-14 22:14:50"));
    EXPECT_EQ(getPersonalDb().scalar(QStringLiteral("SELECT COUNT(*) FROM settings")).toInt(), 1);

    setSetting(QStringLiteral("empty"), QString());
    EXPECT_EQ(getSetting(QStringLiteral("empty")), QString(QStringLiteral("")));
}

TEST_F(SettingsRepo, WritesIgnoreTheReadOnlyGuard)
{
    int blocked = 0;
    setBlockedWriteHandler([&] { ++blocked; });
    setScopeReadOnly(true);

    setSetting(QStringLiteral("last_procedure"), QStringLiteral("tka"));
    EXPECT_EQ(getSetting(QStringLiteral("last_procedure")), QStringLiteral("tka"));
    EXPECT_EQ(blocked, 0);

    NewMedia media;
    media.fileName = QStringLiteral("a.png");
    try {
        addMedia(media);
        FAIL() << "a guarded write passed while read-only";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), READ_ONLY_MESSAGE);
    }
    EXPECT_EQ(blocked, 1);
}

TEST_F(SettingsRepo, WorkspaceScopeKeepsSettingsAndCaseLogInThePersonalVault)
{
    const Connection personal = getPersonalDb();
    personal.execute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('knee', 'Knee')"));
    personal.execute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('tka', 'knee', 'Total Knee')"));
    personal.execute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES ('dr_lee', 'Dr Lee')"));
    personal.execute(QStringLiteral("INSERT INTO or_sessions (id, procedure_id, surgeon_id, started_at, completed_at, "
                                    "steps_done, notes) VALUES (7, 'tka', 'dr_lee', '2023-10-01 08:00:00', "
                                    "'2023-10-01 09:30:00', '[0,1,2]', 'Tight flexion gap')"));
    personal.execute(QStringLiteral("INSERT INTO or_sessions (id, procedure_id, surgeon_id) VALUES (3, 'tka', 'dr_lee')"));

    initDB({kScopeWorkspace, QStringLiteral("ws-1"), kUser});
    ASSERT_NE(getActiveDb(), personal);
    ASSERT_EQ(getPersonalDb(), personal);

    setSetting(QStringLiteral("theme"), QStringLiteral("dark"));
    EXPECT_EQ(personal.scalar(QStringLiteral("SELECT value FROM settings WHERE key = 'theme'")).toString(),
              QStringLiteral("dark"));
    EXPECT_EQ(getActiveDb().scalar(QStringLiteral("SELECT COUNT(*) FROM settings")).toInt(), 0);
    EXPECT_EQ(getSetting(QStringLiteral("theme")), QStringLiteral("dark"));

    const QList<OrSession> sessions = getAllOrSessions();
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0].id, 3);
    EXPECT_EQ(sessions[0].steps_done, QStringLiteral("[]"));
    EXPECT_EQ(sessions[0].completed_at, std::nullopt);
    OrSession expected{7, QStringLiteral("tka"), QStringLiteral("dr_lee"), QStringLiteral("2023-10-01 08:00:00"),
                       QStringLiteral("2023-10-01 09:30:00"), QStringLiteral("[0,1,2]"), QStringLiteral("Tight flexion gap")};
    EXPECT_EQ(sessions[1], expected);
}

TEST_F(SettingsRepo, ApiKeysAreEncryptedWhileAVaultKeyIsSet)
{
    setVaultKey(kUser);
    waitForVaultKey();
    struct Case {
        QString key;
        bool secret;
    };
    const Case cases[] = {
        {SETTING_ANTHROPIC_API_KEY, true},
        {SETTING_GEMINI_API_KEY, true},
        {QStringLiteral("oe_email"), false},
        {QStringLiteral("theme"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        setSetting(c.key, kApiKey);
        const QString stored = storedValue(c.key).toString();
        EXPECT_EQ(isEncryptedValue(stored), c.secret);
        EXPECT_EQ(stored.contains(QStringLiteral("Zq7xW2vK")), !c.secret);
        EXPECT_EQ(getSetting(c.key), kApiKey);
        EXPECT_EQ(isSecretSetting(c.key), c.secret);
    }

    // An empty key stays empty (nothing to hide) and reads as empty.
    setSetting(SETTING_GEMINI_API_KEY, QString());
    EXPECT_EQ(storedValue(SETTING_GEMINI_API_KEY).toString(), QString());
    EXPECT_EQ(getSetting(SETTING_GEMINI_API_KEY), QString(QStringLiteral("")));
}

TEST_F(SettingsRepo, AnUnreadableApiKeyReadsAsNoKeyNotAsAPlaceholder)
{
    setVaultKey(kUser);
    waitForVaultKey();
    setSetting(SETTING_ANTHROPIC_API_KEY, kApiKey);
    const QVariant stored = storedValue(SETTING_ANTHROPIC_API_KEY);

    setVaultKey(QString()); // signed out: locked
    EXPECT_EQ(getSetting(SETTING_ANTHROPIC_API_KEY), std::nullopt);

    setVaultKey(kOtherUser); // another account's key: cannot be verified
    waitForVaultKey();
    EXPECT_EQ(getSetting(SETTING_ANTHROPIC_API_KEY), std::nullopt);
    EXPECT_EQ(storedValue(SETTING_ANTHROPIC_API_KEY), stored) << "reads never rewrite the stored value";

    setVaultKey(kUser);
    waitForVaultKey();
    EXPECT_EQ(getSetting(SETTING_ANTHROPIC_API_KEY), kApiKey);
}

TEST_F(SettingsRepo, APlaceholderIsRefusedAsAnApiKey)
{
    setVaultKey(kUser);
    waitForVaultKey();
    setSetting(SETTING_ANTHROPIC_API_KEY, kApiKey);
    const QVariant stored = storedValue(SETTING_ANTHROPIC_API_KEY);
    for (const QString &placeholder : {LOCKED_PLACEHOLDER, UNVERIFIED_PLACEHOLDER}) {
        EXPECT_THROW(setSetting(SETTING_ANTHROPIC_API_KEY, placeholder), Error);
        EXPECT_EQ(storedValue(SETTING_ANTHROPIC_API_KEY), stored);
    }
}

TEST_F(SettingsRepo, KeysSavedBeforeSignInAreEncryptedOnceAKeyExists)
{
    setSetting(SETTING_ANTHROPIC_API_KEY, kApiKey);
    setSetting(SETTING_GEMINI_API_KEY, QStringLiteral("AIzaSyD-gemini-key"));
    setSetting(QStringLiteral("oe_email"), QStringLiteral("lee@example.org"));
    EXPECT_EQ(storedValue(SETTING_ANTHROPIC_API_KEY).toString(), kApiKey) << "no vault key: plain text";
    EXPECT_EQ(encryptPlaintextSecretSettings(), 0) << "does nothing without a key";
    const QString before = updatedAt(SETTING_ANTHROPIC_API_KEY);

    fake.advance(5'000);
    setVaultKey(kUser);
    waitForVaultKey();
    EXPECT_EQ(encryptPlaintextSecretSettings(), 2);
    EXPECT_TRUE(isEncryptedValue(storedValue(SETTING_ANTHROPIC_API_KEY)));
    EXPECT_TRUE(isEncryptedValue(storedValue(SETTING_GEMINI_API_KEY)));
    EXPECT_EQ(storedValue(QStringLiteral("oe_email")).toString(), QStringLiteral("lee@example.org"));
    EXPECT_EQ(updatedAt(SETTING_ANTHROPIC_API_KEY), before);
    EXPECT_EQ(getSetting(SETTING_ANTHROPIC_API_KEY), kApiKey);
    EXPECT_EQ(getSetting(SETTING_GEMINI_API_KEY), QStringLiteral("AIzaSyD-gemini-key"));

    EXPECT_EQ(encryptPlaintextSecretSettings(), 0) << "a second run changes nothing";
}

TEST_F(SettingsRepo, BackgroundEncryptionAlsoSealsKeysSavedBeforeSignIn)
{
    setSetting(SETTING_ANTHROPIC_API_KEY, kApiKey);
    setVaultKey(kUser);
    waitForVaultKey();
    bc::test::runTask(encryptExistingPlaintextData());
    EXPECT_TRUE(isEncryptedValue(storedValue(SETTING_ANTHROPIC_API_KEY)));
    EXPECT_EQ(getSetting(SETTING_ANTHROPIC_API_KEY), kApiKey);
}

TEST_F(SettingsRepo, ApiKeysNeverReachTheLog)
{
    bc::test::LogCapture log;
    setSetting(SETTING_ANTHROPIC_API_KEY, kApiKey);
    setVaultKey(kUser);
    waitForVaultKey();
    encryptPlaintextSecretSettings();
    setSetting(SETTING_GEMINI_API_KEY, kApiKey);
    getSetting(SETTING_GEMINI_API_KEY);
    setVaultKey(kOtherUser);
    waitForVaultKey();
    getSetting(SETTING_ANTHROPIC_API_KEY); // a failed decryption logs a warning
    EXPECT_FALSE(log.lines().isEmpty());
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("Zq7xW2vK"))) << line.toStdString();
}
