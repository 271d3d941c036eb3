// Documents: Word packages converted to HTML (and hostile ones refused), pieces, pages and text
// offsets, PDFs opened first in the bounded check process, annotation anchors and preferences.
#include "documentFixtures.h"

#include "media/docxConverter.h"
#include "media/docxPaging.h"
#include "media/documentAnnotations.h"
#include "media/documentFind.h"
#include "media/pdfCheck.h"
#include "media/pdfRenderer.h"
#include "media/pageImageCache.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocument>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::media;

namespace {

// The tests compare this message whole, en dash included, so rewording it in the converter means
// changing it here too.
const QString kLegacyUnreadable = QStringLiteral("This Word 97–2003 file could not be read.");

// Converts with the default limits. A refusal is recorded as a test failure with the converter's
// own reason, and the empty string returned then lets the caller's checks run on instead of
// reading an absent value.
QString html(const QByteArray &docx)
{
    const WordHtml out = convertDocxToHtml(docx);
    EXPECT_TRUE(out.html.has_value()) << out.error.toStdString();
    return out.html.value_or(QString());
}

} // namespace

TEST(DocxConverter, MapsHeadingsRunsListsTablesAndBreaks)
{
    // The second argument of listItem picks the list: 1 comes out as bullets and 2 as numbers.
    // Going from 1 to 2 with nothing in between must close the first list and open another.
    const QString body =
        test::para(QStringLiteral("Approach"), QStringLiteral("Heading1")) +
        QStringLiteral("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Bold</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\"> lean</w:t></w:r>"
                       "<w:r><w:tab/><w:t>after tab</w:t><w:br/><w:t>next line</w:t></w:r></w:p>") +
        test::listItem(QStringLiteral("one"), 1) + test::listItem(QStringLiteral("two"), 1) +
        test::listItem(QStringLiteral("first"), 2) +
        QStringLiteral("<w:tbl><w:tr><w:trPr><w:tblHeader/></w:trPr><w:tc><w:p><w:r><w:t>Head</w:t></w:r></w:p></w:tc></w:tr>"
                       "<w:tr><w:tc><w:p><w:r><w:t>Cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>") +
        QStringLiteral("<w:p></w:p>") + test::para(QStringLiteral("a < b & c"));
    const QString out = html(test::makeDocx(body));
    EXPECT_TRUE(out.contains(QStringLiteral("<h1>Approach</h1>"))) << out.toStdString();
    // A run without formatting gets no tag of its own, the preserved space stays inside the em,
    // the tab survives as a tab character and the break turns into a br.
    EXPECT_TRUE(out.contains(QStringLiteral("<strong>Bold</strong><em> lean</em>\tafter tab<br>next line"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("<ul><li>one</li><li>two</li></ul><ol><li>first</li></ol>"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("<th>Head</th>"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("<td>Cell</td>"))) << out.toStdString();
    // The body holds one paragraph without runs, which must not come out as a bare pair of tags.
    EXPECT_FALSE(out.contains(QStringLiteral("<p></p>")));
    EXPECT_TRUE(out.contains(QStringLiteral("a &lt; b &amp; c"))) << out.toStdString();
}

TEST(DocxConverter, KeepsOnlyWebLinksAndPackagePictures)
{
    const QByteArray png = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmCC");
    // One web link, two links with other schemes, one picture inside the package, one picture on a
    // server, and one whose path climbs above the package root. Only the first and the fourth may
    // leave a link or an image behind.
    const QByteArray rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rWeb\" Target=\"https://example.org/paper\" TargetMode=\"External\"/>"
        "<Relationship Id=\"rScript\" Target=\"javascript:alert(1)\" TargetMode=\"External\"/>"
        "<Relationship Id=\"rFile\" Target=\"file:///etc/passwd\" TargetMode=\"External\"/>"
        "<Relationship Id=\"rPic\" Target=\"media/image1.png\"/>"
        "<Relationship Id=\"rFar\" Target=\"http://127.0.0.1:9/x.png\" TargetMode=\"External\"/>"
        "<Relationship Id=\"rUp\" Target=\"../../secret.png\"/></Relationships>";
    auto link = [](const char *id, const char *text) {
        return QStringLiteral("<w:p><w:hyperlink r:id=\"%1\"><w:r><w:t>%2</w:t></w:r></w:hyperlink></w:p>").arg(QLatin1String(id), QLatin1String(text));
    };
    auto pic = [](const char *id) { return QStringLiteral("<w:p><w:r><w:drawing><a:blip r:embed=\"%1\"/></w:drawing></w:r></w:p>").arg(QLatin1String(id)); };
    const QString out = html(test::makeDocx(link("rWeb", "web") + link("rScript", "script") + link("rFile", "file") + pic("rPic") + pic("rFar") + pic("rUp"),
                                            {{QStringLiteral("word/_rels/document.xml.rels"), rels},
                                             {QStringLiteral("word/media/image1.png"), png}}));
    EXPECT_TRUE(out.contains(QStringLiteral("<a href=\"https://example.org/paper\">web</a>"))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("javascript")));
    EXPECT_FALSE(out.contains(QStringLiteral("file:")));
    // A refused link loses its target but not its words, so the text of the document stays
    // complete.
    EXPECT_TRUE(out.contains(QStringLiteral("<p>script</p>")));
    // Three pictures are asked for and one is kept: media/image1.png is resolved from the word
    // folder, which gives the entry word/media/image1.png.
    EXPECT_EQ(out.count(QStringLiteral("<img")), 1) << out.toStdString();
    // The picture travels inside the HTML as data, so showing the page needs neither a file nor
    // the network.
    EXPECT_TRUE(out.contains(QStringLiteral("src=\"data:image/png;base64,")));
    EXPECT_FALSE(out.contains(QStringLiteral("127.0.0.1")));
}

TEST(DocxConverter, RefusesHostilePackages)
{
    DocxLimits small;
    // Twenty junk entries already exceed ten, whatever else the package holds. Only the case named
    // "too many entries" uses these limits; the others run with the defaults.
    small.maxEntries = 10;
    QList<QPair<QString, QByteArray>> many;
    for (int i = 0; i < 20; ++i)
        many << QPair<QString, QByteArray>(QStringLiteral("junk/%1").arg(i), QByteArray("x"));
    const QByteArray good = test::makeDocx(test::para(QStringLiteral("fine")));
    struct Case {
        const char *what;
        QByteArray bytes;
        DocxLimits limits;
    };
    const QList<Case> cases = {
        {"not a zip", QByteArray("plain text, not a package"), {}},
        {"truncated", good.left(good.size() / 2), {}},
        {"no document part", test::makeZip({{QStringLiteral("word/other.xml"), QByteArray("<x/>")}}), {}},
        // 64 MiB of zeros packs into a few dozen KiB.
        {"zip bomb", test::makeZip({{QStringLiteral("word/document.xml"), QByteArray(64 * 1024 * 1024, '\0')}}), {}},
        {"too many entries", test::makeDocx(test::para(QStringLiteral("x")), many), small},
        {"a DTD", test::makeZip({{QStringLiteral("word/document.xml"),
                                  QByteArray("<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"boom\">]><d>&e;</d>")}}), {}},
        {"broken XML", test::makeZip({{QStringLiteral("word/document.xml"), QByteArray("<w:document><w:body><w:p>")}}), {}},
    };
    for (const Case &c : cases) {
        const WordHtml out = convertDocxToHtml(c.bytes, c.limits);
        // A refusal has two halves, no HTML and a reason that can be shown, and each case must
        // give both.
        EXPECT_FALSE(out.html.has_value()) << c.what;
        EXPECT_FALSE(out.error.isEmpty()) << c.what;
    }
    // The bomb is refused by its size, before it is unpacked.
    EXPECT_EQ(convertDocxToHtml(cases[3].bytes).error, QStringLiteral("The document is too large to open."));
}

// The deepest nesting of tables in HTML.
int tableNesting(const QString &html)
{
    // Follows the tags with a running depth: two tables, one inside the other, take it through 1,
    // 2, 1, 0 and the answer is 2. Two tables side by side give 1.
    int depth = 0, deepest = 0;
    // Jumping from one angle bracket to the next is enough, because the converter escapes those
    // that belong to the text.
    for (qsizetype i = html.indexOf(u'<'); i >= 0; i = html.indexOf(u'<', i + 1)) {
        // The closing bracket is left out of the comparison so that a table tag with attributes
        // counts too.
        if (QStringView(html).mid(i, 6) == QLatin1String("<table"))
            deepest = std::max(deepest, ++depth);
        else if (QStringView(html).mid(i, 8) == QLatin1String("</table>"))
            --depth;
    }
    return deepest;
}

TEST(DocxConverter, TablesNestedPastTheLimitBecomeLinesAndEndlessNestingIsRefused)
{
    // Eight levels: the limit, chosen because layout time doubles per level (a table eight deep
    // lays out in milliseconds, twenty deep in most of a minute) while real documents rarely nest
    // more than two or three.
    const int limit = DocxLimits{}.maxTableDepth;
    // The expectations below are written out for eight levels (L8 as the first line, 9 as the
    // first flattened level), so a changed default has to stop the test here.
    ASSERT_EQ(limit, 8);
    const QString seven = html(test::makeDocx(test::nestedTables(7)));
    EXPECT_EQ(tableNesting(seven), 7);

    // Twenty levels open with the deeper tables' paragraphs as lines of the eighth level's cell, in
    // order, so the text (which annotation offsets count in) is what the nested tables held.
    const QString twenty = html(test::makeDocx(test::nestedTables(20)));
    EXPECT_EQ(tableNesting(twenty), limit);
    // Two forms of the same content: text becomes L1L2…L20, as the annotation offsets see it, and
    // lines becomes L8, L9 and so on to L20 with a br between them, as the innermost cell holds
    // it.
    QString text, lines = QStringLiteral("L8");
    for (int k = 1; k <= 20; ++k)
        text += QStringLiteral("L%1").arg(k);
    for (int k = 9; k <= 20; ++k)
        lines += QStringLiteral("<br>L%1").arg(k);
    // A br adds no character to the text content, which is why flattening the deeper tables leaves
    // the offsets as they were.
    EXPECT_EQ(htmlTextContent(twenty), text);
    EXPECT_TRUE(twenty.contains(QStringLiteral("<td>") + lines + QStringLiteral("</td>"))) << twenty.toStdString();
    const WordLayoutResult paged = layoutWordDocument(twenty);
    ASSERT_TRUE(paged.layout) << paged.error.toStdString();
    EXPECT_EQ(paged.layout->pages.size(), 1);
    // The layout has to arrive at the same text as htmlTextContent, or offsets taken from one
    // would point to the wrong place in the other.
    EXPECT_EQ(paged.layout->text, text);

    // Twenty thousand levels are refused as soon as the nesting passes the limit, without recursing.
    const WordHtml endless = convertDocxToHtml(test::makeDocx(test::nestedTables(20000)));
    EXPECT_FALSE(endless.html.has_value());
    // The message differs from the one for size, which shows that the depth check refused the file
    // and not another limit.
    EXPECT_EQ(endless.error, QStringLiteral("The document is nested too deeply to open."));
}

TEST(DocxConverter, TablesPastTheirLayoutWeightAreRefused)
{
    // A cell weighs 1, and 1 more per 64 characters it holds (a line counting 16), doubled per level
    // of nesting.
    DocxLimits limits;
    // Both limits are inclusive, as the cases show: a table of exactly 100 opens and so does a
    // document of exactly 150.
    limits.maxTableWeight = 100;
    limits.maxDocumentTableWeight = 150;
    auto cells = [](int n, const QString &text = {}) {
        return QStringLiteral("<w:tbl><w:tr>") + (QStringLiteral("<w:tc>") + test::para(text) + QStringLiteral("</w:tc>")).repeated(n) +
               QStringLiteral("</w:tr></w:tbl>");
    };
    // Wraps the inner markup in the given number of one-cell tables. Each wrapper adds a cell of
    // its own to the weight, doubled per level: 1, 2 and 4 for three of them.
    auto inside = [](int levels, const QString &inner) {
        return QStringLiteral("<w:tbl><w:tr><w:tc>").repeated(levels) + inner + QStringLiteral("</w:tc></w:tr></w:tbl>").repeated(levels);
    };
    // The 240 characters and 16 for the line make 256, which is 4 times 64, and the cell itself
    // adds 1. Twenty such cells weigh 100 and twenty-one weigh 105.
    const QString text(240, u'a'); // 5 a cell
    struct Case {
        const char *what;
        QString body;
        bool opens;
    };
    // Each pair sits on both sides of a limit. Eleven cells three tables down weigh 7 + 88 = 95
    // and twelve weigh 7 + 96 = 103. Two tables of 76 cells each stay below 100, so it is their
    // sum of 152 that passes the document's 150.
    const QList<Case> cases = {
        {"100 empty cells", cells(100), true},
        {"101 empty cells", cells(101), false},
        {"20 cells of text", cells(20, text), true},
        {"21 cells of text", cells(21, text), false},
        {"11 cells three tables down", inside(3, cells(11)), true}, // 1 + 2 + 4 + 11 × 8
        {"12 cells three tables down", inside(3, cells(12)), false},
        {"two tables of 75 cells", cells(75) + cells(75), true},
        {"two tables of 76 cells", cells(76) + cells(76), false},
    };
    for (const Case &c : cases) {
        const WordHtml out = convertDocxToHtml(test::makeDocx(c.body), limits);
        // Checked in both directions, so a limit that is too strict fails the test just like one
        // that is too loose.
        EXPECT_EQ(out.html.has_value(), c.opens) << c.what;
        if (!c.opens) {
            EXPECT_EQ(out.error, QStringLiteral("The document's tables are too large to open.")) << c.what;
        }
    }
}

TEST(WordPaging, StopsWhenItsTimeRunsOutOrNobodyWaits)
{
    const QString page = html(test::makeDocx(test::para(QStringLiteral("one")) + test::para(QStringLiteral("two"))));
    // A budget of zero is used up before any work is done, which makes the timeout certain on a
    // machine of any speed.
    const WordLayoutResult late = layoutWordDocument(page, {std::chrono::milliseconds(0)});
    EXPECT_FALSE(late.layout.has_value());
    EXPECT_EQ(late.error, QStringLiteral("The document takes too long to lay out."));
    const std::atomic<bool> cancelled{true};
    // With a minute left on the clock, only the cancel flag can be what ends this layout.
    EXPECT_FALSE(layoutWordDocument(page, {std::chrono::milliseconds(60000), &cancelled}).layout.has_value());
    // The same page lays out under the default budget, so the two refusals above come from the
    // budget and the flag and not from the content.
    const WordLayoutResult done = layoutWordDocument(page);
    ASSERT_TRUE(done.layout.has_value());
    EXPECT_EQ(done.layout->pieces.size(), 2);
}

TEST(DocxConverter, LegacyTextBecomesParagraphsAndDocNamesPickTheLegacyReader)
{
    // Blank lines separate paragraphs, also when they hold only spaces or end in a carriage
    // return, and a single newline inside a block becomes a br. Blocks are trimmed, and the blank
    // tail must not add an empty paragraph.
    const QString out = legacyTextToHtml(QStringLiteral("  First block\nsame block  \n\n\nSecond <b>&\r\n\r\nThird\n\n  \n\n"));
    EXPECT_EQ(out, QStringLiteral("<p>First block<br>same block</p>\n<p>Second &lt;b&gt;&amp;</p>\n<p>Third</p>"));
    // The newlines that legacyTextToHtml puts between the paragraphs must not count as pieces.
    EXPECT_EQ(splitPieces(out).size(), 3);
    // report.DOC is a legacy file whatever its case; it is never read as a package.
    const WordHtml doc = convertWordFile(test::makeDocx(test::para(QStringLiteral("x"))), QStringLiteral("report.DOC"));
    // The bytes are a valid package, so the failure can only come from the name having picked the
    // legacy reader; the same content opens below as report.docx.
    EXPECT_FALSE(doc.html.has_value());
    EXPECT_EQ(doc.error, kLegacyUnreadable);
    EXPECT_TRUE(convertWordFile(test::makeDocx(test::para(QStringLiteral("x"))), QStringLiteral("report.docx")).html.has_value());
}

// Stand-ins for the legacy reader: shell scripts that answer like it would, or fail like it might.
class LegacyWordReader : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test gets its own directory, and the
    // scripts go away with it.
    QTemporaryDir dir;
    // Placed in front of a body so that it passes as a legacy file; bytes without it are refused.
    // Its length of eight is what the script's tail -c +9 skips.
    const QByteArray signature = QByteArray::fromHex("d0cf11e0a1b11ae1");

    // Writes an executable shell script into the temporary directory and returns its path. A name
    // used twice in one test would overwrite the earlier script.
    QString script(const QString &name, const QByteArray &body)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + body + "\n");
        // Closing comes before the script is run: it flushes the buffered bytes, and Linux will
        // not execute a file that is still open for writing.
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }
};

TEST_F(LegacyWordReader, TextOfTheCopyBecomesParagraphsAndTheCopyIsRemoved)
{
    // Echoes its options and the copy's path, then the copy without its signature.
    LegacyWordBudget budget;
    // The blank lines printed after the options and after the path make each of them a paragraph
    // of its own, so the test can split them off again.
    budget.program = script(QStringLiteral("reader"), R"(printf '%s|%s|%s|%s\n\n%s\n\n' "$1" "$2" "$3" "$4" "$5"; tail -c +9 "$5")");
    // Mixes the separators a reader may give: a plain newline, a blank line with carriage returns
    // and a form feed. The accented letters are UTF-8, matching the character set asked for in the
    // options.
    const QByteArray body = "First <b> & line\nsame block\r\n\r\n\xc3\xa9t\xc3\xa9\fAfter the break\n";
    const LegacyWordText text = extractLegacyWordText(signature + body, budget);
    ASSERT_TRUE(text.text.has_value()) << text.error.toStdString();
    const QStringList parts = text.text->split(QStringLiteral("\n\n"));
    ASSERT_GE(parts.size(), 3);
    EXPECT_EQ(parts[0], QStringLiteral("-m|UTF-8.txt|-w|0"));
    // The script was handed this path and could read the file, so its absence now means the copy
    // was removed before the call returned.
    EXPECT_FALSE(QFile::exists(parts[1])) << "the temporary copy is left behind";

    const WordHtml html = convertWordFile(signature + body, QStringLiteral("report.DOC"), {}, budget);
    ASSERT_TRUE(html.html.has_value()) << html.error.toStdString();
    // Only the end is compared, because the second paragraph holds a temporary path that differs
    // from run to run. The form feed must separate paragraphs like a blank line does.
    EXPECT_TRUE(html.html->endsWith(QStringLiteral("<p>First &lt;b&gt; &amp; line<br>same block</p>\n<p>été</p>\n<p>After the break</p>")))
        << html.html->toStdString();
    // The options, the path and three paragraphs of body.
    EXPECT_EQ(splitPieces(*html.html).size(), 5);
}

TEST_F(LegacyWordReader, FailuresSayWhyAndNeverHang)
{
    struct Case {
        const char *what;
        QByteArray bytes;
        QByteArray body; // the reader's script; empty: a program that does not exist
        QString error;
        // Only the flooding case lowers this, to 1 MiB, so that the limit on text is reached well
        // before the time runs out.
        qint64 maxText = 32LL * 1024 * 1024;
    };
    const QString notInstalled = QStringLiteral("Word 97–2003 files cannot be read: the antiword program could not be started.");
    const QString overBudget = QStringLiteral("This Word 97–2003 file took too long or needed too much memory to open.");
    // Two readers print something before they fail, and that partial text must not be passed on as
    // the document. The hanging and flooding ones use exec so that the program replaces the shell,
    // and stopping the child stops the program itself.
    const QList<Case> cases = {
        {"not a compound file", QByteArray("PK\x03\x04 plain"), "echo never run", kLegacyUnreadable},
        {"refused by the reader", signature + "x", "echo partial; exit 1", kLegacyUnreadable},
        {"reader crashes", signature + "x", "echo partial; kill -SEGV $$", kLegacyUnreadable},
        {"reader hangs", signature + "x", "exec sleep 60", overBudget},
        {"reader floods", signature + "x", "exec yes", QStringLiteral("The document is too large to open."), 1024 * 1024},
        {"reader missing", signature + "x", {}, notInstalled},
    };
    for (const Case &c : cases) {
        LegacyWordBudget budget;
        // The description doubles as the script's file name, with underscores for spaces. An empty
        // body points to a path where nothing was written, so the start itself fails.
        budget.program = c.body.isEmpty() ? dir.filePath(QStringLiteral("absent")) : script(QString::fromLatin1(c.what).replace(u' ', u'_'), c.body);
        // Short enough to keep the test quick, and far below the 60 seconds the hanging script
        // would sleep.
        budget.wallMs = 1500;
        budget.maxTextBytes = c.maxText;
        const LegacyWordText text = extractLegacyWordText(c.bytes, budget);
        EXPECT_FALSE(text.text.has_value()) << c.what;
        EXPECT_EQ(text.error, c.error) << c.what;
    }

    // Without antiword on the search path the reader says it is not installed.
    const QByteArray path = qgetenv("PATH");
    // The directory does not exist, so the search finds nothing even on a machine that has
    // antiword.
    qputenv("PATH", dir.filePath(QStringLiteral("empty")).toLocal8Bit());
    const LegacyWordText none = extractLegacyWordText(signature + "x");
    // The environment belongs to the whole process, so the path is put back for whatever runs
    // next, such as the test that looks for the installed antiword.
    qputenv("PATH", path);
    // Not found on the search path and found but not startable are told apart by their wording.
    EXPECT_EQ(none.error, QStringLiteral("Word 97–2003 files cannot be read: the antiword program is not installed on this device."));
}

TEST_F(LegacyWordReader, TheInstalledReaderGivesParagraphsAndRefusesDamagedFiles)
{
    if (QStandardPaths::findExecutable(QStringLiteral("antiword")).isEmpty())
        GTEST_SKIP() << "antiword is not installed";
    // A carriage return ends a paragraph in this text, so two in a row leave the blank line that
    // separates blocks, while a single one ends up as a br. The accented letters are single bytes
    // here and must come out as Unicode.
    const QByteArray doc = test::makeLegacyDoc("First paragraph\r\rSecond <b> & line\rsame block\r\rThird \xe9t\xe9\r");
    const WordHtml html = convertWordFile(doc, QStringLiteral("report.DOC"));
    ASSERT_TRUE(html.html.has_value()) << html.error.toStdString();
    EXPECT_EQ(*html.html, QStringLiteral("<p>First paragraph</p>\n<p>Second &lt;b&gt; &amp; line<br>same block</p>\n<p>Third été</p>"));
    EXPECT_EQ(splitPieces(*html.html).size(), 3);

    // Two files cut short, and one with the right signature followed by filler. The last gets past
    // a look at the first eight bytes, so the refusal has to come from reading further.
    for (const QByteArray &bytes : {doc.left(3000), doc.left(6000), signature + QByteArray(4096, '\xff')}) {
        const WordHtml damaged = convertWordFile(bytes, QStringLiteral("cut.doc"));
        EXPECT_FALSE(damaged.html.has_value());
        EXPECT_EQ(damaged.error, kLegacyUnreadable);
    }
}

TEST(WordPaging, PiecesSplitListsAndCountTextNodes)
{
    const QString doc = QStringLiteral("<h1>T&amp;C</h1><ol><li>a</li><li>b<ul><li>c</li></ul></li></ol><p>x<br>y</p><img src=\"data:image/png;base64,AA\"><ul><li>only</li></ul>");
    const QStringList pieces = splitPieces(doc);
    // The heading, the two numbered items, the paragraph, the picture and the bullet. A top-level
    // list is cut between its items so that a page can end inside it.
    ASSERT_EQ(pieces.size(), 6);
    // Each item becomes a list of its own, and the start attribute keeps the numbering running
    // across the cut.
    EXPECT_EQ(pieces[1], QStringLiteral("<ol start=\"1\"><li>a</li></ol>"));
    // A nested list stays with its parent item; only top-level items are split.
    EXPECT_EQ(pieces[2], QStringLiteral("<ol start=\"2\"><li>b<ul><li>c</li></ul></li></ol>"));
    EXPECT_EQ(pieces[5], QStringLiteral("<ul><li>only</li></ul>"));
    EXPECT_EQ(htmlTextContent(pieces[0]), QStringLiteral("T&C"));
    // Neither the br nor the picture adds a character, and entities count as the one character
    // they stand for, so the ampersand in T&C is a single offset.
    EXPECT_EQ(htmlTextContent(doc), QStringLiteral("T&Cabcxyonly"));
}

TEST(WordPaging, PagesFillToTheLimitAndTallPiecesStandAlone)
{
    struct Case {
        QList<int> heights;
        QList<int> pageSizes; // pieces per page
    };
    // Three pieces of 300 fill a page to exactly 900, and one unit more moves the last piece to
    // the next page. A piece of 1200 gets a page to itself without leaving an empty one before or
    // after it. No pieces at all still give one page, with a count of zero.
    const QList<Case> cases = {
        {{300, 300, 300}, {3}},
        {{300, 300, 301}, {2, 1}},
        {{1200, 100}, {1, 1}},
        {{100, 1200, 100}, {1, 1, 1}},
        {{}, {0}},
    };
    for (const Case &c : cases) {
        QList<qint64> lengths(c.heights.size(), 10);
        const QList<WordPage> pages = fillPages(c.heights, lengths);
        QList<int> sizes;
        for (const WordPage &p : pages)
            sizes << p.pieceCount;
        EXPECT_EQ(sizes, c.pageSizes);
    }
    const QList<WordPage> pages = fillPages({500, 500}, {7, 5});
    // The two pieces of 500 do not fit together, so the second page starts after the 7 characters
    // of the first piece.
    EXPECT_EQ(pages[1].start, 7);
    // A note at the exact start of page 2 belongs to page 2.
    EXPECT_EQ(pageOfOffset(pages, 7), 1);
    EXPECT_EQ(pageOfOffset(pages, 6), 0);
}

TEST(WordPaging, ALongBulletListBreaksBetweenItems)
{
    QString body;
    // Each item is 600 times the same letter with a space after every ninth, 666 characters in
    // all, so that the lines have places to wrap and the items grow tall enough to need a second
    // page.
    for (int i = 0; i < 5; ++i)
        body += test::listItem(QString(600, QChar(u'a' + i)).replace(QRegularExpression(QStringLiteral("(.{9})")), QStringLiteral("\\1 ")), 1);
    const WordLayout layout = layoutWordDocument(html(test::makeDocx(body))).layout.value();
    ASSERT_EQ(layout.pieces.size(), 5);
    ASSERT_GE(layout.pages.size(), 2);
    // A page may exceed the fill height only when it holds a single piece, since a piece is not
    // divided.
    for (const WordPage &p : layout.pages)
        EXPECT_TRUE(p.pieceCount >= 1 && (p.height <= kWordPageFill || p.pieceCount == 1));
    qint64 before = 0;
    for (int i = 0; i < layout.pages[1].firstPiece; ++i)
        before += layout.textLengths[i];
    // The start of a page is the sum of the text lengths of all pieces before it, which is what
    // ties page positions to annotation offsets.
    EXPECT_EQ(layout.pages[1].start, before);
}

TEST(WordPaging, CursorPositionsAndTextOffsetsMapBothWays)
{
    const QString page = QStringLiteral("<h1>Title</h1><p>one  two<br>three</p><table><tr><td>A</td><td>B</td></tr></table>");
    const QString text = htmlTextContent(page);
    // Offsets run on without a gap over paragraphs, breaks and cells: the A at offset 18 directly
    // follows the last letter of three at 17. Cursor positions also count the ends of blocks and
    // cells, so the two drift apart and need a map.
    ASSERT_EQ(text, QStringLiteral("Titleone  twothreeAB"));
    QTextDocument doc;
    setWordContent(doc, page);
    const TextMap map = mapText(doc, text);
    // Spaces are left out because rich text may fold the two between one and two into one, leaving
    // an offset without a character of its own. All other characters must map there and back
    // exactly.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isSpace())
            continue;
        const int pos = map.offsetToPosition[size_t(i)];
        EXPECT_EQ(doc.characterAt(pos), text[i]) << i;
        EXPECT_EQ(map.positionToOffset[size_t(pos)], i);
    }
}

TEST(DocumentAnnotations, AnchorsReadDefensively)
{
    EXPECT_TRUE(parseAnchor(QStringLiteral("not json")).isEmpty());
    EXPECT_TRUE(parseAnchor(QStringLiteral("[1,2]")).isEmpty());
    // One good rectangle, one with a string for a number and one with members missing. Bad entries
    // are dropped one by one, so the good one survives.
    const QJsonObject rects = parseAnchor(QStringLiteral(R"({"rects":[{"x":0.1,"y":0.2,"w":0.3,"h":0.05},{"x":"a","y":0,"w":1,"h":1},{"x":0}]})"));
    EXPECT_EQ(anchorRects(rects), QList<QRectF>{QRectF(0.1, 0.2, 0.3, 0.05)});
    // An anchor that carries its rectangle directly, without a list, reads as a list of one.
    EXPECT_EQ(anchorRects(parseAnchor(QStringLiteral(R"({"x":0.5,"y":0.5,"w":0.1,"h":0.1})"))).size(), 1);
    // A null coordinate must not be read as zero, which would put the note at the edge of the
    // page.
    EXPECT_FALSE(anchorPoint(parseAnchor(QStringLiteral(R"({"x":null,"y":1})")) ).has_value());
    // A range that ends where it starts covers no text and counts as no range.
    EXPECT_FALSE(anchorRange(parseAnchor(QStringLiteral(R"({"start":5,"end":5})"))).has_value());
    EXPECT_EQ(anchorRange(rangeAnchor(100, 2500)), (std::pair<qint64, qint64>(100, 2500)));
    EXPECT_EQ(anchorOffset(offsetAnchor(7)), 7);
    // This highlight colour becomes translucent so that the text shows through, while the colour
    // on the next line comes back unchanged and opaque.
    EXPECT_EQ(highlightFill(QStringLiteral("#FDE047")), QColor(253, 224, 71, 140));
    EXPECT_EQ(highlightFill(QStringLiteral("#123456")), QColor(QStringLiteral("#123456")));
    EXPECT_EQ(pageAnnotationCount(1), QStringLiteral("1 annotation on this page"));
    EXPECT_EQ(pageAnnotationCount(3), QStringLiteral("3 annotations on this page"));
    EXPECT_EQ(pageAnnotationCount(0), QString());
    EXPECT_EQ(noteTitle(QString(), 60), QStringLiteral("Empty note"));
    // The limit is the length of the whole title, including whatever marks the cut.
    EXPECT_EQ(noteTitle(QString(100, u'n'), 60).size(), 60);
}

TEST(DocumentAnnotations, DragsSmallerThanTheThresholdMakeNoBox)
{
    // The drag covers 0.005 by 0.003 of the page, little enough to be a click with an unsteady
    // hand.
    EXPECT_FALSE(boxMarkFromDrag({0.5, 0.5}, {0.505, 0.503}).has_value());
    // Dragged up and to the left: the corners are put in order, so the width and height come out
    // positive.
    const auto box = boxMarkFromDrag({0.52, 0.51}, {0.5, 0.5});
    ASSERT_TRUE(box.has_value());
    EXPECT_NEAR(box->width(), 0.02, 1e-12);
    EXPECT_NEAR(box->height(), 0.01, 1e-12);
    // A drag that leaves the page is cut to the range 0 to 1, so -0.2 becomes 0 and 1.4 becomes 1.
    const auto clamped = boxMarkFromDrag({-0.2, 0.9}, {0.3, 1.4});
    ASSERT_TRUE(clamped.has_value());
    EXPECT_EQ(*clamped, QRectF(QPointF(0, 0.9), QPointF(0.3, 1)));
}

TEST(PdfViewerPrefs, OlderZoomsAreConvertedAndWritesMerge)
{
    struct Case {
        std::optional<QString> stored;
        PdfViewerPrefs prefs;
    };
    // A zoom stored without a unit is converted, so 0.8 reads as 1.6, while one marked pt is taken
    // as it stands. Results stay between 0.25 and 8. A negative zoom falls back to 1, one that is
    // not a number to the defaults, and an unknown layout to single.
    const QList<Case> cases = {
        {std::nullopt, {}},
        {QStringLiteral("garbage"), {}},
        {QStringLiteral(R"({"layoutMode":"twoPage","zoom":0.8})"), {QStringLiteral("twoPage"), 1.6}},
        {QStringLiteral(R"({"layoutMode":"book","zoom":1.0000001})"), {QStringLiteral("book"), 1.0000001}},
        {QStringLiteral(R"({"zoom":6})"), {QStringLiteral("single"), 8}},
        {QStringLiteral(R"({"zoom":0.1})"), {QStringLiteral("single"), 0.25}},
        {QStringLiteral(R"({"zoom":-2,"layoutMode":"continuous"})"), {QStringLiteral("continuous"), 1}},
        {QStringLiteral(R"({"zoom":"2"})"), {}},
        {QStringLiteral(R"({"zoom":0.8,"zoomUnit":"pt","layoutMode":"sideways"})"), {QStringLiteral("single"), 0.8}},
    };
    for (const Case &c : cases) {
        const PdfViewerPrefs got = readPdfViewerPrefs(c.stored);
        EXPECT_EQ(got.layoutMode, c.prefs.layoutMode) << c.stored.value_or(QStringLiteral("(none)")).toStdString();
        EXPECT_NEAR(got.zoom, c.prefs.zoom, 1e-9) << c.stored.value_or(QStringLiteral("(none)")).toStdString();
    }
    const QString merged = mergePdfViewerPrefs(QStringLiteral(R"({"layoutMode":"twoPage","zoom":0.8,"extra":true})"), {QStringLiteral("twoPage"), 1.6});
    // The merged text must read back as the same 1.6; without the unit written next to it, the
    // zoom would be converted a second time.
    EXPECT_EQ(readPdfViewerPrefs(merged), (PdfViewerPrefs{QStringLiteral("twoPage"), 1.6}));
    // Keys this code does not know are carried over, so saving the preferences does not drop them.
    EXPECT_TRUE(merged.contains(QStringLiteral("\"extra\":true")));
    EXPECT_TRUE(merged.contains(QStringLiteral("\"zoomUnit\":\"pt\"")));
}

TEST(PdfCheck, OpensGoodFilesAndRefusesHostileOnes)
{
    PdfCheckBudget budget;
    budget.program = QStringLiteral(BC_PDFCHECK_BIN);
    budget.wallMs = 20'000;
    // The middle page has no text but still counts, hence three pages.
    const QByteArray good = test::makePdf({QStringLiteral("page one"), QString(), QStringLiteral("page three")});
    const PdfCheck ok = checkPdfInChild(good, budget);
    EXPECT_TRUE(ok.ok) << ok.error.toStdString();
    EXPECT_EQ(ok.pageCount, 3);

    // A page tree that holds itself.
    const QByteArray loop =
        "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [2 0 R 2 0 R] /Count 2 >>\nendobj\n"
        "trailer\n<< /Root 1 0 R /Size 3 >>\n%%EOF\n";
    // The list covers a file that breaks off, one that was never a PDF, no bytes at all, and a
    // page tree in which a careless walk would go round forever.
    const QList<QPair<const char *, QByteArray>> bad = {
        {"truncated", good.left(good.size() / 3)},
        {"not a PDF", QByteArray("hello")},
        {"empty", QByteArray()},
        {"self-holding page tree", loop},
    };
    for (const auto &[what, bytes] : bad) {
        const PdfCheck check = checkPdfInChild(bytes, budget);
        EXPECT_FALSE(check.ok) << what;
        EXPECT_FALSE(check.error.isEmpty()) << what;
    }
    // A page count past the limit is refused by its count.
    const PdfCheck many = checkPdfInChild(test::makePdf(QStringList(kMaxPdfPages + 1, QString())), budget);
    EXPECT_FALSE(many.ok);
    // The message spells the number out, so a change to kMaxPdfPages needs this string changed
    // with it.
    EXPECT_EQ(many.error, QStringLiteral("The PDF has more than 5000 pages."));
}

namespace {

// Three pages with a bomb in the middle.
QByteArray pdfWithBombOnPageTwo()
{
    // Comes to 9 for the three pages below. It depends on the number of pages, so adding one to
    // the list means adjusting it here.
    const int firstExtra = 3 + 2 * 3;
    auto [bomb, forms] = test::bombPdfPage(firstExtra);
    return test::makeRawPdfPages({test::RawPdfPage{}, bomb, test::RawPdfPage{}}, forms);
}

PdfRenderBudget smallRenderBudget()
{
    PdfRenderBudget budget;
    budget.program = QStringLiteral(BC_PDFCHECK_BIN);
    // Roomy in time for a loaded machine; the bomb runs out of memory long before.
    budget.wallMs = 60'000;
    budget.memoryBytes = 768LL * 1024 * 1024;
    return budget;
}

} // namespace

TEST(PdfRenderer, APageOverItsBudgetFailsAloneAndTheNextPagesDrawInAFreshProcess)
{
    PdfRenderer renderer(smallRenderBudget());
    // Set only once: the pages drawn after the bomb must come from the same document without it
    // being handed over again.
    renderer.setDocument(pdfWithBombOnPageTwo());

    const auto first = renderer.render(0, QSize(306, 396));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value.size(), QSize(306, 396));
    EXPECT_EQ(first.value.pixelColor(300, 5), QColor(Qt::white)); // paper, not transparent black
    EXPECT_NE(first.value.pixelColor(10, 390), QColor(Qt::white)); // the red box at the bottom left

    const auto bomb = renderer.render(1, QSize(400, 400));
    EXPECT_EQ(bomb.outcome, PdfRenderOutcome::OverBudget);
    // Counts the drawing processes that had to be ended; the bomb accounts for exactly one.
    EXPECT_EQ(renderer.stops(), 1);

    const auto third = renderer.render(2, QSize(153, 198));
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third.value.size(), QSize(153, 198));
    const auto text = renderer.text(2);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text.value.contains(QStringLiteral("Page 3"))) << text.value.toStdString();
    const auto selected = renderer.selection(2, QPointF(21, 390), QPointF(60, 390)); // over "Page 3"
    ASSERT_TRUE(selected.ok());
    EXPECT_FALSE(selected.value.bounds.isEmpty());
    // Only the beginning is compared, since how many letters the drag covers depends on the widths
    // of the glyphs.
    EXPECT_TRUE(selected.value.text.startsWith(QStringLiteral("Pag"))) << selected.value.text.toStdString();
    const auto found = renderer.selectionAt(2, 0, 4);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value.text, QStringLiteral("Page"));

    // Asking for what the page does not have fails that request only.
    EXPECT_EQ(renderer.render(7, QSize(10, 10)).outcome, PdfRenderOutcome::Failed);
    // 25 million pixels are asked for, and the request is turned down rather than attempted, so it
    // ends as Failed and not as OverBudget.
    EXPECT_EQ(renderer.render(0, QSize(5000, 5000)).outcome, PdfRenderOutcome::Failed); // past the pixel budget
    EXPECT_TRUE(renderer.render(0, QSize(30, 40)).ok());
    // Still one: neither failed request cost the process, and the small picture drawn after them
    // shows that it goes on answering.
    EXPECT_EQ(renderer.stops(), 1);
}

TEST(PdfRenderer, AStopGivesUpAtOnce)
{
    // Declared before the renderer, whose callback holds a reference to it, so it is destroyed
    // after the renderer.
    std::atomic_bool stop = false;
    PdfRenderBudget budget = smallRenderBudget();
    PdfRenderer renderer(budget, [&stop] { return stop.load(); });
    renderer.setDocument(test::makeRawPdfPages({test::RawPdfPage{}}));
    EXPECT_TRUE(renderer.render(0, QSize(60, 80)).ok());
    stop = true;
    EXPECT_EQ(renderer.render(0, QSize(60, 80)).outcome, PdfRenderOutcome::Stopped);
    // Giving up on request is not counted as a page going over its budget.
    EXPECT_EQ(renderer.stops(), 0);
}

TEST(PageImageCache, KeepsWithinItsBytesLettingTheLeastRecentlyUsedGo)
{
    QImage picture(100, 100, QImage::Format_RGB888); // 30 000 bytes
    picture.fill(Qt::gray);
    // Measured with the cache's own function, so the capacities below stay exact multiples of what
    // it counts for a picture.
    const qint64 each = PageImageCache::imageBytes(picture);
    PageImageCache cache(3 * each);
    for (int page = 1; page <= 3; ++page)
        cache.insert(page, picture);
    EXPECT_EQ(cache.bytes(), 3 * each);
    // Despite its name, take leaves the picture in the cache and only marks it as used. Page 2 is
    // then the oldest and makes room for page 4.
    EXPECT_FALSE(cache.take(1).isNull()); // page 1 is now the most recent
    cache.insert(4, picture);
    EXPECT_TRUE(cache.contains(1));
    EXPECT_FALSE(cache.contains(2));
    EXPECT_TRUE(cache.contains(4));
    EXPECT_LE(cache.bytes(), cache.capacity());

    // The same page again replaces it; a picture larger than the whole capacity is not kept.
    cache.insert(4, picture);
    EXPECT_EQ(cache.size(), 3);
    // At 480 000 bytes it exceeds the whole capacity of 90 000. It must be turned away before
    // anything is evicted for it, which the unchanged byte count below confirms.
    QImage huge(400, 400, QImage::Format_RGB888);
    cache.insert(5, huge);
    EXPECT_FALSE(cache.contains(5));
    EXPECT_EQ(cache.bytes(), 3 * each);

    // Lowering the capacity evicts at once, the oldest first, until only the page inserted last
    // remains.
    cache.setCapacity(each);
    EXPECT_EQ(cache.size(), 1);
    EXPECT_TRUE(cache.contains(4));
    cache.remove(4);
    EXPECT_EQ(cache.bytes(), 0);
}

TEST(DocumentFind, EmptyQueriesMatchNothingAndScannedPagesAreSkipped)
{
    EXPECT_TRUE(findInText(QStringLiteral("abc"), QStringLiteral("   ")).isEmpty());
    // The query is trimmed and case is ignored. Matches do not overlap: after 0 to 2 the search
    // goes on at 2, so the pair starting at 1 is not reported. The end of a match is exclusive.
    EXPECT_EQ(findInText(QStringLiteral("Aaa aA"), QStringLiteral(" AA ")), (QList<TextMatch>{{0, 2}, {4, 6}}));
    QMap<int, QString> pages;
    pages.insert(1, QStringLiteral("the femoral Neck"));
    pages.insert(3, QStringLiteral("neck and neck")); // page 2 is a scan without text
    const QList<PageMatch> matches = findInPages(pages, QStringLiteral("NECK"));
    // Each match holds the page, the offset within that page and the length. Neck starts at 12 in
    // the first text, and the page numbers are the keys of the map, with the gap at 2 left as it
    // is.
    EXPECT_EQ(matches, (QList<PageMatch>{{1, 12, 4}, {3, 0, 4}, {3, 9, 4}}));
    // Stepping wraps at both ends, from the last match to the first and back. With no matches
    // there is nothing to stand on and the result is -1.
    EXPECT_EQ(stepMatch(2, 3, 1), 0);
    EXPECT_EQ(stepMatch(0, 3, -1), 2);
    EXPECT_EQ(stepMatch(0, 0, 1), -1);
}
