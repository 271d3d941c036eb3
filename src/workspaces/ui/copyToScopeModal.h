// The copy dialog ("Publish to Program" in the personal vault, "Copy to my vault" in a program): the
// first screen with the surgeon picker and one button per destination, the conflict screen with a
// choice per surgeon whose card differs there, and the result screen.
#pragma once

#include "db/vault.h"
#include "workspaces/copyToScope.h"

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QWidget;

namespace bc::widgets {
class DialogShell;
}

namespace bc::workspaces {

// What the dialog runs (the store's copy actions in the program; fakes in tests).
struct CopyModalPorts {
    std::function<QCoro::Task<QList<SurgeonRef>>(QString procedureId)> publishableSurgeons;
    // Reads the destination vault off the GUI thread.
    std::function<QCoro::Task<db::PeekVaultResult>(CopyTarget target, QString procedureName)> inspectTarget;
    std::function<QCoro::Task<QList<SurgeonConflict>>(CopyTarget target, QString procedureId, QString procedureName,
                                                      QStringList surgeonIds)>
        inspectConflicts;
    std::function<QCoro::Task<CopyResult>(QString procedureId, CopyTarget target, std::optional<QStringList> surgeonIds,
                                          QString mode, std::optional<QHash<QString, formats::SurgeonChoice>> choices)>
        copyProcedure;
    std::function<QCoro::Task<CopyResult>(QString kind, QString entityId, CopyTarget target, QString mode)> copyEntity;
    // Opens the destination with the copied item selected; throws its failure.
    std::function<QCoro::Task<void>(CopyTarget target, QString name)> openDestination;
    // A surgeon photo for the conflict cards: a cloud object (through a signed address), else a local
    // file; a null pixmap when it cannot be shown.
    std::function<QCoro::Task<QPixmap>(QString storagePath, QString localPath)> photo;
};

struct CopyModalProps {
    QString kind = QStringLiteral("procedure"); // "procedure" or "surgeon"
    QString id;
    QString name;
    QList<CopyTarget> targets;
    bool inProgram = false; // opened in a program: "Copy to my vault"
    std::function<void()> onClose;
};

class CopyToScopeModal : public QObject {
    Q_OBJECT
public:
    enum Screen { First, Conflict, Result };

    // Opens over window; deletes itself when closed.
    CopyToScopeModal(QWidget *window, CopyModalProps props, CopyModalPorts ports);
    ~CopyToScopeModal() override;

    void close();
    widgets::DialogShell *frame() const { return shell_; }
    Screen screen() const;
    QString errorText() const;
    bool busy() const;

signals:
    // Every time an asynchronous step settled and the screen was drawn again.
    void settled();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
    QPointer<widgets::DialogShell> shell_;
};

} // namespace bc::workspaces
