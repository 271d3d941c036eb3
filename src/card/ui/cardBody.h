// What every tab body of the card screen shares: the card it was built for, and the teardown that
// stops its editors from saving. A save started from focus-out or a timer first asks live(): a body
// torn down, or one whose card is no longer the open one, saves nothing.
#pragma once

#include "card/ui/cardGroups.h"
#include "store/state.h"

#include <QWidget>
#include <functional>


namespace bc::card {

class CardBody : public QWidget {
    Q_OBJECT
public:
    CardBody(const CardGroups &services, QWidget *parent = nullptr);

    // Blocks every save from here on; called before the body is hidden or deleted.
    void tearDown() { tornDown_ = true; }
    bool tornDown() const { return tornDown_; }
    // Built for the card that is open now, and not torn down.
    bool live() const;
    const QString &key() const { return key_; }

protected:
    CardGroups services_;

private:
    QString key_;
    bool tornDown_ = false;
};

// The name of the other workspace member holding that field now under the edit lock's rule (own
// claims excluded; nobody outside a workspace).
store::OptText lockHolderName(const store::StoreState &s, const QString &entity, const QString &entityId,
                              const QString &field);
QString rowLockTitle(const QString &name);

// Runs fn from the event loop once the window has painted what is pending (posted below the window's
// update request), unless context is gone by then. Lists use it to build the rows below the first
// screenful after that screenful is on screen.
void afterPaint(QObject *context, std::function<void()> fn);

} // namespace bc::card
