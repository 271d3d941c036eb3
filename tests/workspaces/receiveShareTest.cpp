// A received shared card: the checks it passes before it is shown, the save plan, the import built for
// each way of saving, the hand-off keys, and the pending-share actions over a scripted fetch.
#include "support/printers.h"
#include "support/testUtil.h"

#include "core/clock.h"
#include "core/error.h"
#include "store/shareState.h"
#include "store/state.h"
#include "store/store.h"
#include "workspaces/receiveShare.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace bc;
using namespace bc::workspaces;
using formats::Json;

namespace receive_test {

// Covers receiving a card without a cloud, from the bundle's text to the pending share in the
// store. The first tests call the plain functions in the order a card meets them:
// acceptSharedCard() checks and trims it, planSharedCardSave() finds where it belongs, and
// buildSharedCardImport() makes the bundle to import. They start from goodBundle(), changed where
// needed by with(). The later tests drive ReceiveShareActions through Receiver, whose fetch is
// scripted and whose local keys live in a hash, and pump the event loop until the phase leaves
// "loading".
QJsonObject obj(const char *text) { return QJsonDocument::fromJson(text).object(); }

// A card that passes, yet carries things that must not come through: a script, an event handler,
// private notes, a glove size, an unknown post-op box, a step comment and an instrument id. Names,
// steps and the remaining fields are what the later tests build on.
QJsonObject goodBundle()
{
    return obj(R"({"version": "1.0", "app": "Bramblecrest", "procedures": [{"id": "tka", "name": "Total Knee", "subspecialty_name": "Joints",
        "cpt_codes": ["27447"], "surgeon_data": [{"surgeon_name": "Dr Avery",
        "override": {"setup": "<p>Supine</p><script>alert(1)</script>", "draping": "<img src=x onerror=alert(1)>", "general_notes": "smuggled",
                     "glove_size": "7", "pearls": [{"type": "pitfall", "text": "Watch the MCL"}], "postop": {"PT": "Day 1", "music": "jazz"}},
        "steps": [{"step_number": 1, "step_text": "Incision", "is_critical": 1, "comment": "smuggled"}],
        "instruments": [{"name": "Saw", "category": "Power", "id": 99}], "implants": []}]}]})");
}

SharedCard received(const QJsonObject &bundle) { return SharedCard{Json::fromQt(bundle), QString(), QString(), std::nullopt}; }

// Edits the one surgeon card inside a bundle. Qt's JSON values are copies, so each level is taken
// out and then put back in turn, from the card up to the document; leaving out one insert would
// lose the edit. The document must hold at least one procedure with one card.
QJsonObject with(QJsonObject doc, const std::function<void(QJsonObject &card)> &edit)
{
    QJsonArray procs = doc.value("procedures").toArray();
    QJsonObject p = procs[0].toObject();
    QJsonArray cards = p.value("surgeon_data").toArray();
    QJsonObject card = cards[0].toObject();
    edit(card);
    cards[0] = card;
    p.insert("surgeon_data", cards);
    procs[0] = p;
    doc.insert("procedures", procs);
    return doc;
}

// Fields are dropped by name, while rich text is cleaned but kept: "Supine" survives and the
// script beside it does not.
TEST(ReceiveShareTest, aReceivedCardIsCutDownAndSanitised)
{
    const ShareBundle card = acceptSharedCard(received(goodBundle()));
    EXPECT_EQ(card.procedureName, QStringLiteral("Total Knee"));
    EXPECT_EQ(card.surgeonName, QStringLiteral("Dr Avery"));
    // Reads the accepted bundle back through the unpacking function, so the checks see what a
    // later step would see.
    const UnpackedShare u = unpackShareBundle(card.bundle);
    const QJsonObject over = u.sd.value("override").toObject();
    EXPECT_FALSE(over.contains("general_notes"));
    EXPECT_FALSE(over.contains("glove_size"));
    EXPECT_FALSE(over.value("postop").toObject().contains("music"));
    EXPECT_FALSE(over.value("setup").toString().contains("script", Qt::CaseInsensitive));
    EXPECT_TRUE(over.value("setup").toString().contains("Supine"));
    EXPECT_FALSE(over.value("draping").toString().contains("onerror"));
    EXPECT_FALSE(u.sd.value("steps").toArray().at(0).toObject().contains("comment"));
    EXPECT_FALSE(u.sd.value("instruments").toArray().at(0).toObject().contains("id"));
}

TEST(ReceiveShareTest, aCardThatIsNotAShareBundleIsRefused)
{
    // One more than the 200 steps a card may have; the steps themselves are valid, so the count
    // alone is at fault.
    QJsonArray many;
    for (int i = 0; i < 201; ++i)
        many.append(QJsonObject{{"step_text", "x"}});
    // Each row breaks one rule and starts from a fresh good bundle, so a refusal can be traced to
    // that rule.
    const struct {
        const char *what;
        QJsonObject bundle;
    } cases[] = {
        {"no procedures", obj(R"({"procedures": []})")},
        {"two procedures", [] {
             // The second procedure is a copy of the valid first one, so the card is refused for
             // the number and not for its content.
             QJsonObject d = goodBundle();
             QJsonArray p = d.value("procedures").toArray();
             p.append(p[0]);
             d.insert("procedures", p);
             return d;
         }()},
        {"a step that is not a record", with(goodBundle(), [](QJsonObject &c) { c.insert("steps", QJsonArray{"Incision"}); })},
        {"an override that is a text", with(goodBundle(), [](QJsonObject &c) { c.insert("override", "setup"); })},
        {"post-op that is a list", with(goodBundle(), [](QJsonObject &c) {
             QJsonObject o = c.value("override").toObject();
             o.insert("postop", QJsonArray{"Day 1"});
             c.insert("override", o);
         })},
        {"201 steps", with(goodBundle(), [&](QJsonObject &c) { c.insert("steps", many); })},
        {"a text over 4000 characters", with(goodBundle(), [](QJsonObject &c) {
             // 4001 characters, one past the limit for a single text.
             c.insert("steps", QJsonArray{QJsonObject{{"step_text", QString(4001, u'x')}}});
         })},
        {"over 64 KB", with(goodBundle(), [](QJsonObject &c) {
             // Twenty steps of 3500 characters make 70,000, above the 65,536 of 64 KB, while both
             // the step count and each text stay within their own limits. So the total size is
             // what refuses the card.
             QJsonArray steps;
             for (int i = 0; i < 20; ++i)
                 steps.append(QJsonObject{{"step_text", QString(3500, u'x')}});
             c.insert("steps", steps);
         })},
        {"a blank surgeon name", with(goodBundle(), [](QJsonObject &c) { c.insert("surgeon_name", "  "); })},
        {"nothing to save", with(goodBundle(), [](QJsonObject &c) {
             // The general notes are cut from a received card, and the good bundle has no
             // implants, so nothing is left once the steps and instruments are emptied.
             c.insert("override", QJsonObject{{"general_notes", "only this"}});
             c.insert("steps", QJsonArray());
             c.insert("instruments", QJsonArray());
         })},
    };
    for (const auto &c : cases) {
        try {
            acceptSharedCard(received(c.bundle));
            // Reached only when nothing was thrown. It records the failure without ending the
            // loop, so the remaining rows are still tried.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const bc::Error &e) {
            // Whatever the rule, the user sees the same message; the row's label is what tells the
            // cases apart here.
            EXPECT_EQ(e.message(), QStringLiteral("That card could not be read. Try again.")) << c.what;
            EXPECT_EQ(e.code(), QStringLiteral("bad_bundle")) << c.what;
        }
    }
}

db::Surgeon surgeon(const char *id, const char *name, QStringList specialties = {})
{
    db::Surgeon s;
    s.id = QLatin1String(id);
    s.name = QLatin1String(name);
    s.subspecialty_ids = specialties;
    return s;
}

// The specialty defaults to "sp1", so the tests about names and ids can leave it out.
db::Procedure procedure(const char *id, const char *name, const char *specialty = "sp1")
{
    db::Procedure p;
    p.id = QLatin1String(id);
    p.name = QLatin1String(name);
    p.subspecialty_id = QLatin1String(specialty);
    return p;
}

// Neither the vault nor the store is involved: the plan is worked out from the lists passed in.
TEST(ReceiveShareTest, theSavePlanFindsTheProcedureAndTheAttending)
{
    const ShareBundle card = acceptSharedCard(received(goodBundle()));
    const auto library = [](const QString &n) { return n == QLatin1String("Dr Library"); };
    const QList<db::Surgeon> surgeons{surgeon("s2", "Dr Zed"), surgeon("s1", "dr avery"), surgeon("s3", "Dr Library"), surgeon("s4", "Dr Bell")};

    // The id "tka" is not in this list, so the procedure is found by name, ignoring case. The
    // attending "Dr Avery" finds "dr avery" in the same way.
    const SharedCardPlan matched = planSharedCardSave(card, {procedure("other", "total knee")}, surgeons, library);
    ASSERT_TRUE(matched.procedure);
    EXPECT_EQ(matched.procedure->id, QStringLiteral("other"));
    EXPECT_EQ(matched.choice, QStringLiteral("s1"));
    // The library surgeon is left out, and the others come in name order ignoring case, not in the
    // order given; by plain character codes "dr avery" would come last.
    EXPECT_EQ(matched.options, (QList<SaveOption>{{"s1", "dr avery"}, {"s4", "Dr Bell"}, {"s2", "Dr Zed"}}));

    // The card's own procedure id wins over a name; without a match the attending is new.
    const SharedCardPlan fresh = planSharedCardSave(card, {procedure("x", "Total Knee"), procedure("tka", "TKA")}, {surgeon("s2", "Dr Zed")}, library);
    // The first procedure has the matching name and the second the matching id. The id decides,
    // although it stands later and its name differs.
    EXPECT_EQ(fresh.procedure->id, QStringLiteral("tka"));
    EXPECT_EQ(fresh.choice, NEW_ATTENDING);
    // The entry for a new attending comes first and shows the name from the card.
    EXPECT_EQ(fresh.options.value(0), (SaveOption{NEW_ATTENDING, "Dr Avery (new)"}));
    // With no procedures to match, the plan carries none, and the save has to create it.
    EXPECT_FALSE(planSharedCardSave(card, {}, {}, library).procedure);
}

TEST(ReceiveShareTest, theImportCarriesEachWayOfSaving)
{
    // Two steps, so that one can match a step already there and the other can be new.
    const ShareBundle card = acceptSharedCard(received(with(goodBundle(), [](QJsonObject &c) {
        c.insert("steps", QJsonArray{QJsonObject{{"step_text", "Incision"}}, QJsonObject{{"step_text", "Close"}}});
    })));
    const QJsonObject mine = obj(R"({"setup": "Lateral", "general_notes": "mine", "postop": {"PT": "Day 2"}})");
    // Differs from the card's "Incision" only in case and has a comment, so it can be told from
    // the incoming step.
    const QJsonArray mySteps = QJsonArray{QJsonObject{{"step_text", "incision"}, {"comment", "mine"}}};
    // "new" and "replace" give the card's own content. "add" keeps the existing step "incision",
    // appends the unmatched "Close", and joins the two setups with a rule and the two PT texts
    // with a slash.
    const struct {
        const char *how;
        QStringList steps;
        QString setup;
        QString pt;
    } cases[] = {
        {"new", {"Incision", "Close"}, "<p>Supine</p>", "Day 1"},
        {"replace", {"Incision", "Close"}, "<p>Supine</p>", "Day 1"},
        {"add", {"incision", "Close"}, "Lateral<hr><p>Supine</p>", "Day 2 / Day 1"},
    };
    SharedImportInput in;
    in.procedure = procedure("tka", "Total Knee", "sp1");
    in.subspecialties = {db::Subspecialty{"sp1", "Knee", 0, {}}, db::Subspecialty{"sp2", "Hand", 0, {}}};
    // The attending's one specialty is "sp2", while the procedure is in "sp1", so the import has
    // to name the missing one.
    in.surgeon = surgeon("s1", "Dr Avery Jr", {"sp2"});
    in.existingOverride = mine;
    in.existingSteps = mySteps;
    // The input is shared between the rows and only the way of saving changes, so differences in
    // the result come from that alone.
    for (const auto &c : cases) {
        in.how = QLatin1String(c.how);
        const SharedImport out = buildSharedCardImport(card, in);
        ASSERT_EQ(out.bundle.procedures.size(), 1u);
        const formats::BundleProcedure &p = out.bundle.procedures.front();
        // The ids and the name come from the chosen procedure and attending, not from the card,
        // whose surgeon is "Dr Avery" without the "Jr".
        EXPECT_EQ(p.id, std::optional<QString>("tka")) << c.how;
        const formats::BundleSurgeonCard &sd = p.surgeon_data.front();
        EXPECT_EQ(sd.surgeon_id, std::optional<QString>("s1")) << c.how;
        EXPECT_EQ(sd.surgeon_name, std::optional<QString>("Dr Avery Jr")) << c.how;
        // The attending has specialties, but not this procedure's: it is added by name.
        EXPECT_EQ(sd.specialty_names, std::optional<QStringList>(QStringList{"Knee"})) << c.how;
        QStringList steps;
        for (const Json &s : sd.steps.items())
            steps << s["step_text"].toText();
        EXPECT_EQ(steps, c.steps) << c.how;
        const QJsonObject over = sd.override_.toQt().toObject();
        EXPECT_EQ(over.value("setup").toString(), c.setup) << c.how;
        // The private notes stay in every case, "replace" included: a received card has none of
        // its own, and the existing ones are carried over.
        EXPECT_EQ(over.value("general_notes").toString(), QStringLiteral("mine")) << c.how;
        EXPECT_EQ(over.value("postop").toObject().value("PT").toString(), c.pt) << c.how;
        // The choice is keyed by the attending's name in lower case.
        ASSERT_TRUE(out.choices.contains("dr avery jr"));
        // "replace" even for "add": the merge is already done inside the bundle, so the importer
        // only has to write the result over the old card.
        EXPECT_EQ(out.choices.value("dr avery jr").action, std::optional<QString>("replace"));
    }
    // Every incoming step already there: no steps to write, the rest still merged.
    in.how = QStringLiteral("add");
    // Matching ignores outer spaces as well as case, so " close " counts as the card's "Close".
    in.existingSteps = QJsonArray{QJsonObject{{"step_text", "Incision"}}, QJsonObject{{"step_text", " close "}}};
    const SharedImport none = buildSharedCardImport(card, in);
    // An empty list here, although two steps exist. This differs from the "add" row above, where
    // one new step made the bundle carry the old ones too.
    EXPECT_EQ(none.bundle.procedures.front().surgeon_data.front().steps.size(), 0u);
    EXPECT_EQ(none.bundle.procedures.front().surgeon_data.front().override_["postop"]["PT"].toText(), QStringLiteral("Day 2 / Day 1"));
    // A new attending with no specialties of its own gets none added; the card's names are used.
    in.surgeon.reset();
    // Without a chosen procedure the specialty name also comes from the card, as the "Joints"
    // below shows.
    in.procedure.reset();
    const SharedImport fresh = buildSharedCardImport(card, in);
    EXPECT_EQ(fresh.bundle.procedures.front().surgeon_data.front().surgeon_name, std::optional<QString>("Dr Avery"));
    EXPECT_FALSE(fresh.bundle.procedures.front().surgeon_data.front().specialty_names);
    EXPECT_EQ(fresh.bundle.procedures.front().subspecialty_name, std::optional<QString>("Joints"));
}

// ---- The actions over a scripted fetch --------------------------------------------------------------------

bool waitUntil(const std::function<bool()> &done)
{
    // At most 30 seconds, so a phase that never changes ends as a failed check and not as a
    // hanging test.
    QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done();
}

// The actions with their store, a scripted fetch and local keys in memory. The ports capture this
// object's address, so a Receiver has to stay where it was made and not be copied or moved.
struct Receiver {
    explicit Receiver(bool signedIn = true)
    {
        store::StoreState initial;
        initial.isAuthenticated = signedIn;
        // Signed out means no user at all, not just a cleared flag.
        if (signedIn)
            initial.authUser = store::makeRec(store::AuthUser{"u1", {}, {}, {}});
        store = std::make_unique<store::Store>(initial);
        ReceivePorts p;
        p.fetch = [this](QString token) -> QCoro::Task<SharedCard> {
            // Counted before the first suspension, so a repeated load shows up even if its answer
            // never arrives.
            ++fetches;
            // The short sleep makes the fetch finish later through the event loop, as a real one
            // would. Without it, the phase "loading" would be over before a test could call again.
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            // The token picks the script: one that begins with '0' is refused with the code
            // "paused", and any other gets the current answer.
            if (token.startsWith(u'0'))
                throw bc::Error(QStringLiteral("Sharing is paused."), QStringLiteral("paused"));
            co_return SharedCard{Json::fromQt(answer), {}, {}, std::nullopt};
        };
        p.local.read = [this](const QString &k) { return local.contains(k) ? store::OptText(local.value(k)) : std::nullopt; };
        p.local.write = [this](const QString &k, const QString &v) { local.insert(k, v); };
        p.local.remove = [this](const QString &k) { local.remove(k); };
        // The rest is quiet: these cases are about the fetch and the stash.
        p.reportSaved = [](QString) -> QCoro::Task<SavedAnswer> { co_return SavedAnswer{}; };
        p.trackEvent = [](const QString &, const QJsonObject &) {};
        p.copy = [] { return CopyPorts{}; };
        p.isLibrarySurgeon = [](const QString &) { return false; };
        p.select = [](const QString &, const QString &) {};
        p.finishFirstCase = [] {};
        actions = std::make_unique<ReceiveShareActions>(*store, p, false);
    }
    store::Rec<store::PendingShareState> pending() const { return store::sliceOf<store::ShareState>(store->get())->pendingShare; }
    std::unique_ptr<store::Store> store;
    // Declared after the store, so it is destroyed before the store it refers to.
    std::unique_ptr<ReceiveShareActions> actions;
    QHash<QString, QString> local;
    // Read when the fetch completes, so a test can change it any time before that.
    QJsonObject answer = goodBundle();
    int fetches = 0;
};

// Follows one token from hand-over through the stash to the user's refusal, then repeats the
// hand-over signed out and with bad links.
TEST(ReceiveShareTest, aHandedOverLinkIsKeptAndLoadedOncePerToken)
{
    // Thirty-two lower-case characters, the shape a token must have to be taken.
    const QString token(32, u'a');
    Receiver r;
    r.actions->receiveLink(QStringLiteral("bramblecrest://share?token=") + token);
    r.actions->loadPendingShare();
    r.actions->loadPendingShare();
    ASSERT_TRUE(waitUntil([&] { return r.pending() && r.pending()->phase != QLatin1String("loading"); }));
    EXPECT_EQ(r.pending()->phase, QStringLiteral("ready"));
    // receiveLink has already started the load, so the two further calls for the same token add no
    // fetch.
    EXPECT_EQ(r.fetches, 1);
    // The stash is the one the sign-in reads.
    PendingSharePorts ports;
    // Reads the same hash the actions wrote to, so the key and the stored format are checked from
    // both sides.
    ports.readLocal = [&](const QString &k) { return r.local.contains(k) ? std::optional<QString>(r.local.value(k)) : std::nullopt; };
    // The stash is judged against the current time, taken from the program's clock.
    ports.nowMs = bc::clock().nowMs();
    EXPECT_EQ(readPendingShare(ports), (PendingShareFound{token, "stash"}));

    // Skipping forgets it and records the hand-off.
    r.actions->skipSharedCard();
    EXPECT_FALSE(r.pending());
    EXPECT_FALSE(r.local.contains(kPendingShareKey));
    EXPECT_EQ(r.local.value("brcr_share_handoff_u1"), QStringLiteral("1"));

    // Signed out: only the stash is written; a malformed token writes nothing.
    Receiver out(false);
    out.actions->receiveLink(QStringLiteral("bramblecrest://share?token=") + token);
    EXPECT_FALSE(out.pending());
    EXPECT_TRUE(out.local.contains(kPendingShareKey));
    // Too short, in upper case, and followed by a further parameter: the last is refused although
    // it contains a good token.
    for (const QString &bad : {QStringLiteral("bramblecrest://share?token=ABC"), QStringLiteral("bramblecrest://share?token=") + QString(32, u'A'),
                              QStringLiteral("bramblecrest://share?token=") + token + QStringLiteral("&x=1")}) {
        // A new receiver for each link, so an empty hash proves that this link wrote nothing.
        Receiver ignored;
        ignored.actions->receiveLink(bad);
        EXPECT_FALSE(ignored.pending()) << bad.toStdString();
        EXPECT_TRUE(ignored.local.isEmpty()) << bad.toStdString();
    }
}

// Both fetches fail to give a card but end differently: an answer that fails the checks becomes
// "error" with a message, while a refusal with its own code gets its own phase.
TEST(ReceiveShareTest, aFetchEndsInItsPhase)
{
    Receiver unreadable;
    // One fault is enough: the steps are a text where a list belongs. The fetch itself succeeds,
    // so the refusal comes from the checks that follow it.
    unreadable.answer = obj(R"({"procedures": [{"name": "X", "surgeon_data": [{"surgeon_name": "Y", "steps": "not a list"}]}]})");
    unreadable.actions->receiveLink(QStringLiteral("bramblecrest://share?token=") + QString(32, u'b'));
    ASSERT_TRUE(waitUntil([&] { return unreadable.pending()->phase != QLatin1String("loading"); }));
    EXPECT_EQ(unreadable.pending()->phase, QStringLiteral("error"));
    EXPECT_EQ(unreadable.pending()->message, std::optional<QString>("That card could not be read. Try again."));
    // The unreadable card is not kept beside the error, so nothing could show or save it.
    EXPECT_FALSE(unreadable.pending()->card);

    Receiver paused;
    // Thirty-two zeros form a valid token, so the link is taken and the scripted fetch then
    // refuses it because of the first character.
    paused.actions->receiveLink(QStringLiteral("bramblecrest://share?token=") + QString(32, u'0'));
    ASSERT_TRUE(waitUntil([&] { return paused.pending()->phase != QLatin1String("loading"); }));
    EXPECT_EQ(paused.pending()->phase, QStringLiteral("paused"));
    // Saving is only for a card that is ready.
    EXPECT_FALSE(test::runTask(paused.actions->saveSharedCard(NEW_ATTENDING, QStringLiteral("add"))));
}

} // namespace receive_test
