// The whole window on a seeded vault, as a person meets it: the real start-up (a remembered account),
// the main window with the root, grabs of the shell in light and dark, and a walk through the
// accessibility tree: the rail and the procedure list are found by name, a procedure is opened, the
// window is closed, and every control met on the way has a name.
#include "support/appHooks.h"
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "mainWindow.h"
#include "support/qtestRegistry.h"

#include "card/ui/cardScreen.h"
#include "card/ui/cardScreens.h"
#include "catalogue/searchActions.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/localStorage.h"
#include "db/catalogueRepo.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "media/moveActions.h"
#include "media/settingsMediaActions.h"
#include "shell/ui/app.h"
#include "shell/ui/sidebar.h"
#include "store/services.h"
#include "store/startup.h"
#include "support/fakePorts.h"
#include "support/grab.h"

#include <QAccessible>
#include <QApplication>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace bc;

namespace {

const QString kAccount = QStringLiteral("5b0c3a1e-2f4d-4c6b-9a8e-7d1f2e3c4b5a");

const QSet<QAccessible::Role> kControls = {
    QAccessible::PushButton, QAccessible::CheckBox,     QAccessible::RadioButton, QAccessible::ComboBox,
    QAccessible::EditableText, QAccessible::PageTab,    QAccessible::MenuItem,    QAccessible::SpinBox,
    QAccessible::Slider,     QAccessible::ListItem,     QAccessible::TreeItem,    QAccessible::Link,
    QAccessible::ButtonMenu, QAccessible::ButtonDropDown, QAccessible::Tree,      QAccessible::List,
};

void visit(QAccessibleInterface *node, const std::function<void(QAccessibleInterface *)> &fn, int depth = 0)
{
    if (!node || !node->isValid() || depth > 64 || node->state().invisible)
        return;
    fn(node);
    for (int i = 0; i < node->childCount(); ++i)
        visit(node->child(i), fn, depth + 1);
}

QAccessibleInterface *findNamed(QAccessibleInterface *root, const QString &name, const QSet<QAccessible::Role> &roles = {})
{
    QAccessibleInterface *found = nullptr;
    visit(root, [&](QAccessibleInterface *n) {
        if (!found && n->text(QAccessible::Name) == name && (roles.isEmpty() || roles.contains(n->role())))
            found = n;
    });
    return found;
}

// Every visible control under root, with an empty name listed as its role and object.
QStringList unnamedControls(QAccessibleInterface *root)
{
    QStringList out;
    visit(root, [&](QAccessibleInterface *n) {
        if (kControls.contains(n->role()) && n->text(QAccessible::Name).trimmed().isEmpty())
            out << QStringLiteral("role %1 %2").arg(int(n->role())).arg(n->object() ? n->object()->metaObject()->className() : "?");
    });
    return out;
}

} // namespace

class RootWalkTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(data_.isValid());
        setConfigOverride(cfg::dataDir, data_.path());
        db::initDB({db::kScopePersonal, {}, kAccount});
        db::setVaultKey(kAccount);
        db::waitForVaultKey();
        db::createSubspecialty({"knee", "Knee", 10});
        db::createSubspecialty({"hip", "Hip", 20});
        db::createProcedure({"tka", "knee", "Total Knee Arthroplasty", {}});
        db::createProcedure({"acl", "knee", "ACL Reconstruction", {}});
        db::createProcedure({"tha", "hip", "Total Hip Arthroplasty", {}});
        db::createSurgeon({"dr_a", "Avery"});
        db::closeAllVaults();
    }

    void cleanupTestCase() { db::closeAllVaults(); }

    void shellWalkAndGrabs()
    {
        test::FakeSession session;
        session.account = store::AccountInfo{kAccount, "walk@example.test", {}, {}, {}};
        session.signedIn = true;
        test::FakeCloudAccount account;
        account.profile = QJsonObject{{"name", "Avery Walker"}, {"role", "Attending"},
                                      {"terms_agreed_at", "2026-01-01T00:00:00Z"},
                                      {"disclaimer_agreed_at", "2026-01-01T00:00:00Z"},
                                      {"onboarded_at", "2026-01-01T00:00:00Z"}};
        store::StoreServices services{bc::test::testStorePorts()};
        catalogue::SearchActions search(services);
        media::SettingsMediaActions media(services);
        media::MoveActions move(services, media);
        store::LifecyclePorts ports = bc::test::testLifecyclePorts();
        ports.session = &session;
        ports.account = &account;
        store::AppLifecycle life(services, ports);
        host::MainWindow window(host::WindowConfig{});
        shell::AppHooks hooks = bc::test::testAppHooks(services);
        hooks.applyTheme = [&window](theme::Mode m) { window.setThemeMode(m); };
        shell::ScreenRegistry screens;
        card::registerScreens(screens, media, move);
        auto *root = new shell::App(services, search, &life, hooks, screens);
        window.setContent(root);
        window.setCloseGuard([root] { return root->handleCloseRequest(); });
        root->start();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(shell::gateName(root->gate()), QStringLiteral("shell"));
        QVERIFY(!services.state().procedures->empty());

        // The landing screen, then a card, in both themes.
        services.nav.setActiveNav("procedures");
        life.setSelectedProc(std::nullopt);
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            shell::switchTheme(mode);
            QApplication::processEvents();
            test::grabToPng(&window, mode == theme::Mode::Light ? "shell-landing-light" : "shell-landing-dark");
        }

        QAccessibleInterface *top = QAccessible::queryAccessibleInterface(&window);
        QVERIFY(top);
        QVERIFY2(findNamed(top, "Sidebar") || findNamed(top, "Procedures"), "the sidebar is not reachable by name");
        QStringList unnamed = unnamedControls(top);
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join("; ")));

        // Open a procedure from the procedure list by name, as a screen reader does: its group
        // first, then its row.
        QAccessibleInterface *tree = findNamed(top, "Procedures", {QAccessible::Tree});
        QVERIFY(tree);
        const auto toggle = [&](const QString &name) {
            QAccessibleInterface *row = findNamed(tree, name, {QAccessible::TreeItem, QAccessible::Cell});
            if (!row || !row->actionInterface())
                return false;
            row->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            return true;
        };
        if (!findNamed(tree, "ACL Reconstruction"))
            QVERIFY(toggle("Knee"));
        QTRY_VERIFY(findNamed(tree, "ACL Reconstruction"));
        // The list may be rebuilt between two steps (a reload after the start's pull): a row is
        // looked up again until it is there.
        QTRY_VERIFY(toggle("ACL Reconstruction"));
        QTRY_COMPARE(services.state().selectedProcId, QStringLiteral("acl"));
        QTRY_VERIFY(toggle("Total Knee Arthroplasty"));
        QTRY_COMPARE(services.state().selectedProcId, QStringLiteral("tka"));
        auto *content = root->findChild<QStackedWidget *>("shellContent");
        QVERIFY(content);
        QVERIFY(qobject_cast<card::CardScreen *>(content->currentWidget()));
        QVERIFY(findNamed(top, "Total Knee Arthroplasty", {QAccessible::PushButton}));
        QVERIFY(findNamed(top, "Add to favorites"));
        QVERIFY(findNamed(top, "More actions"));
        unnamed = unnamedControls(top);
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join("; ")));
        // Parts this program does not have leave no control behind that would do nothing.
        for (const char *absent : {"Search Everywhere", "AI", "Study", "OR Mode", "Settings", "Templates", "Links"})
            QVERIFY2(!findNamed(top, absent, {QAccessible::PushButton}), absent);
        auto *sidebar = root->findChild<shell::Sidebar *>();
        QVERIFY(sidebar);
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            shell::switchTheme(mode);
            for (const QSize size : {QSize(1024, 700), QSize(1400, 900), QSize(1920, 1080)}) {
                window.resize(size);
                QApplication::processEvents();
                QCOMPARE(sidebar->width(), shell::kSidebarWidth);
                // At the default window size every card tab is in view (once the tab row has been laid out).
                auto *cardScreen = qobject_cast<card::CardScreen *>(content->currentWidget());
                if (size.width() >= 1400)
                    QTRY_COMPARE(cardScreen->hiddenTabs(), QStringList());
                else
                    QTRY_VERIFY(!cardScreen->hiddenTabs().isEmpty());
                test::grabToPng(&window, QStringLiteral("shell-card-%1x%2-%3")
                                             .arg(size.width())
                                             .arg(size.height())
                                             .arg(mode == theme::Mode::Light ? "light" : "dark"));
            }
        }

        // Close: the window goes.
        QVERIFY(!window.close()); // held while the close sequence runs
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
        window.setCloseGuard({});
        delete window.takeCentralWidget();
    }

private:
    QTemporaryDir data_;
};

BC_QTEST_MAIN(RootWalkTest)
#include "rootWalkTest.moc"
