// Opening and saving the user's files through the host's dialog bridge: the file picker (size guard
// and staging included) and "save as".
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::shell {

struct PickedFile {
    QString fileName;
    QString localPath;
    std::optional<QByteArray> bytes;
};

struct PickFilesOptions {
    QStringList extensions;
    QString filterName = QStringLiteral("Files");
    bool multiple = false;
    bool stage = true;
    bool withBytes = false;
};
// The picked files (at most one when not multiple; none when cancelled or the one file is refused).
QList<PickedFile> pickFiles(const PickFilesOptions &options);

struct SaveFileOptions {
    QString suggestedName;
    std::optional<QString> text; // written as UTF-8 when given, else bytes
    QByteArray bytes;
    QStringList extensions;
};
// True when written, false when the user cancelled; a write failure throws bc::Error.
bool saveFileAs(const SaveFileOptions &options);

} // namespace bc::shell
