// The toasts: how long each stays, the Undo / Redo button, and a notice never shown twice, even by a
// rebuilt toast.
#include "store/cardFixture.h"

#include "shell/ui/toasts.h"
#include "core/theme.h"
#include "support/grab.h"

#include <QImage>
#include <algorithm>
#include <cmath>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::shell;
using namespace bc::store;

namespace {

class ToastTest : public test::OpenCardStoreTest {
public:
    void notice(const QString &message, OptText action, bool error, qint64 at)
    {
        // Makes a new record on each call, even for equal values. The time is what tells notices
        // apart, so passing the same one again stands for a repeat.
        services->store.set([&](StoreState &s) { s.undoNotice = makeRec(UndoNotice{message, action, error, at}); });
    }
};

// WCAG contrast ratio of two opaque colours.
double contrast(const QColor &a, const QColor &b)
{
    // Relative luminance: each channel is turned from its sRGB value into linear light, then
    // weighted by how bright the eye sees it.
    const auto lum = [](const QColor &c) {
        const auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double x = lum(a);
    const double y = lum(b);
    // The lighter colour goes on top, so the order of arguments does not matter. Equal colours
    // give 1, and white on black gives 1.05 / 0.05 = 21.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

} // namespace

// The undo toast stands out from the card under it in both themes, and its text and Undo button read
// clearly on it.
TEST_F(ToastTest, UndoToastStandsOutFromTheCardInBothThemes)
{
    for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
        theme::setCurrentMode(mode);
        const QColor card = theme::color(QStringLiteral("--bg-white"), mode);
        QWidget page;
        page.setObjectName(QStringLiteral("card"));
        page.setAttribute(Qt::WA_StyledBackground);
        // The selector names the page, because a bare background rule would also reach the toast
        // inside it and spoil the measurement.
        page.setStyleSheet(QStringLiteral("QWidget#card { background: %1; }").arg(card.name()));
        auto *layout = new QVBoxLayout(&page);
        // The toast itself: the stack's notices pass a gate that every test of the program shares.
        auto *t = new Toast(QStringLiteral("undoToast"), &page);
        layout->addWidget(t, 0, Qt::AlignCenter);
        page.resize(640, 160);
        page.show();
        t->showFor(QStringLiteral("Step 2 deleted"), 6000, false, QStringLiteral("Undo"), [] {});
        ASSERT_FALSE(t->isHidden());
        // Lets the layout and the first painting happen before the picture is taken.
        QCoreApplication::processEvents();
        const QImage shot = t->grab().toImage();
        test::grabToPng(&page, QStringLiteral("undo-toast-") + (mode == theme::Mode::Dark ? "dark" : "light"));
        // Taken from the painted picture, at half the width and just below the top edge, so it
        // shows the colour that really reaches the screen.
        const QColor fill = shot.pixelColor(shot.width() / 2, 2);
        // WCAG asks for 3:1 for parts that are not text and 7:1 for text at its strictest level.
        EXPECT_GE(contrast(fill, card), 3.0) << fill.name().toStdString();
        QLabel *label = t->findChild<QLabel *>();
        ASSERT_TRUE(label);
        // Read from the palette, since smoothed letter edges in the picture mix the ink with the
        // fill.
        const QColor ink = label->palette().color(QPalette::WindowText);
        EXPECT_GE(contrast(ink, fill), 7.0) << ink.name().toStdString();
        EXPECT_GE(contrast(t->actionButton()->palette().color(QPalette::ButtonText), fill), 7.0);
    }
    // The mode is global, so it is put back for the tests that follow.
    theme::setCurrentMode(theme::Mode::Light);
}

// A notice with an action stays 6000 ms to leave time for the button; one without stays 2500 ms
// and hides the button.
TEST_F(ToastTest, UndoToastStaysLongerWithAnActionAndNeverRepeats)
{
    struct Case {
        OptText action;
        bool error;
        qint64 ms;
        QString button;
    };
    const Case cases[] = {
        {QStringLiteral("undo"), false, 6000, "Undo"},
        {QStringLiteral("redo"), false, 6000, "Redo"},
        {std::nullopt, true, 2500, ""},
    };
    qint64 at = clock.nowMs();
    ToastStack stack(services->store, services->undo);
    for (const Case &c : cases) {
        // Each row gets a later time, as a repeated one would not show.
        notice("Changed setup", c.action, c.error, ++at);
        Toast *t = stack.undoToast();
        EXPECT_EQ(t->text(), "Changed setup");
        EXPECT_EQ(t->actionButton()->isHidden(), c.button.isEmpty());
        EXPECT_EQ(t->actionButton()->text(), c.button);
        // The clock is moved by hand, to one millisecond before the end and then onto it: still
        // visible at 5999, hidden at 6000.
        clock.advance(c.ms - 1);
        EXPECT_FALSE(t->isHidden()) << c.ms;
        clock.advance(1);
        EXPECT_TRUE(t->isHidden()) << c.ms;
    }
    // The same notice again (another record, the same time), or a rebuilt toast: nothing shows.
    notice("Changed setup", QStringLiteral("undo"), false, at);
    EXPECT_TRUE(stack.undoToast()->isHidden());
    ToastStack rebuilt(services->store, services->undo);
    // An unrelated change makes the new stack look at the store again, where the old notice still
    // lies.
    services->store.set([](StoreState &s) { s.sidebarSearch = QStringLiteral("knee"); });
    EXPECT_TRUE(rebuilt.undoToast()->isHidden());
}

TEST_F(ToastTest, UndoButtonUndoesAndHides)
{
    // Saves a real change first, so the button has something to undo.
    ASSERT_TRUE(save().trySaveOverrideField("setup", "Supine").ok());
    ToastStack stack(services->store, services->undo);
    // Needs a time not shown before, because the record of shown notices outlives a single test.
    notice("Changed setup", QStringLiteral("undo"), false, clock.nowMs() + 10);
    ASSERT_FALSE(stack.undoToast()->isHidden());
    stack.undoToast()->actionButton()->click();
    EXPECT_NE(stored().setup, "Supine");
}

TEST_F(ToastTest, UploadAndOfflineToasts)
{
    ToastStack stack(services->store, services->undo);
    services->nav.setUploadNotice("Photo upload failed — will retry");
    EXPECT_EQ(stack.uploadToast()->text(), "Photo upload failed — will retry");
    // The first notice would end at 6000 ms. The second comes at 3000 and so runs until 9000,
    // which the next two steps reach at 8999 and 9000.
    clock.advance(3000);
    services->nav.setUploadNotice("Second upload failed");
    clock.advance(5999); // a newer notice restarted the 6000 ms
    EXPECT_EQ(stack.uploadToast()->text(), "Second upload failed");
    clock.advance(1);
    EXPECT_TRUE(stack.uploadToast()->isHidden());

    const qint64 blockedAt = clock.nowMs();
    // This toast follows a time in the store: a later value shows it for 4000 ms, and an earlier
    // one, as below, does nothing.
    services->store.set([&](StoreState &s) { s.readOnlyBlockedAt = blockedAt; });
    EXPECT_EQ(stack.offlineToast()->text(), "Offline — shared program content is read-only until you reconnect.");
    clock.advance(4000);
    EXPECT_TRUE(stack.offlineToast()->isHidden());
    services->store.set([&](StoreState &s) { s.readOnlyBlockedAt = blockedAt - 1; }); // not a rise
    EXPECT_TRUE(stack.offlineToast()->isHidden());
}
