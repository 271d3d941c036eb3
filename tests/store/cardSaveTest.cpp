// The card save pipeline on a real vault with the fake clock: edits shown and written at once, one
// debounced outbox push per card, explicit saves pushing at once, failed writes kept and retried,
// the vault epoch dropping deferred pushes, the pull's pending-change test, undo of field edits,
// shared-content edits, and leaving the vault with unsaved edits.
#include "cardFixture.h"

#include "db/query.h"
#include "db/vaultCrypto.h"
#include "store/keys.h"

using bc::test::kOverrideKey;

using namespace bc;
using namespace bc::store;
using bc::test::CardStoreTest;

namespace {


// Runs edits through the save pipeline of an open card and checks its stations: the state, the
// vault row, the outbox row and the notice. An edit changes state and vault at once, and its
// columns reach the outbox after 1500 ms; patchOverride changes the state alone until a save.
// Tests move an edit along by advancing the fake clock, by an explicit save, or by leaving the
// card or the vault. Faults come from the failing map or a read-only scope, and are lifted to let
// a retry through. The edit helper acts as a screen that catches a failed write and reports it.
class CardSave : public bc::test::OpenCardStoreTest {
protected:
    // Edits as a card screen makes them: a failure is reported with "Couldn't save".
    bool edit(const QString &field, const QJsonValue &value)
    {
        try {
            // A refused edit returns false here, while a failed write throws; both end as false
            // for the caller, and the throw is turned into the notice first.
            return save().saveOverrideField(field, value);
        } catch (const std::exception &e) {
            services->card.reportSaveError(e);
            return false;
        }
    }
};

} // namespace

TEST_F(CardSave, ABurstOfEditsGivesOnePushFifteenHundredMsAfterTheLastEdit)
{
    // Four edits 400 ms apart put the music edit at 1600 ms after the first. A wait that did not
    // restart with each edit would have pushed at 1500, so an empty outbox at 1600 + 1499 shows
    // the restart.
    for (const char *text : {"S", "Su", "Sup", "Supine"}) {
        ASSERT_TRUE(edit("setup", QString::fromLatin1(text)));
        EXPECT_EQ(state().override->setup, QString::fromLatin1(text)) << "shown at once";
        EXPECT_EQ(stored().setup, QString::fromLatin1(text)) << "written at once";
        clock.advance(400);
    }
    ASSERT_TRUE(edit("music", "Jazz"));
    EXPECT_TRUE(save().hasPendingLocalChange(kOverrideKey));

    clock.advance(1499);
    EXPECT_TRUE(queued("procedure_overrides").isEmpty()) << "still within the debounce of the last edit";
    clock.advance(1);
    const auto rows = queued("procedure_overrides");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].dedupeKey, kOverrideKey);
    EXPECT_EQ(rows[0].userId, bc::test::kUser);
    const QJsonObject p = payload(rows[0]);
    EXPECT_EQ(p.value("procedureId").toString(), "tka");
    EXPECT_EQ(p.value("surgeonId").toString(), "dr_a");
    // One push carries the columns of both fields in the order they were edited, with the values
    // of the last edit, not those of S or Su.
    EXPECT_EQ(strings(p.value("columns")), QStringList({"setup", "music"}));
    EXPECT_EQ(p.value("fields").toObject().value("setup").toString(), "Supine");
    EXPECT_FALSE(p.contains("postopBoxes"));

    EXPECT_FALSE(save().hasPendingLocalChange(kOverrideKey)) << "queued now: the outbox itself holds the change";
    clock.advance(10'000);
    EXPECT_EQ(queued("procedure_overrides").size(), 1);
    EXPECT_TRUE(state().lastSaved);
    EXPECT_FALSE(state().isDirty);
}

TEST_F(CardSave, AnExplicitSavePushesAtOnce)
{
    ASSERT_TRUE(edit("setup", "Lateral"));
    // The result tells whether something had to be written. It is false here, yet the call still
    // runs the waiting push without the clock moving.
    EXPECT_FALSE(save().saveIfChanged()) << "nothing unsaved: the edit was written already";
    ASSERT_EQ(queued("procedure_overrides").size(), 1) << "the pending push ran without waiting";
    EXPECT_EQ(strings(payload(queued("procedure_overrides")[0]).value("columns")), QStringList({"setup"}));

    // Typing into the post-op grid is written only by the save, and pushed with it.
    save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    // patchOverride marks the card dirty and leaves the vault as it was, unlike an edit through
    // saveOverrideField.
    EXPECT_TRUE(state().isDirty);
    EXPECT_TRUE(stored().postop.isEmpty());
    EXPECT_TRUE(save().hasUnsavedOrWriting());
    EXPECT_TRUE(save().saveIfChanged());
    EXPECT_FALSE(state().isDirty);
    EXPECT_EQ(stored().postop, (QJsonObject{{"dvt", "Aspirin"}}));
    const auto rows = queued("procedure_overrides");
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject p = payload(rows[0]);
    // The first row still waits under the same dedupe key, so the new push is merged into it:
    // setup joined by postop gives two columns in one row.
    EXPECT_EQ(strings(p.value("columns")), QStringList({"setup", "postop"})) << "merged with the row still queued";
    EXPECT_EQ(strings(p.value("postopBoxes")), QStringList({"dvt"}));
    clock.advance(5000);
    EXPECT_EQ(queued("procedure_overrides").size(), 1);
}

TEST_F(CardSave, SaveInOrModeOrWhileSwitchingWritesNothing)
{
    save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    services->store.set([](StoreState &s) { s.mode = "or"; });
    EXPECT_FALSE(save().saveIfChanged());
    // The mode goes back to study, so that scopeSwitching alone blocks the second save.
    services->store.set([](StoreState &s) {
        s.mode = "study";
        s.scopeSwitching = true;
    });
    EXPECT_FALSE(save().saveIfChanged());
    EXPECT_TRUE(stored().postop.isEmpty());
    EXPECT_TRUE(state().isDirty);
}

TEST_F(CardSave, AFailedWriteStaysVisibleIsRetriedByTheNextSaveAndReported)
{
    // The vault refuses writes (a workspace gone offline): the real guard of the repositories.
    db::setScopeReadOnly(true);
    // The write throws, and edit catches and reports it. The value stays in the state and recorded
    // as unsaved, so a later save can repeat it.
    EXPECT_FALSE(edit("setup", "Prone"));
    EXPECT_EQ(notice(), "Couldn't save: " + db::READ_ONLY_MESSAGE);
    EXPECT_TRUE(state().undoNotice->error);
    EXPECT_EQ(state().override->setup, "Prone") << "the typed value stays visible";
    EXPECT_TRUE(state().isDirty);
    EXPECT_TRUE(save().hasUnsavedOrWriting());
    EXPECT_EQ(stored().setup, "");
    clock.advance(5000);
    EXPECT_TRUE(queued("procedure_overrides").isEmpty()) << "nothing is pushed for an edit that was not written";

    // Still refused: the save says so itself and answers false; the edit stays recorded.
    services->store.set([](StoreState &s) { s.undoNotice = nullptr; });
    // The notice was cleared above, so the text checked next must come from this call.
    // saveIfChanged reports the failure itself and returns false, where saveOverrideField throws.
    EXPECT_FALSE(save().saveIfChanged());
    EXPECT_EQ(notice(), "Couldn't save: " + db::READ_ONLY_MESSAGE);
    EXPECT_TRUE(state().isDirty);

    db::setScopeReadOnly(false);
    // No new edit is needed: the save takes the recorded field, writes it, and pushes it at once.
    EXPECT_TRUE(save().saveIfChanged());
    EXPECT_EQ(stored().setup, "Prone");
    EXPECT_FALSE(state().isDirty);
    EXPECT_FALSE(save().hasUnsavedOrWriting());
    const auto rows = queued("procedure_overrides");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(strings(payload(rows[0]).value("columns")), QStringList({"setup"}));
}

TEST_F(CardSave, TheNextEditCarriesAndTheAutosaveTickWritesFailedFields)
{
    failing["upsertOverride"] = "disk I/O error";
    EXPECT_FALSE(edit("glove_size", "7.5"));
    EXPECT_EQ(notice(), "Couldn't save: disk I/O error");
    failing.clear();

    // The next edit of another field carries the failed one with it.
    ASSERT_TRUE(edit("music", "Jazz"));
    // The failed glove_size is written together with music, so the dirty flag can fall.
    EXPECT_EQ(stored().glove_size, "7.5");
    EXPECT_FALSE(state().isDirty);

    failing["upsertOverride"] = "disk I/O error";
    EXPECT_FALSE(edit("gown_size", "L"));
    failing.clear();
    {
        bc::test::LogCapture log;
        // True means that something was there to save, not that it was written: the tick further
        // down also returns true with the disk full.
        EXPECT_TRUE(services->save.autosaveTick());
        EXPECT_FALSE(log.contains("autosave failed"));
    }
    EXPECT_EQ(stored().gown_size, "L");
    EXPECT_FALSE(services->save.autosaveTick()) << "nothing left to save";

    failing["upsertOverride"] = "disk full";
    EXPECT_FALSE(edit("music", "Rock"));
    bc::test::LogCapture log;
    EXPECT_TRUE(services->save.autosaveTick());
    EXPECT_TRUE(log.contains("[Bramblecrest] autosave failed: disk full"));
    EXPECT_TRUE(state().isDirty);
}

TEST_F(CardSave, ColumnsWhosePushCouldNotBeQueuedGoWithTheNextPush)
{
    ASSERT_TRUE(edit("setup", "Supine"));
    // The setup text is already in the vault; read-only mode now blocks the queueing that comes
    // due at 1500 ms.
    db::setScopeReadOnly(true);
    {
        bc::test::LogCapture log;
        clock.advance(1500);
        EXPECT_TRUE(log.contains("[Bramblecrest] push override_tka_dr_a failed: " + db::READ_ONLY_MESSAGE));
    }
    db::setScopeReadOnly(false);
    // The columns of the failed push stay recorded. If they were lost, a pull could overwrite
    // setup, and the next push would name music alone.
    EXPECT_TRUE(save().hasPendingLocalChange(kOverrideKey)) << "the pull still leaves the card alone";
    ASSERT_TRUE(edit("music", "Jazz"));
    clock.advance(1500);
    const auto rows = queued("procedure_overrides");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(strings(payload(rows[0]).value("columns")), QStringList({"setup", "music"}));
}

TEST_F(CardSave, AnEpochRiseDropsAPendingPushWithItsLogLine)
{
    ASSERT_TRUE(edit("setup", "Supine"));
    EXPECT_TRUE(save().hasPendingLocalChange(kOverrideKey));
    bc::test::LogCapture log;
    // Raising the epoch drops the waiting push with its columns, so a push made for one vault
    // cannot land in the outbox of the next.
    services->card.bumpVaultEpoch();
    EXPECT_TRUE(log.contains("[Bramblecrest] override_tka_dr_a not pushed: the vault changed while it was saving."));
    EXPECT_FALSE(save().hasPendingLocalChange(kOverrideKey));
    clock.advance(10'000);
    EXPECT_TRUE(queued("procedure_overrides").isEmpty());
    EXPECT_EQ(stored().setup, "Supine") << "the vault write itself was done before the vault was left";
}

TEST_F(CardSave, EditsAreRefusedWithTheirTextsAndNothingIsWritten)
{
    struct Case {
        const char *what;
        std::function<void(CardSave &)> arrange;
        QString text;
    };
    const QString loading = "This card hasn't finished loading, so this edit was not saved. Try again in a moment.";
    const std::vector<Case> cases = {
        {"switching vaults", [](CardSave &t) { t.services->store.set([](StoreState &s) { s.scopeSwitching = true; }); },
         "Switching vaults, so this edit was not saved. Try again in a moment."},
        {"copy switch in force", [](CardSave &t) { t.services->store.set([](StoreState &s) { s.scopeTransient = true; }); },
         "Switching vaults, so this edit was not saved. Try again in a moment."},
        {"card removed elsewhere", [](CardSave &t) { t.services->card.markRemoved("tka", QStringLiteral("dr_a")); },
         "This card was removed on another device, so this edit was not saved."},
        {"another card selected, not loaded yet",
         [](CardSave &t) { t.services->store.set([](StoreState &s) { s.activeSurgeonId = QStringLiteral("dr_b"); }); },
         loading},
        {"override slice paused",
         [](CardSave &t) {
             t.services->store.set([](StoreState &s) {
                 // The key names the vault, procedure and surgeon of the open card. Its override
                 // is still on screen from the earlier load, yet with the slice marked as paused
                 // it may not be written.
                 s._cardReadFailed = makeRec(CardReadFailure{"stars|tka|dr_a", {CardSlice::Override}, std::nullopt});
             });
         },
         loading},
        {"content of another vault",
         [](CardSave &t) { t.services->store.set([](StoreState &s) { s._contentVault = QStringLiteral("stars_ws_w1"); }); },
         loading},
    };
    for (const Case &c : cases) {
        // Each case gets a new store, so the flag or the mark set by the one before is gone.
        reopen();
        c.arrange(*this);
        bc::test::LogCapture log;
        EXPECT_FALSE(save().saveOverrideField("setup", "Lateral")) << c.what;
        EXPECT_EQ(notice(), c.text) << c.what;
        EXPECT_TRUE(state().undoNotice->error) << c.what;
        EXPECT_TRUE(log.contains("[Bramblecrest] " + c.text)) << c.what;
        EXPECT_EQ(stored().setup, "") << c.what;
        clock.advance(2000);
        EXPECT_TRUE(queued("procedure_overrides").isEmpty()) << c.what;
    }
}

TEST_F(CardSave, APulledValueDoesNotOverwriteAFieldWithAPendingLocalEdit)
{
    // While the push of an edit is pending, the pull is told to leave the card group alone.
    ASSERT_TRUE(edit("setup", "Supine"));
    EXPECT_TRUE(save().hasPendingLocalChange(kOverrideKey));
    // Pending is judged by outbox key, so an edit of dr_a leaves dr_b's card open to the pull.
    EXPECT_FALSE(save().hasPendingLocalChange("procedure_overrides:push:tka__dr_b"));
    // Lets the setup push reach the outbox, so that the typed box is the one local change in the
    // next part.
    clock.advance(1500);

    // A post-op box typed but not saved yet survives a re-read after a pull changed the card; the
    // fields changed elsewhere are taken.
    save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    db::ProcedureOverride pulled = stored();
    pulled.music = "Jazz";
    // The pulled boxes lack dvt and hold wound. Merging goes box by box, so the re-read gives
    // both: wound from the vault, dvt from the typing.
    pulled.postop = QJsonObject{{"wound", "Dry dressing"}};
    db::upsertOverride("tka", "dr_a", pulled);
    const RefreshResult r = services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
    EXPECT_FALSE(r.dropped);
    EXPECT_EQ(state().override->music, "Jazz");
    EXPECT_EQ(state().override->postop, (QJsonObject{{"wound", "Dry dressing"}, {"dvt", "Aspirin"}}));
    EXPECT_TRUE(state().isDirty);

    EXPECT_TRUE(save().saveIfChanged());
    EXPECT_EQ(stored().postop, (QJsonObject{{"wound", "Dry dressing"}, {"dvt", "Aspirin"}}))
        << "the save writes only the typed box over the pulled value";
}

TEST_F(CardSave, AFailedFieldChangedOnAnotherDeviceGivesWayWithANotice)
{
    failing["upsertOverride"] = "disk I/O error";
    EXPECT_FALSE(edit("setup", "Prone"));
    failing.clear();
    db::ProcedureOverride other = stored();
    other.setup = "Lateral (other device)";
    db::upsertOverride("tka", "dr_a", other);
    // The edit started from an empty setup and the vault now holds another text, so the re-read
    // drops Prone in favour of the vault's value. Nothing is left to save, and isDirty falls.
    services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
    EXPECT_EQ(state().override->setup, "Lateral (other device)");
    EXPECT_EQ(notice(), "An unsaved Post-Op edit was not saved: it was changed on another device.");
    EXPECT_FALSE(state().isDirty);
}

TEST_F(CardSave, QuickEditsOfOneFieldMakeOneUndoEntryThatRestoresTheVault)
{
    ASSERT_TRUE(edit("setup", "Supine"));
    clock.advance(5000);
    ASSERT_TRUE(edit("setup", "Supine, bump"));
    clock.advance(1500);
    ASSERT_TRUE(edit("setup", "Supine, bump under hip"));
    // The edits fall at 0, 5000 and 6500 ms. The gap of 5000 starts a new entry; the gap of 1500
    // lies within the 2000 ms window and joins the second.
    ASSERT_EQ(services->history().undoStack().size(), 2u) << "the first edit was more than 2000 ms before the second";
    EXPECT_EQ(services->history().undoStack().back().label, "Edit setup");

    services->undo.undo();
    EXPECT_EQ(notice(), "Undone: Edit setup");
    // The joined entry keeps the value from before its first edit, so one undo skips "Supine,
    // bump" and lands on "Supine".
    EXPECT_EQ(state().override->setup, "Supine");
    EXPECT_EQ(stored().setup, "Supine") << "undo writes through the save pipeline";
    services->undo.redo();
    EXPECT_EQ(stored().setup, "Supine, bump under hip");
    EXPECT_EQ(services->history().undoStack().size(), 2u) << "undo and redo record nothing themselves";

    // An edit of the same card prunes the card's redo entry.
    services->undo.undo();
    ASSERT_EQ(services->history().redoStack().size(), 1u);
    clock.advance(3000);
    ASSERT_TRUE(edit("music", "Jazz"));
    EXPECT_TRUE(services->history().redoStack().empty());
}

TEST_F(CardSave, RestoringAFieldOfACardNoLongerOpenWritesThatCard)
{
    ASSERT_TRUE(edit("draping", "Extremity drape"));
    clock.advance(1500);
    open("tka", "dr_b");
    EXPECT_EQ(notice(), "");
    // The draping entry belongs to dr_a's card, so with dr_b open it is passed over.
    services->undo.undo();
    EXPECT_EQ(notice(), "Nothing to undo here") << "another surgeon's card edits are out of reach";

    // Undo operations of a card that is not open write it straight to the vault and push at once.
    services->save.restoreOverrideField("tka", "dr_a", "draping", "");
    EXPECT_EQ(stored("tka", "dr_a").draping, "");
    EXPECT_FALSE(state().override) << "the open card (without a row) is untouched";
    const auto rows = queued("procedure_overrides");
    // The restore merges with the draping push queued earlier: same key, one row, and the newer
    // empty value.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(payload(rows[0]).value("fields").toObject().value("draping").toString(), "");
    EXPECT_EQ(strings(payload(rows[0]).value("columns")), QStringList({"draping"}));

    services->card.markRemoved("tka", QStringLiteral("dr_a"));
    EXPECT_THROW(services->save.restoreOverrideField("tka", "dr_a", "draping", "Gone"), bc::Error)
        << "the undo fails, so its entry stays";
    EXPECT_EQ(stored("tka", "dr_a").draping, "") << "nothing is written to a card removed elsewhere";
}

TEST_F(CardSave, SharedFieldsAreWrittenPushedAndKeptWhenTheirWriteFails)
{
    ASSERT_TRUE(save().saveSharedField("overview", "Knee replacement"));
    EXPECT_EQ(db::getSharedContent("tka")->overview, "Knee replacement");
    EXPECT_EQ(state().sharedContent->procedure_id, "tka") << "the new row got its procedure on the first write";
    clock.advance(1500);
    auto rows = queued("procedure_shared");
    ASSERT_EQ(rows.size(), 1);
    // The key names the procedure without a surgeon, since the shared row is held per procedure.
    EXPECT_EQ(rows[0].dedupeKey, "procedure_shared:push:tka");
    EXPECT_EQ(strings(payload(rows[0]).value("columns")), QStringList({"overview"}));
    EXPECT_EQ(services->history().undoStack().back().label, "Edit overview");

    failing["upsertSharedContent"] = "disk I/O error";
    EXPECT_THROW(save().saveSharedField("indications", "Arthritis"), bc::Error);
    // saveSharedField sets the notice itself before throwing; the test calls no reporter here.
    EXPECT_EQ(notice(), "Couldn't save: disk I/O error");
    EXPECT_EQ(state().sharedContent->indications, "Arthritis");
    EXPECT_TRUE(save().sharedUnsentOnOpenCard());
    EXPECT_TRUE(save().hasUnsavedOrWriting());
    failing.clear();
    EXPECT_TRUE(save().autosaveTick());
    EXPECT_EQ(db::getSharedContent("tka")->indications, "Arthritis");
    EXPECT_FALSE(save().sharedUnsentOnOpenCard());

    // Refused for a procedure removed elsewhere, with the text naming the procedure only.
    services->card.markRemoved("tka");
    EXPECT_FALSE(save().saveSharedField("anatomy", "Medial"));
    EXPECT_EQ(notice(), "This card was removed on another device, so this edit was not saved.");
}

TEST_F(CardSave, ASharedFieldEncryptedOnThisDeviceIsNotReplacedWithoutTheKey)
{
    db::setVaultKey(bc::test::kUser);
    db::waitForVaultKey();
    const QString sealed = db::encryptText("Trial summary");
    // Raw SQL puts the ciphertext in as it is; the key is then dropped, so that the read on reopen
    // gives the placeholder.
    db::dbExecute("INSERT INTO procedure_shared (procedure_id, evidence_notes) VALUES ('tka', ?)", {sealed});
    db::setVaultKey(QString());
    reopen();
    ASSERT_EQ(state().sharedContent->evidence_notes, db::LOCKED_PLACEHOLDER);

    EXPECT_FALSE(save().saveSharedField("evidence_notes", "Typed without the key"));
    EXPECT_EQ(notice(), "Couldn't save: " + db::SEALED_WRITE_REFUSAL);
    // Read with SQL, because a repository read without the key gives the placeholder and could not
    // show whether the ciphertext survived.
    EXPECT_EQ(db::dbSelect("SELECT evidence_notes FROM procedure_shared").value(0).text("evidence_notes"), sealed);
    EXPECT_EQ(state().sharedContent->evidence_notes, db::LOCKED_PLACEHOLDER) << "the card shows what the vault keeps";
    // Unlike after a disk error, the typed text is not kept for a retry: it leaves the state and
    // the placeholder comes back.
    EXPECT_FALSE(save().hasUnsavedOrWriting()) << "nothing is kept to be tried again";
    EXPECT_TRUE(services->history().undoStack().empty());
    clock.advance(5000);
    EXPECT_TRUE(queued("procedure_shared").isEmpty());
}

TEST_F(CardSave, LeavingTheVaultWritesUnsavedEditsFirst)
{
    // Both values of the option must give the same outcome here: typed boxes written, pushes
    // queued, card closed.
    for (const bool saveDirty : {true, false}) {
        reopen();
        const QString dose = saveDirty ? "Aspirin" : "Heparin";
        save().patchOverride({{"postop", QJsonObject{{"dvt", dose}}}});
        ASSERT_TRUE(edit("setup", "Supine " + dose));
        save().leaveVault({saveDirty});
        EXPECT_EQ(stored().postop, (QJsonObject{{"dvt", dose}})) << saveDirty;
        EXPECT_FALSE(state().contentKey) << saveDirty;
        EXPECT_FALSE(state().isDirty) << saveDirty;
        const auto rows = queued("procedure_overrides");
        ASSERT_EQ(rows.size(), 1) << "pending pushes ran before leaving";
        QStringList columns = strings(payload(rows[0]).value("columns"));
        columns.sort();
        EXPECT_EQ(columns, QStringList({"postop", "setup"}));
        // Runs after leaving, when no push waits any more, so there is nothing to drop and no
        // notice.
        services->card.bumpVaultEpoch();
        EXPECT_EQ(notice(), "") << "nothing was lost";
    }
}

TEST_F(CardSave, EditsThatCannotBeWrittenBeforeLeavingAreAnnounced)
{
    save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    failing["upsertOverride"] = "disk I/O error";
    bc::test::LogCapture log;
    // leaveVault logs the failure and does not throw, and the notice tells the user that the edit
    // was lost.
    save().leaveVault();
    EXPECT_TRUE(log.contains("[Bramblecrest] unsaved edit not saved before leaving: disk I/O error"));
    EXPECT_EQ(notice(), "An unsaved edit on another card could not be saved.");

    // A card that had not finished loading cannot take the edit either.
    failing.clear();
    reopen();
    save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    // The slice is paused after the typing, so the edit exists but its write is refused. That
    // gives a notice of its own, other than the one for a disk error.
    services->store.set([](StoreState &s) {
        s._cardReadFailed = makeRec(CardReadFailure{"stars|tka|dr_a", {CardSlice::Override}, std::nullopt});
    });
    save().leaveVault();
    EXPECT_EQ(notice(), "An unsaved Post-Op edit could not be saved: this card had not finished loading.");
}

TEST_F(CardSave, OpeningAnotherCardWritesTheUnsavedFieldsOfTheCardLeft)
{
    save().patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    open("uka", "dr_a");
    // The typed box was in the state alone; opening uka writes it under tka, the card being left,
    // and not under the card now selected.
    EXPECT_EQ(stored("tka", "dr_a").postop, (QJsonObject{{"dvt", "Aspirin"}}));
    EXPECT_FALSE(state().isDirty);
    EXPECT_EQ(state().contentKey, (CardKey{"uka", QStringLiteral("dr_a")}));
}

TEST_F(CardSave, OtherSurgeonsCardsAndTheTxaRecord)
{
    ASSERT_TRUE(save().saveOverrideForSurgeon("dr_b", {{"music", "Classical"}, {"glove_size", "8"}}));
    EXPECT_EQ(stored("tka", "dr_b").music, "Classical");
    EXPECT_FALSE(state().override) << "the open card is another surgeon's";
    save().writeOpenOverride({{"txa_used", true}, {"txa_predose", true}});
    EXPECT_TRUE(stored().txa_used);
    EXPECT_TRUE(services->history().undoStack().empty()) << "neither records an undo entry";
    clock.advance(1500);
    const auto rows = queued("procedure_overrides");
    ASSERT_EQ(rows.size(), 2);
    // QJsonObject keeps its keys sorted, so glove_size comes before music. The push for dr_b was
    // scheduled first, and its row has the lower id.
    EXPECT_EQ(strings(payload(rows[0]).value("columns")), QStringList({"glove_size", "music"}));
    EXPECT_EQ(rows[1].dedupeKey, kOverrideKey);

    // A card removed on another device is neither written nor pushed.
    services->card.markRemoved("tka", QStringLiteral("dr_b"));
    EXPECT_FALSE(save().saveOverrideForSurgeon("dr_b", {{"music", "Rock"}}));
    EXPECT_EQ(stored("tka", "dr_b").music, "Classical");
}
