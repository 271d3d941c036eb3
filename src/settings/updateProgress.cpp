/*
 * Turns download reports into a whole percentage: report() takes running totals and drives
 * started(), progress() and finished(), which share the byte counts and the two flags.
 */
#include "settings/updateProgress.h"

#include <algorithm>
#include <cmath>

namespace bc::settings {

void UpdateProgress::started(qint64 total)
{
    started_ = true;
    total_ = std::max<qint64>(total, 0);
    percent_ = 0;
}

void UpdateProgress::progress(qint64 chunk)
{
    received_ += std::max<qint64>(chunk, 0);
    // At 999 of 1000 bytes the ratio rounds to 100 and is held at 99; a zero total skips the
    // division.
    if (total_ > 0)
        percent_ = int(std::min<double>(99.0, std::round(double(received_) / double(total_) * 100.0)));
}

void UpdateProgress::finished()
{
    finished_ = true;
    percent_ = 100;
}

void UpdateProgress::report(qint64 receivedSoFar, qint64 total)
{
    if (finished_)
        return;
    if (!started_)
        started(total);
    else if (total_ == 0 && total > 0)
        total_ = total; // the length became known after the first report
    if (receivedSoFar > reported_) {
        progress(receivedSoFar - reported_);
        reported_ = receivedSoFar;
    }
    if (total > 0 && receivedSoFar >= total)
        finished();
}

} // namespace bc::settings
