/*
 * Moves the store between the personal vault and workspace vaults, and keeps its lists and
 * selection in step with the vault that is open. A switch runs from setActiveScope, which saves
 * and waits for a running sync to stop, to finishSwitch, which opens the database and calls
 * loadScopeData. Pulls enter through runScopedPull and end in a reload that is skipped when the
 * vault has changed meanwhile. Selections go through applySelection or setSurgeon, which load the
 * card and remember the choice for a delayed write. Deferred callbacks hold a weak reference to
 * d_->alive and return at once when the lifecycle is gone, and counters in d_ let newer reads and
 * selections win over older ones.
 */
#include "store/scopeActions.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "store/dialogs.h"
#include "store/keys.h"
#include "store/lifecycleImpl.h"
#include "store/services.h"
#include "workspaces/workspacesState.h"

#include <QJsonDocument>

namespace bc::store {

namespace {


// Wraps each row in a new record, so no element is shared with the list it replaces. That suits a
// change of vault; a reload within one vault goes through reuseUnchanged instead.
template <class T> List<T> freshList(const QList<T> &rows)
{
    std::vector<Rec<T>> out;
    out.reserve(size_t(rows.size()));
    for (const T &r : rows)
        out.push_back(makeRec(r));
    return makeList(std::move(out));
}

template <class T> bool listHas(const List<T> &list, const QString &id)
{
    return std::any_of(list->begin(), list->end(), [&](const Rec<T> &e) { return e->id == id; });
}

// Keeps a saved id only while the list still has it, then falls back to the first row; the answer
// is null for an empty list. With rows [a, b], a saved b gives b and a saved x gives a.
template <class T> OptText savedOrFirst(const List<T> &list, const OptText &saved)
{
    if (saved && listHas(list, *saved))
        return saved;
    return list->empty() ? OptText() : OptText(list->front()->id);
}

// The pointer is borrowed from the list inside the state, so the caller must hold the snapshot for
// as long as it uses the result. Null when the id is not listed.
const db::Procedure *findProcedure(const StoreState &st, const QString &id)
{
    for (const auto &p : *st.procedures)
        if (p->id == id)
            return p.get();
    return nullptr;
}

// One list read into the state (or its failure text): the reader runs now, the apply later.
struct ListRead {
    QString name;
    // Holds its own copy of the rows, and stays unset when the reader threw. reuse true merges by
    // id with the list already in the state; false replaces it with new records.
    std::function<void(StoreState &, bool reuse)> apply;
    OptText error;
};

} // namespace

// Keeps the order of the input, which pickCardSurgeon relies on when it takes the first match.
std::vector<Rec<db::Surgeon>> surgeonsForProcedure(const std::vector<Rec<db::Surgeon>> &surgeons,
                                                   const db::Procedure &procedure)
{
    std::vector<Rec<db::Surgeon>> out;
    for (const auto &s : surgeons) {
        QStringList specialties = s->subspecialty_ids;
        // The single id counts only when the list of ids is empty. A surgeon with neither is
        // eligible for all procedures.
        if (specialties.isEmpty() && s->subspecialty_id && !s->subspecialty_id->isEmpty())
            specialties << *s->subspecialty_id;
        if (specialties.isEmpty() || specialties.contains(procedure.subspecialty_id))
            out.push_back(s);
    }
    return out;
}

// Picks in a fixed order: the requested surgeon, the first eligible one with a filled card, the
// current one, the first eligible one. A filled card outranks the current choice: with A, B and C
// eligible, C current and cards for B and C, the answer is B.
OptText pickCardSurgeon(const std::vector<Rec<db::Surgeon>> &surgeons, const db::Procedure &procedure,
                        const FillIndex &filled, const OptText &current, const OptText &requested)
{
    const auto eligible = surgeonsForProcedure(surgeons, procedure);
    // With nobody eligible there is nothing to choose from, so the request or the current id
    // passes through without being looked up.
    if (eligible.empty())
        return requested ? requested : current;
    // The request is looked up among all surgeons, not just the eligible ones, so an explicit
    // choice outside the procedure's specialty is respected. An id that is not listed falls
    // through to the rules below.
    if (requested && std::any_of(surgeons.begin(), surgeons.end(), [&](const auto &s) { return s->id == *requested; }))
        return requested;
    const QSet<QString> withCard = filled.bySurgeon.value(procedure.id);
    for (const auto &s : eligible)
        if (withCard.contains(s->id))
            return s->id;
    if (current && std::any_of(eligible.begin(), eligible.end(), [&](const auto &s) { return s->id == *current; }))
        return current;
    return eligible.front()->id;
}

// ---- Lists ----------------------------------------------------------------------------------------

namespace {

// Runs the readers now and leaves the state alone, so the caller can apply all the results in one
// store change. A reader that throws puts its text in that entry's error and the remaining lists
// are still read.
std::vector<ListRead> readNamed(const LifecyclePorts &p, const QStringList &names)
{
    std::vector<ListRead> out;
    for (const QString &name : names) {
        ListRead r{name, {}, std::nullopt};
        try {
            if (name == QLatin1String("subspecialties")) {
                auto rows = p.getSubspecialties();
                r.apply = [rows](StoreState &st, bool reuse) {
                    st.subspecialties = reuse ? reuseUnchanged(st.subspecialties, std::vector(rows.begin(), rows.end()),
                                                               [](const auto &e) { return e.id; })
                                              : freshList(rows);
                };
            } else if (name == QLatin1String("procedures")) {
                auto rows = p.getProcedures();
                r.apply = [rows](StoreState &st, bool reuse) {
                    st.procedures = reuse ? reuseUnchanged(st.procedures, std::vector(rows.begin(), rows.end()),
                                                           [](const auto &e) { return e.id; })
                                          : freshList(rows);
                };
            } else if (name == QLatin1String("surgeons")) {
                auto rows = p.getSurgeons();
                r.apply = [rows](StoreState &st, bool reuse) {
                    st.surgeons = reuse ? reuseUnchanged(st.surgeons, std::vector(rows.begin(), rows.end()),
                                                         [](const auto &e) { return e.id; })
                                        : freshList(rows);
                };
            } else if (name == QLatin1String("customSections")) {
                auto rows = p.getCustomSections();
                r.apply = [rows](StoreState &st, bool reuse) {
                    st.customSections = reuse ? reuseUnchanged(st.customSections, std::vector(rows.begin(), rows.end()),
                                                               [](const auto &e) { return e.id; })
                                              : freshList(rows);
                };
            } else if (name == QLatin1String("noteSections")) {
                auto rows = p.getNoteSections();
                r.apply = [rows](StoreState &st, bool reuse) {
                    st.noteSections = reuse ? reuseUnchanged(st.noteSections, std::vector(rows.begin(), rows.end()),
                                                             [](const auto &e) { return e.id; })
                                            : freshList(rows);
                };
            } else if (name == QLatin1String("notePages")) {
                auto rows = p.getNotePages();
                r.apply = [rows](StoreState &st, bool reuse) {
                    st.notePages = reuse ? reuseUnchanged(st.notePages, std::vector(rows.begin(), rows.end()),
                                                          [](const auto &e) { return e.id; })
                                         : freshList(rows);
                };
            } else {
                // An unknown name yields no entry at all, so readLists reports it neither as read
                // nor as failed.
                continue;
            }
        } catch (...) {
            r.error = errorText(std::current_exception());
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Builds the reader's name for the log: "noteSections" becomes "getNoteSections".
QString repoName(const QString &list)
{
    return QStringLiteral("get") + list.left(1).toUpper() + list.mid(1);
}

} // namespace

// Fills the state from the vault that has just been opened: the lists, then the fill marks and
// favorites, then the remembered selection and its card. Failures of the list readers, the mark
// refresh, the preference read and the card load are logged and do not stop the steps after them.
void AppLifecycle::loadScopeData(bool silent)
{
    // Selections still waiting for their delayed write have to be stored first, because the last
    // selection is read back further down.
    flushSelectionPrefs();
    const quint64 seq = ++d_->listSeq;
    std::vector<ListRead> reads = readNamed(p_, kScopeLists);
    for (const ListRead &r : reads)
        if (r.error)
            log::warn("Bramblecrest", QStringLiteral("%1 failed: %2").arg(repoName(r.name), *r.error));
    if (p_.resetFillIndex)
        p_.resetFillIndex();
    // Marks the lists as applied under this number, the failed ones too, so that a readLists call
    // that began earlier cannot put its older rows over them.
    for (const QString &name : kScopeLists)
        d_->listApplied[name] = seq;
    // A list that could not be read becomes empty here, where readLists would keep the old rows:
    // those may belong to the vault that was left. The fill marks and the loaded-card key are
    // cleared in the same change, so observers do not see new lists beside old marks.
    s_.store.set([&](StoreState &st) {
        for (const ListRead &r : reads) {
            if (r.apply)
                r.apply(st, false);
            else if (r.name == QLatin1String("subspecialties"))
                st.subspecialties = emptyList<db::Subspecialty>();
            else if (r.name == QLatin1String("procedures"))
                st.procedures = emptyList<db::Procedure>();
            else if (r.name == QLatin1String("surgeons"))
                st.surgeons = emptyList<db::Surgeon>();
            else if (r.name == QLatin1String("customSections"))
                st.customSections = emptyList<db::CustomSection>();
            else if (r.name == QLatin1String("noteSections"))
                st.noteSections = emptyList<db::NoteSection>();
            else
                st.notePages = emptyList<db::NotePage>();
        }
        st.filledTemplates = emptyFillIndex();
        st.filledTemplatesFor.reset();
        st.loadedProcKey.reset();
    });
    if (p_.refreshFilledTemplates) {
        try {
            p_.refreshFilledTemplates();
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not refresh the filled-template marks"));
        }
    }
    s_.nav.loadFavorites();

    // Taken after the lists were stored, so the saved ids are checked against the rows of this
    // vault and the preference keys are built for its scope.
    const auto held = s_.snapshot();
    const OptText uid = s_.userId();
    OptText savedProc, savedSurgeon;
    try {
        savedProc = s_.ports.readAccountPref(keys::scopedKey(*held, QString::fromLatin1(keys::kLastProc)), uid);
        savedSurgeon = s_.ports.readAccountPref(keys::scopedKey(*held, QString::fromLatin1(keys::kLastSurgeon)), uid);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not read the last selection: ") + errorText(std::current_exception()));
    }
    const OptText proc = savedOrFirst(held->procedures, savedProc);
    const OptText surgeon = savedOrFirst(held->surgeons, savedSurgeon);
    // The selection is stored before the card is loaded, and also when it is null, so that an id
    // from the previous vault does not stay selected in a vault without procedures.
    s_.store.set([&](StoreState &st) {
        st.selectedProcId = proc;
        st.activeSurgeonId = surgeon;
    });
    if (!proc)
        return;
    try {
        LoadOptions o;
        o.silent = silent;
        s_.card.loadProcedureData(proc, surgeon, o);
    } catch (...) {
        // A visible load that failed must not leave the loading flag set; a silent one leaves the
        // flag as it was.
        log::warn("Bramblecrest", QStringLiteral("loadProcedureData failed: ") + errorText(std::current_exception()));
        if (!silent)
            s_.store.set([](StoreState &st) { st.loading = false; });
    }
}

// Reads the named lists again within the same vault. A list whose reader fails keeps its present
// rows and is reported in failed and errors. The result separates read from applied, because a
// list can be read well and still be skipped as out of date.
ReadListsResult AppLifecycle::readLists(const QStringList &names)
{
    const quint64 seq = ++d_->listSeq;
    std::vector<ListRead> reads = readNamed(p_, names);
    ReadListsResult result;
    std::vector<const ListRead *> fresh;
    for (const ListRead &r : reads) {
        if (r.error) {
            log::warn("BrambleSync", QStringLiteral("reload of %1 failed: %2").arg(r.name, *r.error));
            result.failed << r.name;
            result.errors.insert(r.name, *r.error);
            continue;
        }
        result.read << r.name;
        // The number was taken before reading, so a higher one here means a newer read has already
        // been stored. If read 4 finishes after read 5 applied the procedures, 4 < 5 and its rows
        // are dropped.
        if (seq < d_->listApplied.value(r.name, 0))
            continue;
        d_->listApplied[r.name] = seq;
        result.applied << r.name;
        fresh.push_back(&r);
    }
    if (!fresh.empty())
        s_.store.set([&](StoreState &st) {
            for (const ListRead *r : fresh)
                r->apply(st, true);
        });
    return result;
}

// Refreshes marks, lists and the open card after a pull changed the vault. Selection, vault tag
// and epoch are noted first, because the callbacks and reads in between may change them, and the
// card is touched only if they still match.
void AppLifecycle::reloadAfterSync()
{
    const auto before = s_.snapshot();
    const OptText proc = before->selectedProcId;
    const OptText surgeon = before->activeSurgeonId;
    const QString vault = keys::vaultTag(*before);
    const int epoch = s_.epoch();
    if (p_.refreshFilledTemplates) {
        try {
            p_.refreshFilledTemplates();
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not refresh the filled-template marks"));
        }
    }
    if (s_.vaultChanged)
        s_.vaultChanged();
    const ReadListsResult r = readLists(kScopeLists);
    const auto after = s_.snapshot();
    if (proc && s_.epoch() == epoch && keys::vaultTag(*after) == vault && after->selectedProcId == proc) {
        // A missing row proves a deletion only when this reload applied the list. After a failed
        // or skipped read the state still holds other rows, so the card is simply reloaded.
        if (r.applied.contains(QStringLiteral("procedures")) && !listHas(after->procedures, *proc)) {
            // The procedure is tested before the surgeon: without it the whole card is gone,
            // whoever the surgeon is.
            s_.card.cardGoneElsewhere(*proc);
        } else if (surgeon && after->activeSurgeonId == surgeon && r.applied.contains(QStringLiteral("surgeons")) &&
                   !listHas(after->surgeons, *surgeon)) {
            s_.card.cardGoneElsewhere(*proc, surgeon);
        } else {
            try {
                LoadOptions o;
                o.refresh = true;
                o.silent = true;
                s_.card.loadProcedureData(proc, surgeon, o);
            } catch (...) {
                bc::logCaught(QStringLiteral("Could not reload the open card"));
            }
        }
    }
    s_.store.set([](StoreState &st) { st.lastSyncedAt = StoreServices::now(); });
    log::info("BrambleSync", QStringLiteral("store reloaded after pull"));
}

// A pull that changed nothing just stamps the sync time, which spares the list reads and the card
// reload.
void AppLifecycle::reloadAfterPull(const PullOutcome &outcome)
{
    if (outcome.changed) {
        reloadAfterSync();
        return;
    }
    s_.store.set([](StoreState &st) { st.lastSyncedAt = StoreServices::now(); });
}

// ---- Scoped pulls ---------------------------------------------------------------------------------

void AppLifecycle::runScopedPull(const QString &userId, bool forceOutbox, std::optional<ChangeBatch> changes)
{
    // Records that a full refresh is still owed, both in memory and through the port. Used
    // wherever a pull could not run or did not finish.
    auto markWide = [this] {
        d_->wideRefreshDue = true;
        p_.markWideRefresh();
    };
    if (userId.isEmpty() || !online()) {
        markWide();
        return;
    }
    const auto held = s_.snapshot();
    // While a pull runs, later requests share one queued slot, and two change batches are merged
    // into one. Three requests arriving during a pull therefore lead to a single rerun, which
    // drainScopedReruns starts.
    if (held->_scopePullInFlight) {
        auto &q = d_->queuedRerun;
        std::optional<ChangeBatch> merged = changes;
        if (q && q->changes && changes)
            merged = feeds().mergeChanges(*q->changes, *changes);
        else if (q && q->changes)
            merged = q->changes;
        q = Impl::Rerun{userId, merged};
        return;
    }
    // This test comes after the one for a running pull, so a rerun drained while a switch is
    // waiting ends here instead of starting another pull that the switch would have to wait for.
    if (held->scopeSwitching || held->scopeTransient || !p_.pull)
        return;
    const QString vault = keys::vaultTag(*held);
    s_.store.set([](StoreState &st) { st._scopePullInFlight = true; });
    const std::weak_ptr<int> alive = d_->alive;
    // Runs when the pull ends, or from the catch below when it could not start. The vault tag
    // noted at the start is compared again, so the outcome of a pull for a vault since left
    // triggers no reload.
    auto finish = [this, alive, vault, forceOutbox, markWide, changes](const PullOutcome &outcome) {
        if (alive.expired())
            return;
        try {
            // A reported error is thrown so that it takes the same path as an exception from the
            // reload: logged, with a wide refresh marked as due.
            if (outcome.error)
                throw bc::Error(*outcome.error);
            if (outcome.stopped)
                markWide();
            else if (keys::vaultTag(s_.state()) == vault) {
                // The narrow reload for the given changes is tried first; without changes, or when
                // reloadForChanges answers false, the ordinary reload after a pull takes over.
                if (!changes || !feeds().reloadForChanges(*changes))
                    reloadAfterPull(outcome);
                if (forceOutbox)
                    outbox().forceRetryNow();
            }
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("scoped pull failed: ") + errorText(std::current_exception()));
            markWide();
        }
        // The flag has to go down before the queue is drained: runScopedPull would otherwise see a
        // pull in flight and put the rerun straight back into the slot.
        s_.store.set([](StoreState &st) { st._scopePullInFlight = false; });
        drainScopedReruns();
    };
    try {
        p_.pull->pullAll(userId, finish);
    } catch (...) {
        finish(PullOutcome{false, errorText(std::current_exception())});
    }
}

// The slot is copied and emptied before the call, because runScopedPull may fill it again.
void AppLifecycle::drainScopedReruns()
{
    if (!d_->queuedRerun)
        return;
    const Impl::Rerun next = *d_->queuedRerun;
    d_->queuedRerun.reset();
    runScopedPull(next.userId, false, next.changes);
}

// ---- Scope switching ------------------------------------------------------------------------------

void AppLifecycle::setActiveScope(const ScopeRequest &request, std::function<void(const OptText &)> done)
{
    // Callers may leave done out; an empty function would throw when called, so a no-op takes its
    // place. done gets a text only when a running sync would not stop. A vault that fails to open
    // ends in the personal one and still reports null.
    if (!done)
        done = [](const OptText &) {};
    // Any kind other than "workspace" is treated as personal, and a workspace id sent with it is
    // ignored.
    const QString kind = request.kind == QLatin1String("workspace") ? QStringLiteral("workspace") : QStringLiteral("personal");
    const bool workspace = kind == QLatin1String("workspace");
    const auto held = s_.snapshot();
    const OptText targetId = workspace ? request.workspaceId : std::nullopt;
    if (held->activeScope == kind && held->activeWorkspaceId == targetId) {
        done(std::nullopt);
        return;
    }
    if (workspace && (!request.workspaceId || request.workspaceId->isEmpty())) {
        log::warn("Bramblecrest", QStringLiteral("setActiveScope: workspace scope needs a workspaceId"));
        done(std::nullopt);
        return;
    }

    // Both calls belong to the vault being left, so they come before any scope field changes.
    // Unsaved edits are written while that vault is still open, and the undo history goes because
    // its entries refer to cards of that vault.
    flushSelectionPrefs();
    s_.save.leaveVault();
    s_.history().clearHistory();
    // Raised before waiting for the sync, since runScopedPull refuses to start a pull while
    // scopeSwitching is set.
    s_.store.set([&](StoreState &st) {
        st.scopeSwitching = true;
        st.scopeTransient = request.transient;
        if (!request.silent)
            st.loading = true;
    });
    // Asks both the store's flag and the pull itself: the flag stays up until finish has handled
    // the outcome, and a pull may also run without having come through runScopedPull.
    auto pullRunning = [this] { return s_.state()._scopePullInFlight || pull().isPullRunning(); };
    const bool running = pullRunning();
    diag(QStringLiteral("start"), kind + (workspace ? QStringLiteral(" ") + *request.workspaceId : QString()) +
                                      QStringLiteral(" pullInFlight=") + (running ? QStringLiteral("true") : QStringLiteral("false")) +
                                      (request.transient ? QStringLiteral(" transient") : QString()));
    if (!running) {
        finishSwitch(request, kind, std::move(done));
        return;
    }

    diag(QStringLiteral("stopping-sync"));
    pull().requestPullStop();
    const qint64 deadline = StoreServices::now() + kStopWaitMs;
    const std::weak_ptr<int> alive = d_->alive;
    // The poll is owned by the lifecycle (pollHold) and reached weakly by itself and its timer; each
    // caller holds it while it runs.
    auto poll = std::make_shared<std::function<void()>>();
    // Captured weakly because the function is stored in the object it would refer to; a shared
    // pointer to itself would keep it alive for good.
    const std::weak_ptr<std::function<void()>> self = poll;
    *poll = [this, alive, self, pullRunning, deadline, request, kind, done]() {
        if (alive.expired())
            return;
        // The timer that led here has fired, so its id is forgotten before a new one may be
        // stored.
        d_->stopPoll.reset();
        // Tested ahead of the deadline, so a sync that stops at the last moment still lets the
        // switch go on.
        if (!pullRunning()) {
            d_->pollHold.reset();
            diag(QStringLiteral("sync-stopped"));
            finishSwitch(request, kind, done);
            return;
        }
        if (StoreServices::now() < deadline) {
            // The timer locks the function for the length of the call, so resetting pollHold
            // inside it does not destroy the code that is running.
            d_->stopPoll = bc::clock().after(kStopPollMs, [self] {
                if (auto f = self.lock())
                    (*f)();
            });
            return;
        }
        d_->pollHold.reset();
        diag(QStringLiteral("refused"), QStringLiteral("a sync did not stop within 20s"));
        log::warn("Bramblecrest", QStringLiteral("scope switch aborted — a sync is still running"));
        // The refusal undoes what setActiveScope raised. The vault was not changed and the epoch
        // not bumped, so the old scope simply goes on.
        s_.store.set([&](StoreState &st) {
            st.scopeSwitching = false;
            st.scopeTransient = false;
            if (!request.silent)
                st.loading = false;
        });
        // leaveVault has already cleared the open card's content and records, so the card has to
        // be set up again for the vault that stays open.
        s_.card.rearmOpenCard();
        // The sync was asked to stop for a switch that is not taking place, so what it may have
        // left undone is marked as due.
        d_->wideRefreshDue = true;
        p_.markWideRefresh();
        done(kRefusedText);
    };
    // pollHold keeps the function alive between timer ticks. The first check runs at once, so a
    // sync that stops immediately costs no waiting time.
    d_->pollHold = poll;
    (*poll)();
}

// Carries out the switch once no sync runs. Any failure while opening or loading leads to the
// personal vault; both outcomes clear the switching flag and end in done.
void AppLifecycle::finishSwitch(const ScopeRequest &request, const QString &kind, std::function<void(const OptText &)> done)
{
    const bool workspace = kind == QLatin1String("workspace");
    const OptText wsId = workspace ? request.workspaceId : std::nullopt;
    const OptText uid = s_.userId();
    try {
        feeds().stopWorkspaceRealtime();
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not stop the workspace change feed"));
    }
    // The people shown as present belong to the workspace being left, so the list is emptied even
    // if its feed could not be stopped.
    s_.store.set([](StoreState &st) { workspaces::setPresence(st, emptyList<PresenceEntry>()); });

    bool ok = true;
    try {
        // The order matters: pushes carry the epoch they were scheduled in, and PushQueue::run
        // drops those of an earlier one, so they are flushed before the bump. The bump in turn
        // precedes initDB, so that work begun in the old vault no longer counts as current once
        // the new one opens.
        p_.flushPendingPushes(kFlushWaitMs);
        s_.card.bumpVaultEpoch();
        diag(QStringLiteral("open-db"));
        p_.initDB(db::VaultRequest{kind, wsId.value_or(QString()), uid.value_or(QString())});
        diag(QStringLiteral("open-db-done"));
        // Set only after initDB has returned, so the state does not name a vault that failed to
        // open.
        s_.store.set([&](StoreState &st) {
            st.activeScope = kind;
            st.activeWorkspaceId = wsId;
            st.activeWorkspaceName = workspace ? request.name : QString();
        });
        // A workspace opened without a connection is read-only; the personal vault stays writable
        // offline. watchConnectivity applies the same rule when the connection changes.
        s_.scope.applyReadOnly(workspace && !online());
        // Stored for restoreLastScope at the next start. Writing it after initDB means a workspace
        // that could not be opened is not remembered, and the fallback below removes it if a later
        // step fails.
        QJsonObject saved{{QStringLiteral("kind"), kind},
                          {QStringLiteral("workspaceId"), wsId ? QJsonValue(*wsId) : QJsonValue()},
                          {QStringLiteral("name"), workspace ? request.name : QString()}};
        writeLocal(QString::fromLatin1(keys::kActiveScope),
                      QString::fromUtf8(QJsonDocument(saved).toJson(QJsonDocument::Compact)));
        diag(QStringLiteral("load-data"));
        loadScopeData(request.silent);
        diag(QStringLiteral("done"), kind);
        if (workspace && !request.transient)
            feeds().startWorkspaceRealtime(*wsId);
        p_.account->loadWorkspaceMembers();
    } catch (...) {
        ok = false;
        const QString msg = errorText(std::current_exception());
        log::warn("Bramblecrest", QStringLiteral("Scope switch failed, falling back to personal vault: ") + msg);
        diag(QStringLiteral("failed"), msg);
        // The failed attempt may have bumped the epoch and begun work under it. Another bump keeps
        // that work from counting as current in the personal vault.
        s_.card.bumpVaultEpoch();
        try {
            p_.initDB(db::VaultRequest{db::kScopePersonal, {}, uid.value_or(QString())});
            s_.store.set([](StoreState &st) {
                st.activeScope = QStringLiteral("personal");
                st.activeWorkspaceId.reset();
                st.activeWorkspaceName.clear();
                // A copy that could not open its vault leaves nothing refused behind it.
                st.scopeTransient = false;
            });
            s_.scope.applyReadOnly(false);
            // Without this the next start would try again to restore a scope that has just failed.
            removeLocal(QString::fromLatin1(keys::kActiveScope));
            loadScopeData(request.silent);
        } catch (...) {
            const QString again = errorText(std::current_exception());
            // Not even the personal vault opened: the text goes to dbError, and the common ending
            // below still runs, so the store does not stay in the switching state.
            s_.store.set([&](StoreState &st) {
                st.scopeTransient = false;
                st.dbError = again;
            });
        }
    }
    // The flag is cleared before the pull is asked for, because runScopedPull turns requests away
    // while it is set.
    s_.store.set([&](StoreState &st) {
        st.scopeSwitching = false;
        if (!request.silent)
            st.loading = false;
    });
    if (ok && !request.transient && uid)
        pullForScope(*uid);
    done(std::nullopt);
}

// Reopens the workspace remembered from the last run, after checking it against the account's
// current list. A missing or unusable record ends at once with the personal vault left open.
void AppLifecycle::restoreLastScope(std::function<void(const OptText &)> done)
{
    if (!done)
        done = [](const OptText &) {};
    const std::optional<SavedScope> saved = savedScope();
    if (!saved || saved->kind != QLatin1String("workspace") || !saved->workspaceId || saved->workspaceId->isEmpty()) {
        done(std::nullopt);
        return;
    }
    // The list is read in the background: the personal vault stays open meanwhile.
    const std::weak_ptr<int> alive = d_->alive;
    const QString wanted = *saved->workspaceId;
    p_.account->loadWorkspaces([this, alive, wanted, done = std::move(done)](List<WorkspaceSummary> list, OptText error) mutable {
        if (alive.expired())
            return;
        // Unread (offline, say): the saved program is kept for the next start.
        if (error) {
            done(error);
            return;
        }
        if (!list)
            list = emptyList<WorkspaceSummary>();
        // The list is stored before the scope is tested, so it is available even when the restore
        // is given up.
        s_.store.set([&](StoreState &st) {
            updateSlice<workspaces::WorkspacesState>(st, [&](workspaces::WorkspacesState &w) { w.workspaces = list; });
        });
        // Still where the start-up left it: a switch the user made meanwhile wins.
        if (s_.state().activeScope != QLatin1String("personal") || s_.state().scopeSwitching) {
            done(std::nullopt);
            return;
        }
        // Only a listed workspace with status "active" is reopened, and its name comes from the
        // new list rather than the saved record, so a rename is picked up.
        for (const auto &w : *list)
            if (w->id == wanted && w->status == QLatin1String("active")) {
                ScopeRequest r;
                r.kind = QStringLiteral("workspace");
                r.workspaceId = w->id;
                r.name = w->name;
                setActiveScope(r, std::move(done));
                return;
            }
        // The list was read and the workspace is not in it as active, so the record is dropped. A
        // failed read returned earlier and kept it.
        removeLocal(QString::fromLatin1(keys::kActiveScope));
        done(std::nullopt);
    });
}

// Registers its handlers once; the flag in the state turns later calls into no-ops.
void AppLifecycle::watchConnectivity()
{
    if (s_.state()._connectivityWatcherRegistered)
        return;
    const std::weak_ptr<int> alive = d_->alive;
    // Reads the scope at the moment of the report, not at registration, so one handler serves
    // whichever vault is open then.
    auto apply = [this, alive](bool isOnline) {
        if (alive.expired())
            return;
        const bool workspace = s_.state().activeScope == QLatin1String("workspace");
        s_.scope.applyReadOnly(workspace && !isOnline);
    };
    if (p_.onConnectivity)
        p_.onConnectivity(apply);
    p_.setBlockedWriteHandler([this, alive] {
        if (!alive.expired())
            s_.store.set([](StoreState &st) { st.readOnlyBlockedAt = StoreServices::now(); });
    });
    s_.store.set([](StoreState &st) { st._connectivityWatcherRegistered = true; });
    // Sets the read-only state now instead of waiting for the first connectivity report.
    apply(online());
}

// ---- Selection ------------------------------------------------------------------------------------

void AppLifecycle::setSelectedProc(const OptText &procId, const OptText &surgeonId, const OptText &tab)
{
    // Counted for a cleared selection too, so it also overtakes one still waiting. If A is chosen
    // as 1 and B as 2 during the wait, A's callback finds 2 and does nothing.
    const quint64 seq = ++d_->selectionSeq;
    // pickCardSurgeon prefers surgeons with a filled card, so the choice waits for the fill index.
    // Clearing the selection needs no index and goes ahead directly.
    if (procId && p_.waitForFillIndex) {
        const std::weak_ptr<int> alive = d_->alive;
        p_.waitForFillIndex(kFillWaitMs, [this, alive, seq, procId, surgeonId, tab] {
            // A newer selection made meanwhile wins.
            if (!alive.expired() && seq == d_->selectionSeq)
                applySelection(procId, surgeonId, tab);
        });
        return;
    }
    applySelection(procId, surgeonId, tab);
}

namespace {

// Sends a preference to the cloud through the delayed push, for a signed-in user in the personal
// scope only. Account and value are fixed now, so a later change of either does not alter this
// push. prefKey is kept as a bare pointer until the push runs and must therefore be a constant
// that outlives it. A null value is sent as JSON null.
void schedulePrefPush(StoreServices &s, const char *pushKey, const char *prefKey, const OptText &value)
{
    const auto held = s.snapshot();
    const OptText uid = s.userId();
    if (held->activeScope != QLatin1String("personal") || !uid)
        return;
    OutboxPort *outbox = s.ports.outbox;
    const QJsonValue v = value ? QJsonValue(*value) : QJsonValue();
    s.ports.schedulePush(QString::fromLatin1(pushKey), [outbox, uid, prefKey, v] {
        outbox->enqueue(QStringLiteral("preferences"), QStringLiteral("push"),
                        QJsonObject{{QStringLiteral("userId"), *uid},
                                    {QStringLiteral("key"), QString::fromLatin1(prefKey)},
                                    {QStringLiteral("value"), v}});
    });
}

} // namespace

void AppLifecycle::applySelection(const OptText &procId, const OptText &requested, const OptText &tab)
{
    // The snapshot must stay held: st and proc point into it, and they would dangle if the store
    // replaced its state while they were in use.
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    const db::Procedure *proc = procId ? findProcedure(st, *procId) : nullptr;
    // For a procedure that is not listed there are no eligible surgeons to weigh, so the requested
    // one or else the current one is taken as it is.
    const OptText surgeon = proc ? pickCardSurgeon(*st.surgeons, *proc, *st.filledTemplates, st.activeSurgeonId, requested)
                                 : (requested ? requested : st.activeSurgeonId);
    // Only ids found in the lists are passed on; an unknown procedure or surgeon goes in as null.
    s_.card.clearRemovedMarks(proc ? procId : std::nullopt,
                              surgeon && listHas(st.surgeons, *surgeon) ? surgeon : std::nullopt);
    // All fields change in one store update, so observers do not see the new procedure with the
    // old surgeon, tab or checked steps.
    s_.store.set([&](StoreState &n) {
        n.selectedProcId = procId;
        n.activeSurgeonId = surgeon;
        n.activeTab = tab.value_or(QStringLiteral("Overview"));
        n.checkedSteps = emptyRec<QSet<int>>();
        n.activeNav = QStringLiteral("procedures");
        n.mobileNavOpen = false;
    });
    try {
        // A failed load is logged and the selection stands: it is still remembered and pushed
        // below.
        s_.card.loadProcedureData(procId, surgeon);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("loadProcedureData failed: ") + errorText(std::current_exception()));
    }
    rememberSelection(keys::kLastProc, procId);
    rememberSelection(keys::kLastSurgeon, surgeon);
    schedulePrefPush(s_, keys::kPushLastProc, keys::kLastProc, procId);
    schedulePrefPush(s_, keys::kPushLastSurgeon, keys::kLastSurgeon, surgeon);
}

// Changes the surgeon and keeps procedure and tab. The id is taken as given, without the
// eligibility rules of pickCardSurgeon, and the checked steps are cleared because they belonged to
// the other card.
void AppLifecycle::setSurgeon(const QString &surgeonId)
{
    if (listHas(s_.state().surgeons, surgeonId))
        s_.card.clearRemovedMarks(std::nullopt, surgeonId);
    s_.store.set([&](StoreState &st) {
        st.activeSurgeonId = surgeonId;
        st.checkedSteps = emptyRec<QSet<int>>();
    });
    try {
        s_.card.loadProcedureData(s_.state().selectedProcId, surgeonId);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("loadProcedureData failed: ") + errorText(std::current_exception()));
    }
    rememberSelection(keys::kLastSurgeon, surgeonId);
    schedulePrefPush(s_, keys::kPushLastSurgeon, keys::kLastSurgeon, surgeonId);
}

} // namespace bc::store

namespace bc::store {

// ---- The remembered selection ---------------------------------------------------------------------
// Written to the device a moment after the last change (each write of the device's preferences
// reaches the disk), so browsing from card to card does not wait on the disk for every card. Every
// pending value keeps the key and account it was chosen under, and is written before the selection
// is read again, the vault is left or the account changes.

void AppLifecycle::rememberSelection(const char *prefKey, const OptText &value)
{
    // The key is scoped when the choice is made, so a write that happens after a switch still goes
    // to the scope it was chosen in.
    const QString key = keys::scopedKey(s_.state(), QString::fromLatin1(prefKey));
    // One value is held per key, so browsing through five cards leaves just the last choice to
    // write. A null choice is stored as an empty text.
    d_->pendingPrefs.insert(key, Impl::PendingPref{value.value_or(QString()), s_.userId()});
    if (d_->prefTimer)
        bc::clock().cancel(*d_->prefTimer);
    const std::weak_ptr<int> alive = d_->alive;
    // Each new choice restarts the wait, and one timer serves all the pending keys.
    d_->prefTimer = bc::clock().after(kSelectionWriteMs, [this, alive] {
        if (alive.expired())
            return;
        d_->prefTimer.reset();
        flushSelectionPrefs();
    });
}

void AppLifecycle::flushSelectionPrefs()
{
    if (d_->prefTimer) {
        bc::clock().cancel(*d_->prefTimer);
        d_->prefTimer.reset();
    }
    // The map is emptied before writing, so a value remembered during the loop waits for its own
    // timer instead of changing the map being walked.
    const auto pending = std::exchange(d_->pendingPrefs, {});
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        // Caught for each value separately, so one failed write does not hold up the others. The
        // failed value is logged and not kept for another try.
        try {
            s_.ports.writeAccountPref(it.key(), it->value, it->userId);
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("could not store %1: %2").arg(it.key(), errorText(std::current_exception())));
        }
    }
}

} // namespace bc::store
