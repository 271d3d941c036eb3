// The hosted platform's official JavaScript client (pinned in js/package-lock.json) against the
// server: it signs in, reads and writes with awkward in-list values, uploads, and hears realtime
// changes on its default protocol version. Runs only where Node.js and npm are installed.
#include "cloudTestHelpers.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool copyIfChanged(const QString &from, const QString &to)
{
    const QByteArray bytes = fileBytes(from);
    if (bytes.isEmpty()) return false;
    if (fileBytes(to) == bytes) return true;
    QFile out(to);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
}

struct ProcessRun {
    int exitCode = -1;
    QByteArray output;
};

ProcessRun run(const QString &program, const QStringList &args, const QString &dir, int timeoutMs)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    ProcessRun r;
    if (!p.waitForStarted(10000)) return r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        r.output = p.readAll() + "\n(timed out)";
        return r;
    }
    r.output = p.readAll();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

} // namespace

TEST(CloudPlatformClient, OfficialJavaScriptClientSignsInWritesUploadsAndListens)
{
    const QString node = QStandardPaths::findExecutable("node");
    const QString npm = QStandardPaths::findExecutable("npm");
    if (node.isEmpty() || npm.isEmpty()) GTEST_SKIP() << "Node.js and npm are not installed";
    // The pinned client needs Node.js 20 or later; Debian 12's own Node.js is 18.
    const ProcessRun version = run(node, {"--version"}, QDir::tempPath(), 10000);
    const int major = QString::fromLatin1(version.output).trimmed().mid(1).section('.', 0, 0).toInt();
    if (major < 20) GTEST_SKIP() << "Node.js " << version.output.trimmed().toStdString() << " is older than 20";
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();

    const QString src = QStringLiteral(BC_CLOUD_JS_DIR);
    const QString work = QStringLiteral(BC_CLOUD_JS_WORK_DIR);
    ASSERT_TRUE(QDir().mkpath(work));
    for (const char *name : {"package.json", "package-lock.json", "client.mjs"})
        ASSERT_TRUE(copyIfChanged(src + "/" + name, work + "/" + name)) << name;
    // Install the pinned client once per lock file.
    const QByteArray lockHash = QCryptographicHash::hash(fileBytes(work + "/package-lock.json"), QCryptographicHash::Sha256).toHex();
    if (fileBytes(work + "/node_modules/.bc-lock-hash") != lockHash) {
        const ProcessRun install = run(npm, {"ci", "--no-audit", "--no-fund", "--loglevel=error"}, work, 300000);
        if (install.exitCode != 0) GTEST_SKIP() << "could not install the client from the npm registry:\n" << install.output.toStdString();
        QFile stamp(work + "/node_modules/.bc-lock-hash");
        ASSERT_TRUE(stamp.open(QIODevice::WriteOnly));
        stamp.write(lockHash);
    }
    const ProcessRun client = run(node, {"client.mjs", f.baseUrl(), QString::fromLatin1(f.anonKey())}, work, 90000);
    EXPECT_EQ(client.exitCode, 0) << client.output.toStdString();
}
