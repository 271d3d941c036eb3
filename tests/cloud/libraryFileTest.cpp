// The library-cards file the operator names: only a regular file within the size limit holding a
// JSON list is read, and the server refuses to start on anything else.
#include "libraryFile.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using bc::cloud::readLibraryFile;

namespace {

// Checks the reader on its own with prepared files and odd paths, then the started server with one
// of those paths. writeFile answers the path even if writing failed, after recording the failure,
// so a broken setup shows up beside the case it spoils. In the table, a null reason means the file
// must be read; otherwise the error has to contain the reason.
QString writeFile(const QTemporaryDir &dir, const char *name, const QByteArray &bytes)
{
    const QString path = dir.filePath(QLatin1String(name));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        ADD_FAILURE() << "could not write " << name;
    return path;
}

} // namespace

TEST(LibraryFile, ReadsOnlyARegularFileWithinTheLimitHoldingAList)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Spaces after the list are still valid JSON, so padding changes the size only: filling up to
    // 1024 bytes meets the limit exactly, and up to 1025 passes it by one.
    const QByteArray list = R"([{"id":"a","name":"Hip","subspecialty":"Joints","bundle":{}}])";
    struct Case {
        const char *name;
        QString path;
        const char *reason; // nullptr: read
    } cases[] = {
        {"a list", writeFile(dir, "ok.json", list), nullptr},
        {"a list exactly at the limit", writeFile(dir, "edge.json", list + QByteArray(1024 - list.size(), ' ')), nullptr},
        {"one byte over the limit", writeFile(dir, "big.json", list + QByteArray(1025 - list.size(), ' ')), "larger than"},
        {"an endless device", QStringLiteral("/dev/zero"), "not a regular file"},
        {"a folder", dir.path(), "not a regular file"},
        {"missing", dir.filePath(QStringLiteral("none.json")), "does not exist"},
        {"an object", writeFile(dir, "object.json", "{}"), "does not hold a JSON list"},
        {"not JSON", writeFile(dir, "text.json", "cards"), "is not JSON"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // The limit passed here is the number the padded files are built around, so the two must
        // change together.
        const std::optional<QJsonArray> cards = readLibraryFile(c.path, error, 1024);
        if (!c.reason) {
            ASSERT_TRUE(cards.has_value()) << error.toStdString();
            EXPECT_EQ(cards->size(), 1);
        } else {
            EXPECT_FALSE(cards.has_value());
            EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
        }
    }
}

TEST(LibraryFile, TheServerStopsAtOnceOnAnEndlessFile)
{
    QProcess p;
    p.start(QStringLiteral(BC_CLOUD_SERVER_PATH), {QStringLiteral("--library"), QStringLiteral("/dev/zero")});
    // /dev/zero never ends, so a server that tried to read it all would not exit; the 20 seconds
    // turn that into a failure instead of a hang.
    ASSERT_TRUE(p.waitForFinished(20000)) << "the server kept reading";
    // A normal exit with a non-zero code means that the server chose to stop and did not crash.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(p.exitCode(), 0);
    const QByteArray said = p.readAllStandardError();
    EXPECT_TRUE(said.contains("--library: /dev/zero is not a regular file")) << said.toStdString();
}
