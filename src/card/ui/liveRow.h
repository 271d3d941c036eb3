// A list row that draws itself and builds its real controls (buttons, boxes) only while the pointer
// is over it or the keyboard focus is in it. A card opens with one widget per row instead of a dozen;
// the row under the pointer or the focus still has real, named buttons for the mouse, the keyboard
// and screen readers. Subclasses draw the row, say where each control sits, and build the controls.
#pragma once

#include <QPointer>
#include <QWidget>

namespace bc::card {

class LiveRow : public QWidget {
    Q_OBJECT
public:
    explicit LiveRow(QWidget *parent = nullptr);
    ~LiveRow() override;

    bool controlsShown() const { return shown_; }
    // Builds the controls now (the pointer or the focus arrived; tests call it too).
    void showControls();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return rowHeight(width); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    // The row's height at a width.
    virtual int rowHeight(int width) const = 0;
    // Creates the controls as children (visible ones in focus order); placeControls puts them in place.
    virtual QList<QWidget *> buildControls() = 0;
    virtual void placeControls() {}
    // The controls let go (pointer and focus have left).
    virtual void controlsDropped() {}

    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void scheduleDrop();
    void dropControls();

    bool shown_ = false;
    bool dropScheduled_ = false;
    QList<QPointer<QWidget>> controls_;
};

} // namespace bc::card
