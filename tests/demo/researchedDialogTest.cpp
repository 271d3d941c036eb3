// The researched-catalogue load dialog through its states, with the vault and the catalogue faked.
#include "core/error.h"
#include "demo/researchedDialogText.h"
#include "demo/ui/catalogResumePrompt.h"
#include "demo/ui/researchedLoadDialog.h"
#include "support/logCapture.h"
#include "core/theme.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotimer.h>

using namespace bc;
using namespace bc::demo;

namespace {

// Drives the load dialog and the resume prompt through their stages by clicking their buttons and
// reading their texts. Fakes supplies the dialog's ports: it decides which cards are present,
// which fail and whether a load waits, and it records loads and pending marks. The prompt test
// adds a faked account, mark storage and card list around the same ports. One test also saves
// pictures in both themes, and the last checks the result texts without a window.
QList<ResearchedCard> cardsOf(int n)
{
    QList<ResearchedCard> out;
    for (int i = 1; i <= n; ++i)
        out << ResearchedCard{QStringLiteral("rc-%1").arg(i), QStringLiteral("Card %1").arg(i), "Sports Medicine"};
    return out;
}

// Its ports point back to this object and read the fields at each call, so a test can change a
// field while the dialog is open. The object must outlive the use of its ports.
struct Fakes {
    // False makes freshStars return an empty record, as when the fill index cannot be had.
    bool fillReady = true;
    QSet<QString> have;
    QSet<QString> failing; // ids that fail on the first load only
    // The ids of each load, in order, which shows what a retry asked for.
    QList<QStringList> loads;
    // The calls to set, clear and refresh go into one list, so their order can be compared.
    QStringList marks;
    bool hold = false; // the load waits until released
    std::function<void()> release;

    ResearchedDialogPorts ports()
    {
        ResearchedDialogPorts p;
        p.freshStars = [this] { return fillReady ? store::makeRec(store::FillIndex{}) : store::Rec<store::FillIndex>(); };
        // Both arguments are ignored; the answer is whatever the test put in have.
        p.loadedCards = [this](const QList<ResearchedCard> &, const store::FillIndex &) { return have; };
        p.load = [this](QStringList ids, std::function<void(int, int)> progress) -> QCoro::Task<ResearchedLoadResult> {
            loads << ids;
            ResearchedLoadResult r;
            r.total = int(ids.size());
            for (const QString &id : ids) {
                if (failing.contains(id))
                    r.failed << id;
                else
                    ++r.imported;
                // Progress is reported for failed cards as well, and before the wait below, so a
                // held load of three already shows 3 of 3.
                progress(++r.done, r.total);
            }
            if (!r.failed.isEmpty())
                r.errors << cardsText(int(r.failed.size())) + " did not load.";
            // Emptied after the first load, so a retry of the same ids succeeds.
            failing.clear();
            if (hold) {
                // Holds the coroutine in the working stage. The 60 seconds are just a long limit;
                // release restarts the timer with interval 0, so it fires once the event loop
                // runs.
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(60000);
                // Refers to a timer local to the coroutine, so release may be called just while
                // the load is waiting.
                release = [&timer] { timer.stop(); timer.setInterval(0); timer.start(); };
                co_await timer;
            }
            co_return r;
        };
        p.setPending = [this] { marks << "set"; };
        p.clearPending = [this] { marks << "clear"; };
        p.refreshCatalog = [this] { marks << "refresh"; };
        return p;
    }
};

// The program's theme applied to a window without the root (the root does this on a theme switch).
void applyTheme(QWidget *window, theme::Mode mode)
{
    // The mode, palette and style sheet are set before the window is restyled, so its widgets pick
    // up the new values. With a null window just the application-wide part is done.
    theme::setCurrentMode(mode);
    QApplication::setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
    if (window)
        widgets::restyleThemed(window);
    QApplication::processEvents();
}

} // namespace

// Qt Test runs each private slot as a test of its own, in the order they are declared.
class ResearchedDialogTest : public QObject {
    Q_OBJECT
private slots:
    void aMissingFillIndexOffersTryAgain()
    {
        QWidget window;
        window.resize(1024, 700);
        window.show();
        Fakes f;
        f.fillReady = false;
        auto *d = new ResearchedCatalogLoadDialog(&window, "Load the full researched catalog (3 cards)", {}, cardsOf(3), f.ports(), "Cancel");
        // No waiting is needed: the check has already run when the constructor returns.
        QCOMPARE(d->stage(), ResearchedCatalogLoadDialog::Stage::CheckFailed);
        QVERIFY(d->bodyText().startsWith(QString::fromUtf8("Couldn’t check")));
        QVERIFY(d->button("Cancel"));
        // The index becomes available, and the click repeats the check in the same dialog.
        f.fillReady = true;
        d->button("Try again")->click();
        QCOMPARE(d->stage(), ResearchedCatalogLoadDialog::Stage::Asking);
        QCOMPARE(d->bodyText(), QString::fromUtf8("3 cards will be added under the surgeon “Generic”."));
        // The dialog deletes itself some time after Cancel. The QPointer turns null then, while d
        // would be left dangling, so d is not used after the click.
        QPointer<ResearchedCatalogLoadDialog> alive(d);
        d->button("Cancel")->click();
        QTRY_VERIFY(!alive);
        QVERIFY(f.loads.isEmpty());
    }

    void everyCardPresentOnlyCloses()
    {
        QWidget window;
        window.show();
        Fakes f;
        // Both cards are present, so there is nothing to ask and Close is the sole button.
        f.have = {"rc-1", "rc-2"};
        auto *d = new ResearchedCatalogLoadDialog(&window, "t", {}, cardsOf(2), f.ports());
        QCOMPARE(d->stage(), ResearchedCatalogLoadDialog::Stage::NothingToLoad);
        QCOMPARE(d->bodyText(), QString("Every one of these cards is already in your vault."));
        QCOMPARE(d->buttons().size(), 1);
        QCOMPARE(d->buttons().at(0)->text(), QString("Close"));
    }

    void loadsTheRestShowsProgressThenRetriesOnlyTheFailed()
    {
        QWidget window;
        window.resize(1024, 700);
        window.show();
        Fakes f;
        // Of four cards "rc-1" is present, which leaves three to load, and "rc-3" fails the first
        // time.
        f.have = {"rc-1"};
        f.failing = {"rc-3"};
        f.hold = true;
        auto *d = new ResearchedCatalogLoadDialog(&window, "Finish loading your researched cards",
                                                  "The last load stopped before it finished — the cards it loaded are kept.", cardsOf(4),
                                                  f.ports());
        // The body joins the lead text, the count to add and the count to skip with blank lines
        // between them.
        QCOMPARE(d->bodyText(), QString::fromUtf8("The last load stopped before it finished — the cards it loaded are kept.\n\n3 cards will be "
                                                  "added under the surgeon “Generic”.\n\n1 you already have will be skipped."));
        // Without a last constructor argument the closing button reads "Later"; other tests pass
        // "Cancel".
        QCOMPARE(d->buttons().at(0)->text(), QString("Later"));
        d->button("Load 3 cards")->click();
        // Working: the mark is set, the buttons are off and Escape does nothing.
        QCOMPARE(d->stage(), ResearchedCatalogLoadDialog::Stage::Working);
        // The mark is set while the load is still running, so a load cut short can be offered
        // again later.
        QCOMPARE(f.marks, QStringList{"set"});
        QVERIFY(d->progress()->isVisible());
        QCOMPARE(d->progress()->value(), 3);
        QVERIFY(d->bodyText().startsWith(QString::fromUtf8("Loading 3 of 3…\n\nKeep the app open until this finishes.")));
        for (QPushButton *b : d->buttons())
            QVERIFY(!b->isEnabled());
        // With the buttons disabled there may be no focused widget, so the key then goes to the
        // window.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Escape);
        QCOMPARE(d->stage(), ResearchedCatalogLoadDialog::Stage::Working);
        // This just restarts the timer; the load ends when the next check runs the event loop.
        f.release();
        QTRY_COMPARE(d->stage(), ResearchedCatalogLoadDialog::Stage::Done);
        // The mark is cleared although one card failed: it stands for a load that did not finish,
        // not for failed cards.
        QCOMPARE(f.marks, (QStringList{"set", "clear", "refresh"}));
        QCOMPARE(d->titleText(), QString::fromUtf8("2 of 3 cards loaded — 1 did not"));
        QVERIFY(d->bodyText().startsWith("They are in your sidebar under the surgeon \"Generic\".\n\n1 card did not load."));
        QVERIFY(d->bodyText().endsWith(QString::fromUtf8("Run it again any time from Templates → Researched catalog — cards already loaded are skipped.")));
        // The retry must run through without waiting.
        f.hold = false;
        d->button("Try the 1 again")->click();
        QTRY_COMPARE(d->stage(), ResearchedCatalogLoadDialog::Stage::Done);
        // Just the failed id is sent again, not the two cards that loaded.
        QCOMPARE(f.loads.last(), QStringList{"rc-3"});
        // The title counts the retry alone, so it says 1 and not 3.
        QCOMPARE(d->titleText(), QString("Loaded 1 researched card"));
        // The card already present at the first check is still counted after the retry.
        QCOMPARE(d->bodyText(), QString("They are in your sidebar under the surgeon \"Generic\".\n\n1 you already had was left as they are."));
        QVERIFY(d->button("Done"));
    }

    // The loading and the result, each theme applied before the dialog opens as in the program.
    void grabs()
    {
        // Each theme gives one picture of the working stage and two of the result, six in all.
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            const QString m = mode == theme::Mode::Light ? "light" : "dark";
            QWidget window;
            window.resize(1024, 700);
            window.show();
            applyTheme(&window, mode);
            Fakes f;
            f.failing = {"rc-2"};
            f.hold = true;
            auto *d = new ResearchedCatalogLoadDialog(&window, "Load the full researched catalog (3 cards)", {}, cardsOf(3), f.ports(),
                                                      "Cancel");
            d->button("Load 3 cards")->click();
            // Lets pending layout and paint events run, so the picture shows the finished state.
            QApplication::processEvents();
            test::grabToPng(&window, "researched-load-working-1024x700-" + m);
            f.release();
            QTRY_COMPARE(d->stage(), ResearchedCatalogLoadDialog::Stage::Done);
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                // The open dialog is resized with its window, so one load serves both sizes.
                window.resize(size);
                QApplication::processEvents();
                test::grabToPng(&window, QStringLiteral("researched-load-failed-%1x%2-%3").arg(size.width()).arg(size.height()).arg(m));
            }
        }
        // The theme belongs to the application, so light is put back for the tests that follow.
        applyTheme(nullptr, theme::Mode::Light);
    }

    void theResumePromptOffersOnlyWhatTheLastLoadLeftOnce()
    {
        QWidget window;
        window.resize(1024, 700);
        window.show();
        Fakes f;
        f.have = {"rc-1"};
        QHash<QString, QString> storage;
        bool listFails = false;
        // Counts the list calls, failed ones included, since it goes up before the throw.
        int lists = 0;
        CatalogResumePorts p;
        p.accountId = [] { return store::OptText("u1"); };
        p.personalScope = [] { return true; };
        p.marks.read = [&](const QString &k) { return storage.contains(k) ? store::OptText(storage.value(k)) : std::nullopt; };
        p.marks.write = [&](const QString &k, const QString &v) { storage.insert(k, v); };
        p.marks.remove = [&](const QString &k) { storage.remove(k); };
        p.listCards = [&]() -> QCoro::Task<QList<ResearchedCard>> {
            ++lists;
            if (listFails)
                throw Error("offline");
            co_return cardsOf(3);
        };
        p.dialog = f.ports();
        p.window = [&window] { return &window; };

        // No mark: nothing, and not asked again for this account.
        {
            CatalogResumePrompt prompt(p);
            prompt.setReady(true);
            QCOMPARE(lists, 0);
            QVERIFY(!prompt.dialog());
        }
        // The prompt above has settled this account without a mark, so a new prompt is needed to
        // see this one.
        storage.insert("bramblecrest_catalog_load_pending:u1", "full");
        CatalogResumePrompt prompt(p);
        // The list failing is logged and tried again at the next ready.
        listFails = true;
        test::LogCapture log;
        prompt.setReady(true);
        QTRY_COMPARE(lists, 1);
        // The error does not reach the caller of setReady; its message is found in the log.
        QTRY_VERIFY(log.contains("[Bramblecrest] researched catalog resume skipped: offline"));
        listFails = false;
        prompt.setReady(false);
        prompt.setReady(true);
        QTRY_VERIFY(prompt.dialog());
        QCOMPARE(prompt.dialog()->titleText(), QString("Finish loading your researched cards"));
        QVERIFY(prompt.dialog()->bodyText().startsWith(QString::fromUtf8("The last load stopped before it finished")));
        // Three cards are listed and "rc-1" is present, which leaves two.
        QVERIFY(prompt.dialog()->button("Load 2 cards"));
        QVERIFY(prompt.dialog()->button("Later"));
        prompt.dialog()->button("Later")->click();
        QTRY_VERIFY(!prompt.dialog());
        // Once per account while the program runs.
        prompt.setReady(true);
        // One failed and one successful list; the extra ready after "Later" adds none.
        QCOMPARE(lists, 2);

        // Everything already loaded: the mark goes and nothing opens.
        f.have = {"rc-1", "rc-2", "rc-3"};
        p.dialog = f.ports();
        // A new prompt again, because the earlier one has already asked for this account.
        CatalogResumePrompt done(p);
        done.setReady(true);
        // A leftover mark is removed without the user seeing a dialog.
        QTRY_VERIFY(!storage.contains("bramblecrest_catalog_load_pending:u1"));
        QVERIFY(!done.dialog());
    }

    void doneTextsCountWhatLoaded()
    {
        ResearchedLoadResult none;
        none.total = 2;
        none.failed = {"a", "b"};
        none.errors = {"2 cards did not load.", "2 cards could not be downloaded (offline)."};
        // The second argument is the number of cards already present before the load.
        const ResearchedDoneText t = researchedDoneText(none, 0);
        QCOMPARE(t.title, QString::fromUtf8("0 of 2 cards loaded — 2 did not"));
        // With nothing loaded there are no cards to point to in the sidebar, so the subtitle is
        // empty.
        QVERIFY(t.subtitle.isEmpty());
        QCOMPARE(t.retryButton, QString("Try the 2 again"));
        ResearchedLoadResult all;
        all.imported = 3;
        all.updated = 1;
        all.total = 4;
        // Imported and updated cards both count as loaded: 3 + 1 = 4.
        QCOMPARE(researchedDoneText(all, 2).title, QString("Loaded 4 researched cards"));
        QCOMPARE(researchedDoneText(all, 2).body, QString("2 you already had were left as they are."));
        // The wording follows the number, so one card is "1 card".
        QCOMPARE(researchedLoadButton(1), QString("Load 1 card"));
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output is included here, after the class.
BC_QTEST_MAIN(ResearchedDialogTest)
#include "researchedDialogTest.moc"
