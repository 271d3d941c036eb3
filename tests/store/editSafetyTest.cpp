// Edits are never lost and never written to the wrong place: field names checked at the call, the
// forms widgets call never throw, a leave writes to the card and account an edit was made on, pushes
// that could not be queued go again, a card left with unsaved work keeps it, a read started by a
// listener never overwrites a value being shown, undo refusals keep their entries, and each vault
// epoch starts a fresh session.
#include "cardFixture.h"

#include "support/fakePorts.h"

#include "core/localStorage.h"
#include "db/query.h"
#include "store/devicePrefs.h"
#include "store/keys.h"

using bc::test::kOverrideKey;

using namespace bc;
using namespace bc::store;
using bc::test::CardStoreTest;

namespace {

// The account that signs in after the usual one. It has to differ from bc::test::kUser, or the
// tests that switch accounts would pass without proving whose work is written or pushed.
const QString kOtherUser = QStringLiteral("bbbbbbbb-2222-4222-8222-222222222222");

using EditSafety = bc::test::OpenCardStoreTest;

} // namespace

TEST_F(EditSafety, NamesThatAreNotCardFieldsAreRefusedAtTheCall)
{
    // Each call is handed a key it does not take. The patchOverride row pairs the valid "setup"
    // with a bad name, so a call that applied fields one by one up to the bad one would leave
    // "Supine" behind and fail the checks. "procedure_id" and "id" are real columns, but they say
    // which row is meant and so are refused as content.
    const std::vector<std::pair<const char *, std::function<void(EditSafety &)>>> calls = {
        {"saveOverrideField", [](EditSafety &t) { t.save().saveOverrideField("no_such_field", "x"); }},
        {"patchOverride", [](EditSafety &t) { t.save().patchOverride({{"setup", "Supine"}, {"no_such_field", 1}}); }},
        {"saveSharedField", [](EditSafety &t) { t.save().saveSharedField("no_such_field", "x"); }},
        {"saveOverrideForSurgeon key column",
         [](EditSafety &t) { t.save().saveOverrideForSurgeon("dr_b", {{"procedure_id", "uka"}}); }},
        {"upsertSharedContentFor id", [](EditSafety &t) { t.save().upsertSharedContentFor("uka", {{"id", 7}}); }},
        {"writeOpenOverride", [](EditSafety &t) { t.save().writeOpenOverride({{"txa_dose_mg", 1000}}); }},
    };
    for (const auto &[what, call] : calls) {
        // Every case starts over on a reopened card, because the checks below expect a clean state
        // and no rows at all; what one case left behind would be blamed on the next.
        reopen();
        EXPECT_THROW(call(*this), bc::Error) << what;
        EXPECT_FALSE(state().isDirty) << what;
        EXPECT_FALSE(save().hasUnsavedOrWriting()) << what;
        EXPECT_FALSE(db::getOverride("tka", "dr_a")) << what;
        EXPECT_FALSE(db::getOverride("tka", "dr_b")) << what;
        EXPECT_FALSE(db::getSharedContent("tka")) << what;
        EXPECT_FALSE(db::getSharedContent("uka")) << what;
        // Nothing half-recorded is left for the next save to trip over.
        EXPECT_FALSE(save().saveIfChanged()) << what;
    }
}

TEST_F(EditSafety, ActionsThatPostNoticesMidwayReadNoStateThatASetReplaced)
{
    // Every notice makes a listener set the store again, so each state an action could still be
    // holding a reference to is released at once (the sanitizer build reports any read of it).
    int sets = 0;
    // Starts as a call that does nothing, so the last line can call it before a subscription has
    // been stored.
    std::function<void()> stop = [] {};
    const std::vector<std::pair<const char *, std::function<void(EditSafety &)>>> flows = {
        {"refused edit",
         [](EditSafety &t) {
             // While scopeSwitching is set the store refuses edits, so both saves post a notice
             // without writing. The flag is cleared again inside the flow, since the later flows
             // need edits to be accepted.
             t.services->store.set([](StoreState &s) { s.scopeSwitching = true; });
             t.save().saveOverrideField("setup", "x");
             t.save().saveSharedField("overview", "x");
             t.services->store.set([](StoreState &s) { s.scopeSwitching = false; });
         }},
        {"failed write and its retry",
         [](EditSafety &t) {
             // An entry in failing makes the write of that name fail with the given text. The edit
             // fails once, the explicit retry fails again, and the tick after the clear writes
             // what was kept: three passes over the same unsaved edit.
             t.failing["upsertOverride"] = "disk I/O error";
             t.save().trySaveOverrideField("setup", "Prone");
             t.save().trySaveIfChanged();
             t.failing.clear();
             t.save().autosaveTick();
         }},
        {"edit changed on another device",
         [](EditSafety &t) {
             // The failed write leaves "Jazz" unsaved in the store. "Rock" is then put straight
             // into the vault, as another device would do, so the refresh meets two values for one
             // field.
             t.failing["upsertOverride"] = "disk I/O error";
             t.save().trySaveOverrideField("music", "Jazz");
             t.failing.clear();
             db::ProcedureOverride other = t.stored();
             other.music = "Rock";
             db::upsertOverride("tka", "dr_a", other);
             t.services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
         }},
        {"record of another account",
         [](EditSafety &t) {
             // patchOverride changes the shown card without writing it. The account is replaced
             // before the save, so the save finds an edit that belongs to somebody other than the
             // user now signed in.
             t.save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
             t.services->store.set([](StoreState &s) { s.authUser = makeRec(AuthUser{kOtherUser, "b@c.d", "B", {}}); });
             t.save().trySaveIfChanged();
         }},
        {"leaving with a failing write",
         [](EditSafety &t) {
             // The failure is set between the edit and the leave, so the write made on leaving
             // cannot land and the epoch rises with work still unsaved. The flow does not clear
             // the failure; the loop does.
             t.save().patchOverride({{"postop", QJsonObject{{"dvt", "Heparin"}}}});
             t.failing["upsertOverride"] = "disk I/O error";
             t.save().leaveVault();
             t.services->card.bumpVaultEpoch();
         }},
        {"undo refused", [](EditSafety &t) {
             // The edit is recorded for undo while the card still exists. Marking the card removed
             // afterwards leaves an entry that can be asked for but is then refused.
             t.save().saveOverrideField("gown_size", "L");
             t.services->card.markRemoved("tka", QStringLiteral("dr_a"));
             t.services->undo.undo();
         }},
    };
    for (const auto &[what, flow] : flows) {
        reopen();
        const int before = sets;
        // The listener's own set calls it again, but that nested change leaves undoNotice alone,
        // so the recursion ends after one level. The counter gives sidebarSearch a new text on
        // each round, so the set really changes the state.
        stop = services->store.subscribe([&](const StoreState &next, const StoreState &previous) {
            if (next.undoNotice != previous.undoNotice)
                services->store.set([&](StoreState &s) { s.sidebarSearch = QString::number(++sets); });
        });
        flow(*this);
        // The counter runs on over all flows, so it is compared with its value from before this
        // one. Without this check a flow that posted nothing would pass while testing nothing.
        EXPECT_GT(sets, before) << what << ": the flow posted a notice";
        failing.clear();
    }
    // The listener holds a reference to the local counter, so it is taken off before the counter
    // goes out of scope.
    stop();
}

TEST_F(EditSafety, TheFormsWidgetsCallNeverThrowAndShowTheFailure)
{
    // The guard is set on the vault and not through scope.applyReadOnly, so the refusal has to
    // come up from the write itself and be turned into a result on its way to the widget.
    db::setScopeReadOnly(true);
    const QString refused = "Couldn't save: " + db::READ_ONLY_MESSAGE;
    struct Case {
        const char *what;
        std::function<ActionResult(EditSafety &)> call;
    };
    const std::vector<Case> cases = {
        {"override field", [](EditSafety &t) { return t.save().trySaveOverrideField("setup", "Prone"); }},
        {"explicit save",
         [](EditSafety &t) {
             t.save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
             return t.save().trySaveIfChanged();
         }},
        {"shared field", [](EditSafety &t) { return t.save().trySaveSharedField("overview", "Knee"); }},
        {"other surgeon", [](EditSafety &t) { return t.save().trySaveOverrideForSurgeon("dr_b", {{"music", "Jazz"}}); }},
        {"other procedure", [](EditSafety &t) { return t.save().tryUpsertSharedContentFor("uka", {{"overview", "x"}}); }},
    };
    for (const Case &c : cases) {
        // All cases expect the same text, so a notice left by the case before would hide a call
        // that posted none.
        services->store.set([](StoreState &s) { s.undoNotice = nullptr; });
        ActionResult r;
        EXPECT_NO_THROW(r = c.call(*this)) << c.what;
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error.value_or(QString()), db::READ_ONLY_MESSAGE) << c.what;
        EXPECT_EQ(notice(), refused) << c.what;
    }
    // The vault is still read-only here, yet the answer names the field: names are checked before
    // a write is tried. The result carries the bare reason and the notice puts "Couldn't save: "
    // in front of it.
    const ActionResult unknown = save().trySaveOverrideField("no_such_field", "x");
    EXPECT_EQ(unknown.error.value_or(QString()), "\"no_such_field\" is not a field of this card.");
    EXPECT_EQ(notice(), "Couldn't save: \"no_such_field\" is not a field of this card.");

    db::setScopeReadOnly(false);
    // With the guard lifted the same form reports success in both parts of its result: no error,
    // and a value of true.
    const ActionResult fine = save().trySaveOverrideField("music", "Jazz");
    EXPECT_TRUE(fine.ok());
    EXPECT_TRUE(fine.value);
}

TEST_F(EditSafety, AWriteTheVaultRefusesIsAnsweredWithTheNoticeAndKeptForTheNextSave)
{
    // The store still takes the card for writable (the workspace went offline after its check); the
    // vault's own guard refuses.
    struct Case {
        const char *what;
        std::function<bool(EditSafety &)> call;
        // Looks in the store: the edit is still held there and marked as unsaved.
        std::function<bool(EditSafety &)> kept;
        // Looks in the vault, past the store. The value_or in the cases turns a missing row into
        // an empty one, so "no row yet" reads as not written.
        std::function<bool()> written;
    };
    // The cases have different marks for unsaved work: card fields raise isDirty, while an unsent
    // shared edit is asked for with sharedUnsentOnOpenCard(). A change to how edits are kept must
    // hold for both.
    const std::vector<Case> cases = {
        {"card field", [](EditSafety &t) { return t.save().saveOverrideField("setup", "Prone"); },
         [](EditSafety &t) { return t.state().isDirty && t.state().override->setup == "Prone"; },
         [] { return db::getOverride("tka", "dr_a").value_or(db::ProcedureOverride{}).setup == "Prone"; }},
        {"shared field", [](EditSafety &t) { return t.save().saveSharedField("overview", "Knee"); },
         [](EditSafety &t) { return t.save().sharedUnsentOnOpenCard(); },
         [] { return db::getSharedContent("tka").value_or(db::SharedContent{}).overview == "Knee"; }},
        {"explicit save",
         [](EditSafety &t) {
             t.save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
             return t.save().saveIfChanged();
         },
         [](EditSafety &t) { return t.state().isDirty; },
         [] { return db::getOverride("tka", "dr_a").value_or(db::ProcedureOverride{}).postop.value("dvt") == "Aspirin"; }},
    };
    for (const Case &c : cases) {
        reopen();
        // Switched on after the card has been opened, so that the edit is what meets the guard and
        // not the opening.
        db::setScopeReadOnly(true);
        services->store.set([](StoreState &s) { s.undoNotice = nullptr; });
        // Starts as true, so a call that threw before giving an answer would fail the check for
        // false as well.
        bool answer = true;
        EXPECT_NO_THROW(answer = c.call(*this)) << c.what;
        EXPECT_FALSE(answer) << c.what;
        EXPECT_EQ(notice(), "Couldn't save: " + db::READ_ONLY_MESSAGE) << c.what;
        EXPECT_TRUE(c.kept(*this)) << c.what << ": the edit stays for the next save";
        EXPECT_FALSE(c.written()) << c.what;

        db::setScopeReadOnly(false);
        // No new edit is made here. One saveIfChanged() has to pick up whatever was kept, and the
        // shared case shows that it covers shared content as well as the card's own row.
        EXPECT_TRUE(save().saveIfChanged()) << c.what;
        EXPECT_TRUE(c.written()) << c.what;
        EXPECT_FALSE(save().hasUnsavedWork()) << c.what;
    }
}

TEST_F(EditSafety, AnUndoTheVaultRefusesFailsAndKeepsItsEntry)
{
    struct Case {
        const char *what;
        std::function<void(EditSafety &)> edit;
    };
    // The lambdas return nothing because the ASSERT macros need a void function. A failed ASSERT
    // leaves the lambda and not the test, so the loop still goes on with the undo.
    const std::vector<Case> cases = {
        {"card field", [](EditSafety &t) { ASSERT_TRUE(t.save().saveOverrideField("music", "Jazz")); }},
        {"shared field", [](EditSafety &t) { ASSERT_TRUE(t.save().saveSharedField("anatomy", "Medial")); }},
        {"implant deleted",
         [](EditSafety &t) {
             // The implant is added first so that the delete has something to remove. The delete
             // is the newest change, and so the one that undo takes first.
             const auto id = t.services->list.addImplant({{"implant_name", "Plate"}});
             ASSERT_TRUE(id);
             ASSERT_TRUE(t.services->list.deleteImplant(*id));
         }},
        {"instrument deleted",
         [](EditSafety &t) {
             ASSERT_TRUE(t.services->list.addInstrument("Saw"));
             ASSERT_TRUE(t.services->list.deleteInstrumentNamed("Saw", true));
         }},
    };
    for (const Case &c : cases) {
        reopen();
        c.edit(*this);
        // Counted after the edit instead of taken as 1, since the list cases make two changes
        // before the undo. What matters is that a refused undo leaves the number as it was.
        const auto entries = services->history().undoStack().size();
        db::setScopeReadOnly(true);
        EXPECT_NO_THROW(services->undo.undo()) << c.what;
        db::setScopeReadOnly(false);
        EXPECT_EQ(notice(), "Could not undo: " + db::READ_ONLY_MESSAGE) << c.what;
        EXPECT_EQ(services->history().undoStack().size(), entries) << c.what;
        EXPECT_TRUE(services->history().redoStack().empty()) << c.what;
        // The same entry is tried again with the guard lifted. This shows that it was kept in a
        // usable form, not just that the stack has the right length.
        services->undo.undo();
        EXPECT_TRUE(notice().startsWith("Undone: ")) << c.what << ": " << notice().toStdString();
    }

    // A list undo the store itself refuses (a vault switch under way) fails the same way.
    reopen();
    ASSERT_TRUE(services->list.addInstrument("Rasp"));
    // This time the vault would accept the write and the store's own flag refuses it, which is why
    // the notice carries the store's words and not those of the vault.
    services->store.set([](StoreState &s) { s.scopeSwitching = true; });
    services->undo.undo();
    EXPECT_EQ(notice(), "Could not undo: Switching vaults, so this edit was not saved. Try again in a moment.");
    EXPECT_EQ(services->history().undoStack().size(), 1u);
    // The instrument is still the last one in the vault, so the refused undo did not remove it
    // before failing.
    EXPECT_EQ(db::getInstrumentsForProcedure("tka", "dr_a").last().name, "Rasp");
    services->store.set([](StoreState &s) { s.scopeSwitching = false; });
}

TEST_F(EditSafety, ASignInLeavesTheVaultWithTheEditWrittenToItsOwnCardAndAccount)
{
    // Held in the store only; the write that the checks below find is the one made by leaving the
    // vault.
    save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    // The session of the next account is applied before the vault is left.
    services->store.set([](StoreState &s) { s.authUser = makeRec(AuthUser{kOtherUser, "b@c.d", "B", {}}); });
    // By now authUser names the next account. The leave has to go by the account the edit was made
    // under; going by the current user would push the row under the wrong id or drop it.
    save().leaveVault({false});
    EXPECT_EQ(stored().postop, (QJsonObject{{"dvt", "Aspirin"}}));
    EXPECT_EQ(notice(), "") << "nothing was lost";
    const auto rows = queued("procedure_overrides");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].userId, bc::test::kUser) << "pushed as the account that made the edit";
    // The leave has already written everything, so the rise that follows finds no unsaved work and
    // has nothing to report.
    services->card.bumpVaultEpoch();
    EXPECT_EQ(notice(), "");
}

TEST_F(EditSafety, ColumnsWhosePushFailedArePushedAgain)
{
    struct Case {
        const char *what;
        std::function<void(EditSafety &)> retry;
    };
    const std::vector<Case> cases = {
        {"next debounce of another card",
         [](EditSafety &t) {
             // The shared edit starts a debounce of its own. When that runs out after 1500 ms on
             // the test clock, the card's columns that failed earlier have to go along, although
             // nobody has touched the card since.
             ASSERT_TRUE(t.save().saveSharedField("overview", "Knee"));
             t.clock.advance(1500);
         }},
        {"explicit save", [](EditSafety &t) { t.save().saveIfChanged(); }},
        {"leaving read-only", [](EditSafety &t) { t.services->scope.applyReadOnly(false); }},
    };
    for (const Case &c : cases) {
        reopen();
        // The save writes the row to the vault at once and leaves the push to the debounce. That
        // gap lets the test put the guard up between the two.
        ASSERT_TRUE(save().saveOverrideField("setup", "Supine")) << c.what;
        services->scope.applyReadOnly(true);
        clock.advance(1500); // the push cannot be queued
        EXPECT_TRUE(queued("procedure_overrides").isEmpty()) << c.what;
        // Lifting the guard through applyReadOnly(false) is itself the retry of the third case, so
        // that case must get there with the guard still on. The others lift it on the vault alone,
        // which lets the columns wait for their own retry.
        if (std::string(c.what) != "leaving read-only")
            db::setScopeReadOnly(false);
        EXPECT_TRUE(save().hasPendingLocalChange(kOverrideKey)) << c.what << ": the pull leaves the card alone";
        c.retry(*this);
        const auto rows = queued("procedure_overrides");
        ASSERT_EQ(rows.size(), 1) << c.what;
        // The queued row still names the one column that failed, so a failed push keeps the list
        // of columns and does not fall back to sending the whole card.
        EXPECT_EQ(strings(payload(rows[0]).value("columns")), QStringList({"setup"})) << c.what;
        EXPECT_FALSE(save().hasPendingLocalChange(kOverrideKey)) << c.what << ": pulls reach the card again";
        // Two of the cases lifted the guard on the vault alone, so the store's flag is put back
        // here before the next round.
        services->scope.applyReadOnly(false);
    }

    // A vault switch with columns still unsent says so.
    reopen();
    ASSERT_TRUE(save().saveOverrideField("setup", "Prone"));
    // The guard is put up and taken down on the vault directly, so nothing pushes again in between
    // and "setup" is still unsent when the epoch rises.
    db::setScopeReadOnly(true);
    clock.advance(1500);
    db::setScopeReadOnly(false);
    bc::test::LogCapture log;
    services->card.bumpVaultEpoch();
    EXPECT_TRUE(log.contains("[Bramblecrest] override_tka_dr_a not pushed: the vault changed while it was saving."));
    EXPECT_TRUE(state().undoNotice && state().undoNotice->error);
    // The unsent mark goes with the old vault. If it stayed, pulls in the new vault would keep
    // skipping a card with the same key.
    EXPECT_FALSE(save().hasPendingLocalChange(kOverrideKey));
}

TEST_F(EditSafety, AnUnsentSharedEditIsWrittenWhenTheUserNavigatesAway)
{
    failing["upsertSharedContent"] = "disk I/O error";
    // A disk error comes out of saveSharedField as an exception, whereas a refusal by the
    // read-only guard makes it answer false. The edit is kept in both cases.
    EXPECT_THROW(save().saveSharedField("overview", "Knee replacement"), bc::Error);
    failing.clear();
    // Opening another card leaves this one, and leaving writes what is unsent. The failure was
    // cleared just before, so this second attempt gets through.
    open("uka", "dr_a");
    ASSERT_TRUE(db::getSharedContent("tka"));
    EXPECT_EQ(db::getSharedContent("tka")->overview, "Knee replacement");
    // The text is still that of the first failure. Nothing was lost in the end, so the leave must
    // not post a second notice over it.
    EXPECT_EQ(notice(), "Couldn't save: disk I/O error") << "no unsaved-elsewhere report follows";
    clock.advance(1500);
    EXPECT_EQ(queued("procedure_shared").size(), 1);
}

TEST_F(EditSafety, AWriteThatFailsWhileLeavingACardStaysWithThatCard)
{
    // Round one stays on the other card, so the kept edit must be written to a card that is not
    // open. Round two returns first, so the kept edit must win over the row read from the vault.
    for (const bool comeBack : {false, true}) {
        reopen();
        // The rounds use different values, so the second cannot pass on a row that the first one
        // wrote.
        const QJsonObject typed{{"dvt", comeBack ? "Heparin" : "Aspirin"}};
        const QJsonObject before = stored().postop;
        save().patchOverride({{"postop", typed}});
        // Set after the edit and before the switch, so the write made on leaving is the one that
        // fails.
        failing["upsertOverride"] = "disk I/O error";
        open("uka", "dr_a");
        EXPECT_EQ(stored().postop, before) << comeBack;
        EXPECT_TRUE(save().hasUnsavedOrWriting()) << comeBack << ": the close guard sees the edit";
        failing.clear();
        if (comeBack) {
            open("tka", "dr_a");
            EXPECT_EQ(state().override->postop, typed) << "shown again, still unsaved";
            EXPECT_TRUE(state().isDirty);
        }
        // One tick writes the kept edit wherever it belongs. In round one "uka" is open while the
        // edit goes to "tka", which is why the target is read back by its full key and "uka" is
        // checked for a stray row.
        EXPECT_TRUE(save().autosaveTick()) << comeBack;
        EXPECT_EQ(stored("tka", "dr_a").postop, typed) << comeBack;
        EXPECT_FALSE(db::getOverride("uka", "dr_a")) << comeBack << ": never written to the card now open";
        EXPECT_FALSE(save().hasUnsavedOrWriting()) << comeBack;
        EXPECT_NE(notice(), "An unsaved edit on another card could not be saved.") << comeBack;
    }
}

TEST_F(EditSafety, AReadStartedByAListenerWhileAnEditIsShownKeepsTheEdit)
{
    // A listener that re-reads the card whenever it changes (as a pull or a screen might).
    bool reading = false;
    // The refresh may set the store and so call this listener again. The flag makes that nested
    // call return at once; without it a refresh could start another without end.
    auto stop = services->store.subscribe([&](const StoreState &next, const StoreState &previous) {
        if (reading || (next.override == previous.override && next.sharedContent == previous.sharedContent))
            return;
        reading = true;
        services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
        reading = false;
    });
    // The new value is shown before it is written, so the listener reads the vault while it still
    // has no row for this card. That empty answer must give way to the edit, or the save would go
    // on with nothing in its hands.
    ASSERT_TRUE(save().saveOverrideField("setup", "Prone"));
    ASSERT_TRUE(state().override) << "the read found no row yet and must not have cleared the one shown";
    EXPECT_EQ(state().override->setup, "Prone");
    EXPECT_EQ(stored().setup, "Prone");
    ASSERT_TRUE(save().saveSharedField("overview", "Knee"));
    ASSERT_TRUE(state().sharedContent);
    EXPECT_EQ(state().sharedContent->overview, "Knee");
    // The listener refers to a local flag, so it has to be gone before the test returns.
    stop();
}

TEST_F(EditSafety, ARefusedUndoOrRedoSaysWhyAndKeepsItsEntry)
{
    // Gives one undo entry to follow: the refused undo leaves the stacks at 1 and 0, the accepted
    // one moves the entry to redo, and the refused redo leaves it there.
    ASSERT_TRUE(save().saveOverrideField("setup", "Supine"));
    services->store.set([](StoreState &s) { s.scopeSwitching = true; });
    services->undo.undo();
    EXPECT_EQ(notice(), "Could not undo: Switching vaults, so this edit was not saved. Try again in a moment.");
    EXPECT_EQ(services->history().undoStack().size(), 1u);
    EXPECT_TRUE(services->history().redoStack().empty());
    EXPECT_EQ(stored().setup, "Supine");

    services->store.set([](StoreState &s) { s.scopeSwitching = false; });
    services->undo.undo();
    EXPECT_EQ(notice(), "Undone: Edit setup");
    // Marked as removed between the undo and the redo, so the redo fails for a reason that did not
    // exist when the edit was made.
    services->card.markRemoved("tka", QStringLiteral("dr_a"));
    services->undo.redo();
    EXPECT_EQ(notice(), "Could not redo: This card was removed on another device, so this edit was not saved.");
    EXPECT_EQ(services->history().redoStack().size(), 1u);
    // Empty is the value from before the edit. The refused redo must not have put "Supine" back on
    // a removed card.
    EXPECT_EQ(stored().setup, "");
}

TEST_F(EditSafety, AnEpochRiseStartsAFreshSession)
{
    ASSERT_TRUE(save().saveOverrideField("setup", "Supine"));
    // Marks a whole procedure, without a surgeon. Such marks belong to the session, and the rise
    // has to drop them together with the undo history.
    services->card.markRemoved("uka");
    ASSERT_EQ(services->history().undoStack().size(), 1u);
    // Taken before the rise, so the check can ask for exactly one step; a second rise would end
    // the new session as soon as it began.
    const int epoch = services->epoch();
    services->card.bumpVaultEpoch();
    EXPECT_EQ(services->epoch(), epoch + 1);
    EXPECT_TRUE(services->history().undoStack().empty()) << "no undo reaches into the vault left";
    EXPECT_FALSE(services->card.isRemovedElsewhere("stars", "uka", std::nullopt));
    services->undo.undo();
    EXPECT_EQ(notice(), "Nothing to undo here");
}

TEST_F(EditSafety, StartingAnOrSessionSavesFirst)
{
    // Shown but unsaved. Starting the session has to write it first, because once the mode is "or"
    // saveIfChanged() refuses and the edit would have to wait until the session ends.
    save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    services->orSession.startORSession();
    EXPECT_EQ(stored().postop, (QJsonObject{{"dvt", "Aspirin"}}));
    EXPECT_EQ(state().mode, "or");
    // The test clock moves when it is advanced, so the start time can be compared exactly.
    EXPECT_EQ(state().sessionStartedAt, clock.nowMs());
    EXPECT_FALSE(save().saveIfChanged()) << "no save in OR mode";

    services->orSession.setTxaUsed(true);
    // With TXA marked as used and the first dose toggled on, the data reads true, true, false. It
    // lives in the store alone for the length of the session.
    services->orSession.toggleTxaDose("preDose");
    EXPECT_EQ(state().txaData, (TxaData{true, true, false}));
    EXPECT_FALSE(stored().txa_used) << "nothing is written in OR mode";
    services->orSession.endORSession();
    // Ending the session takes the TXA data from the stored card again. That row was not touched
    // in OR mode, so what was ticked during the session is gone.
    EXPECT_EQ(state().mode, "study");
    EXPECT_EQ(state().txaData, TxaData{}) << "read back from the card";

    // A save that fails does not keep the session from starting.
    save().patchOverride({{"postop", QJsonObject{{"dvt", "Heparin"}}}});
    failing["upsertOverride"] = "disk I/O error";
    bc::test::LogCapture log;
    services->orSession.startORSession();
    // The failed save is logged and not thrown, so a full or broken disk cannot keep the user out
    // of OR mode.
    EXPECT_TRUE(log.contains("[Bramblecrest] save before OR Mode failed: disk I/O error"));
    EXPECT_EQ(state().mode, "or");
}

TEST_F(EditSafety, DeviceStoreBacksTheSyncSwitchAndFavourites)
{
    // The switch: stored on the device, read back by the next start.
    bc::test::CallLog calls;
    bc::test::FakeChangeFeed feeds;
    bc::test::FakeOutbox outbox;
    outbox.storesEntries = true;
    // Both fakes write to one journal, so the order of calls across the feed and the outbox can be
    // checked as a single list.
    feeds.journal = outbox.journal = &calls;
    services->ports.feeds = &feeds;
    services->ports.outbox = &outbox;
    // Set by hand, so that turning the switch off has something to clear.
    services->store.set([](StoreState &s) { s.realtimeLive = true; });
    EXPECT_FALSE(services->scope.setCloudSyncEnabled(false));
    EXPECT_EQ(localStorage().getItem("bramblecrest_cloud_sync_enabled"), QStringLiteral("false"));
    EXPECT_FALSE(state().cloudSyncEnabled);
    EXPECT_FALSE(state().realtimeLive);
    restart();
    EXPECT_FALSE(state().cloudSyncEnabled) << "read from the device, not fixed";
    // The fakes are set again on the restarted services before the switch goes on, so that what it
    // calls still lands in the same journal.
    services->ports.feeds = &feeds;
    services->ports.outbox = &outbox;
    EXPECT_TRUE(services->scope.setCloudSyncEnabled(true));
    // The journal has not been emptied since the fakes were wired, so this list spans both turns
    // of the switch. The queue is drained last, after the feed has been started.
    EXPECT_EQ(calls.take(), QStringList({"stopPersonalRealtime", "startPersonalRealtime:" + bc::test::kUser, "drainSoon"}));

    // The read-only guard.
    services->scope.applyReadOnly(true);
    // One call has to move two flags, the vault's own guard and the copy in the state. Elsewhere
    // in these tests they are set apart on purpose.
    EXPECT_TRUE(db::isScopeReadOnly());
    EXPECT_TRUE(state().scopeReadOnly);
    services->scope.applyReadOnly(false);
    EXPECT_FALSE(db::isScopeReadOnly());

    // Favourites go to the device's preferences of the account, and come back for it only.
    services->nav.toggleFavorite("uka", QStringLiteral("dr_b"));
    // The restart drops what was in memory, so the favourite found afterwards must have come from
    // the device.
    restart();
    services->nav.loadFavorites();
    ASSERT_EQ(state().favorites->size(), 1u);
    EXPECT_EQ(*state().favorites->front(), (FavoriteRef{"uka", QStringLiteral("dr_b")}));
    services->store.set([](StoreState &s) { s.authUser = makeRec(AuthUser{kOtherUser, "b@c.d", "B", {}}); });
    // Loading for an account without favourites has to replace the list with an empty one; leaving
    // the old list in place would show one user the favourites of another.
    services->nav.loadFavorites();
    EXPECT_TRUE(state().favorites->empty()) << "another account does not see them";
}
