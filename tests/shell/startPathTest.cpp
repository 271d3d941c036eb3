// The path from start to the first shown shell on a real vault: the shell is up before the fill index
// read on its worker lands, and the procedure marks follow when it does; a pull that wrote nothing
// leaves the lists as read instead of reading them all again.
#include "support/appHooks.h"
#include "support/lifecyclePorts.h"
#include "store/cardFixture.h"

#include "catalogue/searchActions.h"
#include "shell/ui/procedureTree.h"
#include "shell/ui/app.h"
#include "store/startup.h"
#include "support/fakePorts.h"

#include <QCoreApplication>
#include <QElapsedTimer>

using namespace bc;
using namespace bc::shell;
using namespace bc::store;

namespace {

class StartPathTest : public test::CardStoreTest {
public:
    // A remembered account without a cloud; the pull answers when the test says so.
    LifecyclePorts remembered()
    {
        session.account = AccountInfo{test::kUser, QStringLiteral("a@b.c"), {}, {}, {}};
        session.signedIn = true;
        account.profile = QJsonObject{{"name", "A"}, {"role", "Attending"}, {"terms_agreed_at", "x"},
                                      {"disclaimer_agreed_at", "x"}, {"onboarded_at", "x"}};
        LifecyclePorts p = bc::test::testLifecyclePorts();
        p.session = &session;
        p.account = &account;
        p.pull = &pull;
        p.getProcedures = [this] {
            ++procedureReads;
            return db::getProcedures();
        };
        return p;
    }
    static bool marked(ProcedureTree *tree, const char *procId)
    {
        return tree->treeModel()->findProcedure(QString::fromLatin1(procId)).data(ProcedureTreeModel::ContentRole).toBool();
    }
    template <class Pred> static bool settle(Pred pred)
    {
        QElapsedTimer t;
        t.start();
        while (!pred() && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return pred();
    }
    test::FakeSession session;
    test::FakeCloudAccount account;
    test::FakePull pull;
    int procedureReads = 0;
};

} // namespace

TEST_F(StartPathTest, TheShellIsShownBeforeTheFillIndexLandsAndTheMarksFollow)
{
    db::ProcedureOverride filled;
    filled.setup = QStringLiteral("Supine, bump under the hip");
    // Not the card the start opens (tka for the first surgeon), which marks itself once read.
    db::upsertOverride(QStringLiteral("uka"), QStringLiteral("dr_b"), filled);
    services->fill.setReadOnWorker(true);
    services->store.set([](StoreState &s) { s.openSpecialties = makeRec(QHash<QString, bool>{{QStringLiteral("knee"), true}}); });
    AppLifecycle life(*services, remembered());
    catalogue::SearchActions search(*services);
    App app(*services, search, &life, bc::test::testAppHooks(*services));
    app.start();

    EXPECT_EQ(gateName(app.gate()), gateName(Gate::Shell));
    EXPECT_FALSE(state().filledTemplatesFor) << "the start waited for the fill index";
    auto *tree = app.findChild<ProcedureTree *>();
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->treeModel()->findProcedure(QStringLiteral("uka")).isValid());
    EXPECT_FALSE(marked(tree, "uka"));

    ASSERT_TRUE(settle([&] { return marked(tree, "uka"); })) << "the mark never appeared";
    EXPECT_FALSE(marked(tree, "tka"));
    EXPECT_TRUE(state().filledTemplatesFor.has_value());
    services->fill.waitForWorker();
}

TEST_F(StartPathTest, APullThatWroteNothingKeepsTheListsAsRead)
{
    for (const bool changed : {false, true}) {
        restart();
        procedureReads = 0;
        AppLifecycle life(*services, remembered());
        life.initApp();
        ASSERT_EQ(procedureReads, 1);
        ASSERT_TRUE(pull.waiting());
        clock.advance(5000);
        PullOutcome outcome;
        outcome.changed = changed;
        pull.finish(outcome);
        EXPECT_EQ(procedureReads, changed ? 2 : 1) << "changed=" << changed;
        EXPECT_EQ(state().lastSyncedAt, clock.nowMs()) << "changed=" << changed;
    }
}
