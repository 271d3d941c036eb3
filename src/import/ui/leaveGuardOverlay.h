// A dimmed layer over the dialog it sits in, asking whether to leave unsaved work behind.
#pragma once

#include <QWidget>

class QPushButton;

namespace bc::opreport {

class LeaveGuardOverlay : public QWidget {
    Q_OBJECT
public:
    // Covers parent (and follows its size) while shown.
    explicit LeaveGuardOverlay(QWidget *parent);

    QPushButton *stayButton() const { return stay_; }
    QPushButton *leaveButton() const { return leave_; }

signals:
    void stayRequested();
    void leaveRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QPushButton *stay_ = nullptr;
    QPushButton *leave_ = nullptr;
};

} // namespace bc::opreport
