// The shorthand data file and the procedure-name matcher: normalising, tokenising, expansion through
// inclusions and fracture groups, and the scores of typed queries against procedure names.
#include "catalogue/matcher.h"
#include "support/printers.h"
#include "catalogue/shorthand.h"
#include "core/error.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QSet>

using namespace bc::catalogue;


// Pins down the shorthand table first and then, layer by layer, the matcher that reads it, so a
// failure in an early test often explains those in later ones. Text is normalised, runs of words
// become group keys, a name's keys are expanded, and a typed query is scored from 0 to 3 against
// the result. The expectations run against the real data rather than a fixture, so an edit to a
// group's phrases or inclusions can change scores further down. The tests share no state of their
// own and can run in any order.
TEST(ShorthandData, HoldsEveryGroupInclusionAndFractureRow)
{
    const auto &groups = shorthandGroups();
    // ASSERT rather than EXPECT, since front() and back() below must not run on an empty list.
    ASSERT_EQ(groups.size(), 218u);
    EXPECT_EQ(groups.front().key, QStringLiteral("orif"));
    EXPECT_EQ(groups.back().key, QStringLiteral("mscc"));
    EXPECT_EQ(groups.back().full, QStringLiteral("Metastatic Spinal Cord Compression (MSCC)"));

    // These totals are exact, so adding or removing a group, phrase or inclusion means updating
    // them too. inclusionRows counts groups that include something, while includedKeys counts
    // every reference, so a key included by two groups counts twice.
    int inclusionRows = 0, includedKeys = 0, fractureGroups = 0, fractureWith = 0, phrases = 0;
    QSet<QString> keys;
    QHash<QString, QString> groupOfPhrase; // a phrase names one group only
    for (const auto &g : groups) {
        EXPECT_FALSE(keys.contains(g.key)) << g.key.toStdString();
        keys.insert(g.key);
        EXPECT_EQ(g.phrases.front(), g.key) << "the first phrase is the key";
        phrases += int(g.phrases.size());
        for (const QString &p : g.phrases) {
            const QString text = normalizeText(p);
            // The lookup falls back to the current key, so a phrase not seen before passes, and so
            // does one repeated within its group after normalising. Only a phrase already stored
            // under another group fails.
            EXPECT_EQ(groupOfPhrase.value(text, g.key), g.key) << p.toStdString();
            groupOfPhrase.insert(text, g.key);
        }
        inclusionRows += g.includes.isEmpty() ? 0 : 1;
        includedKeys += int(g.includes.size());
        fractureGroups += g.fractureOf.isEmpty() ? 0 : 1;
        fractureWith += g.fractureWith.isEmpty() ? 0 : 1;
    }
    EXPECT_EQ(phrases, 1074);
    EXPECT_EQ(inclusionRows, 28);
    EXPECT_EQ(includedKeys, 106);
    EXPECT_EQ(fractureGroups, 8);
    EXPECT_EQ(fractureWith, 1);
    // A second pass, because a group may refer to a key that stands later in the list; keys is
    // complete only once the first loop has ended.
    for (const auto &g : groups) {
        for (const QString &k : g.includes) {
            EXPECT_TRUE(keys.contains(k)) << k.toStdString();
        }
        if (!g.fractureOf.isEmpty()) {
            EXPECT_TRUE(keys.contains(g.fractureOf));
        }
    }

    // A row given in full, phrases in order.
    const auto fnf = std::find_if(groups.begin(), groups.end(), [](const auto &g) { return g.key == QLatin1String("fnf"); });
    // Stops the test here if the key is missing, as the lines below dereference the iterator.
    ASSERT_NE(fnf, groups.end());
    EXPECT_EQ(fnf->phrases.size(), 10);
    EXPECT_EQ(fnf->phrases.at(9), QStringLiteral("fem neck screws"));
    EXPECT_EQ(fnf->fractureOf, QStringLiteral("femoralneck"));
    // This entry lets a femoral neck name with hemi reach fnf without any fracture key, as the
    // expansion test expects of "Femoral Neck Hemiarthroplasty".
    EXPECT_EQ(fnf->fractureWith, QStringList{QStringLiteral("hemi")});
}

TEST(ShorthandData, ABrokenFileIsRefused)
{
    EXPECT_THROW(parseShorthandGroups("{"), bc::Error);
    // Well-formed JSON this time, but the first phrase "b" is not the key "a", which breaks the
    // rule checked for each group above.
    EXPECT_THROW(parseShorthandGroups(R"({"groups":[{"key":"a","full":"A","phrases":["b"]}]})"), bc::Error);
}

TEST(Matcher, NormalizeText)
{
    // Apostrophes, straight or curly, vanish without leaving a gap, while dashes separate words.
    // An ampersand becomes the word "and", so "I&D" turns into three words.
    const struct {
        const char16_t *in;
        const char *out;
    } cases[] = {
        {u"De Quervain's", "de quervains"},
        {u"De Quervain\u2019s", "de quervains"},
        {u"I&D", "i and d"},
        {u"  Total  Knee  Arthroplasty! ", "total knee arthroplasty"},
        {u"Légg–Calvé–Perthes", "legg calve perthes"},
        {u"Femoral Neck \u2014 Cannulated Screws", "femoral neck cannulated screws"},
        {u"", ""},
        {u"?!", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizeText(QString::fromUtf16(c.in)), QString::fromUtf8(c.out));
}

TEST(Matcher, TokenisingPrefersTheLongestPhrase)
{
    EXPECT_EQ(canonicalForm(QStringLiteral("Total Knee Arthroplasty revision")), QStringLiteral("tka revision"));
    // "Distal Radius" alone would give distalradius, as the next case shows; the longer phrase
    // that takes in "Fracture" wins and gives drf.
    EXPECT_EQ(canonicalForm(QStringLiteral("Distal Radius Fracture")), QStringLiteral("drf"));
    EXPECT_EQ(canonicalForm(QStringLiteral("Distal Radius ORIF (Volar Plate)")), QStringLiteral("distalradius orif volar plate"));
    // A phrase can take several places.
    EXPECT_EQ(canonicalForm(QStringLiteral("TKA and total knee")), QStringLiteral("tka and tka"));
    // Normalising gives "i and d", and the three words together are one phrase. The "and" in the
    // case above belongs to no such phrase and stays a plain word.
    EXPECT_EQ(canonicalForm(QStringLiteral("I&D")), QStringLiteral("iandd"));
}

TEST(Matcher, ExpansionThroughInclusionsAndFractureGroups)
{
    // Both lists are checked by membership only, so further keys in the expansion do not fail a
    // case. "Distal Radius ORIF" gains drf because it holds both distalradius and fracture, the
    // latter without the name saying so; "Distal Radius Volar Tendon" has the site but no
    // fracture, so drf stays out.
    const struct {
        const char *name;
        QStringList has;
        QStringList hasNot;
    } cases[] = {
        {"CRPP of the elbow", {"crpp", "cr", "fracture"}, {}},
        {"Clubfoot — Ilizarov / Taylor Spatial Frame Correction", {"ilizarov", "tsf", "exfix"}, {}},
        {"Distal Radius ORIF (Volar Plate)", {"distalradius", "orif", "fracture", "drf"}, {}},
        {"Distal Radius Volar Tendon", {"distalradius"}, {"drf", "fracture"}},
        {"Femoral Neck Hemiarthroplasty", {"femoralneck", "hemi", "arthroplasty", "fnf"}, {"fracture"}},
        {"Femoral Neck — Cannulated Screws", {"femoralneck", "ccs", "fracture", "fnf"}, {}},
        {"Hemiarthroplasty — Hip Fracture", {"hemi", "fracture"}, {"fnf", "femoralneck"}},
        // A blocking word: no fracture group, and the fracture that inclusion brought is taken away ...
        {"Distal Femoral Osteotomy (DFO)", {"dfo", "distalfemur"}, {"dff", "fracture"}},
        {"Distal Femur ORIF osteotomy", {"distalfemur", "orif"}, {"dff", "fracture"}},
        // ... unless the name itself says fracture.
        {"Distal Femur Fracture and Osteotomy", {"dff", "fracture", "distalfemur"}, {}},
        {"Calcaneus Fracture with lengthening", {"calcfx", "fracture", "calcaneus"}, {}},
    };
    for (const auto &c : cases) {
        const QStringList keys = expandedKeys(QString::fromUtf8(c.name));
        for (const QString &k : c.has)
            EXPECT_TRUE(keys.contains(k)) << c.name << " lacks " << k.toStdString();
        for (const QString &k : c.hasNot)
            EXPECT_FALSE(keys.contains(k)) << c.name << " holds " << k.toStdString();
    }
}

TEST(Matcher, Scores)
{
    // 3 is a match of the whole name, 2 a group the name holds, directly or by expansion, 1 a
    // match on words or parts of them, such as "kne", and 0 no match. The top score is not
    // symmetric: the name "TKA" gives 3 for "total knee arthroplasty", but the spelled-out name
    // gives only 2 for "tka".
    const struct {
        const char *name;
        const char *query;
        int score;
    } cases[] = {
        {"Total Knee Arthroplasty", "tka", 2},
        {"Total Knee Arthroplasty", "TKA", 2},
        {"Total Knee Arthroplasty", "total knee", 2},
        {"Total Knee Arthroplasty", "knee replacement", 2},
        {"Total Knee Arthroplasty", "replacement", 2},
        {"Total Knee Arthroplasty", "knee arthro", 1},
        {"Total Knee Arthroplasty", "tk", 0},
        {"Total Knee Arthroplasty", "Total  Knee  Arthroplasty!", 3},
        {"Total Knee Arthroplasty", "tha", 0},
        {"Total Knee Arthroplasty", "kne", 1},
        {"Total Knee Arthroplasty", "", 0},
        {"TKA", "total knee arthroplasty", 3},
        {"TKA", "tkr", 3},
        {"TKA revision", "tka", 2},
        {"Distal Radius ORIF (Volar Plate)", "fx", 2},
        {"Distal Radius ORIF (Volar Plate)", "drf", 2},
        {"Distal Radius ORIF (Volar Plate)", "distal radius fracture", 2},
        {"Distal Radius ORIF (Volar Plate)", "volar", 1},
        {"Distal Femoral Osteotomy (DFO)", "fracture", 0},
        {"Proximal Femoral Osteotomy — Varus / Valgus / Derotational", "fracture", 0},
        {"Femoral Neck — Cannulated Screws", "fnf", 2},
        {"Femoral Neck Hemiarthroplasty", "fnf", 2},
        {"Hemiarthroplasty — Hip Fracture", "fnf", 0},
        {"Clubfoot — Ilizarov / Taylor Spatial Frame Correction", "ex fix", 2},
        {"Irrigation and Debridement (I&D)", "I&D", 2},
        {"De Quervain Release", "de quervain\u2019s", 2},
        {"Revision ACL graft", "acl", 2},
        // A group the name does not hold passes on its words, without counting as a group match.
        {"Calcific Tendinitis Debridement", "calc", 1},
        {"Meniscus repair", "scope", 0},
        {"Arthroscopic Meniscus Repair", "scope", 2},
        // A longer phrase passes when every word is found or names a group the name holds.
        {"Posterior Cervical Laminectomy and Fusion", "posterior cervical fusion", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(procedureMatchScore(QString::fromUtf8(c.name), QString::fromUtf8(c.query)), c.score)
            << c.name << " / " << c.query;
}

TEST(Matcher, NameMatches)
{
    // An empty query filters nothing out, although its score is 0 in the table above, so a match
    // cannot be read as a score above zero. " ?! " behaves the same because it normalises to
    // nothing.
    EXPECT_TRUE(procedureNameMatches(QStringLiteral("Anything"), QString()));
    EXPECT_TRUE(procedureNameMatches(QStringLiteral("Anything"), QStringLiteral(" ?! ")));
    EXPECT_TRUE(procedureNameMatches(QStringLiteral("Total Knee Arthroplasty"), QStringLiteral("knee replacement")));
    EXPECT_FALSE(procedureNameMatches(QStringLiteral("Total Knee Arthroplasty"), QStringLiteral("tk")));
    // A prepared name scores the same as the plain call.
    const PreparedName n = prepareName(QStringLiteral("Femoral Neck Hemiarthroplasty"));
    // The same name and query as in the score table, where the plain call also gives 2.
    EXPECT_EQ(procedureMatchScore(n, prepareQuery(QStringLiteral("fnf"))), 2);
}
