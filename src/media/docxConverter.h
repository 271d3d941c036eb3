// Word documents as HTML for the Word viewer (and the import wizard): a .docx package is read from
// memory within bounds (entry count, unpacked sizes, compression ratio) and its XML turned into HTML
// by one fixed mapping within bounds too (element nesting, table depth and size, HTML made, so that
// what it makes lays out quickly), then sanitised. Nothing outside the package is ever fetched: pictures travel
// as data: addresses, links keep only http(s) addresses. Safe on any thread.
#pragma once

#include "media/legacyWordText.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace bc::media {

// Raised whenever the mapping from Word XML to HTML changes what a document converts to (annotation
// offsets are character offsets into the converted text).
inline constexpr int kDocxMappingVersion = 1;

struct DocxLimits {
    qint64 maxPackageBytes = 64LL * 1024 * 1024;  // the file itself
    int maxEntries = 4000;                          // entries of the package
    qint64 maxEntryBytes = 32LL * 1024 * 1024;      // one entry unpacked
    qint64 maxTotalBytes = 128LL * 1024 * 1024;     // every entry read, unpacked
    qint64 maxRatio = 200;                          // unpacked / packed, for entries over 1 MiB unpacked
    qint64 maxPictureBytes = 8LL * 1024 * 1024;     // one embedded picture
    qsizetype maxHtmlChars = 48LL * 1024 * 1024;    // the HTML made
    // Laying out a table inside a table costs about twice what it would cost alone (the outer table
    // measures its cells more than once), so the cost grows as 2^depth. Tables deeper than this are
    // flattened: their paragraphs join the cell around them as lines.
    int maxTableDepth = 8;
    int maxXmlDepth = 256; // element nesting of the document part; deeper documents are refused
    // Layout weight of a table: each cell counts 1, and 1 more per 64 characters it holds (each of its
    // lines counting 16 more), times 2^(depth - 1). A unit is at most about 0.08 ms of layout. The page
    // that shows a table is laid out again on the GUI thread, so one table stays near a second; the
    // whole document is measured on a worker, within its time budget.
    qint64 maxTableWeight = 16384;
    qint64 maxDocumentTableWeight = 131072;
};

struct WordHtml {
    std::optional<QString> html; // sanitised; none on failure
    QString error;               // why it failed
};

// The sanitised HTML of a .docx held in memory.
WordHtml convertDocxToHtml(const QByteArray &docx, const DocxLimits &limits = {});
// The paragraphs of a legacy document's text: split at runs of two or more line breaks, each part
// trimmed and escaped, empty ones dropped, line breaks inside a part kept as line-break tags.
QString legacyTextToHtml(const QString &text);
// The HTML of a Word file by its name: ".doc" (any case) is the legacy format, whose text is read by
// the legacy reader and made into paragraphs; anything else a .docx.
WordHtml convertWordFile(const QByteArray &bytes, const QString &fileName, const DocxLimits &limits = {},
                         const LegacyWordBudget &legacy = {});

} // namespace bc::media
