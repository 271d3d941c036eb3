#include "card/ui/cardBody.h"

#include "card/tabs.h"
#include "store/services.h"

namespace bc::card {

CardBody::CardBody(store::StoreServices &services, QWidget *parent)
    : QWidget(parent), services_(services), key_(cardBodyKey(services.state()))
{
}

bool CardBody::live() const
{
    return !tornDown_ && cardBodyKey(services_.state()) == key_;
}

store::OptText lockHolderName(const store::StoreState &s, const QString &entity, const QString &entityId,
                              const QString &field)
{
    const QString self = s.authUser ? s.authUser->id : QString();
    for (const auto &p : *s.workspacePresence) {
        if (!p->editing || p->userId == self)
            continue;
        const store::EditingTarget &e = *p->editing;
        if (e.entity == entity && e.entityId == entityId && e.field.value_or(QString()) == field)
            return p->name;
    }
    return std::nullopt;
}

QString rowLockTitle(const QString &name)
{
    return QStringLiteral("%1 is editing this row right now — it unlocks when they finish.").arg(name);
}

} // namespace bc::card
