// The root's hooks for tests: every required one plugged and quiet. Nothing waits to be sent on close,
// no tour is due, no update is found, no release is unseen and no program procedure has a known last
// editor; a theme is applied to the application as a whole, and the open card is published directly.
// A test sets its own where it watches one.
#pragma once

#include "core/theme.h"
#include "shell/ui/app.h"
#include "workspaces/presence.h"

#include <QApplication>

namespace bc::test {

inline shell::AppHooks testAppHooks(store::StoreServices &services, bool demo = false)
{
    shell::AppHooks h;
    h.demo = demo;
    h.hasStarterCards = [] { return false; };
    h.applyTheme = [](theme::Mode mode) {
        theme::setCurrentMode(mode);
        QApplication::setPalette(theme::palette(mode));
        qApp->setStyleSheet(theme::styleSheet(mode));
    };
    h.catalogueReadyChanged = [](bool) {};
    h.publishEditing = workspaces::editingPublisher(services);
    h.flushCloud = [](std::function<void()> done) { done(); };
    h.syncCustomLinks = [](const QString &) {};
    h.shouldShowTour = [] { return false; };
    h.showTour = [] {};
    h.procedureEditor = [](const QString &, const QString &, std::function<void(std::optional<workspaces::ProcedureEditor>)> done) {
        done(std::nullopt);
    };
    h.checkForUpdate = [](std::function<void(bool)> done) { done(false); };
    h.showUpdateOffer = [] {};
    h.unseenReleases = [] { return QStringList(); };
    h.showWhatsNew = [](const QStringList &) {};
    h.markReleasesSeen = [] {};
    return h;
}

} // namespace bc::test
