// This member's one editing target in the open workspace, composed from the card that is open (the
// top bar marks it) and the field being edited (the edit locks claim it): nothing, the card, or the
// card and a field. Every change publishes the composed target, so a field let go after its card
// closed never puts this member back on that card.
#pragma once

#include "store/state.h"

#include <functional>
#include <optional>
#include <vector>

namespace bc::workspaces {

class PresenceCoordinator {
public:
    // Sends the composed target (none: not on any card) to the workspace channel.
    using Publish = std::function<void(std::optional<store::EditingTarget> target)>;
    explicit PresenceCoordinator(Publish publish);
    PresenceCoordinator(const PresenceCoordinator &) = delete;
    PresenceCoordinator &operator=(const PresenceCoordinator &) = delete;

    // The card this member has open (an empty id: none). Always publishes, so a workspace entered
    // again gets the target again.
    void setCard(const QString &entity, const QString &entityId);
    void clearCard() { setCard({}, {}); }
    // A target setter for the top bar's presence notice: a target marks its card, none clears it.
    std::function<void(std::optional<store::EditingTarget>)> cardPublisher();

    // A field claim held by owner; a re-send of the same owner replaces its target in place. The most
    // recent claim still held is the one published.
    void claimField(const void *owner, store::EditingTarget target);
    void releaseField(const void *owner);

    // What is published now.
    std::optional<store::EditingTarget> current() const;

private:
    void publishCurrent();
    Publish publish_;
    QString cardEntity_;
    QString cardId_;
    std::vector<std::pair<const void *, store::EditingTarget>> claims_;
};

} // namespace bc::workspaces
