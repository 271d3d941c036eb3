// The sidebar's starred procedures panel: its caption, the starred rows (or a hint while there are
// none), each opening its procedure (with its surgeon) on a click and its menu on a right click.
#pragma once

#include "shell/ui/procedureTree.h" // TreeRow, DragItem and their meta types

#include <QWidget>

class QLabel;
class QListWidget;

namespace bc::store {
class Store;
}

namespace bc::shell {

class FavouritesPanel : public QWidget {
    Q_OBJECT
public:
    explicit FavouritesPanel(store::Store &store, QWidget *parent = nullptr);

    QListWidget *list() const { return list_; }
    // Lists the starred procedures of the store again.
    void rebuild();

signals:
    // surgeonId is empty for a favourite without a surgeon.
    void procedureClicked(const QString &procId, const QString &surgeonId);
    void menuRequested(const bc::shell::TreeRow &row, QPoint globalPos, bool underButton);
    void dropped(const bc::shell::DragItem &dragged, const bc::shell::DragItem &target);

private:
    void buildList();
    void openMenuAt(QPoint pos);

    store::Store &store_;
    QListWidget *list_ = nullptr;
    QLabel *empty_ = nullptr;
};

} // namespace bc::shell
