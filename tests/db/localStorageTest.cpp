// The device key/value stores: persistence in the app data folder, prefix scans, the workspace key
// suffix, an unreadable store.
#include "core/config.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "support/logCapture.h"
#include "support/testUtil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;

// Runs the device store through folder changes, key order, prefix scans and damaged files, then
// checks the workspace key helpers and the session store. localStorage() is called afresh for each
// step and follows the folder that cfg::dataDir names at that moment, so the tests switch devices
// by changing the override. Tests that point it elsewhere set it back to their TempAppData path
// before they end. State set through one localStorage() call is seen by the next, which is why the
// order of steps matters.
TEST(LocalStorage, PersistsInTheAppDataFolder)
{
    test::TempAppData data;
    localStorage().setItem(QStringLiteral("bramblecrest_theme"), QStringLiteral("light"));
    localStorage().setItem(QStringLiteral("bramble_last_proc_ws_w1"), QStringLiteral("tka"));
    // Removing a key that was never stored has to be harmless; an exception here would fail the
    // test.
    localStorage().removeItem(QStringLiteral("never_set"));
    EXPECT_TRUE(QFile::exists(QDir(data.path()).filePath(QStringLiteral("local_storage.json"))));

    // Another folder is another device; coming back reads the file again.
    {
        // The folder is deleted when this block ends, so dataDir has to point back before the next
        // store call.
        QTemporaryDir other;
        setConfigOverride(cfg::dataDir, other.path());
        EXPECT_FALSE(localStorage().getItem(QStringLiteral("bramblecrest_theme")));
        // Written only to the second folder, so that a value carried over between folders shows up
        // in the checks below.
        localStorage().setItem(QStringLiteral("x"), QStringLiteral("y"));
    }
    setConfigOverride(cfg::dataDir, data.path());
    EXPECT_EQ(localStorage().getItem(QStringLiteral("bramblecrest_theme")), QStringLiteral("light"));
    EXPECT_FALSE(localStorage().getItem(QStringLiteral("x")));
    // Keys come back sorted, not in the order they were set: bramble_ precedes bramblec because an
    // underscore sorts before the letter c.
    EXPECT_EQ(localStorage().keys(), (QStringList{QStringLiteral("bramble_last_proc_ws_w1"), QStringLiteral("bramblecrest_theme")}));

    localStorage().removeItem(QStringLiteral("bramblecrest_theme"));
    setConfigOverride(cfg::dataDir, QString());
    setConfigOverride(cfg::dataDir, data.path());
    EXPECT_FALSE(localStorage().contains(QStringLiteral("bramblecrest_theme")));
    localStorage().clear();
    EXPECT_TRUE(localStorage().keys().isEmpty());
}

TEST(LocalStorage, PrefixScan)
{
    test::TempAppData data;
    for (const char *k : {"bramblecrest_pull_watermark_v1_a", "bramblecrest_pull_watermark_v1_a_ws_w1",
                          "bramblecrest_pull_diag", "brcr_pending_share"})
        localStorage().setItem(QString::fromLatin1(k), QStringLiteral("1"));
    // bramblecrest_pull_diag shares only the start of the prefix and stays out. Of the two matches
    // the shorter key sorts first.
    EXPECT_EQ(localStorage().keysWithPrefix(QStringLiteral("bramblecrest_pull_watermark_")),
              (QStringList{QStringLiteral("bramblecrest_pull_watermark_v1_a"),
                           QStringLiteral("bramblecrest_pull_watermark_v1_a_ws_w1")}));
    EXPECT_EQ(localStorage().keysWithPrefix(QStringLiteral("nothing")), QStringList());
    localStorage().clear();
}

TEST(LocalStorage, UnreadableStore)
{
    test::TempAppData data;
    // The switch stays on across calls, so it must be turned off again before the damaged-file
    // part.
    localStorage().setUnavailableForTests(true);
    EXPECT_THROW(localStorage().getItem(QStringLiteral("a")), Error);
    EXPECT_THROW(localStorage().setItem(QStringLiteral("a"), QStringLiteral("b")), Error);
    EXPECT_THROW(localStorage().keys(), Error);
    localStorage().setUnavailableForTests(false);

    // A damaged file is set aside and the store starts empty.
    QTemporaryDir other;
    {
        // The block closes the file, which flushes the text to disk before the store reads it.
        QFile f(QDir(other.path()).filePath(QStringLiteral("local_storage.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{not json");
    }
    setConfigOverride(cfg::dataDir, other.path());
    // The capture has to exist before keys(), the first store call in the new folder, because that
    // call loads the file and logs.
    test::LogCapture log;
    EXPECT_TRUE(localStorage().keys().isEmpty());
    EXPECT_EQ(log.tagged(QStringLiteral("[Bramblecrest] Local storage file was unreadable")).size(), 1);
    const QString store = QDir(other.path()).filePath(QStringLiteral("local_storage.json"));
    EXPECT_TRUE(QFile::exists(store + ".unreadable.1"));
    // The store must take writes again after the damage; a throw here would fail the test.
    localStorage().setItem(QStringLiteral("a"), QStringLiteral("b"));

    // A second damage keeps the first copy: each is set aside under its own number.
    setConfigOverride(cfg::dataDir, data.path());
    // Reading in the first folder makes the store leave the second one, so the switch back has to
    // load the newly damaged file.
    localStorage().keys();
    {
        QFile f(store);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[\"no\"");
    }
    setConfigOverride(cfg::dataDir, other.path());
    EXPECT_TRUE(localStorage().keys().isEmpty());
    // The newest copy is listed first, number 2 before number 1.
    EXPECT_EQ(localStorage().setAsideCopies(), QStringList({store + ".unreadable.2", store + ".unreadable.1"}));
    setConfigOverride(cfg::dataDir, data.path());
}

TEST(LocalStorage, WorkspaceSuffix)
{
    // An empty workspace id adds no suffix at all; otherwise the key gets _ws_ and the id.
    EXPECT_EQ(workspaceScopedKey(QStringLiteral("bramble_last_proc"), QString()), QStringLiteral("bramble_last_proc"));
    EXPECT_EQ(workspaceScopedKey(QStringLiteral("bramble_last_proc"), QStringLiteral("w-1")),
              QStringLiteral("bramble_last_proc_ws_w-1"));
    // Each case holds the full key, the expected base and the expected workspace. In the last one
    // nothing follows _ws_, so it does not count as a suffix and the whole key is the base.
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"bramble_last_proc_ws_w-1", "bramble_last_proc", "w-1"},
        {"bramblecrest_pull_watermark_v1_abc_ws_w-2", "bramblecrest_pull_watermark_v1_abc", "w-2"},
        {"bramblecrest_favorites", "bramblecrest_favorites", ""},
        {"bramblecrest_favorites_ws_", "bramblecrest_favorites_ws_", ""},
    };
    for (const auto &[key, base, ws] : cases) {
        const auto [b, w] = splitWorkspaceKey(QString::fromLatin1(key));
        EXPECT_EQ(b, QString::fromLatin1(base)) << key;
        EXPECT_EQ(w, QString::fromLatin1(ws)) << key;
    }
}

TEST(SessionStorage, LivesInMemoryOnly)
{
    sessionStorage().setItem(QStringLiteral("brcr_open_link"), QStringLiteral("{}"));
    sessionStorage().setItem(QStringLiteral("bramblecrest_fresh_login"), QStringLiteral("1"));
    EXPECT_EQ(sessionStorage().getItem(QStringLiteral("brcr_open_link")), QStringLiteral("{}"));
    // The other key begins with bramblecrest_, so just one of the two stored keys matches.
    EXPECT_EQ(sessionStorage().keysWithPrefix(QStringLiteral("brcr_")), QStringList{QStringLiteral("brcr_open_link")});
    sessionStorage().removeItem(QStringLiteral("brcr_open_link"));
    EXPECT_FALSE(sessionStorage().getItem(QStringLiteral("brcr_open_link")));
    // bramblecrest_fresh_login is still stored at this point, which gives clear() something to
    // remove.
    sessionStorage().clear();
    EXPECT_TRUE(sessionStorage().keys().isEmpty());
}
