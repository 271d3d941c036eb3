// One row of the recommended videos, shared by the card's Videos tab and the video library's page:
// rank, title, the source line and the badges; a click opens the video's address.
#pragma once

#include "evidence/videoLinks.h"

#include <functional>

class QWidget;

namespace bc::evidence {

// The row (object name "recommendedRow"); its look comes from the holder's style sheet and the
// evidence badge sheet. open is called with the video's address.
QWidget *makeRecommendedRow(int rank, const RecommendedVideo &video, QWidget *parent, std::function<void(const QString &url)> open);

} // namespace bc::evidence
