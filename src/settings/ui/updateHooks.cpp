/*
 * Connects the root's hooks to the update check, the update dialog and the release notes. A check
 * leaves its answer in an object shared with showUpdateOffer, which opens nothing until a check
 * has found a newer version. The root is asked for at each use, and the dialogs' callbacks guard
 * against its having gone since.
 */
#include "settings/ui/updateHooks.h"

#include "settings/ui/updatePrompt.h"
#include "settings/ui/whatsNewDialog.h"
#include "shell/ui/app.h"

#include <QPointer>

namespace bc::settings {

namespace {
// Stores the offer before calling done, so done may show it straight away. No answer, or one
// without a true "available", empties an earlier offer and reports false.
QCoro::Task<void> startUpCheck(std::shared_ptr<QJsonObject> offered, std::function<void(bool)> done)
{
    QCoro::Task<std::optional<QJsonObject>> checking = checkForUpdate();
    const std::optional<QJsonObject> answer = co_await checking;
    const bool available = answer && answer->value(QStringLiteral("available")).toBool();
    *offered = available ? *answer : QJsonObject();
    done(available);
}
} // namespace

void fillUpdateHooks(shell::AppHooks &hooks, std::function<shell::App *()> root, SeenVersionStore seen)
{
    // The offer found at the last check, shown when the root asks for it.
    auto offered = std::make_shared<QJsonObject>();
    hooks.checkForUpdate = [offered](std::function<void(bool)> done) {
        // Dropping the task does not cancel the check; the coroutine holds its own share of
        // offered.
        QCoro::Task<void> checking = startUpCheck(offered, std::move(done));
        Q_UNUSED(checking);
    };
    hooks.showUpdateOffer = [offered, root] {
        QPointer<shell::App> app = root ? root() : nullptr;
        if (!app || offered->isEmpty())
            return;
        UpdatePrompt::open(app->window(), *offered, [app] {
            if (app)
                app->dismissUpdateOffer();
        });
    };
    hooks.unseenReleases = [seen] {
        QStringList versions;
        for (const ReleaseEntry &e : unseenReleases(seen))
            versions << e.version;
        return versions;
    };
    hooks.showWhatsNew = [root](const QStringList &versions) {
        QPointer<shell::App> app = root ? root() : nullptr;
        if (!app)
            return;
        auto *dialog = WhatsNewDialog::open(app->window(), releasesWithVersions(versions), [app] {
            if (app)
                app->whatsNewClosed();
        });
        if (!dialog)
            app->whatsNewClosed(); // none of these versions is in the table: nothing to show
    };
    hooks.markReleasesSeen = [seen] { markReleasesSeen(seen); };
}

} // namespace bc::settings
