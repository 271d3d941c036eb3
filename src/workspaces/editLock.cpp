/*
 * Finds which other member's presence entry claims a field, and keeps this member's own claim
 * fresh while it is held. claim() asks lockedBy(), which scans presence against the time LockClock
 * last read, then publishes through the coordinator and starts a timer that publishes again.
 * release() stops that timer and withdraws the claim; setTarget() and the destructor both go
 * through it.
 */
#include "workspaces/editLock.h"

#include "store/store.h"
#include "workspaces/presenceCoordinator.h"
#include "workspaces/workspacesState.h"

namespace bc::workspaces {

std::optional<LockHolder> fieldHolder(const store::StoreState &s, const QString &entity, const QString &entityId,
                                      const QString &field, qint64 now)
{
    const QString self = s.authUser ? s.authUser->id : QString();
    const store::PresenceEntry *best = nullptr;
    for (const auto &p : *presenceOf(s)) {
        if (!p->editing || !p->editing->field || p->userId == self)
            continue;
        const store::EditingTarget &e = *p->editing;
        if (e.entity != entity || e.entityId != entityId || *e.field != field)
            continue;
        // A claim stamped 1000 still counts at 121000 and is dropped at 121001, so a claim that is
        // no longer sent again lapses by itself.
        if (now - e.at > kClaimLiveMs)
            continue;
        if (!best || e.at < best->editing->at)
            best = p.get();
    }
    if (!best)
        return std::nullopt;
    return LockHolder{best->userId, best->name};
}

// ---- LockClock ----

LockClock::LockClock(std::function<void()> tick) : tick_(std::move(tick)), now_(bc::clock().nowMs()) { arm(); }

LockClock::~LockClock()
{
    if (timer_)
        bc::clock().cancel(timer_);
}

void LockClock::arm()
{
    timer_ = bc::clock().after(kLockClockMs, [this] {
        timer_ = 0;
        now_ = bc::clock().nowMs();
        // Re-arming before the tick leaves timer_ naming the pending timer while the callback
        // runs, so the destructor has the right id to cancel.
        arm();
        if (tick_)
            tick_();
    });
}

// ---- EditLock ----

EditLock::EditLock(store::Store &store, PresenceCoordinator *coordinator, QString entity, QString entityId, QString field)
    : store_(store), coordinator_(coordinator), entity_(std::move(entity)), entityId_(std::move(entityId)),
      field_(std::move(field)), clock_([this] {
          if (onClock_)
              onClock_();
      })
{
}

EditLock::~EditLock()
{
    onClock_ = nullptr;
    release();
}

bool EditLock::active() const
{
    return store_.get().activeScope == QLatin1String("workspace") && !entityId_.isEmpty() && !field_.isEmpty();
}

std::optional<LockHolder> EditLock::lockedBy() const
{
    if (!active())
        return std::nullopt;
    return fieldHolder(store_.get(), entity_, entityId_, field_, clock_.now());
}

bool EditLock::claim()
{
    if (!active() || held_)
        return true;
    // This check uses the clock's last reading, which may be some seconds old; the claim published
    // below is stamped with the current time.
    if (lockedBy())
        return false;
    held_ = true;
    publishClaim();
    return true;
}

void EditLock::publishClaim()
{
    if (coordinator_)
        coordinator_->claimField(this, store::EditingTarget{entity_, entityId_, field_, bc::clock().nowMs()});
    resendLater();
}

void EditLock::resendLater()
{
    // 120000 / 3 gives 40 seconds between sends, so one lost send still leaves the claim at most
    // about 80 seconds old for other members.
    resend_ = bc::clock().after(kClaimResendMs, [this] {
        resend_ = 0;
        if (held_)
            publishClaim();
    });
}

void EditLock::release()
{
    if (!held_)
        return;
    held_ = false;
    if (resend_) {
        bc::clock().cancel(resend_);
        resend_ = 0;
    }
    // The coordinator puts back what this member is on now: the card, or nothing once it closed.
    if (coordinator_)
        coordinator_->releaseField(this);
}

void EditLock::setTarget(const QString &entity, const QString &entityId, const QString &field)
{
    if (entity == entity_ && entityId == entityId_ && field == field_)
        return;
    // Released while the lock still stands for the old field; the new one stays unclaimed until
    // claim() is called.
    release();
    entity_ = entity;
    entityId_ = entityId;
    field_ = field;
}

} // namespace bc::workspaces
