// The starred procedures of the sidebar: one row per favourite, each a procedure that can be dragged
// onto another favourite or into the procedure tree (and takes drops from the tree), with the same
// rules as the tree's rows. The dragged row is dimmed and the row under the pointer shows a line
// along its top edge.
#pragma once

#include "shell/ui/procedureTree.h" // DragItem and its meta type

#include <QListWidget>
#include <QPersistentModelIndex>

namespace bc::shell {

class FavouritesList : public QListWidget {
    Q_OBJECT
public:
    // Each row carries its procedure id in this role.
    static constexpr int kProcedureRole = Qt::UserRole;

    explicit FavouritesList(QWidget *parent = nullptr);
    // The row being dragged (none: empty) and the row under the pointer while dragging.
    QString draggedProcedure() const { return dragged_; }
    QPersistentModelIndex hoverIndex() const { return hover_; }

signals:
    void dropped(const bc::shell::DragItem &dragged, const bc::shell::DragItem &target);

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setHover(const QModelIndex &index);
    QString dragged_;
    QPersistentModelIndex hover_;
};

} // namespace bc::shell
