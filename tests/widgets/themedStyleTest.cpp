// Theme tokens in style sheets draw the colour they name, alpha included, in light and dark.
#include "widgets/themedStyle.h"

#include "core/theme.h"

#include <QImage>
#include <QWidget>
#include <gtest/gtest.h>

using namespace bc;

namespace {
// The colour a widget styled with the token shows over white.
QColor drawnOverWhite(const char *tokenName)
{
    QWidget page;
    page.resize(24, 24);
    page.setStyleSheet(QStringLiteral("background: #ffffff;"));
    auto *swatch = new QWidget(&page);
    swatch->setAttribute(Qt::WA_StyledBackground);
    swatch->resize(24, 24);
    widgets::setThemedStyle(swatch, QStringLiteral("background: {%1};").arg(QString::fromLatin1(tokenName)));
    return page.grab().toImage().pixelColor(12, 12);
}

QColor overWhite(const QColor &c)
{
    const double a = c.alphaF();
    auto mix = [a](int v) { return qRound(v * a + 255 * (1 - a)); };
    return QColor(mix(c.red()), mix(c.green()), mix(c.blue()));
}
} // namespace

TEST(ThemedStyle, AlphaTokensDrawTheirOwnColour)
{
    // Tokens written with a trailing alpha (#rrggbbaa, #rgba) once drew another colour entirely.
    for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
        theme::setCurrentMode(mode);
        for (const char *name : {"--accent-border", "--danger-border", "--scrim", "--accent"}) {
            SCOPED_TRACE(std::string(name) + (mode == theme::Mode::Light ? " light" : " dark"));
            const QColor meant = theme::color(QString::fromLatin1(name), mode);
            ASSERT_TRUE(meant.isValid());
            const QColor expected = overWhite(meant);
            const QColor drawn = drawnOverWhite(name);
            EXPECT_NEAR(drawn.red(), expected.red(), 3);
            EXPECT_NEAR(drawn.green(), expected.green(), 3);
            EXPECT_NEAR(drawn.blue(), expected.blue(), 3);
        }
    }
    theme::setCurrentMode(theme::Mode::Light);
}

TEST(ThemedStyle, WebAlphaFormsBecomeRgba)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"#8c151547", "rgba(140, 21, 21, 71)"},
        {"0 4px 16px #0006", "0 4px 16px rgba(0, 0, 0, 102)"},
        {"#8c1515", "#8c1515"},
        {"1px solid #abc", "1px solid #abc"},
        {"rgba(15, 23, 42, 0.55)", "rgba(15, 23, 42, 0.55)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(theme::qtCssColours(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
    EXPECT_EQ(theme::parseCssColor(QStringLiteral("rgba(140, 21, 21, 71)")), QColor(140, 21, 21, 71));
    EXPECT_EQ(theme::parseCssColor(QStringLiteral("rgba(15, 23, 42, 0.5)")).alpha(), 128);
    EXPECT_EQ(theme::parseCssColor(QStringLiteral("#8c151547")), QColor(140, 21, 21, 71));
}
