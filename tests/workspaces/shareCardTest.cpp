// The one-card share snapshot: what is kept and dropped, the checks in their order with their texts,
// the patient-data scan and its warning, the card-share error mapping and the date of a link.
#include "support/printers.h"

#include "db/vaultCrypto.h"
#include "workspaces/shareCard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::workspaces;
using formats::Json;

namespace {

Json js(const char *text) { return Json::fromQt(QJsonDocument::fromJson(text).object()); }
Json jsArray(const char *text) { return Json::fromQt(QJsonDocument::fromJson(text).array()); }

formats::BundleProcedure procedure()
{
    formats::BundleProcedure p;
    p.id = QStringLiteral("tka");
    p.name = QStringLiteral("  Total Knee ");
    p.subspecialty_id = QStringLiteral("bad id!");
    p.subspecialty_name = QStringLiteral("Joints");
    formats::BundleSurgeonCard c;
    c.surgeon_name = QStringLiteral(" Dr Avery ");
    c.override_ = js(R"({"setup": "<p>Supine</p>", "draping": "  ", "selected_position": "custom_123", "table_type": 3,
        "tourniquet": "0", "tourniquet_sterile": "Yes", "general_notes": "private", "operative_note": "private",
        "pearls": [{"type": "pitfall", "text": "Watch the MCL"}, "Plain pearl", {"type": "other", "text": " "}],
        "postop": {"PT": "Day 1", "DVT": " ", "music": "jazz"}, "custom_cpt": ["27447 ", {"code": " ", "name": "x"}]})");
    c.steps = jsArray(R"([{"step_text": "Incision", "is_critical": true}, {"step_text": "<p> </p>"}, {"step_text": "Close", "is_highlighted": "1"}])");
    c.instruments = jsArray(R"([{"name": "Saw", "category": "Power"}, {"name": ""}])");
    c.implants = jsArray(R"([{"implant_name": "", "size": "", "detail": ""}, {"implant_name": "Stem", "size": 12}])");
    p.surgeon_data.push_back(c);
    return p;
}

TEST(ShareCardTest, snapshotKeepsOnlyTheShareableParts)
{
    const Json snap = buildShareSnapshot(procedure(), QJsonArray{"27447", QJsonObject{{"code", " 27447 "}}, "", "27446"});
    const QJsonObject proc = snap.toQt().toObject().value("procedures").toArray().at(0).toObject();
    EXPECT_EQ(proc.value("id").toString(), QStringLiteral("tka"));
    EXPECT_FALSE(proc.contains("subspecialty_id"));
    EXPECT_EQ(proc.value("name").toString(), QStringLiteral("Total Knee"));
    EXPECT_EQ(proc.value("cpt_codes").toArray(), (QJsonArray{"27447", "27446"}));
    const QJsonObject card = proc.value("surgeon_data").toArray().at(0).toObject();
    EXPECT_EQ(card.value("surgeon_name").toString(), QStringLiteral("Dr Avery"));
    EXPECT_EQ(card.value("override").toObject(),
              QJsonDocument::fromJson(R"({"setup": "<p>Supine</p>", "table_type": "3",
                  "pearls": [{"type": "pitfall", "text": "Watch the MCL"}, {"type": "pearl", "text": "Plain pearl"}],
                  "postop": {"PT": "Day 1"}, "custom_cpt": [{"code": "27447", "name": ""}]})").object());
    EXPECT_EQ(card.value("steps").toArray(),
              QJsonDocument::fromJson(R"([{"step_number": 1, "step_text": "Incision", "is_critical": 1, "is_highlighted": 0},
                                          {"step_number": 2, "step_text": "Close", "is_critical": 0, "is_highlighted": 1}])").array());
    EXPECT_EQ(card.value("instruments").toArray().size(), 1);
    EXPECT_EQ(card.value("implants").toArray(), QJsonDocument::fromJson(R"([{"implant_name": "Stem", "size": "12", "detail": ""}])").array());
    EXPECT_EQ(shareCounts(snap), (ShareCounts{2, 1, 1, 2}));
    EXPECT_FALSE(validateShareSnapshot(snap));
    // The snapshot is one the receiving side reads.
    EXPECT_NO_THROW(formats::readShareBundle(snap));
}

TEST(ShareCardTest, checksInTheirOrder)
{
    const auto with = [](const std::function<void(formats::BundleProcedure &)> &change) {
        formats::BundleProcedure p = procedure();
        change(p);
        return buildShareSnapshot(p, {});
    };
    const auto steps = [](int n, const QString &text) {
        QJsonArray a;
        for (int i = 0; i < n; ++i)
            a.append(QJsonObject{{"step_text", text}});
        return Json::fromQt(a);
    };
    const auto empty = [](formats::BundleProcedure &p) {
        p.surgeon_data[0].override_ = Json::object();
        p.surgeon_data[0].steps = Json::array();
        p.surgeon_data[0].instruments = Json::array();
        p.surgeon_data[0].implants = Json::array();
    };
    const struct {
        const char *what;
        Json snapshot;
        QString code;
        QString message;
    } cases[] = {
        {"blank surgeon", with([](auto &p) { p.surgeon_data[0].surgeon_name = QStringLiteral(" "); }), "bad_bundle",
         "That card could not be read. Try again."},
        {"empty", with(empty), "empty_card", "This card is empty. Add something before sharing it."},
        {"locked", with([&](auto &p) { p.surgeon_data[0].steps = steps(1, db::LOCKED_PLACEHOLDER); }), "locked_content",
         "Some of this card is locked. Sign out and back in, then try again."},
        {"201 steps", with([&](auto &p) { p.surgeon_data[0].steps = steps(201, QStringLiteral("x")); }), "too_large",
         "This card is too long to share: more than 200 steps."},
        {"long box", with([&](auto &p) { p.surgeon_data[0].steps = steps(1, QString(4001, u'x')); }), "too_large",
         "This card is too long to share: a box on Procedure Steps is over 4,000 characters."},
        {"64 KB", with([&](auto &p) { p.surgeon_data[0].steps = steps(20, QString(3999, u'x')); }), "too_large",
         "This card is too long to share: it is over 64 KB."},
    };
    for (const auto &c : cases) {
        const auto found = validateShareSnapshot(c.snapshot);
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(*found, (ShareFinding{c.code, c.message})) << c.what;
    }
    const auto library = validateShareSnapshot(with([](auto &) {}), [](const QString &name) { return name == QLatin1String("Dr Avery"); });
    EXPECT_EQ(library, (ShareFinding{"library_surgeon", "Researched library cards can't be shared. Share your own attending's card."}));
}

TEST(ShareCardTest, patientDataScanWarnsByTab)
{
    formats::BundleProcedure p = procedure();
    p.surgeon_data[0].steps = jsArray(R"([{"step_text": "Pt MRN 1234, seen 3/14/2024"}, {"step_text": "dob on chart"}])");
    p.surgeon_data[0].override_ = js(R"({"setup": "Booked for Jan 5th, 2025", "pearls": ["Medical record # on the band"],
                                         "postop": {"followup": "2024-02-30 is no date; 2024-02-28 is"}})");
    const QList<PatientDataFlag> flags = scanForPatientData(buildShareSnapshot(p, {}));
    EXPECT_EQ(flags, (QList<PatientDataFlag>{{"Positioning", {"date"}},
                                             {"Procedure Steps", {"MRN", "date", "DOB"}},
                                             {"Pearls & Pitfalls", {"MRN"}},
                                             {"Post-Op", {"date"}}}));
    EXPECT_EQ(patientDataWarning(flags.mid(0, 2)),
              QStringLiteral("Check before you share: Positioning (a full date), Procedure Steps (MRN, a full date, DOB). Take out "
                             "anything about a patient."));
    EXPECT_TRUE(scanForPatientData(buildShareSnapshot(procedure(), {})).isEmpty());
}

TEST(ShareCardTest, errorMappingAndDates)
{
    const struct {
        std::optional<int> status;
        std::optional<QJsonObject> body;
        QString code;
        QString message;
    } cases[] = {
        {std::nullopt, std::nullopt, "network", "Couldn't reach Bramblecrest. Check your connection and try again."},
        {401, QJsonObject{{"error", "x"}, {"message", "token expired"}}, "unauthorized", "Please sign in again."},
        {503, std::nullopt, "paused", "Sharing is paused."},
        {410, QJsonObject{}, "gone", "This link has stopped working. Ask for a new one."},
        {404, QJsonObject{{"error", "not_found"}, {"message", "No such link"}}, "not_found", "No such link"},
        {400, QJsonObject{{"error", "own_link"}}, "own_link", "Something went wrong. Please try again."},
        {500, QJsonObject{{"message", ""}}, "server_error", "Something went wrong. Please try again."},
        {std::nullopt, QJsonObject{{"error", "paused"}}, "paused", "Sharing is paused."},
    };
    for (const auto &c : cases) {
        const ShareError e = shareErrorFor(c.status, c.body);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message) << c.code.toStdString();
        EXPECT_EQ(e.status, c.status);
    }
    EXPECT_EQ(formatShareDate(QStringLiteral("2027-01-05T12:00:00.000Z")), QStringLiteral("Jan 5, 2027"));
    EXPECT_EQ(formatShareDate(QStringLiteral("soon")), QString());
    EXPECT_TRUE(cardHasShareableContent(QJsonObject{{"tourniquet", true}}, {}, {}, {}));
    EXPECT_FALSE(cardHasShareableContent(QJsonObject{{"general_notes", "private"}, {"selected_position", "custom_1"}},
                                         QJsonArray{QJsonObject{{"step_text", " "}}}, QJsonArray{QJsonObject{{"name", ""}}}, {}));
}

} // namespace
