#include "media/mediaUpload.h"

namespace bc::media {

QCoro::Task<bool> uploadMediaBytes(qint64, MediaUploadRequest)
{
    co_return false;
}

QCoro::Task<UploadOutcome> uploadOrRollback(qint64 mediaId, MediaUploadRequest request, UploadOrRollbackOptions)
{
    const bool ok = co_await uploadMediaBytes(mediaId, std::move(request));
    co_return UploadOutcome{ok, false};
}

} // namespace bc::media
