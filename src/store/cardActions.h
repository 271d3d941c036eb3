// Card loading and the write guard: reading the open card into the store slice by slice, pausing the
// slices whose read failed and retrying them (2000, 5000, 15000, then every 60000 ms), keeping unsaved
// and unsent edits over what a re-read finds, leaving a card removed on another device, and deciding
// whether an edit of the open card may be written now. The vault is read synchronously; the one read
// that can land inside a write is one a store listener starts while the write shows its value, and it
// keeps the store's values of the fields being written.
#pragma once

#include "store/cardBook.h"
#include "store/state.h"

#include <QStringList>
#include <exception>
#include <functional>
#include <vector>

namespace bc::store {

class StoreServices;

struct LoadOptions {
    bool refresh = false;
    bool silent = false;
    bool acceptEmpty = false; // a missing shared or surgeon-card row is taken as empty, not as vanished
    bool reread = false;
    std::optional<std::vector<CardSlice>> only; // a refresh of these slices only
};

// What a refresh load did: dropped when it was not applied; failed: slices whose read failed and that
// were not paused; owe: slices written while they were read (none: reads and writes never overlap).
struct RefreshResult {
    bool dropped = false;
    std::vector<CardSlice> failed;
    std::vector<CardSlice> owe;
    bool operator==(const RefreshResult &) const = default;
};

// The open card a tracked write belongs to.
struct OpenCardWrite {
    QString vault;
    QString procId;
    OptText surgeonId;
};

// Clears the selection and everything read for the open card.
void clearOpenCard(StoreState &st);

class CardActions {
public:
    static constexpr qint64 kRetryDelaysMs[] = {2000, 5000, 15000};
    static constexpr qint64 kRetryLaterMs = 60000;

    explicit CardActions(StoreServices &s) : s_(s) {}
    ~CardActions();
    CardActions(const CardActions &) = delete;
    CardActions &operator=(const CardActions &) = delete;

    // Reads the card into the store. With refresh: a silent re-read of the card whose content is in
    // the store (a result dropped at once when the selection names another card). Nothing without a
    // procedure id.
    RefreshResult loadProcedureData(const OptText &procId, const OptText &surgeonId, LoadOptions options = {});
    RefreshResult refreshOpenCard(const QString &procId, const OptText &surgeonId, LoadOptions options = {});
    // Whether an edit of those slices of the card may be written now.
    bool cardWritable(const OptText &procId, const OptText &surgeonId, const std::vector<CardSlice> &slices) const;
    // Shows why an edit was refused (log line and undo notice); returns false.
    bool refuseCardWrite(const OptText &procId, const OptText &surgeonId);
    // Runs fn as a write of the open card's slices (of the named fields only, when given). isStillOpen()
    // is true while the vault epoch and the open card are the ones the write started with. A card read
    // made while fn runs keeps the store's values of what is being written.
    void trackOpenCardWrite(const std::vector<CardSlice> &slices,
                             const std::function<void(const std::function<bool()> &isStillOpen, const OpenCardWrite &card)> &fn,
                             const QStringList &fields = {});
    // The text an edit of the card would be refused with now (removed elsewhere, switching, loading).
    QString refusalText(const OptText &procId, const OptText &surgeonId) const;
    // "Couldn't save: <reason>" as an error notice.
    void reportSaveError(std::exception_ptr error);
    void reportSaveError(const std::exception &error);
    // The unsaved edit named by message (or one on a card no longer open) was not saved: logged and shown.
    void reportUnsavedElsewhere(const OptText &message = std::nullopt);
    // The card (with surgeonId) or the procedure (without) was removed on another device: leave it.
    void cardGoneElsewhere(const QString &procId, const OptText &surgeonId = std::nullopt);
    // Silent load of the selected card, failures ignored.
    void rearmOpenCard();

    // Leaves everything keyed to the open vault behind: raises the epoch, drops the pending pushes
    // (each with its log line), the marks, the retry and the unsaved-edit records.
    void bumpVaultEpoch();
    int vaultEpoch() const;

    // Removed-elsewhere marks of the open vault.
    void markRemoved(const QString &procId, const OptText &surgeonId = std::nullopt);
    void clearRemovedMarks(const OptText &procId, const OptText &surgeonId);
    bool isRemovedElsewhere(const QString &vault, const QString &procId, const OptText &surgeonId) const;

    void scheduleCardRetry(const QString &cardReadKey);
    void retryCardRead();
    void cancelCardRetry();

    // Moves the selection to a procedure or a surgeon as a user's choice would (through the start-up's
    // selection when it runs; else directly, with the checklist reset).
    void selectAfterGone(const OptText &procId, const OptText &surgeonId);
    // The user's choice of another surgeon on the card: the program's selection when one is plugged in,
    // else the surgeon set and the card read.
    void chooseSurgeon(const QString &surgeonId);
    // The open card (selected procedure and active surgeon in the open vault, for the signed-in account).
    CardRef openCard() const;
    // True when the card's content is what the store holds (same vault).
    bool isContent(const QString &vault, const QString &procId, const OptText &surgeonId) const;

private:
    RefreshResult loadCard(const CardKey &card, const LoadOptions &options, bool refresh);
    void saveBeforeOpening(const CardKey &card, const QString &vault);
    StoreServices &s_;
};

} // namespace bc::store
