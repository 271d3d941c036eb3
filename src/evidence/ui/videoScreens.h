// Puts the Videos tab into the card screen: its body is built over the video reads and the hooks the
// program hands in (recommended videos, the playback window).
#pragma once

#include "evidence/ui/videosTab.h"

namespace bc::evidence {

void registerVideosTab(VideoActions &videos, VideosTabHooks hooks);

} // namespace bc::evidence
