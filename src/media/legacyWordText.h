// The body text of a Word 97–2003 file (an OLE2 compound file), read by the antiword program in a
// short-lived child process on a private temporary copy of the bytes, bounded in time, memory and
// output. Call it off the GUI thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace bc::media {

struct LegacyWordBudget {
    QString program;                           // "" for antiword found on the search path
    int wallMs = 15'000;
    qint64 memoryBytes = 512LL * 1024 * 1024;
    qint64 maxFileBytes = 64LL * 1024 * 1024;  // the file itself
    qint64 maxTextBytes = 32LL * 1024 * 1024;  // the text it gives
};

struct LegacyWordText {
    std::optional<QString> text; // line breaks as \n, blank lines between paragraphs kept; none on failure
    QString error;               // why it failed
};

LegacyWordText extractLegacyWordText(const QByteArray &bytes, const LegacyWordBudget &budget = {});

} // namespace bc::media
