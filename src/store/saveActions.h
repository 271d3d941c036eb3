// The card save pipeline: every edit of the open card is shown at once, written to the vault at once,
// and pushed to the cloud 1500 ms after the last edit of that card (at once by an explicit save).
// A write that fails keeps the edit visible and records it as unsaved; the next save, autosave tick
// or leave writes it again, and the user is told "Couldn't save: <reason>". Whatever was started
// under a vault that has since been left is neither written nor pushed.
#pragma once

#include "db/records.h"
#include "store/cardBook.h"

#include <QJsonObject>
#include <QJsonValue>
#include <exception>
#include <functional>

namespace bc::store {

class StoreServices;

struct LeaveOptions {
    // Kept for the callers that name it. Unsaved edits are never dropped silently: both forms write
    // them to the vault they were made in before it is left, and report what could not be written.
    bool saveDirty = true;
};

// What an action came to, for callers that must never see an exception (widgets): the action's own
// answer, or its failure, which has already been shown to the user as a notice.
struct ActionResult {
    bool value = false;
    OptText error;
    bool ok() const { return !error; }
};

class StoreServices;
// Runs an action for a caller that must never see an exception. A failure that the action did not
// show itself is shown once as "Couldn't save: …"; either way it comes back in the result.
ActionResult attemptSave(StoreServices &s, const std::function<bool()> &action);
// Whether the failure is the vault refusing a write: its read-only guard (a workspace gone offline),
// or its guard of encrypted values (a write without the key over content this device cannot read).
bool isVaultRefusal(const std::exception_ptr &error);
// Runs a write whose refusal by the vault is answered as the store's own refusals are: shown once as
// "Couldn't save: <reason>" and answered false. Any other failure passes on.
bool answerVaultRefusal(StoreServices &s, const std::function<bool()> &write);

class SaveActions {
public:
    explicit SaveActions(StoreServices &s) : s_(s) {}

    // One surgeon-card field of the open card; false when refused, by the store or by the vault (the
    // edit then stays shown as unsaved). Any other failed write throws (after recording the edit as
    // unsaved); widgets call trySaveOverrideField, which never throws.
    // Every action here throws bc::Error for a name that is not a field of the card.
    bool saveOverrideField(const QString &field, const QJsonValue &value, bool record = true);
    // The post-op grid while typing: the store only; the fields become unsaved until the next save.
    void patchOverride(const QJsonObject &fields);
    // Saves everything unsaved of the open card, pushing at once. False in OR mode, while switching,
    // when there was nothing to save, and when the vault refused the write (reported, the edits kept).
    // Any other failure is reported ("Couldn't save: ...") and thrown.
    bool saveIfChanged(bool settle = false);
    // The same save without the OR-mode test (starting an OR session saves first); every failure,
    // a refusal of the vault included, is reported and thrown.
    bool saveChanges(bool settle = false);
    // saveIfChanged when anything is unsaved (failures logged); true when it ran.
    bool autosaveTick();
    bool hasUnsavedOrWriting() const;
    // One shared-content field of the open procedure; false when refused, by the store or by the vault
    // (reported; the edit kept as unsent, except over encrypted content this device cannot read, where
    // the card shows the stored value again). Any other failed write is reported and thrown.
    bool saveSharedField(const QString &field, const QJsonValue &value, bool record = true);
    // Merges shared-content fields of any procedure and pushes them at once; true. A failed write
    // throws and queues nothing.
    bool upsertSharedContentFor(const QString &procId, const QJsonObject &fields);
    void pushSharedFieldFor(const QString &procId);
    // Card fields of any surgeon's card of the selected procedure (no undo entry); false when refused.
    bool saveOverrideForSurgeon(const QString &surgeonId, const QJsonObject &fields);
    // The TXA record of the open card, written at once (no refusal, no undo entry).
    void writeOpenOverride(const QJsonObject &fields);
    // Undo and redo of field edits: the open card through the save, another card straight to the vault.
    void restoreOverrideField(const QString &procId, const QString &surgeonId, const QString &field,
                               const QJsonValue &value);
    void restoreSharedField(const QString &procId, const QString &field, const QJsonValue &value);
    void flushPendingPushes();
    // Sends the columns written locally whose push failed and that no scheduled push will carry.
    void pushStrandedColumns();
    // Leaving the open card's vault (vault switch, sign-in, sign-out): unsaved edits are written first,
    // pending pushes run, the open card's content and records are cleared. The caller raises the epoch.
    void leaveVault(LeaveOptions options = {});

    // The pull's test: does the outbox key ("procedure_overrides:push:<p>__<s>", ...) still have a
    // local change on its way (a write, a pending push or pending columns)?
    bool hasPendingLocalChange(const QString &outboxKey) const;
    bool sharedUnsentOnOpenCard() const;
    bool retryUnsentShared();
    // The forms widgets call: never throw; a failure is shown once ("Couldn't save: <reason>" unless the
    // action already said why) and answered in the result.
    ActionResult trySaveOverrideField(const QString &field, const QJsonValue &value, bool record = true);
    ActionResult tryPatchOverride(const QJsonObject &fields);
    ActionResult trySaveIfChanged(bool settle = false);
    ActionResult trySaveSharedField(const QString &field, const QJsonValue &value, bool record = true);
    ActionResult tryUpsertSharedContentFor(const QString &procId, const QJsonObject &fields);
    ActionResult trySaveOverrideForSurgeon(const QString &surgeonId, const QJsonObject &fields);

    // Unsaved surgeon-card fields of any card of the open vault (the open one, or one left while its
    // write failed), or unsent shared fields of the open procedure.
    bool hasUnsavedWork() const;

    // Before another card of the vault opens: the unsaved fields of the card in the store are written.
    void saveCardBeingLeft();
    // Writes the unsent shared-content fields of the procedure (a failure keeps them and is reported).
    void writeUnsentShared(const QString &vault, const QString &procId);

private:
    struct Carried {
        QHash<QString, qint64> fields;
        QHash<QString, qint64> boxes;
    };
    struct TakenDirty {
        CardRef card;
        bool shown = false; // the card is the one on screen
        QJsonObject columns;
        Carried carried;
        QStringList boxes;
        QJsonObject values; // the unsaved values as shown (the whole post-op value)
    };
    static void captureDirtyValues(DirtyCardRecord &record, const db::ProcedureOverride &row);

    // The three saves above with every failure thrown (for undo, redo and the forms that never throw).
    bool writeOverrideField(const QString &field, const QJsonValue &value, bool record);
    bool writeSharedField(const QString &field, const QJsonValue &value, bool record);
    bool saveUnlessBusy(bool settle);

    // The card the unsaved record is to be written to: its own when it was made in this vault by
    // this account, else the open card.
    CardRef unsavedCard() const;
    bool writeOpenOverrideFields(const QJsonObject &fields, bool record, bool claimDirty);
    static Carried claimDirtyEntries(DirtyCardRecord &dirty, qint64 &editSeq, const QJsonObject &fields,
                                     const db::ProcedureOverride &before);
    void recordOverrideUndo(const QString &p, const QString &sg, const QString &field, const QJsonValue &oldValue,
                            const QJsonValue &newValue);
    void sharedSaveFailed(const std::exception_ptr &error, const QString &vault, const QString &procId,
                          const QString &unsentKey, int epoch, const QJsonObject &columns);
    void showSharedAgain(const QString &vault, const QString &procId, int epoch, const QString &field,
                         const QJsonValue &stored);
    void recordSharedUndo(const QString &procId, const QString &field, const QJsonValue &oldValue,
                          const QJsonValue &newValue);
    void overrideSaveFailed(const CardRef &card, int epoch, const QJsonObject &values, std::exception_ptr error,
                            const QStringList &boxes, const Carried &carried);
    std::optional<TakenDirty> takeDirty(const CardRef &target, bool *notWritable = nullptr);
    void writeDirtyCols(const TakenDirty &taken);
    void saveOverrideOnly();
    void markSaved(const QString &dirtyKey, const Carried &carried);
    void dropDirty(const QString &dirtyKey);
    void syncDirtyFlag();

    // The vault writes of one card: read the stored row, merge, write the whole row, note the columns.
    db::ProcedureOverride writeOverride(const CardRef &card, const QJsonObject &fields, int epoch);
    db::SharedContent writeShared(const QString &vault, const QString &procId, const QJsonObject &fields, int epoch);
    // Queue the pending columns of the card now (under the epoch the caller started with).
    void pushOverrideColumns(const QString &procId, const QString &surgeonId, const OptText &userId, int epoch);
    void pushSharedColumns(const QString &procId, const OptText &userId, int epoch);
    void scheduleOverridePush(const CardRef &card);
    void scheduleSharedPush(const QString &vault, const QString &procId);

    StoreServices &s_;
};

} // namespace bc::store
