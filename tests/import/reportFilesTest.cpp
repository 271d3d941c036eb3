// Reading report files: every kind gives de-identified text, formatting never splits a name so that
// redaction still finds it, and unreadable, legacy or oversized files give the one notice.
#include "import/reportFileFixtures.h"

#include "import/reportFiles.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::test;
using namespace bc::opreport;

namespace {

class ReportFilesTest : public ::testing::Test {
protected:
    QString path(const QString &name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(ReportFilesTest, PlainTextIsRedacted)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("r.TXT")), "Patient Name: Smith, John\nPROCEDURE: The knee was exposed.\n"));
    const auto r = readReportFile(path(QStringLiteral("r.TXT")));
    ASSERT_TRUE(r.text);
    EXPECT_TRUE(r.notice.isEmpty());
    EXPECT_TRUE(r.text->contains(QStringLiteral("[REDACTED]")));
    EXPECT_FALSE(r.text->contains(QStringLiteral("Smith")));
    EXPECT_TRUE(r.text->contains(QStringLiteral("knee was exposed")));
}

TEST_F(ReportFilesTest, RtfControlWordsNeverSplitAName)
{
    const QByteArray rtf = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
                           "{\\*\\generator Writer;}\\f0\\fs24 Patient Name: Sm\\b ith\\b0 , Jo{\\i hn}\\par\n"
                           "PROCEDURE: The kn\\'e9e was exposed \\u8212? quickly.\\line Next\\tab line \\{x\\}\\par}";
    const auto text = rtfToText(rtf);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->toStdString(),
              QStringLiteral("Patient Name: Smith, John\nPROCEDURE: The kn\u00e9e was exposed \u2014 quickly.\nNext\tline {x}\n").toStdString());

    ASSERT_TRUE(writeFile(path(QStringLiteral("r.rtf")), rtf));
    const auto r = readReportFile(path(QStringLiteral("r.rtf")));
    ASSERT_TRUE(r.text);
    EXPECT_FALSE(r.text->contains(QStringLiteral("Smith")));
    EXPECT_FALSE(r.text->contains(QStringLiteral("Arial")));
    EXPECT_FALSE(rtfToText("not rtf"));
}

TEST_F(ReportFilesTest, DocxRunsAreJoinedAndRedacted)
{
    const QByteArray docx = docxOf({QStringLiteral("Patient Name: Smith, John"), QStringLiteral("PROCEDURE: The knee & patella were exposed.")});
    const auto text = docxToText(docx);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->toStdString(), "Patient Name: Smith, John\nPROCEDURE: The knee & patella were exposed.\n");
    ASSERT_TRUE(writeFile(path(QStringLiteral("r.docx")), docx));
    const auto r = readReportFile(path(QStringLiteral("r.docx")));
    ASSERT_TRUE(r.text);
    EXPECT_TRUE(r.notice.isEmpty());
    EXPECT_FALSE(r.text->contains(QStringLiteral("Smith")));
}

TEST_F(ReportFilesTest, DocxRefusedPastItsLimitsOrWithADocumentType)
{
    // A small package that unpacks past the limit.
    const QByteArray big = docxOf({QString(4000, u'a')});
    EXPECT_TRUE(docxToText(big, 64 * 1024));
    EXPECT_FALSE(docxToText(big, 1024));
    // Entity declarations (the way to make a small XML file expand) are refused.
    const QByteArray dtd = zipOf({{"word/document.xml", "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">]>"
                                                        "<d><t>&a;&a;</t></d>"}});
    EXPECT_FALSE(docxToText(dtd));
    EXPECT_FALSE(docxToText(zipOf({{"word/other.xml", "<x/>"}})));
    EXPECT_FALSE(docxToText("PK\x03\x04 not really"));
}

TEST_F(ReportFilesTest, PdfTextLayerIsReadWithItsNotice)
{
    writePdf(path(QStringLiteral("r.pdf")), {QStringLiteral("Patient Name: Smith, John"), QStringLiteral("PROCEDURE: The knee was exposed.")});
    const auto r = readReportFile(path(QStringLiteral("r.pdf")));
    ASSERT_TRUE(r.text);
    EXPECT_EQ(r.notice, kReportPdfNotice);
    EXPECT_TRUE(r.text->contains(QStringLiteral("knee was exposed")));
    EXPECT_FALSE(r.text->contains(QStringLiteral("Smith")));
    EXPECT_FALSE(r.text->contains(QStringLiteral("%PDF")));
}

TEST_F(ReportFilesTest, UnreadableFilesGiveTheNotice)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("legacy.doc")), QByteArray::fromHex("d0cf11e0a1b11ae1") + QByteArray(512, '\0')));
    ASSERT_TRUE(writeFile(path(QStringLiteral("broken.pdf")), "%PDF-1.4 nothing here"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("broken.docx")), "plain text, not a package"));
    for (const char *name : {"legacy.doc", "broken.pdf", "broken.docx", "missing.txt"}) {
        const auto r = readReportFile(path(QString::fromLatin1(name)));
        EXPECT_FALSE(r.text) << name;
        EXPECT_EQ(r.notice, kReportFileUnreadable) << name;
    }
}

} // namespace
