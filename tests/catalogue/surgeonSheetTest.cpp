// The preference sheet's bookkeeping with a repository whose answers the test releases one by one
// (reads overtaken by saves, unchanged fields, saves of a card that is not open, signed in and out),
// then the same saves through the open vault; and the Surgeons page's filter and procedure groups.
#include "store/cardFixture.h"

#include "catalogue/surgeonSheet.h"
#include "db/cardRepo.h"
#include "store/fillIndex.h"

#include <QCoreApplication>
#include <deque>

using namespace bc;
using namespace bc::store;
using bc::catalogue::SurgeonSheet;
using bc::catalogue::SurgeonSheetRepository;

namespace bc::test {

namespace {

// Answers nothing until the test releases the oldest call; records writes and pushes.
class DeferringRepository final : public SurgeonSheetRepository {
public:
    struct Stored {
        QString procId, surgeonId;
        db::ProcedureOverride row;
    };
    std::deque<std::function<void()>> waiting;
    // What a read answers when released (the card as stored at that moment).
    QHash<QString, db::ProcedureOverride> cards;
    std::optional<QString> readError;
    std::optional<QString> writeError;
    bool openSaveResult = true;
    QList<Stored> upserts;
    QList<QJsonObject> pushes;
    QList<QJsonObject> openSaves;
    QStringList starred;

    void getOverride(const QString &p, const QString &s, ReadDone done) override
    {
        waiting.push_back([this, p, s, done] {
            const QString k = p + u'|' + s;
            if (readError)
                done(std::nullopt, readError);
            else
                done(cards.contains(k) ? std::optional(cards.value(k)) : std::nullopt, std::nullopt);
        });
    }
    void upsertOverride(const QString &p, const QString &s, const db::ProcedureOverride &row, WriteDone done) override
    {
        waiting.push_back([this, p, s, row, done] {
            if (writeError)
                return done(writeError);
            upserts.append({p, s, row});
            cards.insert(p + u'|' + s, row);
            done(std::nullopt);
        });
    }
    void queueOverridePush(const QJsonObject &payload) override { pushes << payload; }
    void saveOverrideForSurgeon(const QString &, const QJsonObject &fields, SaveDone done) override
    {
        waiting.push_back([this, fields, done] {
            openSaves << fields;
            done(openSaveResult, std::nullopt);
        });
    }
    void refreshStarsFor(const QStringList &ids) override { starred << ids; }

    // Runs the oldest waiting answer.
    void release()
    {
        ASSERT_FALSE(waiting.empty());
        auto next = std::move(waiting.front());
        waiting.pop_front();
        next();
    }
    void releaseAll()
    {
        while (!waiting.empty())
            release();
    }
};

db::ProcedureOverride card(const QString &setup, const QString &music = {})
{
    db::ProcedureOverride row;
    row.procedure_id = QStringLiteral("uka");
    row.surgeon_id = QStringLiteral("dr_b");
    row.setup = setup;
    row.music = music;
    return row;
}

} // namespace

// The sheet on the fixture's store (tka / dr_a open), viewing dr_b's card of uka unless told otherwise.
class SurgeonSheetTest : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        repo.cards.insert(QStringLiteral("uka|dr_b"), card(QStringLiteral("<p>old</p>"), QStringLiteral("Jazz")));
    }
    void TearDown() override
    {
        sheet.reset();
        CardStoreTest::TearDown();
    }
    void view(const QString &proc = QStringLiteral("uka"), const QString &surgeon = QStringLiteral("dr_b"))
    {
        services->store.set([&](StoreState &s) {
            s.viewedSurgeonId = surgeon;
            s.surgeonViewProcId = proc;
        });
        if (!sheet)
            sheet = std::make_unique<SurgeonSheet>(services->store, repo);
    }
    void signOut()
    {
        services->store.set([](StoreState &s) {
            s.authUser = nullptr;
            s.isAuthenticated = false;
        });
    }

    DeferringRepository repo;
    std::unique_ptr<SurgeonSheet> sheet;
};

TEST_F(SurgeonSheetTest, AReadThatASaveOfTheSameFieldOvertakesDoesNotBringTheOldValueBack)
{
    view();
    repo.release(); // the first read
    ASSERT_EQ(sheet->value("setup"), "<p>old</p>");

    // A sync lands: a read starts and has not answered yet.
    services->store.set([](StoreState &s) { s.lastSyncedAt = 1; });
    ASSERT_EQ(repo.waiting.size(), 1u);

    sheet->edit("setup", "<p>new</p>");
    sheet->leaveField("setup");
    // The read started first, but the save's read, write and answer come back first.
    auto staleRead = std::move(repo.waiting.front());
    repo.waiting.pop_front();
    repo.cards.insert("uka|dr_b", card("<p>old</p>", "Jazz")); // what the stale read saw
    repo.releaseAll();
    ASSERT_EQ(repo.upserts.size(), 1);
    EXPECT_FALSE(sheet->hasUnsavedEdit("setup"));
    repo.cards.insert("uka|dr_b", card("<p>old</p>", "Blues"));
    staleRead();
    EXPECT_EQ(sheet->value("setup"), "<p>new</p>");
    EXPECT_EQ(sheet->value("music"), "Blues"); // the other fields take the read

    // A read that starts after the save brings newer values again.
    repo.cards.insert("uka|dr_b", card("<p>from another device</p>"));
    sheet->reload();
    repo.release();
    EXPECT_EQ(sheet->value("setup"), "<p>from another device</p>");
}

TEST_F(SurgeonSheetTest, AReadNeverReplacesWhatIsBeingTypedAndAReadOfALeftSheetIsDropped)
{
    view();
    sheet->edit("music", "Rock"); // typed before the first read answered
    repo.release();
    sheet->reload();
    repo.release();
    EXPECT_EQ(sheet->value("music"), "Rock");
    EXPECT_TRUE(sheet->hasUnsavedEdit("music"));

    // Away and back to the same card: the read of the first visit answers last and is dropped.
    sheet->reload();
    view("tka", "dr_b");
    view("uka", "dr_b");
    repo.cards.insert("uka|dr_b", card("<p>stale</p>"));
    repo.release(); // the first visit's read
    EXPECT_EQ(sheet->value("setup"), "");
    repo.cards.insert("uka|dr_b", card("<p>fresh</p>"));
    repo.releaseAll();
    EXPECT_EQ(sheet->value("setup"), "<p>fresh</p>");
    EXPECT_FALSE(sheet->hasUnsavedEdit("music"));
}

TEST_F(SurgeonSheetTest, LeavingAFieldWithItsOriginalTextWritesNothing)
{
    for (const bool openCard : {false, true}) {
        SCOPED_TRACE(openCard ? "the open card" : "another card");
        sheet.reset();
        repo.waiting.clear();
        repo.cards.insert("tka|dr_a", card("<p>old</p>", "Jazz"));
        view(openCard ? "tka" : "uka", openCard ? "dr_a" : "dr_b");
        repo.releaseAll();
        sheet->edit("music", "Jazz!");
        sheet->edit("music", "Jazz");
        sheet->leaveField("music");
        EXPECT_TRUE(repo.waiting.empty());
        EXPECT_FALSE(sheet->hasUnsavedEdit("music"));
        sheet->leaveField("setup"); // no edit at all
        EXPECT_TRUE(repo.waiting.empty());
        EXPECT_TRUE(repo.upserts.isEmpty());
        EXPECT_TRUE(repo.openSaves.isEmpty());
        EXPECT_FALSE(sheet->savedShown());
    }
}

TEST_F(SurgeonSheetTest, ASaveOfACardThatIsNotOpenWritesTheWholeCardAndPushesOnlyThatColumnWhenSignedIn)
{
    for (const bool signedIn : {true, false}) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        if (!signedIn)
            signOut();
        repo.upserts.clear();
        repo.pushes.clear();
        repo.cards.insert("uka|dr_b", card("<p>old</p>", "Jazz"));
        view();
        repo.releaseAll();
        sheet->edit("glove_size", signedIn ? "7.5" : "8");
        sheet->leaveField("glove_size");
        repo.releaseAll();
        ASSERT_EQ(repo.upserts.size(), 1);
        const db::ProcedureOverride written = repo.upserts.front().row;
        EXPECT_EQ(written.glove_size, signedIn ? "7.5" : "8");
        EXPECT_EQ(written.setup, "<p>old</p>"); // merged over the stored card
        EXPECT_EQ(written.music, "Jazz");
        EXPECT_TRUE(repo.openSaves.isEmpty());
        EXPECT_EQ(repo.starred, QStringList{"uka"});
        repo.starred.clear();
        EXPECT_TRUE(sheet->savedShown());
        if (signedIn) {
            ASSERT_EQ(repo.pushes.size(), 1);
            const QJsonObject push = repo.pushes.front();
            EXPECT_EQ(push.value("columns").toArray(), QJsonArray{"glove_size"});
            EXPECT_EQ(push.value("procedureId").toString(), "uka");
            EXPECT_EQ(push.value("surgeonId").toString(), "dr_b");
            EXPECT_EQ(push.value("userId").toString(), kUser);
            EXPECT_EQ(push.value("fields").toObject().value("music").toString(), "Jazz");
        } else {
            EXPECT_TRUE(repo.pushes.isEmpty());
        }
    }
    clock.advance(catalogue::kSheetSavedMs);
    EXPECT_FALSE(sheet->savedShown());
}

TEST_F(SurgeonSheetTest, ANewerEditKeepsItsUnsavedMarkAndFailuresShowTheirBadge)
{
    view();
    repo.releaseAll();
    sheet->edit("music", "Rock");
    sheet->leaveField("music");
    sheet->edit("music", "Rock and roll"); // typed while the save runs
    repo.releaseAll();
    EXPECT_TRUE(sheet->hasUnsavedEdit("music"));
    EXPECT_EQ(sheet->value("music"), "Rock and roll");

    repo.writeError = "disk full";
    sheet->leaveField("music");
    repo.releaseAll();
    EXPECT_EQ(sheet->notSaved(), "Not saved: disk full");
    EXPECT_TRUE(sheet->hasUnsavedEdit("music")); // still there for the next try

    // The open card: a refusal of the save pipeline shows the default text.
    sheet.reset();
    repo.waiting.clear();
    view("tka", "dr_a");
    repo.releaseAll();
    repo.openSaveResult = false;
    sheet->edit("music", "Silence");
    sheet->leaveField("music");
    repo.releaseAll();
    ASSERT_EQ(repo.openSaves.size(), 1);
    EXPECT_EQ(repo.openSaves.front(), (QJsonObject{{"music", "Silence"}}));
    EXPECT_TRUE(repo.upserts.size() == 1); // only the earlier one
    EXPECT_EQ(sheet->notSaved(), catalogue::kSheetNotReady);
}

TEST_F(SurgeonSheetTest, WhatWasTypedIsSavedToItsOwnCardWhenTheSheetIsLeft)
{
    view();
    repo.releaseAll();
    sheet->edit("gown_size", "XL");
    view("tha", "dr_b"); // another procedure chosen while the field held an unsaved edit
    repo.releaseAll();
    ASSERT_EQ(repo.upserts.size(), 1);
    EXPECT_EQ(repo.upserts.front().procId, "uka");
    EXPECT_EQ(repo.upserts.front().row.gown_size, "XL");
    EXPECT_EQ(sheet->value("gown_size"), "");
    EXPECT_FALSE(sheet->hasUnsavedEdit("gown_size"));
}

TEST_F(SurgeonSheetTest, AFailedReadChangesNothingAndIsLogged)
{
    view();
    repo.releaseAll();
    LogCapture log;
    repo.readError = "database is locked";
    sheet->reload();
    repo.releaseAll();
    EXPECT_EQ(sheet->value("music"), "Jazz");
    EXPECT_EQ(log.tagged("[Bramblecrest]").filter("surgeon sheet read failed: database is locked").size(), 1);
}

// ---- The same saves through the open vault -----------------------------------------------------------

TEST_F(SurgeonSheetTest, ThroughTheVaultAnotherCardIsWrittenAndQueuedAndTheOpenCardGoesThroughItsSave)
{
    auto real = catalogue::storeSheetRepository(*services);
    db::ProcedureOverride other;
    other.setup = "<p>keep me</p>";
    db::upsertOverride("uka", "dr_b", other);
    open();

    // The open card (tka / dr_a) is saved by the card's save pipeline, so the open card shows it at once.
    services->store.set([](StoreState &s) {
        s.viewedSurgeonId = QStringLiteral("dr_a");
        s.surgeonViewProcId = QStringLiteral("tka");
    });
    {
        SurgeonSheet openSheet(services->store, *real);
        openSheet.edit("music", "Chopin");
        openSheet.leaveField("music");
        EXPECT_EQ(state().override->music, "Chopin");
        EXPECT_EQ(stored().music, "Chopin");
        EXPECT_FALSE(openSheet.hasUnsavedEdit("music"));
        // The open card changed by its own editor: the sheet reads it again.
        ASSERT_TRUE(services->save.saveOverrideField("glove_size", "6.5"));
        QCoreApplication::processEvents();
        EXPECT_EQ(openSheet.value("glove_size"), "6.5");
    }

    for (const bool signedIn : {true, false}) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        if (!signedIn)
            signOut();
        db::dbExecute("DELETE FROM sync_outbox");
        services->store.set([](StoreState &s) {
            s.viewedSurgeonId = QStringLiteral("dr_b");
            s.surgeonViewProcId = QStringLiteral("uka");
        });
        SurgeonSheet vaultSheet(services->store, *real);
        EXPECT_EQ(vaultSheet.value("setup"), "<p>keep me</p>");
        const QString size = signedIn ? "M" : "L";
        vaultSheet.edit("gown_size", size);
        vaultSheet.leaveField("gown_size");
        EXPECT_EQ(stored("uka", "dr_b").gown_size, size);
        EXPECT_EQ(stored("uka", "dr_b").setup, "<p>keep me</p>");
        const auto rows = queued("procedure_overrides");
        if (signedIn) {
            ASSERT_EQ(rows.size(), 1);
            EXPECT_EQ(strings(payload(rows.front()).value("columns")), QStringList{"gown_size"});
            EXPECT_EQ(payload(rows.front()).value("fields").toObject().value("gown_size").toString(), "M");
        } else {
            EXPECT_TRUE(rows.isEmpty());
        }
        EXPECT_TRUE(vaultSheet.savedShown());
    }
}

// ---- The page's rules ---------------------------------------------------------------------------------

TEST(SurgeonsPageRules, FilterAndProcedureGroups)
{
    auto surgeon = [](const QString &id, const QString &name, const OptText &primary = {}, const QStringList &links = {}) {
        db::Surgeon s;
        s.id = id;
        s.name = name;
        s.primary_specialty_id = primary;
        s.subspecialty_ids = links;
        return makeRec(s);
    };
    const std::vector<Rec<db::Surgeon>> all = {surgeon("a", "Dr Ávila"), surgeon("b", "dr BROWN", "hip"),
                                               surgeon("c", "Carter", std::nullopt, {"knee"})};
    auto names = [](const std::vector<Rec<db::Surgeon>> &list) {
        QStringList out;
        for (const auto &s : list)
            out << s->id;
        return out;
    };
    EXPECT_EQ(names(catalogue::filterSurgeonsByName(all, "")), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(names(catalogue::filterSurgeonsByName(all, "DR")), (QStringList{"a", "b"}));
    EXPECT_EQ(names(catalogue::filterSurgeonsByName(all, "ávi")), QStringList{"a"});
    EXPECT_EQ(names(catalogue::filterSurgeonsByName(all, "zz")), QStringList{});

    StoreState st;
    st.subspecialties = makeList(std::vector<Rec<db::Subspecialty>>{makeRec(db::Subspecialty{"knee", "Knee", 10, {}}),
                                                                    makeRec(db::Subspecialty{"hip", "Hip", 20, {}})});
    auto proc = [](const QString &id, const QString &sp) {
        db::Procedure p;
        p.id = id;
        p.name = id;
        p.subspecialty_id = sp;
        return makeRec(p);
    };
    st.procedures = makeList(std::vector<Rec<db::Procedure>>{proc("tha", "hip"), proc("tka", "knee"), proc("lost", "gone"),
                                                             proc("uka", "knee")});
    // None: all, by specialty; a procedure of a specialty that is not loaded comes last.
    EXPECT_EQ(catalogue::surgeonProcedureIds(st, *all[0]), (QStringList{"tka", "uka", "tha", "lost"}));
    EXPECT_EQ(catalogue::surgeonProcedureGroups(st, *all[0]).back().specialtyName, "Other");
    EXPECT_EQ(catalogue::surgeonProcedureIds(st, *all[1]), QStringList{"tha"});                  // the primary alone
    EXPECT_EQ(catalogue::surgeonProcedureIds(st, *all[2]), (QStringList{"tka", "uka"}));
    EXPECT_EQ(catalogue::primarySpecialtyLabel(*all[1], *st.subspecialties), "Hip");
    EXPECT_EQ(catalogue::primarySpecialtyLabel(*all[2], *st.subspecialties), "General");
}

} // namespace bc::test
