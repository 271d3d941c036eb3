// A host whose file bridge works inside one folder, refusing any path outside it as the program's
// own bridge does, so that tests see an escape as an error rather than a stray file.
#pragma once

#include "core/error.h"
#include "core/host.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace bc::test {

// Construction makes this the one host the program sees and destruction clears it, so two of these
// must not overlap.
class FolderHost : public bc::Host {
public:
    // The root is cleaned because confined() compares text: "/tmp/x/" has to become "/tmp/x"
    // first.
    explicit FolderHost(QString root) : root_(QDir::cleanPath(std::move(root))) { bc::Host::setInstance(this); }
    ~FolderHost() override { bc::Host::setInstance(nullptr); }

    QString appDataDir() const override { return root_; }
    QByteArray readFile(const QString &path) override
    {
        QFile f(confined(path));
        if (!f.open(QIODevice::ReadOnly))
            throw bc::Error(QStringLiteral("Could not read %1").arg(path));
        return f.readAll();
    }
    void writeFile(const QString &path, const QByteArray &bytes) override
    {
        // QSaveFile replaces the target only on commit, so a failed write leaves the old file
        // whole.
        QSaveFile f(confined(path));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
            throw bc::Error(QStringLiteral("Could not write %1").arg(path));
    }
    void removePath(const QString &path) override
    {
        // Counted before the path is checked, so a refused removal counts as well.
        ++removals;
        QFile::remove(confined(path));
    }
    void makeDir(const QString &path) override { QDir().mkpath(confined(path)); }
    bool exists(const QString &path) override { return QFileInfo::exists(confined(path)); }
    void copyFile(const QString &from, const QString &to) override
    {
        const QString dest = confined(to);
        // QFile::copy does not overwrite, so an earlier copy has to go first.
        QFile::remove(dest);
        if (!QFile::copy(from, dest))
            throw bc::Error(QStringLiteral("Could not copy %1").arg(from));
    }

    int removals = 0;

private:
    QString confined(const QString &path) const
    {
        const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        // Cleaning has already folded "..", and the added slash keeps "/tmp/xy" from passing as
        // inside "/tmp/x". The root itself is refused too.
        if (!clean.startsWith(root_ + u'/'))
            throw bc::Error(QStringLiteral("Access to %1 is not allowed").arg(path));
        return clean;
    }
    QString root_;
};

} // namespace bc::test
