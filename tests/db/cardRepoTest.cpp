// Card repositories on a real vault file: the card row (encrypted columns, JSON columns, defaults),
// steps (batches, numbering, cloud ids, empty saves, all-or-nothing replacement), the case cart with
// split-off instruments, implants, the fill-index rows, field-map refusals and the read-only guard.
#include "db/dbTestUtil.h"

#include "core/clock.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "support/logCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <sqlite3.h>

using bc::test::kUser;

using namespace bc;
using namespace bc::db;

namespace {

const QString kTka = QStringLiteral("tka");
const QString kUka = QStringLiteral("uka");
const QString kDrA = QStringLiteral("dr_a");
const QString kDrB = QStringLiteral("dr_b");
const QString kStepTuple = QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?, ?)");

// The statements run on a connection while alive (their text, as prepared).
class StatementLog {
public:
    explicit StatementLog(Connection conn) : conn_(std::move(conn))
    {
        sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT, &StatementLog::onStatement, this);
    }
    ~StatementLog() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
    QStringList startingWith(const QString &prefix) const { return sql_.filter(QRegularExpression(u'^' + QRegularExpression::escape(prefix))); }

private:
    static int onStatement(unsigned, void *self, void *, void *text)
    {
        static_cast<StatementLog *>(self)->sql_ << QString::fromUtf8(static_cast<const char *>(text));
        return 0;
    }
    Connection conn_;
    QStringList sql_;
};

ProcedureStep step(const QString &text, const OptText &cloudId = std::nullopt, const OptInt &cloudOrder = std::nullopt)
{
    ProcedureStep s;
    s.step_text = text;
    s.cloud_id = cloudId;
    s.cloud_order = cloudOrder;
    return s;
}

Implant implant(const QString &name, const OptText &size = std::nullopt, const OptText &detail = std::nullopt)
{
    Implant i;
    i.implant_name = name;
    i.size = size;
    i.detail = detail;
    return i;
}

// A card with every field away from its default.
ProcedureOverride fullCard()
{
    ProcedureOverride c;
    c.setup = QStringLiteral("Supine, bump under the hip");
    c.draping = QStringLiteral("Extremity drape");
    c.postop = QJsonObject{{"weightbearing", "WBAT"}, {"dvt", "Aspirin 6 weeks"}};
    c.pearls = QJsonArray{QJsonObject{{"type", "pearl"}, {"text", "Balance in flexion first"}}};
    c.glove_size = QStringLiteral("7.5");
    c.gown_size = QStringLiteral("XL");
    c.music = QStringLiteral("Jazz");
    c.suture_preference = QStringLiteral("0 Vicryl");
    c.general_notes = QStringLiteral("Cell saver on standby");
    c.operative_note = QStringLiteral("<p>Procedure: TKA</p>");
    c.selected_position = QStringLiteral("supine");
    c.tourniquet = 1;
    c.tourniquet_sterile = QStringLiteral("yes");
    c.xray_preop_notes = QStringLiteral("Standing films");
    c.xray_intraop_notes = QStringLiteral("None");
    c.xray_postop_notes = QStringLiteral("AP and lateral in PACU");
    c.custom_cpt = QJsonArray{QJsonObject{{"code", "27447"}, {"label", "TKA"}}};
    c.bump_type = QStringLiteral("Sandbag");
    c.positioning_extras = QStringLiteral("Foot holder");
    c.fluoroscopy = QStringLiteral("Mini C-arm");
    c.txa_used = true;
    c.txa_predose = true;
    c.txa_enddose = false;
    c.table_type = QStringLiteral("Radiolucent");
    c.imaging_notes = QStringLiteral("Navigation");
    return c;
}

class CardRepo : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        openPersonalVault(kUser);
        createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
        createProcedure({kTka, QStringLiteral("knee"), QStringLiteral("TKA"), {}});
        createProcedure({kUka, QStringLiteral("knee"), QStringLiteral("UKA"), {}});
        createSurgeon({kDrA, QStringLiteral("A")});
        createSurgeon({kDrB, QStringLiteral("B")});
    }

    static Connection db() { return getActiveDb(); }
    static Row storedCard(const QString &proc = kTka, const QString &surgeon = kDrA)
    {
        const Rows rows = getActiveDb().select(
            QStringLiteral("SELECT * FROM procedure_overrides WHERE procedure_id = ? AND surgeon_id = ?"), {proc, surgeon});
        return rows.isEmpty() ? Row() : rows.first();
    }
    static QStringList stepTexts(const QString &proc = kTka, const QString &surgeon = kDrA)
    {
        QStringList out;
        for (const ProcedureStep &s : getSteps(proc, surgeon))
            out << s.step_text;
        return out;
    }
    static QStringList tableDump(const QString &table)
    {
        QStringList out;
        for (const Row &r : getActiveDb().select(QStringLiteral("SELECT * FROM %1 ORDER BY rowid").arg(table)))
            out << QString::fromUtf8(QJsonDocument(r.toJson()).toJson(QJsonDocument::Compact));
        return out;
    }

};

} // namespace

// ---- Card fields ----------------------------------------------------------------------------------

TEST_F(CardRepo, CardFieldsRoundTripEncrypted)
{
    EXPECT_EQ(getOverride(kTka, kDrA), std::nullopt);
    setVaultKey(kUser);
    waitForVaultKey();
    const ProcedureOverride in = fullCard();
    upsertOverride(kTka, kDrA, in);

    const Row stored = storedCard();
    for (const QString &c : OVERRIDE_ENC_FIELDS) {
        SCOPED_TRACE(c.toStdString());
        EXPECT_TRUE(stored.text(c).startsWith(ENC_PREFIX));
    }
    EXPECT_EQ(stored.text(QStringLiteral("music")), QStringLiteral("Jazz"));
    EXPECT_EQ(stored.text(QStringLiteral("custom_cpt")), QStringLiteral("[{\"code\":\"27447\",\"label\":\"TKA\"}]"));
    EXPECT_EQ(stored.value(QStringLiteral("tourniquet")), QVariant(qlonglong(1)));
    EXPECT_EQ(stored.value(QStringLiteral("txa_predose")), QVariant(qlonglong(1)));
    EXPECT_EQ(stored.value(QStringLiteral("txa_enddose")), QVariant(qlonglong(0)));
    EXPECT_EQ(decryptValue(stored.value(QStringLiteral("postop"))).toString(),
              QStringLiteral("{\"dvt\":\"Aspirin 6 weeks\",\"weightbearing\":\"WBAT\"}"));

    ProcedureOverride expected = in;
    const ProcedureOverride out = *getOverride(kTka, kDrA);
    expected.id = out.id;
    expected.procedure_id = kTka;
    expected.surgeon_id = kDrA;
    expected.updated_at = QStringLiteral("2023-11-14 22:13:20");
    EXPECT_EQ(out, expected);

    // Signed out: encrypted texts read as the locked placeholder; postop and pearls, encrypted as
    // JSON text, read as empty with a warning.
    setVaultKey(QString());
    bc::test::LogCapture log;
    const ProcedureOverride locked = *getOverride(kTka, kDrA);
    for (const QString &c : OVERRIDE_ENC_FIELDS) {
        SCOPED_TRACE(c.toStdString());
        if (c == QLatin1String("postop") || c == QLatin1String("pearls"))
            EXPECT_TRUE(log.contains(QStringLiteral("[Bramblecrest] Unreadable %1 JSON — showing it as empty:").arg(c)));
        else
            EXPECT_EQ(fieldValue(locked, c).toString(), LOCKED_PLACEHOLDER);
    }
    EXPECT_EQ(locked.postop, QJsonObject());
    EXPECT_EQ(locked.pearls, QJsonArray());
    EXPECT_EQ(locked.music, QStringLiteral("Jazz"));
    EXPECT_EQ(locked.custom_cpt, in.custom_cpt);

    // Saving the locked card is refused before anything is written.
    try {
        upsertOverride(kTka, kDrA, locked);
        ADD_FAILURE() << "a placeholder was written";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), PLACEHOLDER_REFUSAL);
    }
    EXPECT_EQ(storedCard(), stored);
}

TEST_F(CardRepo, ACardWriteReplacesTheWholeRow)
{
    upsertOverride(kTka, kDrA, fullCard());
    const qint64 id = getOverride(kTka, kDrA)->id;
    fake.advance(30'000);
    ProcedureOverride onlySetup;
    onlySetup.setup = QStringLiteral("Lateral decubitus");
    upsertOverride(kTka, kDrA, onlySetup);

    const ProcedureOverride out = *getOverride(kTka, kDrA);
    ProcedureOverride expected;
    expected.id = id;
    expected.procedure_id = kTka;
    expected.surgeon_id = kDrA;
    expected.setup = QStringLiteral("Lateral decubitus");
    expected.updated_at = QStringLiteral("2023-11-14 22:13:50");
    EXPECT_EQ(out, expected);
    const Row stored = storedCard();
    EXPECT_EQ(stored.text(QStringLiteral("postop")), QStringLiteral("{}"));
    EXPECT_EQ(stored.text(QStringLiteral("pearls")), QStringLiteral("[]"));
    EXPECT_EQ(stored.text(QStringLiteral("custom_cpt")), QStringLiteral("[]"));
    EXPECT_EQ(stored.value(QStringLiteral("draping")), QVariant(QStringLiteral("")));
    EXPECT_EQ(db().scalar(QStringLiteral("SELECT COUNT(*) FROM procedure_overrides")).toInt(), 1);

    // A card for a surgeon that does not exist reaches the caller as the foreign-key failure.
    EXPECT_THROW(upsertOverride(kTka, QStringLiteral("dr_nobody"), onlySetup), SqlError);
}

TEST_F(CardRepo, UnreadableJsonColumnsReadAsEmpty)
{
    upsertOverride(kTka, kDrA, fullCard());
    struct Case {
        const char *column;
        const char *stored;
        bool warns;
    } cases[] = {
        {"postop", "{\"dvt\":", true},   {"pearls", "[{", true},    {"custom_cpt", "27447,27446", true},
        {"postop", "[\"not an object\"]", false}, {"pearls", "{}", false}, {"custom_cpt", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + c.stored);
        upsertOverride(kTka, kDrA, fullCard());
        db().execute(QStringLiteral("UPDATE procedure_overrides SET %1 = ?").arg(QLatin1String(c.column)),
                     {QString::fromUtf8(c.stored)});
        bc::test::LogCapture log;
        const ProcedureOverride card = *getOverride(kTka, kDrA);
        const QJsonValue v = fieldValue(card, QLatin1String(c.column));
        EXPECT_TRUE(v.isObject() ? v.toObject().isEmpty() : v.toArray().isEmpty());
        EXPECT_EQ(log.contains(QStringLiteral("[Bramblecrest] Unreadable %1 JSON — showing it as empty: ")
                                   .arg(QLatin1String(c.column))),
                  c.warns);
        EXPECT_EQ(card.setup, fullCard().setup) << "the rest of the card reads as stored";
    }
}

TEST_F(CardRepo, EveryoneCardsOfAProcedure)
{
    upsertOverride(kTka, kDrB, fullCard());
    upsertOverride(kTka, kDrA, ProcedureOverride{});
    upsertOverride(kUka, kDrA, ProcedureOverride{});
    const QList<ProcedureOverride> cards = getAllOverridesForProcedure(kTka);
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[0].surgeon_id, kDrA);
    EXPECT_EQ(cards[1].surgeon_id, kDrB);
    EXPECT_EQ(cards[1].postop, fullCard().postop);
}

// ---- Steps ----------------------------------------------------------------------------------------

TEST_F(CardRepo, StepsAreWrittenInBatchesOfNinety)
{
    setVaultKey(kUser);
    waitForVaultKey();
    upsertSteps(kTka, kDrA, {step(QStringLiteral("old"))});
    QList<ProcedureStep> steps;
    for (int i = 1; i <= 200; ++i) {
        ProcedureStep s = step(QStringLiteral("Step %1").arg(i));
        s.comment = i % 2 ? QStringLiteral("note %1").arg(i) : QString();
        s.is_critical = i == 7;
        s.is_highlighted = i == 8;
        steps << s;
    }
    {
        StatementLog log(db());
        EXPECT_TRUE(upsertSteps(kTka, kDrA, steps));
        EXPECT_EQ(log.startingWith(QStringLiteral("DELETE FROM procedure_steps")).size(), 1);
        QList<qsizetype> batchRows;
        for (const QString &sql : log.startingWith(QStringLiteral("INSERT INTO procedure_steps")))
            batchRows << sql.count(kStepTuple);
        EXPECT_EQ(batchRows, (QList<qsizetype>{90, 90, 20}));
    }

    const QList<ProcedureStep> out = getSteps(kTka, kDrA);
    ASSERT_EQ(out.size(), 200);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(out[i].step_number, i + 1);
        EXPECT_EQ(out[i].step_text, steps[i].step_text);
        EXPECT_EQ(out[i].comment, i % 2 ? QString() : QStringLiteral("note %1").arg(i + 1));
        EXPECT_EQ(out[i].is_critical, i == 6);
        EXPECT_EQ(out[i].is_highlighted, i == 7);
        EXPECT_EQ(out[i].cloud_id, std::nullopt);
    }
    // Both step texts are stored encrypted (an empty comment stays empty) and read locked without the key.
    const Row first = db().select(QStringLiteral("SELECT * FROM procedure_steps WHERE step_number = 1"))[0];
    for (const QString &c : STEP_ENC_FIELDS)
        EXPECT_TRUE(first.text(c).startsWith(ENC_PREFIX)) << c.toStdString();
    EXPECT_EQ(db().scalar(QStringLiteral("SELECT comment FROM procedure_steps WHERE step_number = 2")), QVariant(QStringLiteral("")));
    setVaultKey(QString());
    const ProcedureStep locked = getSteps(kTka, kDrA).first();
    EXPECT_EQ(locked.step_text, LOCKED_PLACEHOLDER);
    EXPECT_EQ(locked.comment, LOCKED_PLACEHOLDER);
}

TEST_F(CardRepo, AnEmptyStepSaveIsRefusedUnlessAllowed)
{
    upsertSteps(kTka, kDrA, {step(QStringLiteral("a")), step(QStringLiteral("b"))});
    bc::test::LogCapture log;
    EXPECT_FALSE(upsertSteps(kTka, kDrA, {}));
    EXPECT_EQ(stepTexts(), (QStringList{"a", "b"}));
    EXPECT_TRUE(log.contains(QStringLiteral("[BrambleDB] refused an empty step save for tka/dr_a")));

    EXPECT_TRUE(upsertSteps(kTka, kDrA, {}, {.allowEmpty = true}));
    EXPECT_EQ(stepTexts(), QStringList());
}

TEST_F(CardRepo, CloudIdsAreKeptOnlyWhenEveryStepBelongsToTheCard)
{
    const QString own = QStringLiteral("tka__dr_a__");
    struct Case {
        const char *name;
        QList<ProcedureStep> steps;
        bool cloudIds;
        bool kept;
    } cases[] = {
        {"all of this card", {step("a", own + "1", 100), step("b", own + "2", 200)}, true, true},
        {"option off", {step("a", own + "1", 100), step("b", own + "2", 200)}, false, false},
        {"one of another card", {step("a", own + "1", 100), step("b", QStringLiteral("tka__dr_b__2"), 200)}, true, false},
        {"one of another procedure", {step("a", own + "1", 100), step("b", QStringLiteral("tka2__dr_a__2"), 200)}, true, false},
        {"one without an order", {step("a", own + "1", 100), step("b", own + "2")}, true, false},
        {"one without an id", {step("a", own + "1", 100), step("b", std::nullopt, 200)}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        upsertSteps(kTka, kDrA, c.steps, {.cloudIds = c.cloudIds});
        const QList<ProcedureStep> out = getSteps(kTka, kDrA);
        ASSERT_EQ(out.size(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(out[i].cloud_id, c.kept ? c.steps[i].cloud_id : std::nullopt);
            EXPECT_EQ(out[i].cloud_order, c.kept ? c.steps[i].cloud_order : std::nullopt);
        }
    }
}

TEST_F(CardRepo, AStepSaveFailingHalfWayKeepsTheOldSteps)
{
    upsertSteps(kTka, kDrA, {step(QStringLiteral("one")), step(QStringLiteral("two")), step(QStringLiteral("three"))});
    // The second batch fails, after the delete and the first batch.
    db().execute(QStringLiteral("CREATE TRIGGER fail_late BEFORE INSERT ON procedure_steps WHEN NEW.step_number = 150 "
                                "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));
    QList<ProcedureStep> many;
    for (int i = 0; i < 200; ++i)
        many << step(QStringLiteral("new %1").arg(i));
    EXPECT_THROW(upsertSteps(kTka, kDrA, many), SqlError);
    EXPECT_EQ(stepTexts(), (QStringList{"one", "two", "three"}));

    // A placeholder anywhere in the list is refused before the first statement.
    db().execute(QStringLiteral("DROP TRIGGER fail_late"));
    ProcedureStep bad = step(QStringLiteral("fine"));
    bad.comment = UNVERIFIED_PLACEHOLDER;
    EXPECT_THROW(upsertSteps(kTka, kDrA, {step(QStringLiteral("x")), bad}), Error);
    EXPECT_EQ(stepTexts(), (QStringList{"one", "two", "three"}));

    // A card of a procedure that does not exist: the bridge's foreign-key error.
    EXPECT_THROW(upsertSteps(QStringLiteral("nope"), kDrA, {step(QStringLiteral("x"))}), SqlError);
}

TEST_F(CardRepo, SavedStepsKeepTheirIds)
{
    setVaultKey(kUser);
    waitForVaultKey();
    upsertSteps(kTka, kDrA, {step("Incision"), step("Exposure"), step("Balance"), step("Closure")});
    const QList<ProcedureStep> first = getSteps(kTka, kDrA);
    ASSERT_EQ(first.size(), 4);
    const auto storedText = [&](qint64 id) {
        return db().scalar(QStringLiteral("SELECT step_text FROM procedure_steps WHERE id = ?"), {id});
    };
    const QVariant closureCipher = storedText(first[3].id);

    // Rows written by an update, by id.
    db().execute(QStringLiteral("CREATE TEMP TABLE touched (id INTEGER)"));
    db().execute(QStringLiteral("CREATE TEMP TRIGGER note_update AFTER UPDATE ON procedure_steps "
                                "BEGIN INSERT INTO touched VALUES (NEW.id); END"));
    const auto touched = [&] {
        QSet<qint64> ids;
        for (const Row &r : db().select(QStringLiteral("SELECT id FROM touched")))
            ids.insert(r.value(QStringLiteral("id")).toLongLong());
        db().execute(QStringLiteral("DELETE FROM touched"));
        return ids;
    };

    // Balance moved to the top and edited, Exposure dropped, a new step before Closure.
    ProcedureStep balance = first[2];
    balance.step_text = QStringLiteral("Balance in flexion");
    balance.is_critical = true;
    ProcedureStep fresh = step("Irrigate");
    {
        StatementLog log(db());
        EXPECT_TRUE(upsertSteps(kTka, kDrA, {balance, first[0], fresh, first[3]}));
        EXPECT_EQ(log.startingWith(QStringLiteral("DELETE FROM procedure_steps")).size(), 1);
        const QStringList inserts = log.startingWith(QStringLiteral("INSERT INTO procedure_steps"));
        ASSERT_EQ(inserts.size(), 1);
        EXPECT_EQ(inserts[0].count(kStepTuple), 1);
    }
    EXPECT_FALSE(touched().contains(first[3].id)) << "Closure kept its place and its content: not written";
    const QList<ProcedureStep> second = getSteps(kTka, kDrA);
    QStringList got;
    for (const ProcedureStep &s : second)
        got << QStringLiteral("%1:%2:%3%4").arg(s.step_number).arg(s.step_text).arg(s.id).arg(s.is_critical ? QStringLiteral("!") : QString());
    const qint64 freshId = second[2].id;
    EXPECT_GT(freshId, first[3].id);
    EXPECT_EQ(got, (QStringList{QStringLiteral("1:Balance in flexion:%1!").arg(first[2].id),
                                QStringLiteral("2:Incision:%1").arg(first[0].id), QStringLiteral("3:Irrigate:%1").arg(freshId),
                                QStringLiteral("4:Closure:%1").arg(first[3].id)}));
    EXPECT_EQ(storedText(first[3].id), closureCipher);
    EXPECT_TRUE(storedText(first[2].id).toString().startsWith(ENC_PREFIX));

    // Saving what was read back writes no row; a full reversal keeps every id.
    {
        StatementLog log(db());
        upsertSteps(kTka, kDrA, second);
        EXPECT_TRUE(log.startingWith(QStringLiteral("INSERT")).isEmpty());
        EXPECT_TRUE(touched().isEmpty());
    }
    QList<ProcedureStep> reversed(second.rbegin(), second.rend());
    upsertSteps(kTka, kDrA, reversed);
    const QList<ProcedureStep> third = getSteps(kTka, kDrA);
    ASSERT_EQ(third.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(third[i].id, reversed[i].id);
        EXPECT_EQ(third[i].step_number, i + 1);
        EXPECT_EQ(third[i].step_text, reversed[i].step_text);
    }
}

TEST_F(CardRepo, StepIdsOfOtherRowsAreSavedAsNewRows)
{
    upsertSteps(kTka, kDrA, {step("a1"), step("a2")});
    const QList<ProcedureStep> a = getSteps(kTka, kDrA);
    // Steps copied from another card, and one id given twice: new rows; the other card is untouched.
    upsertSteps(kTka, kDrB, {a[0], a[1], a[1]});
    EXPECT_EQ(stepTexts(kTka, kDrA), (QStringList{"a1", "a2"}));
    EXPECT_EQ(getSteps(kTka, kDrA), a);
    const QList<ProcedureStep> b = getSteps(kTka, kDrB);
    ASSERT_EQ(b.size(), 3);
    EXPECT_EQ(stepTexts(kTka, kDrB), (QStringList{"a1", "a2", "a2"}));
    for (const ProcedureStep &s : b)
        EXPECT_TRUE(s.id != a[0].id && s.id != a[1].id);

    const QList<ProcedureStep> again = {b[2], b[0]};
    upsertSteps(kTka, kDrB, again);
    const QList<ProcedureStep> after = getSteps(kTka, kDrB);
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0].id, b[2].id);
    EXPECT_EQ(after[1].id, b[0].id);
}

TEST_F(CardRepo, AStepLockedOnReadIsKeptWhenSavedUnchanged)
{
    setVaultKey(kUser);
    waitForVaultKey();
    upsertSteps(kTka, kDrA, {step("secret"), step("other")});
    const QVariant cipher = db().scalar(QStringLiteral("SELECT step_text FROM procedure_steps WHERE step_number = 1"));
    setVaultKey(QString());
    QList<ProcedureStep> locked = getSteps(kTka, kDrA);
    ASSERT_EQ(locked[0].step_text, LOCKED_PLACEHOLDER);
    // Moving the locked step keeps its stored text; editing it into a placeholder is still refused.
    upsertSteps(kTka, kDrA, {locked[1], locked[0]});
    EXPECT_EQ(db().scalar(QStringLiteral("SELECT step_text FROM procedure_steps WHERE step_number = 2")), cipher);
    ProcedureStep edited = locked[1];
    edited.step_text = UNVERIFIED_PLACEHOLDER;
    EXPECT_THROW(upsertSteps(kTka, kDrA, {edited}), Error);
    EXPECT_EQ(db().scalar(QStringLiteral("SELECT COUNT(*) FROM procedure_steps")).toInt(), 2);
}

TEST_F(CardRepo, StepReadsInTheirOrder)
{
    upsertSteps(kTka, kDrB, {step(QStringLiteral("b1")), step(QStringLiteral("b2"))});
    upsertSteps(kTka, kDrA, {step(QStringLiteral("a1")), step(QStringLiteral("a2")), step(QStringLiteral("a3"))});
    upsertSteps(kUka, kDrA, {step(QStringLiteral("u1"))});
    QStringList all;
    for (const ProcedureStep &s : getAllStepsForProcedure(kTka))
        all << s.surgeon_id + u':' + QString::number(s.step_number) + u'=' + s.step_text;
    EXPECT_EQ(all, (QStringList{"dr_a:1=a1", "dr_a:2=a2", "dr_a:3=a3", "dr_b:1=b1", "dr_b:2=b2"}));
}

// ---- Instruments ----------------------------------------------------------------------------------

TEST_F(CardRepo, AddingInstrumentsToACard)
{
    db().execute(QStringLiteral("INSERT INTO instruments (name, category, is_custom) VALUES ('Hohmann retractor', 'Retractors', 0)"));
    const qint64 libraryId = db().scalar(QStringLiteral("SELECT id FROM instruments")).toLongLong();

    const std::optional<QString> first = addInstrumentToProcedure(kTka, kDrA, QStringLiteral("Hohmann retractor"));
    const std::optional<QString> second = addInstrumentToProcedure(kTka, kDrA, QStringLiteral("Bone saw"), QStringLiteral("Power"));
    const std::optional<QString> again = addInstrumentToProcedure(kTka, kDrA, QStringLiteral("Hohmann retractor"));
    const std::optional<QString> otherCard = addInstrumentToProcedure(kTka, kDrB, QStringLiteral("Bone saw"));
    ASSERT_TRUE(first && second && otherCard);
    EXPECT_EQ(again, std::nullopt);
    EXPECT_TRUE(first->startsWith(QStringLiteral("tka__dr_a__")));
    EXPECT_TRUE(otherCard->startsWith(QStringLiteral("tka__dr_b__")));
    EXPECT_NE(*first, *second);
    EXPECT_EQ(addInstrumentToProcedure(kTka, kDrA, QStringLiteral("hohmann retractor")).has_value(), true)
        << "names match exactly, case included";

    const QList<CardInstrument> card = getInstrumentsForProcedure(kTka, kDrA);
    ASSERT_EQ(card.size(), 3);
    EXPECT_EQ(card[0].id, libraryId) << "the library instrument of that name is reused";
    EXPECT_EQ(card[0].category, QStringLiteral("Retractors"));
    EXPECT_FALSE(card[0].is_custom);
    EXPECT_EQ(card[0].cloud_id, first);
    EXPECT_EQ(card[1].name, QStringLiteral("Bone saw"));
    EXPECT_EQ(card[1].category, QStringLiteral("Power"));
    EXPECT_TRUE(card[1].is_custom);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(card[i].sort_order, i);
    EXPECT_EQ(getInstrumentsForProcedure(kTka, kDrB)[0].id, card[1].id) << "one library row per name";
    EXPECT_EQ(db().scalar(QStringLiteral("SELECT COUNT(*) FROM procedure_instruments WHERE surgeon_id = 'dr_a' "
                                         "AND instrument_id = ?"),
                          {libraryId})
                  .toInt(),
              1);

    deleteInstrumentFromProcedure(kTka, kDrA, libraryId);
    EXPECT_EQ(getInstrumentsForProcedure(kTka, kDrA).size(), 2);
    EXPECT_EQ(db().scalar(QStringLiteral("SELECT COUNT(*) FROM instruments")).toInt(), 3) << "the library keeps it";

    QStringList all;
    for (const CardInstrument &i : getAllInstrumentsForProcedure(kTka))
        all << i.surgeon_id + u':' + i.name + u'@' + QString::number(i.sort_order);
    EXPECT_EQ(all, (QStringList{"dr_a:Bone saw@1", "dr_a:hohmann retractor@2", "dr_b:Bone saw@0"}));
}

TEST_F(CardRepo, EditingASharedInstrumentSplitsItOffForThatCard)
{
    addInstrumentToProcedure(kTka, kDrA, QStringLiteral("Saw"), QStringLiteral("Power"));
    addInstrumentToProcedure(kTka, kDrB, QStringLiteral("Saw"));
    addInstrumentToProcedure(kUka, kDrA, QStringLiteral("Mallet"));
    const qint64 saw = getInstrumentsForProcedure(kTka, kDrA)[0].id;
    const qint64 mallet = getInstrumentsForProcedure(kUka, kDrA)[0].id;
    db().execute(QStringLiteral("UPDATE instruments SET vendor = 'Acme', is_custom = 0 WHERE id = ?"), {saw});

    // Two cards use the saw: renaming it through one card gives that card its own copy.
    const qint64 copy = updateInstrumentInProcedure(saw, QJsonObject{{"name", "Oscillating saw"}}, CardRef{kTka, kDrA});
    EXPECT_NE(copy, saw);
    const CardInstrument mine = getInstrumentsForProcedure(kTka, kDrA)[0];
    EXPECT_EQ(mine.id, copy);
    EXPECT_EQ(mine.name, QStringLiteral("Oscillating saw"));
    EXPECT_EQ(mine.category, QStringLiteral("Power"));
    EXPECT_EQ(mine.vendor, QStringLiteral("Acme"));
    EXPECT_EQ(mine.notes, std::nullopt);
    EXPECT_TRUE(mine.is_custom);
    EXPECT_EQ(mine.sort_order, 0);
    const CardInstrument theirs = getInstrumentsForProcedure(kTka, kDrB)[0];
    EXPECT_EQ(theirs.id, saw);
    EXPECT_EQ(theirs.name, QStringLiteral("Saw"));
    EXPECT_FALSE(theirs.is_custom);

    // One user, or no card given: changed in place.
    EXPECT_EQ(updateInstrumentInProcedure(mallet, QJsonObject{{"notes", "Heavy"}}, CardRef{kUka, kDrA}), mallet);
    EXPECT_EQ(getInstrumentsForProcedure(kUka, kDrA)[0].notes, QStringLiteral("Heavy"));
    addInstrumentToProcedure(kUka, kDrB, QStringLiteral("Mallet"));
    EXPECT_EQ(updateInstrumentInProcedure(mallet, QJsonObject{{"category", "Impaction"}}), mallet);
    EXPECT_EQ(getInstrumentsForProcedure(kUka, kDrB)[0].category, QStringLiteral("Impaction"));

    // Unknown columns are refused with nothing written, on both paths.
    const QStringList before = tableDump(QStringLiteral("instruments")) + tableDump(QStringLiteral("procedure_instruments"));
    for (const std::optional<CardRef> &card : {std::optional<CardRef>(), std::optional<CardRef>(CardRef{kUka, kDrA})}) {
        for (const char *key : {"colour", "sort_order", "name = name, vendor"}) {
            SCOPED_TRACE(key);
            EXPECT_THROW(updateInstrumentInProcedure(mallet, QJsonObject{{"name", "X"}, {QLatin1String(key), "y"}}, card),
                         Error);
        }
    }
    EXPECT_EQ(tableDump(QStringLiteral("instruments")) + tableDump(QStringLiteral("procedure_instruments")), before);
}

// ---- Implants -------------------------------------------------------------------------------------

TEST_F(CardRepo, ImplantsRoundTripEncrypted)
{
    setVaultKey(kUser);
    waitForVaultKey();
    const qint64 tray = addImplant(kTka, kDrA, implant(QStringLiteral("Tibial tray"), QStringLiteral("4"), QStringLiteral("Cemented")));
    const qint64 insert = addImplant(kTka, kDrA, implant(QStringLiteral("Poly insert"), QStringLiteral("10 mm")));
    addImplant(kTka, kDrB, implant(QStringLiteral("Femur")));
    EXPECT_GT(tray, 0);

    const Row stored = db().select(QStringLiteral("SELECT * FROM implants WHERE id = ?"), {tray})[0];
    for (const QString &c : IMPLANT_ENC_FIELDS)
        EXPECT_TRUE(stored.text(c).startsWith(ENC_PREFIX)) << c.toStdString();
    EXPECT_TRUE(stored.text(QStringLiteral("cloud_id")).startsWith(QStringLiteral("tka__dr_a__")));

    QList<Implant> mine = getImplants(kTka, kDrA);
    ASSERT_EQ(mine.size(), 2);
    EXPECT_EQ(mine[0].implant_name, QStringLiteral("Tibial tray"));
    EXPECT_EQ(mine[0].size, QStringLiteral("4"));
    EXPECT_EQ(mine[0].detail, QStringLiteral("Cemented"));
    EXPECT_EQ(mine[0].sort_order, 0);
    EXPECT_EQ(mine[1].sort_order, 1);
    EXPECT_EQ(mine[1].detail, std::nullopt);
    EXPECT_EQ(getImplants(kTka, kDrB)[0].sort_order, 0) << "numbered per card";

    updateImplant(insert, QJsonObject{{"size", "12 mm"}, {"detail", "Posterior stabilised"}, {"sort_order", -1}});
    EXPECT_TRUE(db().scalar(QStringLiteral("SELECT size FROM implants WHERE id = ?"), {insert}).toString().startsWith(ENC_PREFIX));
    mine = getImplants(kTka, kDrA);
    EXPECT_EQ(mine[0].id, insert);
    EXPECT_EQ(mine[0].size, QStringLiteral("12 mm"));
    EXPECT_EQ(mine[0].detail, QStringLiteral("Posterior stabilised"));

    QStringList all;
    for (const Implant &i : getAllImplantsForProcedure(kTka))
        all << i.surgeon_id + u':' + i.implant_name;
    EXPECT_EQ(all, (QStringList{"dr_a:Poly insert", "dr_a:Tibial tray", "dr_b:Femur"}));

    // Unknown columns and placeholders are refused with nothing written.
    const QStringList before = tableDump(QStringLiteral("implants"));
    for (const char *key : {"brand", "implant_name = 'x', size", ""}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(updateImplant(tray, QJsonObject{{"size", "5"}, {QLatin1String(key), "x"}}), Error);
    }
    EXPECT_THROW(updateImplant(tray, QJsonObject{{"size", LOCKED_PLACEHOLDER}}), Error);
    EXPECT_THROW(addImplant(kTka, kDrA, implant(QStringLiteral("x"), LOCKED_PLACEHOLDER)), Error);
    EXPECT_EQ(tableDump(QStringLiteral("implants")), before);

    setVaultKey(QString());
    const Implant locked = getImplants(kTka, kDrA)[1];
    EXPECT_EQ(locked.implant_name, LOCKED_PLACEHOLDER);
    EXPECT_EQ(locked.size, LOCKED_PLACEHOLDER);
    EXPECT_EQ(locked.detail, LOCKED_PLACEHOLDER);

    deleteImplant(tray);
    EXPECT_EQ(getImplants(kTka, kDrA).size(), 1);
}

// ---- Fill index -----------------------------------------------------------------------------------

TEST_F(CardRepo, FillRowsAreReadAsStored)
{
    setVaultKey(kUser);
    waitForVaultKey();
    SharedContent shared;
    shared.overview = QStringLiteral("Overview");
    upsertSharedContent(kTka, shared);
    upsertOverride(kTka, kDrA, fullCard());
    upsertSteps(kTka, kDrA, {step(QStringLiteral("a")), step(QStringLiteral("b"))});
    upsertSteps(kUka, kDrB, {step(QStringLiteral("c"))});
    addImplant(kUka, kDrA, implant(QStringLiteral("Cup")));
    addImplant(kUka, kDrA, implant(QStringLiteral("Liner")));
    addInstrumentToProcedure(kTka, kDrB, QStringLiteral("Saw"));
    const char *mediaRows[] = {"('tka', 'dr_a', 'procedure')", "('tka', 'dr_a', 'positioning')", "('tka', NULL, 'procedure')",
                               "('uka', 'dr_b', 'notes')",     "(NULL, 'dr_b', 'procedure')",   "('uka', 'dr_a', NULL)"};
    for (const char *values : mediaRows)
        db().execute(QStringLiteral("INSERT INTO media (procedure_id, surgeon_id, context, file_name, file_path, media_type) "
                                    "SELECT column1, column2, column3, 'f.png', '/f.png', 'image' FROM (VALUES %1)")
                         .arg(QLatin1String(values)));

    const TemplateFillRows fill = getTemplateFillRows();
    ASSERT_EQ(fill.shared.size(), 1);
    EXPECT_TRUE(fill.shared[0].text(QStringLiteral("overview")).startsWith(ENC_PREFIX)) << "not decrypted";
    EXPECT_EQ(fill.shared[0].text(QStringLiteral("indications")), QString());
    ASSERT_EQ(fill.overrides.size(), 1);
    EXPECT_TRUE(fill.overrides[0].text(QStringLiteral("setup")).startsWith(ENC_PREFIX));

    auto sorted = [](QList<CardPair> pairs) {
        QStringList out;
        for (const CardPair &p : pairs)
            out << p.procedure_id + u'/' + (p.surgeon_id.isNull() ? QStringLiteral("null") : p.surgeon_id);
        out.sort();
        return out;
    };
    EXPECT_EQ(sorted(fill.steps), (QStringList{"tka/dr_a", "uka/dr_b"}));
    EXPECT_EQ(sorted(fill.implants), QStringList{"uka/dr_a"});
    EXPECT_EQ(sorted(fill.instruments), QStringList{"tka/dr_b"});
    EXPECT_EQ(sorted(fill.media), (QStringList{"tka/dr_a", "tka/null", "uka/dr_a"}));
}

// ---- Read-only guard ------------------------------------------------------------------------------

TEST_F(CardRepo, EveryWriteIsRefusedWhileReadOnly)
{
    upsertSteps(kTka, kDrA, {step(QStringLiteral("a"))});
    addInstrumentToProcedure(kTka, kDrA, QStringLiteral("Saw"));
    const qint64 implantId = addImplant(kTka, kDrA, implant(QStringLiteral("Cup")));
    const qint64 saw = getInstrumentsForProcedure(kTka, kDrA)[0].id;
    setScopeReadOnly(true);
    int blocked = 0;
    setBlockedWriteHandler([&] { ++blocked; });

    const bc::test::NamedWrites refusals = {
        {"upsertOverride", [] { upsertOverride(kTka, kDrA, ProcedureOverride{}); }},
        {"upsertSteps", [] { upsertSteps(kTka, kDrA, {step(QStringLiteral("b"))}); }},
        {"upsertSteps allowEmpty", [] { upsertSteps(kTka, kDrA, {}, {.allowEmpty = true}); }},
        {"addInstrumentToProcedure", [] { addInstrumentToProcedure(kTka, kDrA, QStringLiteral("Mallet")); }},
        {"updateInstrumentInProcedure", [=] { updateInstrumentInProcedure(saw, QJsonObject{{"name", "X"}}); }},
        {"deleteInstrumentFromProcedure", [=] { deleteInstrumentFromProcedure(kTka, kDrA, saw); }},
        {"addImplant", [] { addImplant(kTka, kDrA, implant(QStringLiteral("Liner"))); }},
        {"updateImplant", [=] { updateImplant(implantId, QJsonObject{{"size", "2"}}); }},
        {"deleteImplant", [=] { deleteImplant(implantId); }},
    };
    QStringList before;
    for (const char *t : {"procedure_overrides", "procedure_steps", "instruments", "procedure_instruments", "implants"})
        before += tableDump(QLatin1String(t));
    bc::test::expectReadOnlyRefusals(refusals, blocked);
    QStringList after;
    for (const char *t : {"procedure_overrides", "procedure_steps", "instruments", "procedure_instruments", "implants"})
        after += tableDump(QLatin1String(t));
    EXPECT_EQ(after, before);
}
