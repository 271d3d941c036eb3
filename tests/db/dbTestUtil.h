// Shared pieces of the vault tests: a fixture with its own app data folder that leaves no vault,
// key or guard behind, and a canonical description of a vault's schema for comparisons.
#pragma once

#include "core/clock.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "db/query.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "support/testUtil.h"

#include <QDir>
#include <functional>
#include <gtest/gtest.h>

namespace bc::test {

// The signed-in account of the repository tests.
inline const QString kUser = QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111");

class VaultTest : public ::testing::Test {
protected:
    // Installs the fake clock and opens userId's personal vault.
    void openPersonalVault(const QString &userId)
    {
        setClock(&fake);
        db::initDB({db::kScopePersonal, {}, userId});
    }

    void TearDown() override
    {
        setClock(nullptr);
        db::closeAllVaults();
        db::setVaultKey(QString());
        db::setScopeReadOnly(false);
        db::setBlockedWriteHandler({});
        localStorage().setUnavailableForTests(false);
    }

    QString filePath(const QString &name) const { return QDir(appData.path()).filePath(name); }
    bool fileExists(const QString &name) const { return QFile::exists(filePath(name)); }

    TempAppData appData;
    FakeClock fake{1'700'000'000'000}; // 2023-11-14 22:13:20 UTC
};

// Tables (with columns, indexes, unique constraints and foreign keys) as PRAGMA reports them, one
// line per fact, sorted within a table; sqlite_sequence left out.
inline QStringList schemaFacts(const db::Connection &conn)
{
    QStringList facts;
    const db::Rows tables = conn.select(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    for (const db::Row &t : tables) {
        const QString table = t.text(QStringLiteral("name"));
        facts << QStringLiteral("table %1").arg(table);
        for (const db::Row &c : conn.select(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
            const QVariant dflt = c.value(QStringLiteral("dflt_value"));
            facts << QStringLiteral("  col %1.%2 %3 %4 default=%5 pk=%6")
                         .arg(table, c.text(QStringLiteral("name")), c.text(QStringLiteral("type")),
                              c.value(QStringLiteral("notnull")).toInt() ? QStringLiteral("NOT NULL") : QStringLiteral("null-ok"),
                              dflt.isNull() ? QStringLiteral("none") : dflt.toString(),
                              c.text(QStringLiteral("pk")));
        }
        QStringList extras;
        for (const db::Row &i : conn.select(QStringLiteral("PRAGMA index_list(%1)").arg(table))) {
            QStringList cols;
            for (const db::Row &ic : conn.select(QStringLiteral("PRAGMA index_info(%1)").arg(i.text(QStringLiteral("name")))))
                cols << ic.text(QStringLiteral("name"));
            const QString origin = i.text(QStringLiteral("origin"));
            if (origin == QLatin1String("c"))
                extras << QStringLiteral("  index %1 on %2(%3)%4")
                              .arg(i.text(QStringLiteral("name")), table, cols.join(u','),
                                   i.value(QStringLiteral("unique")).toInt() ? QStringLiteral(" unique") : QString());
            else if (origin == QLatin1String("u"))
                extras << QStringLiteral("  unique %1(%2)").arg(table, cols.join(u','));
        }
        for (const db::Row &f : conn.select(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(table)))
            extras << QStringLiteral("  fk %1.%2 -> %3(%4) on delete %5")
                          .arg(table, f.text(QStringLiteral("from")), f.text(QStringLiteral("table")),
                               f.text(QStringLiteral("to")), f.text(QStringLiteral("on_delete")));
        const QString sql = conn.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), {table}).toString();
        if (sql.contains(QLatin1String("AUTOINCREMENT")))
            extras << QStringLiteral("  autoincrement %1").arg(table);
        extras.sort();
        facts << extras;
    }
    return facts;
}


// Runs each named write and expects the read-only refusal, each reported once to the blocked-write
// handler (whose calls `blocked` counts).
using NamedWrites = std::initializer_list<std::pair<const char *, std::function<void()>>>;
inline void expectReadOnlyRefusals(NamedWrites writes, const int &blocked)
{
    for (const auto &[name, run] : writes) {
        SCOPED_TRACE(name);
        const int calls = blocked;
        try {
            run();
            ADD_FAILURE() << "not refused";
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), db::READ_ONLY_MESSAGE);
        }
        EXPECT_EQ(blocked, calls + 1);
    }
}

// The ids of records, in order.
template <typename List> QStringList idsOf(const List &rows)
{
    QStringList out;
    for (const auto &r : rows)
        out << r.id;
    return out;
}

// Every row of a table in insertion order.
inline db::Rows tableRows(const QString &name)
{
    return db::dbSelect(QStringLiteral("SELECT * FROM %1 ORDER BY rowid").arg(name));
}

} // namespace bc::test
