/*
 * Redirects the data folder setting to a temporary folder while a TempAppData lives, and encodes
 * one-colour pictures in memory.
 */
#include "support/testUtil.h"

#include "core/config.h"

#include <QBuffer>
#include <QImage>

namespace bc::test {

TempAppData::TempAppData() { setConfigOverride(cfg::dataDir, dir_.path()); }
TempAppData::~TempAppData() { setConfigOverride(cfg::dataDir, QString()); }

QByteArray pngBytes(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    // The buffer writes straight into bytes, so no file is needed.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace bc::test
