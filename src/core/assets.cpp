/*
 * Looks up shipped files in Qt's resource system, where a public path such as "/a/b" is stored as
 * ":/a/b". Reading and resolving both rest on the same exact existence check, so neither answers
 * with a folder or a path that has a ".." segment after its first slash.
 */
#include "core/assets.h"

#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QUrl>

namespace bc::assets {

namespace {
QString resourcePath(const QString &path)
{
    return QStringLiteral(":/") + (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
}
} // namespace

QString absoluteName(const QString &name)
{
    qsizetype i = 0;
    while (i < name.size() && name[i] == QLatin1Char('/'))
        ++i;
    return QLatin1Char('/') + name.mid(i);
}

bool exists(const QString &path)
{
    const QString p = absoluteName(path);
    if (p.contains(QStringLiteral("/../")) || p.endsWith(QStringLiteral("/..")))
        return false;
    QFileInfo info(resourcePath(p));
    return info.exists() && info.isFile();
}

std::optional<QByteArray> read(const QString &path)
{
    if (!exists(path))
        return std::nullopt;
    QFile f(resourcePath(absoluteName(path)));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

// Trailing slashes go before decoding, so an encoded one at the end stays. "/help/" becomes
// "/help" and is tried as "/help", "/help.html", "/help/index.html" and then "/index.html"; the
// first that exists wins.
std::optional<QString> resolve(const QString &requestPath)
{
    QString p = requestPath;
    while (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    p = QUrl::fromPercentEncoding(p.toUtf8());
    if (p.isEmpty())
        p = QStringLiteral("index.html");
    const QString abs = absoluteName(p);
    for (const QString &candidate : {abs, abs + QStringLiteral(".html"), abs + QStringLiteral("/index.html"),
                                     QStringLiteral("/index.html")}) {
        if (exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

QStringList list(const QString &folder)
{
    QStringList out;
    const QString root = resourcePath(absoluteName(folder));
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        // Drops the leading ":/" and puts one slash back, which gives a path that read() accepts.
        out << QLatin1Char('/') + f.mid(2);
    }
    out.sort();
    return out;
}

void registerFonts()
{
    for (const QString &f : list(QStringLiteral("/assets/fonts")))
        QFontDatabase::addApplicationFont(resourcePath(f));
}

} // namespace bc::assets
