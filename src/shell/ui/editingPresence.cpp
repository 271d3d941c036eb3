/*
 * Shows who else is editing an entity and, when claiming, publishes this member's own mark on it.
 * Changes of presence or scope in the store lead to refresh, which sets the text and then
 * publishes or forgets the mark. published_ records whether a mark is out, so repeated refreshes
 * publish it once.
 */
#include "shell/ui/editingPresence.h"

#include "widgets/themedStyle.h"
#include "store/selectors.h"
#include "workspaces/presence.h"
#include "workspaces/workspacesState.h"

#include <QHBoxLayout>
#include <QLabel>

namespace bc::shell {

EditingPresenceWarning::EditingPresenceWarning(store::Store &store, workspaces::EditingPublisher publishEditing,
                                               QString entity, QString entityId, bool claim, QWidget *parent)
    : QWidget(parent), store_(store), publishEditing_(std::move(publishEditing)), entity_(std::move(entity)), entityId_(std::move(entityId)), claim_(claim)
{
    setObjectName(QStringLiteral("editingPresence"));
    setAttribute(Qt::WA_StyledBackground, true);
    widgets::setThemedStyle(this, QStringLiteral("QWidget#editingPresence { background: {--warn-bg-strong}; border: 1px solid {--warn-border};"
                                        " border-radius: 10px; } QLabel { color: {--warn-text-strong}; font-size: 12px;"
                                        " font-weight: 600; background: transparent; border: none; }"));
    auto *l = new QHBoxLayout(this);
    l->setContentsMargins(8, 2, 10, 2);
    l->setSpacing(4);
    auto *pencil = new QLabel(QStringLiteral("✎"));
    pencil->setAccessibleName(QStringLiteral("Editing"));
    label_ = new QLabel;
    l->addWidget(pencil);
    l->addWidget(label_);
    store::bindSelector(
        this, store_, [](const store::StoreState &s) { return std::pair(workspaces::presenceOf(s), s.activeScope); },
        [this](const auto &in) {
            // Compared with what refresh last recorded, so a callback bringing the same presence
            // and scope does no work.
            if (in.first != shownPresence_ || in.second != shownScope_)
                refresh();
        },
        false);
    refresh();
}

// Withdraws the mark only if one is out. The publishing callback must therefore still be usable
// when the widget is destroyed.
EditingPresenceWarning::~EditingPresenceWarning() { publish(false); }

void EditingPresenceWarning::setTarget(const QString &entity, const QString &entityId)
{
    if (entity == entity_ && entityId == entityId_)
        return;
    // The release comes before the new ids are stored. If the new id were empty and stored first,
    // publish would return early and the old mark would stay.
    publish(false);
    entity_ = entity;
    entityId_ = entityId;
    refresh();
}

QString EditingPresenceWarning::text() const { return label_->text(); }

void EditingPresenceWarning::publish(bool present)
{
    if (!claim_ || entityId_.isEmpty() || present == published_)
        return;
    // Set before the callback runs, so a refresh set off from inside it finds the state already
    // changed and does not publish again.
    published_ = present;
    if (present)
        publishEditing_(store::EditingTarget{entity_, entityId_, std::nullopt, 0});
    else
        publishEditing_(std::nullopt);
}

void EditingPresenceWarning::refresh()
{
    const auto held = store_.snapshot();
    shownPresence_ = workspaces::presenceOf(*held);
    shownScope_ = held->activeScope;
    // Outside a workspace, or with no entity id, the text stays empty, and an empty text hides the
    // pill below.
    const bool workspace = held->activeScope == QLatin1String("workspace") && !entityId_.isEmpty();
    const QString t = workspace ? workspaces::editingNoticeText(workspaces::editorsOf(*held, entity_, entityId_)) : QString();
    label_->setText(t);
    setToolTip(t.isEmpty() ? QString() : t + QStringLiteral(" — your changes will overwrite theirs if you both save."));
    setAccessibleName(t);
    // The mark on the entity does not depend on whether the pill shows. Outside a workspace there is
    // no channel to hold it; entering one publishes it again.
    if (held->activeScope != QLatin1String("workspace"))
        published_ = false;
    else
        publish(true);
    setVisible(!t.isEmpty());
}

} // namespace bc::shell
