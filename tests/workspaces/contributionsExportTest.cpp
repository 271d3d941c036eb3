// The contributions export: the file name, the file's layout and notice texts, and the export run over
// scripted ports (the silent switch there and back, items found by id or by label, failures counted
// as missing and the way back taken whatever happens).
#include "core/clock.h"
#include "core/error.h"
#include "support/logCapture.h"
#include "support/testUtil.h"
#include "store/state.h"
#include "workspaces/contributionsExport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::workspaces;
using bc::test::runTask;

namespace {

// Checks the export of the items a user published to a program: the file name, the notice, the
// JSON text and the run itself. ScriptedVaults plays the vaults; a test fills in its published
// items and names, hands its ports to the export and afterwards looks at the recorded switches and
// the result. The order matters in a run: the workspace scope must be open before a builder reads,
// because the builders throw outside it. The last test leaves the ports aside and looks names up
// in a real StoreState.
QCoro::Task<void> done() { co_return; }

// A program vault reached by a silent switch, with the items a builder can read in it.
struct ScriptedVaults {
    store::ScopeRequest open; // personal at first
    QStringList switches;
    // When false, a switch to a workspace is still recorded but open does not change.
    bool programOpens = true;
    QHash<QString, QString> procedures{{"p1", "Total Knee"}}; // id -> name in the program vault
    // The id differs on purpose from the published "cs-old", so only the name leads from one to
    // the other.
    QHash<QString, QString> sections{{"cs-new", "Tips"}};
    std::vector<PublishedEntry> published;

    // The ports capture this and work on the live fields, so the ScriptedVaults must outlive them,
    // and changes made to it after this call are still seen.
    ContributionsPorts ports()
    {
        ContributionsPorts p;
        p.userId = [] { return store::OptText(QStringLiteral("me")); };
        p.publishedEntities = [this](QString) -> QCoro::Task<std::vector<PublishedEntry>> { co_return published; };
        p.currentScope = [this] { return open; };
        p.switchScope = [this](store::ScopeRequest r) {
            // Writes a switch as kind:id plus its flags, as in "workspace:ws-1:silent:transient".
            // The personal scope has no id, which leaves two colons together: "personal::silent".
            switches << r.kind + u':' + r.workspaceId.value_or(QString()) + (r.silent ? ":silent" : "") + (r.transient ? ":transient" : "");
            // A program that does not open raises no error here; the scope just stays as it was.
            // Going to personal works whatever programOpens says.
            if (r.kind != QLatin1String("workspace") || programOpens)
                open = r;
            return done();
        };
        const auto readFrom = [this](QHash<QString, QString> ScriptedVaults::*table, QString kind) {
            // This lambda is a coroutine, and its captures live in the lambda object, not in the
            // coroutine frame. The builder must therefore stay alive until the task it started has
            // finished.
            return [this, table, kind](QString id) -> QCoro::Task<std::optional<BuiltCopy>> {
                if (open.kind != QLatin1String("workspace"))
                    throw bc::Error(QStringLiteral("read outside the program"));
                // Tested before the table lookup, so "broken" throws although no table holds it.
                // An id that is merely absent gives nullopt instead, which keeps a failed read
                // apart from a deleted item.
                if (id == QLatin1String("broken"))
                    throw bc::Error(QStringLiteral("row unreadable"));
                if (!(this->*table).contains(id))
                    co_return std::nullopt;
                formats::Json b = formats::Json::object();
                b.insert(QStringLiteral("kind"), kind);
                b.insert(QStringLiteral("id"), id);
                co_return BuiltCopy{b, (this->*table).value(id)};
            };
        };
        p.builders.insert("procedure", readFrom(&ScriptedVaults::procedures, "procedure"));
        p.builders.insert("customSection", readFrom(&ScriptedVaults::sections, "customSection"));
        // Compares whole names without regard to case: "TIPS" finds "Tips" and gives "cs-new".
        // Entities other than "procedure" are looked up among the sections. QHash has no fixed
        // order, so names within a table should stay unique.
        p.findByLabel = [this](const QString &entity, const QString &label) -> store::OptText {
            const auto &table = entity == QLatin1String("procedure") ? procedures : sections;
            for (auto it = table.cbegin(); it != table.cend(); ++it)
                if (it.value().compare(label, Qt::CaseInsensitive) == 0)
                    return it.key();
            return std::nullopt;
        };
        return p;
    }
};

} // namespace

TEST(ContributionsFileTest, NameAndNotice)
{
    struct Case {
        QString program;
        QDateTime at;
        QString file;
    };
    const QDateTime lateUtc(QDate(2026, 3, 9), QTime(23, 30), Qt::UTC);
    // In these cases a run of spaces, punctuation or non-ASCII letters becomes one underscore,
    // underscores at the ends go, and a hyphen stays. " / " and " & " thus give one underscore
    // each, and the "ü" in "Zürich" gives "Z_rich". When nothing is left, the name falls back to
    // "program".
    const std::vector<Case> cases = {
        {"Ortho Team", lateUtc, "Ortho_Team_my_contributions_2026-03-09.bcbundle"},
        {"  St. Mary's / Knee & Hip!  ", lateUtc, "St_Mary_s_Knee_Hip_my_contributions_2026-03-09.bcbundle"},
        {"__a-b__", lateUtc, "a-b_my_contributions_2026-03-09.bcbundle"},
        {"???", lateUtc, "program_my_contributions_2026-03-09.bcbundle"},
        {"", lateUtc, "program_my_contributions_2026-03-09.bcbundle"},
        {"Knie Zürich", lateUtc, "Knie_Z_rich_my_contributions_2026-03-09.bcbundle"},
        // 01:30 on the 10th east of Greenwich is still the 9th in UTC.
        {"Team", lateUtc.toOffsetFromUtc(2 * 3600), "Team_my_contributions_2026-03-09.bcbundle"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(contributionsFileName(c.program, c.at), c.file) << c.program.toStdString();

    // The first number is the exported count and the second the missing count. Each sets its own
    // plural: (3, 1) gives "items" but "it". With nothing missing, the whole middle clause is
    // dropped.
    EXPECT_EQ(contributionsNotice(1, 0), "Exported 1 item. Import it from Templates in your own vault.");
    EXPECT_EQ(contributionsNotice(3, 1),
              "Exported 3 items — 1 could not be read (deleted since you published it). Import it from Templates in your own vault.");
    EXPECT_EQ(contributionsNotice(2, 2),
              "Exported 2 items — 2 could not be read (deleted since you published them). Import it from Templates in your own vault.");
}

TEST(ContributionsFileTest, TheFileIsTwoSpaceJsonInTheFormatsOrder)
{
    ContributionsResult r;
    formats::Json bundle = formats::Json::object();
    bundle.insert(QStringLiteral("version"), "1.0");
    r.bundles.push_back({"procedure", "Total Knee", "2026-03-01T10:00:00.000Z", bundle});
    r.exported = 1;
    const QByteArray text = contributionsText(r, "ws-1", "Ortho", QDateTime(QDate(2026, 3, 9), QTime(8, 0), Qt::UTC));
    // The raw text is compared because indentation and key order are lost once the JSON is parsed.
    EXPECT_TRUE(text.startsWith("{\n  \"format\": \"bramblecrest.contributions\",\n  \"version\": 1,\n  \"exportedAt\": "
                                "\"2026-03-09T08:00:00.000Z\",\n  \"workspace\": {\n    \"id\": \"ws-1\",\n"))
        << text.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(text).object();
    const QJsonObject item = doc.value("items").toArray().at(0).toObject();
    // QJsonObject returns its keys sorted, so this checks which keys exist, not their order in the
    // file.
    EXPECT_EQ(item.keys(), QStringList({"bundle", "entity", "label", "publishedAt"}));
    EXPECT_EQ(item.value("bundle").toObject().value("version").toString(), "1.0");
}

TEST(ContributionsExportTest, BuildsInTheProgramAndAlwaysReturns)
{
    test::LogCapture logs;
    ScriptedVaults v;
    v.published = {
        {"procedure", "p1", "Total Knee", "2026-03-01T10:00:00.000Z"},
        // A section gets a new id in the program: found by its kind and name.
        {"customSection", "cs-old", "TIPS", "2026-03-02T10:00:00.000Z"},
        {"procedure", "gone", "Deleted Since", "2026-03-03T10:00:00.000Z"},
        {"procedure", "broken", "Unreadable", "2026-03-04T10:00:00.000Z"},
        {"noteSection", "n1", "Notes", "2026-03-05T10:00:00.000Z"}, // no builder for it here
    };
    const ContributionsResult r = runTask(exportMyContributions("ws-1", v.ports()));
    // Only the way in is transient; the way back to personal is silent but not transient.
    EXPECT_EQ(v.switches, QStringList({"workspace:ws-1:silent:transient", "personal::silent"}));
    EXPECT_EQ(v.open.kind, "personal");
    // "p1" is found by id and "cs-old" through its label, which makes two. "gone", "broken" and
    // the note section without a builder make the three missing, and all five remain in items.
    EXPECT_EQ(r.exported, 2);
    EXPECT_EQ(r.missing, 3);
    EXPECT_EQ(r.items.size(), 5u);
    ASSERT_EQ(r.bundles.size(), 2u);
    EXPECT_EQ(r.bundles[1].entity, "customSection");
    EXPECT_EQ(r.bundles[1].label, "Tips") << "the builder's name wins over the activity label";
    EXPECT_EQ(r.bundles[1].bundle["id"].toString(), "cs-new");
    EXPECT_EQ(r.bundles[1].publishedAt, "2026-03-02T10:00:00.000Z");
    EXPECT_TRUE(logs.contains("export skipped procedure broken: row unreadable"));
}

TEST(ContributionsExportTest, RefusalsAndNothingPublished)
{
    ScriptedVaults v;
    // Nothing published: no switch at all.
    ContributionsResult r = runTask(exportMyContributions("ws-1", v.ports()));
    EXPECT_EQ(r.exported, 0);
    EXPECT_TRUE(v.switches.isEmpty());
    // The same empty export that returns normally above is an error when a file is asked for.
    EXPECT_THROW(runTask(exportContributionsFile("ws-1", "Ortho", v.ports(), [](const QString &, const QByteArray &) { return true; })),
                 bc::Error);

    // The program does not open: refused, and the scope switched back all the same.
    v.published = {{"procedure", "p1", "Total Knee", "t"}};
    v.programOpens = false;
    try {
        runTask(exportMyContributions("ws-1", v.ports()));
        ADD_FAILURE() << "no refusal";
    } catch (const bc::Error &e) {
        EXPECT_EQ(bc::errorText(e), "Could not open that program — nothing was exported.");
    }
    EXPECT_EQ(v.open.kind, "personal");
    // The scope never left personal in this run, so the check on open would pass without a way
    // back; the recorded switch is what proves it was taken.
    EXPECT_EQ(v.switches.last(), "personal::silent");

    // programOpens is still false here, so getting "Sign in first." also shows that the missing
    // user is reported ahead of a program that does not open.
    ContributionsPorts signedOut = v.ports();
    signedOut.userId = [] { return store::OptText(); };
    try {
        runTask(exportMyContributions("ws-1", signedOut));
        ADD_FAILURE() << "no refusal";
    } catch (const bc::Error &e) {
        EXPECT_EQ(bc::errorText(e), "Sign in first.");
    }
}

TEST(ContributionsExportTest, TheFileIsOfferedUnderTheProgramsName)
{
    FakeClock clock(QDateTime(QDate(2026, 3, 9), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch());
    setClock(&clock);
    ScriptedVaults v;
    v.published = {{"procedure", "p1", "Total Knee", "t"}, {"procedure", "gone", "Gone", "t"}};
    QString offered;
    QByteArray written;
    const store::OptText notice = runTask(exportContributionsFile("ws-1", "Ortho Team", v.ports(), [&](const QString &name, const QByteArray &text) {
        offered = name;
        written = text;
        return true;
    }));
    // The clock is a local object, so the global pointer to it must be reset before the test
    // returns.
    setClock(nullptr);
    EXPECT_EQ(offered, "Ortho_Team_my_contributions_2026-03-09.bcbundle");
    // Only "p1" is in the file; the item that could not be read appears solely as a count in the
    // notice.
    EXPECT_EQ(QJsonDocument::fromJson(written).object().value("items").toArray().size(), 1);
    EXPECT_EQ(notice, QStringLiteral("Exported 1 item — 1 could not be read (deleted since you published it). Import it "
                                     "from Templates in your own vault."));
}

TEST(ContributionsExportTest, ALabelFindsItsEntityInTheOpenVaultsLists)
{
    store::StoreState s;
    db::Procedure knee;
    knee.id = "p9";
    knee.name = "Total Knee";
    s.procedures = store::makeList<db::Procedure>({store::makeRec(knee)});
    db::CustomSection tips;
    tips.id = "cs-7";
    tips.name = "Tips & Tricks";
    s.customSections = store::makeList<db::CustomSection>({store::makeRec(tips)});
    db::NoteSection notes;
    notes.id = "ns-2";
    // The same name as the custom section, so a lookup that ignored the kind could return the
    // wrong id.
    notes.name = "Tips & Tricks";
    s.noteSections = store::makeList<db::NoteSection>({store::makeRec(notes)});
    // Spaces at the ends and letter case do not count.
    EXPECT_EQ(idByName(s, "procedure", " total KNEE "), QStringLiteral("p9"));
    EXPECT_EQ(idByName(s, "customSection", "tips & tricks"), QStringLiteral("cs-7"));
    EXPECT_EQ(idByName(s, "noteSection", "Tips & Tricks"), QStringLiteral("ns-2")) << "the kind decides the list";
    EXPECT_EQ(idByName(s, "surgeon", "Tips & Tricks"), std::nullopt);
    EXPECT_EQ(idByName(s, "procedure", ""), std::nullopt);
    // A procedure has this very name, yet an entity without a matching list finds nothing: there
    // is no falling back to the other lists.
    EXPECT_EQ(idByName(s, "media", "Total Knee"), std::nullopt);
}
