// The shipped catalogue and CPT tables: counts and telling rows, the catalogue-file reader, and the
// name-to-subspecialty map.
#include "catalogue/catalog.h"
#include "catalogue/cpt.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonDocument>
#include <QSet>
#include <gtest/gtest.h>
#include <map>

using namespace bc::catalogue;

namespace {

// Returns the codes of the first entry with exactly this name, in group order; a few names are
// listed more than once. A missing name gives "<absent>" and not an empty list, which would look
// the same as an entry without codes.
QStringList codesOf(const QString &name)
{
    for (const CatalogGroup &g : procedureNameCatalog().subspecialties)
        for (const CatalogEntry &e : g.procedures)
            if (e.name == name)
                return e.cpt;
    return {QStringLiteral("<absent>")};
}

// Keeps the row order, so the comparisons below check the order of the codes as well as which ones
// are there.
QStringList keyCodes(const QString &key)
{
    QStringList out;
    for (const CptEntry &e : cptRowsForKey(key))
        out << e.code;
    return out;
}

} // namespace

// Pins the shipped catalogue by its totals. The numbers depend on each other, so adding or
// removing one entry changes several of them at once: its group's size, the total, the code counts
// and the spread by length.
TEST(CatalogData, GroupsEntriesAndCodesCountAsShipped)
{
    const ProcedureCatalog &c = procedureNameCatalog();
    EXPECT_EQ(c.version, "1.1");
    EXPECT_EQ(c.app, "Bramblecrest");
    EXPECT_EQ(c.type, "procedure_names_only");
    EXPECT_EQ(c.exportedAt, "2026-07-30T19:51:46.241056Z");
    EXPECT_EQ(c.proceduresWithCpt, 241);
    EXPECT_FALSE(c.cptNote.isEmpty());

    // Listed in file order, as the loop compares by index. The sizes add up to the 241 entries
    // expected below.
    const std::vector<std::pair<QString, int>> groups{
        {"Arthroplasty", 11}, {"Spine", 20},        {"Shoulder & Elbow", 22}, {"Sports Medicine", 42},
        {"Trauma", 56},       {"Foot & Ankle", 22}, {"Hand & Wrist", 27},     {"Pediatric", 21},
        {"Musculoskeletal Oncology / Tumor", 20}};
    // Must hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(c.subspecialties.size(), qsizetype(groups.size()));
    int entries = 0, codes = 0;
    QSet<QString> distinct;
    std::map<int, int> byLength;
    for (qsizetype i = 0; i < c.subspecialties.size(); ++i) {
        EXPECT_EQ(c.subspecialties[i].subspecialty, groups[i].first);
        EXPECT_EQ(c.subspecialties[i].procedures.size(), groups[i].second) << groups[i].first.toStdString();
        for (const CatalogEntry &e : c.subspecialties[i].procedures) {
            ++entries;
            ++byLength[int(e.cpt.size())];
            for (const QString &code : e.cpt) {
                ++codes;
                distinct.insert(code);
                EXPECT_EQ(code.size(), 5) << e.name.toStdString();
                EXPECT_TRUE(cptDescriptor(code)) << "every catalogue code has a descriptor: " << code.toStdString();
            }
        }
    }
    EXPECT_EQ(entries, 241);
    // Two fewer than the entries because names repeat across groups, as with the proximal humerus
    // ORIF that the last test finds in the first of its groups.
    EXPECT_EQ(distinctCatalogNames(c), 239);
    EXPECT_EQ(codes, 387);
    EXPECT_EQ(distinct.size(), 257);
    // Maps the number of codes to the number of entries having that many. The entries add up to
    // 142+68+24+3+1+1+2 = 241 and the codes to 142+136+72+12+5+6+14 = 387, matching the totals
    // above. No entry is without a code.
    EXPECT_EQ(byLength, (std::map<int, int>{{1, 142}, {2, 68}, {3, 24}, {4, 3}, {5, 1}, {6, 1}, {7, 2}}));

    EXPECT_EQ(c.subspecialties[0].procedures[0].name, "Hip Hemiarthroplasty (Bipolar / Austin Moore)");
    EXPECT_EQ(c.subspecialties[8].procedures.last().name, "Wide Resection of Soft Tissue Sarcoma");
    for (const char *tha : {"Total Hip Arthroplasty", "Total Hip Arthroplasty — Anterolateral Approach",
                            "Total Hip Arthroplasty — Direct Anterior Approach (DAA)", "Total Hip Arthroplasty — Posterior Approach"})
        EXPECT_EQ(codesOf(tha), QStringList{"27130"}) << tha;
    EXPECT_EQ(codesOf("Patellofemoral Arthroplasty"), QStringList{"27599"});
    EXPECT_EQ(codesOf("Revision TKA"), (QStringList{"27487", "27486", "27488"}));
    EXPECT_EQ(codesOf("Periprosthetic Fracture ORIF (Hip / Knee)"),
              (QStringList{"27507", "27511", "27513", "27244", "27506", "27758", "27759"}));
    EXPECT_EQ(codesOf("Vertebroplasty / Kyphoplasty"), (QStringList{"22510", "22511", "22512", "22513", "22514", "22515"}));
}

// Pins the CPT reference in the same way, then spot-checks single keys and the sizes of two
// further tables.
TEST(CatalogData, CptReferenceKeysRowsAndTables)
{
    const QList<CptKey> &ref = cptReference();
    ASSERT_EQ(ref.size(), 192);
    EXPECT_EQ(ref.first().key, "labels_only_unlisted_femur_knee");
    EXPECT_EQ(ref.last().key, "amputation");
    int rows = 0;
    QSet<QString> distinct;
    std::map<int, int> byLength;
    for (const CptKey &k : ref) {
        rows += int(k.rows.size());
        // Left out of the spread because its 51 rows would stand alone; it is checked by itself
        // below. The other keys make 52+84+40+13+2 = 191, and with this one 192. Their rows make
        // 52+168+120+52+12 = 404, and with the 51 here 455.
        if (k.key != "labels_only")
            ++byLength[int(k.rows.size())];
        for (const CptEntry &e : k.rows) {
            distinct.insert(e.code);
            EXPECT_EQ(e.code.size(), 5);
            EXPECT_FALSE(e.name.isEmpty()) << k.key.toStdString() << " " << e.code.toStdString();
        }
    }
    EXPECT_EQ(rows, 455);
    // Lower than the row count because keys share codes: 27524, for one, stands under both patella
    // keys below.
    EXPECT_EQ(distinct.size(), 361);
    EXPECT_EQ(byLength, (std::map<int, int>{{1, 52}, {2, 84}, {3, 40}, {4, 13}, {6, 2}}));
    EXPECT_EQ(cptRowsForKey("labels_only").size(), 51);
    // A key of its own with a single row, although its name starts like labels_only, so keys have
    // to match whole.
    EXPECT_EQ(keyCodes("labels_only_unlisted_femur_knee"), QStringList{"27599"});

    const std::vector<std::pair<QString, QStringList>> telling{
        {"tka", {"27447", "27486", "27487"}},
        {"tha", {"27130", "27132", "27134"}},
        {"revision_tka", {"27486", "27487", "27488"}},
        {"hip_resurfacing", {"27299", "27130"}},
        {"distal_radius", {"25607", "25608", "25609", "25600"}},
        {"tib_plat_exfix", {"20692", "20690"}},
        {"talus_orif", {"28445", "28430"}},
        {"patella_tbw", {"27524"}},
        {"patella_plate", {"27524"}},
        {"vertebroplasty_kyphoplasty", {"22510", "22511", "22512", "22513", "22514", "22515"}},
        {"aclr", {"29888", "27407", "27427"}},
    };
    for (const auto &[key, codes] : telling)
        EXPECT_EQ(keyCodes(key), codes) << key.toStdString();

    // Counts the entries of one array in a JSON file. A file that can't be opened, broken JSON or
    // a missing list all come out as 0, so the check fails with a wrong count and doesn't crash.
    const auto tableSize = [](const char *path, const char *list) {
        QFile f(QString::fromLatin1(path));
        return QJsonDocument::fromJson(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray()).object().value(QLatin1String(list)).toArray().size();
    };
    // The tables are read from the source tree, so this variable must be set when the test runs;
    // without it the paths lead nowhere useful and the sizes come out wrong.
    const QByteArray src = qgetenv("BC_SOURCE_DIR");
    EXPECT_EQ(tableSize((src + "/assets/catalogue/cptExactNames.json").constData(), "names"), 57);
    EXPECT_EQ(tableSize((src + "/assets/catalogue/cptExclusions.json").constData(), "exclusions"), 36);
}

TEST(CatalogData, AliasesReadTheKeyAndTheDescriptorsParentheses)
{
    // Returns an empty list for an unknown key, so contains() is simply false. first() needs a key
    // that exists, as "tka" does.
    const auto aliasesOf = [](const QString &key) {
        for (const CptKey &k : cptReference())
            if (k.key == key)
                return k.aliases;
        return QStringList();
    };
    EXPECT_TRUE(aliasesOf("tka").contains("total knee arthroplasty"));
    EXPECT_EQ(aliasesOf("tka").first(), "tka");
    EXPECT_TRUE(aliasesOf("distal_radius").contains("colles or smith type"));
    EXPECT_TRUE(aliasesOf("patella_tbw").contains("tension band wiring"));
    EXPECT_TRUE(aliasesOf("patella_plate").contains("plate fixation"));
    EXPECT_TRUE(aliasesOf("hip_resurfacing").contains("total hip arthroplasty"));

    // The rule itself: "e.g." and "e.g.," dropped, short parts left out, the key always kept.
    const QList<CptEntry> rows{{"1", "A (e.g., Foo Bar)"}, {"2", "B (e.g. baz-qux) (abc) (Four)"}};
    // The key's underscore turns into a space: "ab c". "Foo Bar" loses its "e.g.," and is
    // lower-cased, and the hyphen in "baz-qux" becomes a space. "abc" with three letters is
    // dropped while "Four" with four is kept.
    EXPECT_EQ(cptAliasesFor("ab_c", rows), (QStringList{"ab c", "foo bar", "baz qux", "four"}));
}

TEST(CatalogFile, BareTextsAreNamesWithoutCodesAndOtherFilesAreNotCatalogues)
{
    // Four items go in and two come out: the bare text becomes a name without codes and the full
    // object keeps its code, while the object without a name and the empty text are skipped.
    const QJsonObject file{{"type", "procedure_names_only"},
                           {"subspecialties", QJsonArray{QJsonObject{
                                                  {"subspecialty", "Spine"},
                                                  {"procedures", QJsonArray{"Laminotomy", QJsonObject{{"cpt", QJsonArray{"63030"}}},
                                                                            QJsonObject{{"name", "ACDF"}, {"cpt", QJsonArray{"22551"}}}, ""}}}}}};
    const auto read = readCatalogFile(file);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->subspecialties.size(), 1);
    EXPECT_EQ(read->subspecialties[0].procedures,
              (QList<CatalogEntry>{{"Laminotomy", {}}, {"ACDF", {"22551"}}})) << "an entry without a name is skipped";

    // The right type and a list of subspecialties are both required: this file has the list but
    // another type, and the next has the type but no list.
    EXPECT_FALSE(readCatalogFile(QJsonObject{{"type", "template_bundle"}, {"subspecialties", QJsonArray{}}}));
    EXPECT_FALSE(readCatalogFile(QJsonObject{{"type", "procedure_names_only"}}));
}

// Outer spaces and letter case don't matter, including the accented "Ö", but the name must match
// whole: "Total Knee" finds nothing although "Total Knee Arthroplasty" exists. For a name in
// several groups the answer depends on the group order pinned in the first test.
TEST(CatalogFile, SubspecialtyOfANameFirstGroupWins)
{
    const std::vector<std::pair<QString, std::optional<QString>>> cases{
        {" proximal humerus orif ", "Shoulder & Elbow"}, // also listed under Trauma
        {"LATERAL ANKLE LIGAMENT RECONSTRUCTION (BROSTRÖM)", "Sports Medicine"},
        {"Total Knee Arthroplasty", "Arthroplasty"},
        {"Hook of Hamate ORIF", "Hand & Wrist"},
        {"Wide Resection of Soft Tissue Sarcoma", "Musculoskeletal Oncology / Tumor"},
        {"Total Knee", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[name, group] : cases)
        EXPECT_EQ(catalogSubspecialtyFor(name), group) << name.toStdString();
}
