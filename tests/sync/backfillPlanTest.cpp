// The full backfill's plan (what is queued for a vault against a cloud index), the per-account device
// preferences of a shared device, pulled preferences landing only under device preference keys, the
// scope diagnostics ring and the sync switch's listeners. No cloud: the device store in a temporary
// app data folder.
#include "core/localStorage.h"
#include "store/devicePrefs.h"
#include "store/outboxPort.h"
#include "support/logCapture.h"
#include "support/testUtil.h"
#include "sync/backfill.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;
using namespace bc::store;

namespace {

// The account the plans are made for; the first plan test expects it as userId in each payload.
const QString kUid = QStringLiteral("user-1");

db::Subspecialty specialty(const QString &id, const QString &name)
{
    db::Subspecialty s;
    s.id = id;
    s.name = name;
    return s;
}

db::Procedure procedure(const QString &id, const QString &specialtyId, const QString &name)
{
    db::Procedure p;
    p.id = id;
    p.subspecialty_id = specialtyId;
    p.name = name;
    return p;
}

// Serves any row type with id and name members, here surgeons, custom sections and note sections.
// The other fields keep their defaults.
template <class T> T named(const QString &id, const QString &name)
{
    T row;
    row.id = id;
    row.name = name;
    return row;
}

// No id is set, because layers are told apart by their media: the one on media 12 is expected
// under the key image_annotations:12.
db::ImageAnnotation layer(qint64 mediaId, const QString &data)
{
    db::ImageAnnotation a;
    a.media_id = mediaId;
    a.layer_data = data;
    return a;
}

// An empty proc, section or cloudId leaves the field unset instead of storing an empty string, so
// a picture without a cloud id really has none. The file name follows the id: 10 gives f10.png.
db::MediaItem media(qint64 id, const QString &proc, const QString &section, const QString &cloudId = {})
{
    db::MediaItem m;
    m.id = id;
    if (!proc.isEmpty())
        m.procedure_id = proc;
    if (!section.isEmpty())
        m.custom_section_id = section;
    if (!cloudId.isEmpty())
        m.cloud_id = cloudId;
    m.file_name = QStringLiteral("f%1.png").arg(id);
    return m;
}

// A vault touching every rule of the plan, and a cloud that already holds, or deleted, some of it.
struct PlanFixture {
    // The three inputs of planFullBackfill: what the device holds, what the cloud holds or has
    // deleted, and the cloud's names. A test can replace one and plan again, as the second test
    // does with the index.
    LocalVault local;
    BackfillIndex ix;
    CloudNames cloud;

    PlanFixture()
    {
        local.specialties = {specialty("hand", "Hand"), specialty("knee", "Knee")};
        // Each procedure meets a different rule: ctr is queued, tka falls with its deleted
        // specialty although the index does not list it, tf_local shares its name with the cloud's
        // tf, and gone was deleted in the cloud.
        local.procedures = {procedure("ctr", "hand", "Carpal Tunnel Release"), procedure("tka", "knee", "TKA"),
                            procedure("tf_local", "hand", " trigger FINGER "), procedure("gone", "hand", "Gone elsewhere")};
        // dr_a is new to the cloud and is queued along with its link to hand. dr_gone is deleted
        // there, so neither the surgeon nor its link is.
        db::Surgeon a = named<db::Surgeon>("dr_a", "A");
        a.subspecialty_ids = {QStringLiteral("hand")};
        db::Surgeon gone = named<db::Surgeon>("dr_gone", "Gone");
        gone.subspecialty_ids = {QStringLiteral("hand")};
        local.surgeons = {a, gone};
        db::SharedContent shared;
        shared.procedure_id = QStringLiteral("ctr");
        shared.overview = QStringLiteral("Release the ligament.");
        local.shared.insert(QStringLiteral("ctr"), shared);
        // Only the first card is queued. tka__dr_a lies under the deleted knee, ctr__dr_gone has a
        // deleted surgeon and gone__dr_a a deleted procedure, so a card needs both of its sides
        // alive.
        const std::initializer_list<std::pair<const char *, const char *>> cards = {
            {"ctr", "dr_a"}, {"tka", "dr_a"}, {"ctr", "dr_gone"}, {"gone", "dr_a"}};
        for (const auto &[p, s] : cards) {
            db::ProcedureOverride o;
            o.procedure_id = QString::fromLatin1(p);
            o.surgeon_id = QString::fromLatin1(s);
            o.setup = QStringLiteral("Supine");
            local.overrides.append(o);
        }
        // Both steps belong to one card and travel as a single entry, keyed ctr__dr_a, with two
        // elements in its steps array.
        for (int i = 1; i <= 2; ++i) {
            db::ProcedureStep st;
            st.procedure_id = QStringLiteral("ctr");
            st.surgeon_id = QStringLiteral("dr_a");
            st.step_number = i;
            st.step_text = QStringLiteral("Step %1").arg(i);
            local.steps.append(st);
        }
        // The index below marks this card as having implants, so the implant stays out of the
        // plan, while the instrument on the same card is queued.
        db::Implant imp;
        imp.procedure_id = QStringLiteral("ctr");
        imp.surgeon_id = QStringLiteral("dr_a");
        imp.implant_name = QStringLiteral("Anchor");
        local.implants = {imp};
        db::CardInstrument ins;
        ins.procedure_id = QStringLiteral("ctr");
        ins.surgeon_id = QStringLiteral("dr_a");
        ins.name = QStringLiteral("Retractor");
        local.instruments = {ins};
        local.customSections = {named<db::CustomSection>("cs1", "Reading"), named<db::CustomSection>("cs_gone", "Old")};
        local.noteSections = {named<db::NoteSection>("ns1", "Notes")};
        // p1 follows its section ns1 into the plan. The section of p2 is deleted in the cloud and
        // absent from the local list, so the page is left out.
        db::NotePage p1, p2;
        p1.id = QStringLiteral("p1");
        p1.section_id = QStringLiteral("ns1");
        p2.id = QStringLiteral("p2");
        p2.section_id = QStringLiteral("ns_gone");
        local.notePages = {p1, p2};
        // Only 10 becomes a media entry. 11 lies in a deleted section and 14 under a deleted
        // procedure; 12 and 13 belong to a live procedure and yield no media entry either, but
        // they matter for the layers below.
        local.media = {media(10, {}, QStringLiteral("cs1")), media(11, {}, QStringLiteral("cs_gone")),
                       media(12, QStringLiteral("ctr"), {}), media(13, QStringLiteral("ctr"), {}, QStringLiteral("other")),
                       media(14, QStringLiteral("gone"), {})};
        // Only the layer of 12 is queued, and its text is not JSON, which exercises the fallback
        // to {}. Media 13 already has a cloud id, 14 belongs to a deleted procedure and 99 is not
        // in the vault.
        local.imageAnnotations = {layer(12, "not json"), layer(13, "{}"), layer(14, "{}"), layer(99, "{}")};
        // Media 10 has no cloud id, so its local id takes that place in the payload, as the string
        // "10".
        db::DocumentAnnotation doc;
        doc.id = 700;
        doc.media_id = 10;
        doc.text = QStringLiteral("note");
        local.documentAnnotations = {doc};
        db::OrSession s5, s6;
        s5.id = 5;
        s6.id = 6;
        local.orSessions = {s5, s6};
        local.preferences = {{QStringLiteral("bramblecrest_theme"), QStringLiteral("light")},
                             {QStringLiteral("bramble_last_proc"), QStringLiteral("ctr")}};

        // Fills the index under the cloud's table names, which carry a sync_ prefix that the
        // outbox entity names lack.
        auto has = [this](const char *table, std::initializer_list<const char *> ids) {
            for (const char *id : ids)
                ix.ids[QString::fromLatin1(table)].insert(QString::fromLatin1(id));
        };
        // A deleted row is listed both as an id the cloud has and in the deleted set. The second
        // listing is what also holds back the rows that hang on it, as knee does for tka.
        has("sync_subspecialties", {"knee"});
        ix.deletedSpecialties = {QStringLiteral("knee")};
        // tf is present and not deleted, and the local copy is called tf_local, so comparing ids
        // alone would miss the clash.
        has("sync_procedures", {"tf", "gone"});
        ix.deletedProcedures = {QStringLiteral("gone")};
        has("sync_surgeons", {"dr_gone"});
        ix.deletedSurgeons = {QStringLiteral("dr_gone")};
        has("sync_custom_sections", {"cs_gone"});
        ix.deletedCustomSections = {QStringLiteral("cs_gone")};
        has("sync_note_sections", {"ns_gone"});
        ix.deletedNoteSections = {QStringLiteral("ns_gone")};
        // Implants are tracked by card, not by implant id.
        ix.cardsWithImplants = {QStringLiteral("ctr__dr_a")};
        has("sync_or_sessions", {"6"});
        has("sync_app_preferences", {"bramble_last_proc"});
        cloud.procedures = {{QStringLiteral("tf"), QStringLiteral("Trigger finger")}};
    }
};

// Gives entity:key strings in plan order, such as procedure_steps:ctr__dr_a, so one comparison
// covers both content and order.
QStringList keysOf(const BackfillPlan &plan)
{
    QStringList out;
    for (const OutboxEntry &e : plan.entries)
        out << e.entity + u':' + outboxKeyPart(e.entity, e.op, e.payload);
    return out;
}

// Finds the first entry of an entity, or nullptr. The pointer leads into plan.entries, so the plan
// must outlive it unchanged, and the callers dereference it unchecked, so ask only for an entity
// the plan holds.
const OutboxEntry *entryOf(const BackfillPlan &plan, const QString &entity)
{
    for (const OutboxEntry &e : plan.entries)
        if (e.entity == entity)
            return &e;
    return nullptr;
}

} // namespace

TEST(BackfillPlan, QueuesWhatTheCloudLacksAndLeavesDeletedPlacesAndNameClashesAlone)
{
    const PlanFixture f;
    const BackfillPlan plan = planFullBackfill(f.local, f.ix, f.cloud, kUid);
    // Order is part of the expectation: a parent comes before what refers to it, such as a
    // specialty before its procedure and a section before its pages or media.
    EXPECT_EQ(keysOf(plan), (QStringList{
                                "subspecialties:hand",
                                "procedures:ctr",
                                "surgeons:dr_a",
                                "surgeon_subspecialties:dr_a",
                                "procedure_shared:ctr",
                                "procedure_overrides:ctr__dr_a",
                                "procedure_steps:ctr__dr_a",
                                "instruments:ctr__dr_a",
                                "custom_sections:cs1",
                                "note_sections:ns1",
                                "note_pages:p1",
                                "media:10",
                                "image_annotations:12",
                                "document_annotations:700",
                                "or_sessions:5",
                                "preferences:bramblecrest_theme",
                            }));
    EXPECT_EQ(plan.skippedForName, 1); // " trigger FINGER " is the cloud's "Trigger finger" under another id
    for (const OutboxEntry &e : plan.entries) {
        EXPECT_EQ(e.op, QStringLiteral("insertMissing")) << e.entity.toStdString();
        EXPECT_EQ(e.payload.value("userId").toString(), kUid) << e.entity.toStdString();
    }
    EXPECT_EQ(entryOf(plan, "procedure_steps")->payload.value("steps").toArray().size(), 2);
    // An unreadable layer travels as {}; a document annotation names its media's cloud id.
    EXPECT_EQ(entryOf(plan, "image_annotations")->payload.value("layerData").toString(), QStringLiteral("{}"));
    EXPECT_EQ(entryOf(plan, "document_annotations")->payload.value("row").toObject().value("cloudMediaId").toString(),
              QStringLiteral("10"));
}

TEST(BackfillPlan, AFullyBackedUpVaultQueuesNothing)
{
    PlanFixture f;
    // This drops the deletions too, so knee, gone and their dependants no longer count as deleted.
    // The cloud's names stay, which keeps tf_local skipped.
    f.ix = {};
    const BackfillPlan first = planFullBackfill(f.local, f.ix, f.cloud, kUid);
    // Every table holds every id the first plan queued, every card has its lists, every surgeon links.
    for (const OutboxEntry &e : first.entries) {
        const QString part = outboxKeyPart(e.entity, e.op, e.payload);
        // Preferences are the one entity whose table is not simply sync_ plus the entity name.
        f.ix.ids[QStringLiteral("sync_") + (e.entity == QLatin1String("preferences") ? QStringLiteral("app_preferences") : e.entity)]
            .insert(part);
    }
    // Links and card lists have sets of their own, by surgeon and by card, which the ids filled in
    // above do not touch.
    f.ix.surgeonsWithLinks = {QStringLiteral("dr_a"), QStringLiteral("dr_gone")};
    f.ix.cardsWithSteps = f.ix.cardsWithImplants = f.ix.cardsWithInstruments = {QStringLiteral("ctr__dr_a")};
    const BackfillPlan second = planFullBackfill(f.local, f.ix, f.cloud, kUid);
    EXPECT_TRUE(second.entries.isEmpty()) << keysOf(second).join(", ").toStdString();
    // The clash is counted on each run, because the row is not queued and so does not enter the
    // index.
    EXPECT_EQ(second.skippedForName, 1);
}

// ---- Device preferences ---------------------------------------------------------------------------------

class DevicePrefs : public ::testing::Test {
protected:
    // set and get go straight to the device store, past the account check of the account
    // preference functions, so a test sees what is stored whoever owns it.
    void set(const QString &k, const QString &v) { localStorage().setItem(k, v); }
    std::optional<QString> get(const QString &k) { return localStorage().getItem(k); }
    // The test framework builds a new fixture object for each test, so no owner, marker or
    // preference carries over from one to the next.
    test::TempAppData appData;
};

TEST_F(DevicePrefs, ASecondAccountWipesTheFirstAccountsPreferencesAndMarksTheDeviceShared)
{
    claimDevicePrefs(QStringLiteral("a"));
    // The last two keys carry a workspace suffix, so the wipe has to match more than the bare
    // names.
    const QStringList accountKeys = {"bramble_last_proc", "bramble_last_surgeon", "bramblecrest_favorites",
                                     "bramblecrest_lit_history", "bramble_last_proc_ws_w1", "bramblecrest_favorites_ws_w2"};
    for (const QString &k : accountKeys)
        writeAccountPref(k, QStringLiteral("of a"), QStringLiteral("a"));
    set(QStringLiteral("bramblecrest_theme"), QStringLiteral("light"));
    // A repeated claim by the owner wipes nothing and returns false.
    EXPECT_FALSE(claimDevicePrefs(QStringLiteral("a")));
    // While a owns the device, b reads nothing and its removal has no effect; the raw read below
    // shows the value still there.
    EXPECT_EQ(readAccountPref(QStringLiteral("bramble_last_proc"), QStringLiteral("b")), std::nullopt);
    removeAccountPref(QStringLiteral("bramble_last_proc"), QStringLiteral("b"));
    EXPECT_EQ(get(QStringLiteral("bramble_last_proc")), QStringLiteral("of a"));

    EXPECT_TRUE(claimDevicePrefs(QStringLiteral("b")));
    for (const QString &k : accountKeys)
        EXPECT_EQ(get(k), std::nullopt) << k.toStdString();
    // The theme belongs to the device and not to an account, so it survives the wipe.
    EXPECT_EQ(get(QStringLiteral("bramblecrest_theme")), QStringLiteral("light"));
    EXPECT_EQ(get(QStringLiteral("bramblecrest_device_shared")), QStringLiteral("1"));
    // b owns the device now, yet the shared mark keeps it from counting as the sole account.
    EXPECT_FALSE(deviceSoleAccount(QStringLiteral("b")));
}

TEST_F(DevicePrefs, TheFirstSignInOfTheAccountThatBackfilledHereKeepsItsPreferences)
{
    set(fullBackfillKey(QStringLiteral("a")), QStringLiteral("1"));
    set(QStringLiteral("bramble_last_surgeon"), QStringLiteral("dr_a"));
    // A backfill key of a and of nobody else makes a the sole account, so a value stored before
    // any claim is taken as its own and the claim wipes nothing.
    EXPECT_TRUE(deviceSoleAccount(QStringLiteral("a")));
    EXPECT_FALSE(claimDevicePrefs(QStringLiteral("a")));
    EXPECT_EQ(readAccountPref(QStringLiteral("bramble_last_surgeon"), QStringLiteral("a")), QStringLiteral("dr_a"));

    // Another account's backfill key on the device: the values are not the newcomer's.
    set(fullBackfillKey(QStringLiteral("b")), QStringLiteral("1"));
    EXPECT_FALSE(deviceSoleAccount(QStringLiteral("a")));
    EXPECT_FALSE(deviceSoleAccount(std::nullopt));
}

TEST_F(DevicePrefs, PulledPreferencesLandOnlyUnderDevicePreferenceKeys)
{
    set(QStringLiteral("bramblecrest_vault_salt"), QStringLiteral("salt-of-this-device"));
    // Makes a the owner, which is why the row applied for b gives NotOwner. The surgeon is stored
    // afterwards, so the deleted row has a value to remove.
    claimDevicePrefs(QStringLiteral("a"));
    set(QStringLiteral("bramble_last_surgeon"), QStringLiteral("dr_x"));
    struct Case {
        const char *key;
        std::optional<QString> value;
        bool deleted;
        const char *account;
        PulledPref result;
        std::optional<QString> stored;
    };
    // The prefix alone does not admit a key: bramble_active_scope begins like bramble_last_proc
    // and is still refused. A refusal must also leave the stored value as it was, as the salt
    // shows.
    const Case cases[] = {
        {"bramblecrest_theme", QStringLiteral("light"), false, "a", PulledPref::Written, QStringLiteral("light")},
        {"bramble_last_proc", QStringLiteral("ctr"), false, "a", PulledPref::Written, QStringLiteral("ctr")},
        {"bramble_last_surgeon", QStringLiteral("dr_b"), true, "a", PulledPref::Removed, std::nullopt},
        {"bramblecrest_favorites", QStringLiteral("[]"), false, "b", PulledPref::NotOwner, std::nullopt},
        {"bramblecrest_vault_salt", QStringLiteral("attacker"), false, "a", PulledPref::Refused, QStringLiteral("salt-of-this-device")},
        {"bramble_active_scope", QStringLiteral("{}"), false, "a", PulledPref::Refused, std::nullopt},
        {"bramblecrest_setting_anthropic_api_key", QStringLiteral("k"), false, "a", PulledPref::Refused, std::nullopt},
    };
    test::LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(applyPulledPreference(QString::fromLatin1(c.key), c.value, c.deleted, QString::fromLatin1(c.account)), c.result);
        EXPECT_EQ(get(QString::fromLatin1(c.key)), c.stored);
    }
    EXPECT_TRUE(log.contains(QStringLiteral("\"bramblecrest_vault_salt\" is not a device preference")));
}

TEST_F(DevicePrefs, ScopeDiagnosticsKeepTheLastThirtyWithShortDetails)
{
    // 35 records into a ring of 30 push out stage0 to stage4, so stage5 is the oldest left. Each
    // detail of 400 characters is cut to 300.
    for (int i = 0; i < 35; ++i)
        recordScopeDiag(QStringLiteral("stage%1").arg(i), QString(400, u'x'));
    const QJsonArray ring = readScopeDiag();
    ASSERT_EQ(ring.size(), 30);
    EXPECT_EQ(ring.first().toObject().value("stage").toString(), QStringLiteral("stage5"));
    EXPECT_EQ(ring.last().toObject().value("stage").toString(), QStringLiteral("stage34"));
    EXPECT_EQ(ring.last().toObject().value("detail").toString().size(), 300);
    EXPECT_FALSE(ring.last().toObject().value("at").toString().isEmpty());
}

TEST_F(DevicePrefs, TheSyncSwitchTellsItsListeners)
{
    EXPECT_TRUE(isCloudSyncEnabled());
    QList<bool> told;
    // Registering does not call the listener, and it is removed before the switch goes back on, so
    // it hears only the one false.
    auto unsubscribe = onCloudSyncSwitch([&](bool on) { told << on; });
    EXPECT_FALSE(writeCloudSyncSwitch(false));
    EXPECT_FALSE(isCloudSyncEnabled());
    unsubscribe();
    EXPECT_TRUE(writeCloudSyncSwitch(true));
    EXPECT_EQ(told, QList<bool>{false});
}
