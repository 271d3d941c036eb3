// A link that cannot be opened becomes a notice over the window, never an error thrown at the event
// loop: a refused address is named, one that no browser could open is shown with a Copy button.
#include "desktopHost.h"
#include "linkNotice.h"

#include "core/theme.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using bc::host::DesktopHost;
using bc::host::LinkNotice;

// Stands in for the browser: records what it was asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // The addresses are kept in call order, so comparing the whole list also catches a link that
    // was opened twice.
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// Qt Test runs each private slot as a test, with init() before it and cleanup() after it. Every
// test therefore gets a new window and host, and no notice is carried from one test to the next.
class LinkNoticeTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        window_ = std::make_unique<QWidget>();
        window_->resize(1024, 700);
        window_->show();
        host_ = std::make_unique<DesktopHost>(QStringList());
        // notice() searches only below window_, so the host must get this window as its dialog
        // parent for its notices to be found.
        host_->setDialogParent(window_.get());
    }
    void cleanup()
    {
        // URL handlers are process-wide. The test that expects no browser depends on https having
        // no handler left over from another test.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        // The host was given a raw pointer to the window, so it goes first and never outlives it.
        host_.reset();
        window_.reset();
    }

    void aLinkTheBrowserOpensShowsNoNotice()
    {
        UrlCatcher browser;
        // The slot is looked up by its name at run time, so renaming UrlCatcher::open() breaks
        // this without a compile error.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
        host_->openLink(QStringLiteral("https://example.org/signup"));
        // The handler is removed before the checks, because a failing QCOMPARE returns at once and
        // browser is a local object.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(browser.opened, QList<QUrl>({QUrl(QStringLiteral("https://example.org/signup"))}));
        QVERIFY(!notice());
    }

    void aLinkNoBrowserOpensShowsItsAddressToCopy()
    {
        // The offscreen platform has no browser to start.
        host_->openLink(QStringLiteral("https://example.org/signup"));
        LinkNotice *n = notice();
        QVERIFY(n);
        QVERIFY(n->copyButton());
        QCOMPARE(n->addressField()->text(), QStringLiteral("https://example.org/signup"));
    }

    void aRefusedLinkIsNamedWithoutACopyButton()
    {
        host_->openLink(QStringLiteral("javascript:alert(1)"));
        LinkNotice *n = notice();
        QVERIFY(n);
        QVERIFY(n->isVisible());
        QCOMPARE(n->addressField()->text(), QStringLiteral("javascript:alert(1)"));
        QVERIFY(!n->copyButton());
        QVERIFY(labelTexts(n).contains(QStringLiteral("Bramblecrest does not open this kind of address:")));
        n->closeButton()->click();
        // QTRY_VERIFY runs the event loop between its tries, so a notice that is deleted only
        // after the click returns still passes.
        QTRY_VERIFY(!notice());
    }

    void anAddressNoBrowserOpenedCanBeCopied()
    {
        // The notice is opened directly, with the reason given, so this test does not depend on
        // how the host tries to start a browser.
        auto *n = LinkNotice::open(window_.get(), QStringLiteral("http://127.0.0.1:5/signup"), LinkNotice::Reason::NoBrowser);
        QVERIFY(n->copyButton());
        QVERIFY(n->addressField()->isReadOnly());
        QCOMPARE(n->addressField()->text(), QStringLiteral("http://127.0.0.1:5/signup"));
        QVERIFY(labelTexts(n).contains(
            QStringLiteral("No web browser could be started on this computer. Copy the address and open it in a browser:")));
        // With the clipboard emptied first, the address found there can only come from the click.
        QApplication::clipboard()->clear();
        n->copyButton()->click();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1:5/signup"));
        QCOMPARE(n->copyButton()->text(), QStringLiteral("Copied ✓"));
        QVERIFY(n->isVisible()); // copying leaves the notice open until it is closed
        QTest::keyClick(n, Qt::Key_Escape);
        QTRY_VERIFY(!notice());
    }

    void theNoticeInBothThemes()
    {
        for (const auto mode : {bc::theme::Mode::Light, bc::theme::Mode::Dark}) {
            bc::theme::setCurrentMode(mode);
            QApplication::setPalette(bc::theme::palette(mode));
            qApp->setStyleSheet(bc::theme::styleSheet(mode));
            window_->setPalette(bc::theme::palette(mode));
            auto *n = LinkNotice::open(window_.get(), QStringLiteral("http://127.0.0.1:54321/signup"), LinkNotice::Reason::NoBrowser);
            // Pending layout and paint events are handled first, so the picture shows the finished
            // notice in the new theme.
            QCoreApplication::processEvents();
            const QString name = mode == bc::theme::Mode::Light ? QStringLiteral("link-notice-light") : QStringLiteral("link-notice-dark");
            QVERIFY(!bc::test::grabToPng(window_.get(), name).isEmpty());
            // Deleted at once and not just closed, so the dark picture does not show the light
            // notice as well.
            delete n;
        }
        // The mode and the style sheet belong to the whole process and would otherwise outlast
        // this test's window.
        bc::theme::setCurrentMode(bc::theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }

private:
    // Searches all levels below the window and gives null when no notice is there, which the tests
    // use to check that one has gone.
    LinkNotice *notice() const { return window_->findChild<LinkNotice *>(); }
    static QStringList labelTexts(QWidget *w)
    {
        QStringList out;
        for (QLabel *l : w->findChildren<QLabel *>())
            out << l->text();
        return out;
    }

    std::unique_ptr<QWidget> window_;
    std::unique_ptr<DesktopHost> host_;
};

BC_QTEST_MAIN(LinkNoticeTest)
#include "linkNoticeTest.moc"
