// The profile photo picker under its former name, for the files that still include it here; new
// code includes shell/photoPickers.h (or the file helpers' other homes: core/appFiles.h,
// media/fileLimits.h, media/mediaUrl.h, media/mediaExport.h, shell/filePickers.h,
// card/positionImages.h, text/hasContent.h).
#pragma once

#include "shell/photoPickers.h"
