// The one-card share snapshot: what is kept and dropped, the checks in their order with their texts,
// the patient-data scan and its warning, the card-share error mapping and the date of a link.
#include "support/printers.h"

#include "db/vaultCrypto.h"
#include "workspaces/shareCard.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::workspaces;
using formats::Json;

namespace {

// Malformed text gives an empty object, not an error, so a slip in a literal shows up as a failed
// expectation further on.
Json js(const char *text) { return Json::fromQt(QJsonDocument::fromJson(text).object()); }
Json jsArray(const char *text) { return Json::fromQt(QJsonDocument::fromJson(text).array()); }

// One card with something for each cleaning rule to act on: padded names, blank values, private
// notes, mixed value types and empty rows. The other tests start from it and change only what they
// need, so an edit here moves the expectations of several tests.
formats::BundleProcedure procedure()
{
    formats::BundleProcedure p;
    p.id = QStringLiteral("tka");
    p.name = QStringLiteral("  Total Knee ");
    p.subspecialty_id = QStringLiteral("bad id!");
    p.subspecialty_name = QStringLiteral("Joints");
    formats::BundleSurgeonCard c;
    c.surgeon_name = QStringLiteral(" Dr Avery ");
    // The types are mixed on purpose: table_type is a number, one pearl is a bare string, and one
    // custom code is a bare string with a trailing space.
    c.override_ = js(R"({"setup": "<p>Supine</p>", "draping": "  ", "selected_position": "custom_123", "table_type": 3,
        "tourniquet": "0", "tourniquet_sterile": "Yes", "general_notes": "private", "operative_note": "private",
        "pearls": [{"type": "pitfall", "text": "Watch the MCL"}, "Plain pearl", {"type": "other", "text": " "}],
        "postop": {"PT": "Day 1", "DVT": " ", "music": "jazz"}, "custom_cpt": ["27447 ", {"code": " ", "name": "x"}]})");
    // The middle step is markup around a space and counts as blank. It is dropped before
    // numbering, so "Close" becomes step 2. The flags come as true and "1", and both end up as the
    // number 1.
    c.steps = jsArray(R"([{"step_text": "Incision", "is_critical": true}, {"step_text": "<p> </p>"}, {"step_text": "Close", "is_highlighted": "1"}])");
    c.instruments = jsArray(R"([{"name": "Saw", "category": "Power"}, {"name": ""}])");
    // The first row is blank in all its fields and goes; the numeric size 12 comes out as the text
    // "12".
    c.implants = jsArray(R"([{"implant_name": "", "size": "", "detail": ""}, {"implant_name": "Stem", "size": 12}])");
    p.surgeon_data.push_back(c);
    return p;
}

TEST(ShareCardTest, snapshotKeepsOnlyTheShareableParts)
{
    // Codes are trimmed, then blanks and repeats are dropped: "27447", " 27447 ", "" and "27446"
    // leave 27447 and 27446. An entry may be a string or an object with a code.
    const Json snap = buildShareSnapshot(procedure(), QJsonArray{"27447", QJsonObject{{"code", " 27447 "}}, "", "27446"});
    const QJsonObject proc = snap.toQt().toObject().value("procedures").toArray().at(0).toObject();
    EXPECT_EQ(proc.value("id").toString(), QStringLiteral("tka"));
    EXPECT_FALSE(proc.contains("subspecialty_id"));
    EXPECT_EQ(proc.value("name").toString(), QStringLiteral("Total Knee"));
    EXPECT_EQ(proc.value("cpt_codes").toArray(), (QJsonArray{"27447", "27446"}));
    const QJsonObject card = proc.value("surgeon_data").toArray().at(0).toObject();
    EXPECT_EQ(card.value("surgeon_name").toString(), QStringLiteral("Dr Avery"));
    // Compares the whole object, so a key that slips through fails too. Gone are the blank
    // draping, the custom_ position, both tourniquet keys, both private notes, the blank DVT and
    // the music entry. The markup in setup stays.
    EXPECT_EQ(card.value("override").toObject(),
              QJsonDocument::fromJson(R"({"setup": "<p>Supine</p>", "table_type": "3",
                  "pearls": [{"type": "pitfall", "text": "Watch the MCL"}, {"type": "pearl", "text": "Plain pearl"}],
                  "postop": {"PT": "Day 1"}, "custom_cpt": [{"code": "27447", "name": ""}]})").object());
    EXPECT_EQ(card.value("steps").toArray(),
              QJsonDocument::fromJson(R"([{"step_number": 1, "step_text": "Incision", "is_critical": 1, "is_highlighted": 0},
                                          {"step_number": 2, "step_text": "Close", "is_critical": 0, "is_highlighted": 1}])").array());
    EXPECT_EQ(card.value("instruments").toArray().size(), 1);
    EXPECT_EQ(card.value("implants").toArray(), QJsonDocument::fromJson(R"([{"implant_name": "Stem", "size": "12", "detail": ""}])").array());
    // What survives of the fixture: two steps, Saw, Stem and two pearls.
    EXPECT_EQ(shareCounts(snap), (ShareCounts{2, 1, 1, 2}));
    EXPECT_FALSE(validateShareSnapshot(snap));
    // The snapshot is one the receiving side reads.
    EXPECT_NO_THROW(formats::readShareBundle(snap));
}

TEST(ShareCardTest, checksInTheirOrder)
{
    // Starts from a fresh copy of the fixture each time, so a finding can only come from the one
    // change made.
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
    // Clears the content but leaves the names, so the card gets past the name check and is
    // reported as empty rather than unreadable.
    const auto empty = [](formats::BundleProcedure &p) {
        p.surgeon_data[0].override_ = Json::object();
        p.surgeon_data[0].steps = Json::array();
        p.surgeon_data[0].instruments = Json::array();
        p.surgeon_data[0].implants = Json::array();
    };
    // The size rows sit just past one limit while keeping within the others. 201 steps is one over
    // 200, and 4,001 characters is one over 4,000. Twenty steps of 3,999 characters pass both of
    // those limits, but add up to 79,980 characters, which is over 64 KB.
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
        // Must be an ASSERT: the next line dereferences the result, so the test has to stop if
        // nothing was found.
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(*found, (ShareFinding{c.code, c.message})) << c.what;
    }
    // The unchanged fixture passes the other checks, so this finding comes from the predicate
    // alone. It matches "Dr Avery" without the spaces of the fixture, because it is given the name
    // as cleaned for the snapshot.
    const auto library = validateShareSnapshot(with([](auto &) {}), [](const QString &name) { return name == QLatin1String("Dr Avery"); });
    EXPECT_EQ(library, (ShareFinding{"library_surgeon", "Researched library cards can't be shared. Share your own attending's card."}));
}

TEST(ShareCardTest, patientDataScanWarnsByTab)
{
    formats::BundleProcedure p = procedure();
    // Hits from all steps of a tab are gathered into one flag: MRN and a date come from the first
    // step, DOB from the lower-case "dob" in the second.
    p.surgeon_data[0].steps = jsArray(R"([{"step_text": "Pt MRN 1234, seen 3/14/2024"}, {"step_text": "dob on chart"}])");
    // A date with a month name and an ordinal counts as well, and "Medical record #" is reported
    // as MRN. The followup text holds two date-like runs but gives its tab a single date entry.
    p.surgeon_data[0].override_ = js(R"({"setup": "Booked for Jan 5th, 2025", "pearls": ["Medical record # on the band"],
                                         "postop": {"followup": "2024-02-30 is no date; 2024-02-28 is"}})");
    const QList<PatientDataFlag> flags = scanForPatientData(buildShareSnapshot(p, {}));
    // The comparison depends on order, for the tabs and for the kinds within each tab.
    EXPECT_EQ(flags, (QList<PatientDataFlag>{{"Positioning", {"date"}},
                                             {"Procedure Steps", {"MRN", "date", "DOB"}},
                                             {"Pearls & Pitfalls", {"MRN"}},
                                             {"Post-Op", {"date"}}}));
    // The flag's "date" is worded "a full date" in the warning, while MRN and DOB appear
    // unchanged.
    EXPECT_EQ(patientDataWarning(flags.mid(0, 2)),
              QStringLiteral("Check before you share: Positioning (a full date), Procedure Steps (MRN, a full date, DOB). Take out "
                             "anything about a patient."));
    // "Day 1" and a five-digit procedure code in an ordinary card must not raise a warning.
    EXPECT_TRUE(scanForPatientData(buildShareSnapshot(procedure(), {})).isEmpty());
}

TEST(ShareCardTest, errorMappingAndDates)
{
    // No status and no body means the server wasn't reached. For 401 the fixed code and text win
    // over what the body says. For 404 the body's code and message are used as they are. A missing
    // or empty message gets the general text, and a body without a status is still mapped by its
    // error code.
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
        // The status is passed through unchanged, including when there is none.
        EXPECT_EQ(e.status, c.status);
    }
    EXPECT_EQ(formatShareDate(QStringLiteral("2027-01-05T12:00:00.000Z")), QStringLiteral("Jan 5, 2027"));
    // A text that can't be read as a date gives an empty string, so the caller has nothing to show
    // instead of a wrong date.
    EXPECT_EQ(formatShareDate(QStringLiteral("soon")), QString());
    // A tourniquet setting alone is enough to make a card shareable. Private notes, a custom_
    // position and rows without text are not, in line with what the snapshot drops.
    EXPECT_TRUE(cardHasShareableContent(QJsonObject{{"tourniquet", true}}, {}, {}, {}));
    EXPECT_FALSE(cardHasShareableContent(QJsonObject{{"general_notes", "private"}, {"selected_position", "custom_1"}},
                                         QJsonArray{QJsonObject{{"step_text", " "}}}, QJsonArray{QJsonObject{{"name", ""}}}, {}));
}

// Like js() and jsArray(), but these stay Qt types, which is what the merge functions take and
// return.
QJsonObject obj(const char *text) { return QJsonDocument::fromJson(text).object(); }
QJsonArray arr(const char *text) { return QJsonDocument::fromJson(text).array(); }

TEST(ShareCardTest, overrideMerges)
{
    // Blank draping and bump_type and a tourniquet of 0 stand for fields not filled in; the other
    // fields overlap with theirs or clash with them.
    const QJsonObject mine = obj(R"({"setup": "Supine", "draping": "", "table_type": "Flat", "bump_type": "", "tourniquet": 0,
        "general_notes": "mine only", "pearls": [{"type": "pearl", "text": "Check the MCL"}],
        "postop": {"PT": "Day 1", "DVT": "Aspirin"}, "custom_cpt": [{"code": "27447", "name": ""}]})");
    const QJsonObject theirs = obj(R"({"setup": "Supine with bump", "draping": "Impervious", "table_type": "Jackson", "bump_type": "Gel",
        "tourniquet": 1, "pearls": [{"type": "pitfall", "text": " check the  MCL"}, {"type": "pearl", "text": "Drain"}],
        "postop": {"PT": "Day 1 ", "DVT": "LMWH", "brace": "Hinged"}, "custom_cpt": [{"code": "27447", "name": "x"}, {"code": "20985", "name": "Nav"}]})");
    const QJsonObject added = mergeSharedOverride(mine, theirs, QStringLiteral("add"));
    EXPECT_EQ(added.value("setup").toString(), QStringLiteral("Supine\n\n———\n\nSupine with bump"));
    EXPECT_EQ(added.value("draping").toString(), QStringLiteral("Impervious"));
    EXPECT_EQ(added.value("table_type").toString(), QStringLiteral("Flat"));
    EXPECT_EQ(added.value("bump_type").toString(), QStringLiteral("Gel"));
    EXPECT_EQ(added.value("tourniquet").toInt(), 1);
    EXPECT_EQ(added.value("general_notes").toString(), QStringLiteral("mine only"));
    // " check the  MCL" matches my pearl once case and spacing are ignored, and the differing type
    // doesn't make it new. Only "Drain" is added.
    EXPECT_EQ(added.value("pearls").toArray(), arr(R"([{"type": "pearl", "text": "Check the MCL"}, {"type": "pearl", "text": "Drain"}])"));
    // "Day 1 " differs from mine only by a space and adds nothing. Two different DVT values are
    // joined with " / ", and brace is new.
    EXPECT_EQ(added.value("postop").toObject(), obj(R"({"PT": "Day 1", "DVT": "Aspirin / LMWH", "brace": "Hinged"})"));
    // Codes are matched by code alone: my 27447 keeps its empty name and theirs is skipped.
    EXPECT_EQ(added.value("custom_cpt").toArray(), arr(R"([{"code": "27447", "name": ""}, {"code": "20985", "name": "Nav"}])"));
    // When my text is markup, the separator is a rule element instead of the line of plain text.
    EXPECT_EQ(mergeSharedOverride(obj(R"({"setup": "<p>Supine</p>"})"), obj(R"({"setup": "Lateral"})"), QStringLiteral("add")).value("setup").toString(),
              QStringLiteral("<p>Supine</p><hr>Lateral"));

    // With "replace" their values win and are taken verbatim, odd spacing included. A field they
    // don't send, such as general_notes, keeps my value.
    const QJsonObject replaced = mergeSharedOverride(mine, theirs, QStringLiteral("replace"));
    EXPECT_EQ(replaced.value("setup").toString(), QStringLiteral("Supine with bump"));
    EXPECT_EQ(replaced.value("table_type").toString(), QStringLiteral("Jackson"));
    EXPECT_EQ(replaced.value("general_notes").toString(), QStringLiteral("mine only"));
    EXPECT_EQ(replaced.value("pearls").toArray(), theirs.value("pearls").toArray());
    EXPECT_EQ(replaced.value("postop").toObject(), obj(R"({"PT": "Day 1 ", "DVT": "LMWH", "brace": "Hinged"})"));
    EXPECT_EQ(replaced.value("custom_cpt").toArray(), theirs.value("custom_cpt").toArray());
}

TEST(ShareCardTest, stepMerges)
{
    // The double space and the capital letter check that steps are matched without regard to case
    // or spacing.
    const QJsonArray mine = arr(R"([{"step_text": "Midline  incision", "comment": "mine"}, {"step_text": "Close"}])");
    const QJsonArray theirs = arr(R"([{"step_text": "midline incision"}, {"step_text": "Drain", "is_critical": 1}])");
    // My steps keep their wording and comment and only get a number. "Drain" comes after them as
    // step 3, with the flag and comment it lacked filled in.
    EXPECT_EQ(mergeSharedSteps(mine, theirs, QStringLiteral("add")),
              arr(R"([{"step_text": "Midline  incision", "comment": "mine", "step_number": 1}, {"step_text": "Close", "step_number": 2},
                      {"step_text": "Drain", "is_critical": 1, "is_highlighted": 0, "comment": "", "step_number": 3}])"));
    // Nothing new: an empty list, which the importer never writes, so my steps stay as they are.
    EXPECT_TRUE(mergeSharedSteps(mine, arr(R"([{"step_text": "close"}])"), QStringLiteral("add")).isEmpty());
    EXPECT_EQ(mergeSharedSteps(mine, theirs, QStringLiteral("replace")).size(), 2);
    // Neither input carries a step_number; "new" numbers their steps from 1, so the one at index 1
    // gets 2.
    EXPECT_EQ(mergeSharedSteps(mine, theirs, QStringLiteral("new")).at(1).toObject().value("step_number").toInt(), 2);
}

TEST(ShareCardTest, stashWinsOverTheAccountWhileValid)
{
    // Two different tokens, so the result shows which source it came from.
    const QString stashToken(32, u'a');
    const QString accountToken(32, u'b');
    // A fixed clock keeps the ages below exact: young is one hour before it, and old is 90,000,000
    // ms, or 25 hours.
    const qint64 now = 1'800'000'000'000;
    const QString young = QDateTime::fromMSecsSinceEpoch(now - 3600'000, Qt::UTC).toString(Qt::ISODateWithMs);
    const QString old = QDateTime::fromMSecsSinceEpoch(now - 90'000'000, Qt::UTC).toString(Qt::ISODateWithMs);
    const auto stash = [](const QString &token, qint64 ts) {
        return QString::fromUtf8(QJsonDocument(QJsonObject{{"token", token}, {"ts", ts}}).toJson(QJsonDocument::Compact));
    };
    // The stale row is exactly kPendingShareMaxAgeMs old, so the limit itself already counts as
    // too old. A stale or malformed stash is removed and the account's share is used instead. An
    // account share that is too old, or already handed off, gives nothing.
    const struct {
        const char *what;
        std::optional<QString> stashed;
        QString created;
        bool handedOff;
        std::optional<PendingShareFound> expected;
        bool removed;
    } cases[] = {
        {"valid stash wins", stash(stashToken, now - 1000), young, false, PendingShareFound{stashToken, "stash"}, false},
        {"stale stash: account", stash(stashToken, now - kPendingShareMaxAgeMs), young, false, PendingShareFound{accountToken, "account"}, true},
        {"malformed stash", QStringLiteral("{\"token\": \"ABC\"}"), young, false, PendingShareFound{accountToken, "account"}, true},
        {"old account", std::nullopt, old, false, std::nullopt, false},
        {"handed off", std::nullopt, young, true, std::nullopt, false},
    };
    for (const auto &c : cases) {
        // Stands in for local storage and is new for each row, so a removal in one can't affect
        // the next. The ports below capture it by reference.
        QHash<QString, QString> local;
        if (c.stashed)
            local.insert(kPendingShareKey, *c.stashed);
        // The key ends in the user id, the same "u1" that is set as userId below.
        if (c.handedOff)
            local.insert("brcr_share_handoff_u1", "1");
        PendingSharePorts p;
        p.readLocal = [&local](const QString &k) { return local.contains(k) ? std::optional<QString>(local.value(k)) : std::nullopt; };
        p.removeLocal = [&local](const QString &k) { local.remove(k); };
        p.nowMs = now;
        p.userId = "u1";
        p.accountPendingShare = accountToken;
        p.accountCreatedAt = c.created;
        EXPECT_EQ(readPendingShare(p), c.expected) << c.what;
        // True only if there was a stash and it is gone afterwards, so rows without a stash expect
        // false.
        EXPECT_EQ(c.stashed && !local.contains(kPendingShareKey), c.removed) << c.what;
    }
    EXPECT_EQ(shareTokenFromLink("bramblecrest://share?token=" + stashToken), std::optional<QString>(stashToken));
    // Rejected are upper-case letters in the token, anything after it, and a web address with the
    // token behind a "#".
    for (const QString &bad : {QStringLiteral("bramblecrest://share?token=") + QString(32, u'A'),
                               QStringLiteral("bramblecrest://share?token=") + stashToken + "&x=1", QStringLiteral("https://x.test/c#") + stashToken})
        EXPECT_EQ(shareTokenFromLink(bad), std::nullopt) << bad.toStdString();
}

} // namespace
