/*
 * Connects the programs and copy dialogs to the shell. Registration leaves callbacks in the screen
 * registry; when the shell runs one, it reads the state of that moment and builds a menu row, a
 * vault switcher or a dialog. The copy dialog gets its work as a set of functions bound to the
 * copy ports, while the programs dialog is one instance shared by the dialog request and the
 * switcher. The callbacks hold the actions by reference, so the actions must outlive the
 * registered callbacks.
 */
#include "workspaces/ui/workspacesScreens.h"

#include "shell/ui/screenRegistry.h"
#include "store/services.h"
#include "widgets/dialogShell.h"
#include "workspaces/ui/saveSharedCardDialog.h"
#include "workspaces/ui/vaultSwitcher.h"
#include "media/mediaStorage.h"
#include "media/offThread.h"
#include "store/startup.h"
#include "workspaces/copyPorts.h"
#include "workspaces/workspaceActions.h"
#include "workspaces/workspacesState.h"

#include <QPointer>

namespace bc::workspaces {

namespace {
// The dialog deletes itself when closed, which turns this QPointer null, so the next opening
// builds a new dialog instead of reaching a dead one.
QPointer<WorkspaceManageModal> &openModal()
{
    static QPointer<WorkspaceManageModal> open;
    return open;
}
} // namespace

WorkspaceManageModal *openManageModal(QWidget *window, store::Store &store, WorkspaceActions &actions, ManageHooks hooks)
{
    QPointer<WorkspaceManageModal> &open = openModal();
    // A dialog without a frame counts as closed and is replaced. When an open one is raised, the
    // window, store, actions and hooks of this call go unused.
    if (open && open->frame()) {
        open->frame()->raise();
        // An invite that arrived while the dialog is open fills its join form.
        if (const std::optional<QString> offered = actions.takeOfferedInvite()) {
            open->inviteField()->setText(*offered);
            open->selectTab(QStringLiteral("join"));
        }
        return open;
    }
    // A waiting invite is not taken on this path, so the actions still hold it while the new
    // dialog is constructed.
    open = new WorkspaceManageModal(window, store, actions, std::move(hooks));
    return open;
}

// Each function that needs the copy ports captures its own copy of p, so the returned ports do not
// depend on the caller's object.
CopyModalPorts copyModalPorts(CopyPorts p, store::AppLifecycle *lifecycle)
{
    CopyModalPorts m;
    m.publishableSurgeons = [p](QString id) { return publishableSurgeons(id, p); };
    m.inspectTarget = [p](CopyTarget t, QString name) {
        return media::awaitOffThread<db::PeekVaultResult>([p, t, name] { return inspectCopyTarget(t, name, p); });
    };
    m.inspectConflicts = [p](CopyTarget t, QString id, QString name, QStringList ids) {
        return inspectSurgeonConflicts(t, id, name, ids, p);
    };
    m.copyProcedure = [p](QString id, CopyTarget t, std::optional<QStringList> ids, QString mode,
                          std::optional<QHash<QString, formats::SurgeonChoice>> choices) {
        return copyProcedureToScope(id, t, ids, mode, choices, p);
    };
    m.copyEntity = [p](QString kind, QString id, CopyTarget t, QString mode) { return copyEntityToScope(kind, id, t, mode, p); };
    // A coroutine lambda keeps its captures in the closure, not in its own frame. Since lifecycle
    // is read after the await, the ports object holding this function must live until the task has
    // finished.
    m.openDestination = [p, lifecycle](CopyTarget t, QString name) -> QCoro::Task<void> {
        QCoro::Task<store::OptText> opening = openCopyDestination(t, name, p);
        const store::OptText id = co_await opening;
        // Without an id or a lifecycle the current selection stays as it was.
        if (id && lifecycle)
            lifecycle->setSelectedProc(*id);
    };
    // The storage path wins over the local one: with both given, a failed download does not fall
    // back to the local file. No path, no data or undecodable data gives a null pixmap.
    m.photo = [](QString storage, QString local) -> QCoro::Task<QPixmap> {
        QPixmap px;
        if (!storage.isEmpty()) {
            QCoro::Task<std::optional<QByteArray>> fetching = media::downloadFromStorage(storage);
            if (const std::optional<QByteArray> bytes = co_await fetching)
                px.loadFromData(*bytes);
        } else if (!local.isEmpty()) {
            QCoro::Task<std::optional<QString>> reading = media::readFileAsBase64(local);
            if (const std::optional<QString> data = co_await reading)
                px.loadFromData(QByteArray::fromBase64(data->toLatin1()));
        }
        co_return px;
    };
    return m;
}

namespace {

// The "Publish to Program…" / "Copy to my vault…" row of an item, none without a target.
std::optional<shell::MenuEntry> copyMenuEntry(const shell::ScreenContext &c, const std::function<CopyPorts()> &copyPorts, const QString &kind,
                                              const QString &id, const QString &name)
{
    // Targets, label and direction are fixed when the row is built; the copy ports are fetched
    // when it is clicked. A vault switch between the two therefore does not change the targets
    // already listed.
    const store::StoreState &s = c.services.state();
    const QList<CopyTarget> targets = copyTargets(s);
    if (targets.isEmpty() || !c.window)
        return std::nullopt;
    const bool inProgram = s.activeScope == QLatin1String("workspace");
    QPointer<QWidget> window = c.window;
    store::AppLifecycle *lifecycle = c.lifecycle;
    shell::MenuEntry entry;
    entry.label = inProgram ? QStringLiteral("Copy to my vault…") : QStringLiteral("Publish to Program…");
    // The window may be destroyed while the menu entry is still held, so it is tracked by a
    // QPointer and checked again on the click.
    entry.run = [window, lifecycle, copyPorts, kind, id, name, targets, inProgram] {
        if (!window)
            return;
        CopyModalProps props;
        props.kind = kind;
        props.id = id;
        props.name = name;
        props.targets = targets;
        props.inProgram = inProgram;
        new CopyToScopeModal(window->window(), props, copyModalPorts(copyPorts(), lifecycle));
    };
    return entry;
}

} // namespace

void registerScreens(shell::ScreenRegistry &screens, WorkspaceActions &actions, ManageHooks hooks, std::function<CopyPorts()> copyPorts)
{
    if (copyPorts) {
        screens.setProcedureMenuEntry([copyPorts](const shell::ScreenContext &c, const QString &procedureId) -> std::optional<shell::MenuEntry> {
            // Stays empty when the procedure is not in the list; the row is still offered, with an
            // empty name.
            QString name;
            for (const auto &p : *c.services.state().procedures)
                if (p->id == procedureId)
                    name = p->name;
            return copyMenuEntry(c, copyPorts, QStringLiteral("procedure"), procedureId, name);
        });
        screens.setEntityMenuEntry([copyPorts](const shell::ScreenContext &c, const QString &kind, const QString &id, const QString &name) {
            return copyMenuEntry(c, copyPorts, kind, id, name);
        });
    }
    screens.addDialog(QString::fromLatin1(shell::dialogIds::sharedPrograms),
                      [&actions, hooks](const shell::ScreenContext &c, const shell::DialogRequest &) {
                          if (c.window)
                              openManageModal(c.window->window(), c.services.store, actions, hooks);
                      });
    // The context is valid for the duration of this call, so the click handler takes the window
    // and the store out of it rather than capturing c itself. The window is checked at the click;
    // the store is a plain pointer and must outlive the switcher.
    screens.setVaultSwitcher([&actions, hooks](const shell::ScreenContext &c) -> QWidget * {
        QPointer<QWidget> window = c.window;
        store::Store *store = &c.services.store;
        return new VaultSwitcher(c.services.store, actions, [window, store, &actions, hooks] {
            if (window)
                openManageModal(window->window(), *store, actions, hooks);
        });
    });
}

void registerReceiveScreens(shell::ScreenRegistry &screens, ReceiveShareActions &actions)
{
    screens.addGate(shell::Gate::PendingShare, [&actions](const shell::ScreenContext &) -> QWidget * { return new SaveSharedCardDialog(actions); });
}

} // namespace bc::workspaces
