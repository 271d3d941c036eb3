// A sidebar on a real vault in a window: two specialties (Knee with three procedures, Hip with one),
// two surgeons, the fake clock and scripted dialogs.
#pragma once

#include "support/storePorts.h"
#include "core/clock.h"
#include "core/theme.h"
#include "db/catalogueRepo.h"
#include "db/query.h"
#include "catalogue/searchActions.h"
#include "db/vault.h"
#include "shell/ui/app.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/procedureTree.h"
#include "shell/ui/sidebarDialogs.h"
#include "shell/ui/sidebar.h"
#include "store/scriptedDialogs.h"
#include "store/services.h"
#include "support/testUtil.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTest>
#include <memory>

namespace bc::test {

// Builds a signed-in or signed-out sidebar over a vault filled with known rows, and takes it down
// again in a fixed order. Tests act on the widgets or on services and then read the store through
// state() or the vault through the db functions. The vault is opened for this user id, and the
// signed-in user carries the same one. The constructor writes the vault first and then loads the
// store from it, so both start out agreeing; rows written straight to the vault afterwards are not
// copied into the store here.
inline const QString kSidebarUser = QStringLiteral("bbbbbbbb-2222-4222-8222-222222222222");

class SidebarRig {
public:
    // A signed-out rig leaves out the user and the authenticated flag; vault, lists and window are
    // the same.
    explicit SidebarRig(bool signedIn = true)
    {
        // Installed before the vault is opened, so that the setup below already runs on the fake
        // clock.
        setClock(&clock);
        db::initDB({db::kScopePersonal, {}, kSidebarUser});
        db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 10});
        db::createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 20});
        db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("Total Knee Arthroplasty"), {}});
        db::createProcedure({QStringLiteral("uka"), QStringLiteral("knee"), QStringLiteral("Unicompartmental Knee Arthroplasty"), {}});
        db::createProcedure({QStringLiteral("pfa"), QStringLiteral("knee"), QStringLiteral("Patellofemoral Arthroplasty"), {}});
        db::createProcedure({QStringLiteral("thr"), QStringLiteral("hip"), QStringLiteral("Total Hip Arthroplasty"), {}});
        // The orders are spaced by ten and run separately in each specialty, so thr starts at 10
        // again. Tests rely on these numbers to see which rows a drop changed.
        db::batchUpdateProcedureSortOrder({{QStringLiteral("tka"), 10}, {QStringLiteral("uka"), 20}, {QStringLiteral("pfa"), 30},
                                           {QStringLiteral("thr"), 10}});
        db::createSurgeon({QStringLiteral("dr_a"), QStringLiteral("Dr. Ada Alder")});
        store::StoreState initial;
        if (signedIn) {
            initial.authUser = store::makeRec(store::AuthUser{kSidebarUser, QStringLiteral("ada@example.org"),
                                                              QStringLiteral("Ada Alder"), QStringLiteral("Attending surgeon")});
            initial.isAuthenticated = true;
        }
        initial.selectedProcId = std::nullopt;
        initial.activeSurgeonId = QStringLiteral("dr_a");
        // Read back from the vault, so these lines must follow the inserts and the sort orders
        // above.
        initial.subspecialties = listOf(db::getSubspecialties());
        initial.procedures = listOf(db::getProcedures());
        initial.surgeons = listOf(db::getSurgeons());
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
        search = std::make_unique<catalogue::SearchActions>(*services);
        window = std::make_unique<QWidget>();
        window->resize(1100, 760);
        auto *row = new QHBoxLayout(window.get());
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        // The window is the parent and deletes the sidebar; the member is a plain pointer that
        // ends with the window.
        sidebar = new shell::Sidebar(shell::sidebarGroups(*services, *search), window.get());
        row->addWidget(sidebar);
        auto *main = new QWidget(window.get());
        main->setObjectName(QStringLiteral("mainArea"));
        row->addWidget(main, 1);
        window->show();
        window->activateWindow();
        // Only waits: the rig runs on when activation times out, as the card screen harness does.
        (void)QTest::qWaitForWindowActive(window.get());
    }
    ~SidebarRig()
    {
        // The widgets go first because they were built on the services and the search, then the
        // search, which was built on the services. The vaults close once nothing above uses them.
        // The clock is reset last, before the member it points to is destroyed.
        window.reset();
        search.reset();
        services.reset();
        db::closeAllVaults();
        setClock(nullptr);
    }

    // Copies each row into a record of its own and keeps the order of the query.
    template <class T> static store::List<T> listOf(const QList<T> &rows)
    {
        std::vector<store::Rec<T>> out;
        for (const T &r : rows)
            out.push_back(store::makeRec(r));
        return store::makeList(std::move(out));
    }

    const store::StoreState &state() const { return services->state(); }
    shell::ProcedureTree *tree() const { return sidebar->tree(); }
    // In viewport coordinates, which is what the mouse and drag events sent to the viewport
    // expect.
    QRect rowRect(const QModelIndex &index) const { return tree()->visualRect(index); }
    QModelIndex procedureRow(const QString &id) const { return tree()->treeModel()->findProcedure(id); }
    QModelIndex specialtyRow(const QString &id) const { return tree()->treeModel()->findSpecialty(id); }
    // Opens the specialty's group in the tree.
    void open(const QString &specialty) { services->nav.toggleSpecialty(specialty); }

    // The menu of a tree row, opened by a right click.
    shell::ContextMenu *rightClick(const QModelIndex &index)
    {
        const QPoint at = rowRect(index).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree()->viewport()->mapToGlobal(at));
        // sendEvent returns after the event is handled, so a menu opened by it can be looked up at
        // once. The result is null if none opened.
        QApplication::sendEvent(tree()->viewport(), &event);
        return window->findChild<shell::ContextMenu *>();
    }
    // The open sidebar dialog of that name.
    template <class T> T *dialog(const QString &name) const
    {
        // A closed dialog can still be a child of the window, so it is skipped by its closed flag.
        for (T *d : window->findChildren<T *>())
            if (d->property("dialogName").toString() == name && !d->isClosed())
                return d;
        return nullptr;
    }
    static QPushButton *menuRow(shell::ContextMenu *menu, const QString &label)
    {
        for (QPushButton *b : menu->actionButtons())
            if (b->accessibleName() == label)
                return b;
        return nullptr;
    }
    // Lists the direct child rows alone, with "---" for a separator, so one comparison covers
    // labels, order and dividers.
    static QStringList menuLabels(shell::ContextMenu *menu)
    {
        QStringList out;
        for (QWidget *w : menu->findChildren<QWidget *>(QStringLiteral("menuRow"), Qt::FindDirectChildrenOnly))
            out << (w->property("separator").toBool() ? QStringLiteral("---") : w->accessibleName());
        return out;
    }

    // Declared first and therefore destroyed last, after the services and the window that were
    // used with it.
    TempAppData appData;
    FakeClock clock{1'700'000'000'000};
    ScriptedDialogs dialogs;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<catalogue::SearchActions> search;
    std::unique_ptr<QWidget> window;
    shell::Sidebar *sidebar = nullptr;
};

} // namespace bc::test
