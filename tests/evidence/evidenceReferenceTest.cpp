/*
 * Checks the stored form of evidence references, the badge tone for each evidence level and the
 * ids given to new entries. The list is parsed from JSON text, written back and parsed again, so
 * reading and writing are tested as a pair. The id test swaps the global clock for a fake one and
 * has to put it back.
 */
#include "evidence/evidenceReference.h"

#include "core/clock.h"

#include "support/printers.h"

#include <gtest/gtest.h>

using namespace bc::evidence;

TEST(EvidenceReference, StoredListRoundTripsAndToleratesOldRows)
{
    // An old row without id, a numeric year and a stray non-object entry.
    const QString stored = QStringLiteral(
        R"([{"title":"A","authors":"Alpha B","year":2019,"level":"RCT"},7,)"
        R"({"id":1700000000123,"title":"B","url":"https://example.org/x","notes":"n"}])");
    // Three items go in and two come out: the bare 7 is skipped without losing its neighbours.
    const auto refs = referencesFromJsonText(stored);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_FALSE(refs[0].id.has_value());
    EXPECT_EQ(refs[0].year, QStringLiteral("2019"));
    EXPECT_EQ(refs[1].id, 1700000000123);
    EXPECT_EQ(referencesFromJsonText(referencesToJsonText(refs)), refs);
    // A reference without id is stored without one (not as 0).
    EXPECT_FALSE(referenceToJson(refs[0]).contains(QStringLiteral("id")));
    // Broken text and an object in place of the array both read as an empty list.
    EXPECT_TRUE(referencesFromJsonText(QStringLiteral("not json")).empty());
    EXPECT_TRUE(referencesFromJsonText(QStringLiteral("{\"title\":\"x\"}")).empty());
}

TEST(EvidenceReference, LevelTones)
{
    EXPECT_EQ(evidenceLevels().size(), 10);
    EXPECT_EQ(evidenceLevels().first(), QStringLiteral("Level I"));
    EXPECT_EQ(evidenceLevels().last(), QStringLiteral("Cohort Study"));
    for (const char *l : {"Level I", "Meta-Analysis", "Systematic Review", "RCT"})
        EXPECT_EQ(evidenceLevelTone(QString::fromLatin1(l)), BadgeTone::Success) << l;
    for (const char *l : {"Level II", "Cohort Study"})
        EXPECT_EQ(evidenceLevelTone(QString::fromLatin1(l)), BadgeTone::Info) << l;
    // An unknown label gets the same tone as the weakest levels.
    for (const char *l : {"Level III", "Level V", "Expert Opinion", "whatever"})
        EXPECT_EQ(evidenceLevelTone(QString::fromLatin1(l)), BadgeTone::Warning) << l;
}

TEST(EvidenceReference, EntryIdsNeverRepeatWithinOneMillisecond)
{
    bc::FakeClock clock(5'000'000);
    bc::setClock(&clock);
    // The first two ids are taken at the same clock reading and the third after the clock went
    // back by 1,000,000, so time alone cannot keep them rising.
    const qint64 a = nextEntryId();
    const qint64 b = nextEntryId();
    clock.set(4'000'000); // the wall clock stepping back
    const qint64 c = nextEntryId();
    // The fake clock lives on this stack frame, so the global pointer must let go of it before the
    // test ends.
    bc::setClock(nullptr);
    EXPECT_GE(a, 5'000'000);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}
