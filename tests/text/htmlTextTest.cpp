#include "text/htmlText.h"

#include <gtest/gtest.h>

namespace {

using bc::text::htmlToPlainText;

TEST(HtmlToPlainText, DisplayForms)
{
    const struct {
        const char *html;
        const char *expected;
    } cases[] = {
        {"", ""},
        {"plain words", "plain words"},
        // Line-breaking tags, in any letter case and form.
        {"one<br>two<BR/>three<br />four", "one\ntwo\nthree\nfour"},
        {"<p>first</p><p>second</p>", "first\nsecond"},
        {"<div>a</div ><DIV>b</DIV>", "a\nb"},
        // Other tags go without a break.
        {"<b>bold</b> and <span style=\"x\">span</span>", "bold and span"},
        {"<ul><li>one</li><li>two</li></ul>", "onetwo"},
        // Entities, &nbsp; among them, never shown raw.
        {"Hip&nbsp;&amp;&nbsp;knee", "Hip & knee"},
        {"&lt;5&gt; &quot;x&quot; it&#39;s &apos;y&apos; &#x2019;", "<5> \"x\" it's 'y' \u2019"},
        // Decoded once: an escaped tag stays text, an escaped entity stays an entity.
        {"&lt;b&gt;not bold&lt;/b&gt;", "<b>not bold</b>"},
        {"&amp;lt;", "&lt;"},
        // Unknown references and a lone ampersand stay.
        {"R&D &bogus; &", "R&D &bogus; &"},
        // Three or more breaks become two; the ends are trimmed.
        {"<p>a</p><p></p><p></p><p></p><p>b</p>", "a\n\nb"},
        {"a<br><br>b", "a\n\nb"},
        {"  <p>&nbsp;x&nbsp;</p><br><br>  ", "x"},
        // An unclosed "<" is not a tag.
        {"a < b", "a < b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(htmlToPlainText(QString::fromUtf8(c.html)), QString::fromUtf8(c.expected)) << c.html;
}

} // namespace
