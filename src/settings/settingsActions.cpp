/*
 * Carries out the settings page's work on the account and its vault: queueing the theme, backup,
 * restore and the manual pull. File work runs through offThread, which turns exceptions into text
 * that the awaiting coroutine throws again as Error. Paths and the account are read before the
 * first wait and passed to the workers by value. The cloud side is reached through ports_, checked
 * once at construction.
 */
#include "settings/settingsActions.h"

#include "core/error.h"
#include "core/log.h"
#include "core/requiredHooks.h"
#include "db/vault.h"
#include "settings/vaultBackup.h"
#include "store/services.h"

#include <QFuture>
#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace bc::settings {

namespace {

// The error text of work run off the GUI thread (empty: it succeeded).
template <class F> QFuture<QString> offThread(F work)
{
    // Exceptions are caught inside the worker and returned as text, so awaiting the future gives a
    // plain value to test.
    return QtConcurrent::run([work = std::move(work)]() mutable {
        try {
            work();
            return QString();
        } catch (...) {
            return errorText(std::current_exception());
        }
    });
}

} // namespace

QStringList SettingsPorts::missingRequired() const
{
    QStringList missing;
    checkHook(missing, onRealtimeDiag, "onRealtimeDiag");
    checkHook(missing, pullNow, "pullNow");
    checkHook(missing, listShareLinks, "listShareLinks");
    checkHook(missing, stopShareLink, "stopShareLink");
    return missing;
}

SettingsActions::SettingsActions(store::StoreServices &services, SettingsPorts ports) : s_(services), ports_(std::move(ports))
{
    // Checks ports_, not the parameter, which has been moved from by now.
    requireHooks("SettingsPorts", ports_.missingRequired());
}

SettingsActions::~SettingsActions() = default;

void SettingsActions::pushTheme(const QString &value)
{
    const store::OptText uid = s_.userId();
    if (!uid || !s_.ports.outbox)
        return;
    try {
        s_.ports.outbox->enqueue(QStringLiteral("preferences"), QStringLiteral("push"),
                                 QJsonObject{{QStringLiteral("userId"), *uid},
                                             {QStringLiteral("key"), QStringLiteral("bramblecrest_theme")},
                                             {QStringLiteral("value"), value}});
    } catch (...) {
        // Only logged: the theme is already in force on this device, so a failed push must not
        // disturb the caller.
        bc::logCaught(QStringLiteral("Could not queue the theme for the account's other devices"));
    }
}

QString SettingsActions::personalVaultPath() const
{
    QString path;
    // An open vault tells its own path; otherwise the path is worked out from the account, with an
    // empty id when signed out.
    if (db::isVaultOpen())
        path = db::getPersonalDb().path();
    else
        path = db::vaultFilePath(db::resolvePersonalVaultUrl(s_.userId().value_or(QString())));
    // Backup and restore both work on files, so a vault in memory is refused here for both.
    if (db::isInMemory(path))
        throw Error(QStringLiteral("this vault is not kept in a file"));
    return path;
}

QCoro::Task<void> SettingsActions::backUpTo(QString dest)
{
    // Card edits still on their way are written first, so the copy holds them.
    s_.save.trySaveIfChanged(true);
    const QString source = personalVaultPath();
    QFuture<QString> copying = offThread([source, dest] { backupDatabase(source, dest); });
    // After this wait only locals are used, no members.
    const QString failure = co_await copying;
    if (!failure.isEmpty())
        throw Error(failure);
}

QCoro::Task<void> SettingsActions::restoreFrom(QString backup)
{
    const QString account = s_.userId().value_or(QString());
    const QString vault = personalVaultPath();
    // Shared with the worker, which writes the staged path; it is read only after the wait has
    // ended and the check has succeeded.
    auto staged = std::make_shared<QString>();
    QFuture<QString> checking = offThread([backup, vault, account, staged] {
        // The check comes before staging, so a refused file is not copied beside the vault.
        if (const std::optional<QString> problem = backupProblem(backup, account))
            throw Error(*problem);
        *staged = stageRestore(backup, vault);
    });
    const QString refused = co_await checking;
    if (!refused.isEmpty())
        throw Error(refused);
    // From here on nothing of this run reads or writes a vault: the store's copy of the data is the
    // old vault's, and what it wrote now would mix the two.
    db::closeVaultsUntilRestart(kRestartAfterRestore);
    log::info("Bramblecrest", QStringLiteral("Vaults closed for a restore; writes are refused until restart."));
    const QString stagedPath = *staged;
    // Runs after the vaults are closed, so no open connection holds the file being replaced. If it
    // fails the error is thrown, but the vaults stay closed until restart.
    QFuture<QString> replacing = offThread([stagedPath, vault] { replaceVaultFile(stagedPath, vault); });
    const QString failure = co_await replacing;
    if (!failure.isEmpty())
        throw Error(failure);
}

void SettingsActions::pullNow(std::function<void(qint64 at)> done)
{
    // finish holds a weak pointer instead of this, because the pull can end after the object is
    // destroyed; done is then not called.
    const std::weak_ptr<int> alive = alive_;
    auto finish = [alive, done] {
        if (!alive.expired() && done)
            done(store::StoreServices::now());
    };
    const store::OptText uid = s_.userId();
    if (!uid) {
        // Signed out, or when the pull throws on starting, done is still called, before this
        // method returns, so a waiting caller is released.
        finish();
        return;
    }
    try {
        ports_.pullNow(*uid, finish);
    } catch (...) {
        bc::logCaught(QStringLiteral("Manual pull failed to start"));
        finish();
    }
}

} // namespace bc::settings
