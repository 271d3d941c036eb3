// The vault side of borrowing from another card: the source card read on a worker (with its own
// connection to the open vault), the document annotations of a picture, and the cloud pushes of the
// drawings and highlights a copy made.
#pragma once

#include "catalogue/borrowEngine.h"

#include <QObject>
#include <functional>

namespace bc::catalogue {

struct BorrowSourceRead {
    std::optional<BorrowSource> source;
    QString error;
};

// The five reads of the source card, here and now; throws on failure.
BorrowSource readBorrowSourceNow(const QString &procId, const QString &surgeonId);
// The same reads on a worker; done runs on receiver's thread (never after receiver is gone). A vault
// held in memory has no file a worker could open: it is read at once.
void readBorrowSource(QObject *receiver, const QString &procId, const QString &surgeonId,
                      std::function<void(BorrowSourceRead)> done);

QList<db::DocumentAnnotation> borrowDocumentAnnotations(qint64 mediaId);
// Stores a copied drawing layer for a picture (its push is queued after the picture's upload).
void saveBorrowedLayer(qint64 mediaId, const QJsonObject &layer);
qint64 addBorrowedAnnotation(const BorrowedAnnotation &annotation);
// Queues the cloud pushes of the copied layers and document annotations for the account.
void queueBorrowedMarkups(const BorrowMarkups &markups, const QString &userId);

} // namespace bc::catalogue
