/*
 * Drives the whole settings page over a store of its own and checks what a user would see: section
 * jumps, the sync switch, manual pulls, shared links, backup and restore, and grabs in both
 * themes. Harness builds the store and hands the page faked ports, which record what the page asks
 * for and answer from fields the test sets. Tests then press real buttons, found by their text,
 * and read the visible labels. Results that arrive later are waited for with the QTRY macros.
 * Theme, demo mode and host are shared by the whole process, so tests that change them put them
 * back.
 */
#include "support/storePorts.h"
#include "settings/settingsActions.h"
#include "settings/ui/settingsPage.h"
#include "settings/ui/whatsNewDialog.h"

#include "core/host.h"
#include "core/theme.h"
#include "db/catalogueRepo.h"
#include "demo/demoMode.h"
#include "db/vault.h"
#include "media/settingsMediaActions.h"
#include "media/settingsState.h"
#include "store/scriptedDialogs.h"
#include "store/services.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"
#include "support/testUtil.h"
#include "widgets/themedStyle.h"
#include "widgets/toggleSwitch.h"
#include "workspaces/shareStatus.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace bc;
using namespace bc::settings;

namespace {

// The signed-in account's id. The pull test expects it to reach the port unchanged, and the backup
// test opens the vault with it.
const QString kUser = QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111");

workspaces::ShareLinkEntry link(const QString &id, const QString &status, qint64 views, qint64 saves)
{
    workspaces::ShareLinkEntry e;
    e.id = id;
    e.procedureName = QStringLiteral("TKA ") + id;
    e.surgeonName = QStringLiteral("Dr. Reyes");
    e.status = status;
    e.views = views;
    e.saves = saves;
    // Noon UTC, so the day is January 5 whether it is read in UTC or in a zone less than twelve
    // hours away from it.
    e.expiresAt = QStringLiteral("2027-01-05T12:00:00Z");
    return e;
}

// The page over a store of its own, with share links, the pull and the diagnostics faked.
struct Harness {
    // Members are destroyed in reverse order of declaration, so the page goes before the actions,
    // media and services it refers to, and the temporary folder goes last. Keep that order when
    // adding a member.
    test::TempAppData appData;
    test::ScriptedDialogs dialogs;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<media::SettingsMediaActions> media;
    std::unique_ptr<SettingsActions> actions;
    std::unique_ptr<SettingsPage> page;
    QList<workspaces::ShareLinkEntry> links;
    // Ids the fake stop accepted. A call that fails through stopError is not recorded here.
    QStringList stopped;
    QStringList pulls;
    // The callback of the latest pull, kept so that the test decides when the pull ends. It is
    // empty until the page has asked for a pull.
    std::function<void()> finishPull;
    // While this is set, the fake stop throws it as an error; while it is empty, stopping
    // succeeds.
    std::optional<QString> stopError;
    int listCalls = 0;

    // By default a signed-in user with sync on and nothing shared. The state is filled in before
    // the services are made from it, and the ports before the actions are.
    explicit Harness(bool syncOn = true, workspaces::ShareStatus share = {})
    {
        store::StorePorts ports = bc::test::testStorePorts();
        ports.readCloudSyncSwitch = [] { return true; };
        ports.writeCloudSyncSwitch = [](bool on) { return on; };
        store::StoreState initial;
        initial.authUser = store::makeRec(store::AuthUser{kUser, QStringLiteral("surgeon@example.org"), QStringLiteral("A"), {}});
        initial.isAuthenticated = true;
        initial.cloudSyncEnabled = syncOn;
        store::setSlice<workspaces::ShareStatus>(initial, share);
        services = std::make_unique<store::StoreServices>(ports, initial);
        // Set once more after construction, because the switch port above answers true whatever
        // the test asked for. This way the store has the wanted value when the page is built.
        services->store.set([&](store::StoreState &st) { st.cloudSyncEnabled = syncOn; });
        media = std::make_unique<media::SettingsMediaActions>(*services);
        SettingsPorts p;
        p.listShareLinks = [this]() -> QCoro::Task<QList<workspaces::ShareLinkEntry>> {
            ++listCalls;
            co_return links;
        };
        // The error is thrown before the id is recorded. A successful stop returns only the id,
        // the new status and a date; the page has to update its own row from that.
        p.stopShareLink = [this](QString id) -> QCoro::Task<workspaces::StoppedLink> {
            if (stopError)
                throw bc::Error(*stopError);
            stopped << id;
            co_return workspaces::StoppedLink{id, QStringLiteral("stopped"), QStringLiteral("2026-12-18T00:00:00Z")};
        };
        // Does not call done, so the page stays in its pulling state until the test calls
        // finishPull.
        p.pullNow = [this](const QString &accountId, std::function<void()> done) {
            pulls << accountId;
            finishPull = std::move(done);
        };
        // Reports one line as soon as the page listens, and hands back an unsubscribe function
        // with nothing to undo.
        p.onRealtimeDiag = [](std::function<void(const QStringList &)> listener) {
            listener({QStringLiteral("Live connection: could not reach the server — refused")});
            return std::function<void()>([] {});
        };
        actions = std::make_unique<SettingsActions>(*services, p);
    }

    // Builds the page over the current store and returns it; the harness keeps ownership, and a
    // second call would replace the first page. Set links and the share status beforehand if the
    // page should start with them.
    SettingsPage *show(QSize size = {1024, 700})
    {
        const shell::ScreenContext context{*services};
        page = std::make_unique<SettingsPage>(context, SettingsGroups{services->store, services->scope, *media, *actions});
        page->resize(size);
        page->show();
        QCoreApplication::processEvents();
        return page.get();
    }

    // Goes through the store's set(), so a page already on show follows the change as it would in
    // the app.
    void setShare(workspaces::ShareStatus share)
    {
        services->store.set([&](store::StoreState &st) { store::setSlice<workspaces::ShareStatus>(st, share); });
    }
};

// The first button with exactly this text that is not hidden within root, or null. As the page
// changes its button texts and hides what does not apply, tests also use null as proof that an
// action is not offered.
QPushButton *button(QWidget *root, const QString &text)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->text() == text && b->isVisibleTo(root))
            return b;
    return nullptr;
}

// Texts of the visible labels with this object name. Hidden labels are left out, so an empty list
// means that nothing of the kind is on show.
QStringList labelTexts(QWidget *root, const QString &objectName)
{
    QStringList out;
    for (QLabel *l : root->findChildren<QLabel *>(objectName))
        if (l->isVisibleTo(root))
            out << l->text();
    return out;
}

// Compares the whole text, so a label that merely contains the words does not count.
bool shows(QWidget *root, const QString &text)
{
    for (QLabel *l : root->findChildren<QLabel *>())
        if (l->text() == text && l->isVisibleTo(root))
            return true;
    return false;
}

// The dialog bridge's file pickers, answered by the test.
class FileHost : public Host {
public:
    // Left empty, this and openPath stand for a user who cancels the dialog.
    QString savePath;
    QString openPath;
    int opens = 0;
    QString saveFile(const QString &, const QString &defaultName, const QList<FileFilter> &filters) override
    {
        suggested = defaultName;
        filterNames = filters.value(0).name;
        return savePath;
    }
    QStringList openFiles(const QString &, const QList<FileFilter> &, bool) override
    {
        // Counted even when the answer is empty, so a test can tell "never asked" from "asked and
        // cancelled".
        ++opens;
        return openPath.isEmpty() ? QStringList() : QStringList{openPath};
    }
    QString suggested;
    QString filterNames;
};

void setTheme(theme::Mode mode)
{
    theme::setCurrentMode(mode);
    qApp->setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
}

} // namespace

class SettingsPageTest : public QObject {
    Q_OBJECT
private slots:
    void jumpRowFollowsTheShownSections()
    {
        Harness h;
        SettingsPage *page = h.show();
        const QStringList shown = page->shownSections();
        // The page's own sections, in the table's order; "Shared links" only for a sharer.
        QCOMPARE(shown.indexOf("appearance"), 0);
        QVERIFY(shown.indexOf("backup") == 1 && shown.indexOf("sync") == 2);
        QVERIFY(!shown.contains("shared"));
        // Only the order is checked here, since other sections may stand between the two.
        QVERIFY(shown.indexOf("keys") > shown.indexOf("sync"));
        QCOMPARE(page->jumpLabels().size(), shown.size());
        QCOMPARE(page->jumpLabels().first(), QStringLiteral("Appearance"));
        for (const QString &id : shown)
            QVERIFY(page->section(id) && page->section(id)->objectName() == "settings-" + id);

        h.setShare({true, true, false, false});
        QVERIFY(page->shownSections().contains("shared"));
        // The new section goes in right after appearance, backup and sync, at place 3, and its
        // jump label has to appear at the same place.
        QCOMPARE(page->shownSections().indexOf("shared"), 3);
        QCOMPARE(page->jumpLabels().at(3), QStringLiteral("Shared links"));
        h.setShare({});
        QVERIFY(!page->jumpLabels().contains("Shared links"));
        // Someone who shared once keeps the section.
        h.setShare({true, false, false, true});
        QVERIFY(page->jumpLabels().contains("Shared links"));

        // A jump scrolls that section's top into view, smoothly (the bar moves over several frames).
        QScrollBar *bar = page->scrollArea()->verticalScrollBar();
        QCOMPARE(bar->value(), 0);
        button(page, "API Keys")->click();
        QFrame *keys = page->section("keys");
        // The section's top within the scrolled content, less 20 for a margin, but no further than
        // the bar can go. With a top at 900 and a maximum of 700 the target is min(700, 880) =
        // 700. Mapping to the content widget makes the result independent of the current scroll
        // position.
        const int target = std::min(bar->maximum(), keys->mapTo(page->scrollArea()->widget(), QPoint()).y() - 20);
        QVERIFY(target > 0);
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), target, 5000);
        button(page, "Appearance")->click();
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 0, 5000);
    }

    // The page with every section, inside a window: About's release notes open What's New over it.
    void aboutOpensTheReleaseNotesOverThePage()
    {
        Harness h;
        // Declared after the harness and so destroyed before it, together with the page inside,
        // while the services the page refers to still exist.
        QWidget window;
        window.resize(1024, 700);
        const shell::ScreenContext context{*h.services, nullptr, &window};
        auto *page = new SettingsPage(context, SettingsGroups{h.services->store, h.services->scope, *h.media, *h.actions}, &window);
        page->resize(window.size());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(page->shownSections().contains("about"));
        button(page, "View release notes →")->click();
        QTRY_VERIFY(window.findChild<WhatsNewDialog *>());
        // Looks again after a pause, so a dialog that opens and closes itself at once does not
        // pass.
        QTest::qWait(200);
        QVERIFY(window.findChild<WhatsNewDialog *>());
    }

    void syncSwitchAsksOnlyToTurnOn()
    {
        Harness h(false);
        SettingsPage *page = h.show();
        auto *sw = page->findChild<widgets::ToggleSwitch *>("cloudSyncSwitch");
        QVERIFY(sw && !sw->isChecked());
        QVERIFY(shows(page, "Cloud sync is off"));
        QVERIFY(shows(page, "Sync off"));
        // Answered no: sync stays off.
        h.dialogs.answers = {false};
        QTest::mouseClick(sw, Qt::LeftButton);
        QCOMPARE(h.dialogs.calls.size(), 1);
        QVERIFY(h.dialogs.calls[0].startsWith("confirm|Turn cloud sync back on?|This machine will start sending"));
        // The click by itself flips the switch, so the store and the switch are both checked:
        // after a "no" the switch has to go back to match the store.
        QVERIFY(!h.services->state().cloudSyncEnabled);
        QVERIFY(!sw->isChecked());
        // Answered yes: on.
        h.dialogs.answers = {true};
        QTest::mouseClick(sw, Qt::LeftButton);
        QVERIFY(h.services->state().cloudSyncEnabled);
        QVERIFY(sw->isChecked());
        QVERIFY(shows(page, "Cloud sync is on"));
        // Switching off asks nothing.
        h.dialogs.calls.clear();
        QTest::mouseClick(sw, Qt::LeftButton);
        QVERIFY(h.dialogs.calls.isEmpty());
        QVERIFY(!h.services->state().cloudSyncEnabled);
        QVERIFY(!sw->isChecked());
    }

    // The demo says what the demo bar says: nothing leaves this computer.
    void theDemoSaysSyncIsOff()
    {
        // Set before the harness is built, so the page sees the demo from the start. The inner
        // block ends the page before the flag is cleared again.
        demo::setDemoModeForTests(true);
        {
            // The store itself has sync on here. The page must still show it off and lock the
            // switch, so the demo has the last word over the store.
            Harness h;
            SettingsPage *page = h.show();
            auto *sw = page->findChild<widgets::ToggleSwitch *>("cloudSyncSwitch");
            QVERIFY(sw && !sw->isChecked() && !sw->isEnabled());
            QVERIFY(shows(page, "Cloud sync is off"));
            QVERIFY(!shows(page, "Cloud sync is on"));
        }
        demo::setDemoModeForTests(false);
    }

    void pullNowAndTheLiveConnectionLines()
    {
        Harness h;
        SettingsPage *page = h.show();
        const QString diag = QStringLiteral("Live connection: could not reach the server — refused");
        QVERIFY(shows(page, diag));
        QVERIFY(shows(page, "Signed in as surgeon@example.org"));
        // Connected: the diagnostics give way to the chip.
        h.services->store.set([](store::StoreState &st) { st.realtimeLive = true; });
        QVERIFY(!shows(page, diag));
        QVERIFY(shows(page, "Idle · connected"));

        QPushButton *pull = button(page, "⟳ Pull now");
        QVERIFY(pull);
        pull->click();
        QCOMPARE(h.pulls, QStringList{kUser});
        // The same button is relabelled during the pull, not replaced, so this pointer can be used
        // again after finishPull().
        QVERIFY(!pull->isEnabled());
        QCOMPARE(pull->text(), QStringLiteral("⟳ Pulling…"));
        h.finishPull();
        QVERIFY(pull->isEnabled());
        QCOMPARE(pull->text(), QStringLiteral("⟳ Pull now"));
        QStringList lines;
        for (QLabel *l : page->findChildren<QLabel *>())
            if (l->isVisibleTo(page) && l->text().startsWith("Last manual pull: "))
                lines << l->text();
        QCOMPARE(lines.size(), 1);
        // The prefix "Last manual pull: " is 18 characters long, so mid(18) leaves just the time:
        // "Last manual pull: 14:05:09" gives "14:05:09".
        QVERIFY(QTime::fromString(lines[0].mid(18), "HH:mm:ss").isValid());

        // Signed out: no pull, and the offline line.
        h.services->store.set([](store::StoreState &st) {
            st.isAuthenticated = false;
            st.authUser.reset();
        });
        QVERIFY(!button(page, "⟳ Pull now"));
        QVERIFY(shows(page, "Running offline — sign in to enable sync."));
    }

    void sharedLinksRowsAndStopping()
    {
        Harness h(true, {true, true, false, false});
        // One link for each status, with counts chosen so that the texts cover none, one and
        // several: "1 open" beside "3 opens", "1 save" beside "2 saves".
        h.links = {link("a", "live", 1, 0), link("b", "expired", 3, 1), link("c", "stopped", 0, 2)};
        SettingsPage *page = h.show();
        QTRY_COMPARE(labelTexts(page, "sharedLinkCounts").size(), 3);
        QCOMPARE(labelTexts(page, "sharedLinkCounts"),
                 (QStringList{"1 open · 0 saves · Works until Jan 5, 2027", "3 opens · 1 save · Expired Jan 5, 2027",
                              "0 opens · 2 saves · Stopped"}));
        QCOMPARE(h.listCalls, 1);

        // Stop fails: the error shows above the list and the row stays live.
        h.stopError = QStringLiteral("Could not reach the server.");
        h.dialogs.answers = {true};
        // Just the live link has this button, so the search by text can only find the one for "a".
        button(page, "Stop sharing")->click();
        QTRY_VERIFY(shows(page, "Could not reach the server."));
        QVERIFY(h.dialogs.calls.last().startsWith("confirm|Stop sharing|Stop sharing this link?"));
        QVERIFY(button(page, "Stop sharing"));
        // Declined: nothing is asked of the service.
        h.stopError.reset();
        h.dialogs.answers = {false};
        button(page, "Stop sharing")->click();
        // Still empty after two attempts: the first failed before it was recorded, and the second
        // was declined and never reached the port.
        QVERIFY(h.stopped.isEmpty());
        // Stopped.
        h.dialogs.answers = {true};
        button(page, "Stop sharing")->click();
        QTRY_COMPARE(h.stopped, QStringList{"a"});
        // The row changes from the answer to the stop; the counts stay and only the last part of
        // the line becomes "Stopped".
        QTRY_COMPARE(labelTexts(page, "sharedLinkCounts").value(0), QStringLiteral("1 open · 0 saves · Stopped"));
        QVERIFY(!button(page, "Stop sharing"));

        // Paused: nothing listed.
        h.setShare({true, true, true, false});
        QVERIFY(shows(page, "Sharing is paused."));
        QVERIFY(labelTexts(page, "sharedLinkCounts").isEmpty());

        // An empty list says so.
        Harness empty(true, {true, true, false, false});
        SettingsPage *second = empty.show();
        QTRY_VERIFY(shows(second, "No shared links yet. Open a card and tap Share."));
    }

    void backupAndRestoreButtons()
    {
        Harness h;
        FileHost host;
        // The host on the test's stack replaces this one for a while, so it is remembered and put
        // back at the end.
        Host *previous = Host::instance();
        Host::setInstance(&host);
        db::initDB({db::kScopePersonal, {}, kUser});
        db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
        db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
        SettingsPage *page = h.show();
        const QString folder = QDir(h.appData.path()).filePath(QStringLiteral("picked"));
        QDir().mkpath(folder);

        // Cancelling the save dialog ends quietly.
        button(page, "Back Up Now")->click();
        // The suggested name was recorded by the fake host although the dialog was then cancelled,
        // because savePath is still empty.
        QVERIFY(host.suggested.startsWith("Bramblecrest_Backup_") && host.suggested.endsWith(".db"));
        QCOMPARE(host.filterNames, QStringLiteral("Bramblecrest Backup"));
        QVERIFY(labelTexts(page, "backupResult").isEmpty());
        QVERIFY(button(page, "Back Up Now")->isEnabled());

        host.savePath = folder + QStringLiteral("/backup.db");
        button(page, "Back Up Now")->click();
        QTRY_COMPARE(labelTexts(page, "backupResult"), QStringList{"Backup saved successfully."});
        QVERIFY(QFileInfo::exists(host.savePath));

        // Declined: no file is asked for.
        h.dialogs.answers = {false};
        button(page, "Restore From Backup…")->click();
        QCOMPARE(host.opens, 0);
        QVERIFY(h.dialogs.calls.last().endsWith("take effect.\nContinue?"));

        // A file that is no backup: refused, the vault stays open.
        host.openPath = folder + QStringLiteral("/notes.db");
        // Plain text under a name ending in .db, so the refusal has to come from the content and
        // not from the extension.
        QFile notes(host.openPath);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("plain text");
        notes.close();
        h.dialogs.answers = {true};
        button(page, "Restore From Backup…")->click();
        QTRY_COMPARE(labelTexts(page, "backupResult"), QStringList{"Restore failed: this file is not a Bramblecrest backup"});
        QVERIFY(!db::vaultsClosedUntilRestart());
        QVERIFY(button(page, "Restore From Backup…")->isEnabled());

        // The backup: restored, and nothing more to do until the restart.
        host.openPath = host.savePath;
        // The file picked is the backup saved earlier in this test, so saving and restoring are
        // checked against each other.
        h.dialogs.answers = {true};
        button(page, "Restore From Backup…")->click();
        QTRY_COMPARE(labelTexts(page, "backupResult"),
                     QStringList{"Restore complete. Quit and reopen Bramblecrest now to load the restored data."});
        QVERIFY(db::vaultsClosedUntilRestart());
        QVERIFY(!button(page, "Back Up Now")->isEnabled());
        QVERIFY(!button(page, "Restore From Backup…")->isEnabled());

        // The page goes first, then the vaults are closed, and the host is put back last, before
        // the local one goes out of scope.
        h.page.reset();
        db::closeAllVaults();
        Host::setInstance(previous);
    }

    void grabs()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            setTheme(mode);
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                // A new store and page for each theme and size, so scrolling and state from one
                // grab do not show in the next.
                Harness h(true, {true, true, false, true});
                h.links = {link("a", "live", 4, 1), link("b", "expired", 1, 0)};
                // Light: sync on with changes waiting; dark: sync off and a Gemini key saved.
                const bool dark = mode == theme::Mode::Dark;
                h.services->store.set([dark](store::StoreState &st) {
                    st.syncPendingCount = 2;
                    st.syncStatus = QStringLiteral("idle");
                    st.cloudSyncEnabled = !dark;
                    if (dark)
                        store::setSlice<media::SettingsState>(st, media::SettingsState{{}, QStringLiteral("AIza-saved-key"), {}});
                });
                SettingsPage *page = h.show(size);
                widgets::restyleThemed(page);
                // Waits for both links, as a grab taken before the list arrives would show the
                // section without its rows.
                QTRY_COMPARE(labelTexts(page, "sharedLinkCounts").size(), 2);
                const QString name = QStringLiteral("settings_page_%1_%2x%3")
                                         .arg(mode == theme::Mode::Light ? "light" : "dark")
                                         .arg(size.width())
                                         .arg(size.height());
                test::grabToPng(page, name);
                // Further down the page: the sync section's legend, then the keys.
                page->jumpTo(QStringLiteral("sync"));
                // jumpTo() scrolls smoothly over several frames, so the grab waits for the
                // movement to end.
                QTest::qWait(500);
                test::grabToPng(page, name + QStringLiteral("_sync"));
                page->jumpTo(QStringLiteral("keys"));
                QTest::qWait(500);
                test::grabToPng(page, name + QStringLiteral("_keys"));
            }
        }
        // The theme belongs to the whole application, so it is put back to light once the last
        // dark grab is done.
        setTheme(theme::Mode::Light);
    }
};

BC_QTEST_MAIN(SettingsPageTest)
#include "settingsPageTest.moc"
