/*
 * Connects the Links page to the sync layer through a table of functions, so another links model
 * can stand behind the same class. LinksActions adds the current account id to its model calls and
 * passes over a function that was left empty. Icons take their own path: a link is reduced to its
 * host, the host goes into the favicon service's query, and the fetched bytes are checked for size
 * before they are decoded.
 */
#include "settings/linksActions.h"

#include "core/config.h"
#include "core/log.h"
#include "core/network.h"
#include "demo/demoMode.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "sync/linksSync.h"

#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <qcoro/qcoronetworkreply.h>

namespace bc::settings {

namespace {

Link fromSync(const sync::CustomLink &l) { return {l.id, l.label, l.url}; }

// Copies field by field, so a field added to LinksView must be copied here as well or the page
// sees its default value.
LinksView fromSync(const sync::LinksState &s)
{
    LinksView v;
    v.mode = s.mode;
    for (const auto &l : s.links)
        v.links << fromSync(l);
    v.hidden = s.hidden;
    for (const auto &l : s.deviceOnly)
        v.deviceOnly << fromSync(l);
    v.offline = s.offline;
    return v;
}

// Demo mode is asked for at each call and not stored. Only the sync port passes claim; reads and
// edits leave it false.
sync::LinkOptions options(bool claim = false)
{
    sync::LinkOptions o;
    o.isDemoMode = demo::isDemoMode();
    o.claim = claim;
    return o;
}

} // namespace

// The address is taken by value because the coroutine outlives the call: a reference could dangle
// once it suspends.
QCoro::Task<QByteArray> fetchIconOverNetwork(QString address)
{
    // The icon service may redirect to where its pictures are kept; each hop is checked like the address.
    QNetworkRequest request{QUrl(address)};
    // Redirects are followed as long as they do not step down from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(LinksActions::kIconWaitMs);
    // The reply may be destroyed during the wait. The QPointer then turns null, which is why it is
    // tested again before each later use.
    QPointer<QNetworkReply> reply = sharedNetwork().get(request);
    collectReplyBody(reply, LinksActions::kIconBytes);
    co_await reply.data();
    QByteArray bytes;
    if (reply && reply->error() == QNetworkReply::NoError)
        bytes = collectedBody(reply);
    // Deletion is deferred because the coroutine may be resumed from inside one of the reply's own
    // signals.
    if (reply)
        reply->deleteLater();
    co_return bytes;
}

// Hiding a built-in link records its id, so changing an id here would bring back a link the user
// had removed.
const QList<Link> &defaultLinks()
{
    // Each is the site's public entry page.
    static const QList<Link> links = {
        {QStringLiteral("default_abos"), QStringLiteral("ABOS KSB"), QStringLiteral("https://www.abos.org/")},
        {QStringLiteral("default_resstudy"), QStringLiteral("ResStudy"), QStringLiteral("https://www.aaos.org/")},
        {QStringLiteral("default_orthobullets"), QStringLiteral("Orthobullets"), QStringLiteral("https://www.orthobullets.com/")},
    };
    return links;
}

LinksModelPorts programLinksModel()
{
    LinksModelPorts p;
    p.read = [](const std::optional<QString> &account) { return fromSync(sync::programLinks().readLinksState(account, options())); };
    // The lambda captures nothing and takes its arguments by value, so the running task does not
    // depend on the port object staying alive.
    p.sync = [](QString account, bool claim) -> QCoro::Task<LinksView> {
        QCoro::Task<sync::LinksState> syncing = sync::programLinks().syncCustomLinks(std::move(account), options(claim));
        co_return fromSync(co_await syncing);
    };
    p.add = [](const std::optional<QString> &account, const QString &label, const QString &url) {
        sync::programLinks().addCustomLink(account, label, url, options());
    };
    p.remove = [](const std::optional<QString> &account, const QString &id) {
        sync::programLinks().removeCustomLink(account, id, options());
    };
    p.hide = [](const std::optional<QString> &account, const QString &id) {
        sync::programLinks().hideDefaultLink(account, id, options());
    };
    p.onChanged = [](std::function<void()> listener) { return sync::onLinksChanged(std::move(listener)); };
    return p;
}

std::optional<QString> linkAddress(const QString &url) { return sync::linkOpenAddress(url); }

std::optional<QString> linkIconAddress(const QString &url, const QString &serviceBase)
{
    const std::optional<QString> address = linkAddress(url);
    if (!address || serviceBase.trimmed().isEmpty())
        return std::nullopt;
    const QString host = QUrl(*address).host();
    if (host.isEmpty())
        return std::nullopt;
    QUrl service(serviceBase.trimmed());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("domain"), host);
    query.addQueryItem(QStringLiteral("sz"), QStringLiteral("32"));
    // setQuery replaces the whole query, so parameters written into the configured base address
    // are not kept.
    service.setQuery(query);
    return service.toString(QUrl::FullyEncoded);
}

// The services are held by reference and must outlive this object. An empty fetch falls back to
// the network one.
LinksActions::LinksActions(store::StoreServices &services, LinksModelPorts model, IconFetch fetch)
    : services_(services), model_(std::move(model)), fetch_(fetch ? std::move(fetch) : IconFetch(fetchIconOverNetwork))
{
}

std::optional<QString> LinksActions::accountId() const { return services_.userId(); }

LinksView LinksActions::readState() const { return model_.read ? model_.read(accountId()) : LinksView{}; }

// An empty optional means that no sync ran, which differs from a sync that returned no links. The
// account is read once before the wait, so the result belongs to whoever was signed in at the
// call.
QCoro::Task<std::optional<LinksView>> LinksActions::sync(bool claim)
{
    const std::optional<QString> account = accountId();
    if (!account || !model_.sync)
        co_return std::nullopt;
    QCoro::Task<LinksView> syncing = model_.sync(*account, claim);
    co_return co_await syncing;
}

// Only blankness is tested here; openLink makes its own check of the address.
void LinksActions::addLink(const QString &label, const QString &url)
{
    if (label.trimmed().isEmpty() || url.trimmed().isEmpty() || !model_.add)
        return;
    model_.add(accountId(), label.trimmed(), url.trimmed());
}

void LinksActions::removeLink(const QString &id)
{
    if (model_.remove)
        model_.remove(accountId(), id);
}

void LinksActions::hideDefaultLink(const QString &id)
{
    if (model_.hide)
        model_.hide(accountId(), id);
}

// Without a subscription port the caller gets a function that does nothing, so it can call the
// unsubscribe without testing it.
std::function<void()> LinksActions::onLinksChanged(std::function<void()> listener)
{
    if (!model_.onChanged)
        return [] {};
    return model_.onChanged(std::move(listener));
}

void LinksActions::openLink(const QString &url)
{
    const std::optional<QString> address = linkAddress(url);
    if (!address) {
        store::messageDialog(QStringLiteral("This link is not a web address, so it was not opened: %1").arg(url.trimmed()));
        return;
    }
    store::openExternalLink(*address);
}

std::optional<QString> LinksActions::iconAddress(const QString &url) const
{
    return linkIconAddress(url, bc::config(cfg::faviconUrl));
}

QCoro::Task<QImage> LinksActions::icon(QString url)
{
    const std::optional<QString> address = iconAddress(url);
    if (!address)
        co_return QImage();
    QCoro::Task<QByteArray> fetching = fetch_(*address);
    const QByteArray bytes = co_await fetching;
    // The size is tested again because a fetch handed to the constructor may not keep to the
    // limit. Exactly 262144 bytes still pass.
    if (bytes.isEmpty() || bytes.size() > kIconBytes)
        co_return QImage();
    QImage image;
    if (!image.loadFromData(bytes))
        co_return QImage();
    // A small file can decode to a large picture, so the dimensions are limited separately: 256 by
    // 256 is kept as it is, while 512 by 256 becomes 64 by 32.
    if (image.width() > 256 || image.height() > 256)
        image = image.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    co_return image;
}

} // namespace bc::settings
