// The single-instance socket: it lives in the user's private runtime folder, and a listener of
// another user, or one in a shared folder, never receives a launch's link.
#include "singleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace bc::host;

namespace {

// Points the runtime folder at a fresh private folder for the test's life.
class PrivateRuntime {
public:
    PrivateRuntime() : before_(qgetenv("XDG_RUNTIME_DIR"))
    {
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
    }
    ~PrivateRuntime() { before_.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", before_); }
    QString path() const { return dir_.path(); }

private:
    QByteArray before_;
    QTemporaryDir dir_;
};

// A listener that records whatever a client sends it.
struct Squatter {
    QLocalServer server;
    QByteArray received;
    int connections = 0;
    bool listen(const QString &nameOrPath)
    {
        QObject::connect(&server, &QLocalServer::newConnection, [this] {
            while (QLocalSocket *s = server.nextPendingConnection()) {
                ++connections;
                QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] { received += s->readAll(); });
            }
        });
        return server.listen(nameOrPath);
    }
};

QString uniqueName() { return "bc-test-" + QUuid::createUuid().toString(QUuid::Id128); }

} // namespace

TEST(SingleInstance, SocketLivesInThePrivateRuntimeFolderNotTheSharedOne)
{
    PrivateRuntime runtime;
    const QString name = uniqueName();
    // Another process squats the name in the shared temporary folder.
    Squatter squatter;
    ASSERT_TRUE(squatter.listen(QDir(QDir::tempPath()).filePath(name)));

    SingleInstance instance(name);
    EXPECT_EQ(instance.socketPath(), QDir(runtime.path()).filePath(name));
    EXPECT_TRUE(instance.claim("bramblecrest://open?code=secret")) << "the squatter must not be taken for the program";
    QTest::qWait(50);
    EXPECT_EQ(squatter.connections, 0);
    EXPECT_TRUE(squatter.received.isEmpty());
    EXPECT_TRUE(QFile::exists(instance.socketPath()));
    instance.release();
}

TEST(SingleInstance, RuntimeFolderOpenToOthersIsNotUsed)
{
    PrivateRuntime runtime;
    // A world-writable folder is not private, whatever the environment says: the socket goes to a
    // private folder of this user, or nowhere (the launch then runs normally).
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0777);
    const QString name = uniqueName();
    Squatter squatter;
    ASSERT_TRUE(squatter.listen(QDir(runtime.path()).filePath(name)));
    const QString dir = privateRuntimeDir();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(runtime.path()).constData(), &st), 0);
    if ((st.st_mode & 077) != 0) {
        EXPECT_NE(dir, runtime.path());
    }
    if (!dir.isEmpty()) {
        struct stat used {};
        ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &used), 0);
        EXPECT_EQ(used.st_mode & 077, 0u);
        EXPECT_EQ(used.st_uid, ::geteuid());
    }
    SingleInstance instance(name);
    EXPECT_TRUE(instance.claim("bramblecrest://open?code=secret"));
    QTest::qWait(50);
    if ((st.st_mode & 077) != 0) {
        EXPECT_TRUE(squatter.received.isEmpty());
    }
    instance.release();
}

TEST(SingleInstance, ListenerOfTheSameUserGetsTheLinkAnotherUsersDoesNot)
{
    PrivateRuntime runtime;
    const QString name = uniqueName();
    {
        SingleInstance first(name);
        ASSERT_TRUE(first.claim(QString()));
        QString got;
        QObject::connect(&first, &SingleInstance::linkReceived, [&](const QString &l) { got = l; });
        // The second launch blocks while it forwards, so it runs on its own thread here.
        bool secondClaimed = true;
        std::thread second([&] {
            SingleInstance again(name);
            secondClaimed = again.claim("bramblecrest://open?s=abc");
        });
        QTRY_COMPARE_WITH_TIMEOUT(got, QStringLiteral("bramblecrest://open?s=abc"), 5000);
        second.join();
        EXPECT_FALSE(secondClaimed);
    }

    if (::geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs root to set up";
    // A listener made by another user and moved into the folder: not trusted, never told the link.
    QTemporaryDir shared;
    ::chmod(QFile::encodeName(shared.path()).constData(), 0777);
    const QString foreignPath = QDir(shared.path()).filePath("s");
    Squatter squatter;
    ASSERT_EQ(::seteuid(65534), 0);
    const bool listening = squatter.listen(foreignPath);
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_TRUE(listening);
    const QString inRuntime = QDir(runtime.path()).filePath(name);
    QFile::remove(inRuntime);
    ASSERT_EQ(std::rename(QFile::encodeName(foreignPath).constData(), QFile::encodeName(inRuntime).constData()), 0);

    SingleInstance instance(name);
    EXPECT_TRUE(instance.claim("bramblecrest://open?code=secret"));
    QTest::qWait(50);
    EXPECT_TRUE(squatter.received.isEmpty());
    instance.release();
}

namespace {

// A running instance with a client connected to it; the links it hands on are kept.
struct Served {
    PrivateRuntime runtime;
    SingleInstance instance{uniqueName()};
    QLocalSocket client;
    QStringList links;

    explicit Served(SingleInstance::Limits limits = {})
    {
        instance.setLimits(limits);
        EXPECT_TRUE(instance.claim(QString()));
        QObject::connect(&instance, &SingleInstance::linkReceived, [this](const QString &l) { links << l; });
        client.connectToServer(instance.socketPath());
        EXPECT_TRUE(client.waitForConnected(5000));
    }
    ~Served() { instance.release(); }
};

// A link line of exactly `bytes` bytes, its line end included.
QByteArray linkLine(qsizetype bytes)
{
    QByteArray line = "bramblecrest://open?pad=";
    line += QByteArray(bytes - line.size() - 1, 'a');
    return line + '\n';
}

} // namespace

TEST(SingleInstance, ALineOverTheLimitDropsTheClient)
{
    const qint64 limit = SingleInstance::Limits{}.maxLineBytes;
    struct Case {
        const char *name;
        QByteArray sent;
        int linksHandedOn;
        bool dropped;
    };
    const Case cases[] = {
        {"a line of exactly the limit", linkLine(limit) + "bramblecrest://open?s=2\n", 2, false},
        {"one byte over, with a line end", linkLine(limit + 1) + "bramblecrest://open?s=2\n", 0, true},
        {"a link, then bytes that never end a line", "bramblecrest://open?s=1\n" + QByteArray(8 << 20, 'x'), 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Served served;
        served.client.write(c.sent);
        if (c.dropped) {
            QTRY_COMPARE_WITH_TIMEOUT(served.client.state(), QLocalSocket::UnconnectedState, 10000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(served.links.size(), c.linksHandedOn, 10000);
            QTest::qWait(50);
            EXPECT_EQ(served.client.state(), QLocalSocket::ConnectedState);
        }
        EXPECT_EQ(served.links.size(), c.linksHandedOn);
    }
}

TEST(SingleInstance, ASilentClientIsTimedOut)
{
    Served served({.maxLineBytes = 1024, .idleTimeout = std::chrono::milliseconds(300)});
    QTRY_COMPARE_WITH_TIMEOUT(served.client.state(), QLocalSocket::UnconnectedState, 10000);
    // The instance still serves the next launch.
    QLocalSocket next;
    next.connectToServer(served.instance.socketPath());
    ASSERT_TRUE(next.waitForConnected(5000));
    next.write("bramblecrest://open?s=1\n");
    QTRY_COMPARE_WITH_TIMEOUT(served.links, QStringList{QStringLiteral("bramblecrest://open?s=1")}, 10000);
}
