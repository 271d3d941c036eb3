// "Share this card": the card is got ready and checked, the user confirms it holds nothing about a
// patient, a link is made, copied, and can be stopped.
#pragma once

#include "workspaces/cardShareClient.h"
#include "workspaces/shareActions.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class QWidget;

namespace bc::widgets {
class DialogShell;
}

namespace bc::store {
class StoreServices;
}

namespace bc::workspaces {

struct ShareDialogPorts {
    std::function<QCoro::Task<PreparedShare>()> prepare;
    std::function<QCoro::Task<ShareLink>(formats::Json snapshot)> create;
    std::function<QCoro::Task<StoppedLink>(QString id)> stop;
    // The stop question (default: the program's confirm dialog titled "Stop sharing").
    std::function<bool(const QString &question)> confirmStop;
    // Puts the link on the clipboard; false when that did not work (default: the system clipboard).
    std::function<bool(const QString &text)> copy;
};

// The dialog's ports for one card of the personal vault: unsaved edits written first, the card got
// ready with the copy actions' ports, links made and stopped through the card-share client.
ShareDialogPorts shareDialogPorts(store::StoreServices &services, CardShareClient &client, CopyPorts copy, QString procedureId,
                                  QString surgeonId, std::function<bool(const QString &)> isLibrarySurgeon);

class ShareCardDialog : public QObject {
    Q_OBJECT
public:
    ShareCardDialog(QWidget *window, QString procedureName, QString surgeonName, ShareDialogPorts ports);
    ~ShareCardDialog() override;

    void close();
    widgets::DialogShell *frame() const { return shell_; }
    QString errorText() const;
    std::optional<ShareLink> link() const;

signals:
    void settled();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
    QPointer<widgets::DialogShell> shell_;
};

} // namespace bc::workspaces
