// Pictures made at test time: a noisy photo, a flat screenshot and a small JPEG, encoded in memory.
#pragma once

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>

namespace bc::test {

inline QByteArray encodePicture(const QImage &image, const char *format, int quality = -1, int compression = -1)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (compression >= 0)
        writer.setCompression(compression);
    writer.write(image);
    return out;
}

// Sensor-like noise over a gradient: a photo by every measure, about 3 bytes per pixel as PNG.
inline QImage noisyPhoto(int width, int height, quint32 seed = 7)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = int(rng.bounded(96u)) - 48;
            line[x] = qRgb(std::clamp(x * 255 / width + n, 0, 255), std::clamp(y * 255 / height + n, 0, 255),
                           std::clamp(128 + n, 0, 255));
        }
    }
    return image;
}

// A window with flat panels, bars and lines of "text" in a handful of colours.
inline QImage flatScreenshot(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(245, 245, 245));
    QPainter p(&image);
    p.fillRect(0, 0, width, 48, QColor(30, 60, 110));
    p.fillRect(0, 48, 220, height - 48, QColor(228, 232, 238));
    for (int y = 80; y < height - 20; y += 22)
        for (int x = 250; x < width - 60; x += 70)
            p.fillRect(x, y, 50 + (x * y) % 13, 9, QColor(60, 60, 60));
    p.end();
    return image;
}

// A stored (uncompressed) PNG, large on disk whatever it shows.
inline QByteArray storedPng(const QImage &image) { return encodePicture(image, "png", -1, 0); }

} // namespace bc::test
