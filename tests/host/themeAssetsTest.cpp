// Shipped files served with their fallbacks, and the dark recolouring of stored rich text.
#include "core/assets.h"
#include "core/theme.h"

#include <gtest/gtest.h>

using namespace bc;

// Walks a table of request paths through assets::resolve. An unknown deep path falls back to the
// index page, a trailing slash is dropped, and percent codes are decoded before the lookup: %69 is
// "i", so /fav%69con.svg finds /favicon.svg.
TEST(Assets, PageFallbacks)
{
    struct Case {
        const char *request;
        const char *served;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/procedures/acl/deep", "/index.html"},
        {"/favicon.svg", "/favicon.svg"},
        {"/favicon.svg/", "/favicon.svg"},
        {"/fav%69con.svg", "/favicon.svg"},
        {"/../index.html", "/index.html"},
    };
    for (const auto &c : cases) {
        auto r = assets::resolve(QString::fromUtf8(c.request));
        // Stops here on an empty optional, because the next line dereferences it.
        ASSERT_TRUE(r.has_value()) << c.request;
        EXPECT_EQ(*r, QString::fromUtf8(c.served)) << c.request;
    }
    EXPECT_TRUE(assets::read("/index.html")->contains("<title>Bramblecrest</title>"));
    // With read, a missing name gives an empty optional rather than the index page.
    EXPECT_FALSE(assets::read("/no/such/file.txt").has_value());
    // A doubled slash and a missing one must both end as exactly one leading slash.
    EXPECT_EQ(assets::absoluteName("//positions/supine.jpg"), "/positions/supine.jpg");
    EXPECT_EQ(assets::absoluteName("positions/supine.jpg"), "/positions/supine.jpg");
}

TEST(Theme, TokensPerMode)
{
    EXPECT_EQ(theme::token("--accent", theme::Mode::Light), "#8c1515");
    EXPECT_EQ(theme::token("--accent", theme::Mode::Dark), "#a81d1d");
    // The last value is alpha: 0x47 is 71 of 255, so the border is the light accent #8c1515 at
    // about 28 percent.
    EXPECT_EQ(theme::color("--accent-border", theme::Mode::Light), QColor(0x8c, 0x15, 0x15, 0x47));
    EXPECT_EQ(theme::palette(theme::Mode::Dark).color(QPalette::Window), QColor("#14171c"));
}

TEST(Theme, DarkRecolouringTable)
{
    // Colours are matched by value, not spelling: #000000, black and RGB(0,0,0) all become
    // #e5e7eb, while #123456, which has no dark counterpart, comes back unchanged. Rows whose text
    // holds )" use the x( )x delimiter, since a plain raw string would end there.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {R"(<span style="color: #000000">x</span>)", R"(<span style="color: #e5e7eb">x</span>)"},
        {R"(<span style="color:black">x</span>)", R"(<span style="color: #e5e7eb">x</span>)"},
        {R"x(<span style="COLOR: RGB(0,0,0)">x</span>)x", R"(<span style="color: #e5e7eb">x</span>)"},
        {R"x(<span style="color: rgb(255, 0, 0)">x</span>)x", R"(<span style="color: #f87171">x</span>)"},
        {R"(<p style="color: #6b7280; font-weight: bold">x</p>)", R"(<p style="color: #9ca3af; font-weight: bold">x</p>)"},
        {R"(<span style="background-color: yellow">x</span>)", R"x(<span style="background-color: rgba(250, 204, 21, 82)">x</span>)x"},
        {R"(<span style="background: #FFFFFF">x</span>)", R"(<span style="background: transparent">x</span>)"},
        {R"(<font color="#0563C1">x</font>)", R"(<font color="#60a5fa">x</font>)"},
        {R"(<mark>x</mark>)", R"x(<mark style="background-color: rgba(250, 204, 21, 82)">x</mark>)x"},
        {R"(<span style="color: #123456">x</span>)", R"(<span style="color: #123456">x</span>)"},
        {R"(<p>plain</p>)", R"(<p>plain</p>)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(theme::recolourRichTextForDark(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}
