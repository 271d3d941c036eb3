#include "media/compression.h"

namespace bc::media {

CompressionResult compressVideoForUpload(const QByteArray &bytes, const QString &, const VideoCompressOptions &)
{
    CompressionResult r;
    r.bytes = bytes;
    r.reason = QStringLiteral("platform cannot encode h264");
    return r;
}

} // namespace bc::media
