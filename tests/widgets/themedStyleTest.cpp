// Theme tokens in style sheets draw the colour they name, alpha included, in light and dark.
#include "widgets/themedStyle.h"

#include "core/theme.h"
#include "support/grab.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QPushButton>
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

namespace {
bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}
} // namespace

// A button given the keyboard focus is ringed a few pixels outside its edge, clear of its text (the
// style sheet's outline sat inside the padding, tight over the text); a click's focus draws no ring,
// and the ring goes with the focus.
TEST(ThemedStyle, FocusRingSitsOutsideTheButton)
{
    for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
        theme::setCurrentMode(mode);
        qApp->setPalette(theme::palette(mode));
        qApp->setStyleSheet(theme::styleSheet(mode));
        QWidget page;
        auto *row = new QHBoxLayout(&page);
        auto *save = new QPushButton(QStringLiteral("Save changes"));
        auto *other = new QPushButton(QStringLiteral("Other"));
        row->addWidget(save);
        row->addWidget(other);
        page.resize(320, 80);
        widgets::restyleThemed(&page);
        page.show();
        QApplication::setActiveWindow(&page);
        QCoreApplication::processEvents();
        other->setFocus(Qt::MouseFocusReason);
        save->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        ASSERT_TRUE(save->hasFocus());

        QWidget *ring = widgets::focusRingWidget();
        ASSERT_TRUE(ring);
        EXPECT_EQ(ring->geometry(), widgets::focusRingRect(save->geometry()));
        EXPECT_TRUE(ring->geometry().contains(save->geometry()) && ring->geometry() != save->geometry());
        const QImage shot = page.grab().toImage();
        test::grabToPng(&page, QStringLiteral("focus-ring-") + (mode == theme::Mode::Dark ? "dark" : "light"));
        const QColor accent = theme::color(QStringLiteral("--accent-text"), mode);
        const int midY = save->geometry().center().y();
        EXPECT_TRUE(near(shot.pixelColor(ring->geometry().left() + 1, midY), accent));
        // Inside the button, between its edge and its text, nothing of the ring.
        for (int x = save->geometry().left() + 4; x < save->geometry().left() + 14; ++x)
            EXPECT_FALSE(near(shot.pixelColor(x, midY), accent)) << x;

        other->setFocus(Qt::MouseFocusReason);
        QCoreApplication::processEvents();
        EXPECT_EQ(widgets::focusRingWidget(), nullptr);
    }
    theme::setCurrentMode(theme::Mode::Light);
    qApp->setStyleSheet(QString());
}
