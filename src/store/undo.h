// Undo and redo history: one pair of stacks for the whole interface. An edit records how to undo and
// redo it under a scope (a procedure's shared content, one surgeon's card, or global); quick edits of
// one thing merge into one entry; an edit discards the redo entries it overlaps. Operations run
// synchronously and report failure by throwing.
#pragma once

#include <QHash>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

namespace bc::store {

using UndoOp = std::function<void()>;

// "global", "proc:<procId>" or "proc:<procId>:<surgeonId>".
using UndoScope = QString;
UndoScope globalScope();
UndoScope procScope(const QString &procId);
UndoScope cardScope(const QString &procId, const QString &surgeonId);
// Either is global, they are equal, or one is the other followed by ":" and more.
bool scopesOverlap(const UndoScope &a, const UndoScope &b);

struct UndoEntry {
    QString label;
    UndoScope scope;
    UndoOp undo;
    UndoOp redo;
    std::optional<QString> coalesceKey;
    qint64 at = 0; // time of the last edit merged into it
    bool sealed = false;
};

struct UndoRecord {
    QString label;
    UndoScope scope = globalScope();
    UndoOp undo;
    UndoOp redo;
    std::optional<QString> coalesceKey;
    bool collapse = false;
    std::optional<qint64> now; // the clock's time when not given
};

using UndoScopeMatcher = std::function<bool(const UndoScope &)>;

class UndoHistory {
public:
    static constexpr int kLimit = 100;
    static constexpr qint64 kMergeWindowMs = 2000;

    void record(UndoRecord edit);
    void seal();
    // Takes the topmost entry the matcher accepts, runs its undo (redo) and moves it to the other
    // stack. Failure puts it back where it was and rethrows. None when no entry matches.
    std::optional<UndoEntry> undoTop(const UndoScopeMatcher &matcher);
    std::optional<UndoEntry> redoTop(const UndoScopeMatcher &matcher);

    // Items recreated by an undo get new ids; earlier entries reach them through resolveId.
    void remapId(const QString &kind, qint64 oldId, qint64 newId);
    qint64 resolveId(const QString &kind, qint64 id) const;

    void clearHistory();

    // Bottom to top.
    const std::deque<UndoEntry> &undoStack() const { return undo_; }
    const std::deque<UndoEntry> &redoStack() const { return redo_; }

private:
    void cutToLimit();
    std::deque<UndoEntry> undo_;
    std::deque<UndoEntry> redo_;
    QHash<QString, qint64> idMap_;
};

} // namespace bc::store
