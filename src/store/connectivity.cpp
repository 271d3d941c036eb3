/*
 * Reduces Qt's network information to one online flag, using the same instance and the same test
 * for the direct query and for the change listener.
 */
#include "store/connectivity.h"

#include <QNetworkInformation>

namespace bc::store {

namespace {

QNetworkInformation *networkInformation()
{
    // The backend load is tried once; a null result is kept too, so later calls do not retry.
    static QNetworkInformation *info = [] {
        if (!QNetworkInformation::instance())
            QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
        return QNetworkInformation::instance();
    }();
    return info;
}

// Only Disconnected is offline: a link that reaches just the local network still counts as online.
bool reachable(QNetworkInformation::Reachability r) { return r != QNetworkInformation::Reachability::Disconnected; }

} // namespace

bool systemOnline()
{
    const QNetworkInformation *info = networkInformation();
    return !info || reachable(info->reachability());
}

void watchSystemOnline(std::function<void(bool online)> changed)
{
    QNetworkInformation *info = networkInformation();
    if (!info || !changed)
        return;
    // The connection lasts as long as info and no handle is returned, so whatever changed captures
    // must live that long.
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, info,
                     [changed = std::move(changed)](QNetworkInformation::Reachability r) { changed(reachable(r)); });
}

} // namespace bc::store
