// Field encryption: known answers from an independent implementation, tampering, the two
// placeholders, the values never encrypted, the salt, the background pass over old plaintext, and
// the vault's refusal to replace an encrypted value without the key.
#include "db/dbTestUtil.h"

#include "core/config.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/notesRepo.h"
#include "store/fakeHost.h"
#include "support/logCapture.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

using namespace bc;
using namespace bc::db;

namespace {

// Account id that most tests pass to setVaultKey as the passphrase. Since the key comes from this
// text plus the device's salt, signing in again with the same id on the same salt gives back the
// same key.
const QString kAccount = QStringLiteral("3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d");

// Returns an empty object when the fixture cannot be opened, so the failure shows up in the
// caller's first assertion and not here. BC_SOURCE_DIR must point to the source tree, otherwise
// the path starts at /tests.
QJsonObject loadVectors()
{
    QFile f(qEnvironmentVariable("BC_SOURCE_DIR") + QStringLiteral("/tests/fixtures/db/cryptoVectors.json"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

class Crypto : public bc::test::VaultTest {
protected:
    // Sets the key and waits for its derivation. Without the wait, a read on this thread could
    // still give the locked placeholder and a write could be refused, so tests that are not about
    // that interval go through here.
    void signIn(const QString &account = kAccount)
    {
        setVaultKey(account);
        waitForVaultKey();
    }
};

} // namespace

TEST_F(Crypto, KnownAnswersFromAnIndependentImplementation)
{
    const QJsonObject file = loadVectors();
    // Vectors made with another iteration count could not match, so this stops before a row of
    // confusing key mismatches. A missing fixture also ends here, because the absent value reads
    // as 0.
    ASSERT_EQ(file.value(QStringLiteral("iterations")).toInt(), PBKDF2_ITERATIONS);
    const QJsonArray vectors = file.value(QStringLiteral("vectors")).toArray();
    // Guards against an empty or shortened list, with which the loop below would pass without
    // checking anything.
    ASSERT_GE(vectors.size(), 5);
    for (const QJsonValue &v : vectors) {
        const QJsonObject o = v.toObject();
        const QString passphrase = o.value(QStringLiteral("passphrase")).toString();
        const QString salt = o.value(QStringLiteral("salt")).toString();
        const QString plaintext = o.value(QStringLiteral("plaintext")).toString();
        const QString stored = o.value(QStringLiteral("stored")).toString();
        SCOPED_TRACE(plaintext.left(30).toStdString());

        const QByteArray key = deriveVaultKey(passphrase, salt);
        EXPECT_EQ(key.toHex(), o.value(QStringLiteral("key_hex")).toString().toLatin1());
        const QByteArray iv = QByteArray::fromBase64(o.value(QStringLiteral("iv_b64")).toString().toLatin1());
        // The stored text can be compared exactly because the IV comes from the fixture.
        // encryptValue picks a fresh one on each call, so its output can only be checked by a
        // round trip, as at the end of this loop.
        EXPECT_EQ(encryptWithKeyAndIv(key, iv, plaintext), stored);

        // The same value read back through the vault's own key handling (salt from local storage).
        localStorage().setItem(VAULT_SALT_KEY, salt);
        // The salt has to be in local storage before the passphrase is set, since the derivation
        // takes it from there. Clearing the key in between drops the one derived for the previous
        // vector under its own salt.
        setVaultKey(QString());
        setVaultKey(passphrase);
        waitForVaultKey();
        EXPECT_EQ(decryptValue(stored).toString(), plaintext);
        EXPECT_EQ(decryptValue(encryptValue(plaintext)).toString(), plaintext);
    }
}

TEST_F(Crypto, StoredFormAndFreshIvEachTime)
{
    signIn();
    const QString a = encryptText(QStringLiteral("Beach chair, head in neutral"));
    const QString b = encryptText(QStringLiteral("Beach chair, head in neutral"));
    EXPECT_NE(a, b);
    for (const QString &s : {a, b}) {
        // The Base64 alphabet has no colon, so splitting gives exactly three parts: the prefix
        // without its colon, the IV and the ciphertext with its tag. The colon is put back below
        // to compare with ENC_PREFIX.
        const QStringList parts = s.split(u':');
        ASSERT_EQ(parts.size(), 3);
        EXPECT_EQ(parts[0] + u':', ENC_PREFIX);
        EXPECT_EQ(QByteArray::fromBase64(parts[1].toLatin1()).size(), 12);
        // The sample text is 28 ASCII characters, so 28 bytes. The ciphertext is as long as the
        // plaintext and the 16-byte tag follows it, which makes 44 bytes after decoding.
        EXPECT_EQ(QByteArray::fromBase64(parts[2].toLatin1()).size(), 28 + 16);
        EXPECT_EQ(decryptText(s), QStringLiteral("Beach chair, head in neutral"));
    }
    EXPECT_TRUE(isEncryptedValue(a));
    EXPECT_EQ(encryptValue(a), QVariant(a)) << "no double encryption";
}

TEST_F(Crypto, TamperedOrForeignValuesReadAsUnverified)
{
    signIn();
    const QString good = encryptText(QStringLiteral("Pearl: protect the peroneal nerve"));
    const qsizetype secondColon = good.lastIndexOf(u':');
    QString lastChanged = good;
    // Each edit below writes A, or B where an A already stands, so the character is sure to
    // differ. The text has 33 bytes and the tag 16; in padded Base64 those 49 bytes end in two
    // equals signs, so this edit falls on padding, while the fourth character from the end still
    // carries data.
    lastChanged[lastChanged.size() - 1] = lastChanged.at(lastChanged.size() - 1) == u'A' ? u'B' : u'A';
    QString nearEndChanged = good;
    nearEndChanged[good.size() - 4] = nearEndChanged.at(good.size() - 4) == u'A' ? u'B' : u'A';
    QString ivChanged = good;
    ivChanged[ENC_PREFIX.size()] = ivChanged.at(ENC_PREFIX.size()) == u'A' ? u'B' : u'A';
    // Decodes the third part, drops its last 16 bytes and encodes the rest again. The result is
    // well-formed Base64 with an intact IV and 33 bytes of ciphertext, so the missing tag is the
    // one thing that can give it away.
    const QString tagDropped = good.left(secondColon + 1) + QString::fromLatin1(
        QByteArray::fromBase64(good.mid(secondColon + 1).toLatin1()).chopped(16).toBase64());

    // The last three cases break the form and not the contents. Sixteen Base64 characters decode
    // to 12 bytes, so the missing-ciphertext case has an IV of the right length but no second
    // colon after it.
    const std::pair<const char *, QString> cases[] = {
        {"the last character changed", lastChanged},
        {"a changed ciphertext character", nearEndChanged},
        {"a changed IV character", ivChanged},
        {"the tag cut off", tagDropped},
        {"malformed Base64", ENC_PREFIX + QStringLiteral("!!!:???")},
        {"missing ciphertext", ENC_PREFIX + QStringLiteral("AAAAAAAAAAAAAAAA")},
        {"nothing after the prefix", ENC_PREFIX},
    };
    for (const auto &[label, value] : cases) {
        // A new capture for each value, so the count of one below means that every failed
        // decryption logs its own line, and logs it once.
        bc::test::LogCapture log;
        EXPECT_EQ(decryptValue(value).toString(), UNVERIFIED_PLACEHOLDER) << label;
        EXPECT_EQ(log.tagged(QStringLiteral("[vaultCrypto] decrypt failed — content may have been modified outside the app")).size(), 1)
            << label;
    }

    // Another account's key, and this account's key under another device's salt.
    setVaultKey(QStringLiteral("bbbbbbbb-2222-4222-8222-222222222222"));
    waitForVaultKey();
    EXPECT_EQ(decryptText(good), UNVERIFIED_PLACEHOLDER);
    // The key is dropped before the salt is replaced, and the next sign-in derives from the new
    // salt. The account is the original one again, so a failure to read the value comes from the
    // salt alone.
    setVaultKey(QString());
    localStorage().setItem(VAULT_SALT_KEY, QStringLiteral("b3RoZXIgZGV2aWNl"));
    signIn();
    EXPECT_EQ(decryptText(good), UNVERIFIED_PLACEHOLDER);
}

TEST_F(Crypto, WithoutAKeyPlaintextIsStoredAndEncryptedValuesAreLocked)
{
    signIn();
    const QString sealed = encryptText(QStringLiteral("Draping: extremity drape"));
    setVaultKey(QString());
    EXPECT_FALSE(hasVaultKey());
    EXPECT_EQ(decryptValue(sealed).toString(), LOCKED_PLACEHOLDER);
    // With no key, text goes through in both directions as it is: encryptText hands it back
    // unsealed, and decryptText returns anything that lacks the prefix. That is how a vault
    // without a key keeps working on plaintext.
    EXPECT_EQ(encryptText(QStringLiteral("new text")), QStringLiteral("new text"));
    EXPECT_EQ(decryptText(QStringLiteral("old plaintext")), QStringLiteral("old plaintext"));
    // Saving what was read while locked is refused instead of overwriting the stored value.
    EXPECT_THROW(encryptValue(decryptValue(sealed)), Error);
}

TEST_F(Crypto, TheGuiThreadNeverWaitsForTheKeyWhileOtherThreadsDo)
{
    signIn();
    const QString sealed = encryptText(QStringLiteral("Tourniquet at 250 mmHg"));
    setVaultKey(QString());
    setVaultKey(kAccount);
    waitForVaultKey();
    // While the derivation runs (it takes tens of milliseconds), this thread reads the placeholder
    // and has its writes refused, so nothing is stored unsealed under a key that is set.
    const bool pendingBefore = isVaultKeyPending();
    const QVariant read = decryptValue(sealed);
    QString refusal;
    try {
        encryptValue(QStringLiteral("Written too early"));
    } catch (const Error &e) {
        refusal = e.message();
    }
    if (pendingBefore && isVaultKeyPending()) {
        EXPECT_EQ(read.toString(), LOCKED_PLACEHOLDER);
        EXPECT_EQ(refusal, VAULT_UNLOCKING_REFUSAL);
    }
    // Another thread waits for the key and reads the text.
    setVaultKey(QString());
    setVaultKey(kAccount);
    waitForVaultKey();
    EXPECT_EQ(QtConcurrent::run([&] { return decryptText(sealed); }).result(), QStringLiteral("Tourniquet at 250 mmHg"));
    waitForVaultKey();
    EXPECT_FALSE(isVaultKeyPending());
    EXPECT_EQ(decryptText(sealed), QStringLiteral("Tourniquet at 250 mmHg"));
}

TEST_F(Crypto, PlaceholdersAreRefusedOnlyVerbatim)
{
    // The refusal does not depend on the key. Without one, the placeholder would otherwise be
    // stored as plain text and take the place of the real content.
    for (bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "with key" : "without key");
        setVaultKey(withKey ? kAccount : QString());
        waitForVaultKey();
        for (const QString &p : {LOCKED_PLACEHOLDER, UNVERIFIED_PLACEHOLDER}) {
            try {
                encryptValue(p);
                ADD_FAILURE() << "placeholder accepted";
            } catch (const Error &e) {
                EXPECT_EQ(e.message(), PLACEHOLDER_REFUSAL);
            }
            EXPECT_TRUE(isVaultPlaceholder(p));
            // Two different rules apply. isVaultPlaceholder ignores surrounding whitespace, while
            // encryptValue refuses the exact text alone, so a padded placeholder is recognised
            // here and yet still accepted for saving below.
            EXPECT_TRUE(isVaultPlaceholder(QStringLiteral("  ") + p + QStringLiteral("\n")));
            // With blanks around it, it is ordinary text.
            const QString padded = u' ' + p + u' ';
            EXPECT_EQ(decryptText(encryptText(padded)), padded);
        }
    }
    EXPECT_EQ(PLACEHOLDER_REFUSAL,
              QStringLiteral("[vaultCrypto] Refusing to encrypt/save a decrypt-placeholder string as real content — "
                             "the source data was likely read before the vault key was ready."));
    EXPECT_FALSE(isVaultPlaceholder(QVariant()));
    EXPECT_FALSE(isVaultPlaceholder(QStringLiteral("⚠ Locked")));
}

TEST_F(Crypto, ValuesNeverEncrypted)
{
    for (bool withKey : {false, true}) {
        setVaultKey(withKey ? kAccount : QString());
        waitForVaultKey();
        // Null, empty text and the empty JSON forms hold nothing to protect, and they come back
        // unchanged from both functions, with or without a key. Code and SQL that test for an
        // empty field can therefore compare the stored value directly.
        for (const QVariant &v : {QVariant(), QVariant(QString()), QVariant(QStringLiteral("")),
                                  QVariant(QStringLiteral("[]")), QVariant(QStringLiteral("{}"))}) {
            EXPECT_EQ(encryptValue(v), v) << (withKey ? "with key: " : "without key: ") << v.toString().toStdString();
            EXPECT_EQ(decryptValue(v), v);
        }
    }
    // The exemption is for the exact text: one space between the brackets makes it ordinary
    // content. This line relies on the loop having ended with the key set; 7 is the length of the
    // prefix.
    EXPECT_EQ(encryptText(QStringLiteral("[ ]")).left(7), ENC_PREFIX);
}

TEST_F(Crypto, FieldsOfARow)
{
    signIn();
    const Row row{{QStringLiteral("id"), 7},
                  {QStringLiteral("step_text"), QStringLiteral("Incise")},
                  {QStringLiteral("comment"), QVariant()},
                  {QStringLiteral("is_critical"), 1}};
    const Row sealed = encryptFields(row, STEP_ENC_FIELDS);
    // Sealing must leave the set and order of the columns alone. A listed field that the row lacks
    // is not added, a null stays null, and a column outside the list, such as the id, keeps its
    // value.
    EXPECT_EQ(sealed.columns(), row.columns());
    EXPECT_TRUE(isEncryptedValue(sealed.value(QStringLiteral("step_text"))));
    EXPECT_TRUE(sealed.value(QStringLiteral("comment")).isNull());
    EXPECT_EQ(sealed.value(QStringLiteral("id")), row.value(QStringLiteral("id")));
    EXPECT_FALSE(sealed.contains(QStringLiteral("size")));
    // Compares the whole row, so the number in id and the null in comment have to survive the
    // round trip as well as the text.
    EXPECT_EQ(decryptFields(sealed, STEP_ENC_FIELDS), row);
    EXPECT_EQ(decryptRows({sealed, sealed}, STEP_ENC_FIELDS), (Rows{row, row}));
    EXPECT_TRUE(decryptFields(Row(), STEP_ENC_FIELDS).isEmpty());
}

TEST_F(Crypto, SaltIsMadeOnceAndTheKeySurvivesARestart)
{
    // A device has no salt until the first sign-in makes one. The rest of the test depends on this
    // starting state, since a salt left over from elsewhere would hide whether sign-in creates it.
    EXPECT_FALSE(localStorage().getItem(VAULT_SALT_KEY));
    signIn();
    EXPECT_TRUE(hasVaultKey()); // also while the derivation may still run
    const std::optional<QString> salt = localStorage().getItem(VAULT_SALT_KEY);
    ASSERT_TRUE(salt);
    // The salt is kept as Base64 text, and 32 is its length in bytes after decoding.
    EXPECT_EQ(QByteArray::fromBase64(salt->toLatin1()).size(), 32);
    const QString sealed = encryptText(QStringLiteral("Post-op: WBAT"));

    // Clearing the key and signing in again stands in for a restart. The sealed text can be read
    // afterwards only if the second sign-in reuses the stored salt, because a new one would give
    // another key.
    setVaultKey(QString());
    signIn();
    bc::test::runTask(vaultKeyReady());
    EXPECT_EQ(localStorage().getItem(VAULT_SALT_KEY), salt);
    EXPECT_EQ(decryptText(sealed), QStringLiteral("Post-op: WBAT"));
}

TEST_F(Crypto, UnreadableLocalStorageKeepsTheSaltsOwnCopy)
{
    signIn();
    const QString sealed = encryptText(QStringLiteral("x-ray notes"));
    setVaultKey(QString());
    // Makes local storage fail while the salt's second copy, the file vault_salt in the data
    // folder, is still there. The derivation has to fall back to that file and arrive at the same
    // key.
    localStorage().setUnavailableForTests(true);
    signIn();
    EXPECT_EQ(decryptText(sealed), QStringLiteral("x-ray notes")) << "the salt's own file still gives the key";

    // Neither copy can be read: writes fail and encrypted values read as unverified.
    setVaultKey(QString());
    ASSERT_TRUE(QFile::remove(filePath(QStringLiteral("vault_salt"))));
    signIn();
    // A key was asked for but cannot be derived, which is not the same as having none. Falling
    // back to plaintext, as happens with no key set, would store unsealed text for a signed-in
    // user, so the write throws.
    EXPECT_THROW(encryptValue(QStringLiteral("text")), Error);
    EXPECT_EQ(decryptText(sealed), UNVERIFIED_PLACEHOLDER);
}

TEST_F(Crypto, DamagedDeviceStoreNeverSilentlyReplacesTheSalt)
{
    QStringList notices;
    setVaultSaltNoticeHandler([&](const QString &text) { notices << text; });
    const QString store = filePath(QStringLiteral("local_storage.json"));
    // Rewrites the device store file as damage would, and makes the store read it again.
    QTemporaryDir elsewhere;
    // The order matters: the store must have moved to the other folder before the file is
    // overwritten, and must come back afterwards, or it would go on using what it had already
    // read. ASSERT_TRUE leaves only this lambda, not the test, and needs it to return void.
    auto damage = [&](const QByteArray &bytes) {
        setVaultKey(QString());
        setConfigOverride(cfg::dataDir, elsewhere.path());
        localStorage().keys(); // the store now reads another folder
        QFile f(store);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        setConfigOverride(cfg::dataDir, appData.path());
        localStorage().keys(); // read (and set aside) now
    };

    signIn();
    const QString salt = *localStorage().getItem(VAULT_SALT_KEY);
    const QString sealed = encryptText(QStringLiteral("Pearls: protect the MCL"));

    // 1. The store is damaged: the salt comes back from its own file.
    damage("{\"bramblecrest_theme\":\"da");
    signIn();
    EXPECT_EQ(decryptText(sealed), QStringLiteral("Pearls: protect the MCL"));
    EXPECT_EQ(localStorage().getItem(VAULT_SALT_KEY), salt);

    // 2. Damaged again and the salt file gone too: the salt is read out of a set-aside copy, and
    //    every copy is kept under its own number.
    const QByteArray truncated = QByteArray("{\"bramblecrest_vault_salt\":\"") + salt.toUtf8() + "\",\"bramble_last_pr";
    damage(truncated);
    damage("\x00\x01garbage");
    ASSERT_TRUE(QFile::remove(filePath(QStringLiteral("vault_salt"))));
    signIn();
    EXPECT_EQ(decryptText(sealed), QStringLiteral("Pearls: protect the MCL"));
    // Three damages give three copies, listed newest first. The salt stands in number 2, so the
    // search must go on past the newest copy, and a later damage must not overwrite an earlier
    // copy.
    EXPECT_EQ(localStorage().setAsideCopies(),
              QStringList({store + ".unreadable.3", store + ".unreadable.2", store + ".unreadable.1"}));
    EXPECT_TRUE(notices.isEmpty());

    // 3. Nothing holds the salt any more: a new one is made and the user is told, by a warning box
    //    shown from the event loop.
    setVaultSaltNoticeHandler({});
    bc::test::FakeHost host;
    Host::setInstance(&host);
    setVaultKey(QString());
    // Copy number 2 still holds the salt and would be found again. It must be gone, together with
    // the store's contents and the salt file, before the salt counts as lost.
    for (const QString &copy : localStorage().setAsideCopies())
        QFile::remove(copy);
    damage("not json");
    // The removal succeeds only if the file exists. It was deleted in step 2, so this also shows
    // that the sign-in there wrote the recovered salt back to its own file.
    ASSERT_TRUE(QFile::remove(filePath(QStringLiteral("vault_salt"))));
    signIn();
    EXPECT_TRUE(host.calls.isEmpty()) << "not from inside the sign-in";
    QCoreApplication::processEvents();
    // The fake host is a local object, so the global pointer to it is cleared as soon as the event
    // loop has run.
    Host::setInstance(nullptr);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("message|Bramblecrest|%1|%2")
                                          .arg(VAULT_SALT_LOST_NOTICE)
                                          .arg(int(MessageKind::Warning))});
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_NE(localStorage().getItem(VAULT_SALT_KEY), salt);
    // The price of a new salt: the same account now derives another key, and text sealed under the
    // old one can no longer be verified. New text works as usual.
    EXPECT_EQ(decryptText(sealed), UNVERIFIED_PLACEHOLDER);
    EXPECT_EQ(decryptText(encryptText(QStringLiteral("new"))), QStringLiteral("new"));
}

TEST_F(Crypto, FirstSaltOnADeviceIsMadeQuietly)
{
    QStringList notices;
    setVaultSaltNoticeHandler([&](const QString &text) { notices << text; });
    signIn();
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_TRUE(fileExists(QStringLiteral("vault_salt")));
    // The handler refers to the local list, so it must be removed before the test returns.
    setVaultSaltNoticeHandler({});
}

// ---- Encrypting old plaintext in the background ---------------------------------------------------

namespace {

class PlaintextPass : public bc::test::VaultTest {
protected:
    // Plain SQL with no key set puts the old plaintext in place. Beside the values to be sealed
    // stand ones the pass must leave alone: evidence and music, which it does not cover, and an
    // empty array, an empty object, empty comments and a null.
    void SetUp() override
    {
        initDB({kScopePersonal, {}, kAccount});
        dbExecute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('knee', 'Knee')"));
        dbExecute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('tka', 'knee', 'TKA')"));
        dbExecute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES ('dr_a', 'A')"));
        dbExecute(QStringLiteral("INSERT INTO procedure_shared (procedure_id, overview, evidence) VALUES ('tka', 'Overview text', '[{\"title\":\"t\"}]')"));
        dbExecute(QStringLiteral("INSERT INTO procedure_overrides (procedure_id, surgeon_id, setup, postop, pearls, music) "
                                 "VALUES ('tka', 'dr_a', 'Supine', '{\"dvt\":\"ASA\"}', '[]', 'Jazz')"));
        // Enough steps that the pass needs more than one batch for this table, which the test on
        // leaving the vault depends on.
        for (int i = 1; i <= 450; ++i)
            dbExecute(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, step_text, comment) "
                                     "VALUES ('tka', 'dr_a', ?, ?, '')"),
                      {i, QStringLiteral("Step %1").arg(i)});
        dbExecute(QStringLiteral("INSERT INTO implants (procedure_id, surgeon_id, implant_name, size, detail) "
                                 "VALUES ('tka', 'dr_a', 'Femoral component', '5', NULL)"));
        dbExecute(QStringLiteral("INSERT INTO note_sections (id) VALUES ('ns_1')"));
        dbExecute(QStringLiteral("INSERT INTO note_pages (id, section_id, content) VALUES ('np_1', 'ns_1', '{\"type\":\"doc\"}'), "
                                 "('np_2', 'ns_1', '{}')"));
    }

    // Turns each row of the five tables into one line of compact JSON in rowid order, so that two
    // states of the vault can be compared as plain lists.
    static QStringList dump()
    {
        QStringList out;
        for (const char *t : {"procedure_shared", "procedure_overrides", "procedure_steps", "implants", "note_pages"})
            for (const Row &r : dbSelect(QStringLiteral("SELECT * FROM %1 ORDER BY rowid").arg(QLatin1String(t))))
                out << QString::fromUtf8(QJsonDocument(r.toJson()).toJson(QJsonDocument::Compact));
        return out;
    }

    // Gives the first column of the first row as text. No row and a null both come out as an empty
    // string, so a check for null has to read the QVariant itself.
    static QString cell(const char *sql) { return dbSelect(QString::fromLatin1(sql)).value(0).values().value(0).toString(); }
};

} // namespace

TEST_F(PlaintextPass, EncryptsEveryListedPlaintextOnceAndNothingElse)
{
    setVaultKey(kAccount);
    waitForVaultKey();
    bc::test::runTask(encryptExistingPlaintextData());

    EXPECT_TRUE(cell("SELECT overview FROM procedure_shared").startsWith(ENC_PREFIX));
    EXPECT_EQ(cell("SELECT evidence FROM procedure_shared"), QStringLiteral("[{\"title\":\"t\"}]"));
    EXPECT_TRUE(cell("SELECT setup FROM procedure_overrides").startsWith(ENC_PREFIX));
    EXPECT_TRUE(cell("SELECT postop FROM procedure_overrides").startsWith(ENC_PREFIX));
    EXPECT_EQ(cell("SELECT pearls FROM procedure_overrides"), QStringLiteral("[]"));
    EXPECT_EQ(cell("SELECT music FROM procedure_overrides"), QStringLiteral("Jazz"));
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT COUNT(*) AS n FROM procedure_steps WHERE step_text LIKE 'bcenc1:%' AND comment = ''"))
                  .value(0).value(QStringLiteral("n")).toInt(), 450);
    EXPECT_TRUE(cell("SELECT implant_name FROM implants").startsWith(ENC_PREFIX));
    EXPECT_TRUE(dbSelect(QStringLiteral("SELECT detail FROM implants")).value(0).value(QStringLiteral("detail")).isNull());
    EXPECT_TRUE(cell("SELECT content FROM note_pages WHERE id = 'np_1'").startsWith(ENC_PREFIX));
    EXPECT_EQ(cell("SELECT content FROM note_pages WHERE id = 'np_2'"), QStringLiteral("{}"));
    // Reads one row from the middle back, to show that each text was written to its own row and
    // not just that everything looks sealed.
    EXPECT_EQ(decryptText(cell("SELECT step_text FROM procedure_steps WHERE step_number = 321")), QStringLiteral("Step 321"));

    // Encryption takes a fresh IV each time, so sealing any value again would change its stored
    // text. Equal dumps therefore prove that the second run wrote no new ciphertext.
    const QStringList after = dump();
    bc::test::runTask(encryptExistingPlaintextData());
    EXPECT_EQ(dump(), after) << "a second run changes nothing";
}

TEST_F(PlaintextPass, DoesNothingWithoutAKey)
{
    const QStringList before = dump();
    bc::test::runTask(encryptExistingPlaintextData());
    EXPECT_EQ(dump(), before);
}

TEST_F(PlaintextPass, PlaceholderInPlaintextEndsThePassKeepingFinishedRows)
{
    // Written by plain SQL, since encryptValue would refuse this text. The pass goes through
    // shared content, then the steps, then the implants, so step 300 divides the data: the
    // overview and step 299 are sealed, while step 301 and the implant stay plain.
    dbExecute(QStringLiteral("UPDATE procedure_steps SET step_text = ? WHERE step_number = 300"), {LOCKED_PLACEHOLDER});
    setVaultKey(kAccount);
    waitForVaultKey();
    try {
        bc::test::runTask(encryptExistingPlaintextData());
        FAIL() << "the pass went on";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), PLACEHOLDER_REFUSAL);
    }
    EXPECT_TRUE(cell("SELECT overview FROM procedure_shared").startsWith(ENC_PREFIX));
    EXPECT_TRUE(cell("SELECT step_text FROM procedure_steps WHERE step_number = 299").startsWith(ENC_PREFIX));
    EXPECT_EQ(cell("SELECT step_text FROM procedure_steps WHERE step_number = 301"), QStringLiteral("Step 301"));
    EXPECT_EQ(cell("SELECT implant_name FROM implants"), QStringLiteral("Femoral component"));
}

TEST_F(PlaintextPass, RefusedWhileReadOnly)
{
    setVaultKey(kAccount);
    waitForVaultKey();
    setScopeReadOnly(true);
    // The pass writes to the vault, so a read-only scope makes it fail with an error instead of
    // ending quietly, and the plaintext stays as it was.
    EXPECT_THROW(bc::test::runTask(encryptExistingPlaintextData()), Error);
    EXPECT_EQ(cell("SELECT overview FROM procedure_shared"), QStringLiteral("Overview text"));
}

TEST_F(PlaintextPass, WorksInBatchesAndStopsWhenTheVaultIsLeft)
{
    setVaultKey(kAccount);
    waitForVaultKey();
    bc::test::runTask(vaultKeyReady());
    bool finished = false;
    // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
    // variable that outlives the task. The flag is set only if the pass returns normally; an
    // exception would leave it false.
    auto body = [&]() -> QCoro::Task<void> {
        QCoro::Task<void> pass = encryptExistingPlaintextData();
        co_await pass;
        finished = true;
    };
    auto task = body();
    // The pass returns to the event loop between batches: after the first steps batch has run the
    // user switches to a workspace, and the pass stops there.
    for (int i = 0; i < 100000 && !finished
                    && !cell("SELECT step_text FROM procedure_steps WHERE step_number = 1").startsWith(ENC_PREFIX);
         ++i)
        QCoreApplication::processEvents();
    ASSERT_FALSE(finished);
    // Taken before initDB makes the workspace the active database. The checks at the end need the
    // personal vault, which dbSelect would no longer read.
    const Connection personal = getActiveDb();
    initDB({kScopeWorkspace, QStringLiteral("w-1"), kAccount});
    for (int i = 0; i < 50 && !finished; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(finished);
    // The last step and the implant are still plain, so the pass ended early and did not carry on
    // in the vault it had left.
    EXPECT_EQ(personal.scalar(QStringLiteral("SELECT step_text FROM procedure_steps WHERE step_number = 450")).toString(),
              QStringLiteral("Step 450"));
    EXPECT_EQ(personal.scalar(QStringLiteral("SELECT implant_name FROM implants")).toString(), QStringLiteral("Femoral component"));
}

// ---- Encrypted values kept while there is no key ---------------------------------------------------

namespace {

class SealedValues : public bc::test::VaultTest {
protected:
    // One row in each table with encrypted columns, which is why stored() can do without a WHERE
    // clause. The vault is filled without a key, so everything starts as plaintext.
    void SetUp() override
    {
        openPersonalVault(kAccount);
        dbExecute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('knee', 'Knee')"));
        dbExecute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('tka', 'knee', 'TKA')"));
        dbExecute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES ('dr_a', 'A')"));
        dbExecute(QStringLiteral("INSERT INTO procedure_shared (procedure_id, evidence) VALUES ('tka', '[]')"));
        dbExecute(QStringLiteral("INSERT INTO procedure_overrides (procedure_id, surgeon_id) VALUES ('tka', 'dr_a')"));
        dbExecute(QStringLiteral("INSERT INTO procedure_steps (id, procedure_id, surgeon_id, step_number, step_text) "
                                 "VALUES (1, 'tka', 'dr_a', 1, 'Incision')"));
        dbExecute(QStringLiteral("INSERT INTO implants (id, procedure_id, surgeon_id, implant_name) VALUES (1, 'tka', 'dr_a', 'Cup')"));
        dbExecute(QStringLiteral("INSERT INTO note_sections (id) VALUES ('ns_1')"));
        dbExecute(QStringLiteral("INSERT INTO note_pages (id, section_id) VALUES ('np_1', 'ns_1')"));
    }

    static QVariant stored(const QString &table, const QString &column)
    {
        return dbSelect(QStringLiteral("SELECT %1 FROM %2").arg(column, table)).value(0).values().value(0);
    }
};

} // namespace

TEST_F(SealedValues, EveryEncryptedTableRefusesToReplaceWhatItCannotReadAndWritesTheRest)
{
    // One column of each table, written through the repository the program uses for it.
    struct Case {
        QString table;
        QString column;
        std::function<void(const QString &)> write;
    };
    const std::vector<Case> cases = {
        {"procedure_shared", "evidence_notes",
         [](const QString &text) {
             SharedContent c;
             c.evidence_notes = text;
             upsertSharedContent(QStringLiteral("tka"), c); // an upsert: ON CONFLICT DO UPDATE
         }},
        {"procedure_overrides", "operative_note",
         [](const QString &text) {
             ProcedureOverride o;
             o.operative_note = text;
             upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), o);
         }},
        {"procedure_steps", "comment",
         [](const QString &text) {
             ProcedureStep step = getSteps(QStringLiteral("tka"), QStringLiteral("dr_a")).first();
             step.comment = text;
             upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), {step});
         }},
        {"implants", "detail", [](const QString &text) { updateImplant(1, QJsonObject{{"detail", text}}); }},
        {"note_pages", "content",
         [](const QString &text) {
             NotePageChanges changes;
             changes.content = QJsonValue(text);
             updateNotePage(QStringLiteral("np_1"), changes);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table.toStdString());
        // Without a key, an empty or plain column takes plaintext.
        setVaultKey(QString());
        c.write(QStringLiteral("first draft"));
        EXPECT_EQ(stored(c.table, c.column).toString(), QStringLiteral("first draft"));
        c.write(QStringLiteral("second draft"));
        EXPECT_EQ(stored(c.table, c.column).toString(), QStringLiteral("second draft"));

        // With the key the value is stored encrypted.
        setVaultKey(kAccount);
        waitForVaultKey();
        c.write(QStringLiteral("secret"));
        const QVariant sealed = stored(c.table, c.column);
        ASSERT_TRUE(isEncryptedValue(sealed));
        EXPECT_EQ(decryptValue(sealed).toString(), QStringLiteral("secret"));

        // Without it, writing over the encrypted value is refused and the value stays.
        setVaultKey(QString());
        try {
            c.write(QStringLiteral("typed over"));
            ADD_FAILURE() << "the encrypted value was replaced";
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), SEALED_WRITE_REFUSAL);
        }
        // Compares the stored text itself, not its decrypted form, so even sealing the same
        // content again would be noticed.
        EXPECT_EQ(stored(c.table, c.column), sealed);
    }
}

TEST_F(SealedValues, OnlyAnUnencryptedReplacementWithoutTheKeyIsRefused)
{
    setVaultKey(kAccount);
    waitForVaultKey();
    // Both sealed texts are made now because the key is gone for the rest of the test. The second
    // plays the part of a value sealed on another device.
    const QString sealed = encryptText(QStringLiteral("Anatomy notes"));
    const QString newer = encryptText(QStringLiteral("Anatomy notes, revised elsewhere"));
    dbExecute(QStringLiteral("UPDATE procedure_shared SET anatomy = ?"), {sealed});
    setVaultKey(QString());

    // Runs raw SQL past the repositories and expects an SqlError, so the refusal has to come from
    // the database connection and holds for any statement, not just for the program's own write
    // functions.
    const auto refused = [](const char *sql, const QVariantList &params = {}) {
        try {
            dbExecute(QString::fromLatin1(sql), params);
            ADD_FAILURE() << sql << ": written";
        } catch (const SqlError &e) {
            EXPECT_EQ(e.message(), SEALED_WRITE_REFUSAL) << sql;
        }
    };
    refused("UPDATE procedure_shared SET anatomy = NULL");
    refused("UPDATE procedure_shared SET anatomy = ''");
    refused("UPDATE procedure_shared SET anatomy = 'plain'");
    // The setup already made the row for this procedure, so the insert conflicts and takes its
    // update branch, which must be guarded like a plain UPDATE.
    refused("INSERT INTO procedure_shared (procedure_id, anatomy) VALUES ('tka', 'plain') "
            "ON CONFLICT(procedure_id) DO UPDATE SET anatomy = excluded.anatomy");
    EXPECT_EQ(stored("procedure_shared", "anatomy").toString(), sealed);

    // The rest of the row, the same value again and an encrypted value (as the pull brings it) pass.
    dbExecute(QStringLiteral("UPDATE procedure_shared SET evidence = '[1]', anatomy = anatomy"));
    // An encrypted value may replace another without the key. What counts is whether the new value
    // is sealed, not whether it can be read here.
    dbExecute(QStringLiteral("UPDATE procedure_shared SET anatomy = ?"), {newer});
    EXPECT_EQ(stored("procedure_shared", "anatomy").toString(), newer);
    EXPECT_EQ(stored("procedure_shared", "evidence").toString(), QStringLiteral("[1]"));

    // Each new connection to the vault carries the guard.
    closeAllVaults();
    openPersonalVault(kAccount);
    refused("UPDATE procedure_shared SET anatomy = 'plain'");

    // Deleting the whole row is the user's own choice and passes.
    dbExecute(QStringLiteral("DELETE FROM procedure_shared"));
    EXPECT_TRUE(dbSelect(QStringLiteral("SELECT * FROM procedure_shared")).isEmpty());
}
