/*
 * Fills the gaps in the ports the application hands over, then carries out the user's actions on
 * the store: navigation, vault scope, OR sessions, favourites and undo. An action changes the
 * state through store.set and, where the change must outlast the screen, goes on to a port or to
 * the save and card services. Records in the state are shared, so they are replaced and not edited
 * in place, and an unchanged one keeps its pointer to spare its readers a redraw. TXA marks set in
 * OR mode stay in the state, while outside it they are also written to the open card. Undo
 * requests run one after another through a single loop.
 */
#include "store/services.h"

#include "core/clock.h"
#include "core/host.h"
#include "core/requiredHooks.h"
#include "db/query.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "core/log.h"
#include "store/aiPanelState.h"
#include "store/derived.h"
#include "store/devicePrefs.h"
#include "store/dialogs.h"
#include "store/keys.h"
#include "store/outboxPort.h"

#include <QFile>
#include <QSet>

namespace bc::store {

// Covers only the two ports for which the constructor has no default to put in; the other hooks it
// fills may arrive empty.
QStringList StorePorts::missingRequired() const
{
    QStringList missing;
    checkHook(missing, outbox, "outbox");
    checkHook(missing, feeds, "feeds");
    return missing;
}

// The order matters: required ports are checked first, empty hooks then get their defaults, and
// only after that is a hook called, to read the sync switch.
StoreServices::StoreServices(StorePorts p, StoreState initial) : store(std::move(initial)), ports(std::move(p))
{
    requireHooks("StorePorts", ports.missingRequired());
    // The default captures this and calls pushes() when a push is scheduled, not now. The services
    // object must therefore stay at its address for as long as the hook can be called.
    if (!ports.schedulePush)
        ports.schedulePush = [this](const QString &key, std::function<void()> push) { pushes().schedule(key, std::move(push)); };
    // One member stands for the whole group: if getSharedContent is empty, all of cardIo is
    // replaced, including members the caller did set. Supply the group whole or not at all. The
    // same goes for listIo and upsertSteps below.
    if (!ports.cardIo.getSharedContent)
        ports.cardIo = vaultCardIo();
    if (!ports.listIo.upsertSteps)
        ports.listIo = vaultListIo();
    if (!ports.readAccountPref)
        ports.readAccountPref = readAccountPref;
    if (!ports.writeAccountPref)
        ports.writeAccountPref = writeAccountPref;
    if (!ports.readCloudSyncSwitch)
        ports.readCloudSyncSwitch = isCloudSyncEnabled;
    if (!ports.writeCloudSyncSwitch)
        ports.writeCloudSyncSwitch = writeCloudSyncSwitch;
    if (!ports.setVaultReadOnly)
        ports.setVaultReadOnly = db::setScopeReadOnly;
    // The host is looked up on each call, so one that appears after construction is still used;
    // without one, the file is removed directly.
    if (!ports.removeLocalFile)
        ports.removeLocalFile = [](const QString &path) {
            if (Host *host = Host::instance())
                host->removePath(path);
            else
                QFile::remove(path);
        };
    // The stored switch overrides whatever the initial state held for this flag.
    const bool syncOn = ports.readCloudSyncSwitch();
    store.set([&](StoreState &st) { st.cloudSyncEnabled = syncOn; });
}

// Starts a session numbered one above the current one and keeps the old one alive in retired_
// until the next switch. From epoch 4, the new session gets 5 and the retired one reads -1, so
// work still holding the old session can no longer match a current epoch.
void StoreServices::beginNextSession()
{
    // Read before the move below, which leaves session_ empty.
    const int next = session_->book.epoch + 1;
    retired_ = std::move(session_);
    retired_->book.epoch = -1;
    session_ = std::make_shared<VaultSession>(next);
}

qint64 StoreServices::now() { return bc::clock().nowMs(); }

// An account record with an empty id counts as signed out, so callers need to test only for a
// missing value.
OptText StoreServices::userId() const
{
    const Rec<AuthUser> u = store.get().authUser;
    return u && !u->id.isEmpty() ? OptText(u->id) : std::nullopt;
}

// ---- Navigation ---------------------------------------------------------------------------------

void NavigationActions::setUploadNotice(const QString &message)
{
    // Each call builds a new record with its own time, so the same message sent twice still counts
    // as a change for a selector that compares pointers.
    s_.store.set([&](StoreState &st) { st.uploadNotice = makeRec(UploadNotice{message, StoreServices::now()}); });
}

void NavigationActions::setMode(const QString &mode)
{
    // Ticked steps don't carry over from one mode to another. A set that is already empty is left
    // in place, so its pointer, and whatever is bound to it, stays unchanged.
    s_.store.set([&](StoreState &st) {
        st.mode = mode;
        if (!st.checkedSteps->isEmpty())
            st.checkedSteps = emptyRec<QSet<int>>();
    });
}

void NavigationActions::setViewedSurgeon(const OptText &id)
{
    s_.store.set([&](StoreState &st) { st.viewedSurgeonId = id; });
}

void NavigationActions::setTab(const QString &tab)
{
    s_.store.set([&](StoreState &st) { st.activeTab = tab; });
}

void NavigationActions::setSurgeonViewProc(const OptText &id)
{
    s_.store.set([&](StoreState &st) { st.surgeonViewProcId = id; });
}

void NavigationActions::setSidebarSearch(const QString &text)
{
    s_.store.set([&](StoreState &st) { st.sidebarSearch = text; });
}

void NavigationActions::setMobileNavOpen(bool open)
{
    s_.store.set([&](StoreState &st) { st.mobileNavOpen = open; });
}

void NavigationActions::setActiveNav(const QString &nav)
{
    s_.store.set([&](StoreState &st) {
        st.activeNav = nav;
        st.mobileNavOpen = false;
    });
}

// A specialty without an entry counts as closed, so its first toggle stores true. The map is
// copied and put back as a new record because readers may still hold the old one.
void NavigationActions::toggleSpecialty(const QString &id)
{
    s_.store.set([&](StoreState &st) {
        auto next = *st.openSpecialties;
        next.insert(id, !next.value(id, false));
        st.openSpecialties = makeRec(std::move(next));
    });
}

void NavigationActions::setSelectedEvidenceProc(const OptText &id)
{
    // At most one of procedure and custom section is selected: setting either clears the other,
    // and passing no id here leaves both empty. The three setters that follow keep the same rule.
    s_.store.set([&](StoreState &st) {
        st.selectedEvidenceProcId = id;
        st.selectedEvidenceCustomSectionId.reset();
    });
}

void NavigationActions::setSelectedVideoProc(const OptText &id)
{
    s_.store.set([&](StoreState &st) {
        st.selectedVideoProcId = id;
        st.selectedVideoCustomSectionId.reset();
    });
}

void NavigationActions::setSelectedEvidenceCustomSection(const OptText &id)
{
    s_.store.set([&](StoreState &st) {
        st.selectedEvidenceCustomSectionId = id;
        st.selectedEvidenceProcId.reset();
    });
}

void NavigationActions::setSelectedVideoCustomSection(const OptText &id)
{
    s_.store.set([&](StoreState &st) {
        st.selectedVideoCustomSectionId = id;
        st.selectedVideoProcId.reset();
    });
}

void NavigationActions::requestAddProcedure()
{
    // The request is stored as the time it was made, with 0 meaning none, so a second request
    // differs from an earlier one until it is cleared.
    s_.store.set([&](StoreState &st) {
        st.activeNav = QStringLiteral("procedures");
        st.addProcedureRequested = StoreServices::now();
    });
}

void NavigationActions::clearAddProcedureRequest()
{
    s_.store.set([](StoreState &st) { st.addProcedureRequested = 0; });
}

void NavigationActions::clearAddSurgeonRequest()
{
    s_.store.set([](StoreState &st) { st.addSurgeonRequested = 0; });
}

void NavigationActions::openSurgeonPanel(const QString &surgeonId)
{
    s_.store.set([&](StoreState &st) {
        st.showSurgeonPanel = true;
        st.editingSurgeonId = surgeonId;
    });
}

void NavigationActions::closeSurgeonPanel()
{
    s_.store.set([](StoreState &st) {
        st.showSurgeonPanel = false;
        st.editingSurgeonId.reset();
    });
}

void NavigationActions::openAIPanel()
{
    s_.store.set([](StoreState &st) { updateSlice<AiPanelState>(st, [](AiPanelState &ai) { ai.aiPanelOpen = true; }); });
}

void NavigationActions::closeAIPanel()
{
    s_.store.set([](StoreState &st) { updateSlice<AiPanelState>(st, [](AiPanelState &ai) { ai.aiPanelOpen = false; }); });
}

void NavigationActions::clearAIMessages()
{
    s_.store.set([](StoreState &st) {
        updateSlice<AiPanelState>(st, [](AiPanelState &ai) {
            // With no messages and no reply under way, the conversation number stays as it is too.
            if (ai.aiMessages->empty() && !ai.aiLoading)
                return;
            // A reply still on its way belongs to the conversation just cleared: it is dropped.
            ai.aiMessages = emptyList<AiMessage>();
            ai.aiLoading = false;
            // Moving the number on lets a late reply be told apart: one asked for under 3 comes
            // back to find 4.
            ++ai.aiConversation;
        });
    });
}

void NavigationActions::setTemplateImportResult(std::shared_ptr<const TemplateImportResult> result)
{
    s_.store.set([&](StoreState &st) { st.templateImportResult = std::move(result); });
}

// ---- Scope and account ----------------------------------------------------------------------------

void ScopeActions::applyReadOnly(bool readOnly)
{
    // The vault changes before the state flag, and stranded columns are pushed last, once both
    // allow writing again.
    s_.ports.setVaultReadOnly(readOnly);
    s_.store.set([&](StoreState &st) { st.scopeReadOnly = readOnly; });
    if (!readOnly)
        s_.save.pushStrandedColumns();
}

// Everything follows the value the port returns, not the one asked for. If on is requested but
// false comes back, the state shows off, the realtime feed is stopped and the caller receives
// false.
bool ScopeActions::setCloudSyncEnabled(bool on)
{
    const bool stored = s_.ports.writeCloudSyncSwitch(on);
    s_.store.set([&](StoreState &st) {
        st.cloudSyncEnabled = stored;
        // With sync off there is no live feed and no outage to time, so both marks are cleared
        // along with the switch.
        if (!stored) {
            st.realtimeLive = false;
            st.realtimeDownSince.reset();
        }
    });
    // Signed out, no feed is started, but the outbox is still asked to drain.
    if (stored) {
        if (const OptText uid = s_.userId())
            s_.ports.feeds->startPersonalRealtime(*uid);
        s_.ports.outbox->drainSoon();
    } else {
        s_.ports.feeds->stopPersonalRealtime();
    }
    return stored;
}

// ---- OR session -----------------------------------------------------------------------------------

void OrSessionActions::startORSession()
{
    // Pending edits are saved before the state enters OR mode. A failed save is logged and doesn't
    // hold up the start of the session.
    try {
        s_.save.saveChanges();
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("save before OR Mode failed: ") + errorText(std::current_exception()));
    }
    const qint64 now = StoreServices::now();
    s_.store.set([&](StoreState &st) {
        st.mode = QStringLiteral("or");
        st.sessionId.reset();
        st.sessionStartedAt = now;
        if (!st.checkedSteps->isEmpty())
            st.checkedSteps = emptyRec<QSet<int>>();
        // A session starts from default marks, not the card's; endORSession puts the card's back.
        st.txaData = TxaData{};
    });
}

namespace {
// The marks as the open card holds them, or the defaults when it has no override. The values are
// matched by position: used, pre-dose, end dose.
TxaData txaOfCard(const StoreState &st)
{
    return st.override ? TxaData{st.override->txa_used, st.override->txa_predose, st.override->txa_enddose} : TxaData{};
}
} // namespace

void OrSessionActions::endORSession()
{
    s_.store.set([&](StoreState &st) {
        st.mode = QStringLiteral("study");
        st.sessionId.reset();
        st.sessionStartedAt.reset();
        if (!st.checkedSteps->isEmpty())
            st.checkedSteps = emptyRec<QSet<int>>();
        // Marks set during the session were never written to the card, so they give way here to
        // the card's own.
        st.txaData = txaOfCard(st);
    });
}

void OrSessionActions::toggleStep(int index)
{
    s_.store.set([&](StoreState &st) {
        // remove() returns true only if the step was ticked, so a single call both tests and
        // unticks. With 1 and 3 ticked, toggling 3 leaves 1, and toggling 3 again brings it back.
        auto next = *st.checkedSteps;
        if (!next.remove(index))
            next.insert(index);
        st.checkedSteps = makeRec(std::move(next));
    });
}

void OrSessionActions::resetChecklist()
{
    s_.store.set([](StoreState &st) {
        if (!st.checkedSteps->isEmpty())
            st.checkedSteps = emptyRec<QSet<int>>();
    });
}

void OrSessionActions::writeTxa(const QJsonObject &fields)
{
    // A failed write is reported through the card service and doesn't reach the caller.
    try {
        s_.save.writeOpenOverride(fields);
    } catch (...) {
        s_.card.reportSaveError(std::current_exception());
    }
}

// The state changes first so the screen answers at once; the mode and the card's writability then
// decide whether the change is kept, written or taken back.
void OrSessionActions::setTxaUsed(bool used)
{
    s_.store.set([&](StoreState &st) {
        st.txaData.used = used;
        // Turning use off also clears both doses in the state, and turning it on again doesn't
        // restore them.
        if (!used)
            st.txaData.preDose = st.txaData.endDose = false;
    });
    const auto held = s_.snapshot();
    if (held->mode == QLatin1String("or"))
        return;
    // The card refuses the write, so all three marks go back to what it holds.
    if (!s_.card.cardWritable(held->selectedProcId, held->activeSurgeonId, {CardSlice::Override})) {
        s_.store.set([](StoreState &st) { st.txaData = txaOfCard(st); });
        return;
    }
    writeTxa(QJsonObject{{QStringLiteral("txa_used"), used}});
}

void OrSessionActions::toggleTxaDose(const QString &dose)
{
    const bool pre = dose == QLatin1String("preDose");
    // Any name other than the two doses is ignored before the state is touched.
    if (!pre && dose != QLatin1String("endDose"))
        return;
    bool value = false;
    s_.store.set([&](StoreState &st) {
        bool &d = pre ? st.txaData.preDose : st.txaData.endDose;
        d = !d;
        // Keeps the new value for the write, and for the way back if the card refuses.
        value = d;
    });
    const auto held = s_.snapshot();
    if (held->mode == QLatin1String("or"))
        return;
    if (!s_.card.cardWritable(held->selectedProcId, held->activeSurgeonId, {CardSlice::Override})) {
        // Only the dose just toggled is taken back, by setting it to the opposite of the new
        // value: a dose that went from false to true returns to false, and the other marks stay.
        s_.store.set([&](StoreState &st) {
            bool &d = pre ? st.txaData.preDose : st.txaData.endDose;
            d = !value;
        });
        return;
    }
    writeTxa(QJsonObject{{pre ? QStringLiteral("txa_predose") : QStringLiteral("txa_enddose"), value}});
}

// ---- Favourites -----------------------------------------------------------------------------------

void NavigationActions::loadFavorites()
{
    // One snapshot supplies the scope for the key and the lists the favourites are parsed against,
    // so the two can't come from different states.
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    const QString key = keys::scopedKey(st, QString::fromLatin1(keys::kFavorites));
    OptText raw;
    try {
        // A failed read is logged and then treated like a preference that was never stored.
        raw = s_.ports.readAccountPref(key, s_.userId());
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not read favourites: ") + errorText(std::current_exception()));
    }
    auto list = makeList(parseFavorites(raw.value_or(QString()), *st.procedures, *st.surgeons));
    s_.store.set([&](StoreState &next) {
        // An unchanged list keeps its identity, so nothing that reads it redraws.
        if (list->size() == next.favorites->size() &&
            std::equal(list->begin(), list->end(), next.favorites->begin(),
                       [](const auto &a, const auto &b) { return *a == *b; }))
            return;
        next.favorites = list;
    });
}

// The list changes in the state first and is stored afterwards, so a failed store is logged
// without undoing what the user sees.
void NavigationActions::toggleFavorite(const QString &procId, const OptText &surgeonId)
{
    const auto list = toggledFavorites(s_.state().favorites, FavoriteRef{procId, surgeonId});
    s_.store.set([&](StoreState &st) { st.favorites = list; });
    persistFavorites(list);
}

bool NavigationActions::isFavorite(const QString &procId, const OptText &surgeonId) const
{
    return containsFavorite(s_.state().favorites, FavoriteRef{procId, surgeonId});
}

void NavigationActions::persistFavorites(const List<FavoriteRef> &list)
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    const QString key = keys::scopedKey(st, QString::fromLatin1(keys::kFavorites));
    const QString value = favoritesToJson(*list);
    const OptText uid = s_.userId();
    try {
        s_.ports.writeAccountPref(key, value, uid);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not store favourites: ") + errorText(std::current_exception()));
    }
    // Only the personal vault's favourites follow the account to its other devices.
    if (st.activeScope != QLatin1String("personal") || !uid || !s_.ports.schedulePush)
        return;
    // The push captures the port, the user and the text as they are now, so a later change of
    // account or vault doesn't alter what it sends. The outbox must outlive the scheduled push.
    OutboxPort *outbox = s_.ports.outbox;
    s_.ports.schedulePush(QString::fromLatin1(keys::kPushFavorites), [outbox, uid, value]() {
        // The outbox entry carries the plain key, while the local write above uses the one scoped
        // to the vault.
        outbox->enqueue(QStringLiteral("preferences"), QStringLiteral("push"),
                        QJsonObject{{QStringLiteral("userId"), *uid},
                                    {QStringLiteral("key"), QString::fromLatin1(keys::kFavorites)},
                                    {QStringLiteral("value"), value}});
    });
}

// ---- Undo -----------------------------------------------------------------------------------------

UndoScopeMatcher UndoActions::undoScopeMatcher() const
{
    // Views in which a selected procedure doesn't make its card the target of undo.
    static const QSet<QString> offCard = {QStringLiteral("settings"), QStringLiteral("surgeons"),
                                          QStringLiteral("evidence"), QStringLiteral("videos"),
                                          QStringLiteral("files"),    QStringLiteral("notes"),
                                          QStringLiteral("links")};
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    // Global entries always match. With procedure P and surgeon S open in a view not listed above,
    // the scopes of P and of the card P with S match too; in settings, only the global one does.
    QSet<QString> accepted{globalScope()};
    if (st.selectedProcId && !offCard.contains(st.activeNav)) {
        accepted.insert(procScope(*st.selectedProcId));
        if (st.activeSurgeonId)
            accepted.insert(cardScope(*st.selectedProcId, *st.activeSurgeonId));
    }
    return [accepted](const UndoScope &scope) { return accepted.contains(scope); };
}

void UndoActions::undo() { run(false); }
void UndoActions::redo() { run(true); }

void UndoActions::run(bool isRedo)
{
    // One undo or redo at a time, in the order asked for.
    if (running_) {
        // Reached when a step, or a listener to its notice, asks for another while the loop below
        // is still running.
        queued_.push_back(isRedo);
        return;
    }
    running_ = true;
    for (;;) {
        UndoNotice notice;
        try {
            // Built anew for each pass, since the step before may have changed which card or view
            // is open.
            const auto matcher = undoScopeMatcher();
            const auto entry = isRedo ? s_.history().redoTop(matcher) : s_.history().undoTop(matcher);
            if (entry) {
                notice.message = (isRedo ? QStringLiteral("Redone: ") : QStringLiteral("Undone: ")) + entry->label;
                // The notice offers the opposite step, so an undo can be redone from it and the
                // other way round.
                notice.action = isRedo ? QStringLiteral("undo") : QStringLiteral("redo");
            } else {
                notice.message = isRedo ? QStringLiteral("Nothing to redo here") : QStringLiteral("Nothing to undo here");
            }
        } catch (...) {
            // A failure becomes the notice's text and the loop goes on, so queued requests still
            // run and running_ is cleared at the end.
            notice.message = (isRedo ? QStringLiteral("Could not redo: ") : QStringLiteral("Could not undo: ")) +
                             errorText(std::current_exception());
            notice.error = true;
        }
        notice.at = StoreServices::now();
        // Set before the queue is checked, so a request made by a listener to this notice is still
        // picked up by this loop.
        s_.store.set([&](StoreState &st) { st.undoNotice = makeRec(notice); });
        if (queued_.empty())
            break;
        isRedo = queued_.front();
        queued_.pop_front();
    }
    running_ = false;
}

// Shows a notice that offers undo for a change just made; it adds nothing to the history itself.
void UndoActions::announceUndoable(const QString &message)
{
    s_.store.set([&](StoreState &st) {
        st.undoNotice = makeRec(UndoNotice{message, QStringLiteral("undo"), false, StoreServices::now()});
    });
}

bool StoreServices::vaultOpen() const { return db::isVaultOpen(); }

bool isSealedPlaceholder(const QString &value) { return db::isVaultPlaceholder(value); }

} // namespace bc::store
