/*
 * Checks the HTML cleaner by exact output. Two tables, one general and one for picture addresses,
 * feed a single parameterised test that compares sanitizeHtml's whole result, so a change in
 * quoting, entity form or attribute order fails a row too. Separate tests cover the size limit on
 * inline data, the callback that can still drop a picture the built-in rules accept, and
 * isSafeUrl's differing rules for links and pictures.
 */
#include "text/sanitizeHtml.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

using bc::text::isSafeUrl;
using bc::text::sanitizeHtml;

struct SanitizeCase {
    // Becomes the end of the generated test's name, so within one table it has to be unique and
    // made of letters, digits or underscores; googletest rejects anything else.
    const char *name;
    const char *in;
    const char *out;
};

class SanitizeTable : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTable, GivesTheSafeForm)
{
    const SanitizeCase &c = GetParam();
    EXPECT_EQ(sanitizeHtml(QString::fromUtf8(c.in)).toStdString(), std::string(c.out));
}

// Removal has three depths. Elements such as script, style, svg and button go with their text;
// form and unknown elements lose only their tags, so o:p around "word" leaves "word"; a refused
// address costs a link only its href. In the last row the open tags are closed innermost first, i
// before b.
const SanitizeCase kCases[] = {
    // removed
    {"empty", "", ""},
    {"script", "a<script>alert(1)</script>b", "ab"},
    {"scriptInsideFormatting", "<b>x<script>steal()</script></b>", "<b>x</b>"},
    {"eventAttributes", "<div onclick=\"x()\" onMouseOver='y()'>t</div>", "<div>t</div>"},
    {"imgOnerror", "<img src=\"data:image/png;base64,iVBO\" onerror=\"alert(1)\">",
     "<img src=\"data:image/png;base64,iVBO\">"},
    {"javascriptLink", "<a href=\"javascript:alert(1)\">l</a>", "<a>l</a>"},
    {"obfuscatedJavascriptLink", "<a href=\" java&#x09;script:alert(1)\">l</a>", "<a>l</a>"},
    {"vbscriptAndDataLinks", "<a href=\"vbscript:x\">a</a><a href=\"data:text/html,x\">b</a>", "<a>a</a><a>b</a>"},
    {"svg", "x<svg><circle onload=\"a()\"></circle><text>t</text></svg>y", "xy"},
    {"mathml", "x<math><mi>a</mi></math>y", "xy"},
    {"styleElement", "<style>body{color:red}</style><p>t</p>", "<p>t</p>"},
    {"formControls", "<form action=\"/x\">a<input value=\"v\"><textarea>t</textarea><select><option>o</option></select>"
                     "<button>Go</button>b</form>", "ab"},
    {"iframeAndObject", "<iframe src=\"https://x\"></iframe><object data=\"x\"></object>t", "t"},
    {"comment", "a<!-- hidden -->b", "ab"},
    {"unknownElementKeepsText", "<o:p>word</o:p>", "word"},
    // kept
    {"linkWithTarget", "<a href=\"https://example.org/a?b=1&amp;c=2\" target=\"_blank\">l</a>",
     "<a href=\"https://example.org/a?b=1&amp;c=2\" target=\"_blank\">l</a>"},
    {"mailtoAndRelative", "<a href=\"mailto:a@b.c\">m</a><a href=\"notes/x:y\">r</a>",
     "<a href=\"mailto:a@b.c\">m</a><a href=\"notes/x:y\">r</a>"},
    {"formatting", "<b>b</b><i>i</i><u>u</u><font color=\"#dc2626\">c</font>",
     "<b>b</b><i>i</i><u>u</u><font color=\"#dc2626\">c</font>"},
    {"spanStyles", "<span style=\"background-color: #fef08a; font-size: 14px\">h</span>",
     "<span style=\"background-color: #fef08a; font-size: 14px\">h</span>"},
    {"blocksAndBreaks", "a<div>b<br></div><p>c</p>", "a<div>b<br></div><p>c</p>"},
    {"tabsAndEntities", "a\tb &lt;c&gt; &amp; d&nbsp;e", "a\tb &lt;c&gt; &amp; d&nbsp;e"},
    {"quotesInAttributes", "<span style='font-family: \"Times New Roman\", serif'>t</span>",
     "<span style=\"font-family: &quot;Times New Roman&quot;, serif\">t</span>"},
    {"unclosedTags", "<b>bold <i>both", "<b>bold <i>both</i></b>"},
};

INSTANTIATE_TEST_SUITE_P(Sanitizer, SanitizeTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Picture addresses a rich-text widget would read on its own are dropped with their picture; the
// text around them stays.
const SanitizeCase kPictureCases[] = {
    {"absolutePath", "a<img src=\"/dev/zero\">b", "ab"},
    {"relativePath", "a<img src=\"../../dev/zero\">b", "ab"},
    {"bareName", "<img src=\"photo.png\" alt=\"x\">", ""},
    {"fileScheme", "<img src=\"file:///etc/passwd\"><img src=\"FILE:/dev/zero\">", ""},
    {"uncSlashes", "<img src=\"//host/share/x.png\">", ""},
    {"uncBackslashes", "<img src=\"\\\\host\\share\\x.png\">", ""},
    {"windowsDrive", "<img src=\"C:\\Windows\\x.png\">", ""},
    {"qrcAndResource", "<img src=\"qrc:/anything/x.png\"><img src=\":/positions/supine.jpg\">", ""},
    {"networkAndBlob", "<img src=\"https://x.org/a.png\"><img src=\"blob:https://x/1\">", ""},
    {"noSource", "<img alt=\"a\">t", "t"},
    {"svgData", "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", ""},
    {"dataNotBase64", "<img src=\"data:image/png,/dev/zero\">", ""},
    {"dataWithPathInPayload", "<img src=\"data:image/png;base64,AA==?x=../../dev/zero\">", ""},
    {"assetClimbing", "<img src=\"asset:/positions/../../../dev/zero\"><img src=\"asset://localhost/%2E%2E/x\">", ""},
    {"backgroundInStyle", "<p style=\"color: red; background-image: url(/dev/zero)\">t</p>",
     "<p style=\"color: red\">t</p>"},
    {"hiddenUrlInStyle", "<span style=\"background: U/**/RL( /dev/zero )\">t</span>", "<span>t</span>"},
    {"escapedUrlInStyle", "<span style=\"background: \\75 rl(/dev/zero)\">t</span>", "<span>t</span>"},
    {"hugeSize", "<img src=\"data:image/gif;base64,R0lG\" width=\"100000\" height=\"20\">",
     "<img src=\"data:image/gif;base64,R0lG\" height=\"20\">"},
    // kept, in the one form the loader reads
    {"dataPicture", "<img src=\" data:image/PNG;base64,iVBO\n Rw== \" alt=\"x\">",
     "<img src=\"data:image/png;base64,iVBORw==\" alt=\"x\">"},
    {"assetPicture", "<img src=\"asset:/positions/supine.jpg\">", "<img src=\"asset:/positions/supine.jpg\">"},
};

// Rows that keep a picture also fix how it is rewritten: a width of 100000 is dropped while the
// height of 20 stays, and the inline picture gets a lowercase type and a payload without blanks or
// line breaks, so iVBO and Rw== join as iVBORw==.
INSTANTIATE_TEST_SUITE_P(Pictures, SanitizeTable, ::testing::ValuesIn(kPictureCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SanitizerPictures, InlinePicturesAreBounded)
{
    const QString head = QStringLiteral("data:image/png;base64,");
    // The limit counts the whole address, not just the payload: the prefix is 22 characters, so
    // the payload is the limit less 22 and the total lands exactly on it.
    const QString fits = head + QString(bc::text::MAX_INLINE_PICTURE_CHARS - head.size(), u'A');
    EXPECT_EQ(bc::text::safePictureSource(fits), fits);
    // Four more characters make one whole base64 group, so the payload's length modulo four is
    // unchanged and only the size can explain the empty result.
    EXPECT_TRUE(bc::text::safePictureSource(fits + QStringLiteral("AAAA")).isEmpty());
}

TEST(SanitizerPictures, FilterDecidesEveryKeptPicture)
{
    QStringList seen;
    // The callback runs after the built-in check: of these three addresses, /etc/x.png is refused
    // without the callback being asked. It then returns the data address, which is kept, and an
    // empty string for the asset, which drops that picture.
    const QString out = sanitizeHtml(QStringLiteral("<img src=\"asset:/a.png\"><img src=\"/etc/x.png\">"
                                                    "<img src=\"data:image/png;base64,AA==\">"),
                                     [&](const QString &src) {
                                         seen << src;
                                         return src.startsWith(QLatin1String("data:")) ? src : QString();
                                     });
    EXPECT_EQ(seen, QStringList({QStringLiteral("asset:/a.png"), QStringLiteral("data:image/png;base64,AA==")}));
    EXPECT_EQ(out, QStringLiteral("<img src=\"data:image/png;base64,AA==\">"));
}

TEST(SanitizerUrls, SchemesAreReadAsBrowsersReadThem)
{
    EXPECT_TRUE(isSafeUrl(QStringLiteral("https://x.org")));
    // The colon follows a #, so it belongs to the fragment and does not end a scheme; the address
    // counts as relative.
    EXPECT_TRUE(isSafeUrl(QStringLiteral("page.html#a:b")));
    EXPECT_FALSE(isSafeUrl(QStringLiteral("JaVaScRiPt:x")));
    EXPECT_FALSE(isSafeUrl(QStringLiteral("\x01javascript:x")));
    EXPECT_FALSE(isSafeUrl(QStringLiteral("file:///etc/passwd")));
    // The second argument admits inline pictures: the same PNG address is refused without it
    // below, and SVG stays refused even with it.
    EXPECT_TRUE(isSafeUrl(QStringLiteral("data:image/png;base64,AA=="), true));
    EXPECT_FALSE(isSafeUrl(QStringLiteral("data:image/svg+xml,<svg/>"), true));
    EXPECT_FALSE(isSafeUrl(QStringLiteral("data:image/png;base64,AA==")));
}

} // namespace
