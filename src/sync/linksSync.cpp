/*
 * Keeps a user's custom links and hidden default links, either in a list on the device or in the
 * signed-in account. Without an account, changes go straight to the device list; with one, they
 * are queued in local storage and shown at once over the cached cloud list. A sync reads the
 * account's rows, takes over the device list if allowed, sends the queue, then removes what was
 * accepted and rewrites the cache. Reading never touches the network, so the state is available
 * offline. Rows deleted in the cloud stay as markers, which keeps a queued add from bringing a
 * link back.
 */
#include "sync/linksSync.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/idStamp.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "store/devicePrefs.h"
#include "sync/backfill.h"
#include "sync/cloudTables.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <limits>
#include <map>
#include <qcoro/qcorofuture.h>

namespace bc::sync {

namespace {

const char *const kTag = "Bramblecrest";
const QString kDeviceLinks = QStringLiteral("bramble_custom_links");
const QString kDeviceHidden = QStringLiteral("bramble_hidden_default_links");
// Holds the id of the account that took over the device list. It is one key for the whole device,
// so once any account has claimed the list, no other account is offered it.
const QString kClaimed = QStringLiteral("bramble_links_legacy_claimed");
// Row ids in the preferences table are one of these prefixes plus the link's id: link "link_5_ab"
// lives in row "bramble_link:link_5_ab". Neither prefix begins the other, so a row can match only
// one of them.
const QString kLinkPrefix = QStringLiteral("bramble_link:");
const QString kHiddenPrefix = QStringLiteral("bramble_link_hidden:");
const QString kPrefs = QStringLiteral("sync_app_preferences");

// Cache and queue are stored per account, so two accounts on one device do not see each other's
// links.
QString cacheKey(const QString &uid) { return QStringLiteral("bramble_links_cache:") + uid; }
QString pendingKey(const QString &uid) { return QStringLiteral("bramble_links_pending:") + uid; }

// Gives null for a missing key or a failed read, and an empty object for text that is not JSON.
// Callers convert with toArray() or toObject(), so each of these reads as an empty list or queue.
QJsonValue readJson(const QString &key)
{
    try {
        const auto raw = localStorage().getItem(key);
        if (!raw)
            return {};
        const QJsonDocument doc = QJsonDocument::fromJson(raw->toUtf8());
        return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("Links: could not read %1: %2").arg(key, errorText(e)));
        return {};
    }
}

// Unlike readJson this lets a storage error through, so a change that could not be stored is not
// taken for a saved one. A value that is neither array nor object is written as an empty object.
void writeJson(const QString &key, const QJsonValue &v)
{
    const QJsonDocument doc = v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject());
    localStorage().setItem(key, QString::fromUtf8(doc.toJson(QJsonDocument::Compact)));
}

// Entries without an id are dropped, because removing, queueing and merging all match links by id.
// A missing label or address is kept as empty text.
QList<CustomLink> linksFrom(const QJsonValue &v)
{
    QList<CustomLink> out;
    for (const QJsonValue &e : v.toArray()) {
        const QJsonObject o = e.toObject();
        const CustomLink l{o.value(QStringLiteral("id")).toString(), o.value(QStringLiteral("label")).toString(),
                           o.value(QStringLiteral("url")).toString()};
        if (!l.id.isEmpty())
            out.append(l);
    }
    return out;
}

QJsonArray linksJson(const QList<CustomLink> &links)
{
    QJsonArray out;
    for (const CustomLink &l : links)
        out.append(QJsonObject{{QStringLiteral("id"), l.id}, {QStringLiteral("label"), l.label}, {QStringLiteral("url"), l.url}});
    return out;
}

// Keeps the first of repeated ids, in stored order, and passes over entries that are not text.
QStringList idsFrom(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        if (e.isString() && !out.contains(e.toString()))
            out.append(e.toString());
    return out;
}

// Changes made under an account and not yet accepted by it. New links are held whole; del and hide
// hold bare link ids, without the row prefixes used in the cloud.
struct Pending {
    QList<CustomLink> add;
    QStringList del;
    QStringList hide;
};

Pending readPending(const QString &uid)
{
    const QJsonObject o = readJson(pendingKey(uid)).toObject();
    return {linksFrom(o.value(QStringLiteral("add"))), idsFrom(o.value(QStringLiteral("del"))), idsFrom(o.value(QStringLiteral("hide")))};
}

// Replaces the whole queue, so callers must read it just before changing it. A copy held across a
// co_await would overwrite entries added meanwhile.
void writePending(const QString &uid, const Pending &p)
{
    writeJson(pendingKey(uid), QJsonObject{{QStringLiteral("add"), linksJson(p.add)},
                                           {QStringLiteral("del"), QJsonArray::fromStringList(p.del)},
                                           {QStringLiteral("hide"), QJsonArray::fromStringList(p.hide)}});
}

bool hasId(const QList<CustomLink> &links, const QString &id)
{
    return std::any_of(links.begin(), links.end(), [&](const CustomLink &l) { return l.id == id; });
}

// The same link means the same id or an equivalent address, so a device link that the account
// already has under another id is not added twice.
bool hasLink(const QList<CustomLink> &links, const CustomLink &link)
{
    const QString url = comparableUrl(link.url);
    return std::any_of(links.begin(), links.end(),
                       [&](const CustomLink &l) { return l.id == link.id || comparableUrl(l.url) == url; });
}

void removeId(QList<CustomLink> &links, const QString &id)
{
    links.erase(std::remove_if(links.begin(), links.end(), [&](const CustomLink &l) { return l.id == id; }), links.end());
}

void addUnique(QStringList &ids, const QString &id)
{
    if (!ids.contains(id))
        ids.append(id);
}

// Any non-empty value counts as claimed, whichever account wrote it.
bool deviceListClaimed()
{
    try {
        return !localStorage().getItem(kClaimed).value_or(QString()).isEmpty();
    } catch (...) {
        return true; // unreadable: leave the device list alone
    }
}

// When this is false, because there is no user, an empty id or demo mode, reads and changes use
// the device list and the account's queue stays untouched.
bool accountMode(const std::optional<QString> &userId, const LinkOptions &o)
{
    return userId && !userId->isEmpty() && !o.isDemoMode;
}

// Built on first use, so registering a listener does not depend on the order in which static
// objects are initialised. Keys grow with each registration, so listeners run in the order they
// were added.
std::map<quint64, std::function<void()>> &changeListeners()
{
    static std::map<quint64, std::function<void()>> listeners;
    return listeners;
}

} // namespace

// ---- Addresses and ids --------------------------------------------------------------------------------

std::optional<QString> linkOpenAddress(const QString &url)
{
    const QString t = url.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    QString address = t;
    // A scheme is letters, digits, "+", "-" or "." after a letter, then ":"; "host:port" is no scheme.
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):(?!\\d+(?:[/?#]|$))"));
    if (const auto m = scheme.match(t); m.hasMatch()) {
        const QString s = m.captured(1).toLower();
        if (s != QLatin1String("http") && s != QLatin1String("https"))
            return std::nullopt;
    } else {
        address = QStringLiteral("https://") + t;
    }
    const QUrl parsed(address, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return std::nullopt;
    return address;
}

QString comparableUrl(const QString &url)
{
    QString u = url.trimmed().toLower();
    static const QRegularExpression scheme(QStringLiteral("^https?:/*"));
    u.remove(scheme);
    if (u.startsWith(QLatin1String("www.")))
        u.remove(0, 4);
    while (u.endsWith(QLatin1Char('/')))
        u.chop(1);
    return u;
}

// Orders links by the number after "link_" in the id, which newCustomLink fills with an id stamp.
// Ids of another form get the largest key and go last; equal keys are ordered by the id text, so
// the result does not depend on the input order.
void sortLinks(QList<CustomLink> &links)
{
    static const QRegularExpression number(QStringLiteral("^link_(\\d+)"));
    auto key = [](const CustomLink &l) {
        const auto m = number.match(l.id);
        return m.hasMatch() ? m.captured(1).toLongLong() : std::numeric_limits<qint64>::max();
    };
    std::stable_sort(links.begin(), links.end(), [&](const CustomLink &a, const CustomLink &b) {
        const qint64 ka = key(a), kb = key(b);
        return ka != kb ? ka < kb : a.id < b.id;
    });
}

CustomLink newCustomLink(const QString &label, const QString &url)
{
    QString random = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    // Only reached if the UUID text is too short. The alphabet has 36 characters, matching
    // bounded(36), which gives 0 to 35.
    if (random.size() < 8) {
        static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        random.clear();
        for (int i = 0; i < 8; ++i)
            random += QLatin1Char(digits[QRandomGenerator::global()->bounded(36)]);
    }
    // The stamp must come directly after "link_", since sortLinks reads the digits there.
    return {QStringLiteral("link_%1_%2").arg(bc::nextIdStamp()).arg(random), label.trimmed(), url.trimmed()};
}

// ---- The model ----------------------------------------------------------------------------------------

std::shared_ptr<LinksSync> LinksSync::create(LinksPorts ports)
{
    // syncCustomLinks calls shared_from_this(), which needs the object to be owned by a
    // shared_ptr, so instances have to be made here.
    return std::shared_ptr<LinksSync>(new LinksSync(std::move(ports)));
}

// Ports left empty get the program's own cloud client and sync setting, so the other methods use
// both without checking for null.
LinksSync::LinksSync(LinksPorts ports) : ports_(std::move(ports))
{
    if (!ports_.client)
        ports_.client = &cloudClient();
    if (!ports_.syncEnabled)
        ports_.syncEnabled = store::isCloudSyncEnabled;
}

// Builds the list from local storage only: the cached cloud links, then queued additions, less
// queued removals. An unsent change therefore shows at once, and a link present in both cache and
// queue appears once.
LinksState LinksSync::readLinksState(const std::optional<QString> &userId, LinkOptions o) const
{
    LinksState st;
    const QList<CustomLink> device = linksFrom(readJson(kDeviceLinks));
    const QStringList deviceHidden = idsFrom(readJson(kDeviceHidden));
    if (!accountMode(userId, o)) {
        st.mode = QStringLiteral("device");
        st.links = device;
        st.hidden = deviceHidden;
        return st;
    }
    st.mode = QStringLiteral("account");
    const QJsonObject cache = readJson(cacheKey(*userId)).toObject();
    const Pending p = readPending(*userId);
    for (const CustomLink &l : linksFrom(cache.value(QStringLiteral("links"))))
        if (!p.del.contains(l.id) && !hasId(st.links, l.id))
            st.links.append(l);
    for (const CustomLink &l : p.add)
        if (!p.del.contains(l.id) && !hasId(st.links, l.id))
            st.links.append(l);
    st.hidden = idsFrom(cache.value(QStringLiteral("hidden")));
    for (const QString &id : p.hide)
        addUnique(st.hidden, id);
    // Until the device list is claimed, its links that the account lacks are worked out here.
    // Links queued for removal are left out, or a link just removed would reappear.
    if (!deviceListClaimed()) {
        QList<CustomLink> lacking;
        for (const CustomLink &l : device)
            if (!hasLink(st.links, l) && !p.del.contains(l.id))
                lacking.append(l);
        // The same test lets runSync claim the list unasked, so a sole account already sees the
        // links its next sync will take over. Otherwise they are reported apart, for the user to
        // decide.
        if (store::deviceSoleAccount(userId))
            st.links += lacking;
        else
            st.deviceOnly = lacking;
        for (const QString &id : deviceHidden)
            addUnique(st.hidden, id);
    }
    sortLinks(st.links);
    return st;
}

// Returns the link with its new id in both modes. Under an account it is only queued;
// syncCustomLinks sends it.
CustomLink LinksSync::addCustomLink(const std::optional<QString> &userId, const QString &label, const QString &url, LinkOptions o)
{
    const CustomLink link = newCustomLink(label, url);
    if (!accountMode(userId, o)) {
        QList<CustomLink> device = linksFrom(readJson(kDeviceLinks));
        device.append(link);
        writeJson(kDeviceLinks, linksJson(device));
        return link;
    }
    Pending p = readPending(*userId);
    p.add.append(link);
    writePending(*userId, p);
    return link;
}

void LinksSync::removeCustomLink(const std::optional<QString> &userId, const QString &id, LinkOptions o)
{
    QList<CustomLink> device = linksFrom(readJson(kDeviceLinks));
    if (!accountMode(userId, o)) {
        removeId(device, id);
        writeJson(kDeviceLinks, linksJson(device));
        return;
    }
    Pending p = readPending(*userId);
    const QList<CustomLink> cached = linksFrom(readJson(cacheKey(*userId)).toObject().value(QStringLiteral("links")));
    // A link found only in the unclaimed device list has no cloud row and no queue entry, so
    // deleting it there is enough. Queueing a removal would have nothing to act on.
    if (!deviceListClaimed() && hasId(device, id) && !hasId(cached, id) && !hasId(p.add, id)) {
        removeId(device, id);
        writeJson(kDeviceLinks, linksJson(device));
        return;
    }
    // The removal is queued even when the link was still waiting to be added, because a running
    // sync may already be inserting it. If no live row turns up, changesToSend sends nothing and
    // the entry is cleared.
    removeId(p.add, id);
    addUnique(p.del, id);
    writePending(*userId, p);
}

void LinksSync::hideDefaultLink(const std::optional<QString> &userId, const QString &id, LinkOptions o)
{
    if (!accountMode(userId, o)) {
        QStringList hidden = idsFrom(readJson(kDeviceHidden));
        addUnique(hidden, id);
        writeJson(kDeviceHidden, QJsonArray::fromStringList(hidden));
        return;
    }
    Pending p = readPending(*userId);
    addUnique(p.hide, id);
    writePending(*userId, p);
}

// Runs one sync per account at a time; a second call waits, then does its own full run and picks
// up changes queued meanwhile. A failure is logged and answered with the local state marked
// offline, not thrown.
QCoro::Task<LinksState> LinksSync::syncCustomLinks(QString userId, LinkOptions o)
{
    // Keeps the object alive while the coroutine is suspended, even if the caller lets go of it.
    const std::shared_ptr<LinksSync> self = shared_from_this();
    // Checked again after each wait, since another waiting call may have resumed first and started
    // its own sync.
    while (running_.contains(userId)) {
        QFuture<void> earlier = running_.value(userId);
        co_await earlier;
    }
    QPromise<void> done;
    done.start();
    running_.insert(userId, done.future());
    LinksState out;
    try {
        QCoro::Task<LinksState> syncing = runSync(userId, o);
        out = co_await syncing;
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("Links: sync failed: ") + errorText(e));
        out = readLinksState(userId, o);
        out.offline = true;
    }
    // The entry goes before the future finishes, so a call woken by finish() does not find the
    // ended sync still listed.
    running_.remove(userId);
    done.finish();
    co_return out;
}

namespace {

// The account's link rows as read.
struct CloudLinks {
    // Wider than live: it also covers deleted rows and rows whose address cannot be opened, so a
    // queued add with such an id is not sent again.
    QSet<QString> ids; // every link id with a row, live or deleted
    QList<CustomLink> live;
    QSet<QString> hidden;
};

CloudLinks cloudLinksFrom(const QJsonArray &rows)
{
    CloudLinks c;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = r.value(QStringLiteral("id")).toString();
        const bool deleted = r.value(QStringLiteral("deleted")).toBool();
        if (id.startsWith(kHiddenPrefix)) {
            if (!deleted)
                c.hidden.insert(id.mid(kHiddenPrefix.size()));
            continue;
        }
        // The query matches on "bramble_link" alone, so preferences with similar names can come
        // back too; they are passed over here.
        if (!id.startsWith(kLinkPrefix))
            continue;
        const QString linkId = id.mid(kLinkPrefix.size());
        c.ids.insert(linkId);
        if (deleted)
            continue;
        // The value column holds JSON as text. Text that does not parse gives an empty address,
        // which the check below turns away.
        const QJsonObject value = QJsonDocument::fromJson(r.value(QStringLiteral("value")).toString().toUtf8()).object();
        const CustomLink link{linkId, value.value(QStringLiteral("label")).toString().trimmed(),
                              value.value(QStringLiteral("url")).toString().trimmed()};
        if (!linkOpenAddress(link.url)) {
            log::warn(kTag, QStringLiteral("Links: skipped %1 from the cloud: not a web address").arg(linkId));
            continue;
        }
        c.live.append(link);
    }
    return c;
}

// The device's own list goes into the account's pending changes, once.
void claimDeviceList(const QString &userId, const CloudLinks &cloud)
{
    // Links the account or the queue already has, by id or address, are skipped, so repeating this
    // after an interruption adds nothing twice. The device list itself is left as it is.
    Pending p = readPending(userId);
    for (const CustomLink &l : linksFrom(readJson(kDeviceLinks)))
        if (!hasLink(cloud.live, l) && !hasLink(p.add, l))
            p.add.append(l);
    for (const QString &id : idsFrom(readJson(kDeviceHidden)))
        if (!cloud.hidden.contains(id))
            addUnique(p.hide, id);
    writePending(userId, p);
    // Written last: if storing the queue throws, the list is still unclaimed and the next sync
    // tries again.
    localStorage().setItem(kClaimed, userId);
}

// The pending changes the account does not hold yet.
struct LinkChanges {
    QList<CustomLink> toInsert;
    QStringList toDelete; // row ids
    QStringList toHide;
};

LinkChanges changesToSend(const Pending &sent, const CloudLinks &cloud)
{
    LinkChanges c;
    // Compared with deleted rows as well: if another device removed a link, a leftover add for it
    // is dropped instead of restoring it.
    for (const CustomLink &l : sent.add)
        if (!cloud.ids.contains(l.id))
            c.toInsert.append(l);
    // Only live rows need marking. A removal whose row is already deleted sends nothing and still
    // leaves the queue.
    for (const QString &id : sent.del)
        if (hasId(cloud.live, id))
            c.toDelete.append(kLinkPrefix + id);
    for (const QString &id : sent.hide)
        if (!cloud.hidden.contains(id))
            c.toHide.append(id);
    return c;
}

QJsonArray linkRowValues(const QList<CustomLink> &links)
{
    QJsonArray values;
    for (const CustomLink &l : links)
        values.append(QJsonObject{
            {QStringLiteral("id"), kLinkPrefix + l.id},
            {QStringLiteral("value"), QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("label"), l.label},
                                                                                  {QStringLiteral("url"), l.url}})
                                                            .toJson(QJsonDocument::Compact))}});
    return values;
}

QJsonArray hiddenRowValues(const QStringList &ids)
{
    QJsonArray values;
    for (const QString &id : ids)
        values.append(QJsonObject{{QStringLiteral("id"), kHiddenPrefix + id}, {QStringLiteral("value"), QStringLiteral("1")}});
    return values;
}

// Which of the three kinds of change the account took.
struct LinkSendResult {
    bool insertOk = true;
    bool deleteOk = true;
    bool hideOk = true;
};

// What was sent leaves the queue; entries added while the requests ran stay.
Pending keepUnsent(const QString &userId, const Pending &sent, LinkSendResult r)
{
    // Read afresh because the user may have changed the queue during the requests. If A was sent
    // and B was added meanwhile, the queue holds A and B here and keeps B; if the insert failed,
    // both stay for the next sync.
    Pending after = readPending(userId);
    if (r.insertOk)
        for (const CustomLink &l : sent.add)
            removeId(after.add, l.id);
    if (r.deleteOk)
        for (const QString &id : sent.del)
            after.del.removeAll(id);
    if (r.hideOk)
        for (const QString &id : sent.hide)
            after.hide.removeAll(id);
    writePending(userId, after);
    return after;
}

// The account's list as it now stands, with what is still pending, kept for reading offline.
void writeLinksCache(const QString &userId, const CloudLinks &cloud, const Pending &sent, const LinkChanges &changes,
                     LinkSendResult r, const Pending &after)
{
    // The cloud rows were read before the requests ran, so accepted changes are applied on top of
    // them here. A link whose deletion failed stays in the cache, but readLinksState hides it
    // while its removal is queued.
    QList<CustomLink> cached;
    for (const CustomLink &l : cloud.live)
        if (!(r.deleteOk && sent.del.contains(l.id)))
            cached.append(l);
    if (r.insertOk)
        for (const CustomLink &l : changes.toInsert)
            if (!hasId(cached, l.id))
                cached.append(l);
    for (const CustomLink &l : after.add)
        if (!hasId(cached, l.id))
            cached.append(l);
    sortLinks(cached);
    QStringList hidden(cloud.hidden.begin(), cloud.hidden.end());
    if (r.hideOk)
        for (const QString &id : changes.toHide)
            addUnique(hidden, id);
    // A QSet has no fixed order; sorting keeps the stored text the same for the same ids.
    hidden.sort();
    writeJson(cacheKey(userId), QJsonObject{{QStringLiteral("links"), linksJson(cached)},
                                            {QStringLiteral("hidden"), QJsonArray::fromStringList(hidden)}});
}

} // namespace

// The account's link rows, live and deleted; none when they could not be read.
QCoro::Task<std::optional<QJsonArray>> LinksSync::readLinkRows(QString userId)
{
    try {
        RestQuery q(kPrefs);
        // The star is added after escaping so that it stays a wildcard. Deleted rows are fetched
        // too, since changesToSend needs their ids.
        q.select(QStringLiteral("id,value,deleted")).eq(QStringLiteral("user_id"), userId).like(QStringLiteral("id"), likeEscape(QStringLiteral("bramble_link")) + u'*');
        q.order(QStringLiteral("id"));
        QCoro::Task<QJsonArray> reading = readAllPages(*ports_.client, q);
        co_return co_await reading;
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("Links: could not read the account list: ") + errorText(e));
        co_return std::nullopt;
    }
}

// Inserts rows the account does not hold yet (those it holds stay); false when it failed.
QCoro::Task<bool> LinksSync::insertLinkRows(QString userId, QString now, QJsonArray values, QString failure)
{
    if (values.isEmpty())
        co_return true;
    try {
        QJsonArray body;
        for (const QJsonValue &v : values) {
            QJsonObject row = withScopeKey(v.toObject(), {}, userId);
            row.insert(QStringLiteral("deleted"), false);
            row.insert(QStringLiteral("updated_at"), now);
            body.append(row);
        }
        RestQuery q(kPrefs);
        q.onConflict({QStringLiteral("user_id"), QStringLiteral("id")});
        RestOptions opts;
        // A row that another device created after our read is left as it is, and the request still
        // succeeds, so a retry is harmless.
        opts.prefer << QStringLiteral("resolution=ignore-duplicates");
        QCoro::Task<CloudResponse> writing = ports_.client->rest("POST", q, body, opts);
        co_await writing;
        co_return true;
    } catch (const std::exception &e) {
        log::warn(kTag, failure + errorText(e));
        co_return false;
    }
}

// Marks the account's rows of ids deleted; false when it failed.
QCoro::Task<bool> LinksSync::deleteLinkRows(QString userId, QString now, QStringList ids)
{
    if (ids.isEmpty())
        co_return true;
    try {
        RestQuery q(kPrefs);
        // Takes full row ids, prefix included. Filtering on deleted=false leaves rows that are
        // already marked with their earlier updated_at.
        q.select(QStringLiteral("id")).eq(QStringLiteral("user_id"), userId).in(QStringLiteral("id"), ids).eq(QStringLiteral("deleted"), QStringLiteral("false"));
        RestOptions opts;
        // Asks for the changed rows back, so the log counts what was really marked and not what
        // was requested.
        opts.prefer << QStringLiteral("return=representation");
        QCoro::Task<CloudResponse> deleting =
            ports_.client->rest("PATCH", q, QJsonObject{{QStringLiteral("deleted"), true}, {QStringLiteral("updated_at"), now}}, opts);
        const CloudResponse r = co_await deleting;
        QSet<QString> removed;
        for (const QJsonValue &v : r.json().toArray())
            removed.insert(v.toObject().value(QStringLiteral("id")).toString().mid(kLinkPrefix.size()));
        log::info(kTag, QStringLiteral("Links: removed %1 link(s) from the account").arg(removed.size()));
        co_return true;
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("Links: removal failed, will retry: ") + errorText(e));
        co_return false;
    }
}

QCoro::Task<LinksState> LinksSync::runSync(QString userId, LinkOptions o)
{
    // With sync off or in demo mode this is a normal local read, so the result is not marked
    // offline.
    if (userId.isEmpty() || o.isDemoMode || !ports_.syncEnabled())
        co_return readLinksState(userId, o);
    const auto session = ports_.client->session();
    std::optional<QJsonArray> rows;
    // Rows are read and written only while the session belongs to this very account. After a
    // sign-out or a switch of user, rows stays empty and the call ends with the queue untouched.
    if (session && session->user.id == userId) {
        QCoro::Task<std::optional<QJsonArray>> reading = readLinkRows(userId);
        rows = co_await reading;
    }
    if (!rows) {
        LinksState st = readLinksState(userId, o);
        st.offline = true;
        co_return st;
    }
    const CloudLinks cloud = cloudLinksFrom(*rows);

    // The device's own list is taken over once: on request, or when only this account used the device.
    if (!deviceListClaimed() && (o.claim || store::deviceSoleAccount(userId)))
        claimDeviceList(userId, cloud);

    // Read after the claim so that links just taken over go out in this run. keepUnsent later
    // clears exactly this snapshot, which is why it is kept unchanged through the requests.
    const Pending sent = readPending(userId);
    const LinkChanges changes = changesToSend(sent, cloud);
    const QString now = cloudTimestamp(bc::clock().nowMs());
    LinkSendResult r;
    QCoro::Task<bool> inserting =
        insertLinkRows(userId, now, linkRowValues(changes.toInsert), QStringLiteral("Links: upload failed, will retry: "));
    // Each kind of change reports its own result, so a failed upload does not hold back removals
    // or hides, and only the failed kind stays queued.
    r.insertOk = co_await inserting;
    QCoro::Task<bool> deleting = deleteLinkRows(userId, now, changes.toDelete);
    r.deleteOk = co_await deleting;
    QCoro::Task<bool> hiding =
        insertLinkRows(userId, now, hiddenRowValues(changes.toHide), QStringLiteral("Links: hide failed, will retry: "));
    r.hideOk = co_await hiding;

    // No co_await follows until the return, so no other coroutine on this thread can change the
    // queue between trimming it, writing the cache and reading the state.
    const Pending after = keepUnsent(userId, sent, r);
    writeLinksCache(userId, cloud, sent, changes, r, after);
    LinksState st = readLinksState(userId, o);
    st.offline = !(r.insertOk && r.deleteOk && r.hideOk);
    co_return st;
}

LinksSync &programLinks()
{
    static const std::shared_ptr<LinksSync> links = LinksSync::create();
    return *links;
}

// Returns the function that unregisters the listener; calling it twice does no harm, as erasing an
// absent key does nothing. The counter and the map have no lock, so keep registration and
// notification on one thread.
std::function<void()> onLinksChanged(std::function<void()> listener)
{
    static quint64 next = 1;
    const quint64 id = next++;
    changeListeners().emplace(id, std::move(listener));
    return [id] { changeListeners().erase(id); };
}

void notifyLinksChanged()
{
    // Works on a copy, so a listener may unregister itself or add others while running. One
    // removed during the round is still called in it, so what it captures must live until the
    // round ends.
    const auto listeners = changeListeners();
    for (const auto &[id, fn] : listeners)
        fn();
}

} // namespace bc::sync
