// The dialog that edits the Positioning tab's pick lists: one list, or all four at once. Every change
// is kept at once for this device and announced to every open positioning view; leaving with text
// still typed in an input asks first.
#pragma once

#include "card/positioning.h"
#include "widgets/dialogShell.h"

#include <QHash>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace bc::opreport {
class LeaveGuardOverlay;
}

namespace bc::card {

class PickListDialog : public widgets::DialogShell {
    Q_OBJECT
public:
    // key: one list ("table_type", ...); empty: all four.
    explicit PickListDialog(QWidget *window, const QString &key = {});

    QStringList entries(const QString &key) const { return options_.list(key); }
    QLineEdit *input(const QString &key) const { return inputs_.value(key); }
    QPushButton *addButton(const QString &key) const { return adds_.value(key); }
    QPushButton *resetButton(const QString &key) const { return resets_.value(key); }
    QPushButton *doneButton() const { return done_; }
    QToolButton *closeButton() const { return close_; }
    opreport::LeaveGuardOverlay *leaveGuard() const { return guard_; }

    void add(const QString &key);
    void remove(const QString &key, int index);
    void reset(const QString &key);
    // "✕", Escape or a click outside: closes, unless an input still holds text (then asks first).
    void requestClose();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QWidget *buildList(const PickList &list, QWidget *parent);
    void refreshEntries(const QString &key);
    void changed();
    void closeNow();

    PositioningOptions options_;
    QStringList keys_;
    QHash<QString, QLineEdit *> inputs_;
    QHash<QString, QPushButton *> adds_;
    QHash<QString, QPushButton *> resets_;
    QHash<QString, QVBoxLayout *> entryLayouts_;
    QPushButton *done_ = nullptr;
    QToolButton *close_ = nullptr;
    opreport::LeaveGuardOverlay *guard_ = nullptr;
};

} // namespace bc::card
