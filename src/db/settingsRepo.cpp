/*
 * Keeps settings as key and text rows in the personal database and decides by key whether a value
 * goes through encryption. A secret passes through encryptValue on the way in and decryptValue on
 * the way out, while other values are stored as given. Secrets saved in plain text stay readable
 * and are converted by a separate pass.
 */
#include "db/settingsRepo.h"

#include "db/vault.h"
#include "db/vaultCrypto.h"

namespace bc::db {

bool isSecretSetting(const QString &key) { return SECRET_SETTING_KEYS.contains(key); }

std::optional<QString> getSetting(const QString &key)
{
    const Rows rows = getPersonalDb().select(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {key});
    if (rows.isEmpty())
        return std::nullopt;
    const QVariant stored = rows.first().value(QStringLiteral("value"));
    if (stored.isNull())
        return std::nullopt;
    if (!isSecretSetting(key))
        return stored.toString();
    const QVariant value = decryptValue(stored);
    // Both tests are needed: a placeholder counts as unreadable only when the stored value was
    // encrypted, so a secret saved as plain text is returned as it is.
    if (isEncryptedValue(stored) && isVaultPlaceholder(value))
        return std::nullopt;
    return value.toString();
}

void setSetting(const QString &key, const QString &value)
{
    QVariant stored = value; // a null text is stored as ""
    if (isSecretSetting(key))
        stored = encryptValue(stored);
    getPersonalDb().execute(QStringLiteral("INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
                                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                           "updated_at = excluded.updated_at"),
                            {key, stored});
}

int encryptPlaintextSecretSettings()
{
    if (!hasVaultKey())
        return 0;
    const Connection conn = getPersonalDb();
    int done = 0;
    for (const QString &key : SECRET_SETTING_KEYS) {
        const Rows rows = conn.select(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {key});
        if (rows.isEmpty())
            continue;
        const QVariant stored = rows.first().value(QStringLiteral("value"));
        if (stored.isNull() || stored.toString().isEmpty() || isEncryptedValue(stored))
            continue;
        // The value is rewritten only when it is still the one read, and updated_at stays: this is
        // a change of storage form, not of the setting.
        const QVariant encrypted = encryptValue(stored);
        // rowsAffected is 0 when another writer changed the value after the read; that secret is
        // then left alone and not counted.
        if (conn.execute(QStringLiteral("UPDATE settings SET value = ? WHERE key = ? AND value = ?"), {encrypted, key, stored})
                .rowsAffected)
            ++done;
    }
    return done;
}

} // namespace bc::db
