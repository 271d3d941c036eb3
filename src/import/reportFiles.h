// Reading an operative report from a file: plain text, RTF, PDF (its text layer) and Word .docx.
// Legacy .doc files are not read. The text handed back is already de-identified.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace bc::opreport {

inline const QString kReportFileUnreadable =
    QStringLiteral("Could not read this file. Please paste the operative report text directly.");
inline const QString kReportPdfNotice =
    QStringLiteral("PDF text extraction may be incomplete — if results look wrong, paste the text directly.");

// Files larger than this are not read.
inline constexpr qint64 kMaxReportFileBytes = 32 * 1024 * 1024;
// The most a .docx document part may unpack to.
inline constexpr qint64 kMaxDocxXmlBytes = 16 * 1024 * 1024;

struct ReportFileResult {
    std::optional<QString> text; // the redacted text; none when the file could not be read
    QString notice;              // shown under the upload control ("" for none)
};

// Reads the file named by path; the kind comes from the name's ending (case ignored).
ReportFileResult readReportFile(const QString &path);

// The readers, each none when the content cannot be read as that kind.
std::optional<QString> rtfToText(const QByteArray &rtf);
std::optional<QString> docxToText(const QByteArray &docx, qint64 maxXmlBytes = kMaxDocxXmlBytes);
std::optional<QString> pdfToText(const QString &path);

} // namespace bc::opreport
