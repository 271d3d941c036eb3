// The import's text rules and name matching, as tables.
#include "import/reportMatch.h"
#include "import/reportText.h"

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::opreport;

namespace {

// A surgeon or procedure with only the fields the matching reads.
db::Surgeon namedSurgeon(const QString &id, const QString &name)
{
    db::Surgeon s;
    s.id = id;
    s.name = name;
    return s;
}

db::Procedure namedProcedure(const QString &id, const QString &name)
{
    db::Procedure p;
    p.id = id;
    p.name = name;
    return p;
}

// Two inputs and the expected result, held as UTF-8 so that a table row stays a plain literal.
struct Pair {
    const char *a;
    const char *b;
    const char *want;
};

// A blank side yields the other one as it is, so "" and "New" give a bare "New". When both have
// content, a side that does not start with a block tag is wrapped in a div before joining. The tag
// check ignores case and leading blanks, as the UL row shows, while span and pre do not count as
// blocks and get wrapped.
TEST(ImportText, AppendHtmlBlock)
{
    const Pair cases[] = {
        {"", "", ""},
        {"<p>Old</p>", "  ", "<p>Old</p>"},
        {"", "New", "New"},
        {"   ", "<div>New</div>", "<div>New</div>"},
        {"Old", "New", "<div>Old</div><div>New</div>"},
        {"<p>Old</p>", "New", "<p>Old</p><div>New</div>"},
        {"  <UL><li>a</li></UL>", "<h2>Head</h2>", "  <UL><li>a</li></UL><h2>Head</h2>"},
        {"<span>Old</span>", "<div>x</div><div>y</div>", "<div><span>Old</span></div><div>x</div><div>y</div>"},
        {"<pre>Old</pre>", "<table><tr><td>1</td></tr></table>", "<div><pre>Old</pre></div><table><tr><td>1</td></tr></table>"},
    };
    for (const Pair &c : cases)
        EXPECT_EQ(appendHtmlBlock(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), QString::fromUtf8(c.want))
            << c.a << " + " << c.b;
}

// Plain-text counterpart: both sides are trimmed, and a blank line separates them only when both
// have content.
TEST(ImportText, AppendText)
{
    const Pair cases[] = {
        {"", "", ""},
        {"Old", " ", "Old"},
        {"  ", " New ", "New"},
        {" Old ", " New ", "Old\n\nNew"},
    };
    for (const Pair &c : cases)
        EXPECT_EQ(appendText(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), QString::fromUtf8(c.want)) << c.a << " + " << c.b;
}

// The count is shown from 2 upwards. Quantities 1 and 0 add nothing, so the detail is then just
// the trimmed notes, and the dash appears only between a count and notes.
TEST(ImportText, ImplantDetail)
{
    struct Case {
        int quantity;
        const char *notes;
        const char *want;
    };
    const Case cases[] = {
        {1, "", ""},
        {1, "  cemented ", "cemented"},
        {2, "", "×2"},
        {3, "left side", "×3 — left side"},
        {0, "  ", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(implantDetail(c.quantity, QString::fromUtf8(c.notes)), QString::fromUtf8(c.want)) << c.quantity << c.notes;
}

TEST(ImportText, LinesToHtmlAndBack)
{
    // Lines holding nothing but blanks are dropped, so such input gives an empty result and no
    // empty divs.
    EXPECT_EQ(linesToHtml(QStringLiteral("\n  \n")), QString());
    // A single line stays without a div, and runs of blanks inside it shrink to one.
    EXPECT_EQ(linesToHtml(QStringLiteral("  one   line  ")), QStringLiteral("one line"));
    EXPECT_EQ(linesToHtml(QStringLiteral("a & b\n\n<c>")), QStringLiteral("<div>a &amp; b</div><div>&lt;c&gt;</div>"));
    // A closing block and a br both end a line, so the nested list item comes out as a line of its
    // own.
    EXPECT_EQ(htmlToLines(QStringLiteral("<p>One</p><div>Two<br>Three</div><ul><li>Four</li></ul>")),
              (QStringList{QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three"), QStringLiteral("Four")}));
    // Named, decimal and hexadecimal entities are decoded; an unknown name and a lone ampersand
    // stay as written.
    EXPECT_EQ(htmlToLines(QStringLiteral("x&nbsp;y &#39;q&#39; &quot;z&quot; &#x2014; &bogus; & alone")),
              QStringList{QStringLiteral("x y 'q' \"z\" — &bogus; & alone")});
    // Decoding is the exact inverse of escaping: an escaped entity text comes back as written.
    for (const QString &line : {QStringLiteral("&"), QStringLiteral("&amp;"), QStringLiteral("&lt;b&gt;"),
                                QStringLiteral("A & B <C> &&amp;")}) {
        // The text "&amp;" is escaped to "&amp;amp;" and must be decoded exactly once; a second
        // pass would turn it into "&". The one-line and two-line forms are both tried because only
        // the latter uses divs.
        EXPECT_EQ(htmlToLines(linesToHtml(line)), QStringList{line}) << line.toStdString();
        EXPECT_EQ(htmlToLines(linesToHtml(line + u'\n' + line)), (QStringList{line, line})) << line.toStdString();
    }
}

// The numbers in the table are match ranks from 4 down to 1. The highest rank wins, and among
// equals the surgeon who comes first in the list.
TEST(ImportMatch, SurgeonByName)
{
    // The name "?" yields no tokens. It must not match a detected name that is also empty after
    // cleaning, such as "Dr. ", although the two token lists are equal.
    const QList<db::Surgeon> surgeons = {
        namedSurgeon(QStringLiteral("s1"), QStringLiteral("Dr. Jane Smith")),
        namedSurgeon(QStringLiteral("s2"), QStringLiteral("John Smith")),
        namedSurgeon(QStringLiteral("s3"), QStringLiteral("Jane Doe")),
        namedSurgeon(QStringLiteral("s4"), QStringLiteral("?")),
        namedSurgeon(QStringLiteral("s5"), QStringLiteral("Ann Marie O'Neil-Park")),
    };
    struct Case {
        const char *detected;
        const char *want; // "" for no match
    };
    const Case cases[] = {
        {"Dr. Jane Smith, MD", "s1"},          // 4: same tokens
        {"Dr. John Q. Smith", "s2"},           // 4: a one-letter initial is no token
        {"Dr. Jane Alice Smith", "s1"},        // 3: first and last
        {"Dr. Smith", "s1"},                   // 2: same last, the earlier surgeon wins the tie
        {"Dr. Peter Smith", "s1"},             // 2 beats the first-name-only 1
        {"Dr. Jane Roe", "s1"},                // 1: first token only, earlier wins
        {"Dr. Ann O'Neil-Park PA-C", "s5"},    // apostrophe and hyphen kept, degree removed
        {"Dr. Bob Jones", ""},
        {"Dr. ", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        const auto m = matchSurgeonByName(surgeons, QString::fromUtf8(c.detected));
        // No match is turned into an empty string, which compares equal to the "" in the table.
        EXPECT_EQ(m ? m->id : QString(), QString::fromUtf8(c.want)) << c.detected;
    }
    // The title, the one-letter initial and the degree are removed and the rest is lowercased,
    // leaving the last name alone.
    EXPECT_EQ(surgeonNameTokens(QStringLiteral("Dr. J. Smith, FAAOS")), QStringList{QStringLiteral("smith")});
}

// An exact name match is accepted directly; otherwise the share of the procedure's words found in
// the text must reach 0.6. "Total knee" covers 2 of 3 words of p1, about 0.67, and matches, while
// "knee" covers 1 of 3 and does not.
TEST(ImportMatch, ProcedureByName)
{
    // p2 and p5 have the same name, so the order of the list decides between them. In p4 "with" is
    // not counted, which leaves five words.
    const QList<db::Procedure> procedures = {
        namedProcedure(QStringLiteral("p1"), QStringLiteral("Total Knee Arthroplasty")),
        namedProcedure(QStringLiteral("p2"), QStringLiteral("ACL Reconstruction")),
        namedProcedure(QStringLiteral("p3"), QStringLiteral("Meniscectomy")),
        namedProcedure(QStringLiteral("p4"), QStringLiteral("Distal Radius ORIF with Volar Plate")),
        namedProcedure(QStringLiteral("p5"), QStringLiteral("ACL Reconstruction")),
    };
    struct Case {
        // Candidate texts in order of preference. The first one that finds a procedure decides,
        // even if a later text would match another exactly.
        QStringList texts;
        const char *want;
    };
    const Case cases[] = {
        {{QStringLiteral("  total knee ARTHROPLASTY ")}, "p1"},             // exact, case and blanks ignored
        {{QStringLiteral("Left total knee arthroplasties")}, "p1"},         // words, plural and side dropped
        {{QStringLiteral("arthroscopic partial meniscectomy")}, "p3"},      // one-word name: all of it
        {{QStringLiteral("ACL reconstruction")}, "p2"},                      // exact: the first in store order
        {{QStringLiteral("distal radius fracture")}, ""},                    // 2 of 5 words: below 0.6
        {{QStringLiteral("distal radius ORIF volar")}, "p4"},                // 4 of 5 words
        {{QStringLiteral("knee"), QStringLiteral("Total knee")}, "p1"},      // the first text yields nothing
        {{QStringLiteral("osteoarthritis of the knee"), QStringLiteral("ACL reconstruction")}, "p2"},
        {{QStringLiteral("Total Knee Arthroplasty"), QStringLiteral("ACL reconstruction")}, "p1"},
        {{QString(), QStringLiteral("--")}, ""},
    };
    for (const Case &c : cases) {
        // Texts without a usable word, such as an empty string or "--", must give no match instead
        // of fitting some name by accident.
        const auto m = matchProcedureByName(procedures, c.texts);
        EXPECT_EQ(m ? m->id : QString(), QString::fromUtf8(c.want)) << c.texts.join(QStringLiteral(" / ")).toStdString();
    }
}

} // namespace
