// The workspace edit lock of one card field: who else is editing it, and this member's claim on it.
// The lock is advisory and lives only in presence; outside a workspace it does nothing.
#pragma once

#include "core/clock.h"
#include "store/state.h"

#include <functional>
#include <optional>

namespace bc::store {
class Store;
}

namespace bc::workspaces {

class PresenceCoordinator;

// A claim counts while now - at <= kClaimLiveMs; a held claim is sent again every kClaimResendMs; a
// lock re-reads its clock every kLockClockMs.
inline constexpr qint64 kClaimLiveMs = 120000;
inline constexpr qint64 kClaimResendMs = kClaimLiveMs / 3;
inline constexpr qint64 kLockClockMs = 15000;

struct LockHolder {
    QString userId;
    QString name;
    bool operator==(const LockHolder &) const = default;
};

// The member holding the field at now: of the other members' live claims naming exactly this entity,
// id and field, the earliest. None when the field is free.
std::optional<LockHolder> fieldHolder(const store::StoreState &s, const QString &entity, const QString &entityId,
                                      const QString &field, qint64 now);

// The injected clock read at once and then every kLockClockMs; tick (if any) runs after each re-read.
class LockClock {
public:
    explicit LockClock(std::function<void()> tick = {});
    ~LockClock();
    LockClock(const LockClock &) = delete;
    LockClock &operator=(const LockClock &) = delete;
    qint64 now() const { return now_; }

private:
    void arm();
    std::function<void()> tick_;
    qint64 now_ = 0;
    TimerId timer_ = 0;
};

class EditLock {
public:
    // coordinator: where claims go (none: the lock only reads). Not owned; it outlives the lock.
    EditLock(store::Store &store, PresenceCoordinator *coordinator, QString entity, QString entityId, QString field);
    ~EditLock();
    EditLock(const EditLock &) = delete;
    EditLock &operator=(const EditLock &) = delete;

    // In a workspace, with an entity id and a field.
    bool active() const;
    // The other member holding the field at the lock's clock time (never while inactive).
    std::optional<LockHolder> lockedBy() const;
    // Starts holding the field. False only when another member holds it; inactive, or already held,
    // it publishes nothing and answers true.
    bool claim();
    void release();
    bool held() const { return held_; }

    // Points the lock at another field (a held claim on the old one is released first).
    void setTarget(const QString &entity, const QString &entityId, const QString &field);
    // Called after each clock re-read, so the holder can be evaluated again.
    void onClock(std::function<void()> fn) { onClock_ = std::move(fn); }
    qint64 clockNow() const { return clock_.now(); }

private:
    void publishClaim();
    void resendLater();
    store::Store &store_;
    PresenceCoordinator *coordinator_;
    QString entity_;
    QString entityId_;
    QString field_;
    bool held_ = false;
    TimerId resend_ = 0;
    std::function<void()> onClock_;
    LockClock clock_;
};

} // namespace bc::workspaces
