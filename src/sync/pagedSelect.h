// One paged select for every whole-table read of the cloud: pages of 1000 rows, the first asking for
// the exact count; reading stops at an empty or short page, when the rows reach the count, or at the
// row cap. A failed page or a read that falls short of the count comes back incomplete (never
// thrown), so the caller decides whether an incomplete read is an error or a held-back watermark.
#pragma once

#include "sync/cloudClient.h"
#include "sync/restQuery.h"

#include <QJsonArray>
#include <QString>
#include <exception>
#include <functional>
#include <qcoro/qcorotask.h>

namespace bc::sync {

inline constexpr int kPagedSelectPageRows = 1000;
inline constexpr qint64 kPagedSelectRowCap = 500000;

struct PagedSelectOptions {
    QString label;              // names the read in its log lines; none: the read logs nothing
    int pageRows = kPagedSelectPageRows;
    qint64 rowCap = kPagedSelectRowCap;
    bool exactCount = true;     // ask the first page for the exact count
    bool yieldBetweenPages = false; // let the event loop run between pages
    // Called before each page; may throw to abandon the read (the exception reaches the caller).
    std::function<void()> beforePage;
    // Each page's rows pass through this before they are kept (e.g. a shape check).
    std::function<QJsonArray(const QJsonArray &)> eachPage;
};

struct PagedSelect {
    QJsonArray rows;
    bool complete = true;
    qint64 count = -1;          // the exact count of the first page; -1 when not asked or not given
    qint64 received = 0;        // rows the pages brought (before eachPage)
    int pages = 0;              // pages answered
    QString problem;            // why the read is incomplete, as logged
    std::exception_ptr failure; // the failed page's error, as thrown by the client
};

// Reads every row of q. Throws only what beforePage throws.
QCoro::Task<PagedSelect> pagedSelect(CloudClient &client, RestQuery q, PagedSelectOptions opts = {});

} // namespace bc::sync
