// The update dialog's progress bar. The download reports Started (with the total length when known),
// then Progress with each received chunk, then Finished. The bar stays at 99% or below until Finished,
// so it never shows 100% before the download is complete, and stays at 0% when the total is unknown.
#pragma once

#include <QtGlobal>

namespace bc::settings {

class UpdateProgress {
public:
    void started(qint64 total);
    void progress(qint64 chunk);
    void finished();

    int percent() const { return percent_; }
    qint64 received() const { return received_; }
    qint64 total() const { return total_; }
    bool isFinished() const { return finished_; }

    // The bridge reports running totals (received so far, total or -1): the first report is Started,
    // each later one a Progress of what arrived since, and a report that reaches a known total is
    // Finished. Reports after Finished are ignored.
    void report(qint64 receivedSoFar, qint64 total);

private:
    qint64 total_ = 0;
    qint64 received_ = 0;
    qint64 reported_ = 0;
    int percent_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

} // namespace bc::settings
