// The readers of operative report files: plain text, RTF, PDF (its text layer) and Word .docx.
// Legacy .doc files are not read. They give the text as written (de-identification comes after), and
// they stop as soon as the text passes its limit. They run in the short-lived extract process, where
// a file that makes a library call hang or grow costs only that process.
#pragma once

#include "import/opReportParser.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::opreport {

// Files larger than this are not read.
inline constexpr qint64 kMaxReportFileBytes = 32 * 1024 * 1024;
// The most a .docx document part may unpack to.
inline constexpr qint64 kMaxDocxXmlBytes = 16 * 1024 * 1024;
// The deepest element nesting read in a .docx document part. A table inside a table adds three
// levels, so real documents stay far below it; a deeper one is taken for hostile and not read.
inline constexpr int kMaxDocxXmlDepth = 256;
// The most text a reader gives: past it the report is too long to import (a UTF-16 unit is at least
// one UTF-8 byte, so more units than this are more bytes than the parser takes).
inline constexpr qsizetype kMaxReportChars = kMaxReportBytes;

enum class ReportTextStatus {
    Read,
    Unreadable, // not a file of its kind, or damaged
    TooLong,    // more text than the limit
};

struct ReportText {
    ReportTextStatus status = ReportTextStatus::Unreadable;
    QString text; // when read

    static ReportText read(QString text) { return {ReportTextStatus::Read, std::move(text)}; }
    static ReportText unreadable() { return {}; }
    static ReportText tooLong() { return {ReportTextStatus::TooLong, {}}; }
};

// Reads the file named by path; the kind comes from the name's ending (case ignored).
ReportText extractReportText(const QString &path, qsizetype maxChars = kMaxReportChars);

// The readers of each kind.
// Text: a UTF-8, UTF-16 or UTF-32 byte-order mark is honoured; without one the text is read as UTF-8,
// a malformed sequence giving a replacement character.
ReportText plainTextToText(const QByteArray &bytes, qsizetype maxChars = kMaxReportChars);
ReportText rtfToText(const QByteArray &rtf, qsizetype maxChars = kMaxReportChars);
ReportText docxToText(const QByteArray &docx, qint64 maxXmlBytes = kMaxDocxXmlBytes, qsizetype maxChars = kMaxReportChars);
// Reads page after page and stops at the first page that takes the text past maxChars.
ReportText pdfToText(const QString &path, qsizetype maxChars = kMaxReportChars);

// The extract program's exit codes.
inline constexpr int kExtractRead = 0;
inline constexpr int kExtractUsage = 2;
inline constexpr int kExtractUnreadable = 3;
inline constexpr int kExtractTooLong = 4;

// The extract program's work: reads the file named by its one argument and writes the text as UTF-8
// to standard output. Answers the process's exit code.
int runReportExtractor(const QStringList &args);

} // namespace bc::opreport
