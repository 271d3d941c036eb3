// The top bar on a real vault: the Save button's states, renaming the open procedure, the favourite
// star; and the banners' rules (profile nudge snooze and form, cloud session text).
#include "support/appHooks.h"
#include "store/cardFixture.h"

#include "core/localStorage.h"
#include "shell/ui/app.h"
#include "shell/ui/banners.h"
#include "shell/ui/topBar.h"
#include "shell/ui/contextMenu.h"
#include "catalogue/searchActions.h"
#include "core/theme.h"
#include "store/aiPanelState.h"
#include "support/grab.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

using namespace bc;
using namespace bc::shell;
using namespace bc::store;

namespace {

// Matches the text exactly and returns the first hit in findChildren order, or null. Callers must
// therefore pass the whole current label, so a button found as "Save" has to be kept by pointer
// once its text changes.
template <class W> W *withText(QWidget *root, const QString &text)
{
    for (W *w : root->findChildren<W *>())
        if (w->text() == text)
            return w;
    return nullptr;
}

QStringList visibleLabels(QWidget *root)
{
    // Reads each label's own hidden flag, which also works below a root that was never shown. A
    // label whose container is hidden is still listed, since only the label itself is asked.
    QStringList out;
    for (QLabel *l : root->findChildren<QLabel *>())
        if (!l->isHidden())
            out << l->text();
    return out;
}

} // namespace

TEST(SaveButton, LabelFollowsSaveFlashDirtyAndLastSave)
{
    // Built in local time, so the expected "09:05" holds in whatever time zone the test runs.
    const qint64 at = QDateTime(QDate(2026, 3, 4), QTime(9, 5)).toMSecsSinceEpoch();
    struct Case {
        SaveButtonInputs in;
        QString label;
        SaveTone tone;
    };
    // The rows fix the precedence: a running save wins over unsaved changes, the flash wins over
    // them too, and unsaved changes win over the last save time. With nothing else to report, a
    // known save time gives "Saved 09:05", and none gives plain "Save". The fifth input shortens
    // that label to "Saved".
    const Case cases[] = {
        {{true, false, true, at, false}, "Saving…", SaveTone::Plain},
        {{false, true, false, at, false}, "✓ Saved", SaveTone::Success},
        {{false, true, true, at, false}, "✓ Saved", SaveTone::Success},
        {{false, false, true, at, false}, "Save", SaveTone::Warning},
        {{false, false, false, at, false}, "Saved 09:05", SaveTone::Plain},
        {{false, false, false, at, true}, "Saved", SaveTone::Plain},
        {{false, false, false, std::nullopt, false}, "Save", SaveTone::Plain},
    };
    for (const Case &c : cases) {
        const SaveButtonView v = saveButtonView(c.in);
        EXPECT_EQ(v.label, c.label);
        // Tones are compared as ints so that gtest can print them, and the label is added to show
        // which row failed.
        EXPECT_EQ(int(v.tone), int(c.tone)) << c.label.toStdString();
    }
    // The same fifth input that drops the time from the label also drops the shortcut from the
    // hint.
    EXPECT_EQ(saveButtonView({}).hint, "Save all changes (Ctrl+S)");
    EXPECT_EQ(saveButtonView({false, false, false, std::nullopt, true}).hint, "Save all changes");
}

// The tests lean on what the base sets up: the services, a clock moved by hand, state() and
// stored(), and an open card for procedure "tka" of surgeon "dr_a".
class TopBarTest : public test::OpenCardStoreTest {};

TEST_F(TopBarTest, SaveWritesAndFlashesForTwoAndAHalfSeconds)
{
    TopBar bar(topBarGroups(*services));
    bar.resize(1200, 48); // a wide window shows the save time
    QPushButton *save = withText<QPushButton>(&bar, "Save");
    ASSERT_TRUE(save);
    // Makes an unsaved change through the save service, so the click below has something to write.
    // The label reads "Save" before and after this, because an unsaved change and a card with no
    // known save share it.
    services->save.patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    EXPECT_EQ(save->text(), "Save");
    save->click();
    EXPECT_EQ(stored().postop, (QJsonObject{{"dvt", "Aspirin"}}));
    EXPECT_EQ(save->text(), "✓ Saved");
    // The clock stops 1 ms short of the end, then takes the last step: 2499 + 1 = 2500 ms. Both
    // sides of the boundary are checked without real waiting.
    clock.advance(2499);
    EXPECT_EQ(save->text(), "✓ Saved");
    clock.advance(1);
    // The trailing space matters: it asks for the form with a time, and neither "✓ Saved" nor the
    // short "Saved" would match.
    EXPECT_TRUE(save->text().startsWith("Saved ")) << save->text().toStdString();
}

TEST_F(TopBarTest, RenameSavesTrimmedTextAndEscapeCancels)
{
    TopBar bar(topBarGroups(*services));
    bar.show();
    QPushButton *title = withText<QPushButton>(&bar, "TKA");
    ASSERT_TRUE(title);
    title->click();
    auto *box = bar.findChild<QLineEdit *>();
    // This one pointer serves every rename below, so the bar has to reuse its edit box and not
    // build a new one each time.
    ASSERT_TRUE(box);
    EXPECT_TRUE(bar.renaming());
    EXPECT_EQ(box->maxLength(), 120);
    // The old name starts out selected, so typing replaces it at once.
    EXPECT_EQ(box->selectedText(), "TKA");

    box->setText("  Total Knee  ");
    // The signal is emitted directly, so committing does not depend on the box having keyboard
    // focus.
    emit box->returnPressed();
    EXPECT_FALSE(bar.renaming());
    EXPECT_EQ(db::getProcedureById("tka")->name, "Total Knee");
    EXPECT_TRUE(withText<QPushButton>(&bar, "Total Knee"));

    // Two ways to end a rename without a new name: the blank text is committed with Return and
    // ignored because nothing is left after trimming, while "Discarded" is a valid name dropped by
    // Escape.
    for (const QString &text : {QStringLiteral("   "), QStringLiteral("Discarded")}) {
        bar.startRename();
        box->setText(text);
        if (text.trimmed().isEmpty()) {
            emit box->returnPressed();
        } else {
            // Sent straight to the box as a real key event, since a line edit has no signal for
            // Escape that could be emitted instead.
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &esc);
        }
        EXPECT_FALSE(bar.renaming());
        EXPECT_EQ(db::getProcedureById("tka")->name, "Total Knee") << text.toStdString();
    }

    // Choosing another procedure leaves the box without saving.
    bar.startRename();
    box->setText("Never saved");
    // The bar listens to the store, so a selection changed from anywhere ends the rename, not only
    // a click in the bar.
    services->store.set([](StoreState &s) { s.selectedProcId = QStringLiteral("uka"); });
    EXPECT_FALSE(bar.renaming());
    EXPECT_EQ(db::getProcedureById("tka")->name, "Total Knee");
}

TEST_F(TopBarTest, StarringSwitchesToFavoritesWhileTheCardStaysOpen)
{
    TopBar bar(topBarGroups(*services));
    QToolButton *star = nullptr;
    // The star is looked up by its tooltip, which changes with the state. The pointer is kept
    // because the same search would fail after the first click.
    for (QToolButton *b : bar.findChildren<QToolButton *>())
        if (b->toolTip() == "Add to favorites")
            star = b;
    ASSERT_TRUE(star);
    star->click();
    // A favourite is stored for a procedure and surgeon together, so both ids are needed to ask
    // for it.
    EXPECT_TRUE(services->nav.isFavorite("tka", QStringLiteral("dr_a")));
    EXPECT_EQ(state().activeNav, "favorites");
    EXPECT_EQ(state().selectedProcId, QStringLiteral("tka"));
    EXPECT_EQ(star->toolTip(), "Remove from favorites");
    star->click();
    EXPECT_FALSE(services->nav.isFavorite("tka", QStringLiteral("dr_a")));
    EXPECT_EQ(state().activeNav, "favorites"); // un-starring does not move
}

TEST_F(TopBarTest, SelectionStaysOnExistingSurgeonAndTheSurgeonsProcedures)
{
    QStringList chosen;
    TopBarHooks hooks;
    // The hook only records the request and leaves the store alone. The bar asks its owner to
    // change the surgeon and does not write the id itself.
    hooks.setSurgeon = [&](const QString &id) { chosen << id; };
    TopBar bar(topBarGroups(*services), hooks);
    services->store.set([](StoreState &s) { s.activeSurgeonId = QStringLiteral("dr_gone"); });
    // Comparing the whole list also proves that the bar asked once, although the store still holds
    // the missing id.
    EXPECT_EQ(chosen, QStringList{"dr_a"});

    // The Surgeons page: a viewed procedure outside the surgeon's specialties moves to the first inside.
    services->store.set([](StoreState &s) {
        s.activeSurgeonId = QStringLiteral("dr_b");
        s.activeNav = QStringLiteral("surgeons");
        s.surgeonViewProcId = QStringLiteral("elsewhere");
    });
    EXPECT_EQ(state().surgeonViewProcId, QStringLiteral("tka"));
    // "uka" is not the one the bar fell back to above, so keeping it shows that a valid choice is
    // left alone and not reset on each store change.
    services->store.set([](StoreState &s) { s.surgeonViewProcId = QStringLiteral("uka"); });
    EXPECT_EQ(state().surgeonViewProcId, QStringLiteral("uka")); // one of them: kept
}

TEST_F(TopBarTest, ProfileNudgeSnoozesForSevenDaysAndChecksItsForm)
{
    services->store.set([](StoreState &s) { s.profileDraft = makeRec(ProfileDraft{"A", "Attending", {}, {}, true}); });
    std::vector<std::pair<QString, QString>> saved;
    QString failWith;
    auto saveDetails = [&](const QString &sub, const QString &inst) {
        // A null failWith means the save succeeds; any other value is thrown as the error's text.
        // Testing isNull and not isEmpty leaves room for an error without text, which the nudge
        // words differently.
        if (!failWith.isNull())
            throw bc::Error(failWith);
        saved.push_back({sub, inst});
    };
    {
        ProfileNudge nudge(services->store, false, saveDetails);
        EXPECT_TRUE(nudge.wanted());
        withText<QPushButton>(&nudge, "Not now")->click();
        EXPECT_FALSE(nudge.wanted());
    }
    // The key ends in the user's id, so one user's snooze does not silence the nudge for another
    // on the same device.
    const QString key = "brcr_profile_nudge_snoozed_" + test::kUser;
    // What is stored is the end of the snooze, not its start: now plus 7 × 24 × 3600 × 1000 =
    // 604800000 ms, written as a decimal string.
    EXPECT_EQ(localStorage().getItem(key), QString::number(clock.nowMs() + 604800000));
    {
        // A new nudge has only local storage to learn of the snooze from. wanted() is worked out
        // afresh as the clock moves: still false 1 ms before the end, true at exactly the stored
        // time.
        ProfileNudge rebuilt(services->store, false, saveDetails);
        EXPECT_FALSE(rebuilt.wanted()); // snoozed on the device
        clock.advance(604800000 - 1);
        EXPECT_FALSE(rebuilt.wanted());
        clock.advance(1);
        EXPECT_TRUE(rebuilt.wanted());
    }
    localStorage().setItem(key, "not a time");
    ProfileNudge nudge(services->store, false, saveDetails);
    EXPECT_TRUE(nudge.wanted()); // an unreadable snooze is no snooze
    EXPECT_FALSE(ProfileNudge(services->store, true, saveDetails).wanted()); // never in demo mode

    nudge.show();
    nudge.openForm();
    // With both fields empty the form answers with its own message and does not call saveDetails,
    // as the empty list below confirms.
    nudge.submit();
    EXPECT_TRUE(visibleLabels(&nudge).contains("Add at least one of the two."));
    EXPECT_TRUE(saved.empty());
    // Typed once for three submits: a failed save must keep the form and its text, or the last
    // submit could not deliver the name. The spaces around it are trimmed on the way out.
    nudge.findChild<QLineEdit *>()->setText("  Stanwick General  ");
    failWith = "";
    nudge.submit();
    EXPECT_TRUE(visibleLabels(&nudge).contains("Could not save. Try again."));
    failWith = "network down";
    nudge.submit();
    EXPECT_TRUE(visibleLabels(&nudge).contains("Could not save: network down"));
    // Back to null, so the next submit goes through.
    failWith = QString();
    nudge.findChild<QComboBox *>()->setCurrentText("Trauma");
    nudge.submit();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], std::make_pair(QString("Trauma"), QString("Stanwick General")));
    // A successful save ends the nudge by itself, with no snooze needed.
    EXPECT_FALSE(nudge.wanted());
}

TEST_F(TopBarTest, CloudSessionBannerCountsWaitingChanges)
{
    int logouts = 0;
    CloudSessionBanner banner(services->store, [&] { ++logouts; });
    // isHidden reads the banner's own flag, so the test works without showing it on screen.
    EXPECT_TRUE(banner.isHidden());
    services->store.set([](StoreState &s) {
        s.cloudSessionDead = true;
        s.syncPendingCount = 3;
    });
    EXPECT_FALSE(banner.isHidden());
    EXPECT_TRUE(visibleLabels(&banner).contains("Cloud sync is signed out — your changes are saved on this device (3 waiting) "
                                                "but not syncing. Log out and back in to reconnect."));
    // At zero the whole "(… waiting)" part goes, not just the number, while the banner stays up
    // because the session is still dead.
    services->store.set([](StoreState &s) { s.syncPendingCount = 0; });
    EXPECT_TRUE(visibleLabels(&banner).contains("Cloud sync is signed out — your changes are saved on this device but not "
                                                "syncing. Log out and back in to reconnect."));
    withText<QPushButton>(&banner, "Log out now")->click();
    EXPECT_EQ(logouts, 1);
}

namespace {

// The colour a button is filled with, left of its text.
QColor fillOf(QPushButton *b)
{
    // Samples 4 px from the left edge at half height, which lies inside the border and before the
    // label. The result is the colour really painted, style sheet included, not what the palette
    // claims.
    return b->grab().toImage().pixelColor(4, b->height() / 2);
}

} // namespace

// The shell's bar and banners as drawn: the current mode and the open assistant are filled, a second
// click on "AI" closes it, "⋯" and the nudge's buttons match their neighbours, "More actions" shows
// "Delete Procedure…" in red and "Borrow Template…" only with its dialog. Pictures in both themes at
// the small, default and large window.
TEST_F(TopBarTest, ControlsDrawTheirStateAndMatchTheirNeighbours)
{
    catalogue::SearchActions search(*services);
    // Gives the app a profile draft for which the nudge shows, as its buttons are measured further
    // down.
    services->store.set([](StoreState &s) { s.profileDraft = makeRec(ProfileDraft{"A", "Attending", {}, {}, true}); });
    for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
        const QString name = mode == theme::Mode::Light ? "light" : "dark";
        // Mode, palette and style sheet are set before the app is built, so its widgets are first
        // drawn in this theme.
        theme::setCurrentMode(mode);
        qApp->setPalette(theme::palette(mode));
        qApp->setStyleSheet(theme::styleSheet(mode));
        // Only the OR view and the assistant are registered. No borrow dialog is among them, which
        // is why the menu below has a single row.
        ScreenRegistry screens;
        screens.addView(viewIds::orMode);
        screens.addOverlay(overlayIds::aiAssistant, [](const ScreenContext &) { return new QWidget; });
        AppHooks hooks = bc::test::testAppHooks(*services);
        // Does nothing, so the app cannot replace the theme this pass has just set.
        hooks.applyTheme = [](theme::Mode) {};
        App app(*services, search, nullptr, hooks, screens);
        app.start();
        app.resize(1400, 900);
        app.show();
        // Lets pending layout and paint events run, so sizes and pixels are final before they are
        // read.
        QApplication::processEvents();
        TopBar *bar = app.topBar();
        const QColor accent = theme::color("--accent", mode);

        // The mode switch marks the current mode.
        EXPECT_EQ(fillOf(bar->studyButton()), accent) << name.toStdString();
        EXPECT_NE(fillOf(bar->orModeButton()), accent);
        EXPECT_EQ(bar->studyButton()->accessibleDescription(), "Current mode");
        bar->orModeButton()->click();
        EXPECT_EQ(state().mode, "or");
        EXPECT_EQ(fillOf(bar->orModeButton()), accent);
        EXPECT_NE(fillOf(bar->studyButton()), accent);
        // Each pass has to end as it began, in study mode with the panel closed, because both
        // themes share one store.
        bar->studyButton()->click();
        EXPECT_EQ(state().mode, "study");

        // "AI" is pressed while its panel is open; a second click closes it.
        EXPECT_NE(fillOf(bar->aiButton()), accent);
        bar->aiButton()->click();
        EXPECT_TRUE(sliceOf<AiPanelState>(state())->aiPanelOpen);
        EXPECT_EQ(fillOf(bar->aiButton()), accent);
        bar->aiButton()->click();
        EXPECT_FALSE(sliceOf<AiPanelState>(state())->aiPanelOpen);
        EXPECT_NE(fillOf(bar->aiButton()), accent);
        // An assistive tool's toggle opens and closes it too.
        bar->aiButton()->toggle();
        EXPECT_TRUE(sliceOf<AiPanelState>(state())->aiPanelOpen);
        bar->aiButton()->toggle();
        EXPECT_FALSE(sliceOf<AiPanelState>(state())->aiPanelOpen);

        // "⋯" is a button like its neighbours; the nudge's two buttons are of one height.
        QPushButton *save = withText<QPushButton>(bar, "Save");
        // The lookup is exact, so the short label of an already saved card needs a search of its
        // own.
        if (!save)
            save = withText<QPushButton>(bar, "Saved");
        ASSERT_TRUE(save);
        EXPECT_EQ(bar->moreActionsButton()->height(), bar->aiButton()->height());
        EXPECT_EQ(bar->moreActionsButton()->height(), bar->studyButton()->height());
        auto *nudge = app.findChild<ProfileNudge *>();
        ASSERT_TRUE(nudge && nudge->isVisible());
        EXPECT_EQ(withText<QPushButton>(nudge, "Add now")->height(), withText<QPushButton>(nudge, "Not now")->height());

        for (const QSize size : {QSize(1024, 700), QSize(1400, 900), QSize(1920, 1080)}) {
            app.resize(size);
            QApplication::processEvents();
            // One picture per size and theme, named for example "shell-topbar-1024x700-light".
            test::grabToPng(&app, QString("shell-topbar-%1x%2-%3").arg(size.width()).arg(size.height()).arg(name));
        }

        // "More actions": no borrow dialog, so only the red delete.
        bar->moreActionsButton()->click();
        auto *menu = app.findChild<ContextMenu *>();
        ASSERT_TRUE(menu);
        const auto rows = menu->actionButtons();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0]->accessibleName(), "Delete Procedure…");
        EXPECT_TRUE(rows[0]->property("danger").toBool());
        EXPECT_EQ(rows[0]->palette().color(QPalette::ButtonText), theme::color("--danger-text", mode));
        // The menu must not reach past the right edge of its button. That edge is mapped into the
        // app's coordinates: a button at x = 1800 and 40 wide gives a limit of 1840.
        EXPECT_TRUE(menu->geometry().right() <= bar->moreActionsButton()->mapTo(&app, QPoint(bar->moreActionsButton()->width(), 0)).x());
        test::grabToPng(&app, "shell-more-actions-" + name);
        menu->dismiss();
        QApplication::processEvents();
    }
    // Theme mode and style sheet belong to the whole process, so they are put back before the next
    // part and later tests.
    theme::setCurrentMode(theme::Mode::Light);
    qApp->setStyleSheet(QString());

    int borrowed = 0;
    TopBarHooks hooks;
    // Setting this hook is what adds the borrow row, so the same menu now has two rows with
    // borrowing first.
    hooks.borrowTemplate = [&] { ++borrowed; };
    QWidget window;
    // The window owns the bar and deletes it. The menu is searched for from the window, so it may
    // be attached above the bar.
    auto *bar = new TopBar(topBarGroups(*services), hooks, &window);
    window.resize(1200, 60);
    window.show();
    bar->moreActionsButton()->click();
    auto *menu = window.findChild<ContextMenu *>();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actionButtons().size(), 2);
    EXPECT_EQ(menu->actionButtons()[0]->accessibleName(), "Borrow Template…");
    menu->actionButtons()[0]->click();
    EXPECT_EQ(borrowed, 1);
}

// An assistive tool's toggle action on "OR Mode" and on "Study" switches the mode as a click does.
TEST_F(TopBarTest, ModeSwitchAnswersAnAssistiveToggle)
{
    catalogue::SearchActions search(*services);
    ScreenRegistry screens;
    screens.addView(viewIds::orMode);
    AppHooks hooks = bc::test::testAppHooks(*services);
    hooks.applyTheme = [](theme::Mode) {};
    App app(*services, search, nullptr, hooks, screens);
    app.start();
    app.show();
    QApplication::processEvents();
    TopBar *bar = app.topBar();
    // A failed ASSERT leaves only this lambda, not the test, and works here because the lambda
    // returns void. The checks come first so that a button without a toggle action fails clearly
    // and is not silently skipped.
    const auto toggle = [](QWidget *button) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(iface && iface->actionInterface());
        ASSERT_TRUE(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QApplication::processEvents();
    };
    // Both buttons are checked after each toggle, because the two must stay exclusive: turning one
    // on has to turn the other off.
    toggle(bar->orModeButton());
    EXPECT_EQ(state().mode, "or");
    EXPECT_TRUE(bar->orModeButton()->isChecked());
    EXPECT_FALSE(bar->studyButton()->isChecked());
    toggle(bar->studyButton());
    EXPECT_EQ(state().mode, "study");
    EXPECT_TRUE(bar->studyButton()->isChecked());
    EXPECT_FALSE(bar->orModeButton()->isChecked());
}
