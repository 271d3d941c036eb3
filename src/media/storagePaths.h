// Object keys of the cloud bucket and the content types media are sent with.
//   <owner>/<proc>/<context>/<stamp>_<name>     every media row
//   <owner>/surgeon/<surgeonId>/<stamp>_<name>  surgeon photos
// <owner> is "ws/<workspaceId>" while a workspace vault is the active scope, else the user's id.
// <stamp> is the clock in milliseconds followed by a three-digit counter that both key builders
// share, so up to 1000 keys made in one millisecond stay apart.
#pragma once

#include <QString>

namespace bc::media {

// Key of a media row's object. procId (or a notebook page id) goes through procFolderName; every other
// segment taken from data is made a safe segment, which leaves real contexts and ids unchanged.
QString mediaStoragePath(const QString &userId, const QString &procId, const QString &context, const QString &fileName);
QString surgeonPhotoStoragePath(const QString &userId, const QString &surgeonId, const QString &fileName);

// The owner segment(s) of keys made now: "ws/<id>" in a workspace scope, else the user's id.
QString storageOwner(const QString &userId);
// A file name as the last part of a key: "file" when empty, every character other than letters,
// digits, "_", "." and "-" replaced by "_".
QString storageKeyName(const QString &fileName);
// The key with its extension (a "." and letters or digits at the very end) replaced by ext, or ext
// appended when it has none.
QString withKeyExtension(const QString &key, const QString &ext);

// By the lower-cased extension: jpg/jpeg, png, gif, webp, pdf, doc, docx; anything else (videos
// included) application/octet-stream.
QString guessContentType(const QString &fileName);

} // namespace bc::media
