// The device's own preferences that the store reads and writes: the cloud sync switch, and the
// preferences that belong to one account on a shared device (last procedure and surgeon, favourites,
// literature history, each also per workspace). Kept in LocalStorage.
#pragma once

#include <QString>
#include <optional>

namespace bc::store {

// Cloud sync is on unless the switch holds "false" (or the device store cannot be read: on).
bool isCloudSyncEnabled();
// Stores the switch; returns the value now stored.
bool writeCloudSyncSwitch(bool on);

// Makes the device's per-account preferences the account's: another account's values are removed
// first (true when that happened), and a device used by two accounts is marked shared.
bool claimDevicePrefs(const QString &userId);
// The value, only when the device's per-account preferences belong to userId.
std::optional<QString> readAccountPref(const QString &key, const std::optional<QString> &userId);
// Claims the preferences for userId, then writes.
void writeAccountPref(const QString &key, const QString &value, const std::optional<QString> &userId);

} // namespace bc::store
