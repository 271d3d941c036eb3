// The notes export: the Word body of each node and mark, the whole-notes and one-page documents, the
// package laid out byte by byte and read back by libzip and by python3's zipfile, the print page, the
// default names, and the save and open hooks.
#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "media/docxConverter.h"
#include "notes/noteExport.h"
#include "support/logCapture.h"
#include "support/testUtil.h"

#include <QJsonDocument>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtEndian>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

using namespace bc;
using namespace bc::notes;

namespace {

// Parse errors are dropped here: malformed text gives a null document, whose object() is an empty
// object. A typo in a test's JSON therefore shows up as a mismatch against an empty note, not as a
// parse failure.
QJsonObject json(const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }
// The content is spliced between the brackets of the array, so a case may give several nodes
// separated by commas, or a single one.
QJsonObject doc(const QString &content) { return json(("{\"type\":\"doc\",\"content\":[" + content + "]}").toUtf8().constData()); }

// The text goes in as it is, without escaping. A case whose text holds markup characters must pass
// the escaped form, such as a&amp;b.
const QString kRun = QStringLiteral("<w:r><w:t xml:space=\"preserve\">%1</w:t></w:r>");
// 60 twentieths of a point leave 3 pt below an ordinary paragraph. The slot takes finished runs,
// so run() is applied first and para() wraps the result.
const QString kP = QStringLiteral("<w:p><w:pPr><w:spacing w:after=\"60\"/></w:pPr>%1</w:p>");
QString run(const QString &t) { return kRun.arg(t); }
QString para(const QString &runs) { return kP.arg(runs); }
// numId 1 is the bullet list and 2 the numbered one, as the package test checks in
// word/numbering.xml. The runs are inserted by the second arg() call, after the number, so a
// percent sign followed by a digit in their text is not taken for a marker.
QString item(int numId, const QString &runs)
{
    return QStringLiteral("<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"%1\"/></w:numPr>"
                          "<w:spacing w:after=\"60\"/></w:pPr>%2</w:p>")
        .arg(numId)
        .arg(runs);
}

// 2026-03-05 12:00 UTC: the same local date in every time zone of a test machine.
constexpr qint64 kExportedAt = 1'772'712'000'000;

// While one of these lives, the default locale is US English, which gives the month-first date
// 3/5/2026 that the tests expect. Hold it in a named variable for the length of the test: a
// temporary would undo the setting at once. The destructor sets the C locale; it does not bring
// back whatever was set before.
struct DateLocale {
    DateLocale() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~DateLocale() { QLocale::setDefault(QLocale::c()); }
};

// Fields not named here keep the defaults of db::NotePage. The content is the raw stored string,
// so a test can pass text that is not JSON.
db::NotePage page(const QString &id, const QString &section, const QString &title, const QString &content)
{
    db::NotePage p;
    p.id = id;
    p.section_id = section;
    p.title = title;
    p.content = content;
    return p;
}

db::NoteSection section(const QString &id, const QString &name)
{
    db::NoteSection s;
    s.id = id;
    s.name = name;
    return s;
}

// The paragraphs' texts of a document body, in order (each paragraph's w:t texts joined).
QStringList paragraphTexts(const QString &body)
{
    // A body is a row of sibling paragraphs, which is not a document by itself, so a root element
    // is put around it. The root also binds the prefix w, without which the reader would report an
    // undeclared prefix. The URI is arbitrary because the names are compared in their prefixed
    // form.
    QXmlStreamReader xml(QStringLiteral("<root xmlns:w=\"w\">") + body + QStringLiteral("</root>"));
    QStringList out;
    // A paragraph's start adds an empty string and later w:t texts are appended to it, so a
    // paragraph with no text still counts as one entry. A w:t must lie inside a w:p, since
    // out.last() needs an entry to append to. readElementText() resolves entities, so &lt;ACL&gt;
    // comes back as <ACL>.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.qualifiedName() == QLatin1String("w:p"))
            out << QString();
        else if (xml.isStartElement() && xml.qualifiedName() == QLatin1String("w:t"))
            out.last() += xml.readElementText();
    }
    // A parse error also ends the loop, leaving a shortened list. This check makes the broken
    // markup itself visible beside the list mismatch that follows from it.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return out;
}

} // namespace

// Table-driven: the content of each case is wrapped by doc(), converted, and compared with the
// whole expected body, so extra markup fails as surely as missing markup.
TEST(NoteWordml, EachNodeAndMark)
{
    struct Case {
        const char *name;
        QString content;
        QString expected;
    };
    // Two cases share this run, one with bold listed first and one with italic first. The
    // properties must come out as b, bCs, i, iCs both times, because WordprocessingML fixes the
    // order of the elements inside w:rPr.
    const QString bi = QStringLiteral("<w:r><w:rPr><w:b/><w:bCs/><w:i/><w:iCs/></w:rPr><w:t xml:space=\"preserve\">x</w:t></w:r>");
    const QList<Case> cases = {
        {"bold and italic make one run",
         R"({"type":"paragraph","content":[{"type":"text","text":"x","marks":[{"type":"bold"},{"type":"italic"}]}]})", para(bi)},
        {"mark order does not change the schema order",
         R"({"type":"paragraph","content":[{"type":"text","text":"x","marks":[{"type":"italic"},{"type":"bold"}]}]})", para(bi)},
        {"strike",
         R"({"type":"paragraph","content":[{"type":"text","text":"x","marks":[{"type":"strike"}]}]})",
         para(QStringLiteral("<w:r><w:rPr><w:strike/></w:rPr><w:t xml:space=\"preserve\">x</w:t></w:r>"))},
        {"underline, colour, link, highlight and code export plain",
         R"({"type":"paragraph","content":[{"type":"text","text":"x","marks":[{"type":"underline"},{"type":"textStyle","attrs":{"color":"#f00"}},{"type":"link","attrs":{"href":"https://a.b"}},{"type":"highlight"},{"type":"code"}]}]})",
         para(run("x"))},
        {"empty paragraph holds one empty run", R"({"type":"paragraph"})", para(QStringLiteral("<w:r><w:t></w:t></w:r>"))},
        {"hard break between runs",
         R"({"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"hardBreak"},{"type":"text","text":"b"}]})",
         para(run("a") + "<w:r><w:br/></w:r>" + run("b"))},
        {"escaping, tabs and spaces kept",
         R"({"type":"paragraph","content":[{"type":"text","text":" a&b <c> \"d\"\te "}]})",
         para(run(" a&amp;b &lt;c&gt; &quot;d&quot;\te "))},
        {"heading 1 joins its text without marks",
         R"({"type":"heading","attrs":{"level":1},"content":[{"type":"text","text":"A "},{"type":"text","text":"B","marks":[{"type":"italic"}]}]})",
         QStringLiteral("<w:p><w:pPr><w:spacing w:after=\"80\"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val=\"36\"/></w:rPr>"
                        "<w:t xml:space=\"preserve\">A B</w:t></w:r></w:p>")},
        {"heading without a level is level 1", R"({"type":"heading","content":[{"type":"text","text":"H"}]})",
         QStringLiteral("<w:p><w:pPr><w:spacing w:after=\"80\"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val=\"36\"/></w:rPr>"
                        "<w:t xml:space=\"preserve\">H</w:t></w:r></w:p>")},
        {"heading 2", R"({"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"H"}]})",
         QStringLiteral("<w:p><w:pPr><w:spacing w:after=\"80\"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val=\"28\"/></w:rPr>"
                        "<w:t xml:space=\"preserve\">H</w:t></w:r></w:p>")},
        {"heading 5", R"({"type":"heading","attrs":{"level":5},"content":[{"type":"text","text":"H"}]})",
         QStringLiteral("<w:p><w:pPr><w:spacing w:after=\"80\"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr>"
                        "<w:t xml:space=\"preserve\">H</w:t></w:r></w:p>")},
        {"bullets with a nested numbered list are three level-0 items",
         R"({"type":"bulletList","content":[
              {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]},
              {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"b"}]},
                {"type":"orderedList","attrs":{"start":1},"content":[
                  {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"c"}]}]}]}]}]})",
         item(1, run("a")) + item(1, run("b")) + item(2, run("c"))},
        {"further paragraphs of an item follow as plain paragraphs",
         R"({"type":"orderedList","content":[{"type":"listItem","content":[
              {"type":"paragraph","content":[{"type":"text","text":"a"}]},{"type":"paragraph","content":[{"type":"text","text":"b"}]}]}]})",
         item(2, run("a")) + para(run("b"))},
        {"an item without a first paragraph keeps its number",
         R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"h"}]}]}]})",
         item(1, QStringLiteral("<w:r><w:t></w:t></w:r>")) +
             QStringLiteral("<w:p><w:pPr><w:spacing w:after=\"80\"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr>"
                            "<w:t xml:space=\"preserve\">h</w:t></w:r></w:p>")},
        {"horizontal rule", R"({"type":"horizontalRule"})",
         QStringLiteral("<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" w:color=\"CCCCCC\"/></w:pBdr>"
                        "</w:pPr></w:p>")},
        {"quotes, code, tasks and tables give their paragraphs; pictures nothing",
         R"({"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"q"}]}]},
            {"type":"codeBlock","attrs":{"language":"js"},"content":[{"type":"text","text":"c"}]},
            {"type":"taskList","content":[{"type":"taskItem","attrs":{"checked":true},"content":[{"type":"paragraph","content":[{"type":"text","text":"t"}]}]}]},
            {"type":"table","content":[{"type":"tableRow","content":[{"type":"tableHeader","attrs":{"colspan":2},"content":[{"type":"paragraph","content":[{"type":"text","text":"th"}]}]}]}]},
            {"type":"localImage","attrs":{"src":"/x.png","width":120}})",
         para(run("q")) + para(run("c")) + para(run("t")) + para(run("th"))},
        {"characters XML forbids are dropped, a four-byte character kept",
         QStringLiteral(R"({"type":"paragraph","content":[{"type":"text","text":"a\u0001b\ud800c\uffffd\ud83e\uddb4e\u000bf"}]})"),
         para(run(QStringLiteral("abcd") + QString::fromUtf8("\xF0\x9F\xA6\xB4") + QStringLiteral("ef")))},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each failing case by its name.
    for (const Case &c : cases)
        EXPECT_EQ(noteDocToWordml(doc(c.content)), c.expected) << c.name;

    // Content that does not parse is an empty document.
    EXPECT_TRUE(noteDocToWordml(noteDocFromContent(QStringLiteral("[encrypted]"))).isEmpty());
    // This text is valid JSON, but its top level is an array where a note needs an object. It must
    // end as an empty document just like text that fails to parse.
    EXPECT_TRUE(noteDocToWordml(noteDocFromContent(QStringLiteral("[1,2]"))).isEmpty());
    // Text where a paragraph belongs still gives a valid paragraph.
    EXPECT_EQ(noteDocToWordml(doc(R"({"type":"text","text":"x"})")), para(run("x")));
}

// Both converters walk the node tree, and note content can be nested to any depth. The innermost
// text would appear in the output if a walk reached it, so an empty result shows that it stopped
// on the way down.
TEST(NoteWordml, DeepDocumentStopsWithoutExhaustingTheStack)
{
    // The tree is built from objects, inside out, instead of being parsed from text. That way the
    // JSON parser's own nesting limit plays no part and the converters really receive 5000 nested
    // quotes.
    QJsonObject node{{"type", "text"}, {"text", "deep"}};
    for (int i = 0; i < 5000; ++i)
        node = QJsonObject{{"type", "blockquote"}, {"content", QJsonArray{node}}};
    const QJsonObject document{{"type", "doc"}, {"content", QJsonArray{node}}};
    EXPECT_TRUE(noteDocToWordml(document).isEmpty());
    EXPECT_TRUE(noteDocToHtml(document).isEmpty());
}

TEST(NoteDocuments, WholeNotesAndOnePage)
{
    const DateLocale locale;
    const QString content = QStringLiteral(R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"body"}]}]})");
    // The order of this list decides the order of the sections in the export, whatever order the
    // pages come in.
    const QList<db::NoteSection> sections = {section("s1", "Knee"), section("s2", "Hip"), section("s3", "Shoulder")};
    // Pages are given out of section order; s2 has none of the chosen pages; p9 belongs to no given section.
    const QList<db::NotePage> pages = {page("p2", "s3", "Cuff", content), page("p1", "s1", "ACL", content),
                                       page("p3", "s1", "", "not json"), page("p9", "s4", "Elsewhere", content)};
    const QString body = notesBodyWordml(sections, pages, kExportedAt);
    // Knee comes first with its pages in the order given: ACL with its body, then p3, whose empty
    // title becomes Untitled and whose unparsable content adds no paragraph. Hip has no page and
    // so gets no heading, Shoulder follows with Cuff, and p9 is left out because s4 is not in the
    // list.
    EXPECT_EQ(paragraphTexts(body),
              (QStringList{"Notes", "Exported 3/5/2026", "Knee", "ACL", "body", "Untitled", "Shoulder", "Cuff", "body"}));
    // The section heading: 18 pt text with 12 pt of space above and 6 pt below (240 and 120
    // twentieths of a point). The expected string runs on into the title, which ties this
    // formatting to the Knee paragraph and not to another one.
    EXPECT_TRUE(body.contains(QStringLiteral("<w:pBdr><w:bottom w:val=\"single\" w:sz=\"8\" w:space=\"1\" w:color=\"F59E0B\"/>"
                                             "</w:pBdr><w:spacing w:before=\"240\" w:after=\"120\"/></w:pPr><w:r><w:rPr><w:b/>"
                                             "<w:color w:val=\"D97706\"/><w:sz w:val=\"36\"/></w:rPr><w:t xml:space=\"preserve\">Knee")));
    // The page title is a step smaller than the section heading, 14 pt against 18 pt, and has no
    // rule under it.
    EXPECT_TRUE(body.contains(QStringLiteral("<w:spacing w:before=\"160\" w:after=\"60\"/></w:pPr><w:r><w:rPr><w:b/>"
                                             "<w:sz w:val=\"28\"/></w:rPr><w:t xml:space=\"preserve\">ACL")));
    // startsWith also fixes the position: the 24 pt title must be the very first thing in the
    // body.
    EXPECT_TRUE(body.startsWith(QStringLiteral("<w:p><w:pPr><w:spacing w:after=\"60\"/></w:pPr><w:r><w:rPr><w:b/>"
                                               "<w:color w:val=\"92400E\"/><w:sz w:val=\"48\"/></w:rPr>")));
    EXPECT_TRUE(body.contains(QStringLiteral("<w:spacing w:after=\"240\"/></w:pPr><w:r><w:rPr><w:color w:val=\"94A3B8\"/>"
                                             "<w:sz w:val=\"20\"/></w:rPr><w:t xml:space=\"preserve\">Exported")));

    // With no pages there is nothing to put under a section, so the three section names are left
    // out too.
    EXPECT_EQ(paragraphTexts(notesBodyWordml(sections, {}, kExportedAt)), (QStringList{"Notes", "Exported 3/5/2026"}));

    // The title holds markup characters. They must be escaped in the body, or the reader in
    // paragraphTexts() would see an ACL element instead of text.
    const QString one = notePageBodyWordml(page("p1", "s1", "Knee <ACL>", content), kExportedAt);
    EXPECT_EQ(paragraphTexts(one), (QStringList{"Knee <ACL>", "Exported 3/5/2026", "body"}));
    // The title of a one-page export is 22 pt, against 24 pt for the title of the whole-notes
    // document.
    EXPECT_TRUE(one.contains(QStringLiteral("<w:color w:val=\"92400E\"/><w:sz w:val=\"44\"/>")));
    // A page that does not parse exports its title and the date only.
    EXPECT_EQ(paragraphTexts(notePageBodyWordml(page("p", "s", "  ", "{broken"), kExportedAt)),
              (QStringList{"Untitled", "Exported 3/5/2026"}));
}

TEST(NoteDocuments, DefaultFileNames)
{
    // A run of replaced characters becomes one underscore, not one for each character. In the
    // first title " / " gives one, " (" one and ")" one, hence Knee_ACL_notes_v2_. The path-like
    // title loses its dots and slashes the same way: "../../" shrinks to a single underscore, so
    // the name cannot point into another folder.
    const QList<std::pair<QString, QString>> cases = {
        {"Knee / ACL notes (v2)", "Knee_ACL_notes_v2_"},
        {"", "Untitled"},
        {"Ünïcode — dash", "_n_code_dash"},
        {"..hidden", "_hidden"},
        {"../../etc/passwd", "_etc_passwd"},
        {QString::fromUtf8("Hip \xF0\x9F\xA6\xB4"), "Hip_"},
    };
    // Both exports share the stem and differ in the extension alone. The print name ends in .pdf
    // here; the print flow turns that into .html when it proposes the file.
    for (const auto &[title, stem] : cases) {
        EXPECT_EQ(noteDocxFileName(title), stem + ".docx") << title.toStdString();
        EXPECT_EQ(notePrintFileName(title), stem + ".pdf") << title.toStdString();
    }
}

namespace {

// The package read as the ZIP format lays it out, checking every field of every header.
struct ZipEntry {
    QString name;
    QByteArray data;
};
// Walks the bytes once from the front, with one position carried through three stages: the local
// headers with their data, the central directory, and the end record. The first stage collects
// names, data and header offsets, and the later stages are checked against them.
QList<ZipEntry> readStoredZip(const QByteArray &zip)
{
    // Header fields fall on odd addresses once a name of odd length has gone by. qFromLittleEndian
    // reads from an unaligned pointer and gives the right value on a host of either byte order.
    auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(zip.constData() + at); };
    auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(zip.constData() + at); };
    QList<ZipEntry> entries;
    QList<quint32> offsets;
    qsizetype at = 0;
    // This is the signature of a local file header. The first different value ends the loop, and
    // that must be the start of the central directory.
    while (u32(at) == 0x04034b50) {
        offsets << quint32(at);
        EXPECT_EQ(u16(at + 4), 10) << "version needed";
        // Zero flags mean, among other things, that no data descriptor follows the data. The
        // checksum and sizes must therefore already stand in the local header, which is where they
        // are read below.
        EXPECT_EQ(u16(at + 6), 0) << "flags";
        EXPECT_EQ(u16(at + 8), 0) << "stored";
        EXPECT_EQ(u16(at + 10), 0) << "time";
        // The DOS date packs the year since 1980 above bit 9, the month in bits 5 to 8 and the day
        // in bits 0 to 4. 0x21 is 32 + 1: year 0, month 1, day 1. A fixed date is part of what
        // makes equal bodies give equal packages.
        EXPECT_EQ(u16(at + 12), 0x21) << "date 1980-01-01";
        const quint32 crc = u32(at + 14);
        // A stored entry is not compressed, so its compressed and uncompressed sizes must agree.
        // Either one could then give the length of the data.
        EXPECT_EQ(u32(at + 18), u32(at + 22)) << "sizes";
        const quint16 nameLength = u16(at + 26);
        EXPECT_EQ(u16(at + 28), 0) << "extra";
        ZipEntry e;
        e.name = QString::fromUtf8(zip.mid(at + 30, nameLength));
        // The fixed part of the header is 30 bytes and the extra field is empty, so the data
        // starts right after the name. For [Content_Types].xml, 19 characters long, that is 49
        // bytes after the start of the header.
        e.data = zip.mid(at + 30 + nameLength, u32(at + 18));
        // The checksum is recomputed from the extracted bytes, so a wrong name length or size
        // shows up here as well as a wrong checksum.
        EXPECT_EQ(crc, quint32(crc32(0, reinterpret_cast<const Bytef *>(e.data.constData()), uInt(e.data.size())))) << e.name.toStdString();
        entries << e;
        at += 30 + nameLength + e.data.size();
    }
    // The directory must begin where the last entry's data ends. This offset is compared later
    // with the one stored in the end record.
    const qsizetype directory = at;
    // The directory has to list the entries in the same order as the local headers, since record i
    // is compared with entry i.
    for (int i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(u32(at), 0x02014b50u);
        EXPECT_EQ(u16(at + 10), 0) << "stored";
        EXPECT_EQ(u32(at + 38), 0u) << "external attributes";
        // Readers find an entry's data through this offset, so it must lead back to the local
        // header recorded in the first stage.
        EXPECT_EQ(u32(at + 42), offsets[i]);
        const quint16 nameLength = u16(at + 28);
        EXPECT_EQ(QString::fromUtf8(zip.mid(at + 46, nameLength)), entries[i].name);
        // A directory record is 46 fixed bytes followed by the name, the extra field and the
        // comment, and their lengths are all added to reach the next record.
        at += 46 + nameLength + u16(at + 30) + u16(at + 32);
    }
    EXPECT_EQ(u32(at), 0x06054b50u);
    // The end record holds two counts, the entries on this disk and the entries in total. A
    // single-file archive needs them equal.
    EXPECT_EQ(u16(at + 8), entries.size());
    EXPECT_EQ(u16(at + 10), entries.size());
    // The position now stands just past the last directory record, so the difference is the
    // directory's size in bytes.
    EXPECT_EQ(u32(at + 12), quint32(at - directory));
    EXPECT_EQ(u32(at + 16), quint32(directory));
    // The end record is 22 bytes when the archive comment is empty. Meeting the end of the file
    // exactly rules out a comment and stray bytes after the archive.
    EXPECT_EQ(at + 22, zip.size());
    return entries;
}

// An error makes atEnd() true, so the loop ends on broken input as well and hasError() tells the
// two endings apart. Namespace processing is on by default, so a prefix that was not declared
// counts as an error too.
bool wellFormed(const QByteArray &xml)
{
    QXmlStreamReader r(xml);
    while (!r.atEnd())
        r.readNext();
    return !r.hasError();
}

} // namespace

TEST(NoteDocxPackage, EntriesOrderAndContents)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\xA6\xB4");
    // The second paragraph is written by hand and does not pass through the note conversion. Its
    // control character reaches buildDocxPackage() untouched, so dropping it has to happen there.
    const QString body = notePageBodyWordml(page("p", "s", QStringLiteral("Tibia ") + emoji, "{}"), kExportedAt) +
                         QStringLiteral("<w:p><w:r><w:t>ctl\x01</w:t></w:r></w:p>");
    const QByteArray zip = buildDocxPackage(body);
    // The package must depend on the body alone. A current time written into a header would make
    // two calls differ.
    EXPECT_EQ(buildDocxPackage(body), zip) << "one body, one package";

    const QList<ZipEntry> entries = readStoredZip(zip);
    QStringList names;
    for (const ZipEntry &e : entries)
        names << e.name;
    // A fatal check, because the code below picks the parts by index, from 0 for the content types
    // up to 5 for the numbering.
    ASSERT_EQ(names, (QStringList{"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                                  "word/styles.xml", "word/numbering.xml"}));
    for (const ZipEntry &e : entries) {
        // The declaration must be the first bytes of the part, with no byte order mark or white
        // space ahead of it.
        EXPECT_TRUE(e.data.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>")) << e.name.toStdString();
        EXPECT_TRUE(wellFormed(e.data)) << e.name.toStdString();
    }
    const QByteArray &types = entries[0].data;
    for (const char *part : {"Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"",
                             "Extension=\"xml\" ContentType=\"application/xml\"",
                             "PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"",
                             "PartName=\"/word/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"",
                             "PartName=\"/word/numbering.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\""})
        EXPECT_TRUE(types.contains(part)) << part;
    EXPECT_TRUE(entries[1].data.contains("Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\""));
    // Targets in this part are relative to the word folder, hence styles.xml without a path. The
    // package-level relationship above is relative to the root and needs word/document.xml.
    EXPECT_TRUE(entries[3].data.contains("Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\""));
    EXPECT_TRUE(entries[3].data.contains("Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" Target=\"numbering.xml\""));
    EXPECT_TRUE(entries[4].data.contains("<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\"/><w:sz w:val=\"24\"/>"));
    const QByteArray &numbering = entries[5].data;
    // The label bytes are the UTF-8 form of the bullet U+2022. Indents are in twentieths of a
    // point: 720 is half an inch, with the label hanging back by 360, a quarter of an inch.
    EXPECT_TRUE(numbering.contains("<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/>"
                                   "<w:lvlText w:val=\"\xE2\x80\xA2\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"720\" w:hanging=\"360\"/>"));
    // The %1 here is Word's own placeholder for the number of the first level and must reach the
    // file unchanged. It is not a marker for QString::arg().
    EXPECT_TRUE(numbering.contains("<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/>"
                                   "<w:lvlText w:val=\"%1.\"/>"));
    // This mapping gives the numId values in the body their meaning: 1 leads to the bullet
    // definition 0, and 2 to the decimal definition 1. Changing one side without the other would
    // swap or lose the list labels.
    EXPECT_TRUE(numbering.contains("<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"));

    const QByteArray &document = entries[2].data;
    for (const char *prefix : {"wpc", "mo", "mc", "mv", "o", "r", "m", "v", "wp14", "wp", "w10", "w", "w14", "wpg", "wpi", "wne", "wps"})
        EXPECT_TRUE(document.contains(QByteArray(" xmlns:") + prefix + "=\"")) << prefix;
    // The prefixes named in mc:Ignorable must themselves be declared on the root. The four here
    // are among those checked by the loop above.
    EXPECT_TRUE(document.contains("mc:Ignorable=\"mv mo w14 wp14\""));
    // 1440 twentieths of a point make a margin of one inch on each side.
    EXPECT_TRUE(document.contains("<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\""));
    // The character is a surrogate pair in the QString. It must be encoded as one code point, not
    // as two halves and not as a numeric reference.
    EXPECT_TRUE(document.contains("Tibia \xF0\x9F\xA6\xB4</w:t>")) << "one four-byte sequence";
    EXPECT_TRUE(document.contains("<w:t>ctl</w:t>")) << "a control character in a given body is dropped too";
}

// The hand-written reader above shares its view of the format with this test file. Here
// independent readers open the same kind of package, then the program's own viewer does.
TEST(NoteDocxPackage, OpensInLibzipAndPython)
{
    const QString body = notePageBodyWordml(
        page("p", "s", QString::fromUtf8("Knee \xF0\x9F\xA6\xB4"),
             R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a\u0002"}]}]})"),
        kExportedAt);
    const QByteArray zip = buildDocxPackage(body);
    const QList<DocxEntry> expected = docxEntries(body);

    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. The QByteArray keeps ownership and has to stay
    // alive and unchanged until the archive is closed.
    zip_source_t *src = zip_source_buffer_create(zip.constData(), zip_uint64_t(zip.size()), 0, &error);
    ASSERT_NE(src, nullptr);
    // ZIP_CHECKCONS makes libzip compare the local headers with the central directory and refuse
    // the archive if they disagree. Once opened, the archive owns the source, so the source is not
    // freed separately.
    zip_t *archive = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(zip_get_num_entries(archive, 0), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(archive, zip_uint64_t(i), 0, &st), 0);
        EXPECT_EQ(QString::fromUtf8(st.name), expected[i].name);
        EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
        // The buffer gets its full size first because zip_fread() writes into existing memory. The
        // byte count is then checked, so a short read cannot pass as data ending in zeros.
        QByteArray data(qsizetype(st.size), '\0');
        zip_file_t *f = zip_fopen_index(archive, zip_uint64_t(i), 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(zip_fread(f, data.data(), st.size), zip_int64_t(st.size));
        zip_fclose(f);
        EXPECT_EQ(data, expected[i].data);
    }
    zip_close(archive);

    // The program's own Word viewer reads it too.
    const media::WordHtml shown = media::convertDocxToHtml(zip);
    ASSERT_TRUE(shown.html.has_value()) << shown.error.toStdString();
    EXPECT_TRUE(shown.html->contains(QString::fromUtf8("Knee \xF0\x9F\xA6\xB4"))) << shown.html->toStdString();

    // Looks in /usr/bin first and falls back to the search path.
    QString python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    if (python.isEmpty())
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // By this point the libzip and viewer checks have already run. A machine without python3 skips
    // just the rest of the test.
    if (python.isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    QTemporaryDir dir;
    QFile file(dir.filePath("n.docx"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(zip);
    // Closing flushes the buffered bytes to disk before the other process opens the file.
    file.close();
    QProcess p;
    // With -c, the argument after the script arrives as sys.argv[1]. testzip() reads the entries
    // back and returns None when their checksums match; a failed assert makes the exit code
    // nonzero, which is checked below.
    p.start(python, {"-c",
                     "import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "assert z.testzip() is None\n"
                     "print('|'.join(i.filename for i in z.infolist()))\n"
                     "sys.stdout.buffer.write(z.read('word/document.xml'))\n",
                     file.fileName()});
    // The limit is 60 seconds, given in milliseconds.
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_TRUE(out.startsWith("[Content_Types].xml|_rels/.rels|word/document.xml|word/_rels/document.xml.rels|word/styles.xml|word/numbering.xml\n"));
    EXPECT_TRUE(out.contains("Knee \xF0\x9F\xA6\xB4</w:t>"));
    // The note's text was the letter a followed by U+0002. The closing tag directly after the
    // letter shows that the control character is gone.
    EXPECT_TRUE(out.contains(">a</w:t>"));
}

TEST(NotePrint, HtmlBodyAndPage)
{
    const DateLocale locale;
    struct Case {
        const char *name;
        QString content;
        QString expected;
    };
    // Marks wrap the text in list order, so bold, listed first, ends up innermost; underline adds
    // no tag. Some results differ from the Word body: double quotes stay unescaped, nested lists
    // stay nested, and an empty paragraph holds a non-breaking space so that it keeps its height.
    const QList<Case> cases = {
        {"first mark innermost",
         R"({"type":"paragraph","content":[{"type":"text","text":"x","marks":[{"type":"bold"},{"type":"italic"},{"type":"underline"},{"type":"strike"}]}]})",
         "<p><s><em><strong>x</strong></em></s></p>"},
        {"escaping", R"({"type":"paragraph","content":[{"type":"text","text":"a<b>&\"c\""}]})", "<p>a&lt;b&gt;&amp;\"c\"</p>"},
        {"empty paragraph", R"({"type":"paragraph"})", "<p>&nbsp;</p>"},
        {"headings", R"({"type":"heading","content":[{"type":"text","text":"a"}]},{"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"b"}]})",
         "<h1>a</h1><h3>b</h3>"},
        {"lists, rule and break",
         R"({"type":"orderedList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"hardBreak"},{"type":"text","text":"b"}]},
              {"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"c"}]}]}]}]}]},{"type":"horizontalRule"})",
         "<ol><li><p>a<br>b</p><ul><li><p>c</p></li></ul></li></ol><hr>"},
        {"other nodes give their children",
         R"({"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"q"}]}]},{"type":"localImage","attrs":{"src":"/a.png"}})",
         "<p>q</p>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(noteDocToHtml(doc(c.content)), c.expected) << c.name;

    // The title is given with markup characters and must show up escaped inside the heading, while
    // the converted body goes in as real markup.
    const QString html = notePrintHtml(page("p", "s", "Knee <ACL>", R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"x"}]}]})"),
                                       kExportedAt);
    EXPECT_TRUE(html.startsWith("<!DOCTYPE html>"));
    for (const char *part : {"<meta charset=\"utf-8\">", "line-height: 1.7", "color: #111", "padding: 24px 40px",
                             "@media print { body { padding: 0.5in; } }", ".section-title", ".page-title",
                             "<h1 style=\"color: #92400e; font-size: 22px; margin-bottom: 4px;\">Knee &lt;ACL&gt;</h1>",
                             "font-size: 11px; color: #94a3b8; margin-bottom: 24px;\">Exported 3/5/2026</div>",
                             "<div class=\"page-body\" style=\"margin-left: 0; padding-left: 0; border-left: none;\"><p>x</p></div>"})
        EXPECT_TRUE(html.contains(QLatin1String(part))) << part;
    // Content that does not parse still gives a complete page under the fallback title.
    EXPECT_TRUE(notePrintHtml(page("p", "s", "", "nope"), kExportedAt).contains(">Untitled</h1>"));
}

namespace {

// Saves, records and cancels as told; every call is kept.
struct SaveCall {
    QString name;
    FileFilter filter;
    QByteArray bytes;
};
// The hook holds a reference to the list, so the list must outlive it, while the answer is copied.
// An empty optional plays the user cancelling. Nothing is written to disk, and the paths used as
// answers are just values.
SaveExportFile recordingSave(QList<SaveCall> &calls, std::optional<QString> answer)
{
    return [&calls, answer](const QString &name, const FileFilter &filter, const QByteArray &bytes) {
        calls.append({name, filter, bytes});
        return answer;
    };
}

// A host whose save dialog answers a set path and whose shell open is recorded or refused.
class ExportHost : public Host {
public:
    // An empty string, the initial value, stands for a cancelled dialog.
    QString saveAnswer;
    QList<FileFilter> filtersSeen;
    QString nameSeen;
    // Grows with each accepted open, unlike the name and filters seen, which hold just the latest
    // dialog's values.
    QStringList opened;
    bool refuseOpen = false;
    QString saveFile(const QString &, const QString &defaultName, const QList<FileFilter> &filters) override
    {
        nameSeen = defaultName;
        filtersSeen = filters;
        return saveAnswer;
    }
    void openExternal(const QString &target) override
    {
        // Throws before recording, so a refused target does not show up in the list of opened
        // ones.
        if (refuseOpen)
            throw Error(QStringLiteral("Opening %1 is not allowed").arg(target));
        opened << target;
    }
};

// Installs the host and a clock stopped at kExportedAt for the length of a test. Both are
// registered by address, so the object has to stay where it is while they are in use.
struct InstalledHost {
    ExportHost host;
    FakeClock clock{kExportedAt};
    InstalledHost()
    {
        Host::setInstance(&host);
        setClock(&clock);
    }
    // The globals are cleared in the destructor's body, which runs before the members are
    // destroyed, so they do not point at dead objects.
    ~InstalledHost()
    {
        setClock(nullptr);
        Host::setInstance(nullptr);
    }
};

} // namespace

TEST(NoteExportFlow, WordExportsThroughTheSaveHook)
{
    const DateLocale locale;
    const InstalledHost installed;
    const db::NotePage knee = page("p1", "s1", "Knee / ACL notes (v2)",
                                   R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"graft"}]}]})");
    QList<SaveCall> calls;
    // The empty second argument asks for the default name, made from the page's title.
    EXPECT_TRUE(test::runTask(exportNotePageDocx(knee, {}, recordingSave(calls, QStringLiteral("/tmp/x.docx")))));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].name, "Knee_ACL_notes_v2_.docx");
    EXPECT_EQ(calls[0].filter.name, "Word Document");
    EXPECT_EQ(calls[0].filter.extensions, QStringList{"docx"});
    const QList<ZipEntry> entries = readStoredZip(calls[0].bytes);
    ASSERT_EQ(entries.size(), 6);
    // Cuts out what lies between the opening body tag and the section properties. paragraphTexts()
    // needs that bare row of paragraphs, since it supplies its own root element.
    EXPECT_EQ(paragraphTexts(QString::fromUtf8(entries[2].data).section("<w:body>", 1).section("<w:sectPr>", 0, 0)),
              (QStringList{"Knee / ACL notes (v2)", "Exported 3/5/2026", "graft"}))
        << "the date comes from the program's clock";

    // A cancelled save gives false, not an exception, and the hook has still been called. The name
    // passed in replaces the one made from the title.
    EXPECT_FALSE(test::runTask(exportNotePageDocx(knee, "Mine.docx", recordingSave(calls, std::nullopt)))) << "cancelled";
    EXPECT_EQ(calls.last().name, "Mine.docx");

    EXPECT_TRUE(test::runTask(exportAllNotesDocx({section("s1", "Knee")}, {knee}, "Bramblecrest_Notes.docx",
                                                 recordingSave(calls, QStringLiteral("/tmp/y.docx")))));
    EXPECT_EQ(calls.last().name, "Bramblecrest_Notes.docx");
    EXPECT_EQ(readStoredZip(calls.last().bytes).size(), 6);
}

TEST(NoteExportFlow, HostDialogWritesAndPrintOpensThroughTheGate)
{
    const DateLocale locale;
    // Not const, unlike in the test above, because the dialog's answer is changed between the
    // steps.
    InstalledHost installed;
    QTemporaryDir dir;
    const db::NotePage knee = page("p1", "s1", "Knee", R"({"type":"doc","content":[]})");

    // The host's dialog: the proposed name and filter, then the file written where the user chose.
    installed.host.saveAnswer = dir.filePath("chosen.docx");
    // No hook is passed, so the export asks the installed host for a path and writes the file
    // itself.
    EXPECT_TRUE(test::runTask(exportNotePageDocx(knee)));
    EXPECT_EQ(installed.host.nameSeen, "Knee.docx");
    ASSERT_EQ(installed.host.filtersSeen.size(), 1);
    EXPECT_EQ(installed.host.filtersSeen[0].name, "Word Document");
    QFile written(installed.host.saveAnswer);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Reading the file back proves that the whole package reached the disk, not merely that a file
    // was created.
    EXPECT_EQ(readStoredZip(written.readAll()).size(), 6);

    // Cancelling writes nothing; a place that cannot be written is an error, not a success.
    installed.host.saveAnswer.clear();
    // The cleared answer counts as a cancel, so the result is false and nothing is thrown.
    EXPECT_FALSE(test::runTask(exportNotePageDocx(knee)));
    // The parent folders do not exist, so the file cannot be created and the failure must reach
    // the caller.
    installed.host.saveAnswer = dir.filePath("missing/folder/x.docx");
    EXPECT_THROW(test::runTask(exportNotePageDocx(knee)), Error);

    // Print: ".pdf" proposed as ".html", written, then opened through the shell-open gate.
    installed.host.saveAnswer = dir.filePath("Knee.html");
    EXPECT_TRUE(test::runTask(printNotePage(knee)));
    EXPECT_EQ(installed.host.nameSeen, "Knee.html");
    EXPECT_EQ(installed.host.filtersSeen[0].name, "HTML");
    EXPECT_EQ(installed.host.filtersSeen[0].extensions, QStringList{"html"});
    // Exactly one open, and of the path the user chose, not of the proposed name.
    EXPECT_EQ(installed.host.opened, QStringList{installed.host.saveAnswer});
    QFile html(installed.host.saveAnswer);
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    EXPECT_TRUE(html.readAll().contains("<h1 style=\"color: #92400e; font-size: 22px; margin-bottom: 4px;\">Knee</h1>"));

    // A refused open is logged and reported; the saved page stays.
    installed.host.refuseOpen = true;
    // Starts capturing here, after the successful exports, so the message found below belongs to
    // the refused open.
    test::LogCapture log;
    // A name given by the caller goes through the same change of extension as the default one:
    // Other.pdf is proposed as Other.html.
    EXPECT_THROW(test::runTask(printNotePage(knee, "Other.pdf")), Error);
    EXPECT_EQ(installed.host.nameSeen, "Other.html");
    EXPECT_TRUE(log.contains("Notes print export failed:"));
    EXPECT_TRUE(QFile::exists(installed.host.saveAnswer));
}
