/*
 * Ties a tab body to the card that was open when it was built, finds who holds a field's edit
 * lock, and runs work after a paint through an event receiver that deletes itself.
 */
#include "card/ui/cardBody.h"

#include "card/tabs.h"
#include "store/services.h"
#include "core/clock.h"
#include "workspaces/editLock.h"

#include <QCoreApplication>

namespace bc::card {

CardBody::CardBody(const CardGroups &services, QWidget *parent)
    : QWidget(parent), services_(services), key_(cardBodyKey(services.state()))
{
}

bool CardBody::live() const
{
    // The key is worked out afresh on each call, so a body stops being live as soon as another
    // card is open, even before tearDown() is called.
    return !tornDown_ && cardBodyKey(services_.state()) == key_;
}

store::OptText lockHolderName(const store::StoreState &s, const QString &entity, const QString &entityId,
                              const QString &field)
{
    if (s.activeScope != QLatin1String("workspace") || entityId.isEmpty())
        return std::nullopt;
    const auto holder = workspaces::fieldHolder(s, entity, entityId, field, bc::clock().nowMs());
    return holder ? store::OptText(holder->name) : std::nullopt;
}

namespace {

class AfterPaint : public QObject {
public:
    static inline const QEvent::Type kType = QEvent::Type(QEvent::registerEventType());
    AfterPaint(QObject *context, std::function<void()> fn) : QObject(context), fn_(std::move(fn)) {}
    bool event(QEvent *event) override
    {
        if (event->type() != kType)
            return QObject::event(event);
        deleteLater();
        // Moved to a local first: fn may delete the context and this object with it, and the
        // running function must outlive that.
        const std::function<void()> fn = std::move(fn_);
        fn();
        return true;
    }

private:
    std::function<void()> fn_;
};

} // namespace

void afterPaint(QObject *context, std::function<void()> fn)
{
    // As a child of context the receiver is deleted with it, and Qt then discards its pending
    // event.
    auto *call = new AfterPaint(context, std::move(fn));
    QCoreApplication::postEvent(call, new QEvent(AfterPaint::kType), Qt::LowEventPriority - 1);
}

QString rowLockTitle(const QString &name)
{
    return QStringLiteral("%1 is editing this row right now — it unlocks when they finish.").arg(name);
}

} // namespace bc::card
