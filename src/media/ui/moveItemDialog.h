// The move dialog: sends one item of a gallery, or every item of it, to another surgeon, procedure
// or place. The procedure list is grouped under the chosen surgeon and ranked as the user types; the
// places are those of the destination card, whose steps are read off the GUI thread when that card
// is not the open one.
#pragma once

#include "db/records.h"

#include <QList>
#include <QObject>
#include <memory>

class QLineEdit;
class QListView;
class QPushButton;
class QLabel;
class QWidget;

namespace bc::store {
class Store;
} // namespace bc::store

namespace bc::widgets {
class DialogShell;
} // namespace bc::widgets

namespace bc::media {

class MoveActions;

// What the move dialog uses: the store's selectors and the move actions.
struct MoveDialogGroups {
    store::Store &store;
    MoveActions &move;
};

class MoveItemDialogPrivate;

class MoveItemDialog : public QObject {
    Q_OBJECT
public:
    // Opens over anchor's window; box is the gallery's items in gallery order. Deletes itself when closed.
    MoveItemDialog(QWidget *anchor, MoveDialogGroups groups, db::MediaItem item, QList<db::MediaItem> box);
    ~MoveItemDialog() override;

    void close();

    widgets::DialogShell *frame() const;
    QPushButton *moveButton() const;
    QLineEdit *searchField() const;
    QListView *procedureList() const;
    // The destination as it stands: "<surgeon> → <procedure> → <place>".
    QString destinationText() const;
    // The place a move would file the items under now.
    QString effectivePlace() const;
    QString errorText() const;
    // The destination's steps are being read.
    bool stepsLoading() const;

signals:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<MoveItemDialogPrivate> d;
};

// Opens the move dialog of item over anchor's window.
MoveItemDialog *showMoveItemDialog(QWidget *anchor, MoveDialogGroups groups, db::MediaItem item, QList<db::MediaItem> box);

} // namespace bc::media
