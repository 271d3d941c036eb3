// What the host lets the interface do: shell open, file confinement, outbound origins, the HTTP bridge.
#include "capability.h"
#include "desktopHost.h"

#include "core/config.h"
#include "core/error.h"
#include "core/network.h"
#include "support/fixtureHttpServer.h"
#include "support/testUtil.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::host;

// Pins which targets, paths and URLs the host's gates let through. The pure checks run as tables
// of input and expected verdict, while the bridge tests go through a DesktopHost and expect a
// refusal to surface as bc::Error. The outbound and HTTP bridge tests depend on the process-wide
// cloudUrl override, so they set it before the call and clear it at the end.
TEST(ShellOpenGate, Table)
{
    // A scheme alone is not enough: "tel:5550102030" passes but "tel:call-me" does not, and
    // "mailto:jane" lacks a domain. Local files need an absolute path and an accepted extension,
    // matched without regard to case (plan.PDF). A line break refuses the path even when it still
    // ends in .pdf.
    struct Case {
        const char *target;
        bool allowed;
    } cases[] = {
        {"mailto:", false},
        {"mailto:jane@example.org", true},
        {"mailto:jane.doe+or@clinic.example.org?subject=Card", true},
        {"mailto:jane", false},
        {"tel:+1 (555) 010-2030", true},
        {"tel:5550102030", true},
        {"tel:", false},
        {"tel:call-me", false},
        {"https://example.org/paper", true},
        {"http://example.org", true},
        {"ftp://example.org/file.pdf", false},
        {"/home/u/Documents/plan.PDF", true},
        {"/home/u/x-ray.jpeg", true},
        {"/home/u/clip.mkv", true},
        {"/home/u/archive.zip", false},
        {"relative/plan.pdf", false},
        {"C:\\Users\\u\\plan.docx", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"/home/u/a.pdf\n/bin/sh", false},
        {"/home/u/a\n.pdf", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shellOpenAllowed(QString::fromUtf8(c.target)), c.allowed) << c.target;
}

TEST(FileConfinement, Table)
{
    QTemporaryDir dir;
    // The root is built from the canonical temp path, so a temp directory that is itself reached
    // through a symlink does not make paths inside the root look like outside ones.
    const QString root = QDir(dir.path()).canonicalPath() + "/data";
    QDir().mkpath(root + "/media");
    QDir().mkpath(dir.path() + "/outside");
    QFile::link(dir.path() + "/outside", root + "/escape");
    QFile::link(dir.path() + "/nowhere", root + "/dangling");
    // Paths that do not exist yet are accepted as long as they stay inside, so new files can be
    // created. Links are judged by where they lead, and a dangling one is refused too. The root +
    // "x/file" row names a sibling, .../datax/file, which a bare string prefix test against
    // .../data would accept.
    struct Case {
        QString path;
        bool allowed;
    } cases[] = {
        {root, true},
        {root + "/media/a.jpg", true},
        {root + "/new/deeper/file.txt", true},
        {"media/b.jpg", true},
        {root + "/../outside/x", false},
        {root + "/media/../../outside/x", false},
        {"../outside/x", false},
        {root + "/escape/x", false},
        {root + "/dangling", false},
        {root + "/dangling/x", false},
        {"/etc/passwd", false},
        {root + "x/file", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(confineToRoot(c.path, root).has_value(), c.allowed) << c.path.toStdString();
}

TEST(DesktopHostBridges, RegisteredInTheFixedOrder)
{
    DesktopHost host({});
    EXPECT_EQ(host.registeredBridges(), DesktopHost::bridgeOrder());
}

TEST(FileBridge, WritesOnlyUnderAppData)
{
    bc::test::TempAppData data;
    DesktopHost host({});
    // Written by absolute path and read back by relative path: both forms must resolve to the same
    // file under app data.
    host.writeFile(data.path() + "/vault/a.txt", "x");
    EXPECT_EQ(host.readFile("vault/a.txt"), "x");
    EXPECT_THROW(host.writeFile(QDir::tempPath() + "/bc-outside.txt", "x"), bc::Error);
    EXPECT_THROW(host.writeFile(data.path() + "/../bc-outside.txt", "x"), bc::Error);
    // The app data root itself cannot be removed, although a folder below it can, contents
    // included.
    EXPECT_THROW(host.removePath(data.path()), bc::Error);
    host.removePath("vault");
    EXPECT_FALSE(host.exists("vault/a.txt"));
}

TEST(OutboundAllowList, Table)
{
    // An origin is scheme, host and port together: http on the listed https host fails, and so
    // does port 8081 beside 8080. The host has to match whole, so proj.example.co.evil.org fails
    // although it begins with a listed origin.
    const QStringList origins = {"https://proj.example.co", "wss://proj.example.co", "http://127.0.0.1:8080"};
    struct Case {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://proj.example.co/rest/v1/x", true},
        {"HTTPS://PROJ.example.co/", true},
        {"wss://proj.example.co/realtime", true},
        {"http://proj.example.co/", false},
        {"https://proj.example.co.evil.org/", false},
        {"https://evil.org/?u=https://proj.example.co", false},
        {"http://127.0.0.1:8080/a", true},
        {"http://127.0.0.1:8081/a", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(outboundAllowed(QUrl(QString::fromUtf8(c.url)), origins), c.allowed) << c.url;
}

TEST(OutboundAllowList, RefusedBeforeAnyConnection)
{
    bc::test::FixtureHttpServer server;
    setConfigOverride(cfg::cloudUrl, "http://127.0.0.1:1");
    QNetworkReply *reply = sharedNetwork().get(QNetworkRequest(server.url("/x")));
    // The spy is attached after get() returns, so even a refusal must report finished later, from
    // the event loop.
    QSignalSpy done(reply, &QNetworkReply::finished);
    ASSERT_TRUE(done.wait(5000));
    EXPECT_EQ(reply->error(), QNetworkReply::ContentAccessDenied);
    EXPECT_TRUE(server.requests().isEmpty());
    reply->deleteLater();

    // The same shared network object must follow the changed setting, with no restart in between.
    setConfigOverride(cfg::cloudUrl, server.url().toString());
    server.setResponse(bc::test::FixtureResponse::json(200, "{}"));
    QNetworkReply *ok = sharedNetwork().get(QNetworkRequest(server.url("/y")));
    QSignalSpy okDone(ok, &QNetworkReply::finished);
    ASSERT_TRUE(okDone.wait(5000));
    EXPECT_EQ(ok->error(), QNetworkReply::NoError);
    EXPECT_EQ(server.requests().size(), 1);
    ok->deleteLater();
    clearConfigOverrides();
}

TEST(HttpBridge, CloudOriginOnly)
{
    const QString cloud = "https://proj.example.co";
    EXPECT_TRUE(httpBridgeAllowed(QUrl("https://proj.example.co/storage/v1/object/x"), cloud));
    EXPECT_FALSE(httpBridgeAllowed(QUrl("https://other.example.co/"), cloud));
    // User info in the URL is refused even though scheme and host match the cloud origin.
    EXPECT_FALSE(httpBridgeAllowed(QUrl("https://user:pw@proj.example.co/"), cloud));
    EXPECT_FALSE(httpBridgeAllowed(QUrl("https://proj.example.co/"), ""));
    setConfigOverride(cfg::cloudUrl, cloud);
    DesktopHost host({});
    EXPECT_THROW(host.httpFetch("GET", QNetworkRequest(QUrl("https://elsewhere.example/")), {}), bc::Error);
    clearConfigOverrides();
}

TEST(DialogBridge, QuestionsShowTheirKind)
{
    DesktopHost host({});
    struct Case {
        MessageKind kind;
        QMessageBox::Icon icon;
    } cases[] = {{MessageKind::Warning, QMessageBox::Warning}, {MessageKind::Error, QMessageBox::Critical}};
    for (const Case &c : cases) {
        QMessageBox::Icon shown = QMessageBox::NoIcon;
        // ask() blocks in the dialog's own event loop, so the timer is queued first and fires once
        // the box is up. It records the icon, then clicks OK, which lets ask() return true.
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            shown = box->icon();
            for (QAbstractButton *b : box->buttons())
                if (b->text() == "OK")
                    b->click();
        });
        EXPECT_TRUE(host.ask("Delete", "Delete it?", "OK", "Cancel", c.kind));
        EXPECT_EQ(shown, c.icon);
    }
}
