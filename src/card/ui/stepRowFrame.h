// A step row built of widgets: the form of a row with an open editor, comment, add bar, pictures,
// a lock chip, or while it is dragged.
#pragma once

#include <QFrame>

namespace bc::card {

class StepRowHost;

class StepRowFrame : public QFrame {
public:
    StepRowFrame(StepRowHost *host, int index, QWidget *parent = nullptr);

protected:
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dragMoveEvent(QDragMoveEvent *e) override;
    void dragLeaveEvent(QDragLeaveEvent *e) override;
    void dropEvent(QDropEvent *e) override;

private:
    void outline(bool on);
    StepRowHost *host_;
    int index_;
};

} // namespace bc::card
