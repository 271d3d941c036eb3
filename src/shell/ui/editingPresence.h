// The notice that other workspace members are editing what this one shows: a yellow pill with a
// pencil and "<name> is editing this" (or "<a>, <b> are editing this"). With the claim flag on it
// also marks this member as present on the entity while it is shown, and clears that when it goes
// away or its entity changes (whether or not the pill itself shows). It never blocks anything.
#pragma once

#include "store/state.h"
#include "workspaces/presence.h"

#include <QWidget>

class QLabel;

namespace bc::store { class Store; }

namespace bc::shell {

class EditingPresenceWarning : public QWidget {
    Q_OBJECT
public:
    EditingPresenceWarning(store::Store &store, workspaces::EditingPublisher publishEditing, QString entity,
                           QString entityId, bool claim, QWidget *parent = nullptr);
    ~EditingPresenceWarning() override;

    // Points the notice at another entity (releasing this member's mark on the previous one).
    void setTarget(const QString &entity, const QString &entityId);
    QString text() const;

private:
    void refresh();
    void publish(bool present);
    store::Store &store_;
    workspaces::EditingPublisher publishEditing_;
    QString entity_;
    QString entityId_;
    bool claim_;
    bool published_ = false;
    QLabel *label_ = nullptr;
    store::List<store::PresenceEntry> shownPresence_;
    QString shownScope_;
};

} // namespace bc::shell
