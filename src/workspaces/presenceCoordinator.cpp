/*
 * Keeps an open card and a stack of field claims, and publishes whichever of them counts now. The
 * top claim wins over the card, and the card over nothing. Changes go through publishCurrent(),
 * which composes the target anew from that shared state.
 */
#include "workspaces/presenceCoordinator.h"

#include <algorithm>

namespace bc::workspaces {

PresenceCoordinator::PresenceCoordinator(Publish publish) : publish_(std::move(publish)) {}

void PresenceCoordinator::setCard(const QString &entity, const QString &entityId)
{
    cardEntity_ = entityId.isEmpty() ? QString() : entity;
    cardId_ = entityId;
    publishCurrent();
}

std::function<void(std::optional<store::EditingTarget>)> PresenceCoordinator::cardPublisher()
{
    // The function holds this object's address and must not be called after the coordinator is
    // gone.
    return [this](std::optional<store::EditingTarget> target) {
        if (target)
            setCard(target->entity, target->entityId);
        else
            clearCard();
    };
}

void PresenceCoordinator::claimField(const void *owner, store::EditingTarget target)
{
    const auto it = std::find_if(claims_.begin(), claims_.end(), [owner](const auto &c) { return c.first == owner; });
    if (it != claims_.end()) {
        // A re-send keeps its place: only the claim on top is on the channel.
        it->second = std::move(target);
        if (std::next(it) == claims_.end())
            publishCurrent();
        return;
    }
    claims_.emplace_back(owner, std::move(target));
    publishCurrent();
}

void PresenceCoordinator::releaseField(const void *owner)
{
    const auto it = std::find_if(claims_.begin(), claims_.end(), [owner](const auto &c) { return c.first == owner; });
    if (it == claims_.end())
        return;
    // Worked out before the erase, which invalidates the iterator. With claims A then B, releasing
    // A publishes nothing, while releasing B puts A back on the channel.
    const bool wasPublished = std::next(it) == claims_.end();
    claims_.erase(it);
    if (wasPublished)
        publishCurrent();
}

std::optional<store::EditingTarget> PresenceCoordinator::current() const
{
    if (!claims_.empty())
        return claims_.back().second;
    if (cardId_.isEmpty())
        return std::nullopt;
    // A card target has no field, so it takes part in editing notices but does not lock a field.
    // Its time of 0 leaves the stamping to the publisher.
    return store::EditingTarget{cardEntity_, cardId_, std::nullopt, 0};
}

void PresenceCoordinator::publishCurrent()
{
    if (publish_)
        publish_(current());
}

} // namespace bc::workspaces
