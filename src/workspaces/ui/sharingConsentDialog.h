// The one-time sharing consent asked before the first program is created or joined: what becomes
// visible to other members, what admins can do, what leaving means and what never leaves the
// personal vault. Accepting needs the box ticked.
#pragma once

#include "widgets/dialogShell.h"

#include <QObject>
#include <QPointer>
#include <functional>

class QCheckBox;
class QPushButton;
class QWidget;


namespace bc::workspaces {

class SharingConsentDialog : public QObject {
    Q_OBJECT
public:
    // action: "create" or "join". Opens over window; deletes itself when closed.
    SharingConsentDialog(QWidget *window, const QString &action, std::function<void()> onAccept, std::function<void()> onCancel);
    ~SharingConsentDialog() override;

    void close();
    void setBusy(bool busy);

    widgets::DialogShell *frame() const { return shell_; }
    QCheckBox *understood() const { return understood_; }
    QPushButton *acceptButton() const { return accept_; }
    QPushButton *cancelButton() const { return cancel_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update();

    QPointer<widgets::DialogShell> shell_;
    QString action_;
    std::function<void()> onAccept_;
    std::function<void()> onCancel_;
    QCheckBox *understood_ = nullptr;
    class QLabel *promiseLabel_ = nullptr;
    QPushButton *accept_ = nullptr;
    QPushButton *cancel_ = nullptr;
    bool busy_ = false;
};

} // namespace bc::workspaces
