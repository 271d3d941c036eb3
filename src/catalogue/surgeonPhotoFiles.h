// Surgeon photos in the app data folder's surgeon_pictures: a picked picture copied there, and a
// pasted or dropped picture written there as PNG. Names are "<ms>_<name>", the stamp moved on while
// a name is taken. Both do their file work and decoding off the GUI thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace bc::catalogue {

inline const QString SURGEON_PHOTO_PASTE_NAME = QStringLiteral("surgeon_photo.png");
// The picker's "Images" filter.
inline const QStringList SURGEON_PHOTO_EXTENSIONS = {QStringLiteral("png"), QStringLiteral("jpg"),
                                                     QStringLiteral("jpeg"), QStringLiteral("webp")};

// "<app data>/surgeon_pictures/<ms>_<name>" (the name made one safe segment), the stamp moved on
// while that path exists. Creates the folder.
QString surgeonPictureTarget(const QString &name);

// Copies a picked file into surgeon_pictures under its own name; the copy's absolute path. Throws
// bc::Error when the copy fails.
QCoro::Task<QString> copySurgeonPicture(QString path);

// Decodes a pasted or dropped picture (any format the platform reads, within the picture budget) and
// writes it as surgeon_pictures/<ms>_surgeon_photo.png; the file's absolute path. Throws bc::Error
// when the bytes are no readable picture or the write fails.
QCoro::Task<QString> writeSurgeonPicturePng(QByteArray bytes);

} // namespace bc::catalogue
