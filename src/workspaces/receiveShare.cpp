/*
 * Takes a shared card from its link to a saved card in the personal vault. A link's token is
 * stashed and put in the store as a pending share; the store subscription then starts load(),
 * which fetches and checks the card and moves the phase to ready or to a reason why not. save()
 * plans against the database, merges and imports, then clears the pending share. The coroutines
 * share two guards after a wait: the alive flag, before they touch members, and the token, before
 * they change the pending share.
 */
#include "workspaces/receiveShare.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/requiredHooks.h"
#include "core/names.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "store/shareState.h"
#include "store/slice.h"
#include "store/state.h"
#include "store/store.h"
#include "text/sanitizeHtml.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QUrl>
#include <algorithm>

namespace bc::workspaces {

using formats::Json;

namespace {

// A missing key or a value that is not an array gives an empty array, so callers can loop without
// a check.
QJsonArray arrayAt(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toArray(); }

// The refusals in acceptSharedCard() end in this one error, so the user sees the same message
// whatever the reason.
[[noreturn]] void unreadable() { throw bc::Error(kShareUnreadable, QStringLiteral("bad_bundle")); }

} // namespace

namespace {

// Records where records belong: the card, its override and post-op are objects, its steps, case cart
// and implants lists of objects.
bool hasRecordShape(const QJsonObject &doc)
{
    // Exactly one procedure with exactly one card; later code takes element 0 of both without
    // looking again.
    const QJsonArray procs = doc.value(QStringLiteral("procedures")).toArray();
    if (procs.size() != 1 || !procs.at(0).isObject())
        return false;
    const QJsonArray cards = procs.at(0).toObject().value(QStringLiteral("surgeon_data")).toArray();
    if (cards.size() != 1 || !cards.at(0).isObject())
        return false;
    const QJsonObject sd = cards.at(0).toObject();
    const QJsonValue over = sd.value(QStringLiteral("override"));
    if (!(over.isUndefined() || over.isNull() || over.isObject()))
        return false;
    // With no override, toObject() gives an empty object and postop is undefined, which passes.
    const QJsonValue postop = over.toObject().value(QStringLiteral("postop"));
    if (!(postop.isUndefined() || postop.isNull() || postop.isObject()))
        return false;
    for (const char *key : {"steps", "instruments", "implants"}) {
        const QJsonValue list = sd.value(QLatin1String(key));
        if (list.isUndefined() || list.isNull())
            continue;
        if (!list.isArray())
            return false;
        for (const QJsonValue &row : list.toArray())
            if (!row.isObject())
                return false;
    }
    return true;
}

} // namespace

// Checks the shape on the raw JSON, parses it within the limits, cuts it down to the shareable
// parts, sanitises the rich text and validates the result. What goes out is the rebuilt snapshot,
// not the bundle that came in.
ShareBundle acceptSharedCard(const SharedCard &card)
{
    if (!card.bundle.isObject() || !hasRecordShape(card.bundle.toQt().toObject()))
        unreadable();
    // The limits: one procedure with one card, lists and texts within bounds.
    formats::TemplateBundle read;
    try {
        read = formats::readShareBundle(card.bundle);
    } catch (...) {
        // The cause is written to the log here, because the error thrown next no longer carries
        // it.
        bc::logCaught(QStringLiteral("A shared card was refused"));
        unreadable();
    }
    // Counted again on the parsed result, since front() below needs one element in both lists.
    if (read.procedures.size() != 1 || read.procedures.front().surgeon_data.size() != 1)
        unreadable();
    const formats::BundleProcedure &p = read.procedures.front();
    QJsonArray codes;
    for (const QString &c : p.cpt_codes.value_or(QStringList()))
        codes.append(c);
    // Cut down to the shareable parts again, as the sharer's program would have.
    QJsonObject snapshot = buildShareSnapshot(p, codes).toQt().toObject();
    QJsonArray procs = snapshot.value(QStringLiteral("procedures")).toArray();
    QJsonObject proc = procs.at(0).toObject();
    QJsonArray cards = proc.value(QStringLiteral("surgeon_data")).toArray();
    QJsonObject sd = cards.at(0).toObject();
    QJsonObject over = sd.value(QStringLiteral("override")).toObject();
    for (const char *key : {"setup", "draping"}) {
        const QString k = QLatin1String(key);
        if (!over.contains(k))
            continue;
        // Text that is blank once its markup has been cleaned is removed altogether, so an empty
        // shell does not count as content in a merge.
        const QString clean = text::sanitizeHtml(over.value(k).toString());
        if (shareBlank(clean))
            over.remove(k);
        else
            over.insert(k, clean);
    }
    // The JSON values taken out above are copies, so the change has to be put back level by level,
    // from override to card to procedure to snapshot. Leaving out one step would keep the text as
    // it was before cleaning.
    sd.insert(QStringLiteral("override"), over);
    cards[0] = sd;
    proc.insert(QStringLiteral("surgeon_data"), cards);
    procs[0] = proc;
    snapshot.insert(QStringLiteral("procedures"), procs);
    const Json checked = Json::fromQt(snapshot);
    // A result here means a problem was found. The check comes after the cleaning, so it covers
    // exactly the data that is handed on.
    if (validateShareSnapshot(checked))
        unreadable();

    ShareBundle out;
    out.bundle = checked;
    // The names sent beside the bundle win; the ones inside it fill in when those are blank.
    out.procedureName = card.procedureName.trimmed().isEmpty() ? proc.value(QStringLiteral("name")).toString() : card.procedureName;
    out.surgeonName = card.surgeonName.trimmed().isEmpty() ? sd.value(QStringLiteral("surgeon_name")).toString() : card.surgeonName;
    out.expiresAt = card.expiresAt;
    return out;
}

// Gives the one procedure and its one card as plain objects, with the three lists present as
// arrays even if the bundle left them out.
UnpackedShare unpackShareBundle(const Json &bundle)
{
    UnpackedShare out;
    const QJsonObject doc = bundle.toQt().toObject();
    out.proc = doc.value(QStringLiteral("procedures")).toArray().at(0).toObject();
    out.sd = out.proc.value(QStringLiteral("surgeon_data")).toArray().at(0).toObject();
    for (const char *key : {"steps", "instruments", "implants"})
        if (!out.sd.value(QLatin1String(key)).isArray())
            out.sd.insert(QLatin1String(key), QJsonArray());
    return out;
}

// Finds the user's own procedure and attending for the card, and builds the list of attendings to
// save under. It reads just its arguments, so the same rules serve the dialog, from the store, and
// the save, from the database.
SharedCardPlan planSharedCardSave(const ShareBundle &card, const QList<db::Procedure> &procedures,
                                  const QList<db::Surgeon> &surgeons, const std::function<bool(const QString &)> &isLibrarySurgeon)
{
    const UnpackedShare u = unpackShareBundle(card.bundle);
    const QString procId = u.proc.value(QStringLiteral("id")).toString();
    const QString procName = u.proc.value(QStringLiteral("name")).toString().trimmed();
    const QString surgeonName = u.sd.value(QStringLiteral("surgeon_name")).toString().trimmed();
    SharedCardPlan plan;
    for (const db::Procedure &p : procedures)
        if (!procId.isEmpty() && p.id == procId)
            plan.procedure = p;
    // The name is tried only after the id has failed, so a procedure that was renamed is still
    // found by id. An empty name matches nothing.
    if (!plan.procedure)
        for (const db::Procedure &p : procedures)
            if (!procName.isEmpty() && p.name.compare(procName, Qt::CaseInsensitive) == 0) {
                plan.procedure = p;
                break;
            }
    for (const db::Surgeon &s : surgeons)
        if (s.name.compare(surgeonName, Qt::CaseInsensitive) == 0) {
            plan.match = s;
            break;
        }
    // The first option is the suggested one. For a card by "B" and attendings C, A and b the
    // options are b, A, C; without b they are "B (new)", A, C.
    if (plan.match)
        plan.options.append({plan.match->id, plan.match->name});
    else
        plan.options.append({NEW_ATTENDING, surgeonName + QStringLiteral(" (new)")});
    QList<db::Surgeon> others;
    // Library surgeons are left out of the further choices; a match by name is kept as the first
    // option even if it is one.
    for (const db::Surgeon &s : surgeons)
        if ((!plan.match || s.id != plan.match->id) && !(isLibrarySurgeon && isLibrarySurgeon(s.name)))
            others.append(s);
    std::stable_sort(others.begin(), others.end(),
                     [](const db::Surgeon &a, const db::Surgeon &b) { return a.name.localeAwareCompare(b.name) < 0; });
    for (const db::Surgeon &s : others)
        plan.options.append({s.id, s.name});
    plan.choice = plan.match ? plan.match->id : NEW_ATTENDING;
    return plan;
}

// Without a procedure of the user's own, or with a new attending, there can be no card to collide
// with, so the index is not asked.
bool hasExistingCard(const store::FillIndex &fill, const std::optional<db::Procedure> &procedure, const QString &surgeonId)
{
    return procedure && !surgeonId.isEmpty() && surgeonId != NEW_ATTENDING && store::hasCardContent(fill, procedure->id, surgeonId);
}

// Builds a one-procedure bundle that already holds the merged card, so that the import can simply
// replace what is there. Identity comes from the user's own procedure and attending where they
// exist, and from the shared card otherwise.
SharedImport buildSharedCardImport(const ShareBundle &card, const SharedImportInput &in)
{
    const UnpackedShare u = unpackShareBundle(card.bundle);
    const QString surgeonName = in.surgeon ? in.surgeon->name : u.sd.value(QStringLiteral("surgeon_name")).toString().trimmed();
    QString specialtyName;
    // The specialty's name is looked up in order: the user's specialty list, the procedure's own
    // row, then the shared card. Names that are blank are passed over.
    if (in.procedure) {
        for (const db::Subspecialty &s : in.subspecialties)
            if (s.id == in.procedure->subspecialty_id && !s.name.trimmed().isEmpty())
                specialtyName = s.name;
        if (specialtyName.isEmpty() && in.procedure->subspecialty_name && !in.procedure->subspecialty_name->trimmed().isEmpty())
            specialtyName = *in.procedure->subspecialty_name;
    }
    if (specialtyName.trimmed().isEmpty())
        specialtyName = u.proc.value(QStringLiteral("subspecialty_name")).toString();
    if (specialtyName.trimmed().isEmpty())
        specialtyName.clear();
    // For a procedure of the user's own the card's specialty id is not used, even if the procedure
    // has none.
    const QString specialtyId = in.procedure ? in.procedure->subspecialty_id : u.proc.value(QStringLiteral("subspecialty_id")).toString();

    std::optional<db::Subspecialty> local;
    for (const db::Subspecialty &s : in.subspecialties)
        if (!specialtyId.isEmpty() && s.id == specialtyId)
            local = s;
    // A specialty from another vault may have a different id here, so the name is the second way
    // to find the local one.
    if (!local)
        for (const db::Subspecialty &s : in.subspecialties)
            if (!specialtyName.isEmpty() && s.name.trimmed().compare(specialtyName.trimmed(), Qt::CaseInsensitive) == 0) {
                local = s;
                break;
            }

    formats::BundleProcedure p;
    if (in.procedure)
        p.id = in.procedure->id;
    else if (u.proc.contains(QStringLiteral("id")))
        p.id = u.proc.value(QStringLiteral("id")).toString();
    QString name = in.procedure ? in.procedure->name : u.proc.value(QStringLiteral("name")).toString().trimmed();
    if (name.isEmpty())
        name = card.procedureName;
    p.name = name;
    if (!specialtyId.isEmpty())
        p.subspecialty_id = specialtyId;
    if (!specialtyName.isEmpty())
        p.subspecialty_name = specialtyName;
    QStringList codes;
    for (const QJsonValue &c : arrayAt(u.proc, "cpt_codes")) {
        // A code may be plain text or an object with a code member; both are trimmed, and blanks
        // and repeats are dropped, keeping the first place.
        const QString code = (c.isObject() ? shareText(c.toObject().value(QStringLiteral("code"))) : shareText(c)).trimmed();
        if (!code.isEmpty() && !codes.contains(code))
            codes << code;
    }
    p.cpt_codes = codes;

    formats::BundleSurgeonCard c;
    if (in.surgeon)
        c.surgeon_id = in.surgeon->id;
    c.surgeon_name = surgeonName;
    const QJsonObject theirs = u.sd.value(QStringLiteral("override")).toObject();
    // The existing override and steps go into the merge together with how. This has to happen
    // here, because the import below replaces the card and would otherwise lose the user's own
    // content.
    c.override_ = Json::fromQt(mergeSharedOverride(in.existingOverride, theirs, in.how));
    c.steps = Json::fromQt(mergeSharedSteps(in.existingSteps, arrayAt(u.sd, "steps"), in.how));
    QJsonArray instruments;
    for (const QJsonValue &v : arrayAt(u.sd, "instruments")) {
        const QJsonObject i = v.toObject();
        // Rebuilt from named members, so other members of a shared row do not get into the vault.
        instruments.append(QJsonObject{{QStringLiteral("name"), shareText(i.value(QStringLiteral("name")))},
                                       {QStringLiteral("category"), shareText(i.value(QStringLiteral("category")))}});
    }
    c.instruments = Json::fromQt(instruments);
    QJsonArray implants;
    for (const QJsonValue &v : arrayAt(u.sd, "implants")) {
        const QJsonObject i = v.toObject();
        implants.append(QJsonObject{{QStringLiteral("implant_name"), shareText(i.value(QStringLiteral("implant_name")))},
                                    {QStringLiteral("size"), shareText(i.value(QStringLiteral("size")))},
                                    {QStringLiteral("detail"), shareText(i.value(QStringLiteral("detail")))}});
    }
    c.implants = Json::fromQt(implants);
    // An attending who has specialties, but not this one, gets it added by name: with s1 on the
    // attending and local specialty s2, the name of s2 is sent. An attending without specialties
    // is left as is.
    if (in.surgeon && !in.surgeon->subspecialty_ids.isEmpty() && !(local && in.surgeon->subspecialty_ids.contains(local->id))) {
        QString added = local ? local->name : specialtyName;
        if (added.trimmed().isEmpty())
            added = QStringLiteral("Imported");
        c.specialty_names = QStringList{added};
    }
    p.surgeon_data.push_back(std::move(c));

    SharedImport out;
    out.bundle.exported_at = QDateTime::fromMSecsSinceEpoch(bc::clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
    out.bundle.procedures.push_back(std::move(p));
    formats::SurgeonChoice choice;
    choice.action = QStringLiteral("replace");
    // The choice is keyed by the attending's name, trimmed and in lower case, and tells the import
    // to replace that card.
    out.choices.insert(surgeonName.trimmed().toLower(), choice);
    return out;
}

// Forgets the kept token and leaves a mark for this user. A failure is logged and goes no further,
// so it cannot undo a save or block a skip.
void clearPendingShare(const LocalKeys &keys, const store::OptText &userId)
{
    try {
        if (keys.remove)
            keys.remove(kPendingShareKey);
        if (userId && !userId->isEmpty() && keys.write)
            keys.write(QStringLiteral("brcr_share_handoff_") + *userId, QStringLiteral("1"));
    } catch (...) {
        bc::logCaught(QStringLiteral("The share hand-off was not recorded"));
    }
}

void stashPendingShare(const LocalKeys &keys, const QString &token, qint64 nowMs)
{
    try {
        // The time is kept next to the token, as compact JSON under one key.
        if (keys.write)
            keys.write(kPendingShareKey, QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("token"), token},
                                                                                     {QStringLiteral("ts"), nowMs}})
                                                               .toJson(QJsonDocument::Compact)));
    } catch (...) {
        bc::logCaught(QStringLiteral("The share link was not kept"));
    }
}

// ---- The store actions ---------------------------------------------------------------------------------------

namespace {

store::Rec<store::PendingShareState> pendingOf(const store::StoreState &s) { return store::sliceOf<store::ShareState>(s)->pendingShare; }

// Runs on after the save has returned, so it owns copies of the sender and the token, and a
// failure ends in the log instead of reaching the user.
QCoro::Task<void> reportSaved(std::function<QCoro::Task<SavedAnswer>(QString)> send, QString token)
{
    try {
        QCoro::Task<SavedAnswer> sending = send(token);
        co_await sending;
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("The share save was not recorded: ") + bc::errorText(std::current_exception()));
    }
}

} // namespace

QStringList ReceivePorts::missingRequired() const
{
    QStringList missing;
    checkHook(missing, fetch, "fetch");
    checkHook(missing, reportSaved, "reportSaved");
    checkHook(missing, trackEvent, "trackEvent");
    checkHook(missing, local.read, "local.read");
    checkHook(missing, local.write, "local.write");
    checkHook(missing, local.remove, "local.remove");
    checkHook(missing, copy, "copy");
    checkHook(missing, isLibrarySurgeon, "isLibrarySurgeon");
    checkHook(missing, select, "select");
    checkHook(missing, finishFirstCase, "finishFirstCase");
    return missing;
}

ReceiveShareActions::ReceiveShareActions(store::Store &store, ReceivePorts ports, bool demo)
    : store_(store), ports_(std::move(ports)), demo_(demo)
{
    // Demo mode may run with hooks left empty, which is why later code tests several of them
    // before calling.
    if (!demo_)
        requireHooks("ReceivePorts", ports_.missingRequired());
    unsubscribe_ = store_.subscribe([this](const store::StoreState &, const store::StoreState &) { stateChanged(); });
}

ReceiveShareActions::~ReceiveShareActions()
{
    *alive_ = false;
    if (unsubscribe_)
        unsubscribe_();
}

bool ReceiveShareActions::isShareLink(const QString &url)
{
    const QUrl u(url);
    return u.scheme().compare(QLatin1String("bramblecrest"), Qt::CaseInsensitive) == 0 &&
           u.host().compare(QLatin1String("share"), Qt::CaseInsensitive) == 0;
}

// Keeps the token first and looks at the sign-in second, so a link opened while signed out is not
// lost.
void ReceiveShareActions::receiveLink(const QString &url)
{
    if (demo_)
        return;
    const std::optional<QString> token = shareTokenFromLink(url);
    if (!token)
        return;
    stashPendingShare(ports_.local, *token, bc::clock().nowMs());
    const store::StoreState &s = store_.get();
    if (!s.isAuthenticated)
        return;
    // The same link opened twice leaves the pending share alone, with its phase and any card
    // already fetched.
    if (const auto pending = pendingOf(s); pending && pending->token == *token)
        return;
    // Setting the loading phase is all that is done here; the store change reaches stateChanged(),
    // which starts the fetch when the conditions hold.
    store_.set([&](store::StoreState &st) {
        store::updateSlice<store::ShareState>(st, [&](store::ShareState &share) {
            share.pendingShare = store::makeRec(store::PendingShareState{*token, QStringLiteral("loading"), nullptr, std::nullopt});
        });
    });
}

void ReceiveShareActions::stateChanged()
{
    const store::StoreState &s = store_.get();
    const auto pending = pendingOf(s);
    if (!pending) {
        // Forgetting the token lets the same link be loaded again after it was skipped or saved.
        started_.clear();
        return;
    }
    // A token found at sign-in (or handed over while signed in) is fetched once the vault is open.
    if (demo_ || pending->phase != QLatin1String("loading") || pending->token == started_ || !s.isAuthenticated || s.loading)
        return;
    // Marked before the call is queued, so further store changes in the meantime do not queue a
    // second load of this token.
    started_ = pending->token;
    // Queued rather than called directly, because loading writes to the store and this runs inside
    // a store notification.
    QMetaObject::invokeMethod(
        &store_,
        [this, alive = alive_] {
            if (*alive)
                loadPendingShare();
        },
        Qt::QueuedConnection);
}

// Tells a resumed coroutine whether its share is still the pending one; it may have been skipped
// or replaced by another link during a wait.
bool ReceiveShareActions::holds(const QString &token) const
{
    const auto now = pendingOf(store_.get());
    return now && now->token == token;
}

// Changes the pending share only while it still carries this token, so a late answer for an old
// link cannot overwrite a newer one. The record is copied, changed and stored as a new one.
void ReceiveShareActions::setPending(const QString &token, const std::function<void(store::PendingShareState &)> &change)
{
    store_.set([&](store::StoreState &st) {
        const auto pending = pendingOf(st);
        if (!pending || pending->token != token)
            return;
        store::PendingShareState next = *pending;
        change(next);
        store::updateSlice<store::ShareState>(st, [&](store::ShareState &share) { share.pendingShare = store::makeRec(next); });
    });
}

void ReceiveShareActions::loadPendingShare()
{
    const auto pending = pendingOf(store_.get());
    // One load per token at a time; running_ holds the token until that load has ended.
    if (!pending || running_.contains(pending->token))
        return;
    QCoro::Task<void> loading = load(pending->token);
    Q_UNUSED(loading);
}

QCoro::Task<bool> ReceiveShareActions::ensurePersonal(CopyPorts copy)
{
    // Without a scope hook there is nothing to switch, and the vault counts as personal.
    if (!copy.currentScope || copy.currentScope().kind == QLatin1String("personal"))
        co_return true;
    try {
        store::ScopeRequest personal;
        personal.kind = QStringLiteral("personal");
        QCoro::Task<void> switching = copy.switchScope(personal);
        co_await switching;
    } catch (...) {
        bc::logCaught(QStringLiteral("My Vault did not open for a shared card"));
        co_return false;
    }
    // The scope is asked again, since a switch can end without an error and still not have arrived
    // in the personal vault.
    co_return !copy.currentScope || copy.currentScope().kind == QLatin1String("personal");
}

QCoro::Task<void> ReceiveShareActions::load(QString token)
{
    // A local copy keeps the flag itself alive when the object is destroyed during a wait; reading
    // alive_ then would touch freed memory.
    const std::shared_ptr<bool> alive = alive_;
    running_.insert(token);
    setPending(token, [](store::PendingShareState &p) {
        p.phase = QStringLiteral("loading");
        p.message.reset();
    });
    QCoro::Task<bool> opening = ensurePersonal(ports_.copy ? ports_.copy() : CopyPorts{});
    const bool personal = co_await opening;
    if (!*alive)
        co_return;
    if (!personal) {
        running_.remove(token);
        setPending(token, [](store::PendingShareState &p) {
            p.phase = QStringLiteral("error");
            p.message = kShareNoVault;
        });
        co_return;
    }
    QString phase = QStringLiteral("ready");
    store::OptText message;
    std::shared_ptr<const ShareBundle> card;
    try {
        // Fetching and checking share one try, so a card refused by acceptSharedCard() ends in a
        // phase and message just like a failed request.
        QCoro::Task<SharedCard> fetching = ports_.fetch(token);
        const SharedCard fetched = co_await fetching;
        if (!*alive)
            co_return;
        card = std::make_shared<const ShareBundle>(acceptSharedCard(fetched));
    } catch (const bc::Error &e) {
        const QString code = e.code();
        // For example "gone" and "not_found" both become "stopped", and a code not listed here
        // becomes "error". The phase tells the reason, and the message keeps the error's own
        // words.
        phase = code == QLatin1String("paused")                                         ? QStringLiteral("paused")
                : (code == QLatin1String("gone") || code == QLatin1String("not_found")) ? QStringLiteral("stopped")
                : code == QLatin1String("own_link")                                     ? QStringLiteral("own")
                                                                                        : QStringLiteral("error");
        message = e.message();
    } catch (...) {
        phase = QStringLiteral("error");
        message = bc::errorText(std::current_exception());
    }
    if (!*alive)
        co_return;
    // Released whether or not the share is still pending; setPending() then ignores the result if
    // the token has changed.
    running_.remove(token);
    setPending(token, [&](store::PendingShareState &p) {
        p.phase = phase;
        p.card = card;
        p.message = message;
    });
}

// Plans from the lists in the store; save() plans once more from the database, which may have
// moved on by then.
SharedCardPlan ReceiveShareActions::planFor(const store::StoreState &state, const ShareBundle &card) const
{
    QList<db::Procedure> procedures;
    for (const auto &p : *state.procedures)
        procedures << *p;
    QList<db::Surgeon> surgeons;
    for (const auto &s : *state.surgeons)
        surgeons << *s;
    return planSharedCardSave(card, procedures, surgeons, ports_.isLibrarySurgeon);
}

bool ReceiveShareActions::existingCardFor(const store::StoreState &state, const SharedCardPlan &plan, const QString &surgeonId) const
{
    return hasExistingCard(*state.filledTemplates, plan.procedure, surgeonId);
}

void ReceiveShareActions::skipSharedCard()
{
    // The kept token goes along with the store's entry, so the skipped card is not left behind in
    // local storage.
    clearPendingShare(ports_.local, store_.get().authUser ? store::OptText(store_.get().authUser->id) : std::nullopt);
    store_.set([](store::StoreState &st) {
        store::updateSlice<store::ShareState>(st, [](store::ShareState &share) { share.pendingShare = nullptr; });
    });
}

QCoro::Task<bool> ReceiveShareActions::saveSharedCard(QString under, QString how)
{
    const auto pending = pendingOf(store_.get());
    // While a save is running the phase is "saving", so a second call ends here and the card is
    // not imported twice.
    if (!pending || pending->phase != QLatin1String("ready") || !pending->card)
        co_return false;
    const QString token = pending->token;
    QCoro::Task<bool> saving = save(token, under, how);
    co_return co_await saving;
}

QCoro::Task<bool> ReceiveShareActions::save(QString token, QString under, QString how)
{
    const std::shared_ptr<bool> alive = alive_;
    // Holding the pointer keeps the card valid through the waits, even if the pending share is
    // replaced. The caller has just checked that it exists, with no wait in between.
    const std::shared_ptr<const ShareBundle> card = pendingOf(store_.get())->card;
    setPending(token, [](store::PendingShareState &p) {
        p.phase = QStringLiteral("saving");
        p.message.reset();
    });
    try {
        const CopyPorts copy = ports_.copy ? ports_.copy() : CopyPorts{};
        QCoro::Task<bool> opening = ensurePersonal(copy);
        if (!co_await opening)
            throw bc::Error(kShareNoVault);
        if (!*alive)
            co_return false;

        // Read after the personal vault is open, because rows read earlier could belong to the
        // workspace.
        const QList<db::Procedure> procedures = db::getProcedures();
        const QList<db::Surgeon> surgeons = db::getSurgeons();
        const SharedCardPlan plan = planSharedCardSave(*card, procedures, surgeons, ports_.isLibrarySurgeon);
        std::optional<db::Surgeon> attending;
        if (under == NEW_ATTENDING)
            attending = plan.match;
        else {
            for (const db::Surgeon &s : surgeons)
                if (s.id == under)
                    attending = s;
            // The chosen attending may have been deleted since the dialog was filled; stopping
            // here keeps the card from going under someone else.
            if (!attending)
                throw bc::Error(kShareAttendingGone);
        }
        QJsonObject existingOverride;
        QJsonArray existingSteps;
        if (plan.procedure && attending) {
            if (const std::optional<db::ProcedureOverride> row = db::getOverride(plan.procedure->id, attending->id))
                existingOverride = db::toJson(*row);
            for (const db::ProcedureStep &s : db::getSteps(plan.procedure->id, attending->id))
                existingSteps.append(db::toJson(s));
        }
        QString way;
        // If the fill index shows a card, the user's answer decides. If it shows none but the
        // database has steps or override content, the shared card is added to them; with neither,
        // it is stored as new.
        if (hasExistingCard(*store_.get().filledTemplates, plan.procedure, attending ? attending->id : QString()))
            way = how;
        else if (!existingSteps.isEmpty() || store::overrideRowHasContent(existingOverride))
            way = QStringLiteral("add");
        else
            way = QStringLiteral("new");

        std::optional<db::Procedure> saved = plan.procedure;
        std::optional<db::Surgeon> savedUnder = attending;
        // With "keep" nothing is imported, reported or tracked, and the user's own card is the one
        // opened below.
        if (way != QLatin1String("keep")) {
            SharedImportInput in;
            in.procedure = plan.procedure;
            in.subspecialties = db::getSubspecialties();
            in.surgeon = attending;
            in.existingOverride = existingOverride;
            in.existingSteps = existingSteps;
            in.how = way;
            const SharedImport built = buildSharedCardImport(*card, in);
            QCoro::Task<formats::ImportResult> importing = importProcedureCopy(built.bundle, QStringLiteral("replace"), built.choices, copy);
            const formats::ImportResult result = co_await importing;
            if (!*alive)
                co_return false;
            // An import with any error counts as failed: the texts are joined into one message,
            // and the catch below shows it on the share.
            if (!result.errors.isEmpty())
                throw bc::Error(kCopyIncomplete + result.errors.join(u' '));
            const QString procName = built.bundle.procedures.front().name.value_or(QString());
            const QString procId = built.bundle.procedures.front().id.value_or(QString());
            saved.reset();
            // Prefers the id and falls back on the first equal name. If a name match comes first
            // and the id match third, the third replaces it; once an id has matched, a name cannot
            // take its place.
            for (const db::Procedure &p : db::getProcedures())
                if ((!procId.isEmpty() && p.id == procId) || (!saved && p.name.compare(procName, Qt::CaseInsensitive) == 0))
                    saved = p;
            // A new attending gets an id only through the import, so it is looked up by name
            // afterwards.
            if (!savedUnder) {
                const QString name = built.bundle.procedures.front().surgeon_data.front().surgeon_name.value_or(QString());
                for (const db::Surgeon &s : db::getSurgeons())
                    if (s.name.compare(name, Qt::CaseInsensitive) == 0)
                        savedUnder = s;
            }
            // Told in the background; the save stands either way.
            if (ports_.reportSaved) {
                QCoro::Task<void> reporting = reportSaved(ports_.reportSaved, token);
                Q_UNUSED(reporting);
            }
            if (ports_.trackEvent)
                ports_.trackEvent(QStringLiteral("share_saved"),
                                  {{QStringLiteral("attending"), attending ? QStringLiteral("existing") : QStringLiteral("new")}});
        }
        // The card is stored by now, so the answer is true; but the link and selection are left
        // alone, since they may belong to a newer share.
        if (!(*alive && holds(token)))
            co_return true;

        const store::StoreState &s = store_.get();
        clearPendingShare(ports_.local, s.authUser ? store::OptText(s.authUser->id) : std::nullopt);
        // Runs only if the vault lists something by now. A failure in this step or in opening the
        // card is just logged, because the save itself has succeeded.
        if (store_.get().needsFirstCase && (!store_.get().procedures->empty() || !store_.get().surgeons->empty()) && ports_.finishFirstCase) {
            try {
                ports_.finishFirstCase();
            } catch (...) {
                bc::logCaught(QStringLiteral("The first-case step did not finish"));
            }
        }
        if (saved && savedUnder && ports_.select) {
            try {
                ports_.select(saved->id, savedUnder->id);
            } catch (...) {
                bc::logCaught(QStringLiteral("The saved card did not open"));
            }
        }
        const QString notice = way == QLatin1String("keep") ? QStringLiteral("Kept your card. Nothing changed.") : QStringLiteral("Saved to My Vault.");
        // The share goes and the notice appears in one store change, so subscribers do not see a
        // state with neither.
        store_.set([&](store::StoreState &st) {
            store::updateSlice<store::ShareState>(st, [](store::ShareState &share) { share.pendingShare = nullptr; });
            st.undoNotice = store::makeRec(store::UndoNotice{notice, std::nullopt, false, bc::clock().nowMs()});
        });
        co_return true;
    } catch (...) {
        const QString message = bc::errorText(std::current_exception());
        if ((*alive && holds(token)))
            setPending(token, [&](store::PendingShareState &p) {
                // Back to "ready" with the card still in place, so saveSharedCard() accepts
                // another try, now with the message shown.
                p.phase = QStringLiteral("ready");
                p.message = message;
            });
        co_return false;
    }
}

} // namespace bc::workspaces
