// The Links page's actions: the built-in reference links, the user's own links through the links model
// (on the device, or following the signed-in account), each link's icon from the favicon service, and
// opening a link in the system browser.
#pragma once

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::store {
class StoreServices;
}

namespace bc::settings {

struct Link {
    QString id;
    QString label;
    QString url;
    bool operator==(const Link &) const = default;
};

// The built-in reference links, in their order.
const QList<Link> &defaultLinks();

// What the page shows: {mode "device" | "account", the user's links, the built-in ids the user removed,
// the links only this computer holds, and whether the last sync could not reach the account}.
struct LinksView {
    QString mode = QStringLiteral("device");
    QList<Link> links;
    QStringList hidden;
    QList<Link> deviceOnly;
    bool offline = false;
    bool operator==(const LinksView &) const = default;
};

// The links model the actions work on (the program's one unless a test hands in another).
struct LinksModelPorts {
    std::function<LinksView(const std::optional<QString> &account)> read;
    std::function<QCoro::Task<LinksView>(QString account, bool claim)> sync;
    std::function<void(const std::optional<QString> &account, const QString &label, const QString &url)> add;
    std::function<void(const std::optional<QString> &account, const QString &id)> remove;
    std::function<void(const std::optional<QString> &account, const QString &id)> hide;
    // Told when a pull brought link rows; answers the unsubscribe.
    std::function<std::function<void()>(std::function<void()> listener)> onChanged;
};
LinksModelPorts programLinksModel();

// The address a link opens (a bare domain gets https://); none for other schemes or no host.
std::optional<QString> linkAddress(const QString &url);
// The favicon service's address for the link's host ("<base>?domain=<host>&sz=32"); none when the
// address has no host or the service is not set.
std::optional<QString> linkIconAddress(const QString &url, const QString &serviceBase);
// The program's own icon fetch: one GET of at most LinksActions::kIconBytes within kIconWaitMs, through
// the allow-listed network; empty on any failure.
QCoro::Task<QByteArray> fetchIconOverNetwork(QString address);

class LinksActions {
public:
    // Fetches an icon's bytes (at most kIconBytes, within kIconWaitMs); empty on failure.
    using IconFetch = std::function<QCoro::Task<QByteArray>(QString address)>;
    static constexpr qint64 kIconBytes = 256 * 1024;
    static constexpr int kIconWaitMs = 8000;

    explicit LinksActions(store::StoreServices &services, LinksModelPorts model = programLinksModel(), IconFetch fetch = {});

    // The signed-in account (none: signed out, or the demo).
    std::optional<QString> accountId() const;
    LinksView readState() const;
    // Syncs the account's links (none when nobody is signed in).
    QCoro::Task<std::optional<LinksView>> sync(bool claim = false);
    // label and url are trimmed; nothing is added when either is blank.
    void addLink(const QString &label, const QString &url);
    void removeLink(const QString &id);
    void hideDefaultLink(const QString &id);
    std::function<void()> onLinksChanged(std::function<void()> listener);
    // Opens the link in the system browser through the shell-open gate; a link that is not a web
    // address is refused with a message.
    void openLink(const QString &url);
    std::optional<QString> iconAddress(const QString &url) const;
    // The icon of the link's host, or a null image.
    QCoro::Task<QImage> icon(QString url);

private:
    store::StoreServices &services_;
    LinksModelPorts model_;
    IconFetch fetch_;
};

} // namespace bc::settings
