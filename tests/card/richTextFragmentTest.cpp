// The stored fragment through the editor's document and back, the formatting commands, and paste.
#include "card/richTextFragment.h"
#include "card/ui/richTextArea.h"
#include "text/sanitizeHtml.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace bc::card;

// A new document is built for each call, so the second trip in the test below starts from the text
// alone and can't lean on formats left over from the first.
QString roundTrip(const QString &html)
{
    SafeTextDocument doc;
    readFragment(doc, html);
    return writeFragment(doc);
}

// The fields are plain UTF-8 pointers, so the table can be a constant and the test converts them
// to QString itself.
struct TripCase {
    const char *name;
    const char *in;
    const char *out; // nullptr: comes back unchanged
};

class FragmentRoundTrip : public ::testing::TestWithParam<TripCase> {};

// Each case is held to three rules. The stored form must match, writing it again must be stable,
// and the sanitizer must find nothing to remove from it. The last two run on the output of the
// first trip, so they also hold for inputs that are rewritten on the way in.
TEST_P(FragmentRoundTrip, ComesBackInTheStoredForm)
{
    const TripCase &c = GetParam();
    const QString in = QString::fromUtf8(c.in);
    const QString expected = c.out ? QString::fromUtf8(c.out) : in;
    const QString once = roundTrip(in);
    EXPECT_EQ(once.toStdString(), expected.toStdString());
    EXPECT_EQ(roundTrip(once).toStdString(), once.toStdString()) << "a second trip changes nothing";
    EXPECT_EQ(bc::text::sanitizeHtml(once).toStdString(), once.toStdString()) << "the writer stays inside the allow-list";
}

// Where the third field differs, the input is normalised. For example, rgb(220, 38, 38) becomes
// #dc2626 because 220 is hex dc and 38 is hex 26, and 12.0pt becomes 16px because 12 × 96 / 72 =
// 16. Nested inline tags keep their order, nested divs become one level, and list items come back
// as div lines.
const TripCase kTrips[] = {
    {"empty", "", nullptr},
    {"plain", "Supine, arms out", nullptr},
    {"bold", "<b>b</b>", nullptr},
    {"italic", "<i>i</i>", nullptr},
    {"underline", "<u>u</u>", nullptr},
    {"strongAndEm", "<strong>s</strong><em>e</em>", "<b>s</b><i>e</i>"},
    {"styledSpans", "<span style=\"font-weight: bold\">b</span><span style=\"font-style: italic\">i</span>"
                    "<span style=\"text-decoration: underline\">u</span>", "<b>b</b><i>i</i><u>u</u>"},
    {"fontColour", "<font color=\"#dc2626\">red</font>", nullptr},
    {"spanColour", "<span style=\"color: #2563eb\">blue</span>", nullptr},
    {"rgbColour", "<span style=\"color: rgb(220, 38, 38);\">red</span>", "<span style=\"color: #dc2626\">red</span>"},
    {"background", "<span style=\"background-color: #fef08a\">hi</span>", nullptr},
    {"transparentBackground", "<span style=\"background-color: transparent\">x</span>", "x"},
    {"fontSizeOnFont", "<font style=\"font-size: 18px\">big</font>", nullptr},
    {"fontSizeOnSpan", "<span style=\"font-size: 17px\">L</span>", nullptr},
    {"fontFamily", "<span style=\"font-family: &quot;Times New Roman&quot;, serif\">T</span>", nullptr},
    {"familyWithMarkupCharacters", "<span style=\"font-family: &quot;A&amp;B <x>&quot;, serif\">t</span>", nullptr},
    {"nestedKeepsItsOrder", "<i>a<b>b</b></i>c", nullptr},
    {"nestedThree", "<b>a<font color=\"#15803d\">b<span style=\"background-color: #fef08a\">c</span></font></b>", nullptr},
    {"divLines", "a<div>b</div><div><br></div><div>c</div>", nullptr},
    {"paragraphs", "<p>a</p><p>b</p>", nullptr},
    {"emptyParagraph", "<p><br></p>", nullptr},
    {"lineBreaks", "a<br>b<br><br>", nullptr},
    {"trailingBreakOnlyHoldsTheLine", "<div>a<br></div>", "<div>a</div>"},
    {"leadingEmptyLine", "<br><div>x</div>", nullptr},
    {"nestedDivsFlatten", "<div><div>a</div></div>", "<div>a</div>"},
    {"literalTab", "a\tb", nullptr},
    {"tabSpanClass", "a<span class=\"Apple-tab-span\" style=\"white-space:pre\">\t</span>b", "a\tb"},
    {"tabOnlySpan", "<b>x<span>\t</span>y</b>", "<b>x\ty</b>"},
    {"spacesThatWouldFold", "a  b &nbsp; c", "a b &nbsp; c"},
    {"entities", "&lt;tag&gt; &amp; more", nullptr},
    {"scriptsNeverArrive", "<b>ok</b><script>x()</script><img src=x onerror=y()>", "<b>ok</b>"},
    {"styleBlockNeverRestyles", "<style>b { color: red }</style><b>bold</b> plain", "<b>bold</b> plain"},
    {"wordPaste",
     "<html><head><style>p.MsoNormal{font-family:Calibri}</style></head><body>\n"
     "<p class=MsoNormal style='margin:0in;mso-line-height-rule:exactly'><b><span style='font-size:12.0pt;"
     "color:#C00000;mso-bidi-font-family:Arial'>Warning</span></b><span style='mso-spacerun:yes'> </span>text<o:p></o:p></p>\n"
     "<p class=MsoNormal>second</p></body></html>",
     "<p><b><span style=\"font-size: 16px\"><span style=\"color: #c00000\">Warning</span></span></b> text</p><p>second</p>"},
    {"browserPaste",
     "<meta charset='utf-8'><span style=\"color: rgb(34, 34, 34); font-family: Arial, sans-serif; font-size: 14px; "
     "letter-spacing: 1px; float: left\">web</span><ul><li>one</li><li>two</li></ul>",
     "<span style=\"color: #222222\"><span style=\"font-family: Arial, sans-serif\"><span style=\"font-size: 14px\">web"
     "</span></span></span><div>one</div><div>two</div>"},
};

// The case name becomes the end of the test's name, so it must be unique in the table and use only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(RichText, FragmentRoundTrip, ::testing::ValuesIn(kTrips),
                         [](const auto &info) { return std::string(info.param.name); });

// The writer that keeps each line's markup must give what a full write gives after every kind of edit,
// including edits that split, join, restyle or undo lines it has already written.
TEST(FragmentWriterTest, MatchesAFullWriteAfterEveryEdit)
{
    SafeTextDocument doc;
    // The fragment has three lines with bold, a tab, a colour and a highlight, so the edits below
    // can cross both format and line boundaries.
    readFragment(doc, QStringLiteral("<div><b>Step 1</b>\tposition the <font color=\"#dc2626\">arm</font></div>"
                                     "<div>check <span style=\"background-color: #fef08a\">pads</span></div><div>close</div>"));
    // One writer lives through all the edits. A new one per edit would have no kept lines and
    // would prove nothing about them.
    FragmentWriter writer(&doc);
    // Positions count characters of the text as it stands when the edit runs, not characters of
    // the markup.
    const auto at = [&doc](int pos) {
        QTextCursor c(&doc);
        c.setPosition(pos);
        return c;
    };
    // The anchor stays at the first position and the cursor ends at the second, which makes a
    // selection of the characters between them.
    const auto range = [&doc](int from, int to) {
        QTextCursor c(&doc);
        c.setPosition(from);
        c.setPosition(to, QTextCursor::KeepAnchor);
        return c;
    };
    // The edit is held as a function, so its positions are worked out when it runs, after the
    // earlier edits have changed the text.
    struct Edit {
        const char *name;
        std::function<void()> run;
    };
    // The order matters, since each edit works on what the one before left. "Step 1" becomes
    // "Stexp 1", then "S<&>texp 1", so the split at 8 falls just before the space.
    // characterCount() includes the final paragraph separator, so characterCount() - 1 is the last
    // valid position, and - 3 stops two characters short of the end.
    const std::vector<Edit> edits = {
        {"type inside a styled run", [&] { at(3).insertText(QStringLiteral("x")); }},
        {"type markup characters", [&] { at(1).insertText(QStringLiteral("<&>")); }},
        {"split a line", [&] { at(8).insertBlock(); }},
        {"join two lines", [&] { auto c = at(doc.findBlockByNumber(1).position()); c.deletePreviousChar(); }},
        {"bold a range across lines", [&] { auto c = range(2, doc.characterCount() - 3); toggleBold(c); }},
        {"highlight a range", [&] { auto c = range(4, 9); applyHighlight(c, QColor(QStringLiteral("#fef08a"))); }},
        {"remove the highlight", [&] { auto c = range(0, doc.characterCount() - 1); applyHighlight(c, std::nullopt); }},
        {"size in the last line", [&] { auto c = range(doc.lastBlock().position(), doc.lastBlock().position() + 3); applyFontSize(c, 17, MarkupForm::Span); }},
        {"undo", [&] { doc.undo(); }},
        {"undo again", [&] { doc.undo(); }},
        {"redo", [&] { doc.redo(); }},
        {"paste foreign markup", [&] { auto c = at(2); insertFragment(c, QStringLiteral("<p style=\"color:red\">a<br>b</p>")); }},
        {"delete everything", [&] { auto c = range(0, doc.characterCount() - 1); c.removeSelectedText(); }},
        {"type into the empty field", [&] { at(0).insertText(QStringLiteral("new\tline")); }},
    };
    // This first comparison also makes the writer produce every line once, so the edits that
    // follow meet lines already written.
    EXPECT_EQ(writer.fragment().toStdString(), writeFragment(doc).toStdString());
    for (const Edit &e : edits) {
        e.run();
        // Comparing after each edit, not once at the end, ties a stale line to the edit that
        // caused it, and a later edit can't hide it.
        EXPECT_EQ(writer.fragment().toStdString(), writeFragment(doc).toStdString()) << e.name;
    }
    // Here the whole content is read in anew instead of edited, so forgetAll() is called before
    // the writer is asked again.
    readFragment(doc, QStringLiteral("<div>replaced</div>"));
    writer.forgetAll();
    EXPECT_EQ(writer.fragment().toStdString(), writeFragment(doc).toStdString()) << "content replaced";
}

// A br stays inside its block, while a div starts a new one, so this input gives two blocks and
// not three.
TEST(RichTextFragment, ReadsLinesTabsAndBreaksIntoTheDocument)
{
    SafeTextDocument doc;
    readFragment(doc, QStringLiteral("a\tb<br>c<div>d</div>"));
    // This is an ASSERT because the checks below take the first and last block as two different
    // lines.
    ASSERT_EQ(doc.blockCount(), 2);
    // U+2028 is the line separator Qt uses for a soft break within a block.
    EXPECT_EQ(doc.firstBlock().text(), QStringLiteral("a\tb") + QChar(0x2028) + QStringLiteral("c"));
    EXPECT_EQ(doc.lastBlock().text(), QStringLiteral("d"));
    EXPECT_EQ(doc.firstBlock().blockFormat().topMargin(), 0);
}

// Both a br and the end of a block give one newline. The empty paragraph still counts as a line,
// so "two" and "four" end up with a blank line between them.
TEST(RichTextFragment, PlainTextKeepsLinesAndDropsTags)
{
    EXPECT_EQ(fragmentToPlainText(QStringLiteral("<b>Supine</b>&nbsp;pads<br>arm&amp;hand<div>two</div><p><br></p><p>four</p>")),
              QStringLiteral("Supine pads\narm&hand\ntwo\n\nfour"));
    // The text inside a script goes as well as its tags, which leaves an empty string.
    EXPECT_EQ(fragmentToPlainText(QStringLiteral("<script>x</script>")), QString());
}

// Selects text in a document read from html.
struct Edited {
    // The document must be declared before the cursor, because the cursor is built from its
    // address and must be destroyed first.
    SafeTextDocument doc;
    QTextCursor cursor{&doc};
    Edited(const QString &html, int from, int to)
    {
        // The content has to be read before the positions are set, since they refer to the
        // characters of the loaded text.
        readFragment(doc, html);
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
    }
    std::string html() const { return writeFragment(doc).toStdString(); }
};

// Each block starts from its own document, so formats can't carry over from one group of commands
// to the next.
TEST(RichTextCommands, WriteTheMarkupTheWidgetsProduce)
{
    {
        Edited e(QStringLiteral("one two"), 0, 3);
        toggleBold(e.cursor);
        EXPECT_EQ(e.html(), "<b>one</b> two");
        toggleBold(e.cursor);
        EXPECT_EQ(e.html(), "one two") << "bold toggles off over an all-bold selection";
    }
    {
        // Characters 4 to 7 are "two", so the unselected "one " must come back without any markup.
        Edited e(QStringLiteral("one two"), 4, 7);
        applyFontSize(e.cursor, 18, MarkupForm::Font);
        applyTextColour(e.cursor, QColor(QStringLiteral("#dc2626")), MarkupForm::Font);
        EXPECT_EQ(e.html(), "one <font style=\"font-size: 18px\"><font color=\"#dc2626\">two</font></font>");
    }
    {
        // The nesting doesn't follow the order of the calls. The size is applied before the
        // family, yet the family is written outermost, then the size, then the colour.
        Edited e(QStringLiteral("one two"), 0, 7);
        applyFontSize(e.cursor, 21, MarkupForm::Span);
        applyFontFamily(e.cursor, QStringLiteral("Georgia, serif"));
        applyTextColour(e.cursor, QColor(QStringLiteral("#7c3aed")), MarkupForm::Span);
        EXPECT_EQ(e.html(), "<span style=\"font-family: Georgia, serif\"><span style=\"font-size: 21px\">"
                            "<span style=\"color: #7c3aed\">one two</span></span></span>");
        // The family "inherit" takes the family span away and leaves size and colour as they were.
        applyFontFamily(e.cursor, QStringLiteral("inherit"));
        EXPECT_EQ(e.html(), "<span style=\"font-size: 21px\"><span style=\"color: #7c3aed\">one two</span></span>");
    }
    {
        // The selection of 11 characters covers the highlighted "marked" and the plain " rest", so
        // clearing must cope with a range that is only partly highlighted.
        Edited e(QStringLiteral("<span style=\"background-color: #fef08a\">marked</span> rest"), 0, 11);
        applyHighlight(e.cursor, std::nullopt);
        EXPECT_EQ(e.html(), "marked rest");
        applyHighlight(e.cursor, QColor(QStringLiteral("#bae6fd")));
        EXPECT_EQ(e.html(), "<span style=\"background-color: #bae6fd\">marked rest</span>");
    }
}

TEST(RichTextPaste, ForeignMarkupKeepsOnlyItsAllowedFormattingAndLeavesTheRestAlone)
{
    SafeTextDocument doc;
    readFragment(doc, QStringLiteral("<b>keep</b> tail"));
    QTextCursor c(&doc);
    c.setPosition(5); // after "keep "
    // The style rule matches every element. If it took effect, "keep" would lose its bold and the
    // text would turn red. The margin and the click handler must go too, while the font size
    // stays.
    insertFragment(c, QStringLiteral("<style>* { color: red; font-weight: normal }</style>"
                                     "<span style=\"font-size: 14px; margin-left: 3em\" onclick=\"x()\">pasted</span> "));
    EXPECT_EQ(writeFragment(doc).toStdString(), "<b>keep</b> <span style=\"font-size: 14px\">pasted</span> tail");
}

TEST(SafeTextDocumentTest, NeverLoadsFilesOrRemoteResources)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pic.png"));
    // The picture must really exist on disk, or the control below could not show that a plain
    // document loads it.
    QImage(4, 4, QImage::Format_RGB32).save(path);
    const QUrl url = QUrl::fromLocalFile(path);
    const QString html = QStringLiteral("<img src=\"%1\"><img src=\"http://127.0.0.1:9/x.png\">").arg(url.toString());
    QTextDocument plain;
    plain.setHtml(html);
    ASSERT_TRUE(plain.resource(QTextDocument::ImageResource, url).isValid()) << "control: a plain document reads the file";
    SafeTextDocument safe;
    safe.setHtml(html);
    // Refused addresses answer with the empty stand-in picture (so Qt does not read the name itself).
    EXPECT_EQ(safe.resource(QTextDocument::ImageResource, url).value<QImage>().size(), QSize(1, 1));
    EXPECT_EQ(safe.resource(QTextDocument::ImageResource, QUrl(QStringLiteral("http://127.0.0.1:9/x.png"))).value<QImage>().size(),
              QSize(1, 1));
}

// The pointer and the expected top-left corner are both in window coordinates.
struct PlacementCase {
    QPoint pointer;
    QSize window;
    QPoint expected;
};

TEST(FormatPopover, StaysInsideTheWindow)
{
    // The popover normally sits 4 right of and 4 below the pointer. Its left edge is capped at the
    // width minus 278, so 1200 gives 922. Below needs 240 free: 800 - 557 - 4 is 239, so it goes
    // above, at 557 - 244 = 313. For a pointer at 150 that would be -94, which is held at 8.
    const PlacementCase cases[] = {
        {{100, 100}, {1200, 800}, {104, 104}},  // room right and below
        {{1100, 100}, {1200, 800}, {922, 104}}, // near the right edge: width − 278
        {{100, 556}, {1200, 800}, {104, 560}},  // exactly 240 left below
        {{100, 557}, {1200, 800}, {104, 313}},  // 239 left below: above the pointer
        {{100, 600}, {1200, 620}, {104, 356}},
        {{10, 150}, {300, 300}, {14, 8}},       // above would leave the window: held at 8
        {{1195, 795}, {1200, 800}, {922, 551}}, // bottom-right corner
    };
    for (const PlacementCase &c : cases)
        EXPECT_EQ(formatPopoverPosition(c.pointer, c.window), c.expected)
            << c.pointer.x() << "," << c.pointer.y() << " in " << c.window.width() << "x" << c.window.height();
}

} // namespace
