/*
 * Turns change batches from the realtime feeds into re-reads of the local store. On arrival,
 * deliver drops a batch whose scope is not open, stamps the rest with vault and epoch, and passes
 * them to the lifecycle object. Later reloadForChanges hands a batch to applyRemoteChanges, which
 * compares that stamp with the current store and then re-reads the whole scope, or some lists and
 * slices of the open card. Everything hangs on the two pointers set by attach: until both are
 * there, batches are dropped and nothing is re-read.
 */
#include "sync/realtimeStore.h"

#include "core/error.h"

#include "core/log.h"
#include "store/keys.h"
#include "store/services.h"
#include "store/startup.h"
#include "sync/presence.h"
#include "workspaces/workspacesState.h"

namespace bc::sync {

namespace {

bool listHas(const auto &list, const QString &id)
{
    for (const auto &item : *list)
        if (item->id == id)
            return true;
    return false;
}

// The outbox key whose pending local change keeps a slice of the card as it is shown.
QString pendingKeyFor(const QString &slice, const QString &procId, const QString &surgeonId)
{
    if (slice == QLatin1String("shared"))
        return store::keys::sharedOutboxKey(procId);
    if (slice == QLatin1String("override"))
        return store::keys::overrideOutboxKey(procId, surgeonId);
    if (slice == QLatin1String("implants"))
        return store::keys::implantsOutboxKey(procId, surgeonId);
    // Must equal the key the change was queued under, or the pending check finds nothing.
    // Procedure p1 and surgeon s1 give "procedure_steps:push:p1__s1". Both ids go in through one
    // arg call, so a "%2" inside the first id is not replaced.
    if (slice == QLatin1String("steps"))
        return QStringLiteral("procedure_steps:push:%1__%2").arg(procId, surgeonId);
    if (slice == QLatin1String("instruments"))
        return QStringLiteral("instruments:push:%1__%2").arg(procId, surgeonId);
    // An empty key means the slice has no outbox entry to wait for, so the caller reloads it
    // without asking.
    return {};
}

QString displayName(const store::StoreState &st)
{
    if (!st.authUser)
        return QStringLiteral("Someone");
    // Trimming serves only the test: a name of blanks falls through to the email, while a real
    // name is returned with its spaces as stored.
    if (!st.authUser->name.trimmed().isEmpty())
        return st.authUser->name;
    if (!st.authUser->email.isEmpty())
        return st.authUser->email;
    return QStringLiteral("Someone");
}

} // namespace

RemoteReload applyRemoteChanges(store::StoreServices &s, store::AppLifecycle &lifecycle, const store::ChangeBatch &carried)
{
    RemoteReload out;
    const auto before = s.snapshot();
    const QString vault = store::keys::vaultTag(*before);
    // Vault and epoch are taken before any reading, to test the batch's stamp now and to notice a
    // switch made during the reads below.
    const int epoch = s.epoch();
    const ChangeBatch batch = fromStoreBatch(carried);
    RemoteChangePlan plan = planRemoteChanges(&batch);
    // Ids from another vault or epoch cannot be matched to what is open now. A batch stamped with
    // epoch 4 that gets here in epoch 5 therefore becomes a full reload.
    if (!plan.full && (batch.vault != vault || batch.epoch != epoch)) {
        plan.full = true;
        plan.reason = QStringLiteral("another vault");
    }
    if (plan.full) {
        out.full = true;
        out.reason = plan.reason;
        lifecycle.reloadAfterSync();
        return out;
    }

    const store::OptText proc = before->selectedProcId;
    const store::OptText surgeon = before->activeSurgeonId;
    OpenCard card;
    // The card counts as open only when the loaded content belongs to the selected procedure.
    // Otherwise procId stays empty and the whole card step below is skipped.
    if (proc && before->contentKey && before->contentKey->procId == *proc) {
        card.procId = *proc;
        card.surgeonId = surgeon.value_or(QString());
        for (const auto &m : *before->media) {
            // A media item goes in under its local number and, if it has one, its cloud id, so it
            // can be matched by either.
            card.mediaIds.insert(QString::number(m->id));
            if (m->cloud_id)
                card.mediaIds.insert(*m->cloud_id);
        }
    }
    // Removals that touch the open card can call for lists the plan did not name; these are added
    // without duplicates, so one readLists call covers both.
    const CardReread removals = openCardRemovals(plan, card);
    QStringList lists = plan.lists;
    for (const QString &l : removals.lists)
        if (!lists.contains(l))
            lists.append(l);
    if (plan.corpus) {
        // A failure here is only logged, so the lists and the card are still re-read.
        try {
            s.fill.refreshFilledTemplates();
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not refresh the filled-template marks after a remote change"));
        }
        if (s.vaultChanged)
            s.vaultChanged();
    }
    store::ReadListsResult r;
    if (!lists.isEmpty())
        r = lifecycle.readLists(lists);
    out.lists = lists;

    const auto after = s.snapshot();
    // The card is touched only if epoch, vault and selected procedure are the same as at the
    // start; after a switch, these slices would belong to a card no longer shown.
    if (!card.procId.isEmpty() && s.epoch() == epoch && store::keys::vaultTag(*after) == vault && after->selectedProcId == proc) {
        // A missing id proves a removal only if the list was really applied in this read. If
        // "procedures" was not applied, its absence is ignored and the slices are reloaded as
        // usual.
        if (r.applied.contains(QStringLiteral("procedures")) && !listHas(after->procedures, card.procId)) {
            s.card.cardGoneElsewhere(card.procId);
        } else if (surgeon && after->activeSurgeonId == surgeon && r.applied.contains(QStringLiteral("surgeons")) &&
                   !listHas(after->surgeons, *surgeon)) {
            s.card.cardGoneElsewhere(card.procId, surgeon);
        } else {
            std::vector<store::CardSlice> only;
            for (const QString &slice : openCardSlicesToReload(plan, card)) {
                const QString key = pendingKeyFor(slice, card.procId, card.surgeonId);
                // Reloading now would replace the user's unsent edit with the stored value, so the
                // slice is left alone and reported in keptSlices.
                if (!key.isEmpty() && s.save.hasPendingLocalChange(key)) {
                    out.keptSlices.append(slice);
                    continue;
                }
                // Badges are loaded with the media slice. If both "media" and "badges" are asked
                // for, the load gets one entry while out.slices names both.
                const auto cs = store::sliceFromName(slice == QLatin1String("badges") ? QStringLiteral("media") : slice);
                if (cs && std::find(only.begin(), only.end(), *cs) == only.end())
                    only.push_back(*cs);
                out.slices.append(slice);
            }
            if (!only.empty()) {
                store::LoadOptions o;
                o.refresh = true;
                o.silent = true;
                o.only = only;
                try {
                    s.card.loadProcedureData(proc, surgeon, o);
                } catch (...) {
                    bc::logCaught(QStringLiteral("Could not reload the card after a remote change"));
                }
            }
        }
    }
    // Also reached when the template refresh or the card load threw, as both are caught above; a
    // full reload has already returned.
    s.store.set([](store::StoreState &st) { st.lastSyncedAt = store::StoreServices::now(); });
    log::info("BrambleSync", QStringLiteral("store reloaded after pull"));
    return out;
}

RealtimeService::RealtimeService(RealtimePorts ports)
{
    // The default ports read s_ at each call, not now, so they work although attach comes later.
    // Until then sync counts as enabled and no pull as running. They capture this, which is why
    // the service cannot be copied.
    if (!ports.syncEnabled)
        ports.syncEnabled = [this] { return !s_ || s_->state().cloudSyncEnabled; };
    if (!ports.personalPullRunning)
        ports.personalPullRunning = [this] { return s_ && s_->state()._scopePullInFlight; };
    if (!ports.workspacePullRunning)
        ports.workspacePullRunning = [this] { return s_ && s_->state()._scopePullInFlight; };
    feeds_ = std::make_unique<RealtimeFeeds>(std::move(ports));
}

// Stops the feeds while the service is still whole, because their handlers capture this.
RealtimeService::~RealtimeService() { attach(nullptr, nullptr); }

void RealtimeService::attach(store::StoreServices *services, store::AppLifecycle *lifecycle)
{
    // One null pointer is enough to stop both feeds, and they are stopped before the pointers
    // change. Attaching a new pair starts no feed.
    if (!services || !lifecycle) {
        feeds_->stopWorkspaceRealtime();
        feeds_->stopPersonalRealtime();
    }
    s_ = services;
    lifecycle_ = lifecycle;
}

ChangeBatch RealtimeService::stamp(ChangeBatch batch) const
{
    if (s_) {
        batch.vault = store::keys::vaultTag(s_->state());
        batch.epoch = s_->epoch();
    }
    return batch;
}

void RealtimeService::deliver(const QString &accountId, ChangeBatch batch, const std::optional<QString> &workspaceId)
{
    const bool workspace = workspaceId.has_value();
    if (!s_ || !lifecycle_)
        return;
    const store::StoreState &st = s_->state();
    // Each feed acts only while its own scope is open; returning to a scope reloads it anyway.
    const bool open = workspace ? st.activeScope == QLatin1String("workspace") && st.activeWorkspaceId == workspaceId
                                : st.activeScope != QLatin1String("workspace");
    if (!open)
        return;
    // The stamp is made at arrival, so a switch between here and the re-read shows up as a
    // mismatch in applyRemoteChanges.
    lifecycle_->onRealtimeChanges(accountId, toStoreBatch(stamp(std::move(batch))));
}

void RealtimeService::startPersonalRealtime(const QString &userId)
{
    feeds_->startPersonalRealtime(userId, [this](const QString &accountId, ChangeBatch batch) {
        // No workspace id marks the batch as personal, so deliver accepts it whenever the active
        // scope is not "workspace".
        deliver(accountId, std::move(batch), std::nullopt);
    });
}

void RealtimeService::startWorkspace(const QString &workspaceId)
{
    if (!s_)
        return;
    const store::StoreState &st = s_->state();
    RealtimeFeeds::WorkspaceStart start;
    start.workspaceId = workspaceId;
    start.userId = st.authUser ? st.authUser->id : QString();
    start.name = displayName(st);
    // The id is captured by value, so a late batch is judged by the workspace its feed was started
    // for: one from w1 is dropped once w2 is active.
    start.onChange = [this, workspaceId](const QString &accountId, ChangeBatch batch) {
        deliver(accountId, std::move(batch), workspaceId);
    };
    start.onPresence = [this, workspaceId](store::List<store::PresenceEntry> entries) {
        // Without this test, late presence from a workspace just left would overwrite the members
        // shown for the new one.
        if (!s_ || s_->state().activeWorkspaceId != workspaceId)
            return;
        s_->store.set([&](store::StoreState &next) { workspaces::setPresence(next, entries); });
    };
    feeds_->startWorkspaceRealtime(std::move(start));
}

void RealtimeService::stopPersonalRealtime() { feeds_->stopPersonalRealtime(); }

void RealtimeService::startWorkspaceRealtime(const QString &workspaceId)
{
    // A failed start ends here, so the caller carries on without live workspace changes.
    try {
        startWorkspace(workspaceId);
    } catch (const std::exception &e) {
        log::warn("Bramblecrest", QStringLiteral("workspace realtime start failed: ") + QString::fromUtf8(e.what()));
    }
}

void RealtimeService::stopWorkspaceRealtime() { feeds_->stopWorkspaceRealtime(); }

void RealtimeService::trackEditingPresence(const std::optional<store::EditingTarget> &target)
{
    feeds_->trackEditingPresence(target);
}

void RealtimeService::onOwnWriteEcho(std::function<void()>) {}

void RealtimeService::onRealtimeLiveness(std::function<void(bool)> listener) { feeds_->onRealtimeLive(std::move(listener)); }

store::ChangeBatch RealtimeService::mergeChanges(const store::ChangeBatch &queued, const store::ChangeBatch &next)
{
    return toStoreBatch(mergeChangeBatches(fromStoreBatch(queued), fromStoreBatch(next)));
}

bool RealtimeService::reloadForChanges(const store::ChangeBatch &changes)
{
    // The result is true whether or not anything was re-read, so callers cannot use it to tell if
    // the service is attached.
    if (s_ && lifecycle_)
        applyRemoteChanges(*s_, *lifecycle_, changes);
    return true;
}

} // namespace bc::sync
