// The card's Word document and the OR checklist page: the section of each picture context, the file
// names, pictures recognised by their bytes and fitted, rich text as paragraphs and lists, the document
// parsed back (namespaces, page section, order of sections, hostile text kept as text, divider
// numbering), the pictures of a card read from a vault (plan pictures, the no-surgeon case, a cloud
// copy, pictures that cannot be read), and the checklist's cells and escaping.
#include "db/dbTestUtil.h"

#include "core/host.h"
#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "formats/cardExport.h"
#include "formats/orChecklist.h"
#include "media/folderHost.h"
#include "media/mediaUrl.h"
#include "support/logCapture.h"
#include "support/printers.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTextDocument>
#include <gumbo.h>

using namespace bc;
using namespace bc::formats;

namespace {

// Encodes a picture of one flat colour in memory. A format that Qt has no writer plugin for gives
// empty bytes, so the WEBP test below checks the prefix before it goes on.
QByteArray imageBytes(QSize size, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    // The buffer writes straight into bytes through the pointer, so bytes has to be declared
    // before it and outlive it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// ---- A small reader of the parsed document ----------------------------------------------------------

struct Html {
    // Gumbo nodes keep pointers into the text they were parsed from, so the reader holds its own
    // QByteArray and parses that one. A caller may therefore pass a temporary, as the tests do
    // with the result of buildCardExportHtml.
    explicit Html(const QByteArray &text) : bytes(text), out(gumbo_parse_with_options(&kGumboDefaultOptions, bytes.constData(), size_t(bytes.size()))) {}
    // The tree is released with the same options it was built with, because they carry the
    // allocator.
    ~Html() { gumbo_destroy_output(&kGumboDefaultOptions, out); }
    // A copy would hold the same output pointer and free the tree twice.
    Html(const Html &) = delete;
    Html &operator=(const Html &) = delete;

    // Visits the node first and then its children from left to right, so results come out in
    // document order. The tests depend on that when they index pictures, lists and headings.
    static void walk(const GumboNode *node, const std::function<void(const GumboNode *)> &fn)
    {
        fn(node);
        // The node's payload is a union: children may be read from elements and the document node,
        // while for text or comment nodes the same memory holds something else.
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_DOCUMENT) {
            const GumboVector &children = node->type == GUMBO_NODE_ELEMENT ? node->v.element.children : node->v.document.children;
            for (unsigned i = 0; i < children.length; ++i)
                walk(static_cast<const GumboNode *>(children.data[i]), fn);
        }
    }
    // The search starts at the root element and includes it, which is how the html element itself
    // can be found. Nested matches are returned too, the outer one before the inner one.
    QList<const GumboNode *> all(GumboTag tag) const
    {
        QList<const GumboNode *> found;
        walk(out->root, [&](const GumboNode *n) {
            if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag)
                found << n;
        });
        return found;
    }
    // Joins the text below a node with entities already decoded by the parser and nothing put
    // between elements, so the words of two neighbouring blocks may touch. Comments are skipped,
    // but the contents of title and style count when the walk starts at the root.
    static QString text(const GumboNode *node)
    {
        QString s;
        walk(node, [&](const GumboNode *n) {
            if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE)
                s += QString::fromUtf8(n->v.text.text);
        });
        return s;
    }
    // The node must be a non-null element. A missing attribute gives a null string, which
    // isEmpty() reports just like an empty value, so the isEmpty checks below accept both.
    static QString attr(const GumboNode *node, const char *name)
    {
        const GumboAttribute *a = gumbo_get_attribute(&node->v.element.attributes, name);
        return a ? QString::fromUtf8(a->value) : QString();
    }
    // One entry per element, trimmed at the ends so that the page's indentation does not matter;
    // white space inside the text stays. The local list hides the member of the same name, which
    // is reached through all().
    QStringList texts(GumboTag tag) const
    {
        QStringList out;
        for (const GumboNode *n : all(tag))
            out << text(n).trimmed();
        return out;
    }

    // Has to stay declared before out: members are initialised in declaration order, and the parse
    // reads this one.
    QByteArray bytes;
    GumboOutput *out;
};

// An input with something for each section except the pictures, which the frame test adds itself.
// Its values are chosen so that their printed form differs from the stored one where a rule
// applies.
CardExportInput fullInput()
{
    CardExportInput in;
    in.procedureName = QStringLiteral("Total Knee");
    in.surgeonName = QStringLiteral("Dr A");
    in.shared = ExportShared{QStringLiteral("Replace the knee"), QStringLiteral("<ul><li>Pain</li><li>Deformity</li></ul>"),
                             QStringLiteral("Infection")};
    in.override_.setup = QStringLiteral("Bump under hip");
    in.override_.draping = QStringLiteral("U-drape");
    // An id starting with custom_ is expected to print as "Custom Position", not as the id.
    in.override_.position = QStringLiteral("custom_123");
    in.override_.tourniquet = true;
    in.override_.tourniquetSterile = QStringLiteral("Sterile 300 mmHg");
    in.override_.pearls = QJsonArray{QJsonObject{{"type", "pearl"}, {"text", "Balance gaps"}},
                                     QJsonObject{{"type", "pitfall"}, {"text", "Notching"}}};
    in.override_.postop = QJsonObject{{"weight_bearing", "As tolerated"}};
    // The second step is critical and has a comment, so both additions can be looked for in the
    // output while the first step stays plain.
    in.steps = {{QStringLiteral("Incision"), false, {}}, {QStringLiteral("Expose"), true, QStringLiteral("Watch the MCL")}};
    // The quantities 2 and 1 cover both forms: "Retractor × 2" is printed, whereas a single saw
    // gets no count.
    in.instruments = {{QStringLiteral("Retractor"), 2}, {QStringLiteral("Saw"), 1}};
    in.implants = {{QStringLiteral("Femur"), QStringLiteral("5"), QStringLiteral("cemented")}};
    // A fixed text in place of today's date keeps the footer the same on each run.
    in.generatedOn = QStringLiteral("1/2/26");
    return in;
}

} // namespace

TEST(CardExport, SectionOfEachContext)
{
    // The near misses matter here: "stepimgx" lacks the underscore of the step prefix and the last
    // context is empty, and both fall through to "other" instead of failing.
    const QList<QPair<QString, QString>> cases = {
        {"stepimg_1dtlchkfkb1_0", "steps"}, {"steps_reference", "steps"},   {"positioning", "positioning"},
        {"position", "positioning"},        {"draping", "positioning"},     {"xray_preop", "xrays"},
        {"xray_intraop", "xrays"},          {"xray_postop", "xrays"},       {"postop_imaging", "xrays"},
        {"case_cart", "case_cart"},         {"implant", "implants"},        {"postop_protocol", "post_op"},
        {"procedure", "other"},             {"stepimgx", "other"},          {"", "other"},
    };
    for (const auto &[context, section] : cases)
        EXPECT_EQ(exportSectionFor(context), section) << context.toStdString();
    // "other" follows the x-rays box.
    EXPECT_TRUE(exportSectionTicked(QStringLiteral("procedure"), {QStringLiteral("xrays")}));
    // The counterpart of the check above: ticking the steps box does not bring in a general
    // procedure picture.
    EXPECT_FALSE(exportSectionTicked(QStringLiteral("procedure"), {QStringLiteral("steps")}));
    EXPECT_EQ(CARD_EXPORT_SECTIONS.size(), 8u);
    EXPECT_EQ(CARD_EXPORT_SECTIONS.front().label, QStringLiteral("Overview / Indications / Contraindications"));
}

TEST(CardExport, FileNames)
{
    // Spaces and brackets turn into one underscore apiece and runs are not collapsed, so " ("
    // gives two and the closing bracket leaves one before the extension.
    EXPECT_EQ(cardExportFileName(QStringLiteral("Total Knee (TKA)"), std::nullopt), QStringLiteral("Bramblecrest_Total_Knee__TKA_.doc"));
    EXPECT_EQ(cardExportFileName(QStringLiteral("ACL"), QStringLiteral("Dr. O'Neil")), QStringLiteral("Bramblecrest_ACL_Dr__O_Neil.doc"));
    // An empty procedure name is replaced by "export", and the surgeon's part still follows.
    EXPECT_EQ(cardExportFileName(QString(), QStringLiteral("A")), QStringLiteral("Bramblecrest_export_A.doc"));
    // The six characters of "../../" become six underscores, which with the separator makes seven,
    // so no dot or slash of the name is left to form a path.
    EXPECT_EQ(cardExportFileName(QStringLiteral("../../x"), std::nullopt), QStringLiteral("Bramblecrest_______x.doc"));
    // A letter outside ASCII is replaced as well: É becomes one underscore next to the separator.
    EXPECT_EQ(cardExportFileName(QStringLiteral("Épaule"), std::nullopt), QStringLiteral("Bramblecrest__paule.doc"));
    EXPECT_EQ(checklistFileName(QStringLiteral("Hip / Knee")), QStringLiteral("OR_Checklist_Hip___Knee.html"));
    // The checklist has its own word for an empty name, "checklist" rather than "export".
    EXPECT_EQ(checklistFileName(QString()), QStringLiteral("OR_Checklist_checklist.html"));
}

TEST(CardExport, FormatByTheBytes)
{
    // The two RIFF samples pass their lengths, 16 and 12, because they contain zero bytes at which
    // a plain C string would end. They also show that RIFF alone is not enough: with WEBP after
    // the size field it is a picture, with WAVE it is not.
    const QList<std::tuple<QByteArray, QString, QString>> cases = {
        {imageBytes({4, 4}, "PNG"), QString(), "png"},
        {imageBytes({4, 4}, "JPEG"), QStringLiteral("image/png"), "jpeg"}, // the bytes win over the stored type
        {QByteArray("GIF89a....."), QString(), "gif"},
        {QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16), QString(), "webp"},
        {QByteArray("BM......"), QStringLiteral("image/bmp"), "bmp"},
        {QByteArray("%PDF-1.7"), QStringLiteral("application/pdf"), ""},
        {QByteArray("hello"), QString(), ""},
        {QByteArray("RIFF\x10\0\0\0WAVE", 12), QString(), ""},
    };
    // The failure message prints the first eight bytes as hex, since many of them are not
    // printable.
    for (const auto &[bytes, stored, format] : cases)
        EXPECT_EQ(sniffImageFormat(bytes, stored), format) << bytes.left(8).toHex().toStdString();
}

TEST(CardExport, PicturesKeptOrReencoded)
{
    // JPEG travels as it is, measured from its header.
    const QByteArray jpeg = imageBytes({1200, 900}, "JPEG");
    // The expected address holds the base64 of the very bytes passed in, so a JPEG that was
    // decoded and compressed again would fail here even if it looked the same.
    const auto kept = decodeExportImage(jpeg);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->dataUri, "data:image/jpeg;base64," + jpeg.toBase64());
    EXPECT_EQ(kept->size, QSize(1200, 900));
    // WEBP becomes PNG.
    const QByteArray webp = imageBytes({30, 20}, "WEBP");
    // Stops the test with a clear reason if the plugin is absent, because the bytes would then be
    // empty and the conversion below would have nothing to work on.
    ASSERT_TRUE(webp.startsWith("RIFF")) << "the WEBP plugin is installed";
    const auto png = decodeExportImage(webp);
    ASSERT_TRUE(png);
    ASSERT_TRUE(png->dataUri.startsWith("data:image/png;base64,"));
    // The prefix "data:image/png;base64," is 22 characters long, so mid(22) leaves the base64
    // part. Decoding it strictly as PNG shows that the bytes match the type they are announced
    // with.
    const QImage back = QImage::fromData(QByteArray::fromBase64(png->dataUri.mid(22)), "PNG");
    EXPECT_EQ(back.size(), QSize(30, 20));
    // Bytes of no picture format are no picture; a broken PNG keeps its bytes without a size.
    EXPECT_FALSE(decodeExportImage(QByteArray("not an image at all")));
    // Capturing starts before the call that is expected to log, otherwise the message would be
    // missed.
    test::LogCapture logs;
    // Twelve bytes hold the eight-byte PNG signature and the length field of the first chunk. That
    // is enough to recognise the format but ends before the dimensions, so the result exists
    // without a size.
    const auto broken = decodeExportImage(imageBytes({4, 4}, "PNG").left(12));
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->size);
    EXPECT_TRUE(logs.contains(QStringLiteral("Export: could not decode image")));
}

TEST(CardExport, FitInto624By768)
{
    // The smaller of the two ratios decides and pictures are not enlarged. 4000x3000 scales by
    // 624/4000 to 624x468. 3000x4000 would be 832 high at full width, so the height decides:
    // 768/4000 gives 576x768. 600x700 already fits and stays. For 625x10 the height comes to 9.98
    // and is rounded to 10, not cut to 9.
    const QList<QPair<QSize, QSize>> cases = {
        {{4000, 3000}, {624, 468}}, {{3000, 4000}, {576, 768}}, {{600, 700}, {600, 700}},
        {{1000, 1000}, {624, 624}}, {{625, 10}, {624, 10}},     {{1, 5000}, {0, 768}},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(fitExportSize(in), out) << in.width() << "x" << in.height();
}

TEST(CardExport, RichTextAsParagraphsAndLists)
{
    using B = TextBlock;
    // In each block the flag tells a list from a paragraph. Bullets typed as text count like li
    // elements, also in the middle of a line, where the text before the first one becomes its own
    // paragraph. Neighbouring bullet lines share one list until a paragraph interrupts them, so
    // "dot" starts a second one. An en dash is not a bullet here and stays part of its text.
    // Escaped angle brackets come out as characters, not as tags, and empty input gives no blocks.
    const QList<QPair<QString, QList<TextBlock>>> cases = {
        {"<p>One</p><p>Two</p>", {B{false, {"One"}}, B{false, {"Two"}}}},
        {"<ul><li>Pain</li><li>Deformity</li></ul>Then", {B{true, {"Pain", "Deformity"}}, B{false, {"Then"}}}},
        {"Intro • a • b", {B{false, {"Intro"}}, B{true, {"a", "b"}}}},
        {"- dash<br>* star<br>–en<br>· dot", {B{true, {"dash", "star"}}, B{false, {"–en"}}, B{true, {"dot"}}}},
        {"&lt;b&gt; kept", {B{false, {"<b> kept"}}}},
        {"", {}},
    };
    for (const auto &[html, blocks] : cases)
        EXPECT_EQ(richTextBlocks(html), blocks) << html.toStdString();
}

TEST(CardExport, DocumentFrameAndSectionOrder)
{
    CardExportInput in = fullInput();
    ExportImage xray;
    xray.dataUri = "data:image/png;base64,AAAA";
    xray.width = 624;
    xray.height = 400;
    xray.caption = QStringLiteral("film.png");
    xray.context = QStringLiteral("xray_preop");
    // The copy differs from the x-ray in its context and in having no size, which is the state of
    // a picture that could not be measured.
    ExportImage other = xray;
    other.context = QStringLiteral("procedure");
    other.width.reset();
    other.height.reset();
    in.images = {xray, other};
    const Html html(buildCardExportHtml(in));

    // value(0) gives a null pointer for an empty list, so the assertion below ends the test before
    // the pointer is used.
    const GumboNode *root = html.all(GUMBO_TAG_HTML).value(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(Html::attr(root, "xmlns:o"), QStringLiteral("urn:schemas-microsoft-com:office:office"));
    EXPECT_EQ(Html::attr(root, "xmlns:w"), QStringLiteral("urn:schemas-microsoft-com:office:word"));
    EXPECT_EQ(Html::attr(root, "xmlns"), QStringLiteral("http://www.w3.org/TR/REC-html40"));
    EXPECT_EQ(html.texts(GUMBO_TAG_TITLE), QStringList{QStringLiteral("Total Knee")});
    QString comment;
    // An HTML parser treats Word's conditional block as an ordinary comment, so its settings can
    // only be checked as text and not as elements. Should the head hold several comments, the last
    // one is kept.
    Html::walk(html.all(GUMBO_TAG_HEAD).value(0), [&](const GumboNode *n) {
        if (n->type == GUMBO_NODE_COMMENT)
            comment = QString::fromUtf8(n->v.text.text);
    });
    EXPECT_TRUE(comment.startsWith(QStringLiteral("[if gte mso 9]"))) << comment.toStdString();
    EXPECT_TRUE(comment.contains(QStringLiteral("<w:View>Print</w:View>")));
    EXPECT_TRUE(comment.contains(QStringLiteral("<w:Zoom>90</w:Zoom>")));
    // The page rule is compared as one exact string, so a change in its spacing or in the order of
    // its properties fails here too.
    const QString style = html.texts(GUMBO_TAG_STYLE).value(0);
    EXPECT_TRUE(style.contains(QStringLiteral("@page WordSection1 { size: 8.5in 11.0in; margin: 1.0in 1.0in 1.0in 1.0in;"
                                              " mso-header-margin: 0.5in; mso-footer-margin: 0.5in; mso-paper-source: 0; }")));
    // The whole body sits in the block of the page section.
    const GumboNode *body = html.all(GUMBO_TAG_BODY).value(0);
    // This is an assertion because the next line takes the child at index 1, which is the section
    // only while white space surrounds it.
    ASSERT_EQ(body->v.element.children.length, 3u); // whitespace, the section, whitespace
    const GumboNode *section = static_cast<const GumboNode *>(body->v.element.children.data[1]);
    EXPECT_EQ(Html::attr(section, "class"), QStringLiteral("WordSection1"));

    EXPECT_EQ(html.texts(GUMBO_TAG_H1), QStringList{QStringLiteral("Total Knee")});
    // The complete list in order, so a missing, added or moved section shows up. The first heading
    // is just "Overview", shorter than the label of its tick box.
    EXPECT_EQ(html.texts(GUMBO_TAG_H2), (QStringList{"Overview", "Positioning & Draping", "Procedural Steps", "X-Rays",
                                                     "Case Cart / Instruments", "Implants", "Pearls & Pitfalls", "Post-Op Protocol"}));
    // Indications and contraindications sit one level below the overview. The picture groups are
    // at neither heading level compared here, so they are looked for in the text further down.
    EXPECT_EQ(html.texts(GUMBO_TAG_H3), (QStringList{"Indications", "Contraindications"}));
    const QString all = Html::text(section);
    // The last entry works the other way round. For the others the text must be present; for
    // "annotated" the right-hand side is false, so it must be absent, as neither picture was
    // marked as annotated.
    for (const char *expected : {"Surgeon: Dr A", "Position: Custom Position", "Tourniquet: Tourniquet Used — Sterile 300 mmHg",
                                 "Retractor × 2", "Femur — 5 (cemented)", "Pearl: Balance gaps", "Pitfall: Notching",
                                 "Expose (critical)", "Watch the MCL", "Preoperative X-Rays", "Other Pictures",
                                 "Generated by Bramblecrest · 1/2/26", "annotated"})
        EXPECT_EQ(all.contains(QString::fromUtf8(expected)), QByteArray(expected) != "annotated") << expected;
    // A quantity of one is printed without the multiplication sign.
    EXPECT_FALSE(all.contains(QStringLiteral("Saw ×")));
    // Pictures: with their size, or the width limit alone.
    const auto images = html.all(GUMBO_TAG_IMG);
    // The pictures come in document order, so index 0 is the x-ray and index 1 the general picture
    // without a size.
    ASSERT_EQ(images.size(), 2);
    EXPECT_EQ(Html::attr(images[0], "width"), QStringLiteral("624"));
    EXPECT_EQ(Html::attr(images[0], "height"), QStringLiteral("400"));
    // With the width alone, the reader of the document works out the height from the picture
    // itself, so a picture of unknown size is limited without being distorted.
    EXPECT_EQ(Html::attr(images[1], "width"), QStringLiteral("624"));
    EXPECT_TRUE(Html::attr(images[1], "height").isEmpty());
}

TEST(CardExport, HostileTextStaysText)
{
    CardExportInput in;
    // The trailing "&amp;" makes the comparison exact in both directions: written unescaped it
    // would be read back as "&", and escaped twice it would come back longer. In either case the
    // text would no longer match.
    const QString hostile = QStringLiteral("<script>alert(1)</script><img src=x onerror=y>&amp;");
    in.procedureName = hostile;
    in.surgeonName = hostile;
    in.steps = {{hostile, false, hostile}};
    in.implants = {{hostile, hostile, hostile}};
    in.override_.pearls = QJsonArray{QJsonObject{{"type", "pearl"}, {"text", hostile}}};
    // Key and value are both hostile, because a key of the post-op object is printed as the label
    // of its row.
    in.override_.postop = QJsonObject{{hostile, hostile}};
    ExportImage image;
    image.dataUri = "data:image/png;base64,AAAA";
    // Starts with a quote and a closing bracket, which would end an attribute and its tag if the
    // caption were put into one unescaped.
    image.caption = QStringLiteral("\"><script>x</script>");
    image.context = QStringLiteral("implant");
    in.images = {image};
    const Html html(buildCardExportHtml(in));
    EXPECT_TRUE(html.all(GUMBO_TAG_SCRIPT).isEmpty());
    // One is the real picture added above; a second would mean that the img in the hostile text
    // had become an element.
    EXPECT_EQ(html.all(GUMBO_TAG_IMG).size(), 1);
    EXPECT_EQ(html.texts(GUMBO_TAG_H1), QStringList{hostile});
    EXPECT_EQ(html.texts(GUMBO_TAG_TITLE), QStringList{hostile});
    // The title, the heading, the surgeon, the step and its comment, the implant's three texts, the pearl
    // and the post-op row's two.
    EXPECT_EQ(Html::text(html.out->root).count(hostile), 11);
}

TEST(CardExport, DividerEndsTheListAndKeepsItsPlace)
{
    // Nine steps, of which the fifth and the eighth are dividers. "⁃ Seven" has a mark at the
    // front only, so it is an ordinary step that loses its bullet, and " – Dressing –" is a
    // divider despite the leading space.
    CardExportInput in;
    for (const char *t : {"One", "Two", "Three", "Four", "— Closure —", "Six", "⁃ Seven", " – Dressing –", "Nine"})
        in.steps << ExportStep{QString::fromUtf8(t), false, {}};
    // Index 5 counts from zero and includes the divider, so this is the step "Six".
    in.steps[5].critical = true;
    const Html html(buildCardExportHtml(in));
    const auto lists = html.all(GUMBO_TAG_OL);
    ASSERT_EQ(lists.size(), 3);
    // The first list begins at 1 and carries no start attribute.
    EXPECT_TRUE(Html::attr(lists[0], "start").isEmpty());
    // A divider uses up a number: four steps and "Closure" take 1 to 5, so the next list starts at
    // 6. With "Six", "Seven" and "Dressing" counted, the last one starts at 9.
    EXPECT_EQ(Html::attr(lists[1], "start"), QStringLiteral("6"));
    EXPECT_EQ(Html::attr(lists[2], "start"), QStringLiteral("9"));
    EXPECT_EQ(html.texts(GUMBO_TAG_LI), (QStringList{"One", "Two", "Three", "Four", "Six (critical)", "Seven", "Nine"}));
    QStringList bold;
    // Dividers are told apart by the bold style of their paragraph, so the test depends on that
    // declaration being written without a space after the colon.
    for (const GumboNode *p : html.all(GUMBO_TAG_P))
        if (Html::attr(p, "style").contains(QStringLiteral("font-weight:bold")))
            bold << Html::text(p);
    EXPECT_EQ(bold, (QStringList{"Closure", "Dressing"}));
    // A divider needs a dash at both ends with something between them. Dashes inside the title
    // stay, as in "a — b"; dashes with nothing between them, or a dash at the end only, give no
    // title.
    const QList<QPair<QString, std::optional<QString>>> dividers = {
        {"— Closure —", "Closure"}, {"–Prep–", "Prep"}, {"— a — b —", "a — b"}, {"——", std::nullopt}, {"Closure —", std::nullopt}};
    for (const auto &[text, title] : dividers)
        EXPECT_EQ(dividerTitle(text), title) << text.toStdString();
}

TEST(CardExport, PicturesGoWithTheirSteps)
{
    CardExportInput in;
    // The picture context that ends up on this step is matched through the step's text, so
    // changing "abc" here would turn its picture into an orphan.
    in.steps = {{QStringLiteral("abc"), false, {}}, {QStringLiteral("— Break —"), false, {}}};
    // One picture that belongs to the step, one whose step is not in the card, and one for the
    // steps as a whole; the captions say which place is expected.
    const QList<QPair<QString, QString>> pictures = {
        {"stepimg_1dtlchkfkb1_0", "on step"}, {"stepimg_zzz_0", "orphan"}, {"steps_reference", "reference"}};
    for (const auto &[context, caption] : pictures) {
        ExportImage image;
        image.dataUri = "data:image/png;base64,AAAA";
        image.width = 1000;
        image.height = 500;
        image.caption = caption;
        image.context = context;
        in.images << image;
    }
    const Html html(buildCardExportHtml(in));
    const auto items = html.all(GUMBO_TAG_LI);
    // The second step is a divider and makes no list item, which leaves exactly one.
    ASSERT_EQ(items.size(), 1);
    EXPECT_TRUE(Html::text(items[0]).contains(QStringLiteral("on step")));
    const auto images = html.all(GUMBO_TAG_IMG);
    ASSERT_EQ(images.size(), 3);
    // A picture inside a step has a narrower limit than the 624 used elsewhere: 1000x500 scales by
    // 0.576 to 576x288.
    EXPECT_EQ(Html::attr(images[0], "width"), QStringLiteral("576")); // in a step
    EXPECT_EQ(Html::attr(images[0], "height"), QStringLiteral("288"));
    const QString all = Html::text(html.all(GUMBO_TAG_BODY).value(0));
    // Positions in the text stand for the order on the page: the reference pictures come first,
    // then the heading for pictures without a step, then the orphan's caption beneath it.
    EXPECT_LT(all.indexOf(QStringLiteral("Step Reference Images")), all.indexOf(QStringLiteral("Step pictures whose step changed")));
    EXPECT_LT(all.indexOf(QStringLiteral("Step pictures whose step changed")), all.indexOf(QStringLiteral("orphan")));
}

TEST(CardExport, NoTourniquetLineWithoutCardFields)
{
    CardExportInput in;
    // An entry that is a plain string instead of an object is still printed, and it counts as a
    // pitfall.
    in.override_.pearls = QJsonArray{QStringLiteral("bare text")};
    // The reader is a temporary that lives until the end of this statement. That is enough,
    // because text() returns its own string and not a view into the tree.
    const QString text = Html::text(Html(buildCardExportHtml(in)).out->root);
    EXPECT_FALSE(text.contains(QStringLiteral("Tourniquet")));
    EXPECT_TRUE(text.contains(QStringLiteral("Pitfall: bare text")));
    // The same input now gets fields of the card, with the tourniquet explicitly false. That
    // prints "No Tourniquet", whereas the untouched input above printed no line at all.
    in.override_.fluoroscopy = QString();
    in.override_.tourniquet = false;
    in.override_.setup = QStringLiteral("Supine");
    EXPECT_TRUE(Html::text(Html(buildCardExportHtml(in)).out->root).contains(QStringLiteral("Tourniquet: No Tourniquet")));
}

// ---- A card in a vault ----------------------------------------------------------------------------

class CardExportVaultTest : public test::VaultTest {
protected:
    // Parents come before the rows that name them: the subspecialty before its procedure, and both
    // surgeons before a test files pictures under them. The second surgeon is there so that a test
    // can show whose pictures are left out.
    void SetUp() override
    {
        host.root = appData.path();
        Host::setInstance(&host);
        openPersonalVault(test::kUser);
        db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
        db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
        db::createSurgeon({QStringLiteral("dr_a"), QStringLiteral("A")});
        db::createSurgeon({QStringLiteral("dr_b"), QStringLiteral("B")});
    }
    void TearDown() override
    {
        // The cloud test installs ports that refer to a variable of its own body, which is gone by
        // the time this runs, so they are removed before anything else.
        media::setStoragePorts({});
        // The instance is a member of this fixture and is destroyed with it, so the global pointer
        // is cleared first.
        Host::setInstance(nullptr);
        VaultTest::TearDown();
    }
    // Writes a real file into the app data folder and files a row for it under the procedure,
    // returning the row's id. Leaving the surgeon out makes it one of the procedure's own
    // pictures. The storage key stays empty, so there is no cloud copy to fall back on.
    qint64 picture(const QString &name, const QByteArray &bytes, const QString &context, const std::optional<QString> &surgeon = {})
    {
        const QString path = QDir(appData.path()).filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        // Closed before the row is added, so that the complete bytes are on disk for whoever reads
        // the row.
        f.close();
        return db::addMedia({QStringLiteral("tka"), {}, surgeon, path, name, context, {}});
    }
    // Reduces the pictures to their captions in order, with a star on annotated ones, so that one
    // comparison covers selection, order and marking.
    static QStringList captions(const QList<ExportImage> &images)
    {
        QStringList out;
        for (const auto &i : images)
            out << i.caption + (i.annotated ? QStringLiteral("*") : QString());
        return out;
    }

    test::FolderHost host;
};

TEST_F(CardExportVaultTest, PlanPictureShownOnceAndMarked)
{
    const QByteArray small = imageBytes({40, 30}, "PNG");
    // The digits and underscore at the front of the stored name are dropped from the caption,
    // hence "film.png" below.
    const qint64 xray = picture(QStringLiteral("1700_film.png"), small, QStringLiteral("xray_preop"));
    // The name ends in .png but the bytes are JPEG, and the data address checked below goes by the
    // bytes.
    const qint64 plan = picture(QStringLiteral("1701_plan.png"), imageBytes({2000, 1000}, "JPEG"), QStringLiteral("xray_preop"));
    // This link makes the export show the plan's pixels under the x-ray's caption with the
    // annotated mark. The plan is then not listed a second time, although it is a picture row of
    // the same procedure.
    db::saveImageAnnotation(xray, QJsonObject{{QStringLiteral("planMediaId"), plan}});
    picture(QStringLiteral("mine.png"), small, QStringLiteral("positioning"), QStringLiteral("dr_a"));
    picture(QStringLiteral("theirs.png"), small, QStringLiteral("positioning"), QStringLiteral("dr_b"));
    // A document among the media, expected to be absent from both results.
    picture(QStringLiteral("notes.pdf"), QByteArray("%PDF-1.7"), QStringLiteral("procedure"));
    test::LogCapture logs;
    // A picture by its name whose bytes do not decode goes in without a size; bytes of no picture
    // format under a name that is no picture type are left out.
    picture(QStringLiteral("broken.png"), QByteArray("neither"), QStringLiteral("procedure"));
    const qint64 unknown = picture(QStringLiteral("scan.bin"), QByteArray("neither"), QStringLiteral("procedure"));
    // Marks the row as an image by its stored type, so that its unreadable bytes are what keeps it
    // out and the log line with its id is written.
    db::updateMediaMeta(unknown, {{QStringLiteral("media_type"), QStringLiteral("image")}});

    const auto withA = test::runTask(collectExportImages(QStringLiteral("tka"), QStringLiteral("dr_a")));
    EXPECT_EQ(captions(withA), (QStringList{"film.png*", "mine.png", "broken.png"}));
    EXPECT_EQ(withA[0].width, 624); // the plan picture's size, fitted
    EXPECT_EQ(withA[0].height, 312);
    EXPECT_TRUE(withA[0].dataUri.startsWith("data:image/jpeg;base64,"));
    // Index 2 is broken.png, which is kept because of its name but could not be measured.
    EXPECT_FALSE(withA[2].width);
    EXPECT_TRUE(logs.contains(QStringLiteral("Export: left out a picture that could not be read as an image %1").arg(unknown)));
    // Without a surgeon: only the procedure's own pictures.
    EXPECT_EQ(captions(test::runTask(collectExportImages(QStringLiteral("tka"), std::nullopt))),
              (QStringList{"film.png*", "broken.png"}));
}

TEST_F(CardExportVaultTest, CloudCopyBySignedAddress)
{
    // The length is given because the data contains zero bytes; without it the array would stop at
    // the first one.
    const QByteArray bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                           "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 43);
    // The local path does not exist, so the bytes can only come through the storage key in the
    // last field.
    const qint64 id = db::addMedia({QStringLiteral("tka"), {}, {}, QStringLiteral("/nowhere/x.gif"), QStringLiteral("x.gif"),
                                    QStringLiteral("case_cart"), QStringLiteral("u/tka/case_cart/1_x.gif")});
    QStringList asked;
    media::StoragePorts ports;
    // The key is taken by value so that it lives in the coroutine's frame, not in the caller's.
    // Recording it shows which object was asked for and how often.
    ports.signedUrl = [&asked](QString key) -> QCoro::Task<QString> {
        asked << key;
        co_return QStringLiteral("http://127.0.0.1:9/signed/") + key;
    };
    // Answers only addresses that the signing port above produced, so a successful read shows that
    // both ports were used in that order.
    ports.fetch = [bytes](QString url) -> QCoro::Task<std::optional<QByteArray>> {
        co_return url.startsWith(QLatin1String("http://127.0.0.1:9/signed/")) ? std::optional<QByteArray>(bytes) : std::nullopt;
    };
    media::setStoragePorts(ports);
    const auto row = db::getMediaById(id);
    const auto read = test::runTask(readExportImage(*row));
    ASSERT_TRUE(read);
    EXPECT_EQ(asked, QStringList{QStringLiteral("u/tka/case_cart/1_x.gif")});
    EXPECT_EQ(read->dataUri, "data:image/gif;base64," + bytes.toBase64());
    EXPECT_EQ(read->size, QSize(1, 1));
}

TEST_F(CardExportVaultTest, SectionsDecideWhatTheDocumentTakes)
{
    // The overview is stored for the procedure alone, the override and the steps for the procedure
    // together with a surgeon. Likewise p.png belongs to dr_a and x.png to the procedure, so the
    // exports below can tell the two kinds apart.
    db::SharedContent shared;
    shared.overview = QStringLiteral("Shared overview");
    db::upsertSharedContent(QStringLiteral("tka"), shared);
    db::ProcedureOverride o;
    o.setup = QStringLiteral("Setup text");
    o.pearls = QJsonArray{QJsonObject{{"type", "pearl"}, {"text", "A pearl"}}};
    db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), o);
    db::ProcedureStep s;
    s.step_text = QStringLiteral("Incise");
    db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), {s});
    picture(QStringLiteral("p.png"), imageBytes({8, 8}, "PNG"), QStringLiteral("positioning"), QStringLiteral("dr_a"));
    picture(QStringLiteral("x.png"), imageBytes({8, 8}, "PNG"), QStringLiteral("xray_postop"));
    db::Procedure tka = db::getProcedureById(QStringLiteral("tka")).value();
    // Filled in by hand: the id selects the card and its pictures, and the name is what the title
    // block prints.
    db::Surgeon a;
    a.id = QStringLiteral("dr_a");
    a.name = QStringLiteral("A");

    const auto textOf = [](const QByteArray &doc) { return Html::text(Html(doc).out->root); };
    const QString full = textOf(test::runTask(exportCardDocument(tka, a, allExportSections())));
    // Picture captions are printed as text, so finding the file name shows that the picture was
    // taken in.
    for (const char *t : {"Shared overview", "Setup text", "A pearl", "Incise", "p.png", "x.png"})
        EXPECT_TRUE(full.contains(QLatin1String(t))) << t;

    // Cleared: the title block alone.
    const QByteArray bare = test::runTask(exportCardDocument(tka, a, {}));
    EXPECT_TRUE(Html(bare).all(GUMBO_TAG_H2).isEmpty());
    EXPECT_TRUE(Html(bare).all(GUMBO_TAG_IMG).isEmpty());
    // The surgeon's line belongs to the title block and does not depend on a ticked section.
    EXPECT_TRUE(textOf(bare).contains(QStringLiteral("Surgeon: A")));

    // Only positioning: its fields and pictures, nothing else.
    const QString positioning = textOf(test::runTask(exportCardDocument(tka, a, {QStringLiteral("positioning")})));
    EXPECT_TRUE(positioning.contains(QStringLiteral("Setup text")));
    EXPECT_TRUE(positioning.contains(QStringLiteral("p.png")));
    EXPECT_FALSE(positioning.contains(QStringLiteral("x.png")));
    EXPECT_FALSE(positioning.contains(QStringLiteral("A pearl")));

    // No surgeon: the shared content and the procedure's own pictures; no card sections.
    const QString shared_ = textOf(test::runTask(exportCardDocument(tka, std::nullopt, allExportSections())));
    EXPECT_TRUE(shared_.contains(QStringLiteral("Shared overview")));
    EXPECT_TRUE(shared_.contains(QStringLiteral("Surgeon: N/A")));
    EXPECT_TRUE(shared_.contains(QStringLiteral("x.png")));
    // These belong to the surgeon's card. Even the tourniquet line, which can also print a
    // negative answer, must be missing when there is no card.
    for (const char *t : {"Setup text", "Incise", "p.png", "Tourniquet"})
        EXPECT_FALSE(shared_.contains(QLatin1String(t))) << t;
}

// ---- The checklist ---------------------------------------------------------------------------------

TEST(OrChecklist, CellsAndTexts)
{
    // One row of the table: the input fields, then the four cells expected in page order, namely
    // position, table, bumps and tourniquet.
    struct Case {
        QString position, table, bumps;
        bool tourniquet;
        QString sterile;
        QStringList cells;
    };
    // An empty field is shown as a dash, a custom position by its general name and another
    // position as stored. In the third row the sterile text is dropped because the tourniquet is
    // off.
    const QList<Case> cases = {
        {"custom_99", "", "Gel roll", true, "", {"Custom Position", "—", "Gel roll", "Tourniquet"}},
        {"supine", "Jackson", "", true, "Sterile", {"supine", "Jackson", "—", "Tourniquet — Sterile"}},
        {"", "", "", false, "ignored", {"—", "—", "—", "No Tourniquet"}},
    };
    for (const Case &c : cases) {
        ChecklistInput in;
        in.position = c.position;
        in.tableType = c.table;
        in.bumpType = c.bumps;
        in.tourniquet = c.tourniquet;
        in.tourniquetSterile = c.sterile;
        const Html html(buildChecklistHtml(in));
        QStringList values;
        QStringList flagged;
        for (const GumboNode *div : html.all(GUMBO_TAG_DIV)) {
            // The prefix takes in both plain and highlighted cells, while the exact comparison
            // below picks out the highlighted ones. That is the tourniquet cell, and only when one
            // is used.
            if (Html::attr(div, "class").startsWith(QLatin1String("value")))
                values << Html::text(div);
            if (Html::attr(div, "class") == QLatin1String("value flag"))
                flagged << Html::text(div);
        }
        EXPECT_EQ(values, c.cells);
        EXPECT_EQ(flagged.size(), c.tourniquet ? 1 : 0);
        EXPECT_EQ(html.texts(GUMBO_TAG_TITLE), QStringList{QStringLiteral("OR Checklist")});
        // With no procedure name the heading falls back to "Procedure".
        EXPECT_EQ(html.texts(GUMBO_TAG_H1), QStringList{QStringLiteral("Procedure")});
        // Without steps or implants neither the list nor the table is written, not even an empty
        // one.
        EXPECT_TRUE(html.all(GUMBO_TAG_OL).isEmpty());
        EXPECT_TRUE(html.all(GUMBO_TAG_TABLE).isEmpty());
        EXPECT_TRUE(Html::text(html.out->root).contains(QStringLiteral("No surgeon selected · Printed")));
    }
}

TEST(OrChecklist, EveryUserTextEscaped)
{
    const QString hostile = QStringLiteral("<script>x()</script><b onclick=y>");
    ChecklistInput in;
    in.procedureName = hostile;
    in.surgeonName = hostile;
    in.position = hostile;
    in.tableType = hostile;
    in.bumpType = hostile;
    in.tourniquet = true;
    in.tourniquetSterile = hostile;
    // Setup and draping hold rich text, unlike the plain fields above: real tags are taken as
    // formatting, while an escaped tag is text and has to be escaped again on the way out.
    in.setup = QStringLiteral("<p>Line &lt;script&gt;</p>");
    in.draping = QStringLiteral("<div>Drape</div><div>two</div>");
    in.steps = {{hostile, true}, {QStringLiteral("Close"), false}};
    in.implants = {{hostile, hostile, hostile}};
    in.printedOn = QStringLiteral("today");
    const QByteArray page = buildChecklistHtml(in);
    const Html html(page);
    EXPECT_TRUE(html.all(GUMBO_TAG_SCRIPT).isEmpty());
    EXPECT_TRUE(html.all(GUMBO_TAG_B).size() == 1); // the surgeon's name in bold, nothing of the user's
    EXPECT_EQ(html.texts(GUMBO_TAG_H1), QStringList{hostile});
    EXPECT_EQ(html.texts(GUMBO_TAG_H2), (QStringList{"Setup Notes", "Draping", "Procedure Steps", "Implants"}));
    // The critical mark is in capitals on the checklist, unlike the "(critical)" of the card
    // document.
    EXPECT_EQ(html.texts(GUMBO_TAG_LI), (QStringList{hostile + QStringLiteral(" (CRITICAL)"), QStringLiteral("Close")}));
    EXPECT_EQ(html.texts(GUMBO_TAG_TH), (QStringList{"Implant", "Size", "Detail"}));
    const QString text = Html::text(html.out->root);
    EXPECT_TRUE(text.contains(QStringLiteral("Line <script>")));
    EXPECT_TRUE(text.contains(QStringLiteral("Surgeon: ") + hostile + QStringLiteral(" · Printed today")));
    EXPECT_TRUE(text.contains(QStringLiteral("Generated by Bramblecrest — for OR reference only, not a substitute for clinical judgment.")));
    // Looks at the raw page, because the parser turns these entities into characters and the tree
    // could not show how they were written.
    EXPECT_TRUE(page.contains("&middot;") && page.contains("&mdash;"));
    // The printed document has the same texts.
    const QString printed = buildChecklistDocument(in)->toPlainText();
    // Plain text of the printable version, where the hostile markup must appear literally and not
    // be consumed as formatting.
    for (const QString &t : {hostile, QStringLiteral("(CRITICAL)"), QStringLiteral("TOURNIQUET"), QStringLiteral("Line <script>")})
        EXPECT_TRUE(printed.contains(t)) << t.toStdString();
}
