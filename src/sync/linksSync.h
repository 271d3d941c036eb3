// The user's own reference links. Signed out (or in the demo) they live on the device; signed in they
// follow the account as cloud preference rows "bramble_link:<id>" (value {"label","url"}) and
// "bramble_link_hidden:<id>" (a hidden built-in link). The device keeps the account's last read list
// as a cache and the changes not sent yet as a pending queue, so a change made offline shows at once
// and reaches the cloud at the next successful sync. Links saved on a device before links followed
// the account are taken over by the account (claimed) once.
#pragma once

#include "demo/demoMode.h"
#include "sync/cloudClient.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::sync {

struct CustomLink {
    QString id;    // "link_<ms>_<8 characters>"
    QString label;
    QString url;
    bool operator==(const CustomLink &) const = default;
};

struct LinksState {
    QString mode; // "device" or "account"
    QList<CustomLink> links;
    QStringList hidden;         // built-in link ids the user removed
    QList<CustomLink> deviceOnly; // this device's links the account has not taken over
    bool offline = false;       // set by a sync that could not read or send everything
};

struct LinkOptions {
    bool isDemoMode = demo::isDemoMode(); // the run's flag unless a caller says otherwise
    bool claim = false;
};

// The address a link opens: http and https addresses as they are, an address without a scheme
// with https:// in front; none for any other scheme (javascript:, file:, data:, ...) or no host.
std::optional<QString> linkOpenAddress(const QString &url);

// The form two addresses are compared in: trimmed, lower-cased, without the web scheme and its
// slashes, a leading "www." and trailing slashes.
QString comparableUrl(const QString &url);

// Links sorted by the number after "link_", then by id.
void sortLinks(QList<CustomLink> &links);

// A new link with a fresh id; label and url trimmed.
CustomLink newCustomLink(const QString &label, const QString &url);

struct LinksPorts {
    CloudClient *client = nullptr;     // default: the shared client
    std::function<bool()> syncEnabled; // default: the device's switch
};

class LinksSync : public std::enable_shared_from_this<LinksSync> {
public:
    static std::shared_ptr<LinksSync> create(LinksPorts ports = {});

    // What this device knows (no network).
    LinksState readLinksState(const std::optional<QString> &userId, LinkOptions o = {}) const;
    CustomLink addCustomLink(const std::optional<QString> &userId, const QString &label, const QString &url, LinkOptions o = {});
    void removeCustomLink(const std::optional<QString> &userId, const QString &id, LinkOptions o = {});
    void hideDefaultLink(const std::optional<QString> &userId, const QString &id, LinkOptions o = {});

    // Sends the account's pending changes and reads its links; one run at a time per account (a call
    // made while one runs waits for it, then runs). Never throws: failures give the local state
    // marked offline, and what was not sent stays pending.
    QCoro::Task<LinksState> syncCustomLinks(QString userId, LinkOptions o = {});

private:
    explicit LinksSync(LinksPorts ports);
    QCoro::Task<LinksState> runSync(QString userId, LinkOptions o);
    QCoro::Task<std::optional<QJsonArray>> readLinkRows(QString userId);
    QCoro::Task<bool> insertLinkRows(QString userId, QString now, QJsonArray values, QString failure);
    QCoro::Task<bool> deleteLinkRows(QString userId, QString now, QStringList ids);
    LinksPorts ports_;
    QHash<QString, QFuture<void>> running_; // account -> finishes when its run ends
};

// The program's links model on the shared client.
LinksSync &programLinks();

// Told when a pull brought link rows; the returned function unsubscribes.
std::function<void()> onLinksChanged(std::function<void()> listener);
void notifyLinksChanged();

} // namespace bc::sync
