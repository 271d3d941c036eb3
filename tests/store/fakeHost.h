// A host for tests: records dialog and shell-open calls and answers questions from a script.
#pragma once

#include "core/error.h"
#include "core/host.h"

#include <QStringList>

namespace bc::test {

// Dialogs and openExternal are recorded in calls. The rest do nothing and answer empty, false,
// null or a failed result, so code that needs a real file, database handle or network reply cannot
// be tested with this host.
class FakeHost : public bc::Host {
public:
    // One text per call in the order made, its parts joined by "|" and the message kind written as
    // its number. The third and fourth arguments of ask are not kept.
    QStringList calls;
    // What ask returns until a test changes it.
    bool answer = true;
    bool refuseOpen = false;

    QCoro::Task<CommandResult> invoke(QString, QJsonObject) override { co_return CommandResult::failure("no"); }
    QString appDataDir() const override { return {}; }
    QByteArray readFile(const QString &) override { return {}; }
    void writeFile(const QString &, const QByteArray &) override {}
    void removePath(const QString &) override {}
    void makeDir(const QString &) override {}
    bool exists(const QString &) override { return false; }
    void copyFile(const QString &, const QString &) override {}
    sqlite3 *sqlOpen(const QString &, bool) override { return nullptr; }
    QNetworkReply *httpFetch(const QByteArray &, const QNetworkRequest &, const QByteArray &) override { return nullptr; }
    void message(const QString &title, const QString &text, MessageKind kind) override
    {
        calls << QStringLiteral("message|%1|%2|%3").arg(title, text).arg(int(kind));
    }
    bool ask(const QString &title, const QString &text, const QString &, const QString &, MessageKind kind) override
    {
        calls << QStringLiteral("ask|%1|%2|%3").arg(title, text).arg(int(kind));
        return answer;
    }
    QStringList openFiles(const QString &, const QList<FileFilter> &, bool) override { return {}; }
    QString saveFile(const QString &, const QString &, const QList<FileFilter> &) override { return {}; }
    void openExternal(const QString &target) override
    {
        // A refused target throws before it is recorded, so the list holds just the targets that
        // were let through.
        if (refuseOpen)
            throw bc::Error(QStringLiteral("Opening %1 is not allowed").arg(target));
        calls << QStringLiteral("open|") + target;
    }
    QStringList deepLinksAtStart() override { return {}; }
    void restart() override {}
};

} // namespace bc::test
