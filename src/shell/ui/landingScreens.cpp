/*
 * Connects the landing page, the favourites page and the first-case gate to the store services.
 * registerLandingScreens() only stores factories; the widgets are built when a factory is called
 * with a context. Both pages open a card through openCardFrom(), so selection and navigation
 * behave the same from either.
 */
#include "shell/ui/landingScreens.h"

#include "shell/ui/favoritesPage.h"
#include "shell/ui/procedureLanding.h"
#include "shell/ui/quickAddBar.h"
#include "store/services.h"
#include "store/startup.h"

namespace bc::shell {

// Selects first and navigates second within one attempt, so a selection that throws leaves the
// active screen as it was.
void openCardFrom(const ScreenContext &context, const QString &procId, const store::OptText &surgeonId)
{
    store::StoreServices &s = context.services;
    store::AppLifecycle *life = context.lifecycle;
    s.structure.attempt([&] {
        if (life) {
            life->setSelectedProc(procId, surgeonId);
        } else {
            // Without the start-up's life cycle (tests, tools): a plain selection.
            s.store.set([&](store::StoreState &st) {
                st.selectedProcId = procId;
                // Without a surgeon the plain selection keeps the activeSurgeonId already in the
                // store.
                if (surgeonId)
                    st.activeSurgeonId = surgeonId;
            });
        }
        s.nav.setActiveNav(QStringLiteral("procedures"));
    });
}

void registerLandingScreens(ScreenRegistry &screens, FirstCaseHooks firstCase)
{
    screens.addPage(ShellContent::Landing, [](const ScreenContext &c) -> QWidget * {
        LandingHooks hooks;
        // The hooks outlive this call, so they hold their own copy of the context instead of the
        // reference c.
        const ScreenContext context = c;
        hooks.open = [context](const QString &procId, const store::OptText &surgeonId) {
            openCardFrom(context, procId, surgeonId);
        };
        hooks.addFirstProcedure = [] { openQuickAdd(QStringLiteral("procedure")); };
        // Checked when the page is built, so the dialog has to be registered by then; otherwise
        // the hook stays empty.
        if (c.screens && c.screens->hasDialog(QString::fromLatin1(dialogIds::importOpReport)))
            hooks.importOpReport = [context] {
                context.screens->openDialog(QString::fromLatin1(dialogIds::importOpReport), context);
            };
        return new ProcedureLanding(c.services.store, c.services.nav, std::move(hooks));
    });
    screens.addPage(ShellContent::Favorites, [](const ScreenContext &c) -> QWidget * {
        const ScreenContext context = c;
        return new FavoritesPage(c.services.store, c.services.nav,
                                 [context](const QString &procId, const store::OptText &surgeonId) {
                                     openCardFrom(context, procId, surgeonId);
                                 });
    });
    screens.addGate(Gate::FirstCase, [firstCase](const ScreenContext &c) -> QWidget * {
        store::StoreServices &s = c.services;
        store::AppLifecycle *life = c.lifecycle;
        // Capturing s by reference refers to the services object itself, which must therefore
        // outlive the gate. Without a life cycle, finishing does nothing.
        return new FirstCase(firstCase, [&s, life] {
            if (life)
                s.structure.attempt([life] { life->finishFirstCase(); });
        });
    });
}

} // namespace bc::shell
