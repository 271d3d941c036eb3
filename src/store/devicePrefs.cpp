/*
 * Keeps the device's settings in local storage and ties the per-account ones to an owner entry.
 * claimDevicePrefs moves that entry to another account and clears the previous account's values. A
 * write claims first, while reading, removing and pulling a per-account value go ahead only if the
 * owner entry matches the user. Backfill keys, the last owner and the shared mark together tell
 * whether a second account has used the device. The sync switch has its own listeners, and a short
 * ring of diagnostics is kept as JSON text.
 */
#include "store/devicePrefs.h"

#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"

#include "core/clock.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <map>

namespace bc::store {

namespace {

const QString kSyncSwitch = QStringLiteral("bramblecrest_cloud_sync_enabled");
const QString kOwner = QStringLiteral("bramblecrest_user_prefs_owner");
const QString kLastOwner = QStringLiteral("bramblecrest_user_prefs_last_owner");
const QString kDeviceShared = QStringLiteral("bramblecrest_device_shared");
const QString kScopeDiag = QStringLiteral("bramblecrest_scope_diag");
const QString kTheme = QStringLiteral("bramblecrest_theme");
const char *const kAccountKeys[] = {"bramble_last_proc", "bramble_last_surgeon", "bramblecrest_favorites",
                                    "bramblecrest_lit_history"};

// A static inside the function exists from its first use, whatever the order in which other static
// objects are set up. The map is sorted by id, so listeners are told in the order they subscribed.
std::map<quint64, std::function<void(bool)>> &switchListeners()
{
    static std::map<quint64, std::function<void(bool)>> listeners;
    return listeners;
}

// Accounts that have run the full backfill on this device.
QSet<QString> backfilledAccounts()
{
    // Any version number matches, so the v5 and v6 keys of an account u1 both give u1, and the set
    // holds it once.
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
        // A missing value differs from "false" too, so a device that never stored the switch has
        // sync on.
        return localStorage().getItem(kSyncSwitch) != QStringLiteral("false");
    } catch (const std::exception &e) {
        log::warn("Bramblecrest", QStringLiteral("could not read the cloud sync switch: ") + errorText(e));
        return true;
    }
}

bool writeCloudSyncSwitch(bool on)
{
    try {
        localStorage().setItem(kSyncSwitch, on ? QStringLiteral("true") : QStringLiteral("false"));
    } catch (const std::exception &e) {
        log::warn("Bramblecrest", QStringLiteral("could not store the cloud sync switch: ") + errorText(e));
    }
    // The listeners and the caller get what is stored, which after a failed write is still the old
    // value.
    const bool stored = isCloudSyncEnabled();
    // A copy: a listener may unsubscribe while it is told.
    const auto listeners = switchListeners();
    for (const auto &[id, fn] : listeners)
        fn(stored);
    return stored;
}

std::function<void()> onCloudSyncSwitch(std::function<void(bool on)> listener)
{
    static quint64 next = 1;
    const quint64 id = next++;
    switchListeners().emplace(id, std::move(listener));
    return [id] { switchListeners().erase(id); };
}

bool isAccountScopedPref(const QString &key)
{
    const QString base = splitWorkspaceKey(key).first;
    for (const char *k : kAccountKeys)
        if (base == QLatin1String(k))
            return true;
    return false;
}

// The part before the user id has to keep the form that backfilledAccounts matches, or the account
// no longer counts as known on this device.
QString fullBackfillKey(const QString &userId) { return QStringLiteral("bramblecrest_full_backfill_v6_") + userId; }

QString settingBackfillKey(const QString &userId) { return QStringLiteral("bramblecrest_setting_backfill_v1_") + userId; }

bool deviceSoleAccount(const std::optional<QString> &userId)
{
    if (!userId || userId->isEmpty())
        return false;
    LocalStorage &ls = localStorage();
    const std::optional<QString> owner = ls.getItem(kOwner);
    return backfilledAccounts() == QSet<QString>{*userId} && ls.getItem(kDeviceShared) != QStringLiteral("1") &&
           (!owner || owner->isEmpty() || *owner == *userId);
}

bool claimDevicePrefs(const QString &userId)
{
    LocalStorage &ls = localStorage();
    const std::optional<QString> owner = ls.getItem(kOwner);
    if (!userId.isEmpty()) {
        // The owner entry stands in when no last owner is stored. With A as owner and B claiming,
        // the device is marked shared, B becomes the last owner, and the steps below clear A's
        // values and make B the owner.
        const std::optional<QString> last = ls.getItem(kLastOwner) ? ls.getItem(kLastOwner) : owner;
        if (last && !last->isEmpty() && *last != userId)
            ls.setItem(kDeviceShared, QStringLiteral("1"));
        ls.setItem(kLastOwner, userId);
    }
    if (owner == userId)
        return false;
    // Values without an owner are kept when this account's backfill key is the only one on the
    // device: they are taken as its own.
    if (!owner && backfilledAccounts() == QSet<QString>{userId}) {
        ls.setItem(kOwner, userId);
        return false;
    }
    for (const QString &key : ls.keys())
        if (isAccountScopedPref(key))
            ls.removeItem(key);
    ls.setItem(kOwner, userId);
    return true;
}

std::optional<QString> readAccountPref(const QString &key, const std::optional<QString> &userId)
{
    LocalStorage &ls = localStorage();
    // Two absent values are equal, so without a user the value is readable only while nobody owns
    // the preferences.
    if (ls.getItem(kOwner) != userId)
        return std::nullopt;
    return ls.getItem(key);
}

void writeAccountPref(const QString &key, const QString &value, const std::optional<QString> &userId)
{
    // The claim comes first because it may clear the per-account keys, and would take a value
    // written before it along with them.
    if (userId)
        claimDevicePrefs(*userId);
    localStorage().setItem(key, value);
}

void removeAccountPref(const QString &key, const std::optional<QString> &userId)
{
    LocalStorage &ls = localStorage();
    if (ls.getItem(kOwner) == userId)
        ls.removeItem(key);
}

bool isDevicePreferenceKey(const QString &key) { return key == kTheme || isAccountScopedPref(key); }

PulledPref applyPulledPreference(const QString &key, const std::optional<QString> &value, bool deleted,
                                 const QString &userId)
{
    if (!isDevicePreferenceKey(key)) {
        log::warn("Bramblecrest", QStringLiteral("pulled preference \"%1\" is not a device preference; not stored").arg(key));
        return PulledPref::Refused;
    }
    LocalStorage &ls = localStorage();
    // The theme is not tied to an account and skips the owner test. A pull does not claim, so it
    // cannot push out the present owner's values.
    if (isAccountScopedPref(key) && ls.getItem(kOwner) != userId)
        return PulledPref::NotOwner;
    if (deleted || !value) {
        ls.removeItem(key);
        return PulledPref::Removed;
    }
    ls.setItem(key, *value);
    return PulledPref::Written;
}

void recordScopeDiag(const QString &stage, const QString &detail)
{
    try {
        LocalStorage &ls = localStorage();
        // Missing or unreadable JSON gives an empty array, so the ring starts anew.
        QJsonArray ring = QJsonDocument::fromJson(ls.getItem(kScopeDiag).value_or(QString()).toUtf8()).array();
        ring.append(QJsonObject{{QStringLiteral("stage"), stage},
                                {QStringLiteral("detail"), detail.left(300)},
                                {QStringLiteral("at"), QDateTime::fromMSecsSinceEpoch(bc::clock().nowMs(), Qt::UTC)
                                                           .toString(Qt::ISODateWithMs)}});
        while (ring.size() > kScopeDiagSize)
            ring.removeFirst();
        ls.setItem(kScopeDiag, QString::fromUtf8(QJsonDocument(ring).toJson(QJsonDocument::Compact)));
    } catch (const std::exception &e) {
        log::warn("Bramblecrest", QStringLiteral("could not record a scope diagnostic: ") + errorText(e));
    }
}

QJsonArray readScopeDiag()
{
    try {
        return QJsonDocument::fromJson(localStorage().getItem(kScopeDiag).value_or(QString()).toUtf8()).array();
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace bc::store
