// The workspace scope end to end against the real stand-in over a throw-away PostgreSQL cluster: two
// accounts in one workspace, each device with its own data folder and its workspace vault open. Edits
// go through each device's outbox, drain and writers, and arrive through the other device's pull; a
// member still waiting for approval is refused and told; rows of another workspace and of the
// personal scope never reach the workspace vault, and nothing of the workspace reaches the personal
// tables.
#include "sync/twoDeviceSync.h"

#include "db/catalogueRepo.h"
#include "sync/backfill.h"
#include "sync/cloudTables.h"

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;
using Device = bc::test::SyncDevice;

namespace {

class WorkspaceSync : public bc::test::TwoDeviceSync {
protected:
    void SetUp() override
    {
        TwoDeviceSync::SetUp();
        owner.account = f->createAccount("wsowner");
        member.account = f->createAccount("wsmember");
        ws = workspaceOf(owner, "Hand program " + tag);
        other = workspaceOf(owner, "Spine program " + tag);
        join(ws, member, "active");
        join(other, member, "active");
        for (Device *d : {&owner, &member})
            ready(*d, ws);
    }
    void TearDown() override
    {
        dropDevices({&owner, &member, &pending});
        TwoDeviceSync::TearDown();
    }

    // A workspace made as its owner makes one (the stand-in adds the owner as an active member).
    QString workspaceOf(const Device &d, const QString &name) const
    {
        const HttpResult r = f->call("POST", "/rest/v1/workspaces?select=*", QJsonDocument(QJsonObject{{"name", name}, {"owner_id", d.account.id}}).toJson(),
                                     d.account.accessToken, {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
        EXPECT_EQ(r.status, 201) << r.body.toStdString();
        return r.json().toObject().value("id").toString();
    }
    void join(const QString &workspace, const Device &d, const QString &status) const
    {
        sql(QStringLiteral("INSERT INTO workspace_members (workspace_id, user_id, role, status, joined_at) VALUES ('%1', '%2', 'member', '%3', now())")
                .arg(workspace, d.account.id, status));
    }

    // The structure and a card with steps, a case-cart item and an implant, queued on d's device.
    void queueCard(Device &d)
    {
        queueStructure(d);
        queue(d, "procedure_steps", card("steps", bc::test::stepList({"Incise", "Divide the ligament", "Close"})));
        queue(d, "instruments", card("instruments", QJsonArray{QJsonObject{{"name", "Weitlaner " + tag}, {"category", "Retractors"}, {"vendor", ""}, {"notes", ""}, {"sort_order", 0}}}));
        queue(d, "implants", card("implants", QJsonArray{QJsonObject{{"implant_name", "Suture anchor"}, {"size", "3.5"}, {"detail", ""}, {"sort_order", 0}}}));
    }
    Device owner, member, pending;
    QString ws, other;
};

} // namespace

TEST_F(WorkspaceSync, AnEditPushedByOneMemberIsPulledIntoTheOtherMembersWorkspaceVault)
{
    use(owner);
    queueCard(owner);
    drainAll(owner);
    ASSERT_EQ(db::getOutboxPendingCount(), 0);
    ASSERT_TRUE(db::getRejectedOutboxRows().isEmpty());
    EXPECT_EQ(cloudRows(owner, "ws_procedure_steps", "workspace_id=eq." + ws + "&deleted=eq.false").size(), 3);

    use(member);
    pull(member);
    EXPECT_EQ(db::getProcedures().size(), 1);
    EXPECT_EQ(db::getProcedures().value(0).name, "Carpal tunnel " + tag);
    EXPECT_EQ(db::getSubspecialties().value(0).id, specialty);
    EXPECT_EQ(db::getSurgeons().value(0).name, "Dr " + tag);
    EXPECT_EQ(localSteps(), (QStringList{"Incise", "Divide the ligament", "Close"}));
    ASSERT_EQ(db::getInstrumentsForProcedure(proc, surgeon).size(), 1);
    EXPECT_EQ(db::getInstrumentsForProcedure(proc, surgeon).value(0).name, "Weitlaner " + tag);
    ASSERT_EQ(db::getImplants(proc, surgeon).size(), 1);
    EXPECT_EQ(db::getImplants(proc, surgeon).value(0).implant_name, "Suture anchor");

    // The member edits the steps and renames the procedure; the owner's next pull brings both.
    queue(member, "procedure_steps", card("steps", bc::test::stepList({"Incise", "Protect the motor branch", "Divide the ligament", "Close"})));
    queue(member, "procedures", {{"row", QJsonObject{{"id", proc}, {"subspecialty_id", specialty}, {"name", "Open carpal tunnel " + tag}}}});
    queue(member, "implants", card("implants", QJsonArray{QJsonObject{{"implant_name", "Suture anchor"}, {"size", "5.0"}, {"detail", "titanium"}, {"sort_order", 0}}}));
    QJsonObject emptied = card("instruments", QJsonArray{});
    emptied.insert("allowEmpty", true);
    queue(member, "instruments", emptied);
    drainAll(member);
    ASSERT_EQ(db::getOutboxPendingCount(), 0);
    ASSERT_TRUE(db::getRejectedOutboxRows().isEmpty());
    const QJsonArray edited = cloudRows(member, "ws_procedures", "workspace_id=eq." + ws);
    ASSERT_EQ(edited.size(), 1);
    EXPECT_EQ(edited[0].toObject().value("last_editor_id"), member.account.id);

    use(owner);
    pull(owner);
    EXPECT_EQ(localSteps(), (QStringList{"Incise", "Protect the motor branch", "Divide the ligament", "Close"}));
    EXPECT_EQ(db::getProcedures().value(0).name, "Open carpal tunnel " + tag);
    ASSERT_EQ(db::getImplants(proc, surgeon).size(), 1);
    EXPECT_EQ(db::getImplants(proc, surgeon).value(0).size, QStringLiteral("5.0"));
    EXPECT_TRUE(db::getInstrumentsForProcedure(proc, surgeon).isEmpty()) << "the case-cart item removed by the member";
}

TEST_F(WorkspaceSync, AMemberNotYetApprovedIsRefusedAndTold)
{
    pending.account = f->createAccount("wspending");
    join(ws, pending, "pending");
    ready(pending, ws);
    use(pending);
    queue(pending, "procedures", {{"row", QJsonObject{{"id", proc}, {"subspecialty_id", specialty}, {"name", "Not allowed"}}}});
    runTask(pending.drain->runOutboxTick());
    EXPECT_EQ(pending.notices, QStringList{kCloudRefusedMessage});
    const QList<db::OutboxRow> rejected = db::getRejectedOutboxRows();
    ASSERT_EQ(rejected.size(), 1);
    EXPECT_TRUE(rejected[0].lastError.contains("42501")) << rejected[0].lastError.toStdString();
    EXPECT_TRUE(cloudRows(owner, "ws_procedures", "workspace_id=eq." + ws).isEmpty());
}

TEST_F(WorkspaceSync, RowsOfAnotherWorkspaceAndOfThePersonalScopeStayOut)
{
    // The member's other workspace and the owner's personal library hold rows of their own.
    sql(QStringLiteral("INSERT INTO ws_subspecialties (workspace_id, id, name, sort_order) VALUES ('%1', 'spine-%2', 'Spine', 0);"
                       "INSERT INTO ws_procedures (workspace_id, id, subspecialty_id, name, cpt_codes, sort_order) "
                       "VALUES ('%1', 'fusion-%2', 'spine-%2', 'Fusion', '[]', 0)")
            .arg(other, tag));
    Device personal;
    personal.account = owner.account;
    ready(personal, {});
    use(personal);
    db::createSubspecialty({"mine-" + tag, "My own", 0});
    db::createProcedure({"private-" + tag, "mine-" + tag, "Private", {}});
    queue(personal, "subspecialties", {{"row", QJsonObject{{"id", "mine-" + tag}, {"name", "My own"}, {"sort_order", 0}}}});
    queue(personal, "procedures", {{"row", QJsonObject{{"id", "private-" + tag}, {"subspecialty_id", "mine-" + tag}, {"name", "Private"}}}});
    drainAll(personal);
    ASSERT_EQ(db::getOutboxPendingCount(), 0);
    personal.engine.reset();
    personal.drain.reset();

    // The owner's workspace device shares the personal device's data folder: same account, same device.
    setConfigOverride(cfg::dataDir, personal.dataDir.path());
    db::closeAllVaults();
    db::initDB({db::kScopeWorkspace, ws, owner.account.id});
    queueCard(owner);
    drainAll(owner);
    ASSERT_EQ(db::getOutboxPendingCount(), 0);
    pull(owner);
    QStringList procs;
    for (const db::Procedure &p : db::getProcedures())
        procs << p.id;
    EXPECT_EQ(procs, QStringList{proc}) << "neither the personal nor the other workspace's procedures";

    // Nothing of the workspace reached the owner's personal tables.
    QStringList personalProcs;
    for (const QJsonValue &v : cloudRows(owner, "sync_procedures", "user_id=eq." + owner.account.id))
        personalProcs << v.toObject().value("id").toString();
    EXPECT_EQ(personalProcs, QStringList{"private-" + tag});
    EXPECT_TRUE(cloudRows(owner, "sync_procedure_steps", "user_id=eq." + owner.account.id).isEmpty());

    // The member's pull of this workspace brings neither, and the personal vault stays as it was.
    use(member);
    pull(member);
    procs.clear();
    for (const db::Procedure &p : db::getProcedures())
        procs << p.id;
    EXPECT_EQ(procs, QStringList{proc});
    // The backfill index of the workspace names its rows only, and none of the personal-only tables.
    const std::optional<BackfillIndex> index = runTask(cloudBackfillIndex(*member.client, member.account.id, ws, true));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->ids.value("sync_procedures"), QSet<QString>{proc});
    EXPECT_TRUE(index->cardsWithSteps.contains(proc + "__" + surgeon));
    EXPECT_TRUE(index->ids.value("sync_app_preferences").isEmpty());

    // Back in the personal scope on the owner's device, a pull brings the personal rows only.
    ready(personal, {});
    db::closeAllVaults();
    setConfigOverride(cfg::dataDir, personal.dataDir.path());
    db::initDB({db::kScopePersonal, {}, owner.account.id});
    pull(personal);
    procs.clear();
    for (const db::Procedure &p : db::getProcedures())
        procs << p.id;
    EXPECT_EQ(procs, QStringList{"private-" + tag}) << "the personal vault holds no workspace row";
}

TEST_F(WorkspaceSync, TheFullBackfillDoesNotRunInAWorkspace)
{
    use(owner);
    db::createSubspecialty({specialty, "Hand", 0});
    BackfillPorts p;
    p.client = owner.client.get();
    p.syncEnabled = [] { return true; };
    int queued = 0;
    p.enqueue = [&queued](const QString &, const QString &, const QJsonObject &) { ++queued; };
    EXPECT_FALSE(runTask(Backfiller::create(p)->pushFullBackfill(owner.account.id)));
    EXPECT_EQ(queued, 0);
}

TEST_F(WorkspaceSync, AStepAddedToACardWhoseProcedureTheOwnerDeletedIsRefusedAndKeepsWhatWasTyped)
{
    use(owner);
    queueCard(owner);
    drainAll(owner);
    ASSERT_EQ(db::getOutboxPendingCount(), 0);
    use(member);
    pull(member);
    ASSERT_EQ(localSteps(), (QStringList{"Incise", "Divide the ligament", "Close"}));

    use(owner);
    queue(owner, "procedures", {{"id", proc}}, "delete");
    drainAll(owner);
    ASSERT_EQ(db::getOutboxPendingCount(), 0);

    // The member adds a step item by item, as the store sends an edit of a list it holds with cloud keys.
    use(member);
    const QString id = proc + "__" + surgeon + "__added";
    queue(member, "procedure_steps",
          {{"procedureId", proc}, {"surgeonId", surgeon},
           {"ops", QJsonArray{QJsonObject{{"op", "add"}, {"id", id}, {"row", QJsonObject{{"step_text", "Protect the motor branch"}, {"step_number", 1536}}}}}}},
          "items");
    drainAll(member);
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
    ASSERT_EQ(member.notices.size(), 1);
    EXPECT_EQ(member.notices[0], cardGoneMessage("steps") + QStringLiteral(" Not saved: \u201cProtect the motor branch\u201d."));
    EXPECT_TRUE(cloudRows(owner, "ws_procedure_steps", "workspace_id=eq." + ws + "&id=eq." + id).isEmpty())
        << "nothing written under the deleted procedure";
}
