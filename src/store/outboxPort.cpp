/*
 * Turns a store write into one row of the open vault's outbox. A write enters through queueOutbox,
 * which passes it to the installed queue or, with none installed, to storeOutboxEntry. There
 * outboxKeyPart picks the key part from the entity, the op and the payload, and a payload with
 * columns is first merged with the one waiting under the same key. The installed queue is the one
 * piece of state that callers can change, and it is shared by the whole process.
 */
#include "store/outboxPort.h"

#include "core/clock.h"
#include "db/outbox.h"

#include <QJsonArray>
#include <QRandomGenerator>

namespace bc::store {

namespace {

QString text(const QJsonValue &v)
{
    // toString gives an empty string for a JSON number, so numeric ids are formatted here: 42
    // becomes "42", and a fraction would be cut off. Missing and null values end up as "".
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

QString cardPart(const QJsonObject &p)
{
    return text(p.value(QStringLiteral("procedureId"))) + QStringLiteral("__") + text(p.value(QStringLiteral("surgeonId")));
}

// Unique per entry: "<ms><three-digit counter><four base-36 characters>".
QString uniqueSuffix()
{
    static int counter = int(QRandomGenerator::global()->bounded(1000));
    // Entries made in the same millisecond still differ by the counter, which wraps from 999 to
    // 000.
    counter = (counter + 1) % 1000;
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString random;
    for (int i = 0; i < 4; ++i)
        random += QLatin1Char(digits[QRandomGenerator::global()->bounded(36)]);
    return QString::number(bc::clock().nowMs()) + QStringLiteral("%1").arg(counter, 3, 10, QLatin1Char('0')) + random;
}

QStringList stringList(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        out << e.toString();
    return out;
}

} // namespace

QString outboxKeyPart(const QString &entity, const QString &op, const QJsonObject &payload)
{
    const QJsonObject row = payload.value(QStringLiteral("row")).toObject();
    if (entity == QLatin1String("procedure_shared"))
        return text(payload.value(QStringLiteral("procedureId")));
    if (entity == QLatin1String("procedure_overrides"))
        return cardPart(payload);
    // An items batch must not replace an earlier one still waiting, so its key gets a unique tail;
    // any other op on the card shares the plain card key.
    if (entity == QLatin1String("procedure_steps") || entity == QLatin1String("implants") ||
        entity == QLatin1String("instruments"))
        return op == QLatin1String("items") ? cardPart(payload) + u'#' + uniqueSuffix() : cardPart(payload);
    if (entity == QLatin1String("surgeon_subspecialties"))
        return text(payload.value(QStringLiteral("surgeonId")));
    if (entity == QLatin1String("image_annotations"))
        return text(payload.value(QStringLiteral("mediaId")));
    if (entity == QLatin1String("preferences"))
        return text(payload.value(QStringLiteral("key")));
    // The entities tested above keep their own key for a delete too. For the rest, a delete is
    // keyed by the payload's id and not by its row, so this test has to precede the row lookups.
    if (op == QLatin1String("delete"))
        return text(payload.value(QStringLiteral("id")));
    if (entity == QLatin1String("document_annotations")) {
        const QString cloudId = text(row.value(QStringLiteral("cloud_id")));
        return cloudId.isEmpty() ? text(row.value(QStringLiteral("id"))) : cloudId;
    }
    return text(row.value(QStringLiteral("id")));
}

QJsonObject mergeColumnPush(const std::optional<QJsonObject> &queued, const QJsonObject &next)
{
    const QString columnsKey = QStringLiteral("columns");
    const QString boxesKey = QStringLiteral("postopBoxes");
    if (!next.contains(columnsKey) || !queued)
        return next;
    // The queued payload is a whole row. Dropping the column list from next keeps the push whole;
    // with the list left in, the other columns would no longer be sent.
    if (!queued->contains(columnsKey)) {
        QJsonObject whole = next;
        whole.remove(columnsKey);
        whole.remove(boxesKey);
        return whole;
    }
    QStringList columns = stringList(queued->value(columnsKey));
    for (const QString &c : stringList(next.value(columnsKey)))
        if (!columns.contains(c))
            columns << c;
    // Only column and box names are taken from queued. All values come from next, so next must
    // also carry the values of the columns queued earlier.
    QJsonObject merged = next;
    merged.insert(columnsKey, QJsonArray::fromStringList(columns));
    merged.remove(boxesKey);
    if (columns.contains(QStringLiteral("postop"))) {
        // Whole post-op (no box list) wins over boxes; otherwise the boxes unite.
        const QJsonObject *parts[] = {&*queued, &next};
        bool whole = false;
        QStringList boxes;
        for (const QJsonObject *p : parts) {
            // A push without postop says nothing about boxes. Queued [title] and next [postop]
            // with boxes [a] give columns [title, postop] and boxes [a].
            if (!stringList(p->value(columnsKey)).contains(QStringLiteral("postop")))
                continue;
            if (!p->value(boxesKey).isArray()) {
                whole = true;
                continue;
            }
            for (const QString &b : stringList(p->value(boxesKey)))
                if (!boxes.contains(b))
                    boxes << b;
        }
        // Null is not an array, so a later merge reads this row as whole post-op again.
        merged.insert(boxesKey, whole ? QJsonValue(QJsonValue::Null) : QJsonValue(QJsonArray::fromStringList(boxes)));
    }
    return merged;
}

qint64 storeOutboxEntry(const QString &entity, const QString &op, const QJsonObject &payload)
{
    // Computed once for both the lookup and the insert, since an items key differs on each call.
    const QString part = outboxKeyPart(entity, op, payload);
    QJsonObject toStore = payload;
    if (payload.contains(QStringLiteral("columns"))) {
        std::optional<QJsonObject> queued;
        try {
            const auto value = db::getQueuedOutboxPayload(entity + u':' + op + u':' + part);
            if (value && value->isObject())
                queued = value->toObject();
        } catch (...) {
            // An unreadable queue counts as nothing queued.
        }
        toStore = mergeColumnPush(queued, payload);
    }
    return db::enqueueOutbox({payload.value(QStringLiteral("userId")).toString(), entity, op, part, toStore});
}

namespace {
OutboxQueue &installedQueue()
{
    static OutboxQueue queue;
    return queue;
}
} // namespace

// An empty function uninstalls the queue, and writes are stored directly again.
void setOutboxQueue(OutboxQueue queue) { installedQueue() = std::move(queue); }

void queueOutbox(const QString &entity, const QString &op, const QJsonObject &payload)
{
    // The call runs on a copy, so replacing the queue meanwhile does not destroy the running
    // function. An installed queue must not call queueOutbox or localOutbox().enqueue itself, or
    // it would recurse without end.
    if (const OutboxQueue queue = installedQueue())
        queue(entity, op, payload);
    else
        storeOutboxEntry(entity, op, payload);
}

namespace {
class LocalOutbox final : public OutboxPort {
public:
    void enqueue(const QString &entity, const QString &op, const QJsonObject &payload) override
    {
        queueOutbox(entity, op, payload);
    }
    void startOutboxTicker() override {}
    void drainSoon() override {}
    void forceRetryNow() override {}
    void purgeForeignRows(const QString &) override {}
    void resetAuthProblem() override {}
    int pendingCount() override { return 0; }
    void onPendingCountChange(std::function<void(int)>) override {}
    void onAuthProblem(std::function<void(bool)>) override {}
    void onRemovedElsewhere(std::function<void(const std::optional<QString> &)>) override {}
};
} // namespace

OutboxPort &localOutbox()
{
    static LocalOutbox outbox;
    return outbox;
}

} // namespace bc::store
