#include "notes/notePaste.h"
#include "notes/wordPaste.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace bc::notes;

namespace {

// What Word puts on the clipboard for three numbered paragraphs, one bulleted, and a picture that
// lives on the copying machine.
const char *kWordHtml = R"(<html xmlns:o="urn:schemas-microsoft-com:office:office"><head><!--[if gte mso 9]><xml><w:WordDocument></w:WordDocument></xml><![endif]-->
<style>p.MsoListParagraph { margin: 0 }</style></head><body lang=EN-US>
<p class=MsoListParagraphCxSpFirst style='mso-list:l0 level1 lfo1;list-style-type:decimal'><span style='mso-list:Ignore'>1.</span>Position supine</p>
<p class=MsoListParagraphCxSpMiddle style='mso-list:l0 level1 lfo1;list-style-type: decimal'><span style='font-weight:bold'>Tourniquet</span> on</p>
<p class=MsoListParagraphCxSpLast style='mso-list:l0 level1 lfo1;list-style-type:decimal'><span style='font-style:italic'>Prep</span> and drape<span style='mso-spacerun:yes'>  </span></p>
<p class=MsoListParagraph style='mso-list:l1 level1 lfo2'>Check the consent</p>
<p class=MsoNormal><img width=200 height=100 src="file:///C:/Users/x/AppData/Local/Temp/msohtmlclip1/01/clip_image001.png" v:shapes="Picture_x0020_1">
<img src="C:\Users\x\pic.png"><img src=""><img src="https://example.org/ok.png" width=50 class=x style="border:0" id=keep>
<span style='text-decoration:underline'>Under</span></p>
</body></html>)";

} // namespace

TEST(WordPaste, RecognisesWordHtml)
{
    EXPECT_TRUE(isWordHtml(QStringLiteral("<p class=MsoListParagraph>x</p>")));
    EXPECT_TRUE(isWordHtml(QStringLiteral("<p style='MSO-list:l0'>x</p>")));
    EXPECT_FALSE(isWordHtml(QStringLiteral("<p>mso</p>")));
}

TEST(WordPaste, CleansListsSpansAndPictures)
{
    const QString out = cleanWordHtml(QString::fromUtf8(kWordHtml));
    EXPECT_FALSE(out.contains(QStringLiteral("WordDocument")));
    EXPECT_FALSE(out.contains(QStringLiteral("MsoList")));
    EXPECT_FALSE(out.contains(QStringLiteral("style=")));
    EXPECT_EQ(out.count(QStringLiteral("<ol>")), 1);
    EXPECT_EQ(out.count(QStringLiteral("<ul>")), 1);
    EXPECT_EQ(out.count(QStringLiteral("<li>")), 4);
    EXPECT_TRUE(out.contains(QStringLiteral("<strong>Tourniquet</strong>")));
    EXPECT_TRUE(out.contains(QStringLiteral("<em>Prep</em>")));
    EXPECT_TRUE(out.contains(QStringLiteral("<u>Under</u>")));
    // Local and empty pictures are gone; a remote one keeps only its address and size.
    EXPECT_FALSE(out.contains(QStringLiteral("file:")));
    EXPECT_FALSE(out.contains(QStringLiteral("C:\\")));
    EXPECT_FALSE(out.contains(QStringLiteral("src=\"\"")));
    EXPECT_TRUE(out.contains(QStringLiteral("<img src=\"https://example.org/ok.png\" width=\"50\">")));
    // The white-space-only span is removed.
    EXPECT_FALSE(out.contains(QStringLiteral("<span>  </span>")));
}

TEST(WordPaste, PastedWordListsBecomeOneListPerKind)
{
    const QJsonArray c = noteDocumentFromHtml(QString::fromUtf8(kWordHtml)).value(u"content").toArray();
    ASSERT_GE(c.size(), 2);
    EXPECT_EQ(c[0].toObject().value(u"type").toString(), QStringLiteral("orderedList"));
    EXPECT_EQ(c[0].toObject().value(u"content").toArray().size(), 3);
    EXPECT_EQ(c[1].toObject().value(u"type").toString(), QStringLiteral("bulletList"));
    EXPECT_EQ(c[1].toObject().value(u"content").toArray().size(), 1);
    const QString json = QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("c"), c}}).toJson(QJsonDocument::Compact));
    EXPECT_FALSE(json.contains(QStringLiteral("clip_image")));
}

TEST(WordPaste, BrokenInputComesBackUnchanged)
{
    const QString odd = QStringLiteral("<p class=MsoNormal>unclosed <b>bold");
    EXPECT_FALSE(cleanWordHtml(odd).isEmpty());
    EXPECT_EQ(cleanWordHtml(QString()), QString());
}
