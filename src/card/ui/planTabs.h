// The bodies of the X-Rays, Pearls & Pitfalls and Post-Op tabs, made by tab id.
#pragma once

#include "card/ui/cardGroups.h"

#include <QString>

class QWidget;

namespace bc::card {

class CardBody;

// "Xrays", "Pearls" or "Post-Op".
bool isPlanTab(const QString &tabId);
// The body of one of those tabs (null for any other id).
CardBody *makePlanTab(const QString &tabId, const CardGroups &services, QWidget *parent);

} // namespace bc::card
