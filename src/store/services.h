// The store's services: one Store shared by groups of actions named as the program's actions are
// named (navigation and notices, undo, card loading, the save pipeline, and later list and structure
// edits, ...). What the store reaches outside itself (device preferences, the card's vault calls,
// debounced pushes, the outbox, the change feeds) comes in through StorePorts, so tests and later
// subsystems plug in their own; a port left empty takes the program's own (the open vault, the store's
// push queue). The outbox and the change feeds are required: a program without a cloud hands in
// localOutbox and noFeeds, and building the services without them stops the program.
#pragma once

#include "store/cardActions.h"
#include "store/cardBook.h"
#include "store/cardIo.h"
#include "store/cloudPorts.h"
#include "store/fillIndex.h"
#include "store/listActions.h"
#include "store/outboxPort.h"
#include "store/pushes.h"
#include "store/saveActions.h"
#include "store/store.h"
#include "store/structureActions.h"
#include "store/undo.h"

#include <QJsonObject>
#include <deque>
#include <functional>

namespace bc::store {

struct StorePorts {
    // ---- Required (not owned; each outlives the services) --------------------------------------------
    // The open vault's outbox and its drain (without a cloud: localOutbox, which only stores the write).
    OutboxPort *outbox = nullptr;
    // The change feeds and presence (without a cloud: noFeeds).
    ChangeFeedPort *feeds = nullptr;

    // ---- Defaults: the program's own -----------------------------------------------------------------
    // Per-account device preferences: a value only when the device's preferences belong to userId.
    std::function<OptText(const QString &key, const OptText &userId)> readAccountPref;
    std::function<void(const QString &key, const QString &value, const OptText &userId)> writeAccountPref;
    // Schedules push under a debounced push key (a later schedule of the same key replaces it).
    std::function<void(const QString &pushKey, std::function<void()> push)> schedulePush;
    // The vault calls of card loading and saving.
    CardIo cardIo;
    // The device's cloud sync switch: read, and store (answering the value now stored).
    std::function<bool()> readCloudSyncSwitch;
    std::function<bool(bool on)> writeCloudSyncSwitch;
    // The vault's read-only guard.
    std::function<void(bool readOnly)> setVaultReadOnly;
    // Moves the selection to another procedure (with its surgeon choice) or surgeon, as the user's
    // choice would; none: the card loading's own plain selection.
    std::function<void(const OptText &procId, const OptText &surgeonId)> selectCard;
    // Removes a local media file (the host's file bridge in the program).
    std::function<void(const QString &path)> removeLocalFile;
    // The vault writes of the card lists.
    ListIo listIo;

    // The names of the required members left empty.
    QStringList missingRequired() const;
};

class StoreServices;

// Everything that belongs to one open vault: the card bookkeeping, the push queue and the undo
// history. Replaced whole when the vault epoch rises, so nothing of one vault reaches the next.
struct VaultSession {
    explicit VaultSession(int epoch) { book.epoch = epoch; }
    VaultSession(const VaultSession &) = delete;
    VaultSession &operator=(const VaultSession &) = delete;
    CardBook book;
    PushQueue pushes{book.epoch};
    UndoHistory history;
    ListBook lists;
};

// Navigation, notices, panels and favourites.
class NavigationActions {
public:
    explicit NavigationActions(StoreServices &s) : s_(s) {}

    void setUploadNotice(const QString &message);
    void setMode(const QString &mode);
    void setViewedSurgeon(const OptText &id);
    void setTab(const QString &tab);
    void setSurgeonViewProc(const OptText &id);
    void setSidebarSearch(const QString &text);
    void setMobileNavOpen(bool open);
    void setActiveNav(const QString &nav);
    void toggleSpecialty(const QString &id);
    void setSelectedEvidenceProc(const OptText &id);
    void setSelectedVideoProc(const OptText &id);
    void setSelectedEvidenceCustomSection(const OptText &id);
    void setSelectedVideoCustomSection(const OptText &id);
    void requestAddProcedure();
    void clearAddProcedureRequest();
    void clearAddSurgeonRequest();
    void openSurgeonPanel(const QString &surgeonId);
    void closeSurgeonPanel();
    void openAIPanel();
    void closeAIPanel();
    void clearAIMessages();
    void setTemplateImportResult(std::shared_ptr<const TemplateImportResult> result);

    void loadFavorites();
    void toggleFavorite(const QString &procId, const OptText &surgeonId = std::nullopt);
    bool isFavorite(const QString &procId, const OptText &surgeonId = std::nullopt) const;
    void persistFavorites(const List<FavoriteRef> &list);

private:
    StoreServices &s_;
};

// The scope and account actions that are not part of start-up and sign-in.
class ScopeActions {
public:
    explicit ScopeActions(StoreServices &s) : s_(s) {}

    // Sets the vault's read-only guard and scopeReadOnly. Leaving read-only sends the columns whose
    // push could not be queued meanwhile.
    void applyReadOnly(bool readOnly);
    // Stores the device's cloud sync switch and shows the stored value; on: starts the personal change
    // feed when signed in and drains the outbox once; off: stops the feed. Returns the stored value.
    bool setCloudSyncEnabled(bool on);

private:
    StoreServices &s_;
};

// The OR session: in memory only; starting one saves the open card's unsaved edits first.
class OrSessionActions {
public:
    explicit OrSessionActions(StoreServices &s) : s_(s) {}

    void startORSession();
    void endORSession();
    void toggleStep(int index);
    void resetChecklist();
    void setTxaUsed(bool used);
    // "preDose" or "endDose".
    void toggleTxaDose(const QString &dose);

private:
    void writeTxa(const QJsonObject &fields);
    StoreServices &s_;
};

// Undo and redo from the keyboard and the toast.
class UndoActions {
public:
    explicit UndoActions(StoreServices &s) : s_(s) {}

    void undo();
    void redo();
    UndoScopeMatcher undoScopeMatcher() const;
    void announceUndoable(const QString &message);

private:
    void run(bool isRedo);
    StoreServices &s_;
    bool running_ = false;
    std::deque<bool> queued_; // requests made while one runs, in order (true: redo)
};

class StoreServices {
    // Declared first: the actions below use the session until they are gone.
    std::shared_ptr<VaultSession> session_ = std::make_shared<VaultSession>(0);
    std::shared_ptr<VaultSession> retired_;

public:
    explicit StoreServices(StorePorts ports, StoreState initial = {});
    StoreServices(const StoreServices &) = delete;
    StoreServices &operator=(const StoreServices &) = delete;

    Store store;
    StorePorts ports;
    NavigationActions nav{*this};
    ScopeActions scope{*this};
    OrSessionActions orSession{*this};
    UndoActions undo{*this};
    CardActions card{*this};
    SaveActions save{*this};
    FillActions fill{*this};
    ListActions list{*this};
    StructureActions structure{*this};

    // The open vault's session. Each holds what belongs to one vault epoch; the epoch rise replaces it.
    CardBook &book() { return session_->book; }
    const CardBook &book() const { return session_->book; }
    PushQueue &pushes() { return session_->pushes; }
    const PushQueue &pushes() const { return session_->pushes; }
    UndoHistory &history() { return session_->history; }
    const UndoHistory &history() const { return session_->history; }
    int epoch() const { return session_->book.epoch; }
    ListBook &lists() { return session_->lists; }
    const ListBook &lists() const { return session_->lists; }
    // Replaces the session with an empty one of the next epoch. The session left stays alive (marked
    // with epoch -1, so no check against an earlier epoch passes) until the epoch after it is left.
    void beginNextSession();

    // Told when the vault changed behind the store's back (a pull landed): what keeps its own copy of
    // the vault (the search corpus) re-reads it. None: nothing to tell.
    std::function<void()> vaultChanged;

    const StoreState &state() const { return store.get(); }
    // The state as it is now, held: stays valid across calls that set the store.
    std::shared_ptr<const StoreState> snapshot() const { return store.snapshot(); }
    // The clock's time in ms.
    static qint64 now();
    // The signed-in account's id, if any.
    OptText userId() const;
    // Whether a vault is open on this device.
    bool vaultOpen() const;
};

// A value the vault could not decrypt on this device reads as a placeholder (shown read-only).
bool isSealedPlaceholder(const QString &value);

} // namespace bc::store
