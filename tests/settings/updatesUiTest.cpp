// What's New, the update prompt and the About section, with a fake updater behind the host facade:
// the texts of each state, the progress rule, what can and cannot dismiss, and that What's New opened
// from About leaves the last-seen version alone.
#include "support/settingsPorts.h"
#include "support/storePorts.h"
#include "core/error.h"
#include "core/host.h"
#include "core/localStorage.h"
#include "core/theme.h"
#include "settings/releaseNotes.h"
#include "settings/ui/aboutSection.h"
#include "settings/settingsActions.h"
#include "settings/ui/settingsScreens.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "settings/ui/updateHooks.h"
#include "settings/ui/updatePrompt.h"
#include "settings/ui/whatsNewDialog.h"
#include "shell/ui/app.h"
#include "shell/ui/screenRegistry.h"
#include "support/grab.h"
#include "support/logCapture.h"
#include "support/qtestRegistry.h"
#include "support/testUtil.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

using namespace bc;
using namespace bc::settings;

// A gate an answer waits at until the test opens it (on the next turn of the event loop).
class AnswerGate : public QObject {
    Q_OBJECT
public:
    // The signal keeps no memory: a coroutine that reaches its wait after the emission stays
    // suspended until the next open(). The zero timer puts the emission after the current call
    // chain, so a test can release first and then spin the loop with a QTRY macro.
    void open()
    {
        QTimer::singleShot(0, this, [this] { emit opened(); });
    }
signals:
    void opened();
};

namespace {

// The updater bridge as the tests drive it: each answer waits until the test releases it.
class FakeUpdater : public Host {
public:
    // Read when the coroutine resumes, not when the check starts, so a test may set it any time
    // before releaseCheck(). The failure flags are read at the same late point. An empty object
    // stands for "nothing newer".
    QJsonObject answer;
    bool failCheck = false;
    bool failDownload = false;
    QString stagedPath = QStringLiteral("/tmp/bc-updates/bramblecrest_1.0.84_amd64.deb");
    // Counted on entry, before the wait, so checks that later fail count too.
    int checks = 0;
    // Empty until a download is asked for, and still set after it ends. Tests wait for it to
    // become callable and then play the bridge by feeding it byte totals themselves.
    std::function<void(qint64, qint64)> progress;
    // Two gates, so that releasing a check cannot also finish a download that is waiting.
    AnswerGate checkGate, downloadGate;

    // The error is thrown after the wait, so the caller sees its checking state first and the
    // failure arrives later, through the awaited task.
    QCoro::Task<QJsonObject> checkForUpdate() override
    {
        ++checks;
        co_await qCoro(&checkGate, &AnswerGate::opened);
        if (failCheck)
            throw Error(QStringLiteral("Could not fetch the update manifest: Host unreachable"));
        co_return answer;
    }
    // Sends no progress itself; it stores the callback, waits at the gate and then either throws
    // or hands back the staged path. A test can therefore report 100% while the answer is still
    // outstanding.
    QCoro::Task<QString> downloadAndInstallUpdate(std::function<void(qint64, qint64)> report) override
    {
        progress = std::move(report);
        co_await qCoro(&downloadGate, &AnswerGate::opened);
        if (failDownload)
            throw Error(QStringLiteral("The update's signature does not match; it was not installed."));
        co_return stagedPath;
    }
    void releaseCheck() { checkGate.open(); }
    void releaseDownload() { downloadGate.open(); }
};

const QJsonObject kOffer{{"version", "1.0.84"}, {"date", "2026-12-01"}, {"notes", ""}, {"available", true}};

// Sets the mode, palette and style sheet for the whole application, then restyles the given
// window's themed widgets. A null window resets the application alone. Pending events are
// processed at the end so that a following grab shows the new look.
void applyTheme(QWidget *window, theme::Mode mode)
{
    theme::setCurrentMode(mode);
    QApplication::setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
    if (window)
        widgets::restyleThemed(window);
    QApplication::processEvents();
}

QString modeName(theme::Mode mode) { return mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark"); }

// Looks at direct children only and skips hidden shells, so the size of the list is the number of
// dialogs open on this window. The window itself must be shown, because isVisible() is false under
// a hidden parent.
QList<widgets::DialogShell *> framesOf(QWidget &window)
{
    QList<widgets::DialogShell *> out;
    for (auto *f : window.findChildren<widgets::DialogShell *>(Qt::FindDirectChildrenOnly))
        if (f->isVisible())
            out << f;
    return out;
}

// Visibility is judged relative to root, so texts inside a collapsed part are left out; that is
// how the tests tell a closed release from an open one. Checks with contains() on the result match
// a label's whole text, not a part of it.
QStringList labelTexts(QWidget *root)
{
    QStringList out;
    for (QLabel *l : root->findChildren<QLabel *>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out;
}

// Matches the accessible name, which can differ from the text on the button. A hidden button gives
// null just like an absent one, so a negative check covers both.
QPushButton *buttonNamed(QWidget *root, const QString &name)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->accessibleName() == name && b->isVisibleTo(root))
            return b;
    return nullptr;
}

// The click goes to the shell itself, near its top left corner, and so relies on the card not
// reaching that corner.
void clickOutsideCard(widgets::DialogShell *frame)
{
    QTest::mouseClick(frame, Qt::LeftButton, {}, QPoint(4, 4));
}

} // namespace

class UpdatesUiTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function, also after one that stopped at a failed check.
    // The fake host is a local of the test and is gone by now, so the instance pointer must not
    // outlive it; the theme goes back to light because the grabs end in dark.
    void cleanup()
    {
        Host::setInstance(nullptr);
        applyTheme(nullptr, theme::Mode::Light);
    }

    void whatsNewShowsTheFirstReleaseOpenAndTheRestOnDemand()
    {
        QWidget window;
        window.resize(1024, 700);
        window.show();
        // With no releases open() returns null, adds no shell and does not call the close
        // callback.
        QVERIFY(!WhatsNewDialog::open(&window, {}, [] { QFAIL("nothing to close"); }));
        QVERIFY(framesOf(window).isEmpty());

        int closes = 0;
        const QList<ReleaseEntry> three = releasesWithVersions({"1.0.83", "1.0.82", "1.0.81"});
        // Held in a QPointer because closing deletes the dialog; the pointer turning null is what
        // the test waits for further down.
        QPointer<WhatsNewDialog> d = WhatsNewDialog::open(&window, three, [&] { ++closes; });
        QVERIFY(d);
        QWidget *card = d->frame()->card();
        const QStringList shown = labelTexts(card);
        QVERIFY(shown.contains("What's New"));
        QVERIFY(shown.contains("Bramblecrest v1.0.83"));
        QVERIFY(shown.contains("v1.0.83"));
        QVERIFY(shown.contains("2026-11-26"));
        for (const ReleaseNote &n : three[0].notes)
            QVERIFY2(shown.contains(n.text), qPrintable(n.text));
        QVERIFY(shown.contains("Earlier releases"));
        // A closed release shows its number of changes in place of the notes, so the count must be
        // there while the first note's text is not.
        QVERIFY(shown.contains(QString::number(three[1].notes.size()) + " changes"));
        QVERIFY2(!shown.contains(three[1].notes.first().text), "an earlier release starts closed");
        QVERIFY(shown.contains(QString::fromUtf8("✚ New")));
        QVERIFY(buttonNamed(card, "Close"));
        QVERIFY(buttonNamed(card, "Got it"));
        QCOMPARE(card->width(), 460);
        // 0.82 of the 700 pixel window is 574; the extra pixel leaves room for rounding.
        QVERIFY(card->height() <= int(700 * 0.82) + 1);

        // Rows open and close independently.
        d->releaseRow("1.0.82")->click();
        d->releaseRow("1.0.81")->click();
        QVERIFY(d->isReleaseOpen("1.0.82"));
        QVERIFY(d->isReleaseOpen("1.0.81"));
        QVERIFY(labelTexts(card).contains(three[1].notes.first().text));
        d->releaseRow("1.0.82")->click();
        QVERIFY(!d->isReleaseOpen("1.0.82"));
        QVERIFY(d->isReleaseOpen("1.0.81"));

        // Every way out closes once.
        buttonNamed(card, "Got it")->click();
        QCOMPARE(closes, 1);
        // The callback has run by the time click() returns, but the deletion may need further
        // turns of the event loop, hence the polling check.
        QTRY_VERIFY(!d);
        // The counter stands at 1 after "Got it", so the close button, Escape and the backdrop
        // must bring it to 2, 3 and 4. A way out that reported twice would break the count at
        // once.
        for (int way = 0; way < 3; ++way) {
            auto *again = WhatsNewDialog::open(&window, three, [&] { ++closes; });
            QApplication::processEvents();
            if (way == 0)
                buttonNamed(again->frame()->card(), "Close")->click();
            else if (way == 1)
                QTest::keyClick(again->frame()->card(), Qt::Key_Escape);
            else
                clickOutsideCard(again->frame());
            QCOMPARE(closes, 2 + way);
        }
        QTRY_VERIFY(framesOf(window).isEmpty());

        // One release: no "Earlier releases"; "1 change" reads singular.
        ReleaseEntry one{"1.0.9", "2026-07-01", {{NoteType::Fixed, "A thing was mended."}}};
        // The same release is passed twice because the first entry starts open and only a closed
        // one shows its count, here "1 change". The empty callback also covers closing with nobody
        // to tell.
        auto *single = WhatsNewDialog::open(&window, {one, one}, {});
        QVERIFY(labelTexts(single->frame()->card()).contains("1 change"));
        QVERIFY(labelTexts(single->frame()->card()).contains(QString::fromUtf8("✔ Fixed")));
        single->close();
        single = WhatsNewDialog::open(&window, {one}, {});
        QVERIFY(!labelTexts(single->frame()->card()).contains("Earlier releases"));
        single->close();
    }

    void updatePromptWalksThroughItsStates()
    {
        // Declared before the window and so destroyed after it: any prompt the window still holds
        // goes while its host exists.
        FakeUpdater fake;
        Host::setInstance(&fake);
        QWidget window;
        window.resize(1024, 700);
        window.show();
        int dismissed = 0;
        QPointer<UpdatePrompt> p = UpdatePrompt::open(&window, kOffer, [&] { ++dismissed; });
        // The card stays the same object through all the states, so this pointer and the close
        // button found in it serve the whole walk.
        QWidget *card = p->frame()->card();
        QCOMPARE(p->state(), UpdateState::Offer);
        QVERIFY(labelTexts(card).contains("Update available"));
        QVERIFY(labelTexts(card).contains("Bramblecrest 1.0.84"));
        QVERIFY(p->shownText().contains("your library and any unsaved work are untouched"));
        QVERIFY2(!p->shownText().contains("restart"), "nothing restarts on this system");
        QVERIFY(p->button("Not now") && p->button("Update now"));
        QPushButton *x = buttonNamed(card, "Close");
        QVERIFY(x);
        QCOMPARE(x->toolTip(), QString("Not now"));

        p->button("Update now")->click();
        QCOMPARE(p->state(), UpdateState::Downloading);
        QVERIFY(!x->isVisibleTo(card));
        QVERIFY(p->shownText().startsWith(QString::fromUtf8("Downloading update…\n0%")));
        // The callback exists only once the prompt has called the bridge; feeding totals before
        // that would call an empty function.
        QTRY_VERIFY(fake.progress);
        // Without an active window there may be no focus widget, so the key then goes to the
        // window. Either way Escape must neither end the download nor count as a dismissal.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Escape);
        QCOMPARE(p->state(), UpdateState::Downloading);
        QCOMPARE(dismissed, 0);

        // The progress rule on the bridge's running totals.
        struct Step {
            qint64 received, total;
            int percent;
        } steps[] = {{0, 1000, 0}, {333, 1000, 33}, {996, 1000, 99}, {999, 1000, 99}};
        // The percentage is cut down, not rounded: 996 of 1000 is 99.6% and shows 99. So 100
        // appears only when every byte has arrived.
        for (const Step &s : steps) {
            fake.progress(s.received, s.total);
            QCOMPARE(p->percent(), s.percent);
            QVERIFY(p->shownText().contains(QString::number(s.percent) + "%"));
            QCOMPARE(p->frame()->findChild<QProgressBar *>()->value(), s.percent);
        }
        // Reaching the full total alone moves the prompt to Installing. The bridge has not
        // answered yet; its answer, released below, brings Done.
        fake.progress(1000, 1000);
        QCOMPARE(p->percent(), 100);
        QCOMPARE(p->state(), UpdateState::Installing);
        QCOMPARE(p->shownText(), QString::fromUtf8("Verifying the download…"));
        QVERIFY(!x->isVisibleTo(card));

        fake.releaseDownload();
        QTRY_COMPARE(p->state(), UpdateState::Done);
        QVERIFY(p->shownText().startsWith("Version 1.0.84 is downloaded and verified. Install it with your system's package "
                                          "tools, then reopen Bramblecrest."));
        // The path shown is the one the bridge returned, so the user can find the package that has
        // to be installed by hand.
        QVERIFY(p->shownText().contains(fake.stagedPath));
        QVERIFY(x->isVisibleTo(card));
        p->button("Close")->click();
        QCOMPARE(dismissed, 1);
        QTRY_VERIFY(!p);
    }

    void aFailedDownloadOffersToCarryOn()
    {
        FakeUpdater fake;
        fake.failDownload = true;
        Host::setInstance(&fake);
        QWidget window;
        window.resize(1024, 700);
        window.show();
        int dismissed = 0;
        QPointer<UpdatePrompt> p = UpdatePrompt::open(&window, kOffer, [&] { ++dismissed; });
        // Must exist before the failure happens, so that the log line written on the way to the
        // error state is caught.
        test::LogCapture log;
        p->button("Update now")->click();
        QTRY_VERIFY(fake.progress);
        fake.progress(500, -1); // no total: the bar stays at 0
        QCOMPARE(p->percent(), 0);
        fake.releaseDownload();
        QTRY_COMPARE(p->state(), UpdateState::Error);
        QVERIFY(log.contains("[Bramblecrest] Update failed: The update's signature does not match; it was not installed."));
        const QString shown = p->shownText();
        // Three parts on separate lines: a fixed headline, the bridge's own error message
        // unchanged, and then the advice to fetch the installer.
        QVERIFY(shown.startsWith("The update couldn't be installed.\nThe update's signature does not match; it was not installed.\n"));
        QVERIFY(shown.contains("download the latest installer"));
        QVERIFY(buttonNamed(p->frame()->card(), "Close")->isVisibleTo(p->frame()->card()));

        // "Update now" again is not offered; carrying on dismisses once.
        QVERIFY(!p->button("Update now"));
        p->button("Continue without updating")->click();
        QCOMPARE(dismissed, 1);

        // The offer's own "Not now" and the backdrop: Not now dismisses; a backdrop click does not.
        QPointer<UpdatePrompt> q = UpdatePrompt::open(&window, kOffer, [&] { ++dismissed; });
        clickOutsideCard(q->frame());
        // Still non-null and still in Offer: the backdrop click neither deleted the prompt nor
        // moved it on. The counter is shared with the first prompt, so "Not now" brings it to 2.
        QVERIFY(q);
        QCOMPARE(q->state(), UpdateState::Offer);
        q->button("Not now")->click();
        QCOMPARE(dismissed, 2);
    }

    void aboutSectionRunsTheManualCheck()
    {
        FakeUpdater fake;
        Host::setInstance(&fake);
        QWidget window;
        window.resize(1024, 700);
        auto *col = new QVBoxLayout(&window);
        auto *about = new AboutSection(&window);
        col->addWidget(about);
        col->addStretch(1);
        window.show();

        const QStringList shown = labelTexts(about);
        for (const char *text : {"About", "Bramblecrest", "Version 1.0.83", "Claude Model", "claude-sonnet-5", "Gemini Model",
                                 "gemini-3.5-flash-lite", "Evidence Search", "PubMed / NCBI (free)", "What's New", "Updates"})
            QVERIFY2(shown.contains(QString::fromUtf8(text)), text);
        QCOMPARE(about->findChild<QLabel *>("settingsSectionTitle")->text(), QString("About"));
        QCOMPARE(about->checkState(), UpdateCheckState::Idle);
        QPushButton *check = buttonNamed(about, "Check if you are up to date");
        QVERIFY(check);
        // The install button stays out of sight until a check has found an update.
        QVERIFY(!buttonNamed(about, "Install now"));

        struct Case {
            const char *name;
            QJsonObject answer;
            bool fail;
            UpdateCheckState state;
            QString text;
        } cases[] = {
            {"none newer", {}, false, UpdateCheckState::Current, "You're up to date"},
            {"a failure", {}, true, UpdateCheckState::Error, QString::fromUtf8("Couldn't check — are you online?")},
            {"not available", QJsonObject{{"version", "1.0.84"}, {"available", false}}, false, UpdateCheckState::Current,
             "You're up to date"},
            {"an update", kOffer, false, UpdateCheckState::Found, "Version 1.0.84 is available"},
        };
        // All cases run on one section, so each also proves that a check can follow the previous
        // result, including a failure. The found update has to come last, because it hides the
        // check button the other cases click.
        for (const Case &c : cases) {
            // Gives events left over from the previous case a turn before the next check starts.
            QTest::qWait(0);
            fake.answer = c.answer;
            fake.failCheck = c.fail;
            test::LogCapture log;
            QPushButton *button = about->findChild<QPushButton *>("aboutUpdateCheck");
            QVERIFY2(button->isVisibleTo(about), c.name);
            button->click();
            QCOMPARE(about->checkState(), UpdateCheckState::Checking);
            QCOMPARE(button->text(), QString::fromUtf8("Checking…"));
            QVERIFY(!button->isEnabled());
            button->click(); // a disabled button asks nothing more
            fake.releaseCheck();
            QTRY_COMPARE(about->checkState(), c.state);
            QCOMPARE(about->findChild<QLabel *>("aboutUpdateText")->text(), c.text);
            // The log line is expected exactly when the case fails; a plain "up to date" answer
            // must not log a failure.
            QCOMPARE(log.contains("[Bramblecrest] Manual update check failed: Could not fetch the update manifest"), c.fail);
            if (c.state != UpdateCheckState::Found) {
                QCOMPARE(button->text(), QString("Check if you are up to date"));
                QVERIFY(button->isEnabled());
            }
        }
        // One check for each of the four cases. Had the second click in each round got through,
        // this would be 8.
        QCOMPARE(fake.checks, 4);
        QVERIFY(!about->findChild<QPushButton *>("aboutUpdateCheck")->isVisibleTo(about));
        buttonNamed(about, "Install now")->click();
        // The prompt is a direct child of the top-level window, not of the section that opened it,
        // which is why framesOf(window) finds it.
        QList<widgets::DialogShell *> frames = framesOf(window);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0]->accessibleName(), QString("Update available"));
        QVERIFY(labelTexts(frames[0]->card()).contains("Bramblecrest 1.0.84"));
    }

    void whatsNewFromAboutLeavesTheLastSeenVersion()
    {
        test::TempAppData data;
        // Older than the running 1.0.83, so a dialog that marked the releases as seen would
        // visibly change it.
        localStorage().setItem(QString::fromLatin1(kLastSeenVersionKey), "1.0.80");
        QWidget window;
        window.resize(1024, 700);
        auto *col = new QVBoxLayout(&window);
        auto *about = new AboutSection(&window);
        col->addWidget(about);
        window.show();
        QVERIFY2(!buttonNamed(about, "Check if you are up to date"), "no updater outside the desktop host");
        QVERIFY(!labelTexts(about).contains("Updates"));
        buttonNamed(about, "View release notes →")->click();
        QCOMPARE(framesOf(window).size(), 1);
        auto *d = window.findChild<WhatsNewDialog *>();
        QVERIFY(d);
        // A screenful of rows comes with the dialog, the rest on the next turns.
        QVERIFY(d->frame()->card()->findChildren<QPushButton *>("whatsNewRelease").size() < 47);
        // Polling runs the event loop, which adds the remaining rows in later turns. The number
        // follows the release table, so it changes when a release is added.
        QTRY_COMPARE(d->frame()->card()->findChildren<QPushButton *>("whatsNewRelease").size(), 47);
        QVERIFY(d->releaseRow("1.0.0"));
        // The date and the number of changes are also given as the row's accessible description,
        // for screen readers.
        QCOMPARE(d->releaseRow("1.0.0")->accessibleDescription(), QString("2026-07-19, 4 changes"));
        buttonNamed(d->frame()->card(), "Got it")->click();
        QTRY_VERIFY(framesOf(window).isEmpty());
        // A removed key would read as an empty string and fail here too, so this covers both
        // overwriting and deleting the record.
        QCOMPARE(localStorage().getItem(QString::fromLatin1(kLastSeenVersionKey)).value_or(QString()), QString("1.0.80"));

        // The registered dialog does the same.
        shell::ScreenRegistry screens;
        // Declared before the two action objects built on it, so it outlives them.
        store::StoreServices services{bc::test::testStorePorts()};
        SettingsActions settings(services, bc::test::testSettingsPorts());
        media::SettingsMediaActions media(services);
        registerScreens(screens, settings, media);
        QVERIFY(screens.hasDialog(QString::fromLatin1(shell::dialogIds::whatsNew)));
    }

    void startUpHooksAskTheBridgeAndKeepTheRecord()
    {
        FakeUpdater fake;
        Host::setInstance(&fake);
        // Stands in for the device's storage. The two functions below capture it by reference, and
        // the hooks use them, so it has to live as long as the hooks are called.
        QHash<QString, QString> device;
        SeenVersionStore seen;
        // A missing key must come back as nullopt, not as an empty text, since the first run is
        // recognised by the absence of a record.
        seen.read = [&](const QString &k) { return device.contains(k) ? store::OptText(device.value(k)) : std::nullopt; };
        seen.write = [&](const QString &k, const QString &v) { device.insert(k, v); };
        shell::AppHooks hooks;
        fillUpdateHooks(hooks, [] { return static_cast<shell::App *>(nullptr); }, seen);

        // With no record nothing counts as unseen, and asking stores the current version. A new
        // user is therefore not shown old notes, and later updates have a version to compare with.
        QCOMPARE(hooks.unseenReleases(), QStringList());
        QCOMPARE(device.value(QString::fromLatin1(kLastSeenVersionKey)), QString("1.0.83"));
        device.insert(QString::fromLatin1(kLastSeenVersionKey), "1.0.81");
        // Only releases newer than the record are listed, newest first; 1.0.81 itself is left out.
        QCOMPARE(hooks.unseenReleases(), (QStringList{"1.0.83", "1.0.82"}));
        hooks.markReleasesSeen();
        QCOMPARE(device.value(QString::fromLatin1(kLastSeenVersionKey)), QString("1.0.83"));

        // Empty means "no answer yet", which a plain bool could not tell apart from "no update".
        std::optional<bool> available;
        fake.answer = kOffer;
        hooks.checkForUpdate([&](bool a) { available = a; });
        fake.releaseCheck();
        QTRY_VERIFY(available.has_value());
        QVERIFY(*available);
        // Without this the second wait would pass at once on the first answer.
        available.reset();
        fake.failCheck = true;
        test::LogCapture log;
        hooks.checkForUpdate([&](bool a) { available = a; });
        fake.releaseCheck();
        QTRY_VERIFY(available.has_value());
        // A failed check still calls back, with false: at start-up it looks like "no update" and
        // leaves only a log line.
        QVERIFY(!*available);
        QVERIFY(log.contains("[Bramblecrest] Update check failed:"));
    }

    // What's New (the whole table, some releases open), the update prompt in four states and the About
    // section, light and dark, at both window sizes.
    void grabs()
    {
        FakeUpdater fake;
        Host::setInstance(&fake);
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                // Goes into every file name, for example "1024x700-light", so the four rounds do
                // not overwrite each other's pictures.
                const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(modeName(mode));
                QWidget window;
                window.setAutoFillBackground(true);
                window.resize(size);
                auto *col = new QVBoxLayout(&window);
                col->setContentsMargins(40, 32, 40, 32);
                auto *about = new AboutSection(&window);
                about->setMaximumWidth(860);
                col->addWidget(about);
                col->addStretch(1);
                window.show();
                // Comes after the section is built and shown, so that the restyling reaches its
                // widgets.
                applyTheme(&window, mode);
                window.setStyleSheet(QStringLiteral("QLabel#settingsSectionTitle { font-size: 20px; font-weight: 700; }"));
                test::grabToPng(&window, "about-" + tag);
                fake.answer = kOffer;
                about->findChild<QPushButton *>("aboutUpdateCheck")->click();
                fake.releaseCheck();
                QTRY_COMPARE(about->checkState(), UpdateCheckState::Found);
                test::grabToPng(&window, "about-found-" + tag);

                auto *notes = WhatsNewDialog::open(&window, releaseNotes());
                notes->releaseRow("1.0.82")->click();
                QApplication::processEvents();
                test::grabToPng(&window, "whats-new-" + tag);
                notes->close();

                QPointer<UpdatePrompt> p = UpdatePrompt::open(&window, kOffer);
                QApplication::processEvents();
                test::grabToPng(&window, "update-offer-" + tag);
                p->button("Update now")->click();
                QTRY_VERIFY(fake.progress);
                fake.progress(0, 1000);
                // 420 of 1000 puts the bar at 42% for the picture.
                fake.progress(420, 1000);
                QApplication::processEvents();
                test::grabToPng(&window, "update-downloading-" + tag);
                // The fake is shared by all rounds. Cleared here so that the next round waits for
                // its own prompt's callback and does not call the one left by this round's prompt.
                fake.progress = {};
                // The light rounds end in Done and the dark ones in Error, so each window size
                // gets a picture of both endings.
                fake.failDownload = mode == theme::Mode::Dark;
                fake.releaseDownload();
                QTRY_VERIFY(p->state() == UpdateState::Done || p->state() == UpdateState::Error);
                QApplication::processEvents();
                test::grabToPng(&window, (p->state() == UpdateState::Done ? "update-done-" : "update-error-") + tag);
                p->dismiss();
                // Back to success before the next round, which uses the same fake.
                fake.failDownload = false;
                QApplication::processEvents();
            }
        }
    }
};

BC_QTEST_MAIN(UpdatesUiTest)
#include "updatesUiTest.moc"
