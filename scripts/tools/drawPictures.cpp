// Draws the shipped schematic pictures: the nine patient positions, the app icon and the sign-in
// background. Run once by hand (see CMakeLists.txt next to it); the output is committed under
// positions/ and assets/root/.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QDir>
#include <cmath>

namespace {

// Paints each picture with QPainter into an in-memory QImage and writes it to disk. The entry
// point creates the output folders, then gives each position a fresh canvas whose image and
// painter are shared by the small shape helpers. Coordinates are fixed pixels with y growing
// downwards, and later shapes cover earlier ones, so the order of calls is part of each drawing.
// The caption goes on last, and saving ends the painter. The icon and background use their own
// images and painters.
const QColor kInk("#1f2937");
const QColor kSkin("#f2c9a5");
const QColor kGown("#8fb3d9");
const QColor kTable("#6b7280");
const QColor kPad("#d1d5db");
const QColor kAccent("#8c1515");

// The painter stays active on img from construction until save(). Keep img declared before p:
// members are destroyed in reverse order, and a painter must go before the image it paints on.
struct Canvas {
    QImage img{800, 500, QImage::Format_RGB32};
    QPainter p;
    Canvas()
    {
        // A new QImage has uninitialised pixels, so it is filled before anything is drawn.
        img.fill(QColor("#f8fafc"));
        p.begin(&img);
        p.setRenderHint(QPainter::Antialiasing);
    }
    void caption(const QString &text)
    {
        QFont f("Inter");
        f.setPixelSize(30);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(kInk);
        // The text band covers y 430 to 490, clear of a table at y = 300, whose base ends at 414.
        p.drawText(QRect(0, 430, 800, 60), Qt::AlignCenter, text);
    }
    // y is the top of the pad, the surface a body rests on; the layers below it add up to 114 px.
    // Pillar and base are centred between x0 and x1, so the default 80 to 720 puts the pillar at
    // 380 to 420.
    void table(double y = 300, double x0 = 80, double x1 = 720)
    {
        p.setPen(Qt::NoPen);
        p.setBrush(kPad);
        p.drawRoundedRect(QRectF(x0, y, x1 - x0, 18), 6, 6);
        p.setBrush(kTable);
        p.drawRect(QRectF(x0 + 10, y + 18, x1 - x0 - 20, 14));
        p.drawRect(QRectF((x0 + x1) / 2 - 20, y + 32, 40, 70));
        p.drawRect(QRectF((x0 + x1) / 2 - 110, y + 102, 220, 12));
    }
    // A limb or trunk segment as a thick rounded line.
    void segment(QPointF a, QPointF b, double width, const QColor &c)
    {
        // Round caps reach half the width past both ends: a 70 px line from x 230 to 470 covers
        // 195 to 505. Allow for this when placing neighbouring parts.
        QPen pen(c, width, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.drawLine(a, b);
    }
    // The eye's height alone shows which way the face points. faceDown wins if both flags are set,
    // and with both false no eye is drawn.
    void head(QPointF c, double r = 30, bool faceDown = false, bool faceUp = true)
    {
        p.setPen(QPen(kInk, 2));
        p.setBrush(kSkin);
        p.drawEllipse(c, r, r);
        p.setBrush(kInk);
        if (faceUp && !faceDown)
            p.drawEllipse(QPointF(c.x() + 8, c.y() - 10), 3, 3);
        if (faceDown)
            p.drawEllipse(QPointF(c.x() + 8, c.y() + 10), 3, 3);
    }
    void arrow(QPointF a, QPointF b)
    {
        p.setPen(QPen(kAccent, 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(a, b);
        // The barbs turn 2.6 radians (about 149 degrees) from the shaft's direction, so they point
        // back from the tip b. For an arrow from (400,110) to (400,160) they end near (392,146)
        // and (408,146).
        const double ang = std::atan2(b.y() - a.y(), b.x() - a.x());
        for (double d : {2.6, -2.6})
            p.drawLine(b, b + QPointF(std::cos(ang + d) * 16, std::sin(ang + d) * 16));
    }
    void save(const QString &path)
    {
        // Painting must end before the image is written, so nothing can be drawn on this canvas
        // afterwards.
        p.end();
        img.save(path, path.endsWith(".png") ? "PNG" : "JPG", 88);
    }
};

// A body lying on the table, head to the left, seen from the side.
void lyingBody(Canvas &c, double y, bool prone = false)
{
    // y is the trunk's centre line and its lower edge is y + 35. With y = 262 that edge is at 297,
    // just above a pad at 300.
    c.segment({230, y}, {470, y}, 70, kGown);           // trunk
    c.segment({470, y + 5}, {690, y + 10}, 40, kGown);  // legs
    c.segment({260, y - 10}, {430, y - 10}, 22, kSkin); // arm along the side
    // Drawn last so that the head covers the trunk's rounded end, which reaches x 195 while the
    // head extends to 212.
    c.head({180, y}, 32, prone, !prone);
}

// The slug both selects the drawing and names the file. A slug that matches no branch gives a
// picture with only its caption.
void drawPosition(const QString &slug, const QString &label, const QString &dir)
{
    Canvas c;
    const double top = 300;
    if (slug == "supine" || slug == "prone" || slug == "supine-with-bump") {
        c.table();
        if (slug == "supine-with-bump") {
            c.p.setPen(Qt::NoPen);
            c.p.setBrush(kAccent);
            c.p.drawRoundedRect(QRectF(420, top - 26, 70, 26), 10, 10);
            // The body is 22 px higher than when flat: its lower edge at 275 meets the bump's top
            // at 274.
            lyingBody(c, top - 60);
        } else {
            lyingBody(c, top - 38, slug == "prone");
        }
        if (slug == "prone") {
            // These supports overlap the trunk's lower edge, so they are drawn after the body to
            // stay visible.
            c.p.setPen(QPen(kInk, 2));
            c.p.setBrush(kPad);
            c.p.drawRoundedRect(QRectF(270, top - 12, 60, 12), 4, 4);
            c.p.drawRoundedRect(QRectF(400, top - 12, 60, 12), 4, 4);
        }
    } else if (slug == "lateral-decubitus" || slug == "lazy-lateral") {
        // Seen from the foot of the table: the patient on the side, with the table across.
        c.table(top, 220, 580);
        const double tilt = slug == "lazy-lateral" ? 45 : 90;
        c.p.save();
        // The origin becomes the bottom centre of the ellipse, which is also the pivot. Tilted by
        // 45 degrees, the ellipse reaches about 59 px below that pivot, hence the higher origin
        // for the lazy position.
        c.p.translate(400, slug == "lazy-lateral" ? top - 50 : top - 6);
        c.p.rotate(-(90 - tilt));
        c.p.setPen(QPen(kInk, 2));
        c.p.setBrush(kGown);
        c.p.drawEllipse(QRectF(-130, -120, 260, 120)); // chest cross-section
        // Brings back image coordinates for the shapes below, and also the earlier pen and brush,
        // which is why both are set again.
        c.p.restore();
        c.p.setPen(Qt::NoPen);
        c.p.setBrush(kAccent);
        c.p.drawRoundedRect(QRectF(250, top - 90, 24, 84), 6, 6); // positioner
        c.p.drawRoundedRect(QRectF(526, top - 90, 24, 84), 6, 6);
        if (slug == "lazy-lateral") {
            c.p.setBrush(kPad);
            c.p.drawRoundedRect(QRectF(430, top - 40, 90, 34), 12, 12); // bump behind the back
        }
        c.arrow({400, 110}, {400, 160});
    } else if (slug == "beach-chair") {
        c.table(top, 120, 700);
        c.p.setPen(Qt::NoPen);
        c.p.setBrush(kPad);
        c.p.save();
        c.p.translate(330, top);
        c.p.rotate(-65);
        c.p.drawRoundedRect(QRectF(0, -8, 220, 18), 6, 6); // raised back section
        c.p.restore();
        c.segment({340, top - 40}, {260, top - 210}, 70, kGown); // trunk sitting up
        c.segment({350, top - 30}, {520, top - 40}, 40, kGown);  // thighs
        c.segment({520, top - 40}, {640, top - 5}, 36, kGown);   // lower legs
        c.head({240, top - 270}, 32);
    } else if (slug == "traction-table") {
        // The table ends at x 420, so the legs extend beyond it and the boom starts at its edge.
        c.table(top, 80, 420);
        c.p.setPen(Qt::NoPen);
        c.p.setBrush(kAccent);
        c.p.drawRoundedRect(QRectF(400, top - 60, 22, 70), 8, 8); // perineal post
        c.segment({150, top - 38}, {380, top - 38}, 70, kGown);
        c.segment({390, top - 36}, {640, top - 10}, 38, kGown);
        c.head({100, top - 38}, 32);
        c.p.setPen(QPen(kTable, 10));
        c.p.drawLine(QPointF(420, top + 20), QPointF(700, top + 20)); // traction boom
        c.p.setBrush(kInk);
        c.p.setPen(Qt::NoPen);
        // Drawn after the leg to cover its rounded foot end.
        c.p.drawRoundedRect(QRectF(630, top - 40, 60, 50), 8, 8); // boot
        c.arrow({700, top - 15}, {760, top - 15});
    } else if (slug.startsWith("knee-arthroscopy")) {
        // The "without" slug ends in "without-leg-holder", so it already fails the first test; the
        // second rejects it as well.
        const bool holder = slug.endsWith("with-leg-holder") && !slug.contains("without");
        c.table(top, 80, 560);
        c.segment({150, top - 38}, {420, top - 38}, 70, kGown);
        c.head({100, top - 38}, 32);
        if (holder) {
            c.segment({430, top - 36}, {590, top - 36}, 40, kGown); // thigh in the holder
            c.p.setPen(Qt::NoPen);
            c.p.setBrush(kAccent);
            c.p.drawRoundedRect(QRectF(500, top - 62, 70, 52), 10, 10);
            // The table stops at x 560, so this leg hangs past its edge.
            c.segment({600, top - 30}, {620, top + 130}, 34, kGown); // leg hanging free
            c.segment({430, top - 28}, {650, top - 20}, 36, QColor("#b7cde6")); // other leg on the table
        } else {
            // Both segments share the point (540, 180), where their round caps form the knee.
            c.segment({430, top - 36}, {540, top - 120}, 40, kGown); // knee flexed
            c.segment({540, top - 120}, {600, top - 20}, 34, kGown);
            c.p.setPen(Qt::NoPen);
            c.p.setBrush(kAccent);
            c.p.drawRoundedRect(QRectF(470, top - 110, 20, 110), 6, 6); // lateral post
            c.p.drawRoundedRect(QRectF(585, top - 22, 50, 20), 6, 6);   // foot bump
        }
    }
    c.caption(label);
    c.save(dir + "/positions/" + slug + ".jpg");
}

void drawIcon(const QString &path)
{
    // The alpha channel keeps the corners outside the rounded square transparent.
    QImage img(512, 512, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(16, 16, 480, 480), 110, 110);
    QPainterPath b;
    b.moveTo(160, 110);
    b.lineTo(290, 110);
    b.cubicTo(380, 110, 380, 250, 290, 250);
    b.lineTo(160, 250);
    b.moveTo(160, 250);
    b.lineTo(305, 250);
    b.cubicTo(405, 250, 405, 400, 305, 400);
    b.lineTo(160, 400);
    // This closes only the lower bowl, since the second moveTo began a new subpath. The separate
    // line from 110 to 400 completes the stem, including the upper bowl's open side.
    b.closeSubpath();
    p.setPen(QPen(Qt::white, 44, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(b);
    p.drawLine(QPointF(160, 110), QPointF(160, 400));
    p.end();
    img.save(path, "PNG");
}

void drawBackground(const QString &path)
{
    QImage img(1600, 1200, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 1600, 1200);
    g.setColorAt(0, QColor("#1c0a0a"));
    g.setColorAt(1, QColor("#6f1010"));
    p.fillRect(img.rect(), g);
    // Alpha 26 of 255 makes the rings about 10% white. With no brush set they are outlines only,
    // with radii from 120 to 1030, cut off at the image's edges.
    p.setPen(QPen(QColor(255, 255, 255, 26), 3));
    for (int i = 0; i < 14; ++i)
        p.drawEllipse(QPointF(1250, 900), 120 + i * 70, 120 + i * 70);
    p.end();
    img.save(path, "JPG", 85);
}

} // namespace

int main(int argc, char **argv)
{
    // Qt needs the application object before fonts and text can be used.
    QGuiApplication app(argc, argv);
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    // Saving an image does not create missing folders, so both must exist before the first picture
    // is written.
    QDir().mkpath(root + "/positions");
    QDir().mkpath(root + "/assets/root");
    const QList<QPair<QString, QString>> positions = {
        {"supine", "Supine"},
        {"prone", "Prone"},
        {"lateral-decubitus", "Lateral Decubitus"},
        {"lazy-lateral", "Lazy Lateral"},
        {"beach-chair", "Beach Chair"},
        {"traction-table", "Traction Table"},
        {"knee-arthroscopy-with-leg-holder", QString::fromUtf8("Knee Arthroscopy — With Leg Holder")},
        {"knee-arthroscopy-without-leg-holder", QString::fromUtf8("Knee Arthroscopy — Without Leg Holder")},
        {"supine-with-bump", "Supine With Bump"},
    };
    for (const auto &[slug, label] : positions)
        drawPosition(slug, label, root);
    // The sheet reads the saved JPEGs back, so it must follow the loop above. Each is halved to
    // 400 x 250; index 5 lands in column 2, row 1, at (800, 250). The grid holds nine, and a tenth
    // would fall below the sheet.
    if (argc > 2) { // a contact sheet of the positions, for a quick look
        QImage sheet(3 * 400, 3 * 250, QImage::Format_RGB32);
        QPainter sp(&sheet);
        for (int i = 0; i < positions.size(); ++i)
            sp.drawImage(QRect((i % 3) * 400, (i / 3) * 250, 400, 250), QImage(root + "/positions/" + positions[i].first + ".jpg"));
        sp.end();
        sheet.save(QString::fromLocal8Bit(argv[2]), "PNG");
    }
    drawIcon(root + "/assets/root/app-icon.png");
    drawBackground(root + "/assets/root/login-bg.jpg");
    return 0;
}
