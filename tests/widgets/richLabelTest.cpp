// Outside rich text never makes a widget read a file: a label fed through the kit, and every text
// document built on the shared loader, leave a local picture unopened (watched with inotify, so a
// read is seen however it happens) and still show an inline picture.
#include "core/richTextResources.h"
#include "widgets/richLabel.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolTip>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

QByteArray pngOf(const QColor &colour, int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QString dataUrl(const QByteArray &png) { return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64()); }

bool shows(const QImage &image, const QColor &colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

QImage drawn(QWidget &w)
{
    w.resize(300, 200);
    w.show();
    w.adjustSize();
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QImage drawn(QTextDocument &doc)
{
    doc.setTextWidth(300);
    QImage image(300, 300, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    doc.drawContents(&p);
    return image;
}

// A red picture in a temp folder whose every open is recorded by the kernel.
class WatchedPicture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("secret.png"));
        QFile f(path_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pngOf(Qt::red, 24));
        f.close();
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd_, 0);
        ASSERT_GE(inotify_add_watch(fd_, QFile::encodeName(dir_.path()).constData(), IN_OPEN | IN_ACCESS), 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Whether the picture was opened since the last call.
    bool opened()
    {
        bool seen = false;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(p);
                seen = seen || (e->len && QString::fromUtf8(e->name) == QLatin1String("secret.png"));
                p += sizeof(inotify_event) + e->len;
            }
        }
        return seen;
    }
    // The hostile fragment: the picture by absolute, file: and relative address, and as a background.
    QString hostile() const
    {
        const QString rel = QDir::current().relativeFilePath(path_);
        return QStringLiteral("<p style=\"background-image: url(%1)\">t<img src=\"%1\"><img src=\"file://%1\">"
                              "<img src=\"%2\"></p><table background=\"%1\"><tr><td>x</td></tr></table>")
            .arg(path_, rel);
    }

    QTemporaryDir dir_;
    QString path_;
    int fd_ = -1;
};

TEST_F(WatchedPicture, APlainLabelWouldReadIt)
{
    // The hazard itself, so the watch is known to see a read: Qt's own label opens the file.
    QLabel raw;
    raw.setTextFormat(Qt::RichText);
    raw.setText(QStringLiteral("<img src=\"%1\">").arg(path_));
    drawn(raw);
    EXPECT_TRUE(opened());
}

TEST_F(WatchedPicture, KitLabelNeverOpensItAndStillShowsInlinePictures)
{
    QLabel label;
    bc::widgets::setRichText(&label, hostile() + QStringLiteral("<img src=\"%1\">").arg(dataUrl(pngOf(Qt::blue, 16))));
    EXPECT_EQ(label.textFormat(), Qt::RichText);
    EXPECT_FALSE(label.text().contains(QLatin1String("secret")));
    const QImage image = drawn(label);
    EXPECT_FALSE(opened());
    EXPECT_TRUE(shows(image, Qt::blue));
    EXPECT_FALSE(shows(image, Qt::red));
}

TEST_F(WatchedPicture, SharedLoaderAnswersForDocumentsAndBrowsersEvenUnsanitised)
{
    // Straight into the document, past the sanitiser: the loader alone must hold.
    const QString html = hostile() + QStringLiteral("<img src=\"%1\">").arg(dataUrl(pngOf(Qt::blue, 16)));
    bc::RichTextDocument doc;
    doc.setHtml(html);
    const QImage image = drawn(doc);
    EXPECT_FALSE(opened());
    EXPECT_TRUE(shows(image, Qt::blue));
    EXPECT_FALSE(shows(image, Qt::red));

    QTextBrowser browser;
    browser.setDocument(new bc::RichTextDocument(&browser));
    browser.setHtml(html);
    EXPECT_FALSE(shows(drawn(browser), Qt::red));
    EXPECT_FALSE(opened());
}

TEST_F(WatchedPicture, RichToolTipsGoThroughTheKit)
{
    bc::widgets::guardRichToolTips();
    QLabel w(QStringLiteral("x"));
    w.setToolTip(QStringLiteral("<b>T</b><img src=\"%1\">").arg(path_));
    w.show();
    QHelpEvent help(QEvent::ToolTip, QPoint(1, 1), w.mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(&w, &help);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("<b>T</b>"));
    QToolTip::hideText();
    EXPECT_FALSE(opened());

    // A row's own tooltip in a list.
    QListWidget list;
    auto *row = new QListWidgetItem(QStringLiteral("row"), &list);
    row->setToolTip(QStringLiteral("<i>R</i><img src=\"%1\">").arg(path_));
    list.resize(200, 100);
    list.show();
    const QPoint at = list.visualItemRect(row).center();
    QHelpEvent rowHelp(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
    QApplication::sendEvent(list.viewport(), &rowHelp);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("<i>R</i>"));
    QToolTip::hideText();
    EXPECT_FALSE(opened());
}

TEST(RichTextLoader, AnswersOnlyFromOurStoresWithinBounds)
{
    using bc::richTextPictureBytes;
    const QByteArray png = pngOf(Qt::green, 4);
    EXPECT_EQ(richTextPictureBytes(QUrl(dataUrl(png))), png);
    // Inline data past the bound, and inline data that is not a picture type we show.
    const QByteArray big(bc::MAX_RICH_TEXT_PICTURE_BYTES + 1, 'x');
    EXPECT_FALSE(richTextPictureBytes(QUrl(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(big.toBase64()))));
    EXPECT_FALSE(richTextPictureBytes(QUrl(QStringLiteral("data:image/svg+xml;base64,PHN2Zz4="))));
    // A shipped asset is served; climbing out of the store, other schemes and hosts are not.
    EXPECT_TRUE(richTextPictureBytes(QUrl(QStringLiteral("asset:/positions/supine.jpg"))));
    for (const char *refused : {"asset:/positions/../../etc/passwd", "asset:/nothing/here.png", "/dev/zero", "../../dev/zero",
                                "file:///dev/zero", "//host/share/x.png", "qrc:/positions/supine.jpg",
                                "asset://elsewhere/x.png", "asset://localhost/dev/zero", "https://example.org/x.png"})
        EXPECT_FALSE(richTextPictureBytes(QUrl(QString::fromLatin1(refused)))) << refused;
    // Whatever is refused still answers with a picture, so Qt never reads the name itself.
    const QVariant answer = bc::richTextResource(QTextDocument::ImageResource, QUrl(QStringLiteral("/dev/zero")));
    ASSERT_EQ(answer.userType(), QMetaType::QImage);
    EXPECT_FALSE(answer.value<QImage>().isNull());
}

TEST(RichLabel, ShippedAssetsBecomeInlinePictures)
{
    const QString html = bc::widgets::labelHtml(QStringLiteral("<img src=\"asset:/positions/supine.jpg\"><img src=\"asset:/no.png\">"));
    EXPECT_TRUE(html.startsWith(QLatin1String("<img src=\"data:image/jpeg;base64,"))) << html.left(80).toStdString();
    EXPECT_EQ(html.count(QLatin1String("<img")), 1);
}

} // namespace
