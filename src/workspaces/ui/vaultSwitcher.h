// The vault switcher at the top of the sidebar: which vault is open ("My Vault" or a program), the
// offline and presence lines under it, and its menu of the personal vault, the active programs, the
// programs awaiting approval and "Manage programs…".
#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QMenu;
class QTimer;
class QToolButton;

namespace bc::store {
class Store;
}

namespace bc::workspaces {

class WorkspaceActions;

class VaultSwitcher : public QWidget {
    Q_OBJECT
public:
    // openManage opens the Shared Programs dialog.
    VaultSwitcher(store::Store &store, WorkspaceActions &actions, std::function<void()> openManage, QWidget *parent = nullptr);
    ~VaultSwitcher() override;

    // ---- For tests and the program's walk ------------------------------------------------------------
    QToolButton *trigger() const { return trigger_; }
    QToolButton *manageButton() const { return manage_; }
    QLabel *statusLine() const { return status_; }
    // The menu as it would open now (rebuilt from the store).
    QMenu *menu();
    // Chooses the personal vault (no id) or a program, as the menu does.
    void choose(const std::optional<QString> &workspaceId, const QString &name);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void bind();
    void refresh();
    void rebuildMenu();
    void openManage();

    store::Store &store_;
    WorkspaceActions &actions_;
    std::function<void()> openManage_;
    QToolButton *trigger_ = nullptr;
    QToolButton *manage_ = nullptr;
    QLabel *status_ = nullptr;
    QMenu *menu_ = nullptr;
    // While a request to join waits for approval, the list is read again now and then (and when the
    // menu opens), so an approval shows without opening the dialog.
    QTimer *pendingPoll_ = nullptr;
    bool loaded_ = false;
};

} // namespace bc::workspaces
