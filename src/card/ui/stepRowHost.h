// What a step row asks of the steps list it sits in: its real controls, built when the row wants
// them, and the drag of a step onto it. Both forms of a row (drawn, and built of widgets) use it.
#pragma once

#include "db/records.h"

#include <QList>
#include <QString>
#include <functional>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QLineEdit;
class QMimeData;
class QPushButton;
class QWidget;

namespace bc::card {

class StepRowHost {
public:
    // The MIME type of a dragged step.
    static const char *const kStepMime;

    // The row's controls, created as children of row.
    virtual QWidget *makeHandle(QWidget *row, int index) = 0;
    virtual QLineEdit *makePositionBox(QWidget *row, int index, bool highlighted, int numberWidth) = 0;
    virtual QPushButton *makeCommentButton(QWidget *row, int index, const QString &comment) = 0;
    // Highlight, comment, add bar, picture, then Edit and Delete, or the chip of the member editing the row.
    virtual QList<QWidget *> makeActions(QWidget *row, int index, const db::ProcedureStep &step,
                                         const QString &lockHolder) = 0;
    // Whether a picture is being added to step index now.
    virtual bool addingPictureTo(int index) const = 0;

    // Whether a step is being dragged now.
    virtual bool stepDragged() const = 0;
    // A dragged step entered row index.
    virtual void dragEntered(int index) = 0;
    // Drops the dragged step on row index after the drop event returns (the drop may rebuild the rows).
    virtual void dropLater(int index) = 0;

    // What both forms of a step row do as drop targets while reordering is allowed; outline draws
    // or clears the row's drop outline.
    void rowDragEnter(int index, QDragEnterEvent *e, const std::function<void(bool)> &outline);
    void rowDragMove(QDragMoveEvent *e);
    void rowDrop(int index, QDropEvent *e, const std::function<void(bool)> &outline);

protected:
    ~StepRowHost() = default;

private:
    bool accepts(const QMimeData *mime) const;
};

} // namespace bc::card
