/*
 * Lists the starred procedures in the sidebar and passes clicks, menu requests and drops on as
 * signals. rebuild writes the procedure and surgeon ids into each row, and the handlers read them
 * back from there. The panel does not subscribe to the store, so rows appear and change only when
 * rebuild is called.
 */
#include "shell/ui/favouritesPanel.h"

#include "shell/landingRules.h"
#include "shell/ui/favouritesList.h"
#include "shell/ui/sidebarParts.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QLabel>
#include <QVBoxLayout>

namespace bc::shell {

FavouritesPanel::FavouritesPanel(store::Store &store, QWidget *parent) : QWidget(parent), store_(store)
{
    setObjectName(QStringLiteral("favouritesPanel"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(6);
    auto *label = new QLabel(tr("Starred Procedures").toUpper(), this);
    label->setObjectName(QStringLiteral("panelLabel"));
    label->setAccessibleName(tr("Starred Procedures"));
    col->addWidget(label);
    empty_ = new QLabel(tr("Star a procedure to add it here"), this);
    empty_->setWordWrap(true);
    widgets::setThemedStyle(empty_, QStringLiteral("color: {--sidebar-text-soft}; font-size: 12px;"));
    col->addWidget(empty_);
    // Must come before the next line, because it creates list_.
    buildList();
    col->addWidget(list_, 1);
}

void FavouritesPanel::buildList()
{
    auto *favourites = new FavouritesList(this);
    connect(favourites, &FavouritesList::dropped, this, &FavouritesPanel::dropped);
    list_ = favourites;
    list_->setObjectName(QStringLiteral("favouritesList"));
    list_->setAccessibleName(tr("Starred Procedures"));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The first role holds the procedure id, the same role FavouritesList drags by; the next holds
    // the surgeon id, empty when the favourite has no surgeon to show.
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        emit procedureClicked(item->data(Qt::UserRole).toString(), item->data(Qt::UserRole + 1).toString());
    });
    // Activating a row, as with Enter, is sent on as a click so both take the same path.
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) { emit list_->itemClicked(item); });
    connect(list_, &QListWidget::customContextMenuRequested, this, &FavouritesPanel::openMenuAt);
}

void FavouritesPanel::openMenuAt(QPoint pos)
{
    QListWidgetItem *item = list_->itemAt(pos);
    if (!item)
        return;
    // The row holds only ids, so the procedure is looked up in the current state. If it has gone
    // since the last rebuild, no menu is requested.
    const auto proc = findById(store_.get().procedures, item->data(Qt::UserRole).toString());
    if (!proc)
        return;
    // The position is relative to the viewport, not the list's frame, so the viewport does the
    // mapping to the screen.
    emit menuRequested(TreeRow{TreeRowKind::Procedure, proc->id, proc->subspecialty_id, proc->name, 0, false, false},
                       list_->viewport()->mapToGlobal(pos), false);
}

void FavouritesPanel::rebuild()
{
    const auto held = store_.snapshot();
    // Deletes the rows, so no item pointer may be kept across a rebuild.
    list_->clear();
    int shown = 0;
    for (const ShownFavourite &f : shownFavourites(*held)) {
        const auto &proc = f.procedure;
        const auto &surgeon = f.surgeon;
        // A favourite with a surgeon takes two lines, the second indented under the name.
        QString text = QStringLiteral("★  ") + proc->name;
        if (surgeon)
            text += QStringLiteral("\n     ") + surgeon->name;
        auto *item = new QListWidgetItem(text, list_);
        item->setData(Qt::UserRole, proc->id);
        item->setData(Qt::UserRole + 1, surgeon ? surgeon->id : QString());
        // Gives a screen reader the names without the star, line break and padding of the visible
        // text.
        item->setData(Qt::AccessibleTextRole, surgeon ? proc->name + QStringLiteral(", ") + surgeon->name : proc->name);
        // Clearing the list dropped the selection, so it is restored from the store's selected
        // procedure.
        if (held->selectedProcId == proc->id)
            item->setSelected(true);
        ++shown;
    }
    // Exactly one of the hint and the list is shown.
    empty_->setVisible(shown == 0);
    list_->setVisible(shown > 0);
}

} // namespace bc::shell
