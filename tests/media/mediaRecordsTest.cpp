// What a media row means to the screens: shown names, thumbnail widths, tile kinds and cloud ids.
#include "media/mediaRecords.h"

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::media;

TEST(MediaRecords, ShownNameDropsOneLeadingStampOnly)
{
    // A stamp is a run of digits at the very start with an underscore right after it. "123.png"
    // has no underscore and "_knee.png" no digits, so both stay whole.
    const QList<QPair<QString, QString>> cases = {
        {"1712000000000_knee.png", "knee.png"},
        {"2024_report.pdf", "report.pdf"},
        {"12_34_x.png", "34_x.png"}, // one run of digits and one underscore go, no more
        {"knee.png", "knee.png"},
        {"_knee.png", "_knee.png"},
        {"abc_1.png", "abc_1.png"},
        {"123.png", "123.png"},
        {"", ""},
    };
    for (const auto &[stored, shown] : cases)
        EXPECT_EQ(displayName(stored), shown) << stored.toStdString();
}

TEST(MediaRecords, DisplaySizeNamesNumbersAndClamps)
{
    // Names map to fixed widths, and numbers are held between 80 and 500: "10" gives 80 and "700"
    // gives 500. "240px" is read by its leading number. Text without a number falls back to 120,
    // but a number too long for an integer still counts as large and gives 500.
    const QList<QPair<QString, int>> cases = {
        {"sm", 80},     {"small", 80}, {"md", 120},  {"medium", 120}, {"lg", 180}, {"large", 180},
        {"xl", 260},    {"700", 500},  {"500", 500}, {"501", 500},    {"10", 80},  {"80", 80},
        {"240", 240},   {"240px", 240}, {"-5", 80},  {"abc", 120},    {"", 120},   {"99999999999999999999999", 500},
    };
    for (const auto &[text, px] : cases)
        EXPECT_EQ(displaySizePx(text), px) << text.toStdString();
}

TEST(MediaRecords, TileKindByExtensionThenMediaType)
{
    struct Case {
        QString name;
        QString type;
        GalleryKind kind;
    };
    // A known extension wins over the media type in any letter case, so "a.pdf" stored as an image
    // is still a Pdf tile. The type decides for a name without an extension, such as "scan".
    const QList<Case> cases = {
        {"a.JPG", "document", GalleryKind::Image}, {"a.webp", "", GalleryKind::Image},
        {"a.pdf", "image", GalleryKind::Pdf},      {"a.docx", "", GalleryKind::Word},
        {"a.doc", "", GalleryKind::Word},          {"scan", "image", GalleryKind::Image},
        {"scan", "pdf", GalleryKind::Pdf},         {"notes.txt", "document", GalleryKind::Other},
        {"clip.mp4", "video", GalleryKind::Other},
    };
    for (const Case &c : cases)
        EXPECT_EQ(galleryKind(c.name, c.type), c.kind) << c.name.toStdString();
}

TEST(MediaRecords, CloudIdIsTheCloudsIdWhenKnown)
{
    db::MediaItem row;
    row.id = 1700000000000123;
    EXPECT_EQ(mediaCloudId(row), QStringLiteral("1700000000000123"));
    // An empty cloud id counts as none, so the row's own id in decimal is used again.
    row.cloud_id = QString();
    EXPECT_EQ(mediaCloudId(row), QStringLiteral("1700000000000123"));
    row.cloud_id = QStringLiteral("surgeon_photo_dr_a");
    EXPECT_EQ(mediaCloudId(row), QStringLiteral("surgeon_photo_dr_a"));
}

TEST(MediaRecords, GalleryLabelsOfThePlaces)
{
    EXPECT_EQ(galleryLabel(contexts::caseCart), QStringLiteral("Case Cart Photos"));
    EXPECT_EQ(galleryLabel(contexts::implant), QStringLiteral("Implant Images"));
    EXPECT_EQ(galleryLabel(contexts::stepsReference), QStringLiteral("Step Reference Images"));
    // Notes have no gallery label, and the answer is an empty string.
    EXPECT_EQ(galleryLabel(contexts::notes), QString());
    EXPECT_EQ(mediaTypeFor(QStringLiteral("clip.MOV")), QStringLiteral("video"));
    EXPECT_EQ(mediaTypeFor(QStringLiteral("x.png")), QStringLiteral("image"));
    EXPECT_EQ(mediaTypeFor(QStringLiteral("x.pdf")), QStringLiteral("document"));
}
