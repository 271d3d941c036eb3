/*
 * Reads the other members' editing targets out of the presence list and sends this member's own
 * target to the workspace feed. The readers work on a given state and entries alone; the writers
 * need live services and check the scope at each call.
 */
#include "workspaces/presence.h"

#include "store/services.h"
#include "workspaces/workspacesState.h"

#include <QStringList>

namespace bc::workspaces {

std::vector<store::Rec<store::PresenceEntry>> editorsOf(const store::StoreState &s, const QString &entity, const QString &entityId)
{
    std::vector<store::Rec<store::PresenceEntry>> out;
    // Signed out, self is empty, so no entry with a real user id is left out.
    const QString self = s.authUser ? s.authUser->id : QString();
    for (const auto &p : *presenceOf(s))
        if (p->userId != self && p->editing && p->editing->entity == entity && p->editing->entityId == entityId)
            out.push_back(p);
    return out;
}

void setEditingTarget(store::StoreServices &services, std::optional<store::EditingTarget> target)
{
    if (services.state().activeScope != QLatin1String("workspace"))
        return;
    // The coordinator's card target arrives with at 0 and gets its time here; a field claim brings
    // its own time, which must survive because holders are compared by it.
    if (target && target->at == 0)
        target->at = store::StoreServices::now();
    services.ports.feeds->trackEditingPresence(target);
}

EditingPublisher editingPublisher(store::StoreServices &services)
{
    // The returned function keeps a reference, so the services must outlive it.
    return [&services](std::optional<store::EditingTarget> target) { setEditingTarget(services, std::move(target)); };
}

QString editingNoticeText(const std::vector<store::Rec<store::PresenceEntry>> &editors)
{
    if (editors.empty())
        return {};
    if (editors.size() == 1)
        return QStringLiteral("%1 is editing this").arg(editors.front()->name);
    QStringList names;
    for (const auto &e : editors)
        names << e->name;
    return QStringLiteral("%1 are editing this").arg(names.join(QStringLiteral(", ")));
}

} // namespace bc::workspaces
