#include "store/devicePrefs.h"

#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"

#include <QRegularExpression>
#include <QSet>

namespace bc::store {

namespace {

const QString kSyncSwitch = QStringLiteral("bramblecrest_cloud_sync_enabled");
const QString kOwner = QStringLiteral("bramblecrest_user_prefs_owner");
const QString kLastOwner = QStringLiteral("bramblecrest_user_prefs_last_owner");
const QString kDeviceShared = QStringLiteral("bramblecrest_device_shared");
const char *const kAccountKeys[] = {"bramble_last_proc", "bramble_last_surgeon", "bramblecrest_favorites",
                                    "bramblecrest_lit_history"};

bool isAccountKey(const QString &key)
{
    const QString base = splitWorkspaceKey(key).first;
    for (const char *k : kAccountKeys)
        if (base == QLatin1String(k))
            return true;
    return false;
}

// Accounts that have run the full backfill on this device.
QSet<QString> backfilledAccounts()
{
    static const QRegularExpression re(QStringLiteral("^bramblecrest_full_backfill_v\\d+_(.+)$"));
    QSet<QString> out;
    for (const QString &key : localStorage().keysWithPrefix(QStringLiteral("bramblecrest_full_backfill_v")))
        if (const auto m = re.match(key); m.hasMatch())
            out.insert(m.captured(1));
    return out;
}

} // namespace

bool isCloudSyncEnabled()
{
    try {
        return localStorage().getItem(kSyncSwitch) != QStringLiteral("false");
    } catch (const std::exception &e) {
        log::warn("Bramblecrest", QStringLiteral("could not read the cloud sync switch: ") + errorToText(e));
        return true;
    }
}

bool writeCloudSyncSwitch(bool on)
{
    try {
        localStorage().setItem(kSyncSwitch, on ? QStringLiteral("true") : QStringLiteral("false"));
    } catch (const std::exception &e) {
        log::warn("Bramblecrest", QStringLiteral("could not store the cloud sync switch: ") + errorToText(e));
    }
    return isCloudSyncEnabled();
}

bool claimDevicePrefs(const QString &userId)
{
    LocalStorage &ls = localStorage();
    const std::optional<QString> owner = ls.getItem(kOwner);
    if (!userId.isEmpty()) {
        const std::optional<QString> last = ls.getItem(kLastOwner) ? ls.getItem(kLastOwner) : owner;
        if (last && !last->isEmpty() && *last != userId)
            ls.setItem(kDeviceShared, QStringLiteral("1"));
        ls.setItem(kLastOwner, userId);
    }
    if (owner == userId)
        return false;
    if (!owner && backfilledAccounts() == QSet<QString>{userId}) {
        ls.setItem(kOwner, userId);
        return false;
    }
    for (const QString &key : ls.keys())
        if (isAccountKey(key))
            ls.removeItem(key);
    ls.setItem(kOwner, userId);
    return true;
}

std::optional<QString> readAccountPref(const QString &key, const std::optional<QString> &userId)
{
    LocalStorage &ls = localStorage();
    if (ls.getItem(kOwner) != userId)
        return std::nullopt;
    return ls.getItem(key);
}

void writeAccountPref(const QString &key, const QString &value, const std::optional<QString> &userId)
{
    if (userId)
        claimDevicePrefs(*userId);
    localStorage().setItem(key, value);
}

} // namespace bc::store
