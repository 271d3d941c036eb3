/*
 * Ties the card's editors to the workspace edit lock. For a rich-text field, a binding hands over
 * claim and release hooks and re-reads the holder on store changes and on the lock's clock. For
 * list tabs, one class swaps the claim of one row for the next, and another compares the current
 * holders with those last drawn.
 */
#include "card/ui/fieldLock.h"

#include "card/ui/richTextArea.h"
#include "store/selectors.h"
#include "workspaces/workspacesState.h"

namespace bc::card {

namespace {

// Owned by the field: goes with it, after the field's own teardown let its claim go.
class FieldLockBinding : public QObject {
public:
    FieldLockBinding(RichTextField *field, const CardGroups &groups, const QString &entity, const QString &entityId,
                     const QString &lockField)
        : QObject(field), field_(field), lock_(groups.store, groups.presence, entity, entityId, lockField)
    {
        field->setLockTarget(entity, entityId, lockField);
        field->setLockHooks([this] { return lock_.claim(); }, [this] { lock_.release(); });
        lock_.onClock([this] { show(); });
        store::bindSelector(
            this, groups.store,
            [](const store::StoreState &s) { return std::pair(workspaces::presenceOf(s), s.activeScope); },
            [this](const auto &) { show(); }, false);
        show();
    }

private:
    void show()
    {
        // An empty name stands for nobody holding the lock.
        const auto holder = lock_.lockedBy();
        field_->setLockedBy(holder ? holder->name : QString());
    }
    RichTextField *field_;
    workspaces::EditLock lock_;
};

} // namespace

void attachFieldLock(RichTextField *field, const CardGroups &groups, const QString &entity, const QString &entityId,
                     const QString &lockField)
{
    new FieldLockBinding(field, groups, entity, entityId, lockField);
}

bool RowLock::claim(const QString &entityId, const QString &lockField)
{
    // The new claim is made before the old one goes: if it is refused, next is destroyed here and
    // lock_ still holds the earlier row.
    auto next = std::make_unique<workspaces::EditLock>(groups_.store, groups_.presence, QStringLiteral("procedure"),
                                                       entityId, lockField);
    if (!next->claim())
        return false;
    lock_ = std::move(next); // the claim of the row before goes; the new one stays on top

    return true;
}

LockClockWatch::LockClockWatch(QObject *parent, std::function<QString()> holders, std::function<void()> changed)
    : QObject(parent), holders_(std::move(holders)), changed_(std::move(changed)), clock_([this] {
          // shown_ is not updated here, so the owner must call shown() when it redraws; otherwise
          // each tick that finds the same difference calls changed_ again.
          if (holders_() != shown_)
              changed_();
      })
{
}

} // namespace bc::card
