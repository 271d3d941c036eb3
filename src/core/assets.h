// Files shipped inside the executable (migrations, position pictures, icons, fonts, the small web
// page), served by path ("/migrations/001_initial_schema.sql"). Paths resolve with the page-serving
// fallbacks: a trailing "/" dropped, percent-decoding, "" → index.html, then "<p>.html",
// "<p>/index.html" and finally "index.html".
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::assets {

// Exact lookup of one shipped file ("/positions/supine.jpg"); nullopt when absent.
std::optional<QByteArray> read(const QString &path);
// Whether an exact path is shipped.
bool exists(const QString &path);
// The shipped path a page request is answered from, with the fallbacks; nullopt when found nowhere.
std::optional<QString> resolve(const QString &requestPath);
// Makes a relative asset name absolute: one leading "/", any earlier leading slashes dropped.
QString absoluteName(const QString &name);
// Every shipped path below a folder ("/migrations"), sorted.
QStringList list(const QString &folder);
// Registers the shipped fonts with the application (call once a QGuiApplication exists).
void registerFonts();

} // namespace bc::assets
