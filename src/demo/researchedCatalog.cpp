/*
 * Talks to the catalogue function through a transport passed in by the caller, and loads the
 * chosen cards through ports, so nothing here depends on a particular client or vault.
 * callLibraryCards turns both kinds of failure into exceptions; the list and fetch calls on top of
 * it read the reply leniently and drop malformed entries. loadResearchedCards catches what its
 * ports throw and reports it in the result. The pending-mark functions are separate: the loader
 * does not call them, so its caller sets and clears the mark.
 */
#include "demo/researchedCatalog.h"

#include "core/error.h"
#include "formats/json.h"
#include "shell/landingRules.h"

#include <QHash>
#include <QJsonArray>

namespace bc::demo {

formats::ImportOptions researchedImportOptions()
{
    formats::ImportOptions o;
    o.mode = QStringLiteral("fill");
    o.push = QStringLiteral("touched");
    return o;
}

QString cardsText(int n) { return n == 1 ? QStringLiteral("1 card") : QStringLiteral("%1 cards").arg(n); }

namespace {

// Missing, non-string and blank values all come out empty, so callers can move to the next
// candidate message with a single isEmpty test.
QString nonEmptyText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString().trimmed() : QString();
}

} // namespace

QCoro::Task<QJsonObject> callLibraryCards(LibraryTransport transport, QJsonObject body)
{
    QCoro::Task<LibraryReply> calling = transport(std::move(body));
    const LibraryReply reply = co_await calling;
    // A body that is not an object becomes an empty one, which has no "error" key and so passes as
    // an empty reply when the call itself went through.
    const QJsonObject o = reply.body.toObject();
    if (!reply.ok) {
        for (const QString &m : {nonEmptyText(o, "message"), nonEmptyText(o, "error"), reply.transportMessage.trimmed()})
            if (!m.isEmpty())
                throw Error(m);
        throw Error(QStringLiteral("The researched catalog could not be reached."));
    }
    // A call that went through can still report a failure. The presence of the key decides, so
    // even a null "error" makes the call fail.
    if (o.contains(QLatin1String("error"))) {
        const QString m = nonEmptyText(o, "message");
        throw Error(m.isEmpty() ? errorText(nonEmptyText(o, "error")) : m);
    }
    co_return o;
}

QCoro::Task<QList<ResearchedCard>> listResearchedCards(LibraryTransport transport)
{
    QCoro::Task<QJsonObject> calling = callLibraryCards(std::move(transport), QJsonObject{{QStringLiteral("action"), QStringLiteral("list")}});
    const QJsonObject reply = co_await calling;
    QList<ResearchedCard> out;
    for (const QJsonValue &v : reply.value(QLatin1String("cards")).toArray()) {
        const QJsonObject o = v.toObject();
        ResearchedCard c{o.value(QLatin1String("id")).toString(), o.value(QLatin1String("name")).toString(),
                         o.value(QLatin1String("subspecialty")).toString()};
        if (!c.id.isEmpty())
            out << c;
    }
    co_return out;
}

QCoro::Task<QList<FetchedBundle>> fetchResearchedCards(LibraryTransport transport, QStringList ids)
{
    QCoro::Task<QJsonObject> calling = callLibraryCards(
        std::move(transport), QJsonObject{{QStringLiteral("action"), QStringLiteral("fetch")}, {QStringLiteral("ids"), QJsonArray::fromStringList(ids)}});
    const QJsonObject reply = co_await calling;
    QList<FetchedBundle> out;
    for (const QJsonValue &v : reply.value(QLatin1String("bundles")).toArray()) {
        const QJsonObject o = v.toObject();
        // An entry without a string id or an object bundle is dropped. loadResearchedCards then
        // finds no bundle for that id and counts it as failed.
        if (o.value(QLatin1String("id")).isString() && o.value(QLatin1String("bundle")).isObject())
            out << FetchedBundle{o.value(QLatin1String("id")).toString(), o.value(QLatin1String("bundle")).toObject()};
    }
    co_return out;
}

QSet<QString> findLoadedResearchedCards(const QList<ResearchedCard> &cards, const QList<db::Procedure> &procedures,
                                        const QList<db::Surgeon> &surgeons, const store::FillIndex &fill)
{
    const QString generic = shell::normalizeName(GENERIC_SURGEON_NAME);
    QString genericId;
    for (const db::Surgeon &s : surgeons)
        if (shell::normalizeName(s.name) == generic) {
            genericId = s.id;
            break;
        }
    QSet<QString> loaded;
    // Without a surgeon of that name nothing can have been loaded under it, so every card is still
    // to load.
    if (genericId.isEmpty())
        return loaded;
    QHash<QString, QString> procByName;
    for (const db::Procedure &p : procedures)
        procByName.insert(shell::normalizeName(p.name), p.id);
    for (const ResearchedCard &c : cards) {
        const QString procId = procByName.value(shell::normalizeName(c.name));
        if (!procId.isEmpty() && fill.bySurgeon.value(procId).contains(genericId))
            loaded.insert(c.id);
    }
    return loaded;
}

ResearchedLoadPorts researchedLoadPorts(LibraryTransport transport, formats::TemplatePorts ports)
{
    ResearchedLoadPorts p;
    // Both lambdas capture by value, so the returned ports do not refer to this function's
    // parameters after it returns.
    p.fetch = [transport](QStringList ids) { return fetchResearchedCards(transport, std::move(ids)); };
    p.importBundle = [ports](QJsonObject bundle) {
        return formats::importTemplates({formats::Json::fromQt(bundle)}, researchedImportOptions(), ports);
    };
    return p;
}

namespace {

// Called once for each id, whether it loaded, failed or had no bundle, so done reaches total at
// the end.
void advance(ResearchedLoadResult &r, const std::function<void(int, int)> &progress)
{
    ++r.done;
    if (progress)
        progress(r.done, r.total);
}

} // namespace

// A failed batch or card is recorded and the loop goes on. With 45 ids the batches hold 20, 20 and
// 5; if the second cannot be fetched, the other 25 are still imported and failed holds the 20 ids
// for a retry.
QCoro::Task<ResearchedLoadResult> loadResearchedCards(QStringList ids, std::function<void(int done, int total)> progress,
                                                      ResearchedLoadPorts ports)
{
    ResearchedLoadResult r;
    r.total = int(ids.size());
    for (qsizetype start = 0; start < ids.size(); start += kResearchedBatchSize) {
        const QStringList batch = ids.mid(start, kResearchedBatchSize);
        std::optional<QList<FetchedBundle>> fetched;
        QString lastError;
        // Ends at the first successful fetch or after two attempts, and lastError then holds the
        // second attempt's message. An empty list counts as a success, so it is not fetched again
        // and its ids fail one by one below.
        for (int attempt = 0; attempt < 2 && !fetched; ++attempt) {
            try {
                QCoro::Task<QList<FetchedBundle>> fetching = ports.fetch(batch);
                fetched = co_await fetching;
            } catch (...) {
                lastError = errorText(std::current_exception());
            }
        }
        if (!fetched) {
            r.errors << QStringLiteral("%1 could not be downloaded (%2).").arg(cardsText(int(batch.size())), lastError);
            for (const QString &id : batch) {
                r.failed << id;
                advance(r, progress);
            }
            continue;
        }
        QHash<QString, QJsonObject> byId;
        for (const FetchedBundle &b : std::as_const(*fetched))
            byId.insert(b.id, b.bundle);
        for (const QString &id : batch) {
            // Adds no error line of its own; the id shows up in the summary count put in front at
            // the end.
            if (!byId.contains(id)) {
                r.failed << id;
                advance(r, progress);
                continue;
            }
            try {
                QCoro::Task<formats::ImportResult> importing = ports.importBundle(byId.value(id));
                const formats::ImportResult one = co_await importing;
                r.imported += one.imported;
                r.updated += one.updated;
                r.errors << one.errors;
                // An import that neither added nor updated anything counts as failed even if it
                // did not throw, so its id is among those to retry.
                if (one.imported == 0 && one.updated == 0)
                    r.failed << id;
            } catch (...) {
                r.errors << QStringLiteral("\"%1\": %2").arg(id, errorText(std::current_exception()));
                r.failed << id;
            }
            advance(r, progress);
        }
    }
    // Prepended, so the total comes before the single errors when the dialog joins the list.
    if (!r.failed.isEmpty())
        r.errors.prepend(QStringLiteral("%1 did not load.").arg(cardsText(int(r.failed.size()))));
    co_return r;
}

// The account is part of the key, so accounts sharing a device keep separate marks: "a1" gives
// "bramblecrest_catalog_load_pending:a1".
QString catalogLoadPendingKey(const QString &accountId)
{
    return QString::fromLatin1(kCatalogPendingPrefix) + QLatin1Char(':') + accountId;
}

// Does nothing without a write port or an account. A storage failure is logged and not passed on,
// so it cannot stop the load the mark belongs to.
void setCatalogLoadPending(const PendingMarkStorage &storage, const QString &accountId)
{
    try {
        if (storage.write && !accountId.isEmpty())
            storage.write(catalogLoadPendingKey(accountId), QStringLiteral("full"));
    } catch (...) {
        bc::logCaught(QStringLiteral("the researched-catalog mark could not be set"));
    }
}

bool getCatalogLoadPending(const PendingMarkStorage &storage, const QString &accountId)
{
    try {
        // The port and the account are tested before the read, so an empty std::function is never
        // called.
        return storage.read && !accountId.isEmpty() && storage.read(catalogLoadPendingKey(accountId)) == QLatin1String("full");
    } catch (...) {
        bc::logCaught(QStringLiteral("the researched-catalog mark could not be read"));
        return false;
    }
}

// Like setting the mark, a failed removal is only logged; the caller is not told.
void clearCatalogLoadPending(const PendingMarkStorage &storage, const QString &accountId)
{
    try {
        if (storage.remove && !accountId.isEmpty())
            storage.remove(catalogLoadPendingKey(accountId));
    } catch (...) {
        bc::logCaught(QStringLiteral("the researched-catalog mark could not be cleared"));
    }
}

} // namespace bc::demo
