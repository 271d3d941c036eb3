// A store on a real vault file for the card tests: two procedures, two surgeons, a signed-in user,
// the fake clock, and vault calls that can be made to fail by repository function name.
#pragma once

#include "support/storePorts.h"
#include "db/dbTestUtil.h"
#include "support/printers.h"

#include "core/clock.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/outbox.h"
#include "store/services.h"
#include "support/logCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Readable failures of QString comparisons.

namespace bc::test {

// The outbox key of the fixture card's override row.
inline const QString kOverrideKey = QStringLiteral("procedure_overrides:push:tka__dr_a");


// Builds a vault, a fake clock and a store for each test, and offers helpers to open a card and to
// look at the state, the vault and the outbox separately. The store's card reads and writes go
// through wrappers that count calls and can fail by name, while the helpers use the db functions
// directly and are not touched by those faults. A test opens a card before working with it and
// advances the clock to let waiting work run. The derived fixture opens the card in its SetUp.
class CardStoreTest : public VaultTest {
public:
    void SetUp() override
    {
        setClock(&clock);
        db::initDB({db::kScopePersonal, {}, kUser});
        // The parent row comes first, since both procedures name knee.
        db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
        db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
        db::createProcedure({QStringLiteral("uka"), QStringLiteral("knee"), QStringLiteral("UKA"), {}});
        db::createSurgeon({QStringLiteral("dr_a"), QStringLiteral("A")});
        db::createSurgeon({QStringLiteral("dr_b"), QStringLiteral("B")});
        restart();
    }

    // A fresh store on the same vault (the outbox emptied), with the first card selected but not read.
    void restart()
    {
        // The old store goes before the delete, so that a push it still holds cannot refill the
        // emptied outbox. On the first call there is none and reset does nothing.
        services.reset();
        db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
        store::StorePorts ports = bc::test::testStorePorts();
        ports.cardIo = faultyIo();
        store::StoreState initial;
        initial.authUser = store::makeRec(store::AuthUser{kUser, QStringLiteral("a@b.c"), QStringLiteral("A"), {}});
        initial.isAuthenticated = true;
        initial.selectedProcId = QStringLiteral("tka");
        initial.activeSurgeonId = QStringLiteral("dr_a");
        initial.procedures = listOf(db::getProcedures());
        initial.surgeons = listOf(db::getSurgeons());
        services = std::make_unique<store::StoreServices>(ports, initial);
    }

    void TearDown() override
    {
        // The services go while clock and vault are still there, since their timers sit on the
        // fake clock.
        services.reset();
        setClock(nullptr);
        VaultTest::TearDown();
    }

    template <class T> static store::List<T> listOf(const QList<T> &rows)
    {
        std::vector<store::Rec<T>> out;
        for (const T &r : rows)
            out.push_back(store::makeRec(r));
        return store::makeList(std::move(out));
    }

    // Wraps one vault function. The call is counted before failing is consulted, so failed calls
    // count too, and failing is read at call time, so a test can switch a fault on or off after
    // the store is built. The closure keeps this, so it must not outlive the fixture.
    template <class Fn> auto guard(const QString &name, Fn fn)
    {
        return [this, name, fn](auto &&...args) {
            ++calls[name];
            if (failing.contains(name))
                throw bc::Error(failing.value(name));
            return fn(std::forward<decltype(args)>(args)...);
        };
    }

    // The vault calls, each counted and failing with its text while named in failing.
    store::CardIo faultyIo()
    {
        const store::CardIo real = store::vaultCardIo();
        store::CardIo io;
        io.getSharedContent = guard(QStringLiteral("getSharedContent"), real.getSharedContent);
        io.upsertSharedContent = guard(QStringLiteral("upsertSharedContent"), real.upsertSharedContent);
        io.getOverride = guard(QStringLiteral("getOverride"), real.getOverride);
        io.upsertOverride = guard(QStringLiteral("upsertOverride"), real.upsertOverride);
        io.getSteps = guard(QStringLiteral("getSteps"), real.getSteps);
        io.getInstrumentsForProcedure = guard(QStringLiteral("getInstrumentsForProcedure"), real.getInstrumentsForProcedure);
        io.getImplants = guard(QStringLiteral("getImplants"), real.getImplants);
        io.getMediaForProcedure = guard(QStringLiteral("getMediaForProcedure"), real.getMediaForProcedure);
        io.getAnnotatedImageIds = guard(QStringLiteral("getAnnotatedImageIds"), real.getAnnotatedImageIds);
        io.getPlanImageIds = guard(QStringLiteral("getPlanImageIds"), real.getPlanImageIds);
        io.getProcedureById = guard(QStringLiteral("getProcedureById"), real.getProcedureById);
        io.getSurgeons = guard(QStringLiteral("getSurgeons"), real.getSurgeons);
        return io;
    }

    const store::StoreState &state() const { return services->state(); }
    void open(const QString &proc = QStringLiteral("tka"), const QString &surgeon = QStringLiteral("dr_a"))
    {
        services->store.set([&](store::StoreState &s) {
            s.selectedProcId = proc;
            s.activeSurgeonId = surgeon;
        });
        services->card.loadProcedureData(proc, surgeon);
    }

    // Reads the vault directly, past the counted calls. A missing row gives a default record, so
    // an empty field does not prove that a row exists.
    static db::ProcedureOverride stored(const QString &proc = QStringLiteral("tka"), const QString &surgeon = QStringLiteral("dr_a"))
    {
        return db::getOverride(proc, surgeon).value_or(db::ProcedureOverride{});
    }

    // Queued outbox rows of an entity, oldest first.
    static QList<db::OutboxRow> queued(const QString &entity)
    {
        QList<db::OutboxRow> out;
        for (const db::Row &r : db::dbSelect(QStringLiteral("SELECT * FROM sync_outbox WHERE entity = ? ORDER BY id"), {entity}))
            out << db::outboxRowFrom(r);
        return out;
    }
    static QJsonObject payload(const db::OutboxRow &row)
    {
        return QJsonDocument::fromJson(row.payload.toUtf8()).object();
    }
    // A missing key or a value that is not an array gives an empty list.
    static QStringList strings(const QJsonValue &v)
    {
        QStringList out;
        for (const QJsonValue &e : v.toArray())
            out << e.toString();
        return out;
    }

    QString notice() const { return state().undoNotice ? state().undoNotice->message : QString(); }

    FakeClock clock{1'700'000'000'000};
    QHash<QString, QString> failing;
    QHash<QString, int> calls;
    // Declared last, so it is destroyed before the clock, failing and calls that its timers and
    // wrapped calls use.
    std::unique_ptr<store::StoreServices> services;
};

// The fixture with the card already open, for the save tests.
class OpenCardStoreTest : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        open();
        // A fatal failure here keeps gtest from running the test body on a half-loaded card.
        ASSERT_TRUE(state().loadedProcKey);
    }
    // Rows in the vault stay, while the store is new and the outbox empty.
    void reopen()
    {
        restart();
        open();
    }
    store::SaveActions &save() { return services->save; }
};

} // namespace bc::test
