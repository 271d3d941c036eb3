// The "Shared Programs" dialog: the user's programs and one program's detail (invite link, join
// requests, members and roles, recent changes, export, leaving), creating a program and joining one
// with an invite link, each behind the one-time sharing consent.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QLineEdit;
class QPushButton;
class QWidget;

namespace bc::store {
class Store;
}

namespace bc::widgets {
class DialogShell;
}

namespace bc::workspaces {

class SharingConsentDialog;
class WorkspaceActions;

struct ManageHooks {
    // Saves what the user published into a program as a file (none: no export button).
    std::function<void(const QString &workspaceId)> exportContributions;
};

class WorkspaceManageModal : public QObject {
    Q_OBJECT
public:
    // Opens over window; deletes itself when closed.
    WorkspaceManageModal(QWidget *window, store::Store &store, WorkspaceActions &actions, ManageHooks hooks = {});
    ~WorkspaceManageModal() override;

    void close();

    // ---- For tests and the program's walk ------------------------------------------------------------
    widgets::DialogShell *frame() const;
    // "mine", "create" or "join".
    QString tab() const;
    void selectTab(const QString &tab);
    // Opens a program's detail (active programs only); none returns to the list.
    void selectProgram(const QString &workspaceId);
    QString selectedProgram() const;
    QString errorText() const;
    QString noticeText() const;
    bool busy() const;
    QLineEdit *nameField() const;
    QLineEdit *institutionField() const;
    QLineEdit *inviteField() const;
    QPushButton *createButton() const;
    QPushButton *joinButton() const;
    SharingConsentDialog *consentDialog() const;
    // Finds a control of the dialog by its accessible name (none when it is not shown).
    QWidget *control(const QString &accessibleName) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void closed();
    // An operation or a detail read finished (tests wait on it).
    void settled();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace bc::workspaces
