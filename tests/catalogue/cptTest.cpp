// The codes offered for a new procedure's name, the descriptor lookup, stored codes and the card's
// own code list.
#include "catalogue/cpt.h"

#include <QJsonObject>
#include <gtest/gtest.h>

using namespace bc::catalogue;

namespace {

// Drops the descriptors but keeps the order, so comparisons made through it also check the order
// in which codes are offered.
QStringList codes(const QList<CptEntry> &entries)
{
    QStringList out;
    for (const CptEntry &e : entries)
        out << e.code;
    return out;
}

} // namespace

TEST(CptSuggest, NamesAndTheCodesOffered)
{
    // Pairs of a name and the codes expected for it, in order. An empty list means that nothing is
    // offered: "Olecranon Tension Band Wiring" shares three words with the patella name above it
    // and still gets no code.
    const std::vector<std::pair<QString, QStringList>> cases{
        // alias rule with exclusions
        {"TKA", {"27447"}},
        {"total knee", {"27447"}},
        {"Revision TKA", {"27486", "27487", "27488"}},
        {"Distal Radius Fracture", {"25607", "25608", "25609"}},
        // a code excluded for one key can still come from a later one
        {"hip arthroplasty", {"27130", "27299", "27132"}},
        // the patella keys need a word beginning with "patell"
        {"Patella ORIF — Tension Band Wiring", {"27524"}},
        {"Olecranon Tension Band Wiring", {}},
        // a one-word name matches only an alias equal to it
        {"knee", {}},
        {"   ", {}},
        {"", {}},
        // the exact-name table, after normalising, and nothing else
        {"Total Knee Arthroplasty", {"27447"}},
        {"  total KNEE arthroplasty!! ", {"27447"}},
        {"Distal Radius ORIF (Volar Plate)", {"25607", "25608", "25609"}},
        {"Pathological Fracture ORIF / Prophylactic Fixation (IM Nail / Plate)",
         {"27187", "27495", "23491", "24498", "27245", "27506", "24516"}},
        {"Legg-Calvé-Perthes — Proximal Femoral Varus Osteotomy", {"27165"}},
        {"SCFE — In Situ Pinning", {"27176"}},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(codes(suggestCptCodes(name)), expected) << name.toStdString();
}

TEST(CptSuggest, EntriesCarryTheFirstRowsDescriptor)
{
    const QList<CptEntry> tka = suggestCptCodes("TKA");
    ASSERT_EQ(tka.size(), 1);
    // A suggestion made through an alias and one from the exact-name table both take their text
    // from the same descriptor lookup.
    EXPECT_EQ(tka[0].name, cptDescriptor("27447"));
    const QList<CptEntry> exact = suggestCptCodes("Talus ORIF");
    ASSERT_EQ(exact.size(), 1);
    EXPECT_EQ(exact[0], (CptEntry{"28445", *cptDescriptor("28445")}));

    // 27524 appears under both patella keys with different texts: the first key's row gives it.
    EXPECT_EQ(cptDescriptor("27524"), cptRowsForKey("patella_tbw").first().name);
    // Guards the check above: if both keys had the same text, it could not tell which row was
    // used.
    EXPECT_NE(cptRowsForKey("patella_tbw").first().name, cptRowsForKey("patella_plate").first().name);
    // An unknown or empty code gives no value at all, not an empty text.
    EXPECT_FALSE(cptDescriptor("99999"));
    EXPECT_FALSE(cptDescriptor(""));
}

TEST(CptNormalize, LowerCaseAlphanumericWords)
{
    // Runs of anything but plain letters and digits become one blank, and the ends are trimmed. An
    // accented letter is such a character, so "Calvé" becomes "calv", an apostrophe leaves
    // "quervain s", and a lone dash leaves nothing.
    const std::vector<std::pair<QString, QString>> cases{
        {"  Total   Knee\tArthroplasty ", "total knee arthroplasty"},
        {"Patella ORIF — Tension Band Wiring", "patella orif tension band wiring"},
        {"Legg-Calvé-Perthes", "legg calv perthes"},
        {"De Quervain's Release", "de quervain s release"},
        {"(e.g., Colles or Smith type)", "e g colles or smith type"},
        {"—", ""},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(normalizeCptName(in), out) << in.toStdString();
}

// Checks the order of precedence between stored codes, curated rows and nothing, including stored
// text that cannot be read.
TEST(CptPanelCodes, StoredCodesWinOverCuratedRows)
{
    // Stored codes, even for a procedure whose id is a reference key.
    const CptPanelCodes stored = cptPanelCodesFor("tka", QStringLiteral(R"(["27447", {"code": "99999"}])"));
    EXPECT_EQ(stored.source, "stored");
    // The stored list may mix plain strings and objects with a code. A code the reference knows
    // gets its descriptor, and 99999, which it does not know, gets a fixed text instead.
    EXPECT_EQ(stored.rows, (QList<CptEntry>{{"27447", *cptDescriptor("27447")}, {"99999", "Stored at creation"}}));

    // No value, an empty list and unreadable text are treated alike: nothing was stored, and the
    // curated rows are used.
    for (const std::optional<QString> &none : {std::optional<QString>(), std::optional<QString>("[]"), std::optional<QString>("not json")}) {
        const CptPanelCodes curated = cptPanelCodesFor("tka", none);
        EXPECT_EQ(curated.source, "curated");
        // The curated rows for this key are three, while suggestCptCodes("TKA") offers 27447
        // alone, so the exclusions that narrow a suggestion do not apply to the panel.
        EXPECT_EQ(codes(curated.rows), (QStringList{"27447", "27486", "27487"}));
    }
    const CptPanelCodes nothing = cptPanelCodesFor("my_own_procedure", std::nullopt);
    EXPECT_EQ(nothing.source, "none");
    EXPECT_TRUE(nothing.rows.isEmpty());
}

TEST(CptCustomCodes, AddReplacesAndMovesToTheEndRemoveDropsEveryEntryOfTheCode)
{
    // The middle entry is a bare string, a form the reader accepts, giving it an empty name.
    const QJsonArray start{QJsonObject{{"code", "20610"}, {"name", "Injection"}}, "27447",
                           QJsonObject{{"code", "29999"}, {"name", "Scope"}}};
    EXPECT_EQ(readCustomCpt(start), (QList<CptEntry>{{"20610", "Injection"}, {"27447", ""}, {"29999", "Scope"}}));

    const QJsonArray added = customCptWithAdded(start, "20610", "Knee injection");
    // 20610 leaves the front and comes back at the end, and the bare 27447 passes through
    // unchanged.
    EXPECT_EQ(readCustomCpt(added), (QList<CptEntry>{{"27447", ""}, {"29999", "Scope"}, {"20610", "Knee injection"}}));
    // An empty description is replaced by a fixed one when a code is added.
    EXPECT_EQ(readCustomCpt(customCptWithAdded({}, "12345", "")), (QList<CptEntry>{{"12345", "Manual entry"}}));

    // The same code twice with different names. Removing "1" has to take both entries and leave
    // "2".
    const QJsonArray twice{QJsonObject{{"code", "1"}, {"name", "a"}}, QJsonObject{{"code", "1"}, {"name", "b"}}, "2"};
    EXPECT_EQ(readCustomCpt(customCptWithout(twice, "1")), (QList<CptEntry>{{"2", ""}}));

    // An entry counts as unchanged when code and name both still match. The CPT panel's refusal to
    // remove an edited entry follows the same rule.
    EXPECT_TRUE(customCptHasUnchanged(start, {"29999", "Scope"}));
    EXPECT_FALSE(customCptHasUnchanged(start, {"29999", "Scope, edited"})) << "changed elsewhere";
    EXPECT_FALSE(customCptHasUnchanged(customCptWithout(start, "29999"), {"29999", "Scope"})) << "removed elsewhere";
}
