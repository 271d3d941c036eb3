// The program as a newcomer starts it: without a cloud it opens on the sign-in screen, and with
// --demo (what "Try the live demo" starts) it opens the shell on a vault that lives only in memory,
// leaving no vault file behind.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

struct Started {
    QByteArray out;
    QStringList files; // what the run left in its data folder
};

// Runs the program until it reports the wanted screen (at most 30 s), then ends it.
Started runUntilScreen(const QStringList &args, const QByteArray &gate)
{
    QTemporaryDir data;
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("BRAMBLECREST_DATA_DIR", data.path());
    env.insert("BRAMBLECREST_INSTANCE_NAME", "bc-test-" + QUuid::createUuid().toString(QUuid::Id128));
    env.insert("BRAMBLECREST_REPORT_GATE", "1");
    env.remove("BRAMBLECREST_CLOUD_URL");
    env.remove("BRAMBLECREST_CLOUD_ANON_KEY");
    QProcess program;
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
    s.files = QDir(data.path()).entryList(QDir::Files);
    return s;
}

} // namespace

TEST(FirstRun, WithoutACloudTheProgramOpensOnTheSignInScreen)
{
    const Started s = runUntilScreen({}, "sign-in");
    EXPECT_TRUE(s.out.contains("gate=sign-in\n")) << s.out.constData();
}

TEST(FirstRun, TheDemoOpensTheShellOnAVaultInMemory)
{
    const Started s = runUntilScreen({"--demo"}, "shell");
    EXPECT_TRUE(s.out.contains("gate=shell\n")) << s.out.constData();
    EXPECT_FALSE(s.out.contains("gate=sign-in")) << s.out.constData();
    EXPECT_TRUE(s.files.filter(".db").isEmpty()) << s.files.join(", ").toStdString();
}
