// Keys of the store's machinery, derived values (paused slices, first sign-in, web sign-up consent)
// and the favourites actions.
#include "support/storePorts.h"
#include "store/derived.h"
#include "store/keys.h"
#include "store/services.h"
#include "support/fakePorts.h"

#include "core/clock.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace bc::store;

// Each row pairs a key built by the code with the literal text it must have, so a changed
// separator or part order shows up as a mismatch. An absent surgeon leaves its part empty instead
// of dropping the separator: "stars|tka|" for the card without one. The shared slice leaves the
// surgeon out on purpose, so dr_a gives "stars|tka||shared", the same key as other surgeons of
// that procedure.
TEST(StoreKeys, Formats)
{
    // The personal scope ignores a workspace id that is passed along: vaultTag("personal", ws) is
    // still "stars". The scope decides whether the "_ws_w1" suffix is added, not the presence of
    // an id.
    const OptText ws = QStringLiteral("w1");
    const OptText none;
    struct Case {
        QString got, want;
    } cases[] = {
        {keys::vaultTag("personal", none), "stars"},
        {keys::vaultTag("personal", ws), "stars"},
        {keys::vaultTag("workspace", ws), "stars_ws_w1"},
        {keys::scopedKey("bramblecrest_favorites", "personal", ws), "bramblecrest_favorites"},
        {keys::scopedKey("bramble_last_proc", "workspace", ws), "bramble_last_proc_ws_w1"},
        {keys::cardReadKey("stars", "tka", QStringLiteral("dr_a")), "stars|tka|dr_a"},
        {keys::cardReadKey("stars", "tka", none), "stars|tka|"},
        {keys::sliceKey("stars", "tka", QStringLiteral("dr_a"), CardSlice::Shared), "stars|tka||shared"},
        {keys::sliceKey("stars_ws_w1", "tka", QStringLiteral("dr_a"), CardSlice::Implants), "stars_ws_w1|tka|dr_a|implants"},
        {keys::overrideChainKey("stars", "tka", "dr_a"), "stars|o|tka|dr_a"},
        {keys::sharedChainKey("stars", "tka"), "stars|s|tka"},
        {keys::dirtyKey("stars", QStringLiteral("u1"), "tka", QStringLiteral("dr_a")), "stars|u1|tka|dr_a"},
        {keys::dirtyKey("stars", none, "tka", none), "stars||tka|"},
        {keys::sharedPushKey("tka"), "shared_tka"},
        {keys::overridePushKey("tka", "dr_a"), "override_tka_dr_a"},
        {keys::implantsPushKey("tka", "dr_a"), "implants_tka_dr_a"},
        {keys::customSectionPushKey("cs_1"), "custom_section_cs_1"},
        {keys::sharedOutboxKey("tka"), "procedure_shared:push:tka"},
        {keys::overrideOutboxKey("tka", "dr_a"), "procedure_overrides:push:tka__dr_a"},
        {keys::implantsOutboxKey("tka", "dr_a"), "implants:push:tka__dr_a"},
        {keys::removedProcMark("stars", "tka"), "p:stars|tka"},
        {keys::removedSurgeonMark("stars", "dr_a"), "s:stars|dr_a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want);
    // The slice names must be reversible for the whole array. If two slices shared a name,
    // sliceFromName could give back just one of them and the other would fail here.
    for (CardSlice s : kCardSlices)
        EXPECT_EQ(sliceFromName(sliceName(s)), s);
}

// A recorded read failure pauses slices only if its key names the content now in the store. The
// three failures below differ in the key alone, with the same slice, so the key comparison decides
// the result.
TEST(StoreDerived, PausedSlicesOnlyForTheContentInTheStore)
{
    StoreState s;
    // The content's key and its vault together give "stars|tka|dr_a", the form that
    // keys::cardReadKey builds.
    s.contentKey = CardKey{"tka", QStringLiteral("dr_a")};
    s._contentVault = QStringLiteral("stars");
    EXPECT_TRUE(cardPausedSlices(s).empty());
    s._cardReadFailed = makeRec(CardReadFailure{"stars|tka|dr_a", {CardSlice::Steps}, std::nullopt});
    EXPECT_EQ(cardPausedSlices(s), std::vector<CardSlice>{CardSlice::Steps});
    s._cardReadFailed = makeRec(CardReadFailure{"stars|tha|dr_a", {CardSlice::Steps}, std::nullopt});
    EXPECT_TRUE(cardPausedSlices(s).empty()) << "a failure of another card";
    // This vault tag also begins with "stars", so comparing by prefix would wrongly take the
    // failure for one of the personal vault.
    s._cardReadFailed = makeRec(CardReadFailure{"stars_ws_w|tka|dr_a", {CardSlice::Steps}, std::nullopt});
    EXPECT_TRUE(cardPausedSlices(s).empty()) << "a failure in another vault";
}

// A sign-in counts as the first when it comes less than 24 hours after the account was created and
// the device has no mark for that user. 23:59:59 after creation is still true, exactly 24:00:00 is
// false. A missing or unreadable time gives false.
TEST(StoreDerived, FirstEverSignIn)
{
    QHash<QString, QString> local;
    // A missing key is answered with nullopt rather than an empty text. The map is captured by
    // reference, so the mark inserted after the loop is seen by this same reader.
    const ReadLocal read = [&](const QString &k) { return local.contains(k) ? OptText(local[k]) : std::nullopt; };
    struct Case {
        OptText created, last;
        bool want;
    } cases[] = {
        {"2025-03-01T10:00:00Z", "2025-03-01T10:00:05.123456Z", true},
        {"2025-03-01T10:00:00Z", "2025-03-02T09:59:59Z", true},
        {"2025-03-01T10:00:00Z", "2025-03-02T10:00:00Z", false},
        {"2025-03-01T10:00:00Z", std::nullopt, false},
        {"not a date", "2025-03-01T10:00:00Z", false},
        {std::nullopt, "2025-03-01T10:00:00Z", false},
    };
    for (const auto &c : cases) {
        // The members are filled by position: id, e-mail, creation time, last sign-in, metadata.
        // Swapping the two times would turn the interval round.
        AccountInfo u{"u1", "a@b.c", c.created, c.last, {}};
        EXPECT_EQ(isFirstEverSignIn(u, read), c.want) << c.created.value_or("-").toStdString() << " "
                                                       << c.last.value_or("-").toStdString();
    }
    // Creation and sign-in are the same moment in the check that follows, so the times alone would
    // answer true. The mark, whose key ends in the user's id, is what turns the answer to false.
    local.insert("bramblecrest_seen_first_case:u1", "1");
    EXPECT_FALSE(isFirstEverSignIn(AccountInfo{"u1", "", "2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z", {}}, read));
}

// Consent found in the account's metadata wins, and the stash on the device is then left alone.
// Without it, a stash with the account's e-mail is accepted whatever its age (ts 0 passes). A
// stash without an e-mail needs both itself and the account to be less than an hour old. A stash
// with another e-mail is refused even when both are fresh.
TEST(StoreDerived, WebsiteSignupDetails)
{
    // The current time is fixed and handed to the function, so the ages in the table don't depend
    // on when the test runs.
    const qint64 now = *parseIsoMs("2025-03-01T12:00:00Z");
    // 60 * 60 * 1000 milliseconds. The limit is exclusive: a stash stamped now - hour is refused,
    // and so is an account created at 11:00:00 when it is 12:00:00.
    const qint64 hour = 3'600'000;
    struct Case {
        const char *what;
        QJsonObject metadata;
        OptText stash;
        OptText created;
        std::optional<SignupDetails> want;
        // A stash that was used must be removed so that it can't serve a second account; one that
        // was not used stays where it is.
        bool stashRemoved;
    } cases[] = {
        {"metadata with both consents",
         {{"terms_agreed_at", "T"}, {"disclaimer_agreed_at", "D"}, {"role", "Resident"}},
         R"({"at":"S","role":"PA","email":"a@b.c","ts":0})", "2025-01-01T00:00:00Z", SignupDetails{"T", "Resident"}, false},
        {"stash with the account's e-mail (case ignored)", {}, R"({"at":"S","role":"PA","email":"A@B.C","ts":0})",
         "2025-01-01T00:00:00Z", SignupDetails{"S", "PA"}, true},
        {"stash with another e-mail, both fresh", {},
         QString(R"({"at":"S","role":"PA","email":"x@y.z","ts":%1})").arg(now - 1000), "2025-03-01T11:59:00Z",
         std::nullopt, false},
        {"stash without e-mail, both fresh", {}, QString(R"({"at":"S","role":"PA","ts":%1})").arg(now - 1000),
         "2025-03-01T11:30:00Z", SignupDetails{"S", "PA"}, true},
        {"stash without e-mail an hour old", {}, QString(R"({"at":"S","role":"PA","ts":%1})").arg(now - hour),
         "2025-03-01T11:30:00Z", std::nullopt, false},
        {"stash without e-mail, account an hour old", {}, QString(R"({"at":"S","ts":%1})").arg(now - 1000),
         "2025-03-01T11:00:00Z", std::nullopt, false},
        {"stash without at", {}, R"({"role":"PA","email":"a@b.c"})", "2025-03-01T11:59:00Z", std::nullopt, false},
        {"no stash", {}, std::nullopt, "2025-03-01T11:59:00Z", std::nullopt, false},
    };
    for (const auto &c : cases) {
        // A new map for each case keeps a stash left by one row from being read by the next.
        QHash<QString, QString> local;
        if (c.stash)
            local.insert("bramblecrest_pending_consent", *c.stash);
        // Reader and remover work on the same map, which is how a removal becomes visible to the
        // check below. The creation time also fills the place of the last sign-in.
        const auto got = websiteSignupDetails(
            AccountInfo{"u1", "a@b.c", c.created, c.created, c.metadata},
            [&](const QString &k) { return local.contains(k) ? OptText(local[k]) : std::nullopt; },
            [&](const QString &k) { local.remove(k); }, now);
        EXPECT_EQ(got, c.want) << c.what;
        // The test for c.stash comes first because a case without a stash has no key in the map
        // either, and would otherwise look like a removal.
        EXPECT_EQ(c.stash && !local.contains("bramblecrest_pending_consent"), c.stashRemoved) << c.what;
    }
}

namespace {

// Device preferences and pushes recorded in memory.
struct FavoritesFixture : ::testing::Test {
    // The port functions below ignore their account argument, so this one map serves whichever
    // user is signed in.
    QHash<QString, QString> prefs;
    QStringList scheduled;
    // The closures are kept instead of run, in step with the keys in scheduled. A test runs one
    // itself when it wants to see what the push queues.
    std::vector<std::function<void()>> pushes;
    // Declared before services, so it is destroyed after them: the ports hold a plain pointer to
    // it.
    bc::test::FakeOutbox outbox;
    QList<bc::test::FakeOutbox::Entry> &queued = outbox.queued;
    // Built in SetUp rather than by the constructor, because the ports must be filled in first.
    std::unique_ptr<StoreServices> services;

    void SetUp() override
    {
        // Starts from the common test ports and replaces just what the favourites need: reading
        // and writing preferences, scheduling pushes, and the outbox.
        StorePorts ports = bc::test::testStorePorts();
        ports.readAccountPref = [this](const QString &k, const OptText &) {
            return prefs.contains(k) ? OptText(prefs[k]) : std::nullopt;
        };
        ports.writeAccountPref = [this](const QString &k, const QString &v, const OptText &) { prefs[k] = v; };
        ports.schedulePush = [this](const QString &key, std::function<void()> fn) {
            scheduled << key;
            pushes.push_back(std::move(fn));
        };
        ports.outbox = &outbox;
        services = std::make_unique<StoreServices>(ports);
        // Loading favourites checks them against these lists, so "tka", "tha" and "dr_a" are the
        // ids that survive a load. The signed-in user supplies the userId of the queued push.
        services->store.set([](StoreState &s) {
            s.authUser = makeRec(AuthUser{"u1", "a@b.c", "A", "Surgeon"});
            std::vector<Rec<bc::db::Procedure>> procs;
            for (const char *id : {"tka", "tha"}) {
                bc::db::Procedure p;
                p.id = id;
                procs.push_back(makeRec(p));
            }
            s.procedures = makeList(procs);
            bc::db::Surgeon dr;
            dr.id = "dr_a";
            s.surgeons = makeList(std::vector<Rec<bc::db::Surgeon>>{makeRec(dr)});
        });
    }
};

} // namespace

// A favourite is identified by procedure and surgeon together. Toggling "tka" alone a second time
// takes away that entry and leaves the one for "tka" with "dr_a".
TEST_F(FavoritesFixture, ProcedureAndCardAreTwoFavouritesAndPersonalOnesArePushed)
{
    auto &nav = services->nav;
    nav.toggleFavorite("tka");
    nav.toggleFavorite("tka", QStringLiteral("dr_a"));
    EXPECT_TRUE(nav.isFavorite("tka"));
    EXPECT_TRUE(nav.isFavorite("tka", QStringLiteral("dr_a")));
    EXPECT_FALSE(nav.isFavorite("tha"));
    nav.toggleFavorite("tka");
    EXPECT_FALSE(nav.isFavorite("tka"));
    EXPECT_TRUE(nav.isFavorite("tka", QStringLiteral("dr_a")));

    EXPECT_EQ(prefs.value("bramblecrest_favorites"), R"([{"procId":"tka","surgeonId":"dr_a"}])");
    // Three toggles schedule three pushes under one key. The recording port doesn't merge them, so
    // the repeats stay visible here.
    EXPECT_EQ(scheduled, QStringList({"pref_favorites", "pref_favorites", "pref_favorites"}));
    // Running the last closure alone must queue one entry that holds the final list, equal to what
    // the device stored.
    pushes.back()();
    ASSERT_EQ(queued.size(), 1);
    EXPECT_EQ(queued[0].entity, "preferences");
    EXPECT_EQ(queued[0].op, "push");
    EXPECT_EQ(queued[0].payload.value("userId").toString(), "u1");
    EXPECT_EQ(queued[0].payload.value("key").toString(), "bramblecrest_favorites");
    EXPECT_EQ(queued[0].payload.value("value").toString(), prefs.value("bramblecrest_favorites"));
}

TEST_F(FavoritesFixture, WorkspaceFavouritesStayOnTheDevice)
{
    // The scope and the workspace id are set together, since the preference key is built from
    // both.
    services->store.set([](StoreState &s) {
        s.activeScope = "workspace";
        s.activeWorkspaceId = QStringLiteral("w1");
    });
    services->nav.toggleFavorite("tha");
    // A favourite without a surgeon is written with an explicit null, and the load test below
    // shows that null and a missing surgeonId read the same.
    EXPECT_EQ(prefs.value("bramblecrest_favorites_ws_w1"), R"([{"procId":"tha","surgeonId":null}])");
    EXPECT_FALSE(prefs.contains("bramblecrest_favorites"));
    EXPECT_TRUE(scheduled.isEmpty());
}

// Six stored entries become three. "gone" and "dr_gone" are unknown and 7 is not an object. The
// plain "tka" appears twice, once without surgeonId and once with null, and both are kept: loading
// doesn't merge repeats.
TEST_F(FavoritesFixture, LoadKeepsOnlyExistingProceduresAndSurgeons)
{
    prefs["bramblecrest_favorites"] =
        R"([{"procId":"tka"},{"procId":"gone"},{"procId":"tha","surgeonId":"dr_a"},)"
        R"({"procId":"tha","surgeonId":"dr_gone"},{"procId":"tka","surgeonId":null},7])";
    services->nav.loadFavorites();
    const auto &fav = *services->state().favorites;
    ASSERT_EQ(fav.size(), 3u);
    EXPECT_EQ(*fav[0], (FavoriteRef{"tka", std::nullopt}));
    EXPECT_EQ(*fav[1], (FavoriteRef{"tha", QStringLiteral("dr_a")}));

    // This holds the list itself, not its contents, so the comparison after the second load is one
    // of identity. A new list with equal entries would fail it.
    const auto before = services->state().favorites;
    services->nav.loadFavorites();
    EXPECT_EQ(services->state().favorites, before) << "an unchanged read keeps the list's identity";

    // Text that can't be parsed empties the favourites; the list loaded before is not kept.
    prefs["bramblecrest_favorites"] = "not json";
    services->nav.loadFavorites();
    EXPECT_TRUE(services->state().favorites->empty());
}

TEST(StoreNavigation, ActionsSetTheirFields)
{
    bc::FakeClock clock(5000);
    // The clock is set for the whole program before the services exist, so the times stamped below
    // are exactly 5000.
    bc::setClock(&clock);
    StoreServices services{bc::test::testStorePorts()};
    auto &nav = services.nav;
    // Opened first so that choosing a screen has a drawer to close.
    nav.setMobileNavOpen(true);
    nav.setActiveNav("surgeons");
    EXPECT_FALSE(services.state().mobileNavOpen) << "choosing a screen closes the drawer";

    // The two evidence selections exclude each other, and both directions are tried: choosing a
    // procedure clears the section, then choosing a section clears the procedure.
    nav.setSelectedEvidenceCustomSection(QStringLiteral("cs_1"));
    nav.setSelectedEvidenceProc(QStringLiteral("tka"));
    EXPECT_FALSE(services.state().selectedEvidenceCustomSectionId);
    nav.setSelectedEvidenceCustomSection(QStringLiteral("cs_2"));
    EXPECT_FALSE(services.state().selectedEvidenceProcId);

    // Two toggles bring "knee" back to closed, while one leaves "hip" open. Each name is toggled
    // on its own.
    nav.toggleSpecialty("knee");
    nav.toggleSpecialty("knee");
    nav.toggleSpecialty("hip");
    EXPECT_EQ(services.state().openSpecialties->value("knee"), false);
    EXPECT_EQ(services.state().openSpecialties->value("hip"), true);

    // A ticked step is put in place so that the change of mode has something to clear.
    services.store.set([](StoreState &s) { s.checkedSteps = makeRec(QSet<int>{1}); });
    nav.setMode("or");
    EXPECT_TRUE(services.state().checkedSteps->isEmpty());

    nav.requestAddProcedure();
    EXPECT_EQ(services.state().activeNav, "procedures");
    // The request is stored as the time it was made, not as a flag.
    EXPECT_EQ(services.state().addProcedureRequested, 5000);
    nav.setUploadNotice("Uploaded");
    EXPECT_EQ(*services.state().uploadNotice, (UploadNotice{"Uploaded", 5000}));
    // The clock is a local variable, so the global pointer to it must be cleared before the test
    // returns; later tests would otherwise read a destroyed object.
    bc::setClock(nullptr);
}
