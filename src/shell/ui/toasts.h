// The toasts at the bottom of the shell: upload notices, undo / save notices (with Undo or Redo) and
// the offline read-only notice. Each hides on its own timer; a newer notice restarts it.
#pragma once

#include "core/clock.h"
#include "shell/toastQueue.h"

#include <QFrame>
#include <memory>

class QLabel;
class QPushButton;

namespace bc::store {
class Store;
class UndoActions;
} // namespace bc::store

namespace bc::shell {

// One toast: text, optional action button, hidden after a time on the injected clock.
class Toast : public QFrame {
    Q_OBJECT
public:
    explicit Toast(const QString &name, QWidget *parent = nullptr);
    ~Toast() override;
    void showFor(const QString &text, qint64 ms, bool warning, const QString &action = {},
                 std::function<void()> onAction = {});
    void dismiss();
    QString text() const;
    QPushButton *actionButton() const { return action_; }

signals:
    void closed();

private:
    QLabel *label_ = nullptr;
    QPushButton *action_ = nullptr;
    std::function<void()> onAction_;
    std::optional<TimerId> timer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The three toasts, stacked bottom centre, each fed from the store.
class ToastStack : public QWidget {
    Q_OBJECT
public:
    ToastStack(store::Store &store, store::UndoActions &undo, QWidget *parent = nullptr);
    Toast *uploadToast() const { return upload_; }
    Toast *undoToast() const { return undo_; }
    Toast *offlineToast() const { return offline_; }

signals:
    // The toasts shown changed (the owner places the stack again).
    void layoutChanged();

private:
    void refresh();
    void updateVisibility();
    store::Store &store_;
    store::UndoActions &undoActions_;
    Toast *upload_ = nullptr;
    Toast *undo_ = nullptr;
    Toast *offline_ = nullptr;
    NoticeGate uploadGate_;
    NoticeGate offlineGate_;
};

} // namespace bc::shell
