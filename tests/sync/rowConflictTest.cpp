// Rows of the notebook and the media tables written on two devices of one account against the
// stand-in, with a fault proxy between the devices and the server: a row written under a parent
// another device deleted is refused, its author told what was not saved, and no device keeps it.
#include "sync/twoDeviceSync.h"

#include "core/localStorage.h"
#include "db/annotationRepo.h"
#include "db/mediaRepo.h"
#include "db/notesRepo.h"
#include "db/query.h"
#include "support/faultProxy.h"
#include "support/logCapture.h"
#include "support/printers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>

using namespace bc;
using namespace bc::sync;
using bc::test::FaultProxy;
using bc::test::FixtureRequest;
using bc::test::runTask;
using bc::test::SyncDevice;

namespace {

// Wraps the text in a document with a single paragraph, the stored form of a page body. The
// notices and plainTextOf bring it back to the bare text.
QString doc(const QString &text)
{
    const QJsonObject paragraph{{"type", "paragraph"}, {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", "doc"}, {"content", QJsonArray{paragraph}}}).toJson(QJsonDocument::Compact));
}

// The label is the layer's one piece of text, so it is what a notice quotes and what plainTextOf
// returns for the plan.
QJsonObject layerWith(const QString &label)
{
    return {{"version", 2}, {"objects", QJsonArray{QJsonObject{{"id", "o1"}, {"type", "text"}, {"text", label}, {"x", 10}, {"y", 20}}}}};
}

// Two devices signed in to one account, both talking to the cloud through the proxy. A test puts
// one device in front with use(), changes its vault and queues the row, then drains the outbox to
// push and pulls to receive. The db:: calls act on the device in front, so a missing use() would
// read or write the other vault.
class RowConflicts : public bc::test::TwoDeviceSync {
protected:
    void SetUp() override
    {
        TwoDeviceSync::SetUp();
        const TestAccount account = f->createAccount("rows");
        a.account = account;
        b.account = account;
        // The proxy has to be listening before the override and the devices are set up, because
        // both take its address. Port 0 means it did not start.
        proxy = std::make_unique<FaultProxy>(quint16(QUrl(f->baseUrl()).port()));
        ASSERT_NE(proxy->port(), 0);
        setConfigOverride(cfg::cloudUrl, proxy->baseUrl());
        ready(a, {}, proxy->baseUrl());
        ready(b, {}, proxy->baseUrl());
    }
    void TearDown() override
    {
        // The devices go first because they are connected through the proxy, which is therefore
        // released last.
        dropDevices({&a, &b});
        TwoDeviceSync::TearDown();
        proxy.reset();
    }

    // A fresh card, notebook section and picture ids for each case of a test.
    void newCase(const QString &suffix)
    {
        // The cases of a test share the same vaults and cloud. With the suffix in each id, rows
        // left by case "pc0" cannot be met by case "pc1".
        proc = "proc-" + tag + suffix;
        surgeon = "surg-" + tag + suffix;
        specialty = "sp-" + tag + suffix;
        section = "ns-" + tag + suffix;
    }
    // Both devices hold the card's structure and a notebook section, pulled from A.
    void seedBoth()
    {
        use(a);
        queueStructure(a);
        queue(a, "note_sections", {{"row", QJsonObject{{"id", section}, {"name", "Ward " + tag}, {"sort_order", 10}}}});
        drainAll(a);
        // B can only receive what A has sent, so a row still waiting in A's outbox would leave the
        // two devices with different starting points.
        ASSERT_EQ(db::getOutboxPendingCount(), 0);
        pull(a);
        use(b);
        pull(b);
    }
    // A picture or document of the card made on A, pushed and pulled by both; its id on both devices.
    qint64 seedMedia(const QString &fileName)
    {
        use(a);
        db::NewMedia m;
        m.procedureId = proc;
        m.surgeonId = surgeon;
        m.fileName = fileName;
        m.filePath = "/tmp/" + fileName;
        m.storagePath = a.account.id + "/" + proc + "/" + fileName;
        // The local id comes from the vault's own numbering. The tests use the one returned number
        // on both devices, which is why B is checked for it below.
        const qint64 id = db::addMedia(m);
        queue(a, "media", {{"row", db::toJson(*db::getMediaById(id))}});
        drainAll(a);
        EXPECT_EQ(db::getOutboxPendingCount(), 0);
        pull(a);
        use(b);
        pull(b);
        EXPECT_TRUE(db::getMediaById(id).has_value()) << "the picture reached B under the same id";
        return id;
    }
    int liveCloudRows(const QString &table, const QString &filter) const
    {
        // Rows flagged as deleted are left out, so a parent or child that remains as a deletion
        // mark counts as 0.
        return int(cloudRows(a, table, filter + "&deleted=eq.false").size());
    }
    qint64 localCount(const QString &sql, const QVariantList &params = {}) const
    {
        // The query has to name its count "n". Without that alias the value is missing and reads
        // as 0, which would satisfy a check for no rows.
        return db::dbSelect(sql, params).value(0).value("n").toLongLong();
    }

    SyncDevice a, b;
    std::unique_ptr<FaultProxy> proxy;
    QString section;
};

} // namespace

TEST_F(RowConflicts, ARowAddedUnderAParentDeletedOnAnotherDeviceIsRefusedToldAndKeptNowhere)
{
    // Each case: what A deletes, what B (which has not pulled since) adds under it, the notice B
    // gets, and where the child would be in the cloud and in B's vault.
    struct Case {
        const char *name;
        const char *file; // the case's picture or document, when it has one
        std::function<void(qint64 media)> deleteOnA;
        std::function<void(qint64 media)> addOnB;
        QString told;
        std::function<int(qint64 media)> inCloud;
        std::function<qint64(qint64 media)> inVault;
    };
    // The list is built once, before the ids exist. The functions capture the fixture and read
    // section, surgeon and proc when they run, so each sees the ids newCase has just set.
    const QList<Case> cases{
        {"page in a deleted section", nullptr,
         [this](qint64) { queue(a, "note_sections", {{"id", section}}, "delete"); },
         [this](qint64) {
             const QString page = "np-" + section;
             // The title is given on creation and the body by an update, then the finished row is
             // queued. The notice quotes both, title first.
             db::createNotePage({page, section, "Ward round", 10});
             db::updateNotePage(page, {std::nullopt, doc("Check the drains"), std::nullopt});
             queue(b, "note_pages", {{"row", db::toJson(db::getNotePages(section).value(0))}});
         },
         QStringLiteral("This notebook section was deleted on another device, so this page was not saved. "
                        "Not saved: \u201cWard round\u201d, \u201cCheck the drains\u201d."),
         [this](qint64) { return liveCloudRows("sync_note_pages", "section_id=eq." + section); },
         [this](qint64) { return localCount("SELECT COUNT(*) AS n FROM note_pages WHERE section_id = ?", {section}); }},
        {"highlight on a deleted document", "guideline.pdf",
         [this](qint64 media) { queue(a, "media", {{"id", QString::number(media)}}, "delete"); },
         [this](qint64 media) {
             const qint64 id = db::addAnnotation({media, "highlight", 3, QJsonObject{{"start", 1}}, "#fde047", "Dose table"});
             QJsonObject row = db::toJson(*db::getAnnotationById(id));
             // The queued row also carries the document's cloud id as text, the same value inCloud
             // later looks for in media_id.
             row.insert("cloudMediaId", QString::number(media));
             queue(b, "document_annotations", {{"row", row}});
         },
         QStringLiteral("This document was deleted on another device, so this highlight was not saved. Not saved: \u201cDose table\u201d."),
         [this](qint64 media) { return liveCloudRows("sync_document_annotations", "media_id=eq." + QString::number(media)); },
         [this](qint64 media) { return localCount("SELECT COUNT(*) AS n FROM document_annotations WHERE media_id = ?", {media}); }},
        {"plan on a deleted picture", "xray.png",
         [this](qint64 media) { queue(a, "media", {{"id", QString::number(media)}}, "delete"); },
         [this](qint64 media) {
             db::saveImageAnnotation(media, layerWith("Plate here"));
             queue(b, "image_annotations",
                     {{"mediaId", media}, {"layerData", QString::fromUtf8(QJsonDocument(layerWith("Plate here")).toJson(QJsonDocument::Compact))}});
         },
         QStringLiteral("This picture was deleted on another device, so this plan was not saved. Not saved: \u201cPlate here\u201d."),
         [this](qint64 media) { return liveCloudRows("sync_image_annotations", "media_id=eq." + QString::number(media)); },
         [this](qint64 media) { return localCount("SELECT COUNT(*) AS n FROM image_annotations WHERE media_id = ?", {media}); }},
        {"picture on the card of a deleted surgeon", nullptr,
         [this](qint64) { queue(a, "surgeons", {{"id", surgeon}}, "delete"); },
         [this](qint64) {
             db::NewMedia m;
             m.procedureId = proc;
             m.surgeonId = surgeon;
             m.fileName = "incision.png";
             m.filePath = "/tmp/incision.png";
             const qint64 id = db::addMedia(m);
             QJsonObject row = db::toJson(*db::getMediaById(id));
             row.insert("id", "b-" + surgeon); // a cloud id of its own: the devices' local ids are alike here
             queue(b, "media", {{"row", row}});
         },
         QStringLiteral("This surgeon was deleted on another device, so this file was not saved. Not saved: \u201cincision.png\u201d."),
         [this](qint64) { return liveCloudRows("sync_media", "surgeon_id=eq." + surgeon); },
         [this](qint64) { return localCount("SELECT COUNT(*) AS n FROM media WHERE surgeon_id = ?", {surgeon}); }},
    };
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        newCase("pc" + QString::number(i));
        seedBoth();
        // Cases without a file get 0, and their functions ignore the argument.
        const qint64 media = c.file ? seedMedia(QString::fromLatin1(c.file)) : 0;
        // Cleared after seeding, so the exact comparison below covers this case alone.
        a.notices.clear();
        b.notices.clear();

        use(a);
        c.deleteOnA(media);
        drainAll(a);
        ASSERT_EQ(db::getOutboxPendingCount(), 0);

        // B has not pulled the delete, so its vault still holds the parent and the local add
        // succeeds. The refusal can only come when the row is pushed.
        use(b);
        c.addOnB(media);
        drainAll(b);
        EXPECT_EQ(db::getOutboxPendingCount(), 0) << "the refused row is not retried";
        // Compares the whole list, so a second notice or a different wording fails as well.
        EXPECT_EQ(b.notices, QStringList{c.told});
        EXPECT_EQ(c.inCloud(media), 0) << "nothing written under the deleted parent";

        // B's next pull takes the parent away, and what lived under it with it.
        test::LogCapture logs;
        pull(b);
        // inVault counts in the vault of the device in front, so the same function checks B here
        // and A after use(a).
        EXPECT_EQ(c.inVault(media), 0);
        use(a);
        pull(a);
        EXPECT_EQ(c.inVault(media), 0);
        EXPECT_EQ(c.inCloud(media), 0);
        // Removing the parent has to take its children along without the pull stumbling over a row
        // it cannot write.
        EXPECT_FALSE(logs.contains("local write skipped during pull")) << logs.lines().join('\n').toStdString();
        EXPECT_TRUE(a.notices.isEmpty()) << a.notices.join('\n').toStdString();
    }
}

namespace {

QJsonObject attachment(const QString &id, const QString &name, const QString &owner)
{
    return {{"id", id}, {"fileName", name}, {"uploadedAt", "2026-05-01T10:00:00.000Z"}, {"filePath", ""},
            {"storagePath", owner + "/np/note_attachment/" + name}};
}

// A page as a device edits it: its vault row changed, then its whole row queued as the notebook does.
struct PageEdit {
    // A field left unset keeps the column as it is in the vault, and an empty list of files adds
    // none.
    std::optional<QString> title;
    std::optional<QString> body;
    QList<QJsonObject> addAttachments;
};

class PageConflicts : public RowConflicts {
protected:
    // Derived from the section, so newCase moves the tests on to a new page too.
    QString page() const { return "np-" + section; }
    std::optional<db::NotePage> localPage() const
    {
        // Looks through the vault of the device in front and gives nothing when the page is not
        // there.
        for (const db::NotePage &p : db::getAllNotePages())
            if (p.id == page())
                return p;
        return std::nullopt;
    }
    // The page made on A with a title and a body, then pulled by both.
    void seedPage()
    {
        seedBoth();
        use(a);
        db::createNotePage({page(), section, "Rounds", 10});
        db::updateNotePage(page(), {std::nullopt, doc("Day one"), std::nullopt});
        // Queued after the update, so the row sent already holds the body "Day one" that the edits
        // start from.
        queue(a, "note_pages", {{"row", db::toJson(*localPage())}});
        drainAll(a);
        ASSERT_EQ(db::getOutboxPendingCount(), 0);
        pull(a);
        use(b);
        pull(b);
        ASSERT_TRUE(localPage().has_value());
    }
    void edit(SyncDevice &d, const PageEdit &e)
    {
        // Leaves this device in front for the caller, which may then check its outbox without
        // another use(). The page must already be in its vault, since localPage() is dereferenced.
        use(d);
        std::optional<QJsonArray> attachments;
        if (!e.addAttachments.isEmpty()) {
            // The column is written as a whole list, so the new files are added to those already
            // stored; passing just the new ones would drop the rest.
            QJsonArray list = QJsonDocument::fromJson(localPage()->attachments.toUtf8()).array();
            for (const QJsonObject &att : e.addAttachments)
                list.append(att);
            attachments = list;
        }
        db::updateNotePage(page(), {e.title, e.body ? std::optional<QJsonValue>(doc(*e.body)) : std::nullopt, attachments});
        // The whole row is queued even when one column changed. A rename on B thus also sends the
        // old body "Day one", which must not be taken for an edit of the body.
        queue(d, "note_pages", {{"row", db::toJson(*localPage())}});
    }
    struct Seen {
        QString title, body;
        QStringList attachments;
        bool operator==(const Seen &) const = default;
    };
    static Seen seenOf(const QString &title, const QString &content, const QString &attachments)
    {
        QStringList ids;
        for (const QJsonValue &v : QJsonDocument::fromJson(attachments.toUtf8()).array())
            ids << v.toObject().value("id").toString();
        // Sorted because the merge may put the files in either order, and only which files are
        // present matters here.
        ids.sort();
        return {title, plainTextOf(content), ids};
    }
    Seen cloudPage() const
    {
        const QJsonArray rows = cloudRows(a, "sync_note_pages", "id=eq." + page());
        // This helper returns a value, so it cannot use ASSERT. With no row it goes on with an
        // empty object, and the comparison with the expected page then fails as well.
        EXPECT_EQ(rows.size(), 1);
        const QJsonObject r = rows.isEmpty() ? QJsonObject() : rows[0].toObject();
        return seenOf(r.value("title").toString(), r.value("content").toString(), r.value("attachments").toString());
    }
    // Both devices pull and hold the page as the cloud does.
    void expectEverywhere(const Seen &expected)
    {
        EXPECT_EQ(cloudPage(), expected) << "the cloud";
        // B comes last and stays in front afterwards. A failed ASSERT in the loop leaves this
        // helper only, so the calling test carries on.
        for (SyncDevice *d : {&a, &b}) {
            use(*d);
            pull(*d);
            const std::optional<db::NotePage> p = localPage();
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(seenOf(p->title, p->content, p->attachments), expected) << (d == &a ? "device A" : "device B");
        }
    }
};

} // namespace

TEST_F(PageConflicts, APageEditedOnTwoDevicesKeepsBothEditsWhereTheyMergeAndQuotesWhatDoesNot)
{
    struct Case {
        const char *name;
        PageEdit byA, byB;
        Seen after;
        QString told; // what B is told (empty: nothing)
    };
    const QString owner = "u";
    // In the names "here" is B and "there" is A. In the first case A sends "Day two" and att_1,
    // and B's row brings a new title beside the old body; the result takes each changed column
    // from its author. In the last case B's title lands but its body clashes, so the notice speaks
    // of "part of this change" and quotes the body alone.
    const QList<Case> cases{
        {"renamed here, body and a file there",
         {std::nullopt, "Day two", {attachment("att_1", "scan.pdf", owner)}}, {"Rounds (ward 4)", std::nullopt, {}},
         {"Rounds (ward 4)", "Day two", {"att_1"}}, {}},
        {"a file on each",
         {std::nullopt, std::nullopt, {attachment("att_a", "a.pdf", owner)}}, {std::nullopt, std::nullopt, {attachment("att_b", "b.pdf", owner)}},
         {"Rounds", "Day one", {"att_a", "att_b"}}, {}},
        {"the body on both",
         {std::nullopt, "Day two from A", {}}, {std::nullopt, "Day two from B", {}},
         {"Rounds", "Day two from A", {}},
         QStringLiteral("This page was changed on another device, so this change was not saved. Not saved: \u201cDay two from B\u201d.")},
        {"renamed here, the body on both",
         {std::nullopt, "Day two from A", {}}, {"Rounds (B)", "Day two from B", {}},
         {"Rounds (B)", "Day two from A", {}},
         QStringLiteral("This page was changed on another device too, so part of this change was not saved. Not saved: \u201cDay two from B\u201d.")},
    };
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        newCase("pg" + QString::number(i));
        seedPage();
        a.notices.clear();
        b.notices.clear();

        // A pushes first, so its version is the one in the cloud when B's row arrives. That order
        // decides who is told: on a clash A's text stays and B gets the notice.
        edit(a, c.byA);
        drainAll(a);
        ASSERT_EQ(db::getOutboxPendingCount(), 0);
        // B has not pulled since: its edit starts from the page as it was.
        edit(b, c.byB);
        drainAll(b);
        EXPECT_EQ(db::getOutboxPendingCount(), 0);
        EXPECT_EQ(b.notices, c.told.isEmpty() ? QStringList() : QStringList{c.told});
        EXPECT_TRUE(a.notices.isEmpty()) << a.notices.join('\n').toStdString();
        expectEverywhere(c.after);
    }
}

TEST_F(PageConflicts, AnEditOfAPageDeletedOnAnotherDeviceIsRefusedAndTheDeleteStands)
{
    newCase("del");
    seedPage();
    use(a);
    queue(a, "note_pages", {{"id", page()}}, "delete");
    drainAll(a);
    ASSERT_EQ(db::getOutboxPendingCount(), 0);

    // B changes the title alone, yet the notice also quotes "Day one": the page is gone, so its
    // body is lost as well as the new title.
    edit(b, {"Rounds (B)", std::nullopt, {}});
    drainAll(b);
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
    EXPECT_EQ(b.notices, QStringList{QStringLiteral("This page was deleted on another device, so this change was not saved. "
                                                    "Not saved: \u201cRounds (B)\u201d, \u201cDay one\u201d.")});
    EXPECT_EQ(liveCloudRows("sync_note_pages", "id=eq." + page()), 0);
    pull(b);
    EXPECT_FALSE(localPage().has_value());

    // Written again after this device's own delete, a page is a new page, not a conflict.
    use(a);
    pull(a);
    // Uses the same page id as the deleted one. The row has to come back to life in the cloud,
    // without the notice an edit from B got above.
    db::createNotePage({page(), section, "Rounds again", 20});
    queue(a, "note_pages", {{"row", db::toJson(*localPage())}});
    drainAll(a);
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
    EXPECT_TRUE(a.notices.isEmpty()) << a.notices.join('\n').toStdString();
    EXPECT_EQ(liveCloudRows("sync_note_pages", "id=eq." + page()), 1);
}

TEST_F(PageConflicts, AMergedWriteWhoseReplyIsLostOrWhoseDeviceIsKilledIsRecognisedOnTheRetry)
{
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed while the reply is held" : "reply lost");
        newCase(killed ? "kill" : "lost");
        seedPage();
        // A's edit reaches the cloud before B's, so B's rename has to be merged with it and cannot
        // be a plain write over the page B last saw.
        edit(a, {std::nullopt, "Day two", {attachment("att_1", "scan.pdf", "u")}});
        drainAll(a);
        ASSERT_EQ(db::getOutboxPendingCount(), 0);

        // The cloud takes B's merged write, and its answer never comes back.
        edit(b, {"Rounds (ward 4)", std::nullopt, {}});
        const FaultProxy::Fault fault = killed ? FaultProxy::Fault::HoldReply : FaultProxy::Fault::DropReply;
        // Only the PATCH of a note page meets the fault, so the other requests of the drain are
        // answered normally. The rule outlives this statement and therefore holds its own copy of
        // the fault.
        proxy->setRule([fault](const FixtureRequest &req) {
            return req.method == "PATCH" && req.path.startsWith("/rest/v1/sync_note_pages") ? fault : FaultProxy::Fault::None;
        });
        if (killed) {
            // The proxy's count is compared with its value before the drain, so one more held
            // reply shows that the write has reached it.
            const int held = proxy->held();
            b.drain->drainSoon();
            const QDeadlineTimer deadline(30'000);
            // The drain runs on the event loop, so the loop must be turned here or the request
            // would not go out. The deadline of 30 seconds stops a hang, and the ASSERT below
            // tells a held reply from a timeout.
            while (proxy->held() == held && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            ASSERT_EQ(proxy->held(), held + 1);
            killAndRestart(b, proxy->baseUrl());
        } else {
            // A single tick makes one attempt, and the edit stays queued for the later steps.
            runTask(b.drain->runOutboxTick());
        }
        // Lifts the fault so that the retry gets its answer.
        proxy->setRule({});
        ASSERT_EQ(db::getOutboxPendingCount(), 1) << "the edit waits for its retry";
        // Meanwhile B renames the page again: the queued row now holds the newer title.
        edit(b, {"Rounds (ward 5)", std::nullopt, {}});

        // Moves the test clock on by a minute so that the waiting retry is due.
        fake.advance(60'000);
        drainAll(b);
        EXPECT_EQ(db::getOutboxPendingCount(), 0);
        // The cloud already holds "Rounds (ward 4)" from B's own unanswered write. Taken for
        // another device's rename, it would clash with "Rounds (ward 5)" and B would be told of a
        // loss; recognised as B's, it is simply replaced.
        EXPECT_TRUE(b.notices.isEmpty()) << b.notices.join('\n').toStdString();
        expectEverywhere({"Rounds (ward 5)", "Day two", {"att_1"}});
    }
}

namespace {

class PlanConflicts : public RowConflicts {
protected:
    QString layerText(const QJsonObject &layer) const { return QString::fromUtf8(QJsonDocument(layer).toJson(QJsonDocument::Compact)); }
    // Saves the plan on the device in front, queued for the cloud unless the device is signed out.
    void savePlan(SyncDevice &d, const QString &label, bool queued = true)
    {
        // Writes to the vault of the device in front, while d only names whose outbox is filled.
        // The caller must therefore have d in front already.
        db::saveImageAnnotation(media, layerWith(label));
        if (queued)
            queue(d, "image_annotations", {{"mediaId", media}, {"layerData", layerText(layerWith(label))}});
    }
    QString localPlan() const
    {
        // No stored plan gives an empty string, so comparing with QString() checks that there is
        // none.
        const std::optional<QJsonObject> layer = db::getImageAnnotation(media);
        return layer ? plainTextOf(*layer) : QString();
    }
    QString keptPlan() const
    {
        // Reads the copy set aside when another device's plan replaced this one, separate from the
        // plan now shown.
        const std::optional<QJsonObject> layer = db::getReplacedPlan(media);
        return layer ? plainTextOf(*layer) : QString();
    }
    QString cloudPlan() const
    {
        // A plan's cloud row is found by the id of its picture.
        const QJsonArray rows = cloudRows(a, "sync_image_annotations", "id=eq." + QString::number(media));
        return rows.isEmpty() ? QString() : plainTextOf(rows[0].toObject().value("layer_data"));
    }
    // Each test sets this from seedMedia before it uses the helpers, which all work on this one
    // picture.
    qint64 media = 0;
};

} // namespace

TEST_F(PlanConflicts, APlanReplacedByANewerOneFromAnotherDeviceIsToldAndKept)
{
    const QString kept = "Yours is kept on this device: open the picture's plan and choose \u201cRestore my plan\u201d.";
    struct Case {
        const char *name;
        // Runs with B in front and must leave the outbox empty, since that is checked straight
        // after.
        std::function<void()> onB; // what B does with its plan "B plate" after A saved "A plate"
        QString told;              // what B is told
        QString keptOnB;           // B's plan kept for it afterwards
    };
    const QString refused = "This plan was changed on another device, so this change was not saved. " + kept +
                            " Not saved: \u201cB plate\u201d.";
    const QList<Case> cases{
        {"pushed after A's plan landed", [this] { savePlan(b, "B plate"); drainAll(b); }, refused, "B plate"},
        {"pulled while still queued",
         [this] {
             // The pull comes between queueing and sending. It must leave "B plate" on show even
             // though the cloud has "A plate"; the refusal follows from the drain.
             savePlan(b, "B plate");
             pull(b);
             EXPECT_EQ(localPlan(), "B plate") << "a plan still to be sent is left alone";
             drainAll(b);
         },
         refused, "B plate"},
        {"changed here while signed out", [this] { savePlan(b, "B plate", false); },
         "A newer plan from another device replaced a plan changed on this device. " + kept, "B plate"},
    };
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        newCase("pl" + QString::number(i));
        seedBoth();
        media = seedMedia("plan" + QString::number(i) + ".png");
        use(a);
        savePlan(a, "First plate");
        drainAll(a);
        // B has to hold "First plate" before A saves again, so that B's later plan is a change to
        // a version the cloud no longer has.
        use(b);
        pull(b);
        ASSERT_EQ(localPlan(), "First plate");
        a.notices.clear();
        b.notices.clear();

        use(a);
        savePlan(a, "A plate");
        drainAll(a);
        ASSERT_EQ(db::getOutboxPendingCount(), 0);
        use(b);
        c.onB();
        EXPECT_EQ(db::getOutboxPendingCount(), 0);
        // Checked before B pulls, so it shows the outcome of B's push, or of sending nothing in
        // the signed-out case.
        EXPECT_EQ(cloudPlan(), "A plate") << "the other device's plan is not written over";
        // In the first two cases the notice came from the refused push, and this pull must not add
        // another. In the signed-out case nothing was sent, so the pull itself replaces the plan
        // and gives the notice.
        pull(b);
        EXPECT_EQ(b.notices, QStringList{c.told}) << "told once";
        EXPECT_EQ(localPlan(), "A plate");
        // The replaced plan must still be there after the pull has put "A plate" in its place,
        // since the notice promises it can be restored.
        EXPECT_EQ(keptPlan(), c.keptOnB);
        use(a);
        pull(a);
        EXPECT_EQ(localPlan(), "A plate");
        EXPECT_TRUE(a.notices.isEmpty()) << a.notices.join('\n').toStdString();
    }
}

TEST_F(PlanConflicts, APlanChangedAfterSeeingTheOtherDevicesReplacesItAndNobodyIsTold)
{
    newCase("seen");
    seedBoth();
    media = seedMedia("seen.png");
    use(a);
    savePlan(a, "A plate");
    drainAll(a);
    use(b);
    // This pull is what sets the test apart from the one above: B saves over "A plate", the
    // version the cloud holds, so its push is an ordinary change.
    pull(b);
    savePlan(b, "B plate");
    drainAll(b);
    EXPECT_EQ(cloudPlan(), "B plate");
    use(a);
    pull(a);
    EXPECT_EQ(localPlan(), "B plate");
    EXPECT_EQ(keptPlan(), QString()) << "A's plan was sent and seen: nothing of A's is lost";
    EXPECT_TRUE(a.notices.isEmpty() && b.notices.isEmpty()) << (a.notices + b.notices).join('\n').toStdString();
}

TEST_F(RowConflicts, OtherRowsEditedOnTwoDevicesMergeByColumnTheSameWay)
{
    // Each case: a row both devices hold, A's edit, then B's edit of the row as it last saw it.
    struct Case {
        const char *name;
        // The entity is the name used in the outbox, the table the one read back from the cloud.
        const char *entity, *table;
        // A function because the ids change with newCase; it gives the same row each time within a
        // case.
        std::function<QJsonObject()> row; // the row as both devices hold it
        QJsonObject byA, byB;             // the columns each changes
        QJsonObject after;                // the cloud row's columns afterwards
        QString told;                     // what B is told (empty: nothing)
    };
    // When both edits touch one column, the first to arrive stays: sort order 7 from A holds
    // against 3 from B. The notice quotes a lost name as text, but for a number it names the
    // column, "the sort order".
    const QList<Case> cases{
        {"a procedure renamed here and moved there", "procedures", "sync_procedures",
         [this] { return QJsonObject{{"id", proc}, {"subspecialty_id", specialty}, {"name", "Carpal tunnel " + tag}}; },
         {{"sort_order", 7}}, {{"name", "Open carpal tunnel"}},
         {{"name", "Open carpal tunnel"}, {"sort_order", 7}}, {}},
        {"a procedure moved on both", "procedures", "sync_procedures",
         [this] { return QJsonObject{{"id", proc}, {"subspecialty_id", specialty}, {"name", "Carpal tunnel " + tag}}; },
         {{"sort_order", 7}}, {{"sort_order", 3}},
         {{"sort_order", 7}},
         QStringLiteral("This procedure was changed on another device, so this change was not saved. Not saved: \u201cthe sort order\u201d.")},
        {"a notebook section renamed on both", "note_sections", "sync_note_sections",
         [this] { return QJsonObject{{"id", section}, {"name", "Ward " + tag}, {"sort_order", 10}}; },
         {{"name", "Ward A"}}, {{"name", "Ward B"}},
         {{"name", "Ward A"}},
         QStringLiteral("This notebook section was changed on another device, so this change was not saved. Not saved: \u201cWard B\u201d.")},
    };
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        newCase("oc" + QString::number(i));
        seedBoth();
        a.notices.clear();
        b.notices.clear();
        // Each edit starts from the seeded row, so B's row holds nothing of A's change, as on a
        // device that has not pulled since.
        auto edited = [&](const QJsonObject &changes) {
            QJsonObject row = c.row();
            for (auto it = changes.begin(); it != changes.end(); ++it)
                row.insert(it.key(), it.value());
            return row;
        };
        use(a);
        queue(a, c.entity, {{"row", edited(c.byA)}});
        drainAll(a);
        use(b);
        queue(b, c.entity, {{"row", edited(c.byB)}});
        drainAll(b);
        EXPECT_EQ(db::getOutboxPendingCount(), 0);
        EXPECT_EQ(b.notices, c.told.isEmpty() ? QStringList() : QStringList{c.told});
        // With no row in the cloud this becomes an empty object, and the comparisons below fail
        // instead of the test crashing.
        const QJsonObject cloud = cloudRows(a, c.table, "id=eq." + c.row().value("id").toString()).at(0).toObject();
        // Checks just the columns named in the case, comparing both sides as text; the other
        // columns of the cloud row are left out.
        for (auto it = c.after.begin(); it != c.after.end(); ++it)
            EXPECT_EQ(jsonText(cloud.value(it.key())), jsonText(it.value())) << it.key().toStdString();
    }
}
