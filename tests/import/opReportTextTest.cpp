// Normalising, wrapped lines, sentences, rich-text lines, sections and the outline form.
#include "import/opReportPatterns.h"
#include "import/opReportPipeline.h"
#include "opReportTestUtil.h"

using namespace bc::opreport;

namespace {

// Feeds literal report text to the parsing functions and compares exact results, climbing from
// character clean-up and line joining, through sentences, rich-text lines and sections, to the
// outline reader. That reader either refuses a text or returns setup lines, draping lines and
// numbered steps. The tests share no state, so their order does not matter; one takes its input
// from a fixture file and the others carry it inline. Where an outline is expected, an ASSERT on
// the optional comes before it is dereferenced.
TEST(OpReportPatterns, EveryTableCompiles) { EXPECT_EQ(invalidPatterns(), QStringList()); }

TEST(Normalise, FoldsMarksSpacesAndBreaks)
{
    // Known look-alikes are folded to ASCII, but a character without a replacement is dropped, not
    // approximated: the last but one case loses both the accented e ("flexon") and the snowman,
    // and then the blank left at the end. The degree sign is the exception that survives. Line
    // breaks are unified first in kind and then in number, so four in a row come out as two, which
    // keeps a paragraph gap visible.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("a\u2013b\u2212c\u00ADd\u2010e"), "a-b-c-d-e"},
        {QStringLiteral("3\u00D74 cm"), "3x4 cm"},
        {QStringLiteral("\u2018q\u2019 \u201Cw\u201D 5\u2032"), "'q' \"w\" 5'"},
        {QStringLiteral("wait\u2026"), "wait..."},
        {QStringLiteral("a\u00A0b\u2003c\u3000d\u202Fe"), "a b c d e"},
        {QStringLiteral("5 \u00B5g"), "5 ug"},
        {"a\r\nb\rc", "a\nb\nc"},
        {"a \t\f b", "a b"},
        {"a  \n  b", "a\nb"},
        {"a\n\n\n\nb", "a\n\nb"},
        {QStringLiteral("30\u00B0 flex\u00E9on \u2603"), QStringLiteral("30\u00B0 flexon")},
        {"   x   ", "x"},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(normalizeReportText(input), expected) << input.toStdString();
}

TEST(Normalise, JoinsWrappedLines)
{
    // The length matters: at 45 characters this counts as a line that was wrapped, while the 23
    // characters of "Short line without stop" below do not.
    const QString longLine = "The patient was brought to the operating room"; // 45 characters, no stop
    // A join needs everything at once: a long line, no stop or comma at its end, and a lower-case
    // letter starting the very next line. The first two cases meet this, the second after its
    // blanks are trimmed; each later case breaks one condition and must come back unchanged.
    const std::pair<QString, QString> cases[] = {
        {longLine + "\nand placed supine.", longLine + " and placed supine."},
        {longLine + "   \n   and placed supine.", longLine + " and placed supine."},
        {"Short line without stop\nand more", "Short line without stop\nand more"},
        {longLine + ",\nand placed supine.", longLine + ",\nand placed supine."},
        {longLine + ".\nand placed supine.", longLine + ".\nand placed supine."},
        {longLine + "\nAnd placed supine.", longLine + "\nAnd placed supine."},
        {longLine + "\n\nand placed supine.", longLine + "\n\nand placed supine."},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(joinWrappedLines(input), expected) << input.toStdString();
}

TEST(Sentences, KeepTheirStopsAndSkipAbbreviations)
{
    // The stops in "No. 10" and "Dr. Lee" must not end a sentence, although a digit or a capital
    // follows them. The same followers do open a sentence elsewhere: "2 drains" starts with a
    // digit and "(see note)" with a bracket, so the abbreviation has to be recognised by the word
    // before the stop.
    EXPECT_EQ(reportSentences("The incision was made with a No. 10 blade. Dr. Lee closed the wound! 2 drains were placed? "
                              "(see note) was added."),
              (QStringList{"The incision was made with a No. 10 blade.", "Dr. Lee closed the wound!",
                           "2 drains were placed?", "(see note) was added."}));
    // Short pieces are dropped; each line is split on its own.
    EXPECT_EQ(reportSentences("Supine. The leg was prepped and draped.\nSecond line without any stop"),
              (QStringList{"The leg was prepped and draped.", "Second line without any stop"}));
    // Only the looser split breaks before a lower-case letter.
    const QString text = "The leg was prepped with betadine. then it was draped in stockinette.";
    // The default split keeps both sentences as one piece because "then" is in lower case.
    EXPECT_EQ(reportSentences(text).size(), 1);
    EXPECT_EQ(reportSentences(text, SentenceSplit::Loose),
              (QStringList{"The leg was prepped with betadine.", "then it was draped in stockinette."}));
    // The third argument keeps pieces that the default would drop as too short, as "Supine." was
    // above.
    EXPECT_EQ(reportSentences("Short. Also.", SentenceSplit::Strict, true), (QStringList{"Short.", "Also."}));
}

TEST(HtmlLines, CollapseDeduplicateAndEscape)
{
    // No lines, or nothing but blank ones, must give an empty string and not an empty div.
    EXPECT_EQ(toHtmlLines({}), "");
    EXPECT_EQ(toHtmlLines({"  ", ""}), "");
    // A single remaining line is returned bare; the div wrappers appear once there are two.
    // Escaping has to happen here because the result is markup, and a raw "<knee>" would be read
    // as a tag.
    EXPECT_EQ(toHtmlLines({"  Bump  under\n hip & <knee> "}), "Bump under hip &amp; &lt;knee&gt;");
    // Duplicates are compared without regard to case and the first spelling wins, so three lines
    // become two divs.
    EXPECT_EQ(toHtmlLines({"Supine.", "SUPINE.", "Bean bag used."}), "<div>Supine.</div><div>Bean bag used.</div>");
}

TEST(Sections, HeadersBodiesAndScore)
{
    // The two procedure headings lead to different keys: "PROCEDURE:" gives the title and
    // "DESCRIPTION OF PROCEDURE:" the body. Text before the first heading is filed under
    // "_preamble".
    const QString text = "OPERATIVE REPORT\n"
                         "PROCEDURE: Left knee arthroscopy\n"
                         "INDICATIONS: Locked knee.\n"
                         "POSITIONING: Supine with a post.\n"
                         "DESCRIPTION OF PROCEDURE:\n"
                         "The knee was injected.\n"
                         "Closure of the portals was done with nylon after irrigation of the entire joint and removal of debris.\n"
                         "CLOSURE: Nylon sutures were used for all of the portals after the instruments were removed from the joint.\n"
                         "Indications: also a loose body.";
    const ReportSections s = splitReportSections(text);
    EXPECT_EQ(s.value("_preamble"), "OPERATIVE REPORT");
    EXPECT_EQ(s.value("procedureTitle"), "Left knee arthroscopy");
    // A section met again is appended with a line break.
    EXPECT_EQ(s.value("indications"), "Locked knee.\nalso a loose body.");
    EXPECT_EQ(s.value("positioning"), "Supine with a post.");
    // Inside the procedure body a long lower-case "Closure of ..." line stays body text; the capitals heading does not.
    EXPECT_EQ(s.value("procedure"), "The knee was injected.\nClosure of the portals was done with nylon after irrigation "
                                    "of the entire joint and removal of debris.");
    // The closure body must also end at the second "Indications:" line, whose text goes back to
    // the section opened earlier.
    EXPECT_TRUE(s.value("closure").startsWith("Nylon sutures"));
    // The title and the preamble add nothing to the score, and the repeated indications heading is
    // counted once.
    EXPECT_EQ(s.structureScore, 4); // procedure, indications, positioning, closure
}

TEST(Sections, PreambleTurnsStrictAfterThreeLines)
{
    // Three plain lines come first so that the strict rule is in force when the fourth arrives.
    // That line begins with a heading word but runs on as prose, so it must stay in the preamble,
    // while the short "Position: supine" still opens a section.
    const QString text = "Line one of the story\nLine two of the story\nLine three of the story\n"
                         "Position the patient supine on the table with all bony prominences padded and protected well.\n"
                         "Position: supine";
    const ReportSections s = splitReportSections(text);
    EXPECT_TRUE(s.value("_preamble").endsWith("protected well."));
    EXPECT_EQ(s.value("positioning"), "supine");
    EXPECT_EQ(s.structureScore, 1);
}

TEST(Sections, NarrativeWithoutHeadersScoresZero)
{
    const ReportSections s = splitReportSections("The patient was brought in. The knee was scoped.\nAll went well.");
    EXPECT_EQ(s.structureScore, 0);
    // The whole text lands in the preamble, so a caller can tell a plain narrative by the score of
    // 0 without losing any of it.
    EXPECT_EQ(s.text.keys(), QStringList{"_preamble"});
}

TEST(Sections, BodyStopsAtTheNextHeading)
{
    // The body starts with what follows the colon on the heading's own line and runs on over
    // further lines until another heading.
    EXPECT_EQ(sectionBody("Pre text\nImplants: Plate; Screws\nmore screws\nINDICATIONS: x", rx(Rx::ImplantsHeader)),
              "Plate; Screws\nmore screws");
    // The closing heading may carry extra words before its colon, as "Postoperative plan is
    // below:" does. "Hardware" is accepted by the same pattern as "Implants".
    EXPECT_EQ(sectionBody("Hardware: Nail\nPostoperative plan is below: rest", rx(Rx::ImplantsHeader)), "Nail");
    EXPECT_EQ(sectionBody("No header here", rx(Rx::ImplantsHeader)), "");
    // Capital headings are left out with or without a colon, lines are trimmed, and the two-letter
    // "ok" is too short to keep.
    EXPECT_EQ(sectionLines("SETUP NOTES\n  Bump under hip  \nok\nARM BOARD:\nArm on board"),
              (QStringList{"Bump under hip", "Arm on board"}));
}

TEST(Outline, ReadsTheFixtureOutline)
{
    const auto form = parseOutline(bc::test::importFixture("orif_outline.txt"));
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->setupLines, (QStringList{"Supine, arm on a radiolucent hand table", "Nonsterile tourniquet on the upper arm",
                                             "Mini C-arm from the foot of the bed"}));
    EXPECT_EQ(form->drapingLines, (QStringList{"ChloraPrep to the elbow", "Extremity drape"}));
    // Collecting the texts first lets one comparison show the whole sequence when a step is
    // missing or out of place.
    QStringList texts;
    for (const auto &s : form->steps)
        texts << s.step_text;
    // The document's title stays as the first step, and section headings become steps of their
    // own, in capitals between dashes. Setup and draping lines checked above must not turn up here
    // again.
    EXPECT_EQ(texts, (QStringList{
                         "Distal radius ORIF  preference outline",
                         QStringLiteral("\u2014 APPROACH \u2014"),
                         "FCR approach, 8 cm incision over the FCR tendon",
                         "Incise the FCR sheath and retract the tendon ulnarly",
                         "Release the pronator quadratus from the radial border",
                         QStringLiteral("\u2014 REDUCTION AND FIXATION \u2014"),
                         "Reduce with traction and volar translation",
                         "Provisional K-wires through the radial styloid",
                         "Acumed Acu-Loc 2 volar plate, standard width",
                         "Check on fluoroscopy: caution, avoid dorsal screw prominence",
                         QStringLiteral("\u2014 CLOSURE \u2014"),
                         "Repair the pronator over the plate",
                         "3-0 nylon for the skin",
                     }));
    // Numbered children become the comment; headings are highlighted; cautions are critical.
    EXPECT_EQ(form->steps[8].comment, "1. Place the plate distal enough to support the lunate facet 2. Lock the distal row "
                                      "with 2.3 mm pegs");
    // Index 1 is the APPROACH heading; index 9 is the fluoroscopy check, whose text contains
    // "caution".
    EXPECT_EQ(form->steps[1].is_highlighted, 1);
    EXPECT_EQ(form->steps[9].is_critical, 1);
    // Numbers start at 1 and headings take one too, so the thirteen steps run from 1 to 13 without
    // gaps.
    for (int i = 0; i < form->steps.size(); ++i)
        EXPECT_EQ(form->steps[i].step_number, i + 1);
}

TEST(Outline, NodeShapes)
{
    // Indentation alone tells parent from child here. "Instruments:" and "Wound care" both have
    // two leaf children, yet the one ending in a colon becomes a heading with separate steps and
    // the other is joined into one line.
    const QString text = "Prep:\n"
                         "  Betadine scrub of the whole limb\n"
                         "Exposure\n"
                         "  Skin incision\n"
                         "Instruments:\n"
                         "  Retractor\n"
                         "  Rongeur\n"
                         "Landmarks\n"
                         "  Identify the nerve\n"
                         "    Protect it\n"
                         "Wound care\n"
                         "  Irrigate\n"
                         "  Close in layers\n";
    const auto form = parseOutline(text);
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->setupLines, QStringList{"Betadine scrub of the whole limb"}); // a setup heading
    // The rules apply again at each level: "Landmarks" cannot take its child as a comment because
    // that child has a child itself, but "Identify the nerve" can take "Protect it".
    const QList<std::pair<QString, QString>> expected = {
        {"Exposure", "Skin incision"},                        // one leaf child: the comment
        {QStringLiteral("\u2014 INSTRUMENTS \u2014"), ""},     // a heading, then its children
        {"Retractor", ""},
        {"Rongeur", ""},
        {"Landmarks", ""},                                    // otherwise: the node, then its children in turn
        {"Identify the nerve", "Protect it"},
        {"Wound care: Irrigate, Close in layers", ""},        // several leaves, joined
    };
    // The loop below indexes both lists together, so a difference in length has to end the test
    // here.
    ASSERT_EQ(form->steps.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(form->steps[i].step_text, expected[i].first);
        EXPECT_EQ(form->steps[i].comment, expected[i].second);
    }
    EXPECT_EQ(form->steps[1].is_highlighted, 1);
}

TEST(Outline, OpeningStepsMoveToSetupAndDraping)
{
    // No headings mark the setup here, so the opening steps are sorted by their own wording. A
    // step about prepping goes to draping, whereas the lines under a "Prep:" heading in NodeShapes
    // went to setup.
    const QString text = "Supine on the table\n"
                         "  Bump under hip\n"
                         "Prep with chloraprep to the thigh\n"
                         "Incise over the tubercle\n"
                         "  Skin and fascia\n"
                         "  Protect the nerve\n"
                         "Expose the tendon\n";
    const auto form = parseOutline(text);
    ASSERT_TRUE(form.has_value());
    // A setup line has no comment field, so the child that would have been the comment is folded
    // in with brackets.
    EXPECT_EQ(form->setupLines, QStringList{"Supine on the table (Bump under hip)"});
    EXPECT_EQ(form->drapingLines, QStringList{"Prep with chloraprep to the thigh"});
    ASSERT_EQ(form->steps.size(), 2);
    EXPECT_EQ(form->steps[0].step_text, "Incise over the tubercle: Skin and fascia, Protect the nerve");
    // Numbering is done after the two opening steps have moved out, so the incision is 1 and not
    // 3.
    EXPECT_EQ(form->steps[0].step_number, 1);
    EXPECT_EQ(form->steps[1].step_text, "Expose the tendon");
}

TEST(Outline, PlainProseIsNoOutline)
{
    // Four lines at one level, each a full sentence, have no structure to read, so the caller gets
    // an empty optional and not four steps.
    EXPECT_FALSE(parseOutline("The patient was placed supine.\nThe knee was prepped.\nAn incision was made.\nClosed.")
                     .has_value());
    // Deep enough but one item too long.
    EXPECT_FALSE(parseOutline("A\n  b\n  c\n  " + QString(601, u'd')).has_value());
}

TEST(Outline, OnlySetupHeadingsCountWithoutSteps)
{
    // Lines under a draping heading alone do not make an outline; under a setup heading they do.
    const QString drapingOnly = "Draping:\n  Chloraprep\n  Extremity drape\n  Ioban\nCodes:\n  27447\n";
    EXPECT_FALSE(parseOutline(drapingOnly).has_value());
    const QString setupOnly = "Setup:\n  Bean bag\n  Axillary roll\n  Arm board\nCodes:\n  27447\n";
    const auto form = parseOutline(setupOnly);
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->setupLines, (QStringList{"Bean bag", "Axillary roll", "Arm board"}));
    // The "Codes:" block must not leak into the steps, or the outline would seem to have one.
    EXPECT_TRUE(form->steps.isEmpty());
}

} // namespace
