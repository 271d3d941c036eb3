// The shared-card screen: each phase with its title, text and buttons; a fetched card with its counts,
// "Save under" and the keep / add / replace box for an attending who already has the card; grabs in
// both themes.
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "core/theme.h"
#include "store/fillIndex.h"
#include "store/shareState.h"
#include "store/store.h"
#include "workspaces/receiveShare.h"
#include "widgets/searchableSelect.h"
#include "workspaces/ui/saveSharedCardDialog.h"

#include <QApplication>
#include <QListWidget>
#include <QLineEdit>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::workspaces;

namespace {

// Sets the mode for the whole application in three places: the theme's own current mode, the
// palette and the style sheet. None of it is tied to a window, so it outlives the test that calls
// it, and grabs() goes back to Light at its end.
void setTheme(theme::Mode mode)
{
    theme::setCurrentMode(mode);
    qApp->setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
}

// Looks a widget up by type and accessible name. Qt leaves accessibleName() empty until it is set,
// so a label is found here only if the screen gives it one. Hidden widgets are passed over, which
// is why a null result also serves as proof that something is not on screen.
template <class T> T *named(QWidget *root, const QString &name)
{
    for (T *w : root->findChildren<T *>())
        if (w->accessibleName() == name && w->isVisible())
            return w;
    return nullptr;
}

// Texts of the visible push buttons, in child order rather than by position. Radio buttons are a
// different class and stay out. Callers compare the whole list, so an extra, missing or reordered
// button fails.
QStringList buttons(QWidget *root)
{
    QStringList out;
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->isVisible())
            out << b->text();
    return out;
}

// Builds a new bundle on each call by sending JSON through acceptSharedCard. Two steps, one
// instrument, no implants and one pearl are what the counts line in aFetchedCard spells out.
std::shared_ptr<const ShareBundle> card()
{
    // A typing error in this JSON would not fail here: fromJson gives a null document and object()
    // an empty object, so it would only show up later.
    const QJsonObject doc = QJsonDocument::fromJson(R"({"procedures": [{"id": "tka", "name": "Total Knee", "cpt_codes": [],
        "surgeon_data": [{"surgeon_name": "Dr Avery", "override": {"setup": "Supine", "pearls": [{"type": "pearl", "text": "Drain"}]},
        "steps": [{"step_text": "Incision"}, {"step_text": "Close"}], "instruments": [{"name": "Saw", "category": ""}], "implants": []}]}]})")
                                .object();
    return std::make_shared<const ShareBundle>(acceptSharedCard(SharedCard{formats::Json::fromQt(doc), {}, {}, std::nullopt}));
}

// A signed-in store, the actions on it and the dialog in a real window. Tests drive the dialog by
// writing phases into the store with set() and then reading the widgets.
struct Screen {
    explicit Screen(bool existing = false)
    {
        store::StoreState initial;
        initial.isAuthenticated = true;
        initial.authUser = store::makeRec(store::AuthUser{"u1", {}, {}, {}});
        db::Procedure p;
        p.id = QStringLiteral("tka");
        p.name = QStringLiteral("Total Knee");
        db::Surgeon avery;
        avery.id = QStringLiteral("s1");
        avery.name = QStringLiteral("Dr Avery");
        db::Surgeon bell;
        bell.id = QStringLiteral("s2");
        bell.name = QStringLiteral("Dr Bell");
        initial.procedures = store::makeList<db::Procedure>({store::makeRec(p)});
        // Dr Bell comes first on purpose of the check in aFetchedCard: a screen that simply took
        // the first surgeon would show Dr Bell, not Dr Avery.
        initial.surgeons = store::makeList<db::Surgeon>({store::makeRec(bell), store::makeRec(avery)});
        // The ids must match those of the procedure and Dr Avery above. Dr Bell gets no entry, so
        // switching to Dr Bell makes the keep / add / replace box go away.
        if (existing) {
            store::FillInput in;
            in.procId = QStringLiteral("tka");
            in.surgeonId = QStringLiteral("s1");
            in.hasSteps = true;
            in.media = store::emptyList<db::MediaItem>();
            initial.filledTemplates = store::patchFillIndex(initial.filledTemplates, in);
        }
        store = std::make_unique<store::Store>(initial);
        // As in the demo: nothing is fetched by itself, the screen only shows the phase set here.
        actions = std::make_unique<ReceiveShareActions>(*store, ReceivePorts{}, true);
        window.resize(1024, 700);
        // The layout installs itself on the window, so the pointer isn't kept. It has to exist
        // before the window.layout() calls below.
        new QVBoxLayout(&window);
        page = new SaveSharedCardDialog(*actions, &window);
        window.layout()->setContentsMargins(0, 0, 0, 0);
        window.layout()->addWidget(page);
        // named(), buttons() and title() all filter on isVisible(), so without this they would
        // find nothing.
        window.show();
    }
    // Replaces the whole pending share, so a card or message left out of the call is cleared, not
    // carried over from the phase before.
    void set(const QString &phase, std::shared_ptr<const ShareBundle> c = nullptr, store::OptText message = std::nullopt)
    {
        store->set([&](store::StoreState &s) {
            store::updateSlice<store::ShareState>(s, [&](store::ShareState &share) {
                share.pendingShare = store::makeRec(store::PendingShareState{QString(32, u'a'), phase, c, message});
            });
        });
        // Lets queued updates run before the caller looks at the widgets.
        QCoreApplication::processEvents();
    }
    // Members are destroyed in reverse order: the window with its child page first, then the
    // actions the page was given, then the store the actions were given. Keep this order.
    std::unique_ptr<store::Store> store;
    std::unique_ptr<ReceiveShareActions> actions;
    QWidget window;
    SaveSharedCardDialog *page = nullptr;
};

// Goes by object name, unlike named(). A missing or hidden title gives an empty string, so a
// comparison fails with a readable mismatch instead of a null access.
QString title(QWidget *root)
{
    auto *t = root->findChild<QLabel *>(QStringLiteral("sharedCardTitle"));
    return t && t->isVisible() ? t->text() : QString();
}

} // namespace

// Qt Test runs each private slot as a test. Each one builds its own Screen, so only the
// application-wide theme can pass from one to the next.
class SaveSharedCardTest : public QObject {
    Q_OBJECT
private slots:
    void phases()
    {
        // In the stopped row the first sentence of the message is the title and only the rest is
        // the text. An error without a message falls back to "Please try again." The last row must
        // be a phase that offers "Not now", because the click after the loop uses whatever phase
        // the loop leaves.
        const struct {
            const char *phase;
            store::OptText message;
            const char *title;
            const char *text;
            QStringList buttons;
        } cases[] = {
            {"loading", std::nullopt, "Getting the shared card…", "One moment. Nothing is saved until you say so.", {"Not now"}},
            {"stopped", QStringLiteral("This link has stopped working. Ask for a new one."), "This link has stopped working", "Ask for a new one.", {"Close"}},
            {"paused", std::nullopt, "Sharing is paused", "Try the link again later.", {"Close"}},
            {"own", std::nullopt, "This is your own card", "It's already in your vault.", {"Close"}},
            {"error", QStringLiteral("Please sign in again."), "Couldn't get the shared card", "Please sign in again.", {"Not now", "Try again"}},
            {"error", std::nullopt, "Couldn't get the shared card", "Please try again.", {"Not now", "Try again"}},
        };
        Screen s;
        for (const auto &c : cases) {
            s.set(QLatin1String(c.phase), nullptr, c.message);
            // Titles and texts hold characters such as "…" that take several bytes, hence
            // fromUtf8; the phases are plain ASCII.
            QTRY_COMPARE(title(&s.window), QString::fromUtf8(c.title));
            QVERIFY2(named<QLabel>(&s.window, QString::fromUtf8(c.text)), c.phase);
            QVERIFY2(named<QLabel>(&s.window, QStringLiteral("Preferences only, never patients.")), c.phase);
            QCOMPARE(buttons(&s.window), c.buttons);
        }
        // "Not now" forgets the pending share; the gate then lets the program show.
        named<QPushButton>(&s.window, QStringLiteral("Not now"))->click();
        // No waiting here: the share has to be gone by the time click() returns.
        QVERIFY(!store::sliceOf<store::ShareState>(s.store->get())->pendingShare);
    }

    void aFetchedCard()
    {
        Screen s;
        s.set(QStringLiteral("ready"), card());
        QTRY_COMPARE(title(&s.window), QStringLiteral("Save Dr Avery’s Total Knee card to My Vault"));
        QVERIFY(named<QLabel>(&s.window, QStringLiteral("2 steps · 1 case-cart item · 1 pearl")));
        auto *under = named<widgets::SearchableSelect>(&s.window, QStringLiteral("Save under"));
        QVERIFY(under);
        QCOMPARE(under->shownText(), QStringLiteral("Dr Avery"));
        under->open();
        QCOMPARE(under->list()->count(), 2);
        under->close();
        QVERIFY(named<QLabel>(&s.window, QStringLiteral("Shared by a resident from their own notes. Not reviewed by Dr Avery, Bramblecrest or any "
                                                        "hospital. Check with the attending and the OR team. Preferences only, never patients.")));
        // No card of Dr Avery's here: no box, the plain save.
        QVERIFY(!named<QRadioButton>(&s.window, QStringLiteral("Keep mine")));
        // The outer parentheses are needed because the macro would otherwise split its arguments
        // at the comma inside the braces.
        QCOMPARE(buttons(&s.window), (QStringList{"Not now", "Save to My Vault"}));

        // Saving: both buttons wait; a failed save comes back with its message.
        s.set(QStringLiteral("saving"), card());
        QTRY_VERIFY(named<QPushButton>(&s.window, QStringLiteral("Saving…")));
        QVERIFY(!named<QPushButton>(&s.window, QStringLiteral("Saving…"))->isEnabled());
        QVERIFY(!named<QPushButton>(&s.window, QStringLiteral("Not now"))->isEnabled());
        s.set(QStringLiteral("ready"), card(), QStringLiteral("That attending isn't in your vault any more. Pick another."));
        QTRY_VERIFY(named<QLabel>(&s.window, QStringLiteral("That attending isn't in your vault any more. Pick another.")));
    }

    void anAttendingWithTheCardChoosesTheWay()
    {
        Screen s(true);
        s.set(QStringLiteral("ready"), card());
        QTRY_VERIFY(named<QLabel>(&s.window, QStringLiteral("Dr Avery already has a card for Total Knee here.")));
        QVERIFY(named<QRadioButton>(&s.window, QStringLiteral("Add theirs under mine"))->isChecked());
        // The choice also renames the save button, so a radio button and a push button now share
        // the name "Keep mine"; the type given to named() tells them apart.
        named<QRadioButton>(&s.window, QStringLiteral("Keep mine"))->click();
        QTRY_VERIFY(named<QPushButton>(&s.window, QStringLiteral("Keep mine")));
        // Another attending without the card: the box goes.
        auto *under = named<widgets::SearchableSelect>(&s.window, QStringLiteral("Save under"));
        under->open();
        QTest::keyClicks(under->searchField(), QStringLiteral("Bell"));
        QTest::keyClick(under->searchField(), Qt::Key_Return);
        QTRY_VERIFY(!named<QLabel>(&s.window, QStringLiteral("Dr Avery already has a card for Total Knee here.")));
        QTRY_COMPARE(buttons(&s.window), (QStringList{"Not now", "Save to My Vault"}));
    }

    void grabs()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            setTheme(mode);
            const QString m = mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                const QString tag = QStringLiteral("%1_%2x%3").arg(m).arg(size.width()).arg(size.height());
                // An existing card plus a message below puts the box and the message into the same
                // picture.
                Screen s(true);
                s.window.resize(size);
                s.set(QStringLiteral("ready"), card(), QStringLiteral("Couldn't open My Vault. Try again in a moment."));
                QTRY_VERIFY(named<QRadioButton>(&s.window, QStringLiteral("Keep mine")));
                // Lets pending layout and painting finish before the grab. Only the existence of
                // the file is checked, not its pixels.
                QCoreApplication::processEvents();
                QVERIFY(QFile::exists(test::grabToPng(&s.window, "shared_card_ready_" + tag)));
                s.set(QStringLiteral("stopped"));
                QTRY_COMPARE(title(&s.window), QStringLiteral("This link has stopped working"));
                QCoreApplication::processEvents();
                QVERIFY(QFile::exists(test::grabToPng(&s.window, "shared_card_stopped_" + tag)));
            }
        }
        setTheme(theme::Mode::Light);
    }
};

// The class with Q_OBJECT lives in a .cpp file, so its moc output has to be included here, after
// the class.
BC_QTEST_MAIN(SaveSharedCardTest)
#include "saveSharedCardTest.moc"
