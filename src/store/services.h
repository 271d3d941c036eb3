// The store's services: one Store shared by groups of actions named as the program's actions are
// named (navigation and notices, undo, card loading, the save pipeline, and later list and structure
// edits, ...). What the store reaches outside itself (device preferences, the card's vault calls,
// debounced pushes, the outbox) comes in through StorePorts, so tests and later subsystems plug in
// their own; a port left empty takes the program's own (the open vault, the store's push queue).
#pragma once

#include "store/cardActions.h"
#include "store/cardBook.h"
#include "store/cardIo.h"
#include "store/pushes.h"
#include "store/saveActions.h"
#include "store/store.h"
#include "store/undo.h"

#include <QJsonObject>
#include <deque>
#include <functional>

namespace bc::store {

struct StorePorts {
    // Per-account device preferences: a value only when the device's preferences belong to userId.
    std::function<OptText(const QString &key, const OptText &userId)> readAccountPref;
    std::function<void(const QString &key, const QString &value, const OptText &userId)> writeAccountPref;
    // Schedules push under a debounced push key (a later schedule of the same key replaces it).
    std::function<void(const QString &pushKey, std::function<void()> push)> schedulePush;
    // Queues a cloud write in the outbox of the open vault.
    std::function<void(const QString &entity, const QString &op, const QJsonObject &payload)> enqueueOutbox;
    // The vault calls of card loading and saving.
    CardIo cardIo;
};

class StoreServices;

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
    void _persistFavorites(const List<FavoriteRef> &list);

private:
    StoreServices &s_;
};

// Undo and redo from the keyboard and the toast.
class UndoActions {
public:
    explicit UndoActions(StoreServices &s) : s_(s) {}

    void undo();
    void redo();
    UndoScopeMatcher _undoScopeMatcher() const;
    void _announceUndoable(const QString &message);

private:
    void run(bool isRedo);
    StoreServices &s_;
    bool running_ = false;
    std::deque<bool> queued_; // requests made while one runs, in order (true: redo)
};

class StoreServices {
public:
    explicit StoreServices(StorePorts ports = {}, StoreState initial = {});
    StoreServices(const StoreServices &) = delete;
    StoreServices &operator=(const StoreServices &) = delete;

    Store store;
    StorePorts ports;
    UndoHistory history;
    CardBook book;
    PushQueue pushes{book.epoch};
    NavigationActions nav{*this};
    UndoActions undo{*this};
    CardActions card{*this};
    SaveActions save{*this};

    const StoreState &state() const { return store.get(); }
    // The clock's time in ms.
    static qint64 now();
    // The signed-in account's id, if any.
    OptText userId() const;
};

} // namespace bc::store
