// Field encryption of the vault's clinical text. While a user is signed in, the listed columns are
// stored as "bcenc1:<Base64 IV>:<Base64 AES-256-GCM ciphertext and tag>", with a key derived on the
// device (PBKDF2-SHA-256 over the account id and a per-device salt). Without the key an encrypted
// value reads as a placeholder text, and writing a placeholder back as content is refused.
//
// What this protects: a vault file copied off the device is unreadable without the device's salt and
// the account id. It does not protect against someone who can read this device's app data folder.
#pragma once

#include "db/sqlite.h"

#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>

namespace bc::db {

inline const QString ENC_PREFIX = QStringLiteral("bcenc1:");
inline const QString LOCKED_PLACEHOLDER = QStringLiteral("⚠ Locked — sign in to view this content.");
inline const QString UNVERIFIED_PLACEHOLDER =
    QStringLiteral("⚠ This entry could not be verified — it may have been modified outside the app.");
inline const QString PLACEHOLDER_REFUSAL =
    QStringLiteral("[vaultCrypto] Refusing to encrypt/save a decrypt-placeholder string as real content — the "
                   "source data was likely read before the vault key was ready.");
// A write made on the GUI thread while the key is still being derived (a fraction of a second after
// sign-in): refused rather than making the window wait or storing the text unsealed.
inline const QString VAULT_UNLOCKING_REFUSAL =
    QStringLiteral("Your vault is still unlocking, so this change was not saved. Try again in a moment.");
inline const QString VAULT_SALT_KEY = QStringLiteral("bramblecrest_vault_salt");
// Told to the user when the device's salt was lost and a new one had to be made.
inline const QString VAULT_SALT_LOST_NOTICE =
    QStringLiteral("This device's encryption salt was lost, so content encrypted on this device before cannot be "
                   "read here. It reads as unverified until the cloud brings it back; new edits are saved normally.");
inline constexpr int PBKDF2_ITERATIONS = 100000;

inline const QStringList SHARED_ENC_FIELDS = {
    QStringLiteral("overview"),      QStringLiteral("indications"),   QStringLiteral("contraindications"),
    QStringLiteral("anatomy"),       QStringLiteral("general_notes"), QStringLiteral("evidence_notes"),
};
inline const QStringList OVERRIDE_ENC_FIELDS = {
    QStringLiteral("setup"),              QStringLiteral("draping"),
    QStringLiteral("general_notes"),      QStringLiteral("operative_note"),
    QStringLiteral("xray_preop_notes"),   QStringLiteral("xray_intraop_notes"),
    QStringLiteral("xray_postop_notes"),  QStringLiteral("positioning_extras"),
    QStringLiteral("imaging_notes"),      QStringLiteral("postop"),
    QStringLiteral("pearls"),
};
inline const QStringList STEP_ENC_FIELDS = {QStringLiteral("step_text"), QStringLiteral("comment")};
inline const QStringList IMPLANT_ENC_FIELDS = {QStringLiteral("implant_name"), QStringLiteral("size"),
                                               QStringLiteral("detail")};
inline const QStringList NOTE_PAGE_ENC_FIELDS = {QStringLiteral("content")};

// The encrypted columns of one vault table.
struct EncryptedTable {
    QString table;
    QStringList columns;
};
// The five tables above with their lists, in the order the background pass takes them.
const QList<EncryptedTable> &encryptedTables();

// Told to the caller of a write refused because it would replace an encrypted value that this device
// cannot read now (no key) with something that is not encrypted.
inline const QString SEALED_WRITE_REFUSAL =
    QStringLiteral("This content is encrypted and can't be read on this device right now, so your change was not "
                   "saved. Sign in again, then try.");
// The message the vault's guard raises inside SQLite; the connection turns it into SEALED_WRITE_REFUSAL.
inline const QString SEALED_WRITE_RAISED = QStringLiteral("bc_sealed_value_kept");

// Installs the guard of the encrypted columns on a vault connection whose tables exist: a SQL
// function answering whether the key is absent, and per listed column a temporary trigger that
// aborts an UPDATE (upserts included) which, without the key, would replace an encrypted value with
// one that is not (null and "" included). Encrypted values written over encrypted ones, writes with
// the key, writes into plain or empty columns and deleting whole rows pass. Safe to call again.
void guardEncryptedColumns(const Connection &conn);

// Sets the passphrase (the signed-in account's id) and starts deriving its key off the GUI thread;
// an empty passphrase drops the key; the same passphrase again does nothing. The salt is created in
// local storage on the first derivation on the device.
void setVaultKey(const QString &passphrase);
// Where the notice of a lost salt goes (tests); by default a warning box from the host, shown from
// the event loop. An empty handler restores the default.
void setVaultSaltNoticeHandler(std::function<void(const QString &)> handler);
// True while a key is set, also while its derivation is still running.
bool hasVaultKey();
// True while a key is set and its derivation has not finished yet.
bool isVaultKeyPending();
// Completes when a running derivation has finished (at once when none runs). Encryption and
// decryption wait for the derivation themselves, except on the GUI thread, which never waits: there a
// read answers LOCKED_PLACEHOLDER and a write is refused with VAULT_UNLOCKING_REFUSAL until it ends.
QCoro::Task<void> vaultKeyReady();
// Blocks until a running derivation has finished: for worker threads, tools and tests, never the GUI.
void waitForVaultKey();

bool isEncryptedValue(const QVariant &value);
// True for a text whose trimmed form is one of the two placeholders.
bool isVaultPlaceholder(const QVariant &value);

// The stored form: null, "", "[]", "{}" and encrypted values unchanged; plaintext without a key;
// otherwise a fresh encryption. Throws PLACEHOLDER_REFUSAL for an exact placeholder,
// VAULT_UNLOCKING_REFUSAL on the GUI thread while the key is derived, and the key's error when the
// derivation failed.
QVariant encryptValue(const QVariant &value);
// The readable form: plaintext unchanged; LOCKED_PLACEHOLDER without a key (and on the GUI thread
// while the key is derived); UNVERIFIED_PLACEHOLDER
// (with a warning) when the value cannot be decrypted. Never throws.
QVariant decryptValue(const QVariant &value);
QString encryptText(const QString &text);
QString decryptText(const QString &text);

// Copies of a row with each listed column that is present and not null encrypted / decrypted.
Row encryptFields(const Row &row, const QStringList &columns);
Row decryptFields(const Row &row, const QStringList &columns);
Rows decryptRows(const Rows &rows, const QStringList &columns);

// Encrypts the plaintext left in the listed columns of the active vault (shared content, cards,
// steps, implants, note pages), in small batches that return to the event loop between them. Stops
// early when the active vault or the key changes meanwhile. Does nothing without a key.
QCoro::Task<void> encryptExistingPlaintextData();

// The 32-byte key: PBKDF2-HMAC-SHA-256, PBKDF2_ITERATIONS rounds, password the UTF-8 passphrase,
// salt the UTF-8 bytes of the salt text (the Base64 text itself, not its decoded bytes).
QByteArray deriveVaultKey(const QString &passphrase, const QString &saltText);

// The stored form of text under an explicit key and IV (known-answer tests).
QString encryptWithKeyAndIv(const QByteArray &key, const QByteArray &iv, const QString &text);

} // namespace bc::db
