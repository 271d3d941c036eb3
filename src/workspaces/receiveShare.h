// Receiving a shared card: the token handed to this device, fetching the card it names (checked as
// a stranger's before anything shows it), and saving it into the personal vault under an existing or
// a new attending, keeping, adding to or replacing a card that is already there.
#pragma once

#include "store/fillIndex.h"
#include "store/shareState.h"
#include "workspaces/cardShareClient.h"
#include "workspaces/copyToScope.h"
#include "workspaces/shareCard.h"

#include <QSet>
#include <functional>
#include <memory>

namespace bc {

// A received card as the save dialog shows it: the snapshot cut down to its shareable parts again,
// its setup and draping sanitised.
struct ShareBundle {
    formats::Json bundle;
    QString procedureName;
    QString surgeonName;
    std::optional<QString> expiresAt;
};

} // namespace bc

namespace bc::store {
class Store;
struct StoreState;
} // namespace bc::store

namespace bc::workspaces {

inline const QString kShareUnreadable = QStringLiteral("That card could not be read. Try again.");
inline const QString kShareNoVault = QStringLiteral("Couldn't open My Vault. Try again in a moment.");
inline const QString kShareAttendingGone = QStringLiteral("That attending isn't in your vault any more. Pick another.");

// The answer of "save" checked before it is shown: one procedure with one card within the share
// limits, only the shareable keys, setup and draping sanitised. Throws kShareUnreadable (code
// "bad_bundle") for anything else.
ShareBundle acceptSharedCard(const SharedCard &card);

// The first procedure of a snapshot and its first card (missing lists read as []).
struct UnpackedShare {
    QJsonObject proc;
    QJsonObject sd;
};
UnpackedShare unpackShareBundle(const formats::Json &bundle);

// ---- Planning the save ---------------------------------------------------------------------------------

struct SaveOption {
    QString value;
    QString label;
    bool operator==(const SaveOption &) const = default;
};

struct SharedCardPlan {
    std::optional<db::Procedure> procedure;
    std::optional<db::Surgeon> match;
    QList<SaveOption> options;
    QString choice;
};

// procedures and surgeons without deleted rows.
SharedCardPlan planSharedCardSave(const ShareBundle &card, const QList<db::Procedure> &procedures,
                                  const QList<db::Surgeon> &surgeons, const std::function<bool(const QString &)> &isLibrarySurgeon);

bool hasExistingCard(const store::FillIndex &fill, const std::optional<db::Procedure> &procedure, const QString &surgeonId);

struct SharedImportInput {
    std::optional<db::Procedure> procedure;
    QList<db::Subspecialty> subspecialties;
    std::optional<db::Surgeon> surgeon;
    QJsonObject existingOverride;
    QJsonArray existingSteps;
    QString how; // "new", "add" or "replace"
};

struct SharedImport {
    formats::TemplateBundle bundle;
    QHash<QString, formats::SurgeonChoice> choices;
};
SharedImport buildSharedCardImport(const ShareBundle &card, const SharedImportInput &input);

// ---- The device's hand-off keys --------------------------------------------------------------------------

struct LocalKeys {
    std::function<store::OptText(const QString &key)> read;
    std::function<void(const QString &key, const QString &value)> write;
    std::function<void(const QString &key)> remove;
};

// Removes the stash and, with a user, records the account's hand-off (failures ignored).
void clearPendingShare(const LocalKeys &keys, const store::OptText &userId);
// Writes the stash {token, ts} for a token handed over as a link.
void stashPendingShare(const LocalKeys &keys, const QString &token, qint64 nowMs);

// ---- The store actions ------------------------------------------------------------------------------------

// Outside the demo every member is required: building the actions without one stops the program.
struct ReceivePorts {
    std::function<QCoro::Task<SharedCard>(QString token)> fetch;
    std::function<QCoro::Task<SavedAnswer>(QString token)> reportSaved;
    std::function<void(const QString &event, const QJsonObject &properties)> trackEvent;
    LocalKeys local;
    // The open scope, its silent switch and the template engine (importProcedureCopy).
    std::function<CopyPorts()> copy;
    std::function<bool(const QString &name)> isLibrarySurgeon;
    // Selects the saved procedure with the attending; ends the first-case step.
    std::function<void(const QString &procId, const QString &surgeonId)> select;
    std::function<void()> finishFirstCase;

    // The names of the members left empty.
    QStringList missingRequired() const;
};

class ReceiveShareActions {
public:
    // demo: nothing is received (and ports may be empty). A pending share that appears while signed in is loaded on the next
    // turn of the event loop, once per token.
    ReceiveShareActions(store::Store &store, ReceivePorts ports, bool demo);
    ~ReceiveShareActions();
    ReceiveShareActions(const ReceiveShareActions &) = delete;
    ReceiveShareActions &operator=(const ReceiveShareActions &) = delete;

    // "bramblecrest://share?token=<32 lower-case hex>": stashed for the sign-in, and when signed in
    // taken up at once; any other link is ignored (logged).
    void receiveLink(const QString &url);
    static bool isShareLink(const QString &url);

    // Fetches the pending card; a load already running for the same token is not started again.
    void loadPendingShare();
    void retryPendingShare() { loadPendingShare(); }
    // under: a surgeon id or NEW_ATTENDING; how: "keep", "add" or "replace". True when handled.
    QCoro::Task<bool> saveSharedCard(QString under, QString how);
    void skipSharedCard();

    // The save plan over the store's lists, and whether the chosen attending already has this card.
    SharedCardPlan planFor(const store::StoreState &state, const ShareBundle &card) const;
    bool existingCardFor(const store::StoreState &state, const SharedCardPlan &plan, const QString &surgeonId) const;

    store::Store &store() { return store_; }

private:
    QCoro::Task<void> load(QString token);
    QCoro::Task<bool> save(QString token, QString under, QString how);
    void stateChanged();
    bool holds(const QString &token) const;
    void setPending(const QString &token, const std::function<void(store::PendingShareState &)> &change);
    QCoro::Task<bool> ensurePersonal(CopyPorts copy);

    store::Store &store_;
    ReceivePorts ports_;
    const bool demo_;
    QSet<QString> running_;
    QString started_; // the token whose load was started automatically
    std::function<void()> unsubscribe_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace bc::workspaces
