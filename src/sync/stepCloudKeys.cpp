/*
 * Gives the steps of an edited card their cloud ids and ordering keys, then works out the item
 * operations that lead from the stored list to the edited one. assignStepCloudKeys() settles the
 * ids first, looks up the stored key behind each kept id and lets fillStepKeys() place the rest.
 * diffStepItems() matches steps by cloud id, so it belongs after the assignment. Apart from the
 * counter and last value behind new ids, the functions keep no state between calls.
 */
#include "sync/stepCloudKeys.h"

#include "core/clock.h"

#include <QHash>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <algorithm>

namespace bc::sync {

// Ids made in the same millisecond differ by the counter. When the counter wraps from 999 to 0
// within one millisecond, or the clock steps back, the number would not grow, so the previous
// value plus one is used instead.
QString newStepCloudId(const QString &card)
{
    static int counter = int(QRandomGenerator::global()->bounded(1000));
    static qint64 last = 0;
    counter = (counter + 1) % 1000;
    qint64 value = bc::clock().nowMs() * 1000 + counter;
    if (value <= last)
        value = last + 1;
    last = value;
    return card + QStringLiteral("__") + QString::number(value);
}

namespace {

// Indices of a longest strictly increasing subsequence of the present keys.
QSet<int> longestIncreasing(const std::vector<std::optional<qint64>> &keys)
{
    // The search runs over the steps that have a key; idx maps its positions back to positions in
    // keys.
    std::vector<int> idx;
    for (int i = 0; i < int(keys.size()); ++i)
        if (keys[size_t(i)])
            idx.push_back(i);
    // tails[k]: index (into idx) of the smallest tail of an increasing run of length k + 1.
    std::vector<int> tails;
    std::vector<int> prev(idx.size(), -1);
    for (int j = 0; j < int(idx.size()); ++j) {
        const qint64 v = *keys[size_t(idx[size_t(j)])];
        // lower_bound finds the first tail not below v, so an equal key replaces a tail instead of
        // extending the run, which keeps the run strictly increasing. For 1024, 3072, 2048, 4096
        // the third key replaces the second, and positions 0, 2 and 3 are kept.
        auto it = std::lower_bound(tails.begin(), tails.end(), v,
                                   [&](int t, qint64 value) { return *keys[size_t(idx[size_t(t)])] < value; });
        const int pos = int(it - tails.begin());
        prev[size_t(j)] = pos > 0 ? tails[size_t(pos - 1)] : -1;
        if (it == tails.end())
            tails.push_back(j);
        else
            *it = j;
    }
    QSet<int> kept;
    // Walks the prev links back from the end of the longest run; -1 marks its first member.
    for (int j = tails.empty() ? -1 : tails.back(); j >= 0; j = prev[size_t(j)])
        kept.insert(idx[size_t(j)]);
    return kept;
}

bool inRange(qint64 key) { return key >= -kStepKeyLimit && key <= kStepKeyLimit; }

} // namespace

std::optional<std::vector<qint64>> fillStepKeys(const std::vector<std::optional<qint64>> &storedKeys)
{
    const QSet<int> kept = longestIncreasing(storedKeys);
    const int n = int(storedKeys.size());
    std::vector<qint64> out(size_t(n), 0);
    // Steps ahead of the first kept key are placed between 0 and that key, so they find no room
    // when it is 0 or negative.
    qint64 p = 0;
    int runStart = 0;
    // The extra round at i == n handles the steps after the last kept one.
    for (int i = 0; i <= n; ++i) {
        const bool isKept = i < n && kept.contains(i);
        if (i < n && !isKept)
            continue;
        const int count = i - runStart;
        if (i < n) {
            const qint64 q = *storedKeys[size_t(i)];
            if (count > 0) {
                // q - p - 1 is the number of free integers between two kept keys. Passing this
                // check also makes the step below at least 1, so the new keys are distinct.
                // Between 1024 and 2048, three steps get 1280, 1536 and 1792.
                if (q - p - 1 < count)
                    return std::nullopt;
                const qint64 step = (q - p) / (count + 1);
                for (int k = 1; k <= count; ++k)
                    out[size_t(runStart + k - 1)] = p + step * k;
            }
            out[size_t(i)] = q;
            p = q;
            runStart = i + 1;
        } else {
            for (int k = 1; k <= count; ++k)
                out[size_t(runStart + k - 1)] = p + kStepKeySpacing * k;
        }
    }
    // Appended keys can run past the limit, and stored ones may already lie outside it. An empty
    // list passes and returns an empty vector, not an empty optional.
    if (!std::all_of(out.begin(), out.end(), inRange))
        return std::nullopt;
    return out;
}

StepKeyAssignment assignStepCloudKeys(const QList<db::ProcedureStep> &stored, const QList<db::ProcedureStep> &edited,
                                      const QString &card)
{
    const QString prefix = card + QStringLiteral("__");
    QHash<QString, std::optional<qint64>> storedKeys;
    for (const db::ProcedureStep &s : stored)
        if (s.cloud_id && !s.cloud_id->isEmpty())
            storedKeys.insert(*s.cloud_id, s.cloud_order ? std::optional<qint64>(*s.cloud_order) : std::nullopt);

    StepKeyAssignment result;
    result.steps = edited;
    QSet<QString> taken;
    std::vector<std::optional<qint64>> keys;
    for (db::ProcedureStep &s : result.steps) {
        // When a list holds the same id twice, as after copying a step, the first one keeps it and
        // the later one gets a new id.
        const bool keep = s.cloud_id && s.cloud_id->startsWith(prefix) && !taken.contains(*s.cloud_id);
        if (!keep)
            s.cloud_id = newStepCloudId(card);
        taken.insert(*s.cloud_id);
        // An id that is kept but not among the stored steps yields an empty optional here, so it
        // is placed like a new step.
        keys.push_back(keep ? storedKeys.value(*s.cloud_id) : std::nullopt);
    }
    const std::optional<std::vector<qint64>> filled = fillStepKeys(keys);
    result.respaced = !filled;
    // Without room the whole list is numbered 1024, 2048, 3072 and so on, kept steps included.
    for (int i = 0; i < result.steps.size(); ++i)
        result.steps[i].cloud_order = filled ? (*filled)[size_t(i)] : kStepKeySpacing * (i + 1);
    return result;
}

bool stepsHaveCloudKeys(const QList<db::ProcedureStep> &steps)
{
    return std::all_of(steps.begin(), steps.end(),
                       [](const db::ProcedureStep &s) { return s.cloud_id && !s.cloud_id->isEmpty() && s.cloud_order; });
}

QJsonArray diffStepItems(const QList<db::ProcedureStep> &stored, const QList<db::ProcedureStep> &edited)
{
    // The pointers refer to elements of stored, which must stay unchanged while the map is in use.
    QHash<QString, const db::ProcedureStep *> byId;
    for (const db::ProcedureStep &s : stored)
        if (s.cloud_id)
            byId.insert(*s.cloud_id, &s);
    QJsonArray ops;
    QSet<QString> present;
    for (const db::ProcedureStep &s : edited) {
        const QString id = s.cloud_id.value_or(QString());
        present.insert(id);
        const db::ProcedureStep *old = byId.value(id);
        if (!old) {
            QJsonObject row{{"step_text", s.step_text},
                            {"comment", s.comment},
                            {"is_critical", s.is_critical ? 1 : 0},
                            {"is_highlighted", s.is_highlighted ? 1 : 0}};
            // A double holds whole numbers exactly up to 2^53, far above kStepKeyLimit.
            if (s.cloud_order)
                row.insert(QStringLiteral("step_number"), double(*s.cloud_order));
            ops.append(QJsonObject{{"op", "add"}, {"id", id}, {"row", row}});
            continue;
        }
        QJsonObject fields;
        if (old->step_text != s.step_text)
            fields.insert(QStringLiteral("step_text"), s.step_text);
        if (old->comment != s.comment)
            fields.insert(QStringLiteral("comment"), s.comment);
        if (old->is_critical != s.is_critical)
            fields.insert(QStringLiteral("is_critical"), s.is_critical ? 1 : 0);
        if (old->is_highlighted != s.is_highlighted)
            fields.insert(QStringLiteral("is_highlighted"), s.is_highlighted ? 1 : 0);
        // A key that is missing on the edited side is not sent, so a patch never clears
        // step_number.
        if (old->cloud_order != s.cloud_order && s.cloud_order)
            fields.insert(QStringLiteral("step_number"), double(*s.cloud_order));
        if (!fields.isEmpty())
            ops.append(QJsonObject{{"op", "patch"}, {"id", id}, {"fields", fields}});
    }
    // Stored steps without a cloud id are passed over, as there is no id to delete by.
    for (const db::ProcedureStep &s : stored)
        if (s.cloud_id && !present.contains(*s.cloud_id))
            ops.append(QJsonObject{{"op", "delete"}, {"id", *s.cloud_id}});
    return ops;
}

} // namespace bc::sync
