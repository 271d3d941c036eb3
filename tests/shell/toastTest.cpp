// The toasts: how long each stays, the Undo / Redo button, and a notice never shown twice, even by a
// rebuilt toast.
#include "store/cardFixture.h"

#include "shell/ui/toasts.h"

#include <QPushButton>

using namespace bc;
using namespace bc::shell;
using namespace bc::store;

namespace {

class ToastTest : public test::OpenCardStoreTest {
public:
    void notice(const QString &message, OptText action, bool error, qint64 at)
    {
        services->store.set([&](StoreState &s) { s.undoNotice = makeRec(UndoNotice{message, action, error, at}); });
    }
};

} // namespace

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
        notice("Changed setup", c.action, c.error, ++at);
        Toast *t = stack.undoToast();
        EXPECT_EQ(t->text(), "Changed setup");
        EXPECT_EQ(t->actionButton()->isHidden(), c.button.isEmpty());
        EXPECT_EQ(t->actionButton()->text(), c.button);
        clock.advance(c.ms - 1);
        EXPECT_FALSE(t->isHidden()) << c.ms;
        clock.advance(1);
        EXPECT_TRUE(t->isHidden()) << c.ms;
    }
    // The same notice again (another record, the same time), or a rebuilt toast: nothing shows.
    notice("Changed setup", QStringLiteral("undo"), false, at);
    EXPECT_TRUE(stack.undoToast()->isHidden());
    ToastStack rebuilt(services->store, services->undo);
    services->store.set([](StoreState &s) { s.sidebarSearch = QStringLiteral("knee"); });
    EXPECT_TRUE(rebuilt.undoToast()->isHidden());
}

TEST_F(ToastTest, UndoButtonUndoesAndHides)
{
    ASSERT_TRUE(save().trySaveOverrideField("setup", "Supine").ok());
    ToastStack stack(services->store, services->undo);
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
    clock.advance(3000);
    services->nav.setUploadNotice("Second upload failed");
    clock.advance(5999); // a newer notice restarted the 6000 ms
    EXPECT_EQ(stack.uploadToast()->text(), "Second upload failed");
    clock.advance(1);
    EXPECT_TRUE(stack.uploadToast()->isHidden());

    const qint64 blockedAt = clock.nowMs();
    services->store.set([&](StoreState &s) { s.readOnlyBlockedAt = blockedAt; });
    EXPECT_EQ(stack.offlineToast()->text(), "Offline — shared program content is read-only until you reconnect.");
    clock.advance(4000);
    EXPECT_TRUE(stack.offlineToast()->isHidden());
    services->store.set([&](StoreState &s) { s.readOnlyBlockedAt = blockedAt - 1; }); // not a rise
    EXPECT_TRUE(stack.offlineToast()->isHidden());
}
