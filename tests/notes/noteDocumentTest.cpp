/*
 * Checks the conversion between the stored JSON form of a note page and the QTextDocument that is
 * edited, together with the ways into that form from stored text, link addresses and pasted HTML.
 * The main path parses a JSON literal, writes it into a QTextDocument, reads it back and compares
 * the two as compact text. A table of documents drives that loop, so a new node or mark is covered
 * by adding a row. The other tests pin down where the result is meant to differ from the input:
 * merged text, unusable stored text, completed links and dropped HTML.
 */
#include "notes/noteDocument.h"
#include "notes/noteModel.h"
#include "notes/notePaste.h"

#include <QJsonDocument>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>

using namespace bc::notes;

namespace {

// Malformed JSON gives an empty object instead of an error, so a caller that depends on the
// literal being valid has to check for that.
QJsonObject parse(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }
// QJsonObject keeps its keys sorted, so the order of keys in a literal does not affect the
// comparison. The order inside arrays, such as marks and content, does.
QString text(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// The QTextDocument is the only thing carried from one half to the other, so anything it was not
// given, or that the reader does not pick up again, is missing from the result.
QJsonObject roundTrip(const QJsonObject &doc)
{
    QTextDocument td;
    noteDocToTextDocument(doc, &td);
    return textDocumentToNoteDoc(&td);
}

// One document per node and mark type, written as the editor itself writes them.
struct RoundTripCase {
    const char *name;
    const char *json;
};

// Each document must already be in the form the writer produces, or the exact comparison fails: it
// ends with an empty paragraph, equal neighbouring texts are merged and marks stand in stored
// order. In the merged-cell table the header fills three columns as 1 + 2, and the last row lists
// only two cells because "Stem" spans two rows and still covers the first column. The media id
// 1700000000000001 is too large for a 32-bit integer but is below 2^53, so a JSON double holds it
// exactly.
const RoundTripCase kRoundTrips[] = {
    {"paragraphs, alignment and tabs",
     R"({"type":"doc","content":[{"type":"paragraph","attrs":{"textAlign":"center"},"content":[{"type":"text","text":"\tIndented\twith tabs"}]},)"
     R"({"type":"paragraph","attrs":{"textAlign":null},"content":[{"type":"text","text":"plain"}]},{"type":"paragraph"}]})"},
    {"every mark, in the stored order",
     R"({"type":"doc","content":[{"type":"paragraph","content":[)"
     R"({"type":"text","marks":[{"type":"bold"},{"type":"italic"},{"type":"strike"},{"type":"underline"}],"text":"all four"},)"
     R"({"type":"text","text":" and "},{"type":"text","marks":[{"type":"code"}],"text":"code_x"},)"
     R"({"type":"text","marks":[{"type":"link","attrs":{"href":"example.org/a?b=1","target":"_self","rel":"noopener","class":"ref","title":"The paper"}}],"text":"a link"},)"
     R"({"type":"text","marks":[{"type":"textStyle","attrs":{"color":"#dc2626"}},{"type":"highlight","attrs":{"color":"#fef08a"}}],"text":"coloured"}]},{"type":"paragraph"}]})"},
    {"headings and hard breaks",
     R"({"type":"doc","content":[{"type":"heading","attrs":{"level":1,"textAlign":null},"content":[{"type":"text","text":"Title"}]},)"
     R"({"type":"heading","attrs":{"level":5},"content":[{"type":"text","marks":[{"type":"italic"}],"text":"Small"}]},)"
     R"({"type":"paragraph","content":[{"type":"text","text":"line one"},{"type":"hardBreak"},{"type":"text","text":"line two"}]},{"type":"paragraph"}]})"},
    {"blockquote, code block and rule",
     R"({"type":"doc","content":[{"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"quoted"}]},)"
     R"({"type":"paragraph","content":[{"type":"text","text":"twice"}]}]},)"
     R"({"type":"codeBlock","attrs":{"language":"python"},"content":[{"type":"text","text":"def f():\n\treturn 1"}]},)"
     R"({"type":"horizontalRule"},{"type":"paragraph"}]})"},
    {"nested bullet and ordered lists",
     R"({"type":"doc","content":[{"type":"orderedList","attrs":{"start":3,"type":null},"content":[)"
     R"({"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"three"}]},)"
     R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"inner a"}]}]},)"
     R"({"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"inner b"}]},{"type":"paragraph","content":[{"type":"text","text":"second paragraph"}]}]}]}]},)"
     R"({"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"four"}]}]}]},)"
     R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"a second list"}]}]}]},{"type":"paragraph"}]})"},
    {"task list with a nested task list",
     R"({"type":"doc","content":[{"type":"taskList","content":[)"
     R"({"type":"taskItem","attrs":{"checked":true},"content":[{"type":"paragraph","content":[{"type":"text","text":"done"}]},)"
     R"({"type":"taskList","content":[{"type":"taskItem","attrs":{"checked":false},"content":[{"type":"paragraph","content":[{"type":"text","text":"sub"}]}]}]}]},)"
     R"({"type":"taskItem","attrs":{"checked":false},"content":[{"type":"paragraph","content":[{"type":"text","text":"open"}]}]}]},{"type":"paragraph"}]})"},
    {"table with a header row, merged cells and column widths",
     R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"before"}]},{"type":"table","content":[)"
     R"({"type":"tableRow","content":[{"type":"tableHeader","attrs":{"colspan":1,"rowspan":1,"colwidth":[120]},"content":[{"type":"paragraph","content":[{"type":"text","text":"Implant"}]}]},)"
     R"({"type":"tableHeader","attrs":{"colspan":2,"rowspan":1,"colwidth":null},"content":[{"type":"paragraph","content":[{"type":"text","text":"Sizes"}]}]}]},)"
     R"({"type":"tableRow","content":[{"type":"tableCell","attrs":{"colspan":1,"rowspan":2,"colwidth":[120]},"content":[{"type":"paragraph","content":[{"type":"text","text":"Stem"}]}]},)"
     R"({"type":"tableCell","attrs":{"colspan":1,"rowspan":1,"colwidth":null},"content":[{"type":"paragraph","content":[{"type":"text","marks":[{"type":"bold"}],"text":"12"}]}]},)"
     R"({"type":"tableCell","attrs":{"colspan":1,"rowspan":1,"colwidth":null,"align":"right"},"content":[{"type":"paragraph"}]}]},)"
     R"({"type":"tableRow","content":[{"type":"tableCell","attrs":{"colspan":1,"rowspan":1,"colwidth":null},"content":[{"type":"paragraph","content":[{"type":"text","text":"14"}]}]},)"
     R"({"type":"tableCell","attrs":{"colspan":1,"rowspan":1,"colwidth":null},"content":[{"type":"paragraph","content":[{"type":"text","text":"16"}]}]}]}]},{"type":"paragraph"}]})"},
    {"a table first in the page",
     R"({"type":"doc","content":[{"type":"table","content":[{"type":"tableRow","content":[{"type":"tableCell","attrs":{"colspan":1,"rowspan":1,"colwidth":null},"content":[{"type":"paragraph","content":[{"type":"text","text":"x"}]}]}]}]},{"type":"paragraph"}]})"},
    {"pictures with width and media id",
     R"({"type":"doc","content":[{"type":"localImage","attrs":{"src":"/data/bramblecrest_media/1700000000000_knee.png","alt":"knee.png","width":320,"mediaId":1700000000000001}},)"
     R"({"type":"paragraph","content":[{"type":"text","text":"between"}]},)"
     R"({"type":"localImage","attrs":{"src":"data:image/png;base64,AAAA","alt":"","width":null,"mediaId":null}},{"type":"paragraph"}]})"},
};

} // namespace

TEST(NoteDocument, EveryNodeAndMarkSurvivesARoundTrip)
{
    for (const RoundTripCase &c : kRoundTrips) {
        const QJsonObject doc = parse(c.json);
        // Catches a typing mistake in a literal, which would otherwise be compared as an empty
        // object. It ends the whole test, so the rows after it are not run.
        ASSERT_FALSE(doc.isEmpty()) << c.name;
        // Comparing the full text also tells a null attribute from an absent one. The first row
        // has a paragraph with textAlign null and another with no attrs at all, and each must come
        // back as it was. The std::string conversion lets a failure print readable JSON.
        EXPECT_EQ(text(roundTrip(doc)).toStdString(), text(doc).toStdString()) << c.name;
    }
}

TEST(NoteDocument, WriterNormalisesWhatItCannotKeepApart)
{
    // Equal neighbours merge, empty text nodes go, and the page ends with a paragraph.
    const QJsonObject doc = parse(R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"text","text":""},)"
                                  R"({"type":"text","text":"b"}]},{"type":"horizontalRule"}]})");
    // The literal is in sorted key order, content before type, because that is how QJsonObject
    // writes it out. Here "a", "" and "b" become the single node "ab", and the closing rule gains
    // an empty paragraph after it.
    EXPECT_EQ(text(roundTrip(doc)),
              QStringLiteral(R"({"content":[{"content":[{"text":"ab","type":"text"}],"type":"paragraph"},{"type":"horizontalRule"},{"type":"paragraph"}],"type":"doc"})"));
}

TEST(NoteDocument, StoredTextThatIsNotADocumentOpensEmpty)
{
    // None of these is an object whose type is "doc": nothing at all, an object without keys,
    // broken JSON, an array, and an object that has content but no type. Each has to open as the
    // same empty page.
    for (const char *stored : {"", "{}", "not json", "[1,2]", R"({"content":[]})"})
        EXPECT_EQ(parseNoteDocument(QString::fromUtf8(stored)).doc, emptyNoteDocument()) << stored;
    // The counterpart to the loop: the type alone is enough to be taken as a document, even when
    // its content is empty.
    const NoteDocument doc = parseNoteDocument(QStringLiteral(R"({"type":"doc","content":[]})"));
    EXPECT_EQ(doc.state, NoteDocument::State::Document);
    EXPECT_EQ(doc.doc.value(u"type").toString(), QStringLiteral("doc"));
}

TEST(NoteDocument, LinkAddressesGetHttpOnlyWithoutAScheme)
{
    EXPECT_EQ(linkHrefFor(QStringLiteral("example.com/x")), QStringLiteral("http://example.com/x"));
    // The surrounding spaces are trimmed and the existing scheme is left alone.
    EXPECT_EQ(linkHrefFor(QStringLiteral(" https://a.org ")), QStringLiteral("https://a.org"));
    // A mailto address has a scheme but no "//", so looking for "://" would wrongly turn it into
    // an http link.
    EXPECT_EQ(linkHrefFor(QStringLiteral("mailto:a@b.org")), QStringLiteral("mailto:a@b.org"));
}

TEST(NotePaste, HtmlKeepsOnlyWhatAPageStores)
{
    // One input mixes what a page can store (heading, marks, link, list) with what it cannot (a
    // script and a remote picture), so the dropped parts are tested in the middle of kept ones.
    const QJsonObject doc = noteDocumentFromHtml(QStringLiteral(
        "<h2 style='color:red'>Plan</h2><p><b>Bold</b> <i>it</i> <a href='pubmed.ncbi.nlm.nih.gov/1'>ref</a>"
        "<script>alert(1)</script></p><ul><li>one</li><li>two</li></ul><p><img src='https://example.org/remote.png'></p>"));
    const QJsonArray c = doc.value(u"content").toArray();
    // A lower bound that protects the indexing below; only the first three blocks are checked by
    // position.
    ASSERT_GE(c.size(), 4);
    EXPECT_EQ(c[0].toObject().value(u"type").toString(), QStringLiteral("heading"));
    // The level follows the tag, so h2 becomes 2.
    EXPECT_EQ(c[0].toObject().value(u"attrs").toObject().value(u"level").toInt(), 2);
    // The colour the HTML gave is kept as a colour; script text is not.
    EXPECT_EQ(c[0].toObject().value(u"content").toArray()[0].toObject().value(u"marks").toArray()[0].toObject().value(u"type").toString(),
              QStringLiteral("textStyle"));
    // Searches the whole serialised document, so script text would be found in whichever node it
    // ended up.
    EXPECT_FALSE(text(doc).contains(QStringLiteral("alert")));
    // The spaces between the tags are text nodes of their own, which is why the marked pieces sit
    // at even positions: 0 "Bold", 1 space, 2 "it", 3 space, 4 "ref".
    const QJsonArray inl = c[1].toObject().value(u"content").toArray();
    // The entire node is compared, so bold text must not pick up any further mark, such as a
    // colour or a font, on its way through the HTML import.
    EXPECT_EQ(text(inl[0].toObject()), QStringLiteral(R"({"marks":[{"type":"bold"}],"text":"Bold","type":"text"})"));
    EXPECT_EQ(inl[2].toObject().value(u"marks").toArray()[0].toObject().value(u"type").toString(), QStringLiteral("italic"));
    // Only the first mark is read, so the link has to come first if the import adds other marks to
    // the same text.
    const QJsonObject link = inl[4].toObject().value(u"marks").toArray()[0].toObject();
    EXPECT_EQ(link.value(u"attrs").toObject().value(u"href").toString(), QStringLiteral("http://pubmed.ncbi.nlm.nih.gov/1"));
    EXPECT_EQ(c[2].toObject().value(u"type").toString(), QStringLiteral("bulletList"));
    // Both items belong to one list; a list per item would give a size of 1 here.
    EXPECT_EQ(c[2].toObject().value(u"content").toArray().size(), 2);
    // A remote picture is not ours to show: it is dropped on the way in.
    for (const QJsonValue &v : c)
        EXPECT_NE(v.toObject().value(u"type").toString(), QStringLiteral("localImage"));
}
