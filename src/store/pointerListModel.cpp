#include "store/pointerListModel.h"

#include <unordered_map>

namespace bc::store {

void PointerListModelBase::applyRows(const std::vector<const void *> &next, const std::vector<QVariant> &nextKeys)
{
    stats_ = {};
    const bool keyed = !nextKeys.empty() && nextKeys.size() == next.size() && keys_.size() == rows_.size();

    // 1. Match each new element to an old row: the same object first, else (keyed) the same key.
    const size_t oldCount = rows_.size();
    std::vector<int> match(next.size(), -1);
    std::vector<bool> used(oldCount, false);
    std::unordered_multimap<const void *, int> byPtr;
    for (size_t i = 0; i < oldCount; ++i)
        byPtr.emplace(rows_[i], int(i));
    for (size_t n = 0; n < next.size(); ++n) {
        auto range = byPtr.equal_range(next[n]);
        for (auto it = range.first; it != range.second; ++it)
            if (!used[it->second]) {
                match[n] = it->second;
                used[it->second] = true;
                break;
            }
    }
    std::vector<bool> updated(next.size(), false);
    if (keyed) {
        QHash<QString, QList<int>> byKey;
        for (size_t i = 0; i < oldCount; ++i)
            if (!used[i] && keys_[i].isValid())
                byKey[keys_[i].toString()].append(int(i));
        for (size_t n = 0; n < next.size(); ++n) {
            if (match[n] >= 0 || !nextKeys[n].isValid())
                continue;
            auto it = byKey.find(nextKeys[n].toString());
            if (it == byKey.end() || it->isEmpty())
                continue;
            const int old = it->takeFirst();
            match[n] = old;
            used[old] = true;
            updated[n] = true;
        }
    }

    // 2. Remove unmatched old rows, from the bottom, in contiguous runs.
    std::vector<int> current; // old row index of each row now in the model
    for (size_t i = 0; i < oldCount; ++i)
        current.push_back(int(i));
    for (int i = int(oldCount) - 1; i >= 0;) {
        if (used[i]) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !used[first - 1])
            --first;
        beginRemoveRows({}, first, i);
        rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
        if (!keys_.empty())
            keys_.erase(keys_.begin() + first, keys_.begin() + i + 1);
        current.erase(current.begin() + first, current.begin() + i + 1);
        endRemoveRows();
        stats_.removed += i - first + 1;
        i = first - 1;
    }
    keys_.resize(rows_.size());

    // 3. Walk the new order: keep, move up, or insert each row.
    for (size_t n = 0; n < next.size(); ++n) {
        const int want = match[n];
        if (want >= 0 && n < current.size() && current[n] == want)
            continue;
        if (want >= 0) {
            int from = int(n) + 1;
            while (from < int(current.size()) && current[from] != want)
                ++from;
            beginMoveRows({}, from, from, {}, int(n));
            const void *p = rows_[from];
            QVariant k = keys_[from];
            rows_.erase(rows_.begin() + from);
            keys_.erase(keys_.begin() + from);
            current.erase(current.begin() + from);
            rows_.insert(rows_.begin() + qsizetype(n), p);
            keys_.insert(keys_.begin() + qsizetype(n), k);
            current.insert(current.begin() + qsizetype(n), want);
            endMoveRows();
            ++stats_.moved;
        } else {
            beginInsertRows({}, int(n), int(n));
            rows_.insert(rows_.begin() + qsizetype(n), next[n]);
            keys_.insert(keys_.begin() + qsizetype(n), QVariant());
            current.insert(current.begin() + qsizetype(n), -1);
            endInsertRows();
            ++stats_.inserted;
        }
    }

    // 4. Take the new addresses and keys; rows matched by key report their new content.
    rows_ = next;
    keys_ = nextKeys.size() == next.size() ? nextKeys : std::vector<QVariant>(next.size());
    for (size_t n = 0; n < next.size(); ++n)
        if (updated[n]) {
            emit dataChanged(index(int(n)), index(int(n)));
            ++stats_.updated;
        }
}

} // namespace bc::store
