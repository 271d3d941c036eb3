// A small menu at a fixed place in the window: section headers, separators and action rows (red for
// a dangerous action). A click, Enter or Space runs the action and closes the menu; a press anywhere
// outside it, or Escape, closes it.
#pragma once

#include <QFrame>
#include <QPointer>
#include <functional>
#include <vector>

class QPushButton;

namespace bc::shell {

struct ContextMenuItem {
    enum Type { Action, Separator, Header };
    Type type = Action;
    QString label;
    QString icon;
    bool danger = false;
    std::function<void()> action;

    static ContextMenuItem header(const QString &label) { return {Header, label, {}, false, {}}; }
    static ContextMenuItem separator() { return {Separator, {}, {}, false, {}}; }
    static ContextMenuItem row(const QString &label, std::function<void()> action, bool danger = false)
    {
        return {Action, label, {}, danger, std::move(action)};
    }
};

class ContextMenu : public QFrame {
    Q_OBJECT
public:
    // Opens over window at (x, y) in the window's coordinates, clamped inside it. The menu deletes
    // itself when it closes; onClose runs then (before a chosen action).
    static ContextMenu *open(QWidget *window, QPoint at, std::vector<ContextMenuItem> items,
                             std::function<void()> onClose = {});
    ~ContextMenu() override;

    // Closes without running an action.
    void dismiss();
    // The action rows' buttons, in order (tests and keyboard).
    QList<QPushButton *> actionButtons() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    ContextMenu(QWidget *window, std::vector<ContextMenuItem> items, std::function<void()> onClose);
    void choose(size_t index);
    std::vector<ContextMenuItem> items_;
    std::function<void()> onClose_;
    bool closed_ = false;
};

} // namespace bc::shell
