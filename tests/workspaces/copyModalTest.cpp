// The copy dialog over scripted copy actions: the surgeon picker's texts and the disabled buttons,
// a destination without the procedure copied at once and the result sentences, the conflict screen
// with a stale answer dropped and the choices passed with "Only add what’s missing", a failure kept
// in the error box, and grabs of the three screens in both themes.
#include "support/storePorts.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "core/error.h"
#include "core/theme.h"
#include "widgets/dialogShell.h"
#include "fakeWorkspaceApi.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"
#include "workspaces/ui/copyToScopeModal.h"
#include "workspaces/ui/shareCardDialog.h"
#include "workspaces/copyPorts.h"
#include "workspaces/ui/workspacesScreens.h"
#include "workspaces/workspaceActions.h"
#include "workspaces/workspacesState.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <qcoro/qcorotimer.h>

using namespace bc;
using namespace bc::workspaces;

namespace {

// Drives the copy and share dialogs as a user would, finding widgets by accessible name and
// reading the texts of visible labels. Script supplies the copy dialog's ports: it hands out
// prepared answers and records what the dialog asked for, so each test checks both the screen and
// the request behind it. The ports are coroutines and the screens change later than the click, so
// the tests wait with the QTRY macros before they touch a new widget. One further test reads the
// procedure menu row straight from store state. The grab tests write pictures for each theme and
// size.
const CopyTarget kProgram{QStringLiteral("workspace"), QStringLiteral("w1"), QStringLiteral("Hand Fellowship"),
                          QStringLiteral("Hand Fellowship")};

// Palette and style sheet belong to the whole application, so a theme set here carries over into
// the tests that follow. The grab tests therefore end by going back to light.
void setTheme(theme::Mode mode)
{
    theme::setCurrentMode(mode);
    qApp->setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
}

// Handling one event can post others, such as a layout followed by a repaint. Several rounds let
// these run before a picture is taken.
void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// Returns the first visible match, or null if there is none. Hidden widgets are passed over, so a
// button on a screen that is not showing doesn't count. Callers that use the result directly must
// first have waited until the widget is there.
template <class T> T *named(QWidget *root, const QString &name)
{
    for (T *w : root->findChildren<T *>())
        if (w->accessibleName() == name && w->isVisible())
            return w;
    return nullptr;
}

// Compares with the label's source text, markup included, and not with the text as drawn. That is
// why tests can look for tags and escaped characters.
bool shows(QWidget *root, const QString &fragment)
{
    for (QLabel *l : root->findChildren<QLabel *>())
        if (l->isVisible() && l->text().contains(fragment))
            return true;
    return false;
}

// Scripted copy actions and what they were asked.
struct Script {
    QList<SurgeonRef> surgeons{{QStringLiteral("dr_a"), QStringLiteral("Alice Adams")}, {QStringLiteral("dr_b"), QStringLiteral("Bob Brown")}};
    db::PeekVaultResult peek;
    // One entry per question, holding the surgeon ids asked about. Its length also decides which
    // answer is the slow one.
    QList<QStringList> conflictAsks;
    QList<SurgeonConflict> conflicts;
    QStringList modes;
    // Empty optionals mean that the dialog passed no list or no choices, which is different from
    // passing an empty one.
    std::optional<QStringList> copiedSurgeons;
    std::optional<QHash<QString, formats::SurgeonChoice>> choices;
    QString failure;
    CopyResult result;
    int opened = 0;

    // The lambdas capture this, so the Script must outlive the calls the dialog makes. Answers are
    // read at call time, and a test may still change them after the dialog has been built.
    CopyModalPorts ports()
    {
        CopyModalPorts p;
        p.publishableSurgeons = [this](QString) -> QCoro::Task<QList<SurgeonRef>> { co_return surgeons; };
        p.inspectTarget = [this](CopyTarget, QString) -> QCoro::Task<db::PeekVaultResult> { co_return peek; };
        p.inspectConflicts = [this](CopyTarget, QString, QString, QStringList ids) -> QCoro::Task<QList<SurgeonConflict>> {
            conflictAsks << ids;
            // The first question is answered last: its answer is for a selection no longer shown.
            const bool first = conflictAsks.size() == 1;
            // The delays turn the order of the answers round. If the second question comes 50 ms
            // after the first, it is answered at about 55 ms and the first at about 150 ms.
            QCoro::Task<> waiting = QCoro::sleepFor(std::chrono::milliseconds(first ? 150 : 5));
            co_await waiting;
            if (first) {
                SurgeonConflict stale;
                // Names the surgeon whom the tests have unticked by then, under a name found
                // nowhere else, so that it would be easy to spot on the screen.
                stale.surgeonId = QStringLiteral("dr_b");
                stale.name = QStringLiteral("Stale Answer");
                stale.fields = {QStringLiteral("setup")};
                co_return QList<SurgeonConflict>{stale};
            }
            co_return conflicts;
        };
        p.copyProcedure = [this](QString, CopyTarget t, std::optional<QStringList> ids, QString mode,
                                 std::optional<QHash<QString, formats::SurgeonChoice>> ch) -> QCoro::Task<CopyResult> {
            // The request is recorded before a failure is thrown, so a test of the failing copy
            // can still see what was asked for.
            modes << mode;
            copiedSurgeons = ids;
            choices = ch;
            if (!failure.isEmpty())
                throw bc::Error(failure);
            CopyResult r = result;
            // The result carries the destination that was asked for, so the scripts don't need to
            // fill it in.
            r.target = t;
            co_return r;
        };
        p.openDestination = [this](CopyTarget, QString) -> QCoro::Task<void> {
            ++opened;
            co_return;
        };
        return p;
    }
};

CopyModalProps props()
{
    CopyModalProps p;
    p.id = QStringLiteral("tka");
    p.name = QStringLiteral("Total Knee");
    p.targets = {kProgram};
    return p;
}

} // namespace

class CopyModalTest : public QObject {
    Q_OBJECT
private slots:
    void pickerAndResultScreen()
    {
        QWidget window;
        window.resize(1024, 700);
        window.show();
        Script s;
        s.result.procName = QStringLiteral("Total Knee");
        s.result.mediaCopied = 3;
        s.result.duplicates = 1;
        s.result.mediaFailed = 2;
        s.result.surgeonNames = {QStringLiteral("Alice Adams"), QStringLiteral("Bob <Brown>")};
        // A QPointer turns null when its object is deleted, which lets the test see at the end
        // that the dialog is gone after "Open in program".
        QPointer<CopyToScopeModal> modal = new CopyToScopeModal(&window, props(), s.ports());
        QCOMPARE(modal->frame()->titleLabel()->text(), QStringLiteral("Publish to Program"));
        QTRY_VERIFY(shows(&window, QStringLiteral("Choose which surgeons' templates to copy (2 available)")));
        QPushButton *target = named<QPushButton>(&window, QStringLiteral("Hand Fellowship"));
        QVERIFY(target);
        QVERIFY(!target->isEnabled()); // surgeons exist, none selected
        // Selecting all gives 2 of 2, and unticking Bob Brown leaves 1 of 2. The copy must then be
        // asked for dr_a alone.
        named<QPushButton>(&window, QStringLiteral("Select all surgeons"))->click();
        QTRY_VERIFY(shows(&window, QStringLiteral("Which surgeons? (2 of 2 selected)")));
        QVERIFY(named<QPushButton>(&window, QStringLiteral("Clear all")));
        named<QCheckBox>(&window, QStringLiteral("Bob Brown"))->click();
        QTRY_VERIFY(shows(&window, QStringLiteral("Which surgeons? (1 of 2 selected)")));

        named<QPushButton>(&window, QStringLiteral("Hand Fellowship"))->click();
        // The peek was left at its defaults, so no conflict screen comes in between: the click
        // leads straight to a copy in replace mode without surgeon choices.
        QTRY_COMPARE(modal->screen(), CopyToScopeModal::Result);
        QCOMPARE(s.modes, QStringList{QStringLiteral("replace")});
        QCOMPARE(s.copiedSurgeons, std::optional<QStringList>(QStringList{QStringLiteral("dr_a")}));
        QVERIFY(!s.choices);
        QTRY_VERIFY(shows(&window, QStringLiteral("Copied “Total Knee” with 3 files.")));
        // One duplicate and two failed files check the singular and the plural wording.
        QVERIFY(shows(&window, QStringLiteral("Not everything was copied: 1 item was already there")));
        QVERIFY(shows(&window, QStringLiteral("2 files could not be uploaded and are only on this computer for now")));
        // The names sit inside markup, so the angle brackets in "Bob <Brown>" must arrive escaped.
        // Otherwise the label would take them for a tag and the name would lose its ending.
        QVERIFY(shows(&window, QStringLiteral("Surgeons included: <b>Alice Adams</b>, <b>Bob &lt;Brown&gt;</b>")));
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Open in program")));
        named<QPushButton>(&window, QStringLiteral("Open in program"))->click();
        QTRY_VERIFY(!modal);
        QCOMPARE(s.opened, 1);
    }

    void conflictScreenDropsStaleAnswersAndPassesChoices()
    {
        QWidget window;
        window.resize(1024, 700);
        window.show();
        Script s;
        s.surgeons = {s.surgeons.first(), s.surgeons.last()};
        // These values make up the sentence checked below: one surgeon by name, "1 step" in the
        // singular and "2 files" in the plural.
        s.peek.exists = true;
        s.peek.surgeons = {QStringLiteral("Alice Adams")};
        s.peek.steps = 1;
        s.peek.media = {QStringLiteral("a.png"), QStringLiteral("b.png")};
        SurgeonConflict c;
        c.surgeonId = QStringLiteral("dr_a");
        // The spaces around the name are deliberate. The screen shows the name as it came, while
        // the choices must be filed under the trimmed lower-case form.
        c.name = QStringLiteral(" Alice Adams ");
        c.fields = {QStringLiteral("setup")};
        // Makes the dialog ask about the photo as well, once "Replace it with mine" has been
        // chosen.
        c.photoConflict = true;
        c.minePhotoStorage = QStringLiteral("u1/photo.jpg");
        c.theirsPhotoStorage = QStringLiteral("ws/w1/photo.jpg");
        s.conflicts = {c};
        auto *modal = new CopyToScopeModal(&window, props(), s.ports());
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Select all surgeons")));
        named<QPushButton>(&window, QStringLiteral("Select all surgeons"))->click();
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Hand Fellowship")) &&
                    named<QPushButton>(&window, QStringLiteral("Hand Fellowship"))->isEnabled());
        named<QPushButton>(&window, QStringLiteral("Hand Fellowship"))->click();
        QTRY_COMPARE(modal->screen(), CopyToScopeModal::Conflict);
        QTRY_VERIFY(shows(&window, QStringLiteral("Hand Fellowship already has a procedure called “Total Knee” — with Alice Adams, 1 step, 2 files.")));
        // The first answer takes 150 ms, and until an answer is there the copy button must stay
        // disabled, so that nobody copies before the differences are known.
        QVERIFY(shows(&window, QStringLiteral("Checking for differences with the program’s version…")));
        QVERIFY(!named<QPushButton>(&window, QStringLiteral("Only add what’s missing"))->isEnabled());
        // A new selection asks again; the first answer arrives later and is dropped.
        named<QCheckBox>(&window, QStringLiteral("Bob Brown"))->click();
        QTRY_COMPARE(s.conflictAsks.size(), 2);
        QTRY_VERIFY(shows(&window, QStringLiteral("Alice Adams  already has preferences on this procedure in the program")));
        // Longer than the 150 ms of the first answer, so the late answer has certainly had its
        // time to arrive when the next line looks for it.
        QTest::qWait(300);
        QVERIFY(!shows(&window, QStringLiteral("Stale Answer")));

        // Each choice opens the next: "Use my version" brings up adding or replacing, with adding
        // preselected, and "Replace it with mine" brings up the photo question, with the program's
        // photo preselected. So the gentler option is in place until the user picks another.
        named<QRadioButton>(&window, QStringLiteral(" Alice Adams : Use my version"))->click();
        QTRY_VERIFY(named<QRadioButton>(&window, QStringLiteral(" Alice Adams : Replace it with mine")));
        QVERIFY(named<QRadioButton>(&window, QStringLiteral(" Alice Adams : Add mine under the original"))->isChecked());
        named<QRadioButton>(&window, QStringLiteral(" Alice Adams : Replace it with mine"))->click();
        QTRY_VERIFY(named<QRadioButton>(&window, QStringLiteral(" Alice Adams : Mine")));
        QVERIFY(named<QRadioButton>(&window, QStringLiteral(" Alice Adams : In the program"))->isChecked());
        named<QRadioButton>(&window, QStringLiteral(" Alice Adams : Mine"))->click();
        QTRY_VERIFY(named<QRadioButton>(&window, QStringLiteral(" Alice Adams : Mine"))->isChecked());
        named<QPushButton>(&window, QStringLiteral("Only add what’s missing"))->click();
        QTRY_COMPARE(modal->screen(), CopyToScopeModal::Result);
        // "Only add what’s missing" is sent as fill, where the plain copy in the picker test was
        // sent as replace.
        QCOMPARE(s.modes, QStringList{QStringLiteral("fill")});
        QVERIFY(s.choices);
        // The key is the name without its outer spaces and in lower case: " Alice Adams " becomes
        // "alice adams". Looking it up by surgeon id or by the shown name would give an empty
        // choice.
        const formats::SurgeonChoice got = s.choices->value(QStringLiteral("alice adams"));
        QCOMPARE(got.action, std::optional<QString>(QStringLiteral("replace")));
        QCOMPARE(got.photo, std::optional<QString>(QStringLiteral("mine")));
        modal->close();
    }

    void failureStaysInTheErrorBox()
    {
        QWidget window;
        window.resize(1024, 700);
        window.show();
        Script s;
        // With no surgeons to pick from, the destination button is enabled without a selection,
        // unlike in the picker test.
        s.surgeons = {};
        s.failure = kCopyNoDestination;
        auto *modal = new CopyToScopeModal(&window, props(), s.ports());
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Hand Fellowship")) &&
                    named<QPushButton>(&window, QStringLiteral("Hand Fellowship"))->isEnabled());
        named<QPushButton>(&window, QStringLiteral("Hand Fellowship"))->click();
        QTRY_COMPARE(modal->errorText(), kCopyNoDestination);
        QTRY_VERIFY(shows(&window, kCopyNoDestination));
        // A failed copy must leave the user on the screen where it was started, with the message
        // in view.
        QCOMPARE(modal->screen(), CopyToScopeModal::First);
        QCOMPARE(s.copiedSurgeons, std::optional<QStringList>()); // no cards: copied without a list
        modal->close();
    }

    void procedureMenuRowFollowsTheOpenVault()
    {
        store::StoreState initial;
        initial.isAuthenticated = true;
        initial.authUser = store::makeRec(store::AuthUser{QStringLiteral("u-me"), QStringLiteral("me@example.test"), QStringLiteral("Me"), {}});
        store::StoreServices services(bc::test::testStorePorts(), initial);
        test::FakeWorkspaceApi api;
        WorkspaceActions actions(services, api);
        shell::ScreenRegistry screens;
        // The test reads the entry's label and never triggers it, so empty copy ports are enough.
        registerScreens(screens, actions, {}, [] { return CopyPorts{}; });
        QWidget window;
        const shell::ScreenContext context{services, nullptr, &window, &screens};
        const shell::ProcedureMenuEntry entry = screens.procedureMenuEntry();
        QVERIFY(entry);
        // No program yet: no destination, no row.
        QVERIFY(!entry(context, QStringLiteral("tka")));
        // Replaces the whole list of programs in the store, so each call sets up a new situation
        // and doesn't add to the last one.
        const auto programs = [&](std::vector<store::Rec<WorkspaceSummary>> list) {
            services.store.set([&](store::StoreState &st) {
                updateSlice<WorkspacesState>(st, [&](WorkspacesState &w) { w.workspaces = store::makeList(list); });
            });
        };
        // A membership that is still pending is no destination, so there must be no menu row yet.
        programs({store::makeRec(WorkspaceSummary{"w2", "Pending one", "", "u-o", "member", "pending", {}})});
        QVERIFY(!entry(context, QStringLiteral("tka")));
        programs({store::makeRec(WorkspaceSummary{"w1", "Hand Fellowship", "", "u-o", "member", "active", {}})});
        QCOMPARE(entry(context, QStringLiteral("tka"))->label, QStringLiteral("Publish to Program…"));
        // Only the store state changes here and no vault is opened, which shows that the row is
        // worked out from the state at each call.
        services.store.set([](store::StoreState &st) {
            st.activeScope = QStringLiteral("workspace");
            st.activeWorkspaceId = QStringLiteral("w1");
        });
        QCOMPARE(entry(context, QStringLiteral("tka"))->label, QStringLiteral("Copy to my vault…"));
        // While the program is open, the personal vault is the one destination offered; the open
        // program itself is not in the list.
        QCOMPARE(copyTargets(services.state()), (QList<CopyTarget>{{QStringLiteral("personal"), {}, QStringLiteral("My Vault"), QStringLiteral("My Vault")}}));
    }


    void shareDialogMakesCopiesAndStopsALink()
    {
        QWidget window;
        window.resize(1024, 700);
        window.show();
        int stops = 0;
        QString copiedText;
        ShareDialogPorts p;
        p.prepare = []() -> QCoro::Task<PreparedShare> {
            PreparedShare ready;
            // The section and the kind of finding become the warning "Procedure Steps (a full
            // date)": the kind "date" is spelled out for the reader.
            ready.flags = {{QStringLiteral("Procedure Steps"), {QStringLiteral("date")}}};
            co_return ready;
        };
        p.create = [](formats::Json) -> QCoro::Task<ShareLink> {
            ShareLink l;
            l.id = QStringLiteral("l1");
            l.token = QString(32, u'a');
            l.link = QStringLiteral("https://site.example.test/c#") + l.token;
            // Noon UTC falls on January 5 in local time from UTC-12 to UTC+11, so the expected
            // text holds in those zones even if the date is shown in local time.
            l.expiresAt = QStringLiteral("2027-01-05T12:00:00.000Z");
            co_return l;
        };
        p.stop = [&stops](QString id) -> QCoro::Task<StoppedLink> {
            ++stops;
            co_return StoppedLink{id, QStringLiteral("stopped"), std::nullopt};
        };
        p.confirmStop = [](const QString &q) {
            // Says yes to exactly this question. With any other wording the answer is no, the link
            // is not stopped and the wait for "Sharing stopped" fails, so the text is tested too.
            return q == QLatin1String("Stop sharing this link? It stops working right away. Anyone who already saved the card keeps their copy.");
        };
        p.copy = [&copiedText](const QString &t) {
            copiedText = t;
            // Success reported here is what lets the button change to "Copied", which the test
            // waits for.
            return true;
        };
        auto *dialog = new ShareCardDialog(&window, QStringLiteral("Total Knee"), QStringLiteral("Dr Avery"), p);
        QCOMPARE(dialog->frame()->titleLabel()->text(), QStringLiteral(" Share this card"));
        QTRY_VERIFY(shows(&window, QStringLiteral("Check before you share: Procedure Steps (a full date). Take out anything about a patient.")));
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Create link")));
        // The link can't be created until the user has ticked the statement about patient details.
        QVERIFY(!named<QPushButton>(&window, QStringLiteral("Create link"))->isEnabled());
        named<QCheckBox>(&window, QStringLiteral("No patient names, MRNs, birthdays or case dates on this card."))->click();
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Create link")) &&
                    named<QPushButton>(&window, QStringLiteral("Create link"))->isEnabled());
        named<QPushButton>(&window, QStringLiteral("Create link"))->click();
        QTRY_VERIFY(shows(&window, QStringLiteral("Link ready. Send it to a co-resident.")));
        QVERIFY(shows(&window, QStringLiteral("Works until Jan 5, 2027. Anyone who saves it keeps their copy.")));
        QCOMPARE(named<QLineEdit>(&window, QStringLiteral("Share link"))->text(), QStringLiteral("https://site.example.test/c#") + QString(32, u'a'));
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Copy")));
        named<QPushButton>(&window, QStringLiteral("Copy"))->click();
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Copied")));
        // The text handed to the copy port must be the full link, token included, as the dialog
        // holds it.
        QCOMPARE(copiedText, dialog->link()->link);
        settle();
        QVERIFY(QFile::exists(test::grabToPng(&window, "share_link_light_1024x700")));
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Stop sharing")));
        named<QPushButton>(&window, QStringLiteral("Stop sharing"))->click();
        QTRY_VERIFY(shows(&window, QStringLiteral("Sharing stopped. The link no longer works.")));
        QCOMPARE(stops, 1);
        // Once stopped, the link can't be stopped a second time, and the line about how long it
        // works has to go as well.
        QTRY_VERIFY(!named<QPushButton>(&window, QStringLiteral("Stop sharing")));
        QVERIFY(!shows(&window, QStringLiteral("Works until")));
        dialog->close();
    }

    void shareDialogGrabs()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            setTheme(mode);
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                QWidget window;
                window.resize(size);
                window.show();
                // Only prepare is filled in, because this test looks at the first screen and
                // presses none of its buttons.
                ShareDialogPorts p;
                p.prepare = []() -> QCoro::Task<PreparedShare> {
                    PreparedShare ready;
                    ready.flags = {{QStringLiteral("Positioning"), {QStringLiteral("MRN"), QStringLiteral("DOB")}}};
                    co_return ready;
                };
                auto *dialog = new ShareCardDialog(&window, QStringLiteral("Total Knee"), QStringLiteral("Dr Avery"), p);
                QTRY_VERIFY(named<QCheckBox>(&window, QStringLiteral("No patient names, MRNs, birthdays or case dates on this card.")));
                settle();
                // Two themes and two sizes give four pictures with names such as
                // share_first_dark_1920x1080. The check is that the file was written; how it looks
                // is left to a person.
                QVERIFY(QFile::exists(test::grabToPng(&window, QStringLiteral("share_first_%1_%2x%3")
                                                                   .arg(mode == theme::Mode::Dark ? "dark" : "light")
                                                                   .arg(size.width())
                                                                   .arg(size.height()))));
                dialog->close();
            }
        }
        setTheme(theme::Mode::Light);
    }

    void grabs()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            setTheme(mode);
            const QString m = mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                // Theme and size make the file names distinct, for example
                // copy_first_light_1024x700, so no round overwrites another's pictures.
                const QString tag = QStringLiteral("%1_%2x%3").arg(m).arg(size.width()).arg(size.height());
                QWidget window;
                window.resize(size);
                window.show();
                Script s;
                // An existing procedure in the destination is what leads the click to the conflict
                // screen and not straight to a copy.
                s.peek.exists = true;
                s.peek.surgeons = {QStringLiteral("Alice Adams")};
                s.peek.steps = 12;
                s.peek.media = {QStringLiteral("a.png")};
                SurgeonConflict c;
                c.surgeonId = QStringLiteral("dr_a");
                c.name = QStringLiteral("Alice Adams");
                c.fields = {QStringLiteral("setup")};
                c.photoConflict = true;
                c.theirsPhotoStorage = QStringLiteral("ws/w1/p.jpg");
                c.minePhotoPath = QStringLiteral("/nowhere.jpg");
                s.conflicts = {c};
                s.result.procName = QStringLiteral("Total Knee");
                s.result.mediaCopied = 4;
                s.result.videosSkipped = 1;
                s.result.duplicates = 3;
                s.result.surgeonNames = {QStringLiteral("Alice Adams")};
                auto *modal = new CopyToScopeModal(&window, props(), s.ports());
                QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Select all surgeons")));
                named<QPushButton>(&window, QStringLiteral("Select all surgeons"))->click();
                QTRY_VERIFY(shows(&window, QStringLiteral("(2 of 2 selected)")));
                settle();
                QVERIFY(QFile::exists(test::grabToPng(&window, "copy_first_" + tag)));
                named<QPushButton>(&window, QStringLiteral("Hand Fellowship"))->click();
                // The first question must have been asked before Bob Brown is unticked. Otherwise
                // the question for the new selection could itself be the first one and would get
                // the slow stale answer.
                QTRY_VERIFY(s.conflictAsks.size() == 1);
                // Asks again, this time for Alice Adams alone, and brings the quick answer with
                // the real conflict.
                named<QCheckBox>(&window, QStringLiteral("Bob Brown"))->click();
                QTRY_VERIFY(shows(&window, QStringLiteral("Alice Adams already has preferences")));
                named<QRadioButton>(&window, QStringLiteral("Alice Adams: Use my version"))->click();
                // Waits until the follow-up choices are on the screen, so that the picture shows
                // the conflict screen opened out.
                QTRY_VERIFY(named<QRadioButton>(&window, QStringLiteral("Alice Adams: Replace it with mine")));
                settle();
                QVERIFY(QFile::exists(test::grabToPng(&window, "copy_conflict_" + tag)));
                named<QPushButton>(&window, QStringLiteral("Overwrite with my version"))->click();
                QTRY_COMPARE(modal->screen(), CopyToScopeModal::Result);
                QTRY_VERIFY(shows(&window, QStringLiteral("Copied “Total Knee”")));
                settle();
                QVERIFY(QFile::exists(test::grabToPng(&window, "copy_result_" + tag)));
                modal->close();
                QTest::qWait(200); // the stale conflict answer lands on a closed dialog
            }
        }
        setTheme(theme::Mode::Light);
    }
};

BC_QTEST_MAIN(CopyModalTest)
#include "copyModalTest.moc"
