// A newcomer's first sign-in on an empty vault: the account form stands in front of the shell and
// keeps the keyboard; the procedure library offer waits for the shell and then shows once.
#include "support/authPorts.h"
#include "support/appHooks.h"
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "mainWindow.h"
#include "support/qtestRegistry.h"

#include "catalogue/searchActions.h"
#include "catalogue/ui/libraryOffer.h"
#include "core/config.h"
#include "db/vault.h"
#include "shell/ui/app.h"
#include "store/services.h"
#include "store/startup.h"
#include "support/fakePorts.h"
#include "sync/authActions.h"
#include "sync/ui/syncScreens.h"
#include "widgets/dialogShell.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace bc;

namespace {

// Runs the window, lifecycle and shell together over a fake session and cloud account, from the
// account gate to the open shell. The shell and the library offer are joined by a hook:
// catalogueReadyChanged passes its value to setPromptsSettled. The walk checks that no dialog
// appears behind the gate, completes the form, waits for the gate to change, declines the offer
// and then navigates away and back to see that it stays closed.
const QString kNewcomer = QStringLiteral("0c9e6a4d-1b7f-4e2a-8d3c-5f6a7b8c9d0e");

// Hidden matches are passed over, so null means either missing or not shown. The check for an
// "Error" label relies on this.
template <class W> W *named(QWidget *root, const QString &name)
{
    for (W *w : root->findChildren<W *>())
        if (w->accessibleName() == name && w->isVisible())
            return w;
    return nullptr;
}

QPushButton *button(QWidget *root, const QString &text)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->text() == text && b->isVisible())
            return b;
    return nullptr;
}

} // namespace

class LibraryOfferWalkTest : public QObject {
    Q_OBJECT
private slots:
    // The data directory has to be redirected before the walk builds its services, or the vault
    // would not land in the temporary folder.
    void initTestCase()
    {
        QVERIFY(data_.isValid());
        setConfigOverride(cfg::dataDir, data_.path());
    }

    // Vaults are closed while data_ still exists, since its folder is removed when the test object
    // is destroyed.
    void cleanupTestCase() { db::closeAllVaults(); }

    void offerWaitsForTheAccountFormThenShowsOnce()
    {
        test::FakeSession session;
        session.account = store::AccountInfo{kNewcomer, "newcomer@example.test", {}, {}, {}};
        session.signedIn = true;
        test::FakeCloudAccount account;
        account.profile = QJsonObject{}; // no name, role or agreements yet
        store::StoreServices services{bc::test::testStorePorts()};
        catalogue::SearchActions search(services);
        store::LifecyclePorts ports = bc::test::testLifecyclePorts();
        ports.session = &session;
        ports.account = &account;
        store::AppLifecycle life(services, ports);
        sync::AuthActions auth(services, life, bc::test::testAuthPorts());
        host::MainWindow window(host::WindowConfig{});
        // Declared ahead of the hooks because a lambda below captures it by reference.
        catalogue::LibraryPromptOffer offer(&window, services);
        shell::AppHooks hooks = bc::test::testAppHooks(services);
        hooks.applyTheme = [&window](theme::Mode m) { window.setThemeMode(m); };
        hooks.catalogueReadyChanged = [&offer](bool ready) { offer.setPromptsSettled(ready); };
        shell::ScreenRegistry screens;
        sync::registerScreens(screens, auth);
        auto *root = new shell::App(services, search, &life, hooks, screens);
        window.setContent(root);
        root->start();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(shell::gateName(root->gate()), QStringLiteral("account-completion"));
        QVERIFY(services.state().procedures->empty());
        // Every start-up prompt has had its turn; only the account form holds the offer back.
        QTRY_VERIFY(root->promptState().tourGateSettled && root->promptState().updateCheckDone);
        // Lets queued work run first, so an offer that was merely waiting in the event loop would
        // be caught by the next two checks.
        QApplication::processEvents();
        QVERIFY(!offer.prompt());
        QVERIFY(window.findChildren<widgets::DialogShell *>().isEmpty());

        // The form is filled from the keyboard.
        QWidget *form = root->gatePage(shell::Gate::AccountCompletion);
        for (const auto &[field, text] : {std::pair("First name", "Robin"), std::pair("Last name", "Hale")}) {
            auto *box = named<QLineEdit>(form, field);
            QVERIFY(box);
            box->clear();
            box->setFocus();
            QTRY_VERIFY(box->hasFocus());
            // Keys go to whichever widget has the focus, not straight to box, so anything that
            // takes the keyboard from the form makes the text comparison fail.
            QTest::keyClicks(QApplication::focusWidget(), text);
            QCOMPARE(box->text(), QString::fromLatin1(text));
        }
        auto *role = named<QComboBox>(form, "Role");
        QVERIFY(role);
        role->setFocus();
        QTRY_VERIFY(role->hasFocus());
        // Down moves the choice off the first entry, which is why the index must then be above 0.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QVERIFY2(role->currentIndex() > 0, "the role cannot be chosen");
        for (QCheckBox *box : form->findChildren<QCheckBox *>())
            box->setChecked(true);
        QPushButton *go = button(form, "Continue to Bramblecrest");
        QVERIFY(go);
        go->click();
        auto *error = named<QLabel>(form, "Error");
        // error is null when all went well, so the message has to test it before reading its text.
        QVERIFY2(!error, qPrintable(error ? error->text() : QString()));

        // Polled, because the gate may change only after the click has returned.
        QTRY_COMPARE(shell::gateName(root->gate()), QStringLiteral("shell"));
        QTRY_VERIFY(offer.prompt());
        QPointer<catalogue::ProcedureLibraryPrompt> prompt = offer.prompt();
        QCOMPARE(prompt->state(), catalogue::ProcedureLibraryPrompt::State::Ask);
        QVERIFY(prompt->shell()->isVisible());
        // The offer is the only dialog in the window, so nothing else opened along with it.
        QCOMPARE(window.findChildren<widgets::DialogShell *>().size(), 1);

        // Declined: it does not come back while the vault stays open.
        QTest::mouseClick(prompt->noButton(), Qt::LeftButton);
        QTRY_VERIFY(!offer.prompt());
        // Leaving the procedures page and coming back gives the offer a fresh occasion to appear.
        services.nav.setActiveNav("surgeons");
        services.nav.setActiveNav("procedures");
        QApplication::processEvents();
        QVERIFY(!offer.prompt());
        QVERIFY(window.findChildren<widgets::DialogShell *>().isEmpty());

        // takeCentralWidget hands the shell to the caller, who must delete it. Left in the window
        // it would outlive hooks and screens, which are declared after window and so are destroyed
        // first.
        delete window.takeCentralWidget();
    }

private:
    QTemporaryDir data_;
};

BC_QTEST_MAIN(LibraryOfferWalkTest)
#include "libraryOfferWalkTest.moc"
