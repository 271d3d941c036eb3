/*
 * Keeps undo and redo entries as two stacks of callbacks, newest at the back, from which a matcher
 * picks by scope. An edit either merges into the top undo entry or becomes a new one, then prunes
 * the redo stack. Undoing or redoing moves an entry across once its callback has succeeded. The id
 * map sits beside the stacks so that callbacks can translate the ids of recreated items.
 */
#include "store/undo.h"

#include "core/clock.h"

#include <algorithm>

namespace bc::store {

UndoScope globalScope() { return QStringLiteral("global"); }
UndoScope procScope(const QString &procId) { return QStringLiteral("proc:") + procId; }
UndoScope cardScope(const QString &procId, const QString &surgeonId)
{
    return QStringLiteral("proc:") + procId + u':' + surgeonId;
}

bool scopesOverlap(const UndoScope &a, const UndoScope &b)
{
    static const QString global = globalScope();
    if (a == global || b == global || a == b)
        return true;
    // The added colon keeps proc:1 apart from proc:12, while proc:1 still covers proc:1:7.
    return a.startsWith(b + u':') || b.startsWith(a + u':');
}

void UndoHistory::record(UndoRecord edit)
{
    if (!edit.undo || !edit.redo)
        return;
    const qint64 now = edit.now ? *edit.now : bc::clock().nowMs();
    UndoEntry *top = undo_.empty() ? nullptr : &undo_.back();
    // A merge moves the entry's time forward, so edits at 0, 1500 and 3000 ms become one entry; a
    // gap of exactly 2000 ms starts a new one.
    if (edit.coalesceKey && top && !top->sealed && top->coalesceKey == edit.coalesceKey &&
        now - top->at < kMergeWindowMs) {
        top->label = edit.label;
        top->at = now;
        // A collapsing edit keeps the first undo and takes the newest redo, skipping the states
        // between. Otherwise both are chained, and the undo must run newest first.
        if (edit.collapse) {
            top->redo = std::move(edit.redo);
        } else {
            top->undo = [newer = std::move(edit.undo), older = std::move(top->undo)]() {
                newer();
                older();
            };
            top->redo = [older = std::move(top->redo), newer = std::move(edit.redo)]() {
                older();
                newer();
            };
        }
    } else {
        undo_.push_back(UndoEntry{edit.label, edit.scope, std::move(edit.undo), std::move(edit.redo),
                                  edit.coalesceKey, now, false});
        cutToLimit();
    }
    std::erase_if(redo_, [&](const UndoEntry &e) { return scopesOverlap(e.scope, edit.scope); });
}

void UndoHistory::seal()
{
    if (!undo_.empty())
        undo_.back().sealed = true;
}

std::optional<UndoEntry> UndoHistory::undoTop(const UndoScopeMatcher &matcher)
{
    for (size_t i = undo_.size(); i-- > 0;) {
        if (!matcher(undo_[i].scope))
            continue;
        UndoEntry entry = std::move(undo_[i]);
        undo_.erase(undo_.begin() + qsizetype(i));
        try {
            entry.undo();
        } catch (...) {
            // The callback may have shortened the stack, so the index is clamped before the entry
            // goes back.
            undo_.insert(undo_.begin() + qsizetype(std::min(i, undo_.size())), std::move(entry));
            throw;
        }
        entry.sealed = true;
        redo_.push_back(entry);
        // Seals the entry now on top, so the next edit cannot merge into it across an undo.
        seal();
        return entry;
    }
    return std::nullopt;
}

std::optional<UndoEntry> UndoHistory::redoTop(const UndoScopeMatcher &matcher)
{
    for (size_t i = redo_.size(); i-- > 0;) {
        if (!matcher(redo_[i].scope))
            continue;
        UndoEntry entry = std::move(redo_[i]);
        redo_.erase(redo_.begin() + qsizetype(i));
        try {
            entry.redo();
        } catch (...) {
            redo_.insert(redo_.begin() + qsizetype(std::min(i, redo_.size())), std::move(entry));
            throw;
        }
        seal();
        entry.sealed = true;
        undo_.push_back(entry);
        cutToLimit();
        return entry;
    }
    return std::nullopt;
}

void UndoHistory::remapId(const QString &kind, qint64 oldId, qint64 newId)
{
    if (oldId != newId)
        idMap_.insert(kind + u':' + QString::number(oldId), newId);
}

qint64 UndoHistory::resolveId(const QString &kind, qint64 id) const
{
    qint64 current = id;
    // Follows chains: after 5 to 9 and 9 to 12, id 5 gives 12. The step limit ends a loop of ids.
    for (int step = 0; step < 100; ++step) {
        auto it = idMap_.constFind(kind + u':' + QString::number(current));
        if (it == idMap_.constEnd())
            break;
        current = *it;
    }
    return current;
}

void UndoHistory::clearHistory()
{
    undo_.clear();
    redo_.clear();
    idMap_.clear();
}

void UndoHistory::cutToLimit()
{
    while (undo_.size() > size_t(kLimit))
        undo_.pop_front();
}

} // namespace bc::store
