// Reading report files: every kind gives de-identified text, formatting never splits a name so that
// redaction still finds it, unreadable, legacy or oversized files give the one notice, and a hostile
// file costs no more than the read's budget.
#include "import/reportFileFixtures.h"

#include "import/reportFiles.h"

#include <QStringEncoder>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::test;
using namespace bc::opreport;

namespace {

// Checks report reading at two levels: the format readers called directly, and readReportFile,
// which hands the file to a separate extract program under a time and memory budget. The direct
// readers return a status with the text as written, names included; readReportFile returns
// redacted text, or no text and a notice. Small files are built on the spot in a temporary
// directory, and a few awkward ones come from the fixture folder. The later tests turn to files
// that are broken, endless or far larger unpacked than on disk, and to cancelling a read.
QString fixturePath(const char *name)
{
    return QStringLiteral(BC_IMPORT_SOURCE_DIR "/tests/fixtures/import/files/") + QLatin1String(name);
}

QByteArray fixtureBytes(const char *name)
{
    QFile f(fixturePath(name));
    // A fixture that cannot be opened gives empty bytes and no failure of its own, so the caller
    // has to check for them.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// GoogleTest builds a new fixture object for each test, so each one gets its own empty directory,
// and QTemporaryDir removes it with its files when the object is destroyed. Tests can therefore
// reuse names such as r.pdf.
class ReportFilesTest : public ::testing::Test {
protected:
    QString path(const QString &name) const { return dir.filePath(name); }
    // The defaults, 10 seconds and 600 MB, are meant for ordinary files; the tests with costly
    // files pass tighter or deliberately uneven limits.
    static ReportReadBudget budget(int wallMs = 10'000, qint64 memoryBytes = 600LL * 1024 * 1024)
    {
        return {QStringLiteral(BC_EXTRACTOR_BIN), wallMs, memoryBytes};
    }
    static ReportFileResult read(const QString &file, const ReportReadBudget &b = budget()) { return readReportFile(file, b); }
    QTemporaryDir dir;
};

TEST_F(ReportFilesTest, PlainTextIsRedacted)
{
    // The upper-case extension is part of the check: the file must be read like any .txt.
    ASSERT_TRUE(writeFile(path(QStringLiteral("r.TXT")), "Patient Name: Smith, John\nPROCEDURE: The knee was exposed.\n"));
    const auto r = read(path(QStringLiteral("r.TXT")));
    // The ASSERT guards the optional, which is dereferenced in the lines that follow.
    ASSERT_TRUE(r.text);
    EXPECT_EQ(r.outcome, ReportReadOutcome::Read);
    EXPECT_TRUE(r.notice.isEmpty());
    // Three checks belong together: the marker shows that redaction ran, the name must be gone,
    // and the clinical text must still be there, since dropping everything would also hide the
    // name.
    EXPECT_TRUE(r.text->contains(QStringLiteral("[REDACTED]")));
    EXPECT_FALSE(r.text->contains(QStringLiteral("Smith")));
    EXPECT_TRUE(r.text->contains(QStringLiteral("knee was exposed")));
}

TEST_F(ReportFilesTest, TextByteOrderMarksAreHonoured)
{
    // The dash lies outside ASCII, so a wrong encoding or byte order cannot give the right text by
    // chance.
    const QString text = QStringLiteral("OPERATIVE REPORT\nPROCEDURE: The knee was exposed \u2014 patella everted.\n");
    // A new encoder for each call puts the byte order mark at the start of each result. Calling
    // the encoder yields a lazy object, and the QByteArray conversion is what produces the bytes.
    const auto withMark = [&](QStringConverter::Encoding e) {
        QStringEncoder encode(e, QStringConverter::Flag::WriteBom);
        return QByteArray(encode(text));
    };
    struct Case {
        const char *name;
        QByteArray bytes;
        QString expected;
    };
    // The marked cases expect the plain text, so a mark left at the front fails them. Bytes
    // without a mark are read as UTF-8; a lone E9 byte is not valid there and becomes U+FFFD,
    // while the read still succeeds.
    const Case cases[] = {
        {"UTF-8", withMark(QStringConverter::Utf8), text},
        {"UTF-16 LE", withMark(QStringConverter::Utf16LE), text},
        {"UTF-16 BE", withMark(QStringConverter::Utf16BE), text},
        {"UTF-32 LE", withMark(QStringConverter::Utf32LE), text},
        {"UTF-32 BE", withMark(QStringConverter::Utf32BE), text},
        {"no mark", "caf\xc3\xa9 ok", QStringLiteral("caf\u00e9 ok")},
        {"no mark, malformed", "caf\xe9 ok", QStringLiteral("caf\ufffd ok")},
    };
    for (const Case &c : cases) {
        const ReportText r = plainTextToText(c.bytes);
        EXPECT_EQ(r.status, ReportTextStatus::Read) << c.name;
        EXPECT_EQ(r.text.toStdString(), c.expected.toStdString()) << c.name;
    }
    // A file written by a Windows editor, through the extract program.
    const auto r = read(fixturePath("utf16le_bom.txt"));
    ASSERT_TRUE(r.text);
    // A byte order mark kept as a character would sit before "OPERATIVE" and fail this.
    EXPECT_TRUE(r.text->startsWith(QStringLiteral("OPERATIVE REPORT"))) << r.text->toStdString();
    EXPECT_TRUE(r.text->contains(QStringLiteral("patella everted")));
}

TEST_F(ReportFilesTest, RtfControlWordsNeverSplitAName)
{
    // The blank after a control word only ends that word, so "Sm\b ith" has to give "Smith"; kept
    // as text it would split the name and redaction would miss it. The group in "Jo{\i hn}" must
    // join in the same way.
    const QByteArray rtf = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
                           "{\\*\\generator Writer;}\\f0\\fs24 Patient Name: Sm\\b ith\\b0 , Jo{\\i hn}\\par\n"
                           "PROCEDURE: The kn\\'e9e was exposed \\u8212? quickly.\\line Next\\tab line \\{x\\}\\par}";
    const auto text = rtfToText(rtf);
    ASSERT_EQ(text.status, ReportTextStatus::Read);
    // The hex escape is read in code page 1252, giving an accented e. The number 8212 is U+2014,
    // and the question mark after it is the fallback for older readers, so it is skipped. The raw
    // line break after the first \par adds nothing; only \par and \line break lines.
    EXPECT_EQ(text.text.toStdString(),
              QStringLiteral("Patient Name: Smith, John\nPROCEDURE: The kn\u00e9e was exposed \u2014 quickly.\nNext\tline {x}\n").toStdString());

    ASSERT_TRUE(writeFile(path(QStringLiteral("r.rtf")), rtf));
    const auto r = read(path(QStringLiteral("r.rtf")));
    ASSERT_TRUE(r.text);
    EXPECT_FALSE(r.text->contains(QStringLiteral("Smith")));
    // The font table is a group of settings, so its names must not reach the text.
    EXPECT_FALSE(r.text->contains(QStringLiteral("Arial")));
    EXPECT_EQ(rtfToText("not rtf").status, ReportTextStatus::Unreadable);
}

TEST_F(ReportFilesTest, RtfBinaryRunsAreSkippedWhole)
{
    struct Case {
        const char *name;
        QByteArray rtf;
        QString expected;
    };
    // After \binN the next N bytes are raw data, in which braces and backslashes mean nothing. A
    // length of 0 or below skips nothing, so "B" follows "A". The length 99999999999 does not fit
    // in 32 bits and exceeds the input: the skip ends with the data, leaving "A" and not an error.
    const Case cases[] = {
        // A picture's data with braces, a backslash and a NUL in it, and a run in the body.
        {"fixture", fixtureBytes("binary_run.rtf"),
         QStringLiteral("PROCEDURE: The knee was exposed.\nThe patella was everted.\nClosure in layers.\n")},
        {"empty run", "{\\rtf1 A\\bin0 B}", QStringLiteral("AB")},
        {"run past the end", "{\\rtf1 A\\bin99999999999 }}}{{", QStringLiteral("A")},
        {"negative length", "{\\rtf1 A\\bin-5 B}", QStringLiteral("AB")},
    };
    for (const Case &c : cases) {
        // Catches a missing fixture, which fixtureBytes reports only as empty bytes.
        ASSERT_FALSE(c.rtf.isEmpty()) << c.name;
        const auto r = rtfToText(c.rtf);
        EXPECT_EQ(r.status, ReportTextStatus::Read) << c.name;
        EXPECT_EQ(r.text.toStdString(), c.expected.toStdString()) << c.name;
    }
}

TEST_F(ReportFilesTest, DocxRunsAreJoinedAndRedacted)
{
    // docxOf cuts each paragraph in the middle, here as "Patient Name" and ": Smith, John", then
    // "PROCEDURE: The knee &" and " patella were exposed." A reader that adds a blank between runs
    // breaks the first line; one that trims them breaks the second.
    const QByteArray docx = docxOf({QStringLiteral("Patient Name: Smith, John"), QStringLiteral("PROCEDURE: The knee & patella were exposed.")});
    const auto text = docxToText(docx);
    ASSERT_EQ(text.status, ReportTextStatus::Read);
    EXPECT_EQ(text.text.toStdString(), "Patient Name: Smith, John\nPROCEDURE: The knee & patella were exposed.\n");
    ASSERT_TRUE(writeFile(path(QStringLiteral("r.docx")), docx));
    const auto r = read(path(QStringLiteral("r.docx")));
    ASSERT_TRUE(r.text);
    EXPECT_TRUE(r.notice.isEmpty());
    EXPECT_FALSE(r.text->contains(QStringLiteral("Smith")));
}

TEST_F(ReportFilesTest, DocxRefusedPastItsLimitsOrWithADocumentType)
{
    // A small package that unpacks past the limit.
    const QByteArray big = docxOf({QString(4000, u'a')});
    // The same package is read twice and only the limit changes: its XML is a little over 4,000
    // bytes, which fits in 64 KB but not in 1,024 bytes.
    EXPECT_EQ(docxToText(big, 64 * 1024).status, ReportTextStatus::Read);
    EXPECT_EQ(docxToText(big, 1024).status, ReportTextStatus::Unreadable);
    // Entity declarations (the way to make a small XML file expand) are refused.
    const QByteArray dtd = zipOf({{"word/document.xml", "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">]>"
                                                        "<d><t>&a;&a;</t></d>"}});
    EXPECT_EQ(docxToText(dtd).status, ReportTextStatus::Unreadable);
    // A valid package without word/document.xml is refused, and so, below, are bytes that have
    // just the opening signature of one.
    EXPECT_EQ(docxToText(zipOf({{"word/other.xml", "<x/>"}})).status, ReportTextStatus::Unreadable);
    EXPECT_EQ(docxToText("PK\x03\x04 not really").status, ReportTextStatus::Unreadable);
}

TEST_F(ReportFilesTest, DocxNestedTablesAreReadButEndlessNestingIsRefused)
{
    // Tables nested depth deep, one cell each, the cell at level k holding the line "Lk".
    auto nested = [](int depth) {
        QByteArray body;
        // A level takes at most 80 bytes at the depths used here, so 96 each holds the whole body
        // without regrowing.
        body.reserve(qsizetype(depth) * 96);
        // Each pass leaves its cell open, so the next table lands inside it; the closing tags for
        // all levels follow in one go. The paragraph precedes the inner table, which is why the
        // lines are expected from the outside in.
        for (int k = 1; k <= depth; ++k)
            body += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>L" + QByteArray::number(k) + "</w:t></w:r></w:p>";
        body += QByteArray("</w:tc></w:tr></w:tbl>").repeated(depth);
        return zipOf({{"word/document.xml", "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                                                body + "</w:body></w:document>"}});
    };
    const ReportText twenty = docxToText(nested(20));
    ASSERT_EQ(twenty.status, ReportTextStatus::Read);
    EXPECT_TRUE(twenty.text.startsWith(QStringLiteral("L1\nL2\n")));
    EXPECT_TRUE(twenty.text.endsWith(QStringLiteral("L19\nL20\n")));
    // Refused once the nesting passes the limit, in the reader and through the extract process.
    EXPECT_EQ(docxToText(nested(20000)).status, ReportTextStatus::Unreadable);
    // Repeated through readReportFile because deep nesting could bring down a recursive reader;
    // the caller must still get the plain notice.
    ASSERT_TRUE(writeFile(path(QStringLiteral("deep.docx")), nested(20000)));
    const auto r = read(path(QStringLiteral("deep.docx")));
    EXPECT_FALSE(r.text);
    EXPECT_EQ(r.notice, kReportFileUnreadable);
}

TEST_F(ReportFilesTest, EveryReaderStopsAtTheTextLimit)
{
    const QString line = QStringLiteral("The knee was exposed. ");
    // Ten times 22 characters make 220, all ASCII, so bytes and characters agree.
    const QString over = line.repeated(10);
    writePdf(path(QStringLiteral("r.pdf")), {over, over, over});
    struct Case {
        const char *name;
        std::function<ReportText(qsizetype)> read;
    };
    const Case cases[] = {
        {"text", [&](qsizetype max) { return plainTextToText(over.toUtf8(), max); }},
        {"rtf", [&](qsizetype max) { return rtfToText("{\\rtf1 " + over.toUtf8() + "}", max); }},
        {"docx", [&](qsizetype max) { return docxToText(docxOf({over}), kMaxDocxXmlBytes, max); }},
        {"pdf", [&](qsizetype max) { return pdfToText(path(QStringLiteral("r.pdf")), max); }},
    };
    for (const Case &c : cases) {
        // The larger limit, 880, has room even for the three lines of the PDF, 660 characters. The
        // smaller, 215, is exceeded by a single line, with or without its trailing blank. TooLong
        // must be reported, not a text cut short.
        EXPECT_EQ(c.read(over.size() * 4).status, ReportTextStatus::Read) << c.name;
        EXPECT_EQ(c.read(over.size() - 5).status, ReportTextStatus::TooLong) << c.name;
    }
}

TEST_F(ReportFilesTest, PdfTextLayerIsReadWithItsNotice)
{
    writePdf(path(QStringLiteral("r.pdf")), {QStringLiteral("Patient Name: Smith, John"), QStringLiteral("PROCEDURE: The knee was exposed.")});
    const auto r = read(path(QStringLiteral("r.pdf")));
    ASSERT_TRUE(r.text);
    // Here a notice comes together with text, so a notice alone does not mean that the read
    // failed.
    EXPECT_EQ(r.notice, kReportPdfNotice);
    EXPECT_TRUE(r.text->contains(QStringLiteral("knee was exposed")));
    EXPECT_FALSE(r.text->contains(QStringLiteral("Smith")));
    // Finding the file signature would mean that raw bytes had been passed on as text.
    EXPECT_FALSE(r.text->contains(QStringLiteral("%PDF")));
}

TEST_F(ReportFilesTest, UnreadableFilesGiveTheNotice)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("legacy.doc")), QByteArray::fromHex("d0cf11e0a1b11ae1") + QByteArray(512, '\0')));
    ASSERT_TRUE(writeFile(path(QStringLiteral("broken.pdf")), "%PDF-1.4 nothing here"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("broken.docx")), "plain text, not a package"));
    // The name missing.txt is not created above, so a file that does not exist takes the same path
    // as a damaged one.
    for (const char *name : {"legacy.doc", "broken.pdf", "broken.docx", "missing.txt"}) {
        const auto r = read(path(QString::fromLatin1(name)));
        EXPECT_FALSE(r.text) << name;
        EXPECT_EQ(r.notice, kReportFileUnreadable) << name;
    }
    // No extract program: the same notice, never a hang.
    ASSERT_TRUE(writeFile(path(QStringLiteral("r.txt")), "PROCEDURE: The knee was exposed.\n"));
    // The report itself is readable, so the program path that leads nowhere is the one cause of
    // failure.
    const auto r = readReportFile(path(QStringLiteral("r.txt")), {path(QStringLiteral("no-such-program"))});
    EXPECT_FALSE(r.text);
    EXPECT_EQ(r.notice, kReportFileUnreadable);
}

// Files that hang a library call, or cost minutes and gigabytes, end within their budget with the
// notice. Each budget is far below what the file would take, whatever the machine's load.
TEST_F(ReportFilesTest, HostileFilesEndWithinTheirBudget)
{
    const QString inflating = path(QStringLiteral("inflating.pdf"));
    ASSERT_TRUE(writeInflatingPdf(inflating));
    // Keeps the premise true: the file is small on disk, and its cost appears only when the page
    // stream is unpacked.
    ASSERT_LT(QFileInfo(inflating).size(), 2 * 1024 * 1024);
    // 200,000 pages, just under the file limit.
    const QString manyPages = path(QStringLiteral("pages.pdf"));
    // All the pages draw the same short stream, so the size and the work come from the number of
    // page objects.
    ASSERT_TRUE(writeRawPdf(manyPages, {textStream("Page of the report", 1)}, QList<int>(200'000, 0)));
    ASSERT_LT(QFileInfo(manyPages).size(), kMaxReportFileBytes);
    // Pages of text past the 1 MB limit, then the inflating page: reading stops before it.
    const QString longThenBomb = path(QStringLiteral("long.pdf"));
    // Forty pages draw stream 0 and the last one stream 1. Stream 0 has 400 lines of 84
    // characters, 33,600 a page, so counting every character drawn, the limit is passed on page
    // 32, well before the inflating page.
    QList<int> pageStreams(40, 0);
    pageStreams << 1;
    ASSERT_TRUE(writeRawPdf(longThenBomb,
                            {textStream(QByteArray("The knee was exposed ").repeated(4), 400),
                             textStream(QByteArray(58, 'A'), 400LL * 1024 * 1024 / 64)},
                            pageStreams));

    struct Case {
        const char *name;
        QString file;
        ReportReadBudget budget;
        std::optional<ReportReadOutcome> outcome; // none where time or the text limit may come first
    };
    // Each budget leaves one limit to be reached first: 1.5 seconds for the time cases, or 60
    // seconds with 150 MB so that memory runs out. The last case has ample time, so TooLong shows
    // that reading stopped by itself.
    const Case cases[] = {
        {"page tree that lists itself", fixturePath("pages_loop.pdf"), budget(1500), ReportReadOutcome::OverBudget},
        {"inflating stream, out of time", inflating, budget(1500), ReportReadOutcome::OverBudget},
        {"inflating stream, out of memory", inflating, budget(60'000, 150LL * 1024 * 1024), ReportReadOutcome::OverBudget},
        {"200,000 pages", manyPages, budget(1500), std::nullopt},
        {"text limit before the inflating page", longThenBomb, budget(60'000), ReportReadOutcome::TooLong},
    };
    for (const Case &c : cases) {
        const auto r = read(c.file, c.budget);
        EXPECT_FALSE(r.text) << c.name;
        EXPECT_EQ(r.notice, kReportFileUnreadable) << c.name;
        // The outcome is compared only where the case names one; the notice and the absence of
        // text are required in every case.
        if (c.outcome) {
            EXPECT_EQ(r.outcome, *c.outcome) << c.name;
        }
    }
}

TEST_F(ReportFilesTest, CancelledReadStopsAtOnce)
{
    // Set before the call, so no second thread or timing is involved. The file is the looping page
    // tree that used up its budget above, and 60 seconds leaves the flag as the reason to stop
    // early.
    std::atomic_bool cancel{true};
    const auto r = readReportFile(fixturePath("pages_loop.pdf"), budget(60'000), &cancel);
    EXPECT_FALSE(r.text);
    EXPECT_EQ(r.notice, kReportFileUnreadable);
}

} // namespace
