// Bundle files on disk: saving one through the platform's save dialog, picking files to import, and
// reading one picked file (parsed as JSON; a file over the size limit or one that does not parse is
// skipped). The import reads the picked files one at a time (importTemplateFiles), so that a pick of
// several large files never holds more than one of them parsed.
#pragma once

#include "formats/bundle.h"

#include <QList>

namespace bc::formats {

// "Bramblecrest_AllTemplates_<YYYY-MM-DD>.brcr" for the UTC day of ms.
QString allTemplatesFileName(qint64 ms);
// "Bramblecrest_<procedure>_<surgeon>.brcr".
QString cardTemplateFileName(const QString &procedure, const QString &surgeon);

// Asks where to save and writes the bundle there; false when the user cancelled. Throws bc::Error
// "Could not save file: <reason>" on a failure.
bool saveTemplateFile(const TemplateBundle &bundle, const QString &suggestedName);

// One picked file read: its document, or why it was skipped.
struct TemplateFileRead {
    QString path;
    Json document;
    QString error;
};
// Reads one file: refused when larger than the limit ("<name> is larger than 150 MB and was not
// imported."), skipped when it cannot be read or parsed.
TemplateFileRead readTemplateFile(const QString &path, const BundleLimits &limits = {});

// Refuses a pick of files larger together than the limit, before any of them is read: throws
// bc::Error "The chosen files add up to <n> MB; at most 300 MB can be imported at once. Choose fewer
// files." (each file alone is checked when it is read).
void checkTemplateFilesTotal(const QStringList &paths, const BundleLimits &limits = {});

// Asks for bundle files and answers the chosen paths (none when cancelled); nothing is read yet.
// Throws bc::Error "Could not open file: <reason>" when the dialog fails.
QStringList openTemplateFiles();

} // namespace bc::formats
