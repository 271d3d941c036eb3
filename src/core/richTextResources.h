// The one place rich text gets its resources from. Left to itself, a Qt text document reads any
// picture address it meets as a local file (a label fed "/dev/zero" reads until memory runs out),
// so every document, browser and editor the program shows answers through richTextResource: inline
// pictures, the shipped assets and the program's own media folders, each within a size bound.
#pragma once

#include <QByteArray>
#include <QTextDocument>
#include <QUrl>
#include <QVariant>
#include <optional>

namespace bc {

// The most bytes one rich-text picture may have, wherever it comes from.
inline constexpr qint64 MAX_RICH_TEXT_PICTURE_BYTES = 16 * 1024 * 1024;

// The bytes of a picture address that names one of our own stores, or none:
//   data:image/<png|jpeg|gif|webp|bmp>;base64,<data>   inline picture
//   asset:/<shipped path>                              a file shipped in the program ("asset:/positions/supine.jpg")
//   asset://localhost/<absolute path>                  a media copy below the app data folder
// Any other address, a path that climbs out, a file that is not a plain file and anything larger
// than MAX_RICH_TEXT_PICTURE_BYTES give none.
std::optional<QByteArray> richTextPictureBytes(const QUrl &url);

// A rich-text resource: for pictures the decoded picture of richTextPictureBytes, else an empty
// transparent picture (never an invalid value, so Qt never falls back to reading the address as a
// file name itself); for style sheets and pages the empty text.
QVariant richTextResource(int type, const QUrl &url);

// A text document whose resources come only from richTextResource.
class RichTextDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int type, const QUrl &name) override;
};

} // namespace bc
