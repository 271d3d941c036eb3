// The researched catalogue: fully written cards for common procedures, served by the cloud function
// "library-cards" and loaded into the personal vault as template bundles, imported in fill mode under
// the surgeon "Generic" so that they never overwrite the user's own content. Loading runs in batches of
// 20 and leaves a pending mark on the device while it runs, so an interrupted load is offered again.
#pragma once

#include "db/records.h"
#include "formats/templateImport.h"
#include "store/state.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>

namespace bc::demo {

inline const QString GENERIC_SURGEON_NAME = QStringLiteral("Generic");
inline constexpr int kResearchedBatchSize = 20;
inline constexpr char kCatalogPendingPrefix[] = "bramblecrest_catalog_load_pending";

struct ResearchedCard {
    QString id;
    QString name;         // the procedure name
    QString subspecialty; // the specialty's name
    bool operator==(const ResearchedCard &) const = default;
};

struct FetchedBundle {
    QString id;
    QJsonObject bundle;
};

struct ResearchedLoadResult {
    int imported = 0;
    int updated = 0;
    QStringList errors;
    QStringList failed; // ids
    int done = 0;
    int total = 0;
};

// The options of every researched import: fill mode, only what the import touched is pushed.
formats::ImportOptions researchedImportOptions();

// What one call of the function answered: the reply body, or a transport failure with the error
// response's body (when it had one) and the transport's own message.
struct LibraryReply {
    bool ok = true;
    QJsonValue body;
    QString transportMessage;
};
using LibraryTransport = std::function<QCoro::Task<LibraryReply>(QJsonObject body)>;

// Calls the function. A transport failure fails with the error body's "message", else its "error",
// else the transport's message, else "The researched catalog could not be reached."; a reply carrying
// "error" fails with its "message" or "error"; else the reply (an empty one as {}).
QCoro::Task<QJsonObject> callLibraryCards(LibraryTransport transport, QJsonObject body);
// The catalogue list ("cards" not a list reads as empty; entries without an id are dropped).
QCoro::Task<QList<ResearchedCard>> listResearchedCards(LibraryTransport transport);
// The bundles of the ids ("bundles" not a list reads as empty).
QCoro::Task<QList<FetchedBundle>> fetchResearchedCards(LibraryTransport transport, QStringList ids);

// The ids of the cards the vault already holds: a procedure of the same name (normalised) that the
// fill index says has content for the live surgeon named "Generic" (normalised).
QSet<QString> findLoadedResearchedCards(const QList<ResearchedCard> &cards, const QList<db::Procedure> &procedures,
                                        const QList<db::Surgeon> &surgeons, const store::FillIndex &fill);

struct ResearchedLoadPorts {
    // Fetches one batch of bundles (throws on failure).
    std::function<QCoro::Task<QList<FetchedBundle>>(QStringList ids)> fetch;
    // Imports one bundle with the researched options (throws on failure).
    std::function<QCoro::Task<formats::ImportResult>(QJsonObject bundle)> importBundle;
};

// The program's load: batches fetched through the function, each bundle imported into the open vault
// with importTemplates and the researched options over those ports.
ResearchedLoadPorts researchedLoadPorts(LibraryTransport transport, formats::TemplatePorts ports);

// Loads the ids in batches of 20 (each fetched at most twice), importing the bundles one by one;
// progress(done, total) after every id.
QCoro::Task<ResearchedLoadResult> loadResearchedCards(QStringList ids, std::function<void(int done, int total)> progress,
                                                      ResearchedLoadPorts ports);

// The pending-load mark of an account, in the device's storage.
struct PendingMarkStorage {
    std::function<store::OptText(const QString &key)> read;
    std::function<void(const QString &key, const QString &value)> write;
    std::function<void(const QString &key)> remove;
};
QString catalogLoadPendingKey(const QString &accountId);
void setCatalogLoadPending(const PendingMarkStorage &storage, const QString &accountId);
// True only for the value "full"; an unreadable mark is absent.
bool getCatalogLoadPending(const PendingMarkStorage &storage, const QString &accountId);
void clearCatalogLoadPending(const PendingMarkStorage &storage, const QString &accountId);

// "<n> cards" / "1 card".
QString cardsText(int n);

} // namespace bc::demo
