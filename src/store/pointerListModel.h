// A Qt list model over a store list that diffs by element pointer: when the list is replaced, rows
// whose element is the same object stay (moved if needed), so their persistent indexes and open
// editors survive; only vanished rows are removed and new ones inserted. With a key function, a row
// whose element was replaced by a new object with the same key is updated in place (dataChanged)
// instead of being removed and inserted.
//
// A replace costs O(n log n) whatever the reshuffle: vanished rows go in contiguous runs, the kept
// rows take their new order in one layout change (persistent indexes follow their rows), and new
// rows come in contiguous runs.
#pragma once

#include "store/state.h"

#include <QAbstractListModel>
#include <QHash>
#include <functional>

namespace bc::store {

// The untyped part (a Q_OBJECT class cannot be a template): rows are opaque element addresses.
class PointerListModelBase : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(head_.size() + tail_.size() - tailFrom_);
    }

    // Counts of the row operations made by the last replace (for tests and benchmarks). moved is the
    // fewest single-row moves that give the new order of the kept rows.
    struct DiffStats {
        int removed = 0;
        int inserted = 0;
        int moved = 0;
        int updated = 0;
    };
    DiffStats lastDiff() const { return stats_; }

protected:
    // Applies the new row sequence. keys may be empty (pointer matching only) or hold one key per row.
    void applyRows(const std::vector<const void *> &next, const std::vector<QVariant> &nextKeys);
    // The element address shown in a row; consistent at every signal a replace sends.
    const void *rowAt(int row) const
    {
        const size_t r = size_t(row);
        return r < head_.size() ? head_[r] : tail_[tailFrom_ + (r - head_.size())];
    }

private:
    void removeUnmatched(const std::vector<char> &used);
    void reorderKept(const std::vector<int> &rankOfRow);
    void insertUnmatched(const std::vector<const void *> &next, const std::vector<int> &match);
    void reportUpdated(const std::vector<char> &updated);
    // The row table is head_ followed by tail_ from tailFrom_ on. Outside a replace every row is in
    // head_; while one runs, rows move from one part to the other at O(1) each.
    std::vector<const void *> head_;
    std::vector<const void *> tail_;
    size_t tailFrom_ = 0;
    std::vector<QVariant> keys_;
    DiffStats stats_;
};

template <class T> class PointerListModel : public PointerListModelBase {
public:
    using DataFn = std::function<QVariant(const T &, int role)>;
    using KeyFn = std::function<QVariant(const T &)>;

    explicit PointerListModel(DataFn data, KeyFn key = {}, QObject *parent = nullptr)
        : PointerListModelBase(parent), data_(std::move(data)), key_(std::move(key))
    {
    }

    void setList(const List<T> &list)
    {
        List<T> next = list ? list : emptyList<T>();
        if (next == list_)
            return;
        std::vector<const void *> ptrs;
        std::vector<QVariant> keys;
        ptrs.reserve(next->size());
        for (const auto &e : *next) {
            ptrs.push_back(e.get());
            if (key_)
                keys.push_back(key_(*e));
        }
        previous_ = list_; // keeps the old elements alive while rows are matched
        list_ = next;
        applyRows(ptrs, keys);
        previous_.reset();
    }

    const List<T> &list() const { return list_; }
    Rec<T> at(int row) const { return row >= 0 && size_t(row) < list_->size() ? (*list_)[row] : nullptr; }

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override
    {
        // Rows are read through the model's own row table, which stays consistent while a diff runs.
        const int row = index.row();
        if (!data_ || row < 0 || row >= rowCount())
            return QVariant();
        return data_(*static_cast<const T *>(rowAt(row)), role);
    }

private:
    DataFn data_;
    KeyFn key_;
    List<T> list_ = emptyList<T>();
    List<T> previous_;
};

} // namespace bc::store
