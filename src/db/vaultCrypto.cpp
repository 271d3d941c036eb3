/*
 * Seals text columns with AES-256-GCM under a key that PBKDF2 derives from the passphrase and a
 * salt kept on the device. setVaultKey starts the derivation on a pool thread and publishes a
 * shared state. encryptValue and decryptValue take a copy of that state and wait for its key,
 * except on the GUI thread, where they refuse or answer a placeholder while it is still being
 * derived. guardEncryptedColumns adds triggers that keep plain text from replacing sealed text
 * while no key is set. encryptExistingPlaintextData later seals, in short batches, what was stored
 * without a key.
 */
#include "db/vaultCrypto.h"

#include "db/settingsRepo.h"

#include "core/localStorage.h"
#include "core/error.h"
#include "core/log.h"
#include "db/query.h"
#include "db/vault.h"
#include "db/walCheckpoint.h"

#include "core/config.h"
#include "core/host.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFuture>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <array>
#include <QMutex>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <limits>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>
#include <sqlite3.h>

namespace bc::db {

namespace {

constexpr int kKeyBytes = 32;
// The IV length OpenSSL assumes for GCM; any other length needs the extra control call in
// gcmEncrypt and gcmDecrypt.
constexpr int kIvBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kSaltBytes = 32;
// Upper limit of rows read at a time; the time budget below can end a batch sooner.
constexpr int kBatchRows = 200;
// A batch of the sealing pass gives the event loop its turn back after this long.
constexpr qint64 kBatchBudgetNs = 6'000'000;

// Key bytes that are wiped when the last reference goes.
struct SecretKey {
    // Keep this array unshared: data() detaches a shared QByteArray, and the wipe would then clear
    // the fresh copy instead of the key.
    QByteArray bytes;
    ~SecretKey()
    {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
};

// A failed derivation travels as text in error with key left null; keyOf turns it into an Error
// for whoever asks for the key.
struct KeyResult {
    std::shared_ptr<const SecretKey> key;
    QString error;
};

struct KeyState {
    // Kept so that setVaultKey can recognise a repeated call with the same passphrase.
    QString passphrase;
    QFuture<KeyResult> derivation;
};

// Guards the pointer, not the state behind it. A state is filled in before it is published and is
// not altered afterwards, so readers copy the pointer under the lock and wait for the key outside
// it.
QMutex g_keyMutex;
std::shared_ptr<KeyState> g_key;

// The caller's copy keeps the state and its key alive through a sign-out or a change of
// passphrase, so an operation under way ends with the key it began with.
std::shared_ptr<KeyState> currentKeyState()
{
    QMutexLocker lock(&g_keyMutex);
    return g_key;
}

// Waits for the derivation of that state (blocking when it still runs) and returns its key.
std::shared_ptr<const SecretKey> keyOf(const KeyState &state)
{
    const KeyResult result = state.derivation.result();
    if (!result.key)
        throw Error(result.error.isEmpty() ? QStringLiteral("Vault key derivation failed") : result.error);
    return result.key;
}

bool derivationRunning(const KeyState &state) { return !state.derivation.isFinished(); }

// The GUI thread never waits for the key derivation.
bool onGuiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

const EVP_CIPHER *aesGcm()
{
    // Fetched once and kept for the life of the process, which spares a provider lookup for each
    // value.
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

struct CipherCtx {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// A cipher context must not be used by two threads at once, so each thread keeps one and reuses
// it. Both GCM functions set it up anew before use, so nothing carries over from an earlier or
// failed call.
EVP_CIPHER_CTX *threadCtx()
{
    thread_local CipherCtx holder;
    return holder.ctx;
}

[[noreturn]] void cryptoFailure(const char *what)
{
    throw Error(QStringLiteral("AES-GCM %1 failed").arg(QLatin1String(what)));
}

QByteArray gcmEncrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &plain)
{
    EVP_CIPHER_CTX *ctx = threadCtx();
    // The order matters: first the cipher, then the IV length, then key and IV. The length has to
    // be known before the IV bytes are read.
    if (EVP_EncryptInit_ex2(ctx, aesGcm(), nullptr, nullptr, nullptr) != 1
        || (iv.size() != kIvBytes && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) != 1)
        || EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                               reinterpret_cast<const unsigned char *>(iv.constData()), nullptr)
               != 1)
        cryptoFailure("set-up");
    // The layout is ciphertext followed by the tag. GCM does not pad, so 5 bytes of text give 21
    // bytes.
    QByteArray out(plain.size() + kTagBytes, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int len = 0;
    // Empty text has nothing to feed in; the result is then the 16-byte tag alone.
    if (!plain.isEmpty()
        && EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size()))
               != 1)
        cryptoFailure("encryption");
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx, o + len, &fin) != 1)
        cryptoFailure("encryption");
    // The tag exists only after the final call, so it is fetched last and written right behind the
    // ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, o + len + fin) != 1)
        cryptoFailure("tag");
    out.resize(len + fin + kTagBytes);
    return out;
}

// Plaintext bytes, or nullopt when the value does not authenticate.
std::optional<QByteArray> gcmDecrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &sealed)
{
    // Anything shorter than a tag cannot be split into ciphertext and tag.
    if (iv.isEmpty() || sealed.size() < kTagBytes)
        return std::nullopt;
    EVP_CIPHER_CTX *ctx = threadCtx();
    if (EVP_DecryptInit_ex2(ctx, aesGcm(), nullptr, nullptr, nullptr) != 1
        || (iv.size() != kIvBytes && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) != 1)
        || EVP_DecryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                               reinterpret_cast<const unsigned char *>(iv.constData()), nullptr)
               != 1)
        return std::nullopt;
    // The reverse of the layout in gcmEncrypt: 21 sealed bytes are 5 bytes of ciphertext and 16 of
    // tag.
    const int ctLen = int(sealed.size()) - kTagBytes;
    QByteArray out(ctLen, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int len = 0;
    // The bytes written here are not yet authenticated. They must not leave the function before
    // the final call below has accepted the tag.
    if (ctLen > 0
        && EVP_DecryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char *>(sealed.constData()), ctLen) != 1)
        return std::nullopt;
    // A copy, because the control call takes a pointer to non-const data.
    QByteArray tag = sealed.right(kTagBytes);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
        return std::nullopt;
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx, o + len, &fin) != 1)
        return std::nullopt;
    out.resize(len + fin);
    return out;
}

// Standard-alphabet Base64 with optional padding; nullopt for anything else (blanks included).
std::optional<QByteArray> strictBase64(QStringView text)
{
    static const std::array<qint8, 128> values = [] {
        std::array<qint8, 128> t;
        // -1 marks a character outside the alphabet, "=" and blanks among them.
        t.fill(-1);
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[size_t(alphabet[i])] = qint8(i);
        return t;
    }();
    qsizetype len = text.size();
    // Padding counts only when it fills the text up to a multiple of four: "TWE=" loses one sign
    // and "TQ==" two. A "=" anywhere else meets -1 in the table and fails.
    if (len % 4 == 0)
        for (int pad = 0; pad < 2 && len > 0 && text[len - 1] == u'='; ++pad)
            --len;
    // One left-over character carries 6 bits, too few for a byte.
    if (len % 4 == 1)
        return std::nullopt;
    const char16_t *in = text.utf16();
    // Codes from 128 up are turned away before they can index past the table.
    const auto value = [&](qsizetype i) -> qint32 { return in[i] < 128 ? values[in[i]] : -1; };
    // Rounding down gives the exact size: 7 characters make 5 bytes, 3 from the full group and 2
    // from the other three characters.
    QByteArray out(len * 3 / 4, Qt::Uninitialized);
    char *o = out.data();
    qsizetype i = 0;
    for (; i + 4 <= len; i += 4) {
        const qint32 a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        // -1 has its sign bit set, so the combined value is negative as soon as one of the four is
        // invalid.
        if ((a | b | c | d) < 0)
            return std::nullopt;
        // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, the
        // text "Man".
        const quint32 n = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
        *o++ = char(n >> 16);
        *o++ = char(n >> 8);
        *o++ = char(n);
    }
    const qsizetype rest = len - i; // 0, 2 or 3 characters: 0, 1 or 2 bytes
    if (rest) {
        // A missing third character counts as 0, which keeps the check below valid for both
        // lengths.
        const qint32 a = value(i), b = value(i + 1), c = rest == 3 ? value(i + 2) : 0;
        if ((a | b | c) < 0)
            return std::nullopt;
        const quint32 n = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6;
        *o++ = char(n >> 16);
        if (rest == 3)
            *o++ = char(n >> 8);
    }
    return out;
}

// The stored form is the prefix, the IV in Base64, a colon, then ciphertext and tag in Base64. The
// Base64 alphabet has no colon, so decryptValue can split at the first one.
QString sealText(const QByteArray &key, const QByteArray &iv, const QString &text)
{
    const QByteArray sealed = gcmEncrypt(key, iv, text.toUtf8());
    QString out;
    // A 12-byte IV takes 16 characters and the colon one more, which fits the 18; 21 sealed bytes
    // take 28. This is only a reservation, so a longer IV still works.
    out.reserve(ENC_PREFIX.size() + 18 + (sealed.size() + 2) / 3 * 4);
    out += ENC_PREFIX;
    out += QLatin1String(iv.toBase64());
    out += u':';
    out += QLatin1String(sealed.toBase64());
    return out;
}

// Empty texts and empty JSON lists or objects are stored as they are. The prefix test keeps a
// value from being sealed twice, which lets the sealing pass run again over finished rows.
bool isUntouchedByEncryption(const QString &s)
{
    return s.isEmpty() || s == QLatin1String("[]") || s == QLatin1String("{}") || s.startsWith(ENC_PREFIX);
}

KeyResult deriveInBackground(const QString &passphrase, const QString &saltText, const QString &saltError)
{
    // The salt is read before the thread starts; its failure is passed through here so that it
    // surfaces where the key is first needed.
    if (!saltError.isEmpty())
        return {nullptr, saltError};
    auto key = std::make_shared<SecretKey>();
    key->bytes = deriveVaultKey(passphrase, saltText);
    if (key->bytes.isEmpty())
        return {nullptr, QStringLiteral("Vault key derivation failed")};
    return {std::move(key), QString()};
}

std::function<void(const QString &)> g_saltNoticeHandler;

// A usable salt text: any text that is not blank (the program makes Base64 of 32 bytes).
bool isSaltText(const QString &text) { return !text.trimmed().isEmpty(); }

// The second copy of the salt: a file of its own beside the device store, so that one damaged file
// never loses it.
QString saltFilePath() { return QDir(appDataDir()).filePath(QStringLiteral("vault_salt")); }

// A missing, unreadable or blank file all give a null text. deviceSalt therefore asks separately
// whether the file exists when it decides if a salt was lost.
QString readSaltFile()
{
    QFile f(saltFilePath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(f.read(4096)).trimmed();
    return isSaltText(text) ? text : QString();
}

void writeSaltFile(const QString &salt)
{
    // QSaveFile writes beside the target and replaces it on commit, so a failed write leaves the
    // earlier salt whole.
    QSaveFile f(saltFilePath());
    const QByteArray bytes = salt.toUtf8();
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        throw Error(QStringLiteral("The vault salt could not be saved: %1").arg(f.errorString()));
}

// The salt as it stood in a store copy that was set aside as unreadable, when that part of it
// survived.
QString saltFromSetAsideCopies(const QStringList &copies)
{
    // Searches for the key and its quoted value as text, because a damaged copy may no longer
    // parse as JSON.
    static const QRegularExpression entry(QStringLiteral("\"%1\"\\s*:\\s*\"([^\"\\\\]+)\"")
                                              .arg(QRegularExpression::escape(VAULT_SALT_KEY)));
    for (const QString &path : copies) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(f.readAll());
        auto it = entry.globalMatch(text);
        // Within one copy the last match wins; across copies the first one with a usable salt ends
        // the search.
        QString last;
        while (it.hasNext())
            last = it.next().captured(1);
        if (isSaltText(last))
            return last;
    }
    return {};
}

void noticeSaltLost(const QString &text)
{
    log::warn("vaultCrypto", text);
    if (g_saltNoticeHandler) {
        g_saltNoticeHandler(text);
        return;
    }
    // Shown from the event loop, never from inside the caller's action.
    if (!QCoreApplication::instance())
        return;
    // setVaultKey still holds g_keyMutex at this point, so a dialog opened right here would keep
    // the lock for as long as it is shown.
    QTimer::singleShot(0, QCoreApplication::instance(), [text] {
        if (Host *host = Host::instance()) {
            try {
                host->message(QStringLiteral("Bramblecrest"), text, MessageKind::Warning);
            } catch (const std::exception &e) {
                log::warn("vaultCrypto", QStringLiteral("Could not show the salt notice: %1").arg(errorText(e)));
            }
        }
    });
}

// A blank entry counts as no salt; an error while reading the store goes on to deviceSalt.
std::optional<QString> storedSalt()
{
    std::optional<QString> existing = localStorage().getItem(VAULT_SALT_KEY);
    if (existing && isSaltText(*existing))
        return existing;
    return std::nullopt;
}

// The device's salt text: from the device store, else from its own file, else recovered from a
// damaged store copy; made on first use. A salt that existed and cannot be found is never replaced
// without telling the user.
QString deviceSalt()
{
    // Read before the store, so that it is at hand when the store throws.
    const QString inFile = readSaltFile();
    std::optional<QString> inStore;
    try {
        inStore = storedSalt();
    } catch (const Error &) {
        // With neither source readable the error goes on. Making a new salt here would give
        // another key, and values sealed so far would no longer open.
        if (inFile.isEmpty())
            throw;
        return inFile; // the device store cannot be read now; the salt's own copy can
    }
    if (inStore) {
        // When the two copies differ the store's salt is used and the file is brought into line
        // with it.
        if (inFile != *inStore)
            writeSaltFile(*inStore);
        return *inStore;
    }
    QString salt = inFile;
    if (salt.isEmpty())
        salt = saltFromSetAsideCopies(localStorage().setAsideCopies());
    if (!salt.isEmpty()) {
        log::warn("vaultCrypto", QStringLiteral("The vault salt was missing from the device store and was restored"));
        localStorage().setItem(VAULT_SALT_KEY, salt);
        if (inFile != salt)
            writeSaltFile(salt);
        return salt;
    }
    // Worked out before the writes below, which would make the last two tests true even on first
    // use. A file or entry that exists but is blank also counts as a lost salt.
    const bool hadSalt = !localStorage().setAsideCopies().isEmpty() || QFile::exists(saltFilePath())
                         || localStorage().contains(VAULT_SALT_KEY);
    QByteArray raw(kSaltBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), kSaltBytes) != 1)
        throw Error(QStringLiteral("No random bytes for the vault salt"));
    salt = QString::fromLatin1(raw.toBase64());
    // The file comes first: if it cannot be written, the error leaves before the store holds a
    // salt that has no second copy.
    writeSaltFile(salt);
    localStorage().setItem(VAULT_SALT_KEY, salt);
    // The notice waits until the new salt stands in both places. On a first run there was nothing
    // to lose, so it is skipped.
    if (hadSalt)
        noticeSaltLost(VAULT_SALT_LOST_NOTICE);
    return salt;
}

} // namespace

// The handler is called directly, inside setVaultKey and with g_keyMutex held. It must not call
// hasVaultKey, encryptValue or anything else that reads the key state, because the mutex is not
// recursive.
void setVaultSaltNoticeHandler(std::function<void(const QString &)> handler)
{
    g_saltNoticeHandler = std::move(handler);
}

QByteArray deriveVaultKey(const QString &passphrase, const QString &saltText)
{
    const QByteArray password = passphrase.toUtf8();
    // The salt goes in as the UTF-8 bytes of its text, not decoded from Base64. Decoding it first
    // would give a different key and leave existing values unreadable.
    const QByteArray salt = saltText.toUtf8();
    QByteArray key(kKeyBytes, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), PBKDF2_ITERATIONS, EVP_sha256(), kKeyBytes,
                          reinterpret_cast<unsigned char *>(key.data()))
        != 1)
        return {};
    return key;
}

// Seals without the checks of encryptValue, and the caller picks the IV. Under one key an IV must
// not serve two different texts, or GCM loses both secrecy and authenticity.
QString encryptWithKeyAndIv(const QByteArray &key, const QByteArray &iv, const QString &text)
{
    return sealText(key, iv, text);
}

void setVaultKey(const QString &passphrase)
{
    QMutexLocker lock(&g_keyMutex);
    // An empty passphrase means signed out. Operations that already hold a copy of the state can
    // still finish.
    if (passphrase.isEmpty()) {
        g_key.reset();
        return;
    }
    // Keeps the derivation that is running or done. It also keeps the same state object, which a
    // sealing pass compares by pointer to see whether it may go on.
    if (g_key && g_key->passphrase == passphrase)
        return;
    QString salt;
    QString saltError;
    // A salt failure does not throw from here but is carried into the state. A key then still
    // counts as set, so encryptValue throws instead of letting text through unsealed.
    try {
        salt = deviceSalt();
    } catch (const std::exception &e) {
        saltError = errorText(e);
    }
    auto state = std::make_shared<KeyState>();
    state->passphrase = passphrase;
    // The arguments are copied into the task, so the worker needs neither the mutex nor the device
    // store.
    state->derivation = QtConcurrent::run(deriveInBackground, passphrase, salt, saltError);
    g_key = std::move(state);
}

// Also true while the derivation runs and after it has failed; it tells that a passphrase was set,
// not that a key is usable.
bool hasVaultKey() { return bool(currentKeyState()); }

bool isVaultKeyPending()
{
    const std::shared_ptr<KeyState> state = currentKeyState();
    return state && derivationRunning(*state);
}

// Returns after a failed derivation too; the error shows at the first use of the key.
void waitForVaultKey()
{
    if (const std::shared_ptr<KeyState> state = currentKeyState())
        state->derivation.waitForFinished();
}

namespace {

// The coroutines that hold this file's own types run here, so that their frames stay file-local too;
// the public calls only start them.
QCoro::Task<void> awaitDerivation(std::shared_ptr<KeyState> state)
{
    // Nobody signed in means nothing to wait for. The frame owns its reference to the state, so a
    // sign-out during the wait does not take the future away.
    if (state) {
        auto derivation = qCoro(state->derivation);
        QCoro::Task<KeyResult> finished = derivation.waitForFinished();
        co_await finished;
    }
}

} // namespace

// Waits for the state that is current at the call; a passphrase set later is not waited for.
QCoro::Task<void> vaultKeyReady()
{
    return awaitDerivation(currentKeyState());
}

// Both the triggers and the sealing pass walk this list, so a column added to it gets the two
// together.
const QList<EncryptedTable> &encryptedTables()
{
    static const QList<EncryptedTable> tables = {
        {QStringLiteral("procedure_shared"), SHARED_ENC_FIELDS},
        {QStringLiteral("procedure_overrides"), OVERRIDE_ENC_FIELDS},
        {QStringLiteral("procedure_steps"), STEP_ENC_FIELDS},
        {QStringLiteral("implants"), IMPLANT_ENC_FIELDS},
        {QStringLiteral("note_pages"), NOTE_PAGE_ENC_FIELDS},
    };
    return tables;
}

namespace {

// bc_vault_key_absent(): 1 while no key is set. A key whose derivation still runs counts as set, so
// the answer never waits for it.
void vaultKeyAbsentSql(sqlite3_context *context, int, sqlite3_value **)
{
    sqlite3_result_int(context, hasVaultKey() ? 0 : 1);
}

// Whether the connection already knows bc_vault_key_absent() (the vault is prepared on every scope
// switch; the function is registered once).
bool hasKeyCheck(const Connection &conn)
{
    try {
        conn.scalar(QStringLiteral("SELECT bc_vault_key_absent()"));
        return true;
    } catch (const SqlError &) {
        return false; // "no such function": not registered yet
    }
}

} // namespace

void guardEncryptedColumns(const Connection &conn)
{
    // Not deterministic: the answer changes with sign-in and sign-out while the connection stays open.
    if (!hasKeyCheck(conn)) {
        const int rc = sqlite3_create_function_v2(conn.raw(), "bc_vault_key_absent", 0, SQLITE_UTF8, nullptr,
                                                  &vaultKeyAbsentSql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            throw SqlError(QStringLiteral("Could not install the vault's key check: %1")
                               .arg(QString::fromUtf8(sqlite3_errstr(rc))),
                           rc);
    }
    // Temporary triggers belong to this connection only: the file itself never names the function,
    // so any other reader of it (an older version, a backup check) opens it as before.
    const QString prefix = ENC_PREFIX;
    for (const EncryptedTable &t : encryptedTables()) {
        for (const QString &column : t.columns) {
            // Stops an update that turns a sealed value into an unsealed one while no key is set;
            // sealed to sealed and plain to plain go through. IS NOT is needed for null: with <> a
            // null new value would make the condition null and the update would pass. Inserts and
            // deletes are not covered.
            conn.execute(QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS bc_keep_sealed_%1_%2 "
                                        "BEFORE UPDATE OF %2 ON %1 "
                                        "WHEN substr(OLD.%2, 1, %3) = '%4' AND substr(NEW.%2, 1, %3) IS NOT '%4' "
                                        "AND bc_vault_key_absent() "
                                        "BEGIN SELECT RAISE(ABORT, '%5'); END")
                             .arg(t.table, column)
                             .arg(prefix.size())
                             .arg(prefix, SEALED_WRITE_RAISED));
        }
    }
}

bool isEncryptedValue(const QVariant &value)
{
    // Only text can be sealed; numbers and blobs fail the type test.
    return value.typeId() == QMetaType::QString && value.toString().startsWith(ENC_PREFIX);
}

bool isVaultPlaceholder(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString)
        return false;
    // Trimmed, so a placeholder that picked up blanks at its ends is still recognised.
    const QString t = value.toString().trimmed();
    return t == LOCKED_PLACEHOLDER || t == UNVERIFIED_PLACEHOLDER;
}

QVariant encryptValue(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return value;
    const QString text = value.toString();
    if (isUntouchedByEncryption(text))
        return value;
    // The placeholder stands for content that could not be shown, and saving it would overwrite
    // the sealed original. The test comes before the key lookup so that it also holds when signed
    // out.
    if (text == LOCKED_PLACEHOLDER || text == UNVERIFIED_PLACEHOLDER)
        throw Error(PLACEHOLDER_REFUSAL);
    const std::shared_ptr<KeyState> state = currentKeyState();
    // Without a key the text stays plain; the sealing pass picks it up after a sign-in.
    if (!state)
        return value;
    // On the GUI thread this throws at once; other threads block in keyOf until the key is there.
    if (derivationRunning(*state) && onGuiThread())
        throw Error(VAULT_UNLOCKING_REFUSAL);
    const std::shared_ptr<const SecretKey> key = keyOf(*state);
    // A fresh random IV for each value, so equal texts give different sealed values and an IV is
    // not reused under the key.
    QByteArray iv(kIvBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(iv.data()), kIvBytes) != 1)
        throw Error(QStringLiteral("No random bytes for encryption"));
    return sealText(key->bytes, iv, text);
}

// Answers a placeholder where a value cannot be opened, so one bad value does not cost the caller
// the whole row. The locked one means no key yet; the unverified one means the value was
// malformed, failed authentication or the key could not be had.
QVariant decryptValue(const QVariant &value)
{
    if (!isEncryptedValue(value))
        return value;
    const std::shared_ptr<KeyState> state = currentKeyState();
    if (!state || (derivationRunning(*state) && onGuiThread()))
        return LOCKED_PLACEHOLDER;
    const QString text = value.toString();
    QString failure;
    try {
        const QStringView body = QStringView(text).mid(ENC_PREFIX.size());
        const qsizetype colon = body.indexOf(u':');
        const std::optional<QByteArray> iv = colon < 0 ? std::nullopt : strictBase64(body.left(colon));
        const std::optional<QByteArray> sealed = colon < 0 ? std::nullopt : strictBase64(body.mid(colon + 1));
        if (!iv || !sealed || body.mid(colon + 1).contains(u':')) {
            failure = QStringLiteral("malformed value");
        } else {
            // Blocks on a worker thread while the key is still being derived. A failed derivation
            // throws here and ends in the catch below.
            const std::shared_ptr<const SecretKey> key = keyOf(*state);
            if (const std::optional<QByteArray> plain = gcmDecrypt(key->bytes, *iv, *sealed))
                return QString::fromUtf8(*plain);
            failure = QStringLiteral("authentication failed");
        }
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    log::warn("vaultCrypto", QStringLiteral("decrypt failed — content may have been modified outside the app: ") + failure);
    return UNVERIFIED_PLACEHOLDER;
}

QString encryptText(const QString &text) { return encryptValue(text).toString(); }
QString decryptText(const QString &text) { return decryptValue(text).toString(); }

Row encryptFields(const Row &row, const QStringList &columns)
{
    Row out = row;
    for (const QString &c : columns) {
        const QVariant v = row.value(c);
        // A column the row does not have stays absent, so a partial row is not widened with nulls.
        if (row.contains(c) && !v.isNull())
            out.set(c, encryptValue(v));
    }
    return out;
}

Row decryptFields(const Row &row, const QStringList &columns)
{
    Row out = row;
    for (const QString &c : columns) {
        const QVariant v = row.value(c);
        if (row.contains(c) && !v.isNull())
            out.set(c, decryptValue(v));
    }
    return out;
}

Rows decryptRows(const Rows &rows, const QStringList &columns)
{
    Rows out;
    out.reserve(rows.size());
    for (const Row &r : rows)
        out.append(decryptFields(r, columns));
    return out;
}

namespace {

QCoro::Task<void> encryptPlaintextRows(std::shared_ptr<KeyState> state)
{
    if (!state)
        co_return;
    // Sealing may run on the GUI thread, where encryptValue refuses while the derivation still
    // runs, so the key has to be ready first.
    QCoro::Task<void> ready = vaultKeyReady();
    co_await ready;
    // API keys saved before sign-in are sealed along with the clinical text.
    try {
        encryptPlaintextSecretSettings();
    } catch (const std::exception &e) {
        bc::log::warn("vaultCrypto", QStringLiteral("could not encrypt saved API keys: ") + bc::errorText(e));
    }
    // Taken after the wait, so the pass works on the vault open at that moment. The loop compares
    // against it to notice a switch.
    const Connection conn = getActiveDb();
    bool sealedAny = false;

    for (const EncryptedTable &encrypted : encryptedTables()) {
        const QString &table = encrypted.table;
        const QStringList *columns = &encrypted.columns;
        // Each query continues after the last rowid handled instead of using an offset, so rows
        // added or removed between turns do not shift the position.
        const QString select = QStringLiteral("SELECT rowid AS bc_rowid, id, %1 FROM %2 WHERE rowid > ? "
                                              "ORDER BY rowid LIMIT %3")
                                   .arg(columns->join(QStringLiteral(", ")), table)
                                   .arg(kBatchRows);
        QStringList assignments;
        for (const QString &c : *columns)
            assignments << c + QStringLiteral(" = ?");
        const QString update =
            QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(table, assignments.join(QStringLiteral(", ")));

        // The lowest possible start, because SQLite rowids may be negative.
        qint64 after = std::numeric_limits<qint64>::min();
        for (;;) {
            // The user may have left this vault or signed out while the loop waited.
            if (!isVaultOpen() || !(getActiveDb() == conn) || currentKeyState() != state)
                co_return;
            const Rows rows = conn.select(select, {after});
            if (rows.isEmpty())
                break;
            // One transaction for each batch, committed before the loop yields, so no write stays
            // open while other code uses the connection.
            Transaction tx(conn);
            QElapsedTimer batch;
            batch.start();
            try {
                for (const Row &row : rows) {
                    // If 200 rows were read and time ran out after 60, after holds the 60th rowid
                    // and the next query begins with the 61st.
                    if (batch.nsecsElapsed() > kBatchBudgetNs)
                        break; // the rest of these rows come in the next turn
                    // Moved on before the row is examined, so rows that need no work are also
                    // passed and the loop reaches the end.
                    after = row.value(QStringLiteral("bc_rowid")).toLongLong();
                    bool needsWork = false;
                    for (const QString &c : *columns) {
                        const QVariant v = row.value(c);
                        if (!v.isNull() && !isUntouchedByEncryption(v.toString()))
                            needsWork = true;
                    }
                    if (!needsWork)
                        continue;
                    // Columns already sealed come back unchanged from encryptValue, so a row with
                    // one plain column can go through whole.
                    const Row sealed = encryptFields(row, *columns);
                    QVariantList params;
                    // Same order as the assignments in the UPDATE, with the id last for its WHERE
                    // clause.
                    for (const QString &c : *columns)
                        params << sealed.value(c);
                    params << row.value(QStringLiteral("id"));
                    checkWritable();
                    conn.execute(update, params);
                    sealedAny = true;
                }
            } catch (...) {
                try {
                    tx.commit(); // rows finished before the failure stay encrypted
                } catch (...) {
                    bc::logCaught(QStringLiteral("Could not keep the rows encrypted before the failure"));
                }
                // Ends the whole pass. A later one skips the finished rows by their prefix and
                // carries on with the rest.
                throw;
            }
            tx.commit();
            // A sleep of zero length still goes through the event loop, so input and other tasks
            // get their turn between batches.
            QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await yielded;
        }
    }
    // The plain pages still stand in the database file until the log is copied back over them.
    if (sealedAny)
        checkpointSoon(conn);
}

} // namespace

// The key state is fixed at the call. A sign-out or another passphrase afterwards ends the pass at
// its next batch, before anything is sealed under a different key.
QCoro::Task<void> encryptExistingPlaintextData()
{
    return encryptPlaintextRows(currentKeyState());
}

} // namespace bc::db
