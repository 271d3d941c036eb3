// The release-notes table, which releases What's New shows at start-up, the last-seen version that
// never moves backwards, the version order, and the update dialog's progress bar.
#include "settings/releaseNotes.h"
#include "settings/updateProgress.h"

#include "core/config.h"
#include "core/versions.h"

#include <QDate>
#include <QHash>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace bc::settings;

namespace {

// An in-memory device store.
struct Device {
    QHash<QString, QString> items;
    // The lambdas capture this, so the Device must outlive the store it hands out. Writes go
    // straight into items, where lastSeen reads them back.
    SeenVersionStore store()
    {
        SeenVersionStore s;
        s.read = [this](const QString &k) -> bc::store::OptText {
            // A missing key is answered with none rather than an empty string, so a first run can
            // be told apart from a stored blank.
            if (!items.contains(k))
                return std::nullopt;
            return items.value(k);
        };
        s.write = [this](const QString &k, const QString &v) { items.insert(k, v); };
        return s;
    }
    QString lastSeen() const { return items.value(QString::fromLatin1(kLastSeenVersionKey)); }
};

QStringList versionsOf(const QList<ReleaseEntry> &list)
{
    QStringList out;
    for (const ReleaseEntry &e : list)
        out << e.version;
    return out;
}

} // namespace

TEST(ReleaseNotes, VersionOrder)
{
    // Parts are compared as numbers, so 2 comes before 10 although text order says the opposite. A
    // missing or unreadable part counts as 0, which makes 1.0 and 1.0.x equal to 1.0.0, while a
    // part of -1 is read as a negative number and sorts below 0.
    struct Case {
        const char *a, *b;
        int result;
    } cases[] = {{"1.0.41", "1.0.4", 1}, {"1.0.4", "1.0.41", -1}, {"1.0", "1.0.0", 0},   {"1.0.0", "1.0", 0},
                 {"1.0.83", "1.0.83", 0}, {"1.0.x", "1.0.0", 0}, {"", "0.0.0", 0},       {"1.0.84", "1.0.83", 1},
                 {"1.1", "1.0.99", 1},    {"2", "10", -1},       {"1.0.5", "1.0.83", -1}, {"1.0.-1", "1.0.0", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(bc::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.result) << c.a << " vs " << c.b;
}

TEST(ReleaseNotes, TableHoldsEveryReleaseNewestFirst)
{
    const QList<ReleaseEntry> &table = releaseNotes();
    // The row count, the newest version and the total number of notes are fixed values, so adding
    // a release means updating all three here, along with the product version and the start-up
    // cases below.
    ASSERT_EQ(table.size(), 48);
    EXPECT_EQ(table.first().version, QString::fromLatin1(bc::kProductVersion)) << "the first row is the running version";
    EXPECT_EQ(newestVersion(), "1.0.83");
    EXPECT_EQ(table.last().version, "1.0.0");
    EXPECT_EQ(table.last().date, "2026-07-19");
    // A few rows of the published list, where the numbering jumps and where dates repeat.
    const QHash<QString, QString> dates = {{"1.0.83", "2026-11-26"}, {"1.0.72", "2026-09-30"}, {"1.0.59", "2026-09-13"},
                                           {"1.0.58", "2026-09-13"}, {"1.0.41", "2026-07-30"}, {"1.0.4", "2026-07-29"},
                                           {"1.0.1", "2026-07-23"},  {"1.0.47", "2026-08-08"}};
    int notes = 0;
    QStringList texts;
    for (qsizetype i = 0; i < table.size(); ++i) {
        const ReleaseEntry &e = table[i];
        SCOPED_TRACE(e.version.toStdString());
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^1\\.0\\.\\d+$")).match(e.version).hasMatch());
        EXPECT_TRUE(QDate::fromString(e.date, QStringLiteral("yyyy-MM-dd")).isValid());
        if (dates.contains(e.version)) {
            EXPECT_EQ(e.date, dates.value(e.version));
        }
        if (i > 0) {
            // A result of exactly 1 demands a strictly newer version above, so this also rules out
            // the same version appearing twice.
            EXPECT_EQ(bc::compareVersions(table[i - 1].version, e.version), 1) << "newest first";
            // The dates are compared as text, which matches calendar order because they are all
            // yyyy-MM-dd. Equal dates are allowed, as 1.0.59 and 1.0.58 share one.
            EXPECT_GE(table[i - 1].date, e.date) << "dates never go forward down the table";
        }
        EXPECT_FALSE(e.notes.isEmpty());
        for (const ReleaseNote &n : e.notes) {
            EXPECT_FALSE(n.text.trimmed().isEmpty());
            EXPECT_TRUE(n.text.endsWith(QLatin1Char('.'))) << n.text.toStdString();
            texts << n.text;
        }
        notes += int(e.notes.size());
    }
    EXPECT_EQ(notes, 219);
    // A set drops duplicates, so it is smaller than the list as soon as two notes anywhere in the
    // table have the same text.
    EXPECT_EQ(QSet<QString>(texts.begin(), texts.end()).size(), texts.size()) << "no note is repeated";
    EXPECT_EQ(noteTypeLabel(NoteType::Added), "New");
    EXPECT_EQ(noteTypeLabel(NoteType::Fixed), "Fixed");
    EXPECT_EQ(noteTypeLabel(NoteType::Changed), "Changed");
    // Improved has no label of its own and is shown like Changed.
    EXPECT_EQ(noteTypeLabel(NoteType::Improved), "Changed");
}

TEST(ReleaseNotes, UnseenReleasesAtStartUp)
{
    // The stored version itself is not shown, only the releases above it: 1.0.80 gives 83, 82 and
    // 81. A stored version that is missing from the table gives just the newest row, not
    // everything above it. Where a version was stored, it stays as it was, because marking
    // releases as seen is a separate call.
    struct Case {
        const char *name;
        std::optional<QString> stored;
        QStringList shown;
        QString storedAfter;
    } cases[] = {
        {"first run: nothing, current version stored", std::nullopt, {}, "1.0.83"},
        {"blank counts as none", QString("  "), {}, "1.0.83"},
        {"current version", QString("1.0.83"), {}, "1.0.83"},
        {"three releases behind", QString("1.0.80"), {"1.0.83", "1.0.82", "1.0.81"}, "1.0.80"},
        {"jump in numbering", QString("1.0.4"), {}, "1.0.4"}, // filled below: every row above 1.0.4
        {"not in the table: only the newest", QString("1.0.5"), {"1.0.83"}, "1.0.5"},
        {"after a downgrade: nothing", QString("1.0.90"), {}, "1.0.90"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        // On the first run the key must be absent altogether, so nothing is inserted.
        if (c.stored)
            device.items.insert(QString::fromLatin1(kLastSeenVersionKey), *c.stored);
        QStringList expected = c.shown;
        // An empty optional never equals a string, so the first-run case passes through this
        // comparison without being read.
        if (c.stored == QStringLiteral("1.0.4")) {
            // The first 43 rows run from 1.0.83 down to 1.0.41. New releases go on top, so each
            // one added raises this count by one.
            expected = versionsOf(releaseNotes().mid(0, 43));
            EXPECT_EQ(expected.last(), "1.0.41");
        }
        EXPECT_EQ(versionsOf(unseenReleases(device.store())), expected);
        EXPECT_EQ(device.lastSeen(), c.storedAfter) << "only the first run writes";
    }
    Device empty;
    // With an empty table there is nothing to show, yet the first run still stores a version.
    EXPECT_TRUE(unseenReleases(empty.store(), {}).isEmpty());
    EXPECT_EQ(empty.lastSeen(), "0.0.0") << "an empty table's version";
}

TEST(ReleaseNotes, LastSeenNeverMovesBackwards)
{
    struct Case {
        std::optional<QString> stored;
        QString marked;
        QString after;
    } cases[] = {{std::nullopt, "1.0.83", "1.0.83"}, {QString("1.0.80"), "1.0.83", "1.0.83"},
                 {QString("1.0.83"), "1.0.83", "1.0.83"}, {QString("1.0.90"), "1.0.83", "1.0.90"},
                 {QString("1.0.41"), "1.0.4", "1.0.41"}, {QString("1.0.4"), "1.0.41", "1.0.41"}};
    for (const auto &c : cases) {
        Device device;
        if (c.stored)
            device.items.insert(QString::fromLatin1(kLastSeenVersionKey), *c.stored);
        markReleasesSeen(device.store(), c.marked);
        EXPECT_EQ(device.lastSeen(), c.after) << c.marked.toStdString();
    }
    Device device;
    device.items.insert(QString::fromLatin1(kLastSeenVersionKey), "1.0.70");
    markReleasesSeen(device.store());
    EXPECT_EQ(device.lastSeen(), "1.0.83") << "by default the newest version of the table";
}

TEST(ReleaseNotes, ProgressNeverShowsAHundredBeforeTheEnd)
{
    // Started, chunks, then Finished.
    UpdateProgress p;
    p.started(1000);
    EXPECT_EQ(p.percent(), 0);
    p.progress(250);
    EXPECT_EQ(p.percent(), 25);
    // Chunks add up: 250 and 744 make 994 of 1000, and 99.4% is shown as 99.
    p.progress(744);
    EXPECT_EQ(p.percent(), 99);
    // The last 6 bytes complete the total, but receiving everything does not finish the update.
    // The bar is held at 99 until finished is called.
    p.progress(6);
    EXPECT_EQ(p.received(), 1000);
    EXPECT_EQ(p.percent(), 99) << "all 1000 bytes in: still 99 until Finished";
    p.finished();
    EXPECT_EQ(p.percent(), 100);

    // An unknown total leaves the bar at 0 until Finished; a chunk without a length adds nothing.
    UpdateProgress unknown;
    unknown.started(-1);
    unknown.progress(5000);
    unknown.progress(-1);
    EXPECT_EQ(unknown.received(), 5000);
    EXPECT_EQ(unknown.percent(), 0);
    unknown.finished();
    EXPECT_EQ(unknown.percent(), 100);

    // Running totals from the bridge.
    struct Report {
        qint64 received, total;
        int percent;
        bool finished;
    };
    // Each report carries the bytes so far, not a chunk, so 500 sent twice stays at 25%. 1999 of
    // 2000 is 99.95% and is cut down to 99, not rounded up. Reaching the total finishes the update
    // here without a call to finished.
    const Report reports[] = {{0, 2000, 0, false},   {500, 2000, 25, false}, {500, 2000, 25, false},
                              {1999, 2000, 99, false}, {2000, 2000, 100, true}, {2500, 2000, 100, true}};
    // One object takes all the reports in turn, so the rows depend on their order: the last is
    // ignored only because the one before it finished the update.
    UpdateProgress bridge;
    for (const Report &r : reports) {
        bridge.report(r.received, r.total);
        EXPECT_EQ(bridge.percent(), r.percent) << r.received;
        EXPECT_EQ(bridge.isFinished(), r.finished) << r.received;
    }
    EXPECT_EQ(bridge.received(), 2000) << "reports after Finished are ignored";
    UpdateProgress noLength;
    noLength.report(100, -1);
    noLength.report(300, -1);
    // The second report replaces the first, giving 300 and not 400. Without a known total, reports
    // never finish the update by themselves.
    EXPECT_EQ(noLength.received(), 300);
    EXPECT_EQ(noLength.percent(), 0);
    EXPECT_FALSE(noLength.isFinished());
}
