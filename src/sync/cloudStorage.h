// The media storage ports over the cloud client: uploads, signed addresses and their fetch,
// downloads, removals and copies in the bucket bramblecrest-media.
#pragma once

#include "media/mediaStorage.h"
#include "media/mediaUrl.h"
#include "sync/cloudClient.h"

namespace bc::sync {

// A fetch answers only addresses under the client's own storage path; any other address is refused
// (bc::Error) so no token or key is ever sent elsewhere.
media::StoragePorts cloudStoragePorts(CloudClient &client);
media::BucketPorts cloudBucketPorts(CloudClient &client);

} // namespace bc::sync
