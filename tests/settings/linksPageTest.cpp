// The Links page over a scripted links model: the add form and its keys, removing a built-in link and
// one's own with their questions, the section of this computer's links and its claim, the refresh on
// each trigger (a pull's notice, the window's focus, another account) and a sync of an account that is
// no longer signed in; opening and icons of a bare domain; grabs in both themes and two sizes.
#include "support/storePorts.h"
#include "support/qtestRegistry.h"

#include "core/config.h"
#include "core/theme.h"
#include "settings/linksActions.h"
#include "settings/ui/linksPage.h"
#include "widgets/themedStyle.h"
#include "store/scriptedDialogs.h"
#include "store/services.h"
#include "support/grab.h"
#include "support/testUtil.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

using namespace bc;
using namespace bc::settings;

class SyncGate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

namespace {

// The links of each account on this device and in the cloud.
struct FakeModel {
    QHash<QString, LinksView> device; // by account ("" signed out)
    QHash<QString, LinksView> cloud;  // by account
    bool offline = false;
    SyncGate *gate = nullptr; // set: syncs wait until it opens
    QStringList calls;
    std::function<void()> listener;
    int next = 1;

    LinksView &local(const std::optional<QString> &account)
    {
        LinksView &v = device[account.value_or(QString())];
        v.mode = account ? QStringLiteral("account") : QStringLiteral("device");
        return v;
    }
    LinksModelPorts ports()
    {
        LinksModelPorts p;
        p.read = [this](const std::optional<QString> &a) { return local(a); };
        p.sync = [this](QString account, bool claim) -> QCoro::Task<LinksView> {
            calls << QStringLiteral("sync:%1%2").arg(account, claim ? ":claim" : "");
            if (gate)
                co_await qCoro(gate, &SyncGate::opened);
            LinksView &mine = local(account);
            if (offline) {
                LinksView v = mine;
                v.offline = true;
                co_return v;
            }
            LinksView &theirs = cloud[account];
            for (const Link &l : mine.links)
                if (!theirs.links.contains(l))
                    theirs.links << l;
            for (const QString &h : mine.hidden)
                if (!theirs.hidden.contains(h))
                    theirs.hidden << h;
            if (claim) {
                theirs.links << mine.deviceOnly;
                mine.deviceOnly.clear();
            }
            theirs.mode = QStringLiteral("account");
            theirs.deviceOnly = mine.deviceOnly;
            mine = theirs;
            co_return LinksView(theirs); // a copy: the task moves from what it is given
        };
        p.add = [this](const std::optional<QString> &a, const QString &label, const QString &url) {
            calls << QStringLiteral("add:%1|%2").arg(label, url);
            local(a).links << Link{QStringLiteral("link_%1").arg(next++), label, url};
        };
        p.remove = [this](const std::optional<QString> &a, const QString &id) {
            calls << QStringLiteral("remove:") + id;
            LinksView &v = local(a);
            for (QList<Link> *list : {&v.links, &v.deviceOnly})
                list->removeIf([&](const Link &l) { return l.id == id; });
            if (a)
                cloud[*a].links.removeIf([&](const Link &l) { return l.id == id; });
        };
        p.hide = [this](const std::optional<QString> &a, const QString &id) {
            calls << QStringLiteral("hide:") + id;
            local(a).hidden << id;
        };
        p.onChanged = [this](std::function<void()> l) {
            listener = std::move(l);
            return std::function<void()>([this] { listener = {}; });
        };
        return p;
    }
};

struct Rig {
    explicit Rig(std::optional<QString> account = std::nullopt)
    {
        setConfigOverride(cfg::faviconUrl, QStringLiteral("http://127.0.0.1:9/favicons"));
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        signIn(account);
        actions = std::make_unique<LinksActions>(*services, model.ports(), [this](QString address) -> QCoro::Task<QByteArray> {
            fetched << address;
            co_return address.contains(QLatin1String("example.org")) ? test::pngBytes(QSize(32, 32), Qt::darkGreen) : QByteArray();
        });
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
    }
    ~Rig()
    {
        window.reset();
        actions.reset();
        services.reset();
        setConfigOverride(cfg::faviconUrl, QString());
    }
    void signIn(const std::optional<QString> &account)
    {
        services->store.set([&](store::StoreState &s) {
            s.authUser = account ? store::makeRec(store::AuthUser{*account, "a@b.c", "A", "Attending"}) : store::Rec<store::AuthUser>();
        });
    }
    LinksPage *open()
    {
        auto *col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        page = new LinksPage(services->store, *actions);
        col->addWidget(page);
        window->show();
        return page;
    }

    FakeModel model;
    test::ScriptedDialogs dialogs;
    QStringList fetched;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<LinksActions> actions;
    std::unique_ptr<QWidget> window;
    LinksPage *page = nullptr;
};

// The program's theme applied to a window without the root (the root does this on a theme switch).
void applyTheme(QWidget *window, theme::Mode mode)
{
    theme::setCurrentMode(mode);
    QApplication::setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
    widgets::restyleThemed(window);
    QApplication::processEvents();
}

const QString kReference = QStringLiteral("Reference");
const QString kMine = QStringLiteral("My Links");
const QString kDevice = QStringLiteral("On this computer only");

} // namespace

class LinksPageTest : public QObject {
    Q_OBJECT
private slots:
    // The form: blank boxes keep Save off, Enter saves both texts trimmed, Escape and Cancel empty it.
    void addFormSavesTrimmedAndCancels()
    {
        Rig rig;
        auto *page = rig.open();
        QCOMPARE(page->rowLabels(kReference), (QStringList{"ABOS KSB", "ResStudy", "Orthobullets"}));
        QVERIFY(page->texts().contains(QStringLiteral("No custom links yet — click \"Add Link\" above to add one.")));
        QVERIFY(page->texts().contains(QStringLiteral("Quick access to the sites you use most. Click \"Open\" to launch a link in your browser.")));
        QVERIFY(!page->addForm()->isVisible());
        QTest::mouseClick(page->addButton(), Qt::LeftButton);
        QVERIFY(page->addForm()->isVisible());
        QTRY_VERIFY(page->labelEdit()->hasFocus());
        const QList<std::pair<QString, QString>> blanks = {{"", ""}, {"   ", "example.org"}, {"Wiki", "  "}};
        for (const auto &[label, url] : blanks) {
            page->labelEdit()->setText(label);
            page->urlEdit()->setText(url);
            QVERIFY2(!page->saveButton()->isEnabled(), qPrintable(label + "|" + url));
            QTest::keyClick(page->urlEdit(), Qt::Key_Return);
        }
        QVERIFY(rig.model.calls.filter("add:").isEmpty());
        page->labelEdit()->setText(QStringLiteral("  Journal Club "));
        page->urlEdit()->setText(QStringLiteral(" example.org/club "));
        QVERIFY(page->saveButton()->isEnabled());
        QTest::keyClick(page->urlEdit(), Qt::Key_Return);
        QCOMPARE(rig.model.calls.filter("add:"), QStringList{"add:Journal Club|example.org/club"});
        QVERIFY(!page->addForm()->isVisible());
        QVERIFY(page->labelEdit()->text().isEmpty());
        QCOMPARE(page->rowLabels(kMine), QStringList{"Journal Club"});

        QTest::mouseClick(page->addButton(), Qt::LeftButton);
        page->labelEdit()->setText(QStringLiteral("Half typed"));
        QTest::keyClick(page->labelEdit(), Qt::Key_Escape);
        QVERIFY(!page->addForm()->isVisible());
        QVERIFY(page->labelEdit()->text().isEmpty());
        QTest::mouseClick(page->addButton(), Qt::LeftButton);
        page->urlEdit()->setText(QStringLiteral("x.org"));
        QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
        QVERIFY(!page->addForm()->isVisible());
        QVERIFY(page->urlEdit()->text().isEmpty());
        QCOMPARE(rig.model.calls.filter("add:").size(), 1);
    }

    // Removing asks first; "no" changes nothing; all three built-in links hidden gives its line, and the
    // account's other devices keep them hidden after their sync.
    void removingAsksAndHidesBuiltInLinks()
    {
        Rig rig(QStringLiteral("acct-1"));
        rig.model.device["acct-1"].links << Link{"link_1", "Wiki", "example.org"};
        auto *page = rig.open();
        QTRY_VERIFY(rig.model.calls.contains("sync:acct-1"));

        rig.dialogs.answers = {false};
        page->rowButton(kReference, "ABOS KSB", "Remove link")->click();
        QTRY_COMPARE(rig.dialogs.calls.size(), 1);
        QCOMPARE(rig.dialogs.calls.first(), QStringLiteral("confirm|Confirm|Remove \"ABOS KSB\" from your links?"));
        QVERIFY(rig.model.calls.filter("hide:").isEmpty());
        QCOMPARE(page->rowLabels(kReference).size(), 3);

        for (const char *label : {"ABOS KSB", "ResStudy", "Orthobullets"}) {
            rig.dialogs.answers = {true};
            QPushButton *remove = page->rowButton(kReference, label, "Remove link");
            QVERIFY(remove);
            remove->click();
            QTRY_VERIFY(!page->rowLabels(kReference).contains(label));
        }
        QCOMPARE(rig.model.calls.filter("hide:"), (QStringList{"hide:default_abos", "hide:default_resstudy", "hide:default_orthobullets"}));
        QVERIFY(page->texts().contains(QStringLiteral("You've removed all reference links.")));
        // The account's other device: its next sync brings the hidden ids.
        QTRY_COMPARE(rig.model.cloud["acct-1"].hidden.size(), 3);
        rig.model.device["acct-1"] = {};
        page->refresh();
        QTRY_VERIFY(page->texts().contains(QStringLiteral("You've removed all reference links.")));

        rig.dialogs.calls.clear();
        rig.dialogs.answers = {true};
        page->rowButton(kMine, "Wiki", "Remove link")->click();
        QTRY_VERIFY(page->rowLabels(kMine).isEmpty());
        QCOMPARE(rig.dialogs.calls, QStringList{"confirm|Confirm|Delete link \"Wiki\"?"});
        QCOMPARE(rig.model.calls.filter("remove:"), QStringList{"remove:link_1"});
    }

    // This computer's links: shown only to a signed-in account; a claim that cannot reach the account
    // says so under the button (cleared at the next press); one that can moves them into "My Links".
    void deviceOnlyLinksAndTheirClaim()
    {
        {
            Rig signedOut;
            signedOut.model.device[""].deviceOnly << Link{"link_9", "Old", "old.example"};
            auto *page = signedOut.open();
            QVERIFY(!page->section(kDevice));
            QVERIFY(signedOut.model.calls.filter("sync").isEmpty());
        }
        Rig rig(QStringLiteral("acct-1"));
        rig.model.device["acct-1"].deviceOnly << Link{"link_9", "Old", "old.example"};
        auto *page = rig.open();
        QTRY_VERIFY(page->section(kDevice));
        QCOMPARE(page->rowLabels(kDevice), QStringList{"Old"});
        QVERIFY(page->texts().contains(QStringLiteral(
            "These links were saved on this computer before links followed your account, and more than one account has used this "
            "computer. Add them to your account to see them on your other devices.")));
        const QString failed = QStringLiteral("Could not reach your account. Try again when you are online.");
        QVERIFY(!page->texts().contains(failed));
        rig.model.offline = true;
        page->claimButton()->click();
        QTRY_VERIFY(page->texts().contains(failed));
        QVERIFY(rig.model.calls.contains("sync:acct-1:claim"));
        rig.model.offline = false;
        page->claimButton()->click();
        QTRY_VERIFY(!page->section(kDevice));
        QCOMPARE(page->rowLabels(kMine), QStringList{"Old"});
        QVERIFY(!page->texts().contains(failed));
    }

    // The refresh triggers: a pull's notice, the window regaining focus and another account; a sync of
    // the account that was signed out meanwhile never shows.
    void refreshFollowsItsTriggersAndNeverShowsAnotherAccount()
    {
        Rig rig(QStringLiteral("acct-1"));
        auto *page = rig.open();
        QTRY_COMPARE(rig.model.calls.filter("sync").size(), 1);
        QVERIFY(rig.model.listener);

        rig.model.cloud["acct-1"].links << Link{"link_5", "From laptop", "laptop.example"};
        rig.model.listener();
        QTRY_COMPARE(page->rowLabels(kMine), QStringList{"From laptop"});

        rig.model.cloud["acct-1"].links << Link{"link_6", "Second", "second.example"};
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(rig.window.get(), &activate);
        QTRY_COMPARE(page->rowLabels(kMine), (QStringList{"From laptop", "Second"}));

        // A slow sync of acct-1 ends after acct-2 signed in: acct-2's links stay on the page.
        SyncGate gate;
        rig.model.gate = &gate;
        rig.model.cloud["acct-1"].links << Link{"link_7", "Late", "late.example"};
        page->refresh();
        rig.model.device["acct-2"].links << Link{"link_8", "Theirs", "theirs.example"};
        rig.signIn(QStringLiteral("acct-2"));
        QCOMPARE(page->rowLabels(kMine), QStringList{"Theirs"});
        rig.model.gate = nullptr;
        emit gate.opened();
        QTest::qWait(20);
        QTRY_COMPARE(page->rowLabels(kMine), QStringList{"Theirs"});

        delete page;
        QVERIFY(!rig.model.listener);
    }

    // A bare domain: its icon from the favicon service by host name, opened with https:// in front; an
    // address of another scheme is never handed to the system.
    void bareDomainIconAndOpening()
    {
        Rig rig;
        rig.model.device[""].links << Link{"link_1", "Example", "example.org/page"} << Link{"link_2", "Script", "javascript:alert(1)"};
        auto *page = rig.open();
        QCOMPARE(linkIconAddress("example.org/page", "https://icons.example/s2"), QStringLiteral("https://icons.example/s2?domain=example.org&sz=32"));
        QVERIFY(!linkIconAddress("javascript:alert(1)", "https://icons.example/s2"));
        QVERIFY(!linkIconAddress("example.org", ""));
        QTRY_VERIFY(rig.fetched.contains(QStringLiteral("http://127.0.0.1:9/favicons?domain=example.org&sz=32")));
        // Each row's buttons say which link they act on.
        QCOMPARE(page->rowButton(kMine, "Example", "Open link")->accessibleName(), QStringLiteral("Open link: Example"));
        QCOMPARE(page->rowButton(kMine, "Script", "Open link")->accessibleName(), QStringLiteral("Open link: Script"));
        page->rowButton(kMine, "Example", "Open link")->click();
        QCOMPARE(rig.dialogs.calls.last(), QStringLiteral("open|https://example.org/page"));
        page->rowButton(kMine, "Example", "Open Example")->click();
        QCOMPARE(rig.dialogs.calls.last(), QStringLiteral("open|https://example.org/page"));
        rig.dialogs.calls.clear();
        page->rowButton(kMine, "Script", "Open link")->click();
        QCOMPARE(rig.dialogs.calls.size(), 1);
        QVERIFY(rig.dialogs.calls.first().startsWith(QStringLiteral("message|")));
        QVERIFY(!rig.dialogs.calls.first().contains(QStringLiteral("open|")));
    }

    void grabs()
    {
        Rig rig(QStringLiteral("acct-1"));
        rig.model.device["acct-1"].links << Link{"link_1", "Example", "example.org/a/rather/long/path/that/keeps/going/and/going/on/and/on"}
                                         << Link{"link_2", "Hospital wiki", "wiki.hospital.example"};
        rig.model.device["acct-1"].deviceOnly << Link{"link_9", "Old bookmark", "old.example"};
        auto *page = rig.open();
        QTRY_VERIFY(page->section(kDevice));
        QTest::mouseClick(page->addButton(), Qt::LeftButton);
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            applyTheme(rig.window.get(), mode);
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                rig.window->resize(size);
                QTest::qWait(30);
                test::grabToPng(rig.window.get(), QStringLiteral("links_page_%1_%2x%3")
                                                      .arg(mode == theme::Mode::Dark ? "dark" : "light")
                                                      .arg(size.width())
                                                      .arg(size.height()));
            }
        }
        applyTheme(rig.window.get(), theme::Mode::Light);
    }
};

BC_QTEST_MAIN(LinksPageTest)
#include "linksPageTest.moc"
