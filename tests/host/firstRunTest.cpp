// The program as a newcomer starts it: without a cloud it opens on the sign-in screen, and with
// --demo (what "Try the live demo" starts) it opens the demo's chooser on a vault that lives only in
// memory, leaving the data folder as it was and sending nothing to the cloud.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

struct Started {
    QByteArray out;
    QStringList files; // what the run left in its data folder
};

// Runs the program until it reports the wanted screen (at most 30 s), then ends it. dataDir: the
// data folder to use (none: a fresh one); cloudUrl: the cloud origin (none: no cloud); tempDir: the
// program's folder for temporary files. The program is ended with SIGTERM.
Started runUntilScreen(const QStringList &args, const QByteArray &gate, const QString &dataDir = {}, const QString &cloudUrl = {},
                       const QString &tempDir = {})
{
    QTemporaryDir fresh;
    const QString dataPath = dataDir.isEmpty() ? fresh.path() : dataDir;
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("BRAMBLECREST_DATA_DIR", dataPath);
    env.insert("BRAMBLECREST_INSTANCE_NAME", "bc-test-" + QUuid::createUuid().toString(QUuid::Id128));
    env.insert("BRAMBLECREST_REPORT_GATE", "1");
    env.remove("BRAMBLECREST_CLOUD_URL");
    env.remove("BRAMBLECREST_CLOUD_ANON_KEY");
    if (!tempDir.isEmpty())
        env.insert("TMPDIR", tempDir);
    if (!cloudUrl.isEmpty()) {
        env.insert("BRAMBLECREST_CLOUD_URL", cloudUrl);
        env.insert("BRAMBLECREST_CLOUD_ANON_KEY", "test-anon-key");
    }
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setProcessEnvironment(env);
    program.start(BC_PROGRAM_PATH, args);
    Started s;
    if (!program.waitForStarted())
        return s;
    for (int i = 0; i < 150 && !s.out.contains("gate=" + gate + "\n") && program.state() == QProcess::Running; ++i) {
        program.waitForReadyRead(200);
        s.out += program.readAllStandardOutput();
    }
    program.terminate();
    program.waitForFinished(10000);
    s.files = QDir(dataPath).entryList(QDir::Files);
    return s;
}

// Every file below a folder with the hash of its bytes.
QStringList folderPrint(const QString &root)
{
    QStringList out;
    const QDir dir(root);
    for (const QString &rel : dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString path = dir.filePath(rel);
        if (QFileInfo(path).isDir()) {
            for (const QString &inner : folderPrint(path))
                out << rel + "/" + inner;
            continue;
        }
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        out << rel + " " + QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
    }
    return out;
}

} // namespace

TEST(FirstRun, WithoutACloudTheProgramOpensOnTheSignInScreen)
{
    const Started s = runUntilScreen({}, "sign-in");
    EXPECT_TRUE(s.out.contains("gate=sign-in\n")) << s.out.constData();
}

TEST(FirstRun, TheDemoAsksHowToStartAndLeavesTheUsersFilesAndTheCloudAlone)
{
    // A data folder with the user's own device storage and vault in it, and a cloud origin on loopback.
    QTemporaryDir data;
    QFile storage(data.filePath("local_storage.json"));
    ASSERT_TRUE(storage.open(QIODevice::WriteOnly));
    storage.write(R"({"bramblecrest_theme":"light"})");
    storage.close();
    QFile vault(data.filePath("bramblecrest.db"));
    ASSERT_TRUE(vault.open(QIODevice::WriteOnly));
    vault.write("the user's own vault");
    vault.close();
    const QStringList before = folderPrint(data.path());
    QTcpServer cloud;
    ASSERT_TRUE(cloud.listen(QHostAddress::LocalHost));
    QTemporaryDir temp;

    const Started s = runUntilScreen({"--demo", "bramblecrest://auth-callback?code=abc"}, "demo-choice", data.path(),
                                     QStringLiteral("http://127.0.0.1:%1").arg(cloud.serverPort()), temp.path());
    // Ended by SIGTERM, the demo still removes its temporary data folder.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    EXPECT_TRUE(s.out.contains("gate=demo-choice\n")) << s.out.constData();
    EXPECT_FALSE(s.out.contains("gate=sign-in")) << s.out.constData();
    EXPECT_EQ(folderPrint(data.path()), before);
    EXPECT_FALSE(cloud.waitForNewConnection(200)) << "the demo reached the cloud origin";
    // A link given to the demo is not opened, only logged, without its code.
    EXPECT_TRUE(s.out.contains("[Bramblecrest] Demo: link ignored: bramblecrest://auth-callback?code=***\n")) << s.out.constData();
    EXPECT_FALSE(s.out.contains("code=abc")) << s.out.constData();
}
