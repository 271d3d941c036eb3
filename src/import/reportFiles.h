// Reading an operative report from a file, within a budget: the file is read by the extract program
// (bramblecrest-extract, installed beside this one) in a process of its own, bounded in address
// space and processor time and killed when its time or memory runs out, so that no file can freeze or
// exhaust the program. The text handed back is already de-identified. Call it off the GUI thread.
#pragma once

#include "import/reportReaders.h"

#include <QString>
#include <atomic>
#include <optional>

namespace bc::opreport {

inline const QString kReportFileUnreadable =
    QStringLiteral("Could not read this file. Please paste the operative report text directly.");
inline const QString kReportPdfNotice =
    QStringLiteral("PDF text extraction may be incomplete — if results look wrong, paste the text directly.");

// What one read of a file may cost, whatever its kind.
struct ReportReadBudget {
    QString extractor;                      // the extract program; "" for the one beside this program
    int wallMs = 9'000;                     // from start to the last byte of text (a kill takes a moment more)
    qint64 memoryBytes = 600LL * 1024 * 1024; // address space and resident memory of the extract process
};

enum class ReportReadOutcome {
    Read,
    Unreadable, // not a report file this program reads, damaged, or missing
    TooLong,    // more than the report text limit
    OverBudget, // stopped when its time or memory ran out
};

struct ReportFileResult {
    std::optional<QString> text; // the redacted text; none when the file could not be read
    QString notice;              // shown under the upload control ("" for none)
    ReportReadOutcome outcome = ReportReadOutcome::Unreadable;
};

// The extract program beside this program.
QString defaultReportExtractor();

// Reads the file named by path; the kind comes from the name's ending (case ignored). Stops early,
// giving the unreadable notice, once *cancel is set.
ReportFileResult readReportFile(const QString &path, const ReportReadBudget &budget = {},
                                const std::atomic_bool *cancel = nullptr);

} // namespace bc::opreport
