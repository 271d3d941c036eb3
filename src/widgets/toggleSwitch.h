// A switch: a rounded 44 x 25 track (the accent colour when on, neutral when off) with a white knob
// at the left or right. It does not flip itself: a click (or the accessible toggle action) asks for the
// opposite of its state through changeRequested, and the owner sets the state it decides on. Assistive
// tools see a check box named by its label; a disabled switch is dimmed and ignores clicks.
#pragma once

#include <QCheckBox>

namespace bc::widgets {

class ToggleSwitch : public QCheckBox {
    Q_OBJECT
public:
    explicit ToggleSwitch(const QString &label, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {44, 25}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void changeRequested(bool on);

protected:
    void nextCheckState() override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent *event) override;
};

} // namespace bc::widgets
