#include "store/pointerListModel.h"

#include <algorithm>
#include <unordered_map>

namespace bc::store {

namespace {

// Length of the longest strictly increasing subsequence (patience sorting, O(n log n)).
int longestIncreasingRun(const std::vector<int> &values)
{
    std::vector<int> tails;
    for (const int v : values) {
        const auto it = std::lower_bound(tails.begin(), tails.end(), v);
        if (it == tails.end())
            tails.push_back(v);
        else
            *it = v;
    }
    return int(tails.size());
}

// How the new elements match the old rows: per new element its old row (-1: none) and whether it
// was matched by key (its content changed); per old row whether it is kept.
struct RowMatch {
    std::vector<int> match;
    std::vector<char> used;
    std::vector<char> updated;
};

// Each new element takes the first free old row of the same address; rows that share an address
// are taken in row order.
void matchByAddress(const std::vector<const void *> &old, const std::vector<const void *> &next, RowMatch &m)
{
    const size_t oldCount = old.size();
    std::unordered_map<const void *, int> firstFree;
    firstFree.reserve(oldCount);
    std::vector<int> chain(oldCount, -1);
    for (int i = int(oldCount) - 1; i >= 0; --i) {
        const auto [it, fresh] = firstFree.try_emplace(old[size_t(i)], i);
        if (!fresh) {
            chain[size_t(i)] = it->second;
            it->second = i;
        }
    }
    for (size_t n = 0; n < next.size(); ++n) {
        const auto it = firstFree.find(next[n]);
        if (it == firstFree.end() || it->second < 0)
            continue;
        m.match[n] = it->second;
        m.used[size_t(it->second)] = 1;
        it->second = chain[size_t(it->second)];
    }
}

// New elements still unmatched take the first free old row of the same key.
void matchByKey(const std::vector<QVariant> &oldKeys, const std::vector<QVariant> &nextKeys, RowMatch &m)
{
    QHash<QString, QList<int>> byKey;
    for (size_t i = 0; i < oldKeys.size(); ++i)
        if (!m.used[i] && oldKeys[i].isValid())
            byKey[oldKeys[i].toString()].append(int(i));
    for (size_t n = 0; n < nextKeys.size() && !byKey.isEmpty(); ++n) {
        if (m.match[n] >= 0 || !nextKeys[n].isValid())
            continue;
        const auto it = byKey.find(nextKeys[n].toString());
        if (it == byKey.end() || it->isEmpty())
            continue;
        const int old = it->takeFirst();
        m.match[n] = old;
        m.used[size_t(old)] = 1;
        m.updated[n] = 1;
    }
}

// The new rank of each kept old row, in old row order.
std::vector<int> keptRanks(const RowMatch &m)
{
    const size_t oldCount = m.used.size();
    std::vector<int> rankOfOld(oldCount, -1);
    int kept = 0;
    for (size_t n = 0; n < m.match.size(); ++n)
        if (m.match[n] >= 0)
            rankOfOld[size_t(m.match[n])] = kept++;
    std::vector<int> rankOfRow;
    rankOfRow.reserve(size_t(kept));
    for (size_t i = 0; i < oldCount; ++i)
        if (m.used[i])
            rankOfRow.push_back(rankOfOld[i]);
    return rankOfRow;
}

} // namespace

// Removes the unmatched old rows (the tail) in contiguous runs, top to bottom; head_ keeps the rest.
void PointerListModelBase::removeUnmatched(const std::vector<char> &used)
{
    const size_t oldCount = tail_.size();
    head_.reserve(oldCount);
    for (size_t i = 0; i < oldCount;) {
        if (used[i]) {
            head_.push_back(tail_[i]);
            tailFrom_ = ++i;
            continue;
        }
        size_t end = i;
        while (end < oldCount && !used[end])
            ++end;
        const int at = int(head_.size());
        beginRemoveRows({}, at, at + int(end - i) - 1);
        tailFrom_ = end;
        endRemoveRows();
        stats_.removed += int(end - i);
        i = end;
    }
    tail_.clear();
    tailFrom_ = 0;
}

// Gives the kept rows their new order in one layout change; persistent indexes follow them.
void PointerListModelBase::reorderKept(const std::vector<int> &rankOfRow)
{
    const int kept = int(rankOfRow.size());
    stats_.moved = kept - longestIncreasingRun(rankOfRow);
    if (stats_.moved <= 0)
        return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<const void *> ordered(size_t(kept), nullptr);
    for (size_t r = 0; r < rankOfRow.size(); ++r)
        ordered[size_t(rankOfRow[r])] = head_[r];
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex &ix : from)
        to.append(index(rankOfRow[size_t(ix.row())], ix.column()));
    head_ = std::move(ordered);
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Inserts the new rows in contiguous runs, top to bottom; head_ grows into the final order.
void PointerListModelBase::insertUnmatched(const std::vector<const void *> &next, const std::vector<int> &match)
{
    tail_ = std::move(head_);
    head_.clear();
    head_.reserve(next.size());
    tailFrom_ = 0;
    for (size_t n = 0; n < next.size();) {
        if (match[n] >= 0) {
            head_.push_back(tail_[tailFrom_++]);
            ++n;
            continue;
        }
        size_t end = n;
        while (end < next.size() && match[end] < 0)
            ++end;
        beginInsertRows({}, int(n), int(end) - 1);
        head_.insert(head_.end(), next.begin() + qsizetype(n), next.begin() + qsizetype(end));
        endInsertRows();
        stats_.inserted += int(end - n);
        n = end;
    }
    tail_.clear();
    tailFrom_ = 0;
}

// Rows matched by key report their new content, in contiguous runs.
void PointerListModelBase::reportUpdated(const std::vector<char> &updated)
{
    for (size_t n = 0; n < updated.size();) {
        if (!updated[n]) {
            ++n;
            continue;
        }
        size_t end = n;
        while (end < updated.size() && updated[end])
            ++end;
        emit dataChanged(index(int(n)), index(int(end) - 1));
        stats_.updated += int(end - n);
        n = end;
    }
}

void PointerListModelBase::applyRows(const std::vector<const void *> &next, const std::vector<QVariant> &nextKeys)
{
    stats_ = {};
    // The old rows become the tail; head_ collects the kept ones while the vanished ones go.
    tail_ = std::move(head_);
    head_.clear();
    tailFrom_ = 0;
    const size_t oldCount = tail_.size();
    const bool keyed = !nextKeys.empty() && nextKeys.size() == next.size() && keys_.size() == oldCount;

    // 1. Match each new element to an old row: the same object first, else (keyed) the same key.
    RowMatch m{std::vector<int>(next.size(), -1), std::vector<char>(oldCount, 0), std::vector<char>(next.size(), 0)};
    matchByAddress(tail_, next, m);
    if (keyed)
        matchByKey(keys_, nextKeys, m);

    // 2-4. Remove, reorder, insert.
    removeUnmatched(m.used);
    reorderKept(keptRanks(m));
    insertUnmatched(next, m.match);

    // 5. Take the new addresses and keys; rows matched by key report their new content.
    head_ = next;
    keys_ = nextKeys.size() == next.size() ? nextKeys : std::vector<QVariant>(next.size());
    reportUpdated(m.updated);
}

} // namespace bc::store
