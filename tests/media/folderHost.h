// A host whose file bridge is a real folder (the app data folder of the test) and whose dialogs and
// dropped-file command answer what the test set.
#pragma once

#include "core/error.h"
#include "core/host.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QStringList>

namespace bc::test {

class FolderHost : public bc::Host {
public:
    QString root;
    QStringList toOpen;                         // what the open dialog answers
    QList<QList<bc::FileFilter>> openFilters;   // the filters it was shown with
    QHash<QString, CommandResult> dropped;       // read_dropped_file answers by path
    QStringList opened;                          // shell-open calls
    bool refuseOpen = false;

    QCoro::Task<CommandResult> invoke(QString name, QJsonObject args) override
    {
        if (name != QLatin1String("read_dropped_file"))
            co_return CommandResult::failure(QStringLiteral("Command %1 not found").arg(name));
        const QString path = args.value(QStringLiteral("path")).toString();
        co_return dropped.value(path, CommandResult::failure(QString()));
    }
    QString appDataDir() const override { return root; }
    QByteArray readFile(const QString &path) override
    {
        confined(path);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw bc::Error(QStringLiteral("Could not read %1").arg(path));
        return f.readAll();
    }
    void writeFile(const QString &path, const QByteArray &bytes) override
    {
        confined(path);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            throw bc::Error(QStringLiteral("Could not write %1").arg(path));
    }
    void removePath(const QString &path) override { QFile::remove(confined(path)); }
    void makeDir(const QString &path) override { QDir().mkpath(confined(path)); }
    bool exists(const QString &path) override { return QFileInfo::exists(path); }
    void copyFile(const QString &from, const QString &to) override
    {
        QFile::remove(confined(to));
        if (!QFile::copy(from, to))
            throw bc::Error(QStringLiteral("Could not copy %1").arg(QFileInfo(from).fileName()));
    }
    QStringList openFiles(const QString &, const QList<bc::FileFilter> &filters, bool) override
    {
        openFilters << filters;
        return toOpen;
    }
    QString saveFile(const QString &, const QString &, const QList<bc::FileFilter> &) override { return {}; }
    void openExternal(const QString &target) override
    {
        if (refuseOpen)
            throw bc::Error(QStringLiteral("Opening %1 is not allowed").arg(target));
        opened << target;
    }

private:
    // As the real bridge: nothing outside the app data folder.
    QString confined(const QString &path) const
    {
        const QString clean = QDir::cleanPath(path);
        if (!clean.startsWith(QDir::cleanPath(root) + u'/'))
            throw bc::Error(QStringLiteral("Access to %1 is not allowed").arg(path));
        return clean;
    }
};

} // namespace bc::test
