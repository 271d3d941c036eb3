// The card's use of the workspace edit lock: a rich-text field that claims itself while its editor is
// open and shows the holder's chip instead of "Edit", and the one row lock a list tab holds while its
// row editor is open. Every tab with such fields takes these.
#pragma once

#include "card/ui/cardGroups.h"
#include "workspaces/editLock.h"
#include "workspaces/rowLocks.h"

#include <QObject>
#include <memory>

namespace bc::card {

class RichTextField;

// Names the field for the lock, claims it when the editor opens (refused while another member holds
// it), lets it go when the editor closes, and shows the holder (re-read on presence changes and on the
// lock's clock). An open editor stays open whatever claim arrives later.
void attachFieldLock(RichTextField *field, const CardGroups &groups, const QString &entity, const QString &entityId,
                     const QString &lockField);

// The lock of the one row a tab edits at a time.
class RowLock {
public:
    explicit RowLock(const CardGroups &groups) : groups_(groups) {}
    // Claims the row's field; false when another member holds it (nothing changes then).
    bool claim(const QString &entityId, const QString &lockField);
    void release() { lock_.reset(); }

private:
    const CardGroups &groups_;
    std::unique_ptr<workspaces::EditLock> lock_;
};

// Calls changed whenever the lock clock re-reads the time (every 15 s) and the holders named by
// holders() differ from the last ones seen: rows then show or drop their chips without a store change.
class LockClockWatch : public QObject {
public:
    LockClockWatch(QObject *parent, std::function<QString()> holders, std::function<void()> changed);
    // The holders as the rows were last built.
    void shown(const QString &holders) { shown_ = holders; }

private:
    std::function<QString()> holders_;
    std::function<void()> changed_;
    QString shown_;
    workspaces::LockClock clock_;
};

} // namespace bc::card
