/*
 * Recognises the three plan tab ids and builds the matching body, comparing ids exactly, case
 * included.
 */
#include "card/ui/planTabs.h"

#include "card/ui/pearlsTab.h"
#include "card/ui/postOpTab.h"
#include "card/ui/xraysTab.h"

namespace bc::card {

bool isPlanTab(const QString &tabId)
{
    return tabId == QLatin1String("Xrays") || tabId == QLatin1String("Pearls") || tabId == QLatin1String("Post-Op");
}

// Keep these ids in step with isPlanTab(), or an id accepted there would yield null here.
CardBody *makePlanTab(const QString &tabId, const CardGroups &services, QWidget *parent)
{
    if (tabId == QLatin1String("Xrays"))
        return new XraysTab(services, parent);
    if (tabId == QLatin1String("Pearls"))
        return new PearlsTab(services, parent);
    if (tabId == QLatin1String("Post-Op"))
        return new PostOpTab(services, parent);
    return nullptr;
}

} // namespace bc::card
