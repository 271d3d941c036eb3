// The root with the program's update and What's New hooks: after the sign-in the offer from the
// updater shows; dismissing it lets What's New follow 900 ms later with the releases not seen yet, and
// closing What's New records the newest version as seen.
#include "support/appHooks.h"
#include "store/cardFixture.h"

#include "catalogue/searchActions.h"
#include "core/host.h"
#include "settings/releaseNotes.h"
#include "settings/ui/updateHooks.h"
#include "settings/ui/updatePrompt.h"
#include "settings/ui/whatsNewDialog.h"
#include "shell/ui/app.h"
#include "widgets/dialogShell.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

using namespace bc;

namespace {

// An updater that answers at once.
class InstantUpdater : public Host {
public:
    // Handed back unchanged on each check. A test sets it before startApp(); left as the empty
    // default, it gives no UpdatePrompt, as the second test shows.
    QJsonObject answer;
    QCoro::Task<QJsonObject> checkForUpdate() override { co_return answer; }
};

// Builds the app in startApp() rather than in SetUp(), so a test can first choose what the updater
// answers. The device hash stands in for the stored settings and is reached through the two ports
// in seen.
class StartUpPrompts : public test::OpenCardStoreTest {
public:
    void SetUp() override
    {
        OpenCardStoreTest::SetUp();
        search = std::make_unique<catalogue::SearchActions>(*services);
        // An account with onboardedAt set is not offered the guided tour by shouldShowTour, which
        // leaves the start-up to the two prompts under test.
        services->store.set([](store::StoreState &s) { s.onboardedAt = store::OptText(QStringLiteral("2026-01-01T00:00:00Z")); });
        Host::setInstance(&updater);
        // With 1.0.81 as the last version seen, 1.0.82 and 1.0.83 are the releases still to be
        // shown.
        device.insert(QString::fromLatin1(settings::kLastSeenVersionKey), QStringLiteral("1.0.81"));
        seen.read = [this](const QString &k) { return device.contains(k) ? store::OptText(device.value(k)) : std::nullopt; };
        seen.write = [this](const QString &k, const QString &v) { device.insert(k, v); };
    }
    void TearDown() override
    {
        // The app was built on *search and *services, so it goes before both. The host pointer is
        // cleared too, because updater is a member and dies with the fixture.
        app.reset();
        Host::setInstance(nullptr);
        search.reset();
        OpenCardStoreTest::TearDown();
    }
    void startApp()
    {
        shell::AppHooks hooks = bc::test::testAppHooks(*services);
        hooks.applyTheme = [](theme::Mode) {};
        hooks.destroyWindow = [] {};
        // The hooks must exist before the app is built, while app is still null here. The lambda
        // therefore looks the pointer up when it is called instead of capturing its present value.
        settings::fillUpdateHooks(hooks, [this] { return app.get(); }, seen);
        app = std::make_unique<shell::App>(*services, *search, nullptr, hooks);
        app->resize(1024, 700);
        app->show();
        app->start();
    }
    // Runs at most 200 rounds of pending events and gives null if no T appears. It does not move
    // the test clock, so whatever is due after a delay needs clock.advance() first.
    template <typename T> T *waitFor()
    {
        for (int i = 0; i < 200; ++i) {
            QApplication::processEvents();
            if (T *found = app->findChild<T *>())
                return found;
        }
        return nullptr;
    }
    QString lastSeen() const { return device.value(QString::fromLatin1(settings::kLastSeenVersionKey)); }

    InstantUpdater updater;
    QHash<QString, QString> device;
    settings::SeenVersionStore seen;
    std::unique_ptr<catalogue::SearchActions> search;
    std::unique_ptr<shell::App> app;
};

// Matches on the accessible name and returns the first hit, or null when no button under root has
// that name.
QPushButton *button(QWidget *root, const QString &name)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->accessibleName() == name)
            return b;
    return nullptr;
}

} // namespace

TEST_F(StartUpPrompts, TheOfferComesFirstAndWhatsNewFollowsItsDismissal)
{
    updater.answer = {{"version", "1.0.84"}, {"available", true}};
    startApp();
    settings::UpdatePrompt *offer = waitFor<settings::UpdatePrompt>();
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->state(), settings::UpdateState::Offer);
    // Far longer than the 900 ms delay, so this would catch a delay that started at the sign-in
    // rather than at the dismissal.
    clock.advance(5000);
    EXPECT_EQ(app->findChild<settings::WhatsNewDialog *>(), nullptr) << "never while an update is offered";

    button(offer->frame()->card(), "Not now")->click();
    // 899 ms and then 1 ms pin the delay to exactly 900 ms after the click.
    clock.advance(899);
    EXPECT_EQ(app->findChild<settings::WhatsNewDialog *>(), nullptr);
    clock.advance(1);
    settings::WhatsNewDialog *notes = app->findChild<settings::WhatsNewDialog *>();
    ASSERT_NE(notes, nullptr);
    EXPECT_TRUE(notes->releaseRow("1.0.82")) << "1.0.83 open, 1.0.82 under the earlier releases";
    // 1.0.81 is the version recorded on the device, so the list starts after it.
    EXPECT_FALSE(notes->releaseRow("1.0.81"));
    EXPECT_EQ(lastSeen(), "1.0.81") << "nothing is recorded while it shows";
    button(notes->frame()->card(), "Got it")->click();
    // The newest release in the notes is recorded, not the 1.0.84 that the updater offered.
    EXPECT_EQ(lastSeen(), "1.0.83");
    EXPECT_FALSE(app->promptState().whatsNewOpen);
}

TEST_F(StartUpPrompts, WithNothingNewerWhatsNewOpensAfterTheCheck)
{
    startApp();
    QApplication::processEvents();
    EXPECT_EQ(app->findChild<settings::UpdatePrompt *>(), nullptr);
    // No offer has to be dismissed here, so the 900 ms run from the finished check. The events
    // processed above let that check finish before the clock moves.
    clock.advance(900);
    settings::WhatsNewDialog *notes = waitFor<settings::WhatsNewDialog>();
    ASSERT_NE(notes, nullptr);
    button(notes->frame()->card(), "Close")->click();
    EXPECT_EQ(lastSeen(), "1.0.83");
}
