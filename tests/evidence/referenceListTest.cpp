/*
 * Checks the saved reference list: finding an entry again after the list has changed, the count
 * line, text search, and the link between suggested papers and saved references. A paper counts as
 * already saved by its address or its title, and a reference made from a paper must then be
 * recognised as that same paper.
 */
#include "evidence/referenceList.h"

#include "core/config.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace bc::evidence;

namespace {
EvidenceReference ref(std::optional<qint64> id, const QString &title, const QString &url = {})
{
    EvidenceReference r;
    r.id = id;
    r.title = title;
    r.url = url;
    return r;
}
} // namespace

TEST(ReferenceList, LocateAfterChangesElsewhere)
{
    // The index refers to this list as it was shown; locateReference returns the place of the same
    // entry in the current list, or -1. An id has to match together with the content. Without an
    // id, content decides: removing A moves Old from 2 to 1. The two equal Dup rows can be told
    // apart just while the list is unchanged.
    const std::vector<EvidenceReference> seen{ref(1, "A"), ref(2, "B"), ref(std::nullopt, "Old"), ref(std::nullopt, "Dup"),
                                              ref(std::nullopt, "Dup")};
    auto with = [&](const std::function<void(std::vector<EvidenceReference> &)> &change) {
        auto list = seen;
        change(list);
        return list;
    };
    const struct {
        const char *what;
        std::vector<EvidenceReference> current;
        int index, want;
    } cases[] = {
        {"unchanged", seen, 1, 1},
        {"moved by an insert before it", with([](auto &l) { l.insert(l.begin(), ref(9, "New")); }), 1, 2},
        {"edited elsewhere (same id, new content)", with([](auto &l) { l[1].title = "B2"; }), 1, -1},
        {"deleted elsewhere", with([](auto &l) { l.erase(l.begin() + 1); }), 1, -1},
        {"same content under another id is not it", with([](auto &l) { l[1].id = 7; }), 1, -1},
        {"no id: found by content", with([](auto &l) { l.erase(l.begin()); }), 2, 1},
        {"no id, edited elsewhere", with([](auto &l) { l[2].notes = "x"; }), 2, -1},
        {"duplicates, list unchanged", seen, 4, 4},
        {"duplicates, list changed", with([](auto &l) { l.push_back(ref(3, "C")); }), 4, -1},
        {"index out of range", seen, 9, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(locateReference(c.current, seen, c.index), c.want) << c.what;
}

TEST(ReferenceList, CountLineSearchAndPapers)
{
    EXPECT_EQ(referenceCountLine(0, 0, false), "No references added yet.");
    EXPECT_EQ(referenceCountLine(1, 1, false), "1 reference");
    EXPECT_EQ(referenceCountLine(3, 3, false), "3 references");
    // The total, not the number of matches, chooses between singular and plural.
    EXPECT_EQ(referenceCountLine(0, 1, true), "0 of 1 reference");
    EXPECT_EQ(referenceCountLine(2, 5, true), "2 of 5 references");

    EvidenceReference r = ref(1, "Knee Study");
    r.notes = "Tourniquet";
    EXPECT_TRUE(referenceMatches(r, "tourn"));
    EXPECT_FALSE(referenceMatches(r, "hip"));
    FoundationalPaper p{"12345", "Landmark Knee", "Doe J", "J Ex", 1990, "Review", "first of its kind", ""};
    EXPECT_TRUE(paperMatches(p, "knee doe")); // fields searched together
    EXPECT_TRUE(paperMatches(p, "OF ITS"));

    bc::setConfigOverride(bc::cfg::pubmedSiteUrl, "https://pubmed.example.org/");
    EXPECT_FALSE(paperInReferences(p, {ref(1, "Other", "https://example.org/999")}));
    EXPECT_TRUE(paperInReferences(p, {ref(1, "Other", "https://pubmed.example.org/12345/")}));
    // Titles are compared without regard to case or outer spaces.
    EXPECT_TRUE(paperInReferences(p, {ref(1, "  landmark KNEE ")}));
    const EvidenceReference added = referenceFromPaper(p);
    EXPECT_EQ(added.url, "https://pubmed.example.org/12345/");
    EXPECT_EQ(added.year, "1990");
    EXPECT_EQ(added.notes, "first of its kind");
    EXPECT_TRUE(added.id.has_value());
    EXPECT_TRUE(paperInReferences(p, {added}));
    // Removes the override so that later tests do not read this site address.
    bc::clearConfigOverrides();
}
