// The device's own preferences that the store reads and writes: the cloud sync switch, and the
// preferences that belong to one account on a shared device (last procedure and surgeon, favourites,
// literature history, each also per workspace). Kept in LocalStorage.
#pragma once

#include <QJsonArray>
#include <QString>
#include <functional>
#include <optional>

namespace bc::store {

// Cloud sync is on unless the switch holds "false" (or the device store cannot be read: on).
bool isCloudSyncEnabled();
// Stores the switch, tells the switch listeners and returns the value now stored.
bool writeCloudSyncSwitch(bool on);
// Told the stored value after each writeCloudSyncSwitch; the returned function unsubscribes.
std::function<void()> onCloudSyncSwitch(std::function<void(bool on)> listener);

// Makes the device's per-account preferences the account's: another account's values are removed
// first (true when that happened), and a device used by two accounts is marked shared.
bool claimDevicePrefs(const QString &userId);
// The value, only when the device's per-account preferences belong to userId.
std::optional<QString> readAccountPref(const QString &key, const std::optional<QString> &userId);
// Claims the preferences for userId, then writes.
void writeAccountPref(const QString &key, const QString &value, const std::optional<QString> &userId);
// Removes the value, only when the device's per-account preferences belong to userId.
void removeAccountPref(const QString &key, const std::optional<QString> &userId);

// bramble_last_proc, bramble_last_surgeon, bramblecrest_favorites, bramblecrest_lit_history, each also
// with "_ws_<workspaceId>".
bool isAccountScopedPref(const QString &key);
// The account is the only one this device has known: its full-backfill key is the only one, the
// device is not marked shared, and the preferences belong to nobody or to it.
bool deviceSoleAccount(const std::optional<QString> &userId);

// Device keys of the one-time backfills of an account.
QString fullBackfillKey(const QString &userId);    // bramblecrest_full_backfill_v6_<uid>
QString settingBackfillKey(const QString &userId); // bramblecrest_setting_backfill_v1_<uid>

// Preferences that travel through the account's cloud preference rows and land in the device store:
// the theme and the per-account preferences. Nothing else pulled from the cloud is written there.
bool isDevicePreferenceKey(const QString &key);
enum class PulledPref { Written, Removed, NotOwner, Refused };
// Applies one pulled preference row to the device store: a per-account preference only when the
// device's preferences belong to userId; a key that is no device preference is refused and logged.
PulledPref applyPulledPreference(const QString &key, const std::optional<QString> &value, bool deleted,
                                 const QString &userId);

// The ring of the last 30 scope-switch diagnostics ({stage, detail cut to 300 characters, at}).
inline constexpr int kScopeDiagSize = 30;
void recordScopeDiag(const QString &stage, const QString &detail);
QJsonArray readScopeDiag();

} // namespace bc::store
