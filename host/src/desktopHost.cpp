/*
 * Carries out the desktop host's link, command and update calls by handing each to its bridge or
 * to the command router. A link is opened, or explained in a notice when that fails. An update
 * check leaves its result in offer_, which the download reads, so a check must come first.
 */
#include "desktopHost.h"

#include "capability.h"
#include "commands.h"
#include "linkNotice.h"

#include "core/error.h"
#include "core/log.h"

#include <QWidget>

namespace bc::host {

// Members are built in declaration order: registered_ exists first, the in-class initialisers
// append "sql" to "shell", then these three add their names, which gives the order in
// bridgeOrder().
DesktopHost::DesktopHost(QStringList startLinks, QObject *parent)
    : Host(parent), deepLinks_(make("deep-link", DeepLinkBridge(std::move(startLinks)))),
      updater_(make("updater", UpdaterBridge())), process_(make("process", ProcessBridge()))
{
}

QStringList DesktopHost::bridgeOrder()
{
    return {QStringLiteral("single-instance"), QStringLiteral("sql"),       QStringLiteral("http"),
            QStringLiteral("fs"),              QStringLiteral("dialog"),    QStringLiteral("shell"),
            QStringLiteral("deep-link"),       QStringLiteral("updater"),   QStringLiteral("process")};
}

void DesktopHost::openLink(const QString &target)
{
    // Refused stands unless the link passed the check and open() then threw; only that case offers
    // a copy.
    LinkNotice::Reason reason = LinkNotice::Reason::Refused;
    if (shellOpenAllowed(target)) {
        try {
            shell_.open(target);
            return;
        } catch (...) {
            logCaught(QStringLiteral("Could not open a link"));
        }
        reason = LinkNotice::Reason::NoBrowser;
    } else {
        log::warn("Bramblecrest", QStringLiteral("Refused to open a link that is not allowed: %1").arg(log::redactedLink(target)));
    }
    // window_ is a QPointer, so it is null before setDialogParent() and again once that widget is
    // destroyed.
    if (window_)
        LinkNotice::open(window_->window(), target, reason);
    else
        Host::openLink(target);
}

QCoro::Task<CommandResult> DesktopHost::invoke(QString name, QJsonObject args)
{
    return routeCommand(std::move(name), std::move(args));
}

QCoro::Task<QJsonObject> DesktopHost::checkForUpdate()
{
    QCoro::Task<std::optional<UpdateOffer>> checking = updater_.check();
    // Each check replaces the stored offer, and finding none clears it.
    offer_ = co_await checking;
    if (!offer_)
        co_return QJsonObject{};
    QJsonObject o;
    o.insert(QStringLiteral("version"), offer_->version);
    o.insert(QStringLiteral("date"), offer_->date);
    o.insert(QStringLiteral("notes"), offer_->notes);
    o.insert(QStringLiteral("available"), offer_->available);
    co_return o;
}

QCoro::Task<QString> DesktopHost::downloadAndInstallUpdate(std::function<void(qint64, qint64)> progress)
{
    if (!offer_)
        throw Error(QStringLiteral("No update is on offer."));
    QCoro::Task<QString> downloading = updater_.download(*offer_, std::move(progress));
    co_return co_await downloading;
}

} // namespace bc::host
