/*
 * Reads a cloud table page by page into one result. Each page is a copy of the query with its own
 * limit and offset; its rows are counted, passed through eachPage and then appended. A client
 * error ends the loop and is kept in the result, and the check after the loop compares the rows
 * received with the first page's count.
 */
#include "sync/pagedSelect.h"

#include "core/error.h"
#include "core/log.h"

#include <qcoro/qcorotimer.h>

namespace bc::sync {

QCoro::Task<PagedSelect> pagedSelect(CloudClient &client, RestQuery q, PagedSelectOptions opts)
{
    PagedSelect out;
    const int pageRows = std::max(1, opts.pageRows);
    for (qint64 offset = 0; offset < opts.rowCap; offset += pageRows) {
        if (opts.beforePage)
            opts.beforePage();
        RestQuery page = q;
        // The last page shrinks to fit the cap: with 1000-row pages and a cap of 2500, the limits
        // are 1000, 1000 and 500.
        page.limit(int(std::min<qint64>(pageRows, opts.rowCap - offset))).offset(int(offset));
        QJsonArray rows;
        try {
            RestOptions ro;
            if (offset == 0 && opts.exactCount)
                ro.prefer << QStringLiteral("count=exact");
            QCoro::Task<CloudResponse> reading = client.rest("GET", page, {}, ro);
            const CloudResponse r = co_await reading;
            rows = r.json().toArray();
            if (offset == 0 && opts.exactCount)
                out.count = r.contentRangeTotal();
        } catch (const std::exception &e) {
            out.failure = std::current_exception();
            out.complete = false;
            out.problem = QStringLiteral("%1 page at %2 failed: %3").arg(opts.label).arg(offset).arg(errorText(e));
            break;
        }
        ++out.pages;
        out.received += rows.size();
        // Judged on the rows as received, since eachPage may drop some and make a full page look
        // short.
        const bool last = rows.size() < pageRows || (out.count >= 0 && out.received >= out.count);
        const QJsonArray kept = opts.eachPage ? opts.eachPage(rows) : rows;
        for (const QJsonValue &r : kept)
            out.rows.append(r);
        if (last)
            break;
        if (opts.yieldBetweenPages) {
            QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await yielded;
        }
    }
    if (out.complete && out.count >= 0 && out.received < out.count) {
        out.complete = false;
        out.problem = QStringLiteral("%1 INCOMPLETE read: %2 of %3 rows — skipping deletes").arg(opts.label).arg(out.received).arg(out.count);
    }
    if (!out.complete && !opts.label.isEmpty())
        log::warn("BrambleSync", out.problem);
    co_return out;
}

} // namespace bc::sync
