// Per-user settings (key -> text) in the personal vault, whatever scope is active; never refused by
// the read-only guard. The AI API keys among them are stored encrypted while a vault key is set and
// read back as the key; they are never logged.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace bc::db {

inline const QString SETTING_ANTHROPIC_API_KEY = QStringLiteral("anthropic_api_key");
inline const QString SETTING_GEMINI_API_KEY = QStringLiteral("gemini_api_key");
// Settings whose values are secrets: stored like the clinical fields (encrypted while a key is set).
inline const QStringList SECRET_SETTING_KEYS = {SETTING_ANTHROPIC_API_KEY, SETTING_GEMINI_API_KEY};

bool isSecretSetting(const QString &key);

// The value, or nullopt when the key has none. A secret that cannot be decrypted here (no vault key,
// or written under another key) reads as nullopt, never as a placeholder text.
std::optional<QString> getSetting(const QString &key);
// Inserts the value, or overwrites it on a key conflict; updated_at = now. A secret is encrypted
// first while a vault key is set; a placeholder text is refused as a secret's value.
void setSetting(const QString &key, const QString &value);
// Encrypts secrets still stored in plain text (saved before a vault key existed). Does nothing
// without a key; returns how many were encrypted.
int encryptPlaintextSecretSettings();

} // namespace bc::db
