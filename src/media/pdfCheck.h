// Opening a PDF first in a short-lived process of its own (bramblecrest-pdfcheck, installed beside
// the program), bounded in memory and time: it must load, count its pages and draw page one within
// the budget before the viewer opens it in the program. A file that hangs or floods the PDF library
// costs only that process. Call it off the GUI thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>

namespace bc::media {

// More pages than this are refused.
inline constexpr int kMaxPdfPages = 5000;
// The largest PDF that is opened.
inline constexpr qint64 kMaxPdfBytes = 200LL * 1024 * 1024;

struct PdfCheckBudget {
    QString program;                              // "" for the one beside this program
    int wallMs = 15'000;
    qint64 memoryBytes = 1536LL * 1024 * 1024;
};

struct PdfCheck {
    bool ok = false;
    int pageCount = 0;
    QString error; // why it cannot be opened
};

QString defaultPdfCheckProgram();
// Stops early (not ok) once *cancel is set.
PdfCheck checkPdfInChild(const QByteArray &bytes, const PdfCheckBudget &budget = {},
                         const std::atomic_bool *cancel = nullptr);

} // namespace bc::media
