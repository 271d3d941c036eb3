/*
 * Finds what a device's personal vault holds that the account's cloud copy lacks, and queues it
 * for upload. Backfiller::pushFullBackfill reads an index of cloud ids and the live cloud names,
 * has a plan made from the local rows, and hands the entries to the outbox in slices. Planning
 * itself touches no network: BackfillPlanner compares the local vault with the index and collects
 * insert-only entries. Since the active vault can change while a run is suspended, the scope is
 * checked again after the waits. pushFullBackfillOnce adds a per-account marker and a guard
 * against overlapping runs, and BackfillUploads connects it all to the store's services.
 */
#include "sync/backfill.h"

#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/caseLogRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/notesRepo.h"
#include "db/sectionRepo.h"
#include "db/settingsRepo.h"
#include "db/vault.h"
#include "media/settingsMediaActions.h"
#include "store/devicePrefs.h"
#include "store/outboxPort.h"
#include "store/services.h"
#include "sync/cloudTables.h"
#include "sync/pagedSelect.h"

#include <QJsonArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThreadPool>
#include <qcoro/qcorotimer.h>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace bc::sync {

namespace {

const char *const kSyncTag = "BrambleSync";
const char *const kTag = "Bramblecrest";

// Ids may arrive as JSON numbers or as strings. Numbers become plain integer text, so 42 gives
// "42" and compares equal to a local id put through QString::number. Null and other kinds give
// empty text.
QString text(const QJsonValue &v)
{
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

// Joins the ids into one card id, so "p1" and "s1" give "p1__s1". The cloud index and the local
// grouping must both build it here, or the lookups between them would miss.
QString cardOf(const QString &procId, const QString &surgeonId) { return procId + QStringLiteral("__") + surgeonId; }

// Trimmed and case-folded, so " Trauma " and "trauma" count as the same name.
QString nameKey(const QString &name) { return name.trimmed().toCaseFolded(); }

// How the index reads one table: the columns, and the order that pages it stably.
struct IndexRead {
    QString table;
    QString columns;
    QStringList order;
};

IndexRead indexReadFor(const QString &table)
{
    static const QSet<QString> withDeleted = {QStringLiteral("sync_subspecialties"), QStringLiteral("sync_procedures"),
                                              QStringLiteral("sync_surgeons"), QStringLiteral("sync_custom_sections"),
                                              QStringLiteral("sync_note_sections")};
    static const QSet<QString> cardTables = {QStringLiteral("sync_procedure_overrides"), QStringLiteral("sync_procedure_steps"),
                                             QStringLiteral("sync_implants"), QStringLiteral("sync_instruments")};
    // Link rows are identified by their pair of ids, so both columns are needed to give the pages
    // a fixed order.
    if (table == QLatin1String("sync_surgeon_subspecialties"))
        return {table, QStringLiteral("surgeon_id,subspecialty_id"), {QStringLiteral("surgeon_id"), QStringLiteral("subspecialty_id")}};
    // The flag is read for these tables because a deleted parent affects whether it, or rows that
    // belong to it, are planned.
    if (withDeleted.contains(table))
        return {table, QStringLiteral("id,deleted"), {QStringLiteral("id")}};
    if (cardTables.contains(table))
        return {table, QStringLiteral("id,procedure_id,surgeon_id"), {QStringLiteral("id")}};
    return {table, QStringLiteral("id"), {QStringLiteral("id")}};
}

// Files one table's rows into the index. At most one of the two pointers is set: deleted gathers
// the ids of rows marked deleted, and cards gathers the cards that have at least one row in the
// table.
void addToIndex(BackfillIndex &ix, const QString &table, const QJsonArray &rows)
{
    // Indexing creates the table's entry even when there are no rows. The reference stays valid
    // through the loop because no further table is added to the hash meanwhile.
    QSet<QString> &ids = ix.ids[table];
    QSet<QString> *deleted = nullptr;
    QSet<QString> *cards = nullptr;
    if (table == QLatin1String("sync_subspecialties"))
        deleted = &ix.deletedSpecialties;
    else if (table == QLatin1String("sync_procedures"))
        deleted = &ix.deletedProcedures;
    else if (table == QLatin1String("sync_surgeons"))
        deleted = &ix.deletedSurgeons;
    else if (table == QLatin1String("sync_custom_sections"))
        deleted = &ix.deletedCustomSections;
    else if (table == QLatin1String("sync_note_sections"))
        deleted = &ix.deletedNoteSections;
    else if (table == QLatin1String("sync_procedure_steps"))
        cards = &ix.cardsWithSteps;
    else if (table == QLatin1String("sync_implants"))
        cards = &ix.cardsWithImplants;
    else if (table == QLatin1String("sync_instruments"))
        cards = &ix.cardsWithInstruments;
    const bool links = table == QLatin1String("sync_surgeon_subspecialties");
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        // Link rows are noted by surgeon alone, so the index can tell that a surgeon has links but
        // not which ones.
        if (links) {
            ix.surgeonsWithLinks.insert(text(r.value(QStringLiteral("surgeon_id"))));
            continue;
        }
        const QString id = text(r.value(QStringLiteral("id")));
        // Deleted rows are added here too, so this set does not tell live rows from deleted ones;
        // the separate deleted sets do.
        ids.insert(id);
        if (deleted && r.value(QStringLiteral("deleted")).toBool())
            deleted->insert(id);
        if (cards)
            cards->insert(cardOf(text(r.value(QStringLiteral("procedure_id"))), text(r.value(QStringLiteral("surgeon_id")))));
    }
}

QJsonObject withUser(QJsonObject payload, const QString &userId)
{
    payload.insert(QStringLiteral("userId"), userId);
    return payload;
}

// The layer as the cloud keeps it: its JSON text, or {} when it cannot be read.
QString layerText(const QString &stored)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(stored.toUtf8(), &err);
    // Valid JSON that is not an object, such as an array, is replaced as well. Readable layers are
    // written again in compact form, so spacing may differ from the stored text.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return QStringLiteral("{}");
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

QString mediaKey(const db::MediaItem &m)
{
    // Prefers a non-empty cloud id and falls back to the local id as text.
    return m.cloud_id && !m.cloud_id->isEmpty() ? *m.cloud_id : QString::number(m.id);
}

} // namespace

// ---- Paged reads --------------------------------------------------------------------------------------

QCoro::Task<QJsonArray> readAllPages(CloudClient &client, RestQuery query)
{
    PagedSelectOptions opts;
    opts.label = query.table();
    QCoro::Task<PagedSelect> reading = pagedSelect(client, query, opts);
    PagedSelect read = co_await reading;
    // A failure or an incomplete read throws, and rows already fetched are dropped. Returning part
    // of a table would make the rows left out look missing from the cloud, and the plan would
    // queue them again.
    if (read.failure)
        std::rethrow_exception(read.failure);
    if (!read.complete)
        throw bc::Error(read.problem);
    co_return std::move(read.rows);
}

// ---- The backfill index -------------------------------------------------------------------------------

QCoro::Task<std::optional<BackfillIndex>> cloudBackfillIndex(CloudClient &client, QString userId, QString workspaceId,
                                                            bool syncEnabled)
{
    if (!syncEnabled)
        co_return std::nullopt;
    try {
        const auto session = client.session();
        // The session must belong to the same user whose rows are wanted; otherwise the index
        // would describe another account.
        if (!session || session->user.id != userId)
            throw bc::Error(QStringLiteral("not authenticated — no live session, write held"), QStringLiteral("NO_SESSION"));
        const ScopeFilter scope = scopeFilterFor(workspaceId, userId);
        BackfillIndex ix;
        for (const QString &table : syncedTables()) {
            if (!workspaceId.isEmpty() && isPersonalOnlyTable(table)) {
                // Personal-only tables are not read for a workspace, but they still get an empty
                // id set so the table has an entry.
                ix.ids[table];
                continue;
            }
            const IndexRead how = indexReadFor(table);
            // Rows are read from the table that fits the workspace, while the index is keyed by
            // the plain synced name, which is the name the planner looks up.
            RestQuery q(cloudTableFor(table, workspaceId));
            q.select(how.columns).eq(scope.column, scope.value);
            for (const QString &c : how.order)
                q.order(c);
            QCoro::Task<QJsonArray> reading = readAllPages(client, q);
            const QJsonArray rows = co_await reading;
            addToIndex(ix, table, rows);
        }
        co_return ix;
    } catch (const std::exception &e) {
        log::warn(kSyncTag, QStringLiteral("backfill index: ") + errorText(e));
    }
    co_return std::nullopt;
}

namespace {

// Reads the names of live rows only, so a name used by a deleted cloud row does not hold a local
// row back. Unlike cloudBackfillIndex it lets errors through, and pushFullBackfill catches them.
QCoro::Task<CloudNames> readCloudNames(CloudClient &client, QString userId)
{
    CloudNames out;
    const ScopeFilter scope = scopeFilterFor({}, userId);
    // Each table is paired with the list inside out that its rows fill, so one loop serves all
    // three.
    const QPair<QString, QList<QPair<QString, QString>> *> tables[] = {
        {QStringLiteral("sync_subspecialties"), &out.specialties},
        {QStringLiteral("sync_procedures"), &out.procedures},
        {QStringLiteral("sync_surgeons"), &out.surgeons}};
    for (const auto &[table, into] : tables) {
        RestQuery q(table);
        q.select(QStringLiteral("id,name")).eq(scope.column, scope.value).eq(QStringLiteral("deleted"), QStringLiteral("false"));
        q.order(QStringLiteral("id"));
        QCoro::Task<QJsonArray> reading = readAllPages(client, q);
        const QJsonArray rows = co_await reading;
        for (const QJsonValue &v : rows)
            into->append({text(v.toObject().value(QStringLiteral("id"))), v.toObject().value(QStringLiteral("name")).toString()});
    }
    co_return out;
}

} // namespace

// ---- Local reads --------------------------------------------------------------------------------------

LocalVault readLocalVault(const QString &userId)
{
    // Rows and preferences are read by separate functions because the background plan reads them
    // on different threads.
    LocalVault v = readVaultRows();
    v.preferences = readBackfillPreferences(userId);
    return v;
}

LocalVault readVaultRows()
{
    LocalVault v;
    v.specialties = db::getSubspecialties();
    v.procedures = db::getProcedures();
    v.surgeons = db::getSurgeons();
    for (const db::Procedure &p : v.procedures) {
        if (const auto shared = db::getSharedContentFull(p.id))
            v.shared.insert(p.id, *shared);
        v.overrides += db::getAllOverridesForProcedure(p.id);
        v.steps += db::getAllStepsForProcedure(p.id);
        v.implants += db::getAllImplantsForProcedure(p.id);
        // The whole-procedure read names the surgeons; the card read has every column of an item.
        QStringList surgeons;
        for (const db::CardInstrument &i : db::getAllInstrumentsForProcedure(p.id))
            if (!surgeons.contains(i.surgeon_id))
                surgeons << i.surgeon_id;
        // The surgeons found above drive one card read each, so an instrument enters the vault
        // through the second read and not twice.
        for (const QString &surgeonId : surgeons)
            for (db::CardInstrument i : db::getInstrumentsForProcedure(p.id, surgeonId)) {
                // Both ids are set from the card being read, because cards() groups instruments by
                // these two fields.
                i.procedure_id = p.id;
                i.surgeon_id = surgeonId;
                v.instruments.append(i);
            }
    }
    v.customSections = db::getCustomSections();
    v.noteSections = db::getNoteSections();
    v.notePages = db::getAllNotePages();
    v.media = db::getAllMedia();
    v.imageAnnotations = db::getAllImageAnnotations();
    v.documentAnnotations = db::getAllDocumentAnnotations();
    v.orSessions = db::getAllOrSessions();
    return v;
}

QList<QPair<QString, QString>> readBackfillPreferences(const QString &userId)
{
    QList<QPair<QString, QString>> out;
    // The theme is stored once for the device, while the keys below are read per account. Unset
    // and empty values are both left out, so they are not queued.
    if (const auto theme = localStorage().getItem(QStringLiteral("bramblecrest_theme")); theme && !theme->isEmpty())
        out.append({QStringLiteral("bramblecrest_theme"), *theme});
    for (const char *key : {"bramble_last_proc", "bramble_last_surgeon", "bramblecrest_favorites"}) {
        const QString k = QString::fromLatin1(key);
        if (const auto value = store::readAccountPref(k, userId); value && !value->isEmpty())
            out.append({k, *value});
    }
    return out;
}

// ---- The plan -----------------------------------------------------------------------------------------

namespace {

// A local row stays local-only when the cloud lacks its id but has a live row of the same name.
auto localOnlyCheck(const BackfillIndex &ix, const QString &table, const QList<QPair<QString, QString>> &cloudRows)
{
    QSet<QString> names;
    for (const auto &r : cloudRows)
        names.insert(nameKey(r.second));
    // The names are copied into the lambda but the index is held by reference, so the index must
    // outlive the returned check.
    return [&ix, table, names](const QString &id, const QString &name) {
        return !ix.has(table, id) && names.contains(nameKey(name));
    };
}

// One card's rows, as the plan sends them.
struct BackfillCard {
    QString procId, surgeonId;
    // Points into the vault's overrides list, so the vault must stay alive and unchanged while the
    // card is in use. Null means the card has no override row.
    const db::ProcedureOverride *fields = nullptr;
    QJsonArray steps, implants, instruments;
};

// The cards of kept procedures and surgeons, grouped per procedure in the vault's order.
struct BackfillCards {
    QHash<QString, QList<QString>> cardsOfProc; // procedure -> card ids in first-seen order
    QHash<QString, BackfillCard> cards;
};

// One plan being made: what it reads and the entries queued so far.
struct BackfillPlanner {
    const LocalVault &local;
    const BackfillIndex &ix;
    const QString &userId;
    BackfillPlan plan;
    QSet<QString> keptProcedures;
    QSet<QString> keptSurgeons;

    void queue(const QString &entity, const QJsonObject &payload)
    {
        // All entries pass through here, so each one gets the insert-only operation and the user
        // id in its payload.
        plan.entries.append({entity, QStringLiteral("insertMissing"), withUser(payload, userId)});
    }
    void specialties(const CloudNames &cloud);
    void procedures(const CloudNames &cloud);
    void surgeons(const CloudNames &cloud);
    BackfillCards cards() const;
    void queueCards(const BackfillCards &grouped);
    void sectionsAndNotes();
    void media();
    void sessionsAndPreferences();
};

void BackfillPlanner::specialties(const CloudNames &cloud)
{
    const auto specialtyLocalOnly = localOnlyCheck(ix, QStringLiteral("sync_subspecialties"), cloud.specialties);
    for (const db::Subspecialty &s : local.specialties) {
        if (specialtyLocalOnly(s.id, s.name)) {
            ++plan.skippedForName;
            continue;
        }
        if (!ix.has(QStringLiteral("sync_subspecialties"), s.id))
            queue(QStringLiteral("subspecialties"), {{QStringLiteral("row"), db::toJson(s)}});
    }
}

void BackfillPlanner::procedures(const CloudNames &cloud)
{
    const auto procedureLocalOnly = localOnlyCheck(ix, QStringLiteral("sync_procedures"), cloud.procedures);
    for (const db::Procedure &p : local.procedures) {
        if (procedureLocalOnly(p.id, p.name)) {
            ++plan.skippedForName;
            continue;
        }
        // A procedure under a specialty deleted in the cloud is neither queued nor kept, so its
        // shared content and cards are left out as well.
        if (ix.deletedSpecialties.contains(p.subspecialty_id))
            continue;
        if (!ix.has(QStringLiteral("sync_procedures"), p.id))
            queue(QStringLiteral("procedures"), {{QStringLiteral("row"), db::toJson(p)}});
        // Queued or not, a procedure counts as kept unless the cloud has deleted it. One already
        // in the cloud can still have cards there that are incomplete.
        if (!ix.deletedProcedures.contains(p.id))
            keptProcedures.insert(p.id);
    }
}

void BackfillPlanner::surgeons(const CloudNames &cloud)
{
    const auto surgeonLocalOnly = localOnlyCheck(ix, QStringLiteral("sync_surgeons"), cloud.surgeons);
    for (const db::Surgeon &s : local.surgeons) {
        if (surgeonLocalOnly(s.id, s.name)) {
            ++plan.skippedForName;
            continue;
        }
        // Skipping here also leaves the surgeon out of keptSurgeons, which drops that surgeon's
        // cards under all procedures.
        if (ix.deletedSurgeons.contains(s.id))
            continue;
        if (!ix.has(QStringLiteral("sync_surgeons"), s.id))
            queue(QStringLiteral("surgeons"), {{QStringLiteral("row"), db::toJson(s)}});
        // Links are sent as one full list, and only when the cloud has none for this surgeon. If
        // it has even one, the local list is not sent.
        if (!s.subspecialty_ids.isEmpty() && !ix.surgeonsWithLinks.contains(s.id))
            queue(QStringLiteral("surgeon_subspecialties"),
                  {{QStringLiteral("surgeonId"), s.id}, {QStringLiteral("subspecialtyIds"), QJsonArray::fromStringList(s.subspecialty_ids)}});
        keptSurgeons.insert(s.id);
    }
}

BackfillCards BackfillPlanner::cards() const
{
    BackfillCards g;
    // Finds or creates the card for a pair, or gives null when either side was not kept, which
    // makes the loops below skip the row. The pointer leads into the hash, where a later insert
    // may move entries, so it is used at once and not stored.
    auto cardFor = [&](const QString &procId, const QString &surgeonId) -> BackfillCard * {
        if (!keptProcedures.contains(procId) || !keptSurgeons.contains(surgeonId))
            return nullptr;
        const QString id = cardOf(procId, surgeonId);
        auto it = g.cards.find(id);
        if (it == g.cards.end()) {
            BackfillCard card;
            card.procId = procId;
            card.surgeonId = surgeonId;
            it = g.cards.insert(id, card);
            // Added together with the entry in cards, so each id listed for a procedure has a card
            // behind it. A card first seen through a step is created just like one with an
            // override.
            g.cardsOfProc[procId].append(id);
        }
        return &*it;
    };
    for (const db::ProcedureOverride &o : local.overrides)
        if (BackfillCard *c = cardFor(o.procedure_id, o.surgeon_id))
            c->fields = &o;
    for (const db::ProcedureStep &s : local.steps)
        if (BackfillCard *c = cardFor(s.procedure_id, s.surgeon_id))
            c->steps.append(db::toJson(s));
    for (const db::Implant &i : local.implants)
        if (BackfillCard *c = cardFor(i.procedure_id, i.surgeon_id))
            c->implants.append(db::toJson(i));
    for (const db::CardInstrument &i : local.instruments)
        if (BackfillCard *c = cardFor(i.procedure_id, i.surgeon_id))
            c->instruments.append(db::toJson(i));
    return g;
}

// Per kept procedure: its shared content, then its cards' parts the cloud lacks.
void BackfillPlanner::queueCards(const BackfillCards &grouped)
{
    // Walking the vault's own list instead of the kept set, whose order is not fixed, keeps the
    // order of entries predictable.
    for (const db::Procedure &p : local.procedures) {
        if (!keptProcedures.contains(p.id))
            continue;
        if (!ix.has(QStringLiteral("sync_procedure_shared"), p.id) && local.shared.contains(p.id))
            queue(QStringLiteral("procedure_shared"),
                  {{QStringLiteral("procedureId"), p.id}, {QStringLiteral("fields"), db::toJson(local.shared.value(p.id))}});
        for (const QString &id : grouped.cardsOfProc.value(p.id)) {
            // The iterator needs no end check, because cards() adds an id to cardsOfProc only
            // along with its card.
            const BackfillCard &c = *grouped.cards.constFind(id);
            const QJsonObject card{{QStringLiteral("procedureId"), c.procId}, {QStringLiteral("surgeonId"), c.surgeonId}};
            auto with = [&card](const char *key, const QJsonValue &value) {
                QJsonObject o = card;
                o.insert(QLatin1String(key), value);
                return o;
            };
            if (c.fields && !ix.has(QStringLiteral("sync_procedure_overrides"), id))
                queue(QStringLiteral("procedure_overrides"), with("fields", db::toJson(*c.fields)));
            // Steps, implants and instruments are compared per card and not per row. If the cloud
            // has one step of a card and the device has five, none of the five is queued; if it
            // has none, all five go in one entry.
            if (!c.steps.isEmpty() && !ix.cardsWithSteps.contains(id))
                queue(QStringLiteral("procedure_steps"), with("steps", c.steps));
            if (!c.implants.isEmpty() && !ix.cardsWithImplants.contains(id))
                queue(QStringLiteral("implants"), with("implants", c.implants));
            if (!c.instruments.isEmpty() && !ix.cardsWithInstruments.contains(id))
                queue(QStringLiteral("instruments"), with("instruments", c.instruments));
        }
    }
}

void BackfillPlanner::sectionsAndNotes()
{
    for (const db::CustomSection &s : local.customSections)
        if (!ix.has(QStringLiteral("sync_custom_sections"), s.id))
            queue(QStringLiteral("custom_sections"), {{QStringLiteral("row"), db::toJson(s)}});
    for (const db::NoteSection &s : local.noteSections)
        if (!ix.has(QStringLiteral("sync_note_sections"), s.id))
            queue(QStringLiteral("note_sections"), {{QStringLiteral("row"), db::toJson(s)}});
    // Pages of a section deleted in the cloud are left out, so they do not arrive without their
    // section.
    for (const db::NotePage &p : local.notePages)
        if (!ix.deletedNoteSections.contains(p.section_id) && !ix.has(QStringLiteral("sync_note_pages"), p.id))
            queue(QStringLiteral("note_pages"), {{QStringLiteral("row"), db::toJson(p)}});
}

// Media rows of custom sections, then the annotations.
void BackfillPlanner::media()
{
    QHash<qint64, const db::MediaItem *> mediaById;
    for (const db::MediaItem &m : local.media) {
        // Filled before the filter below, because annotations may belong to media rows that are
        // not queued here, such as those outside a custom section.
        mediaById.insert(m.id, &m);
        const QString section = m.custom_section_id.value_or(QString());
        // Rows without a custom section stop here. The cloud id stands in for the local one when
        // it is set, so a row known there under another id is not sent twice.
        if (section.isEmpty() || ix.deletedCustomSections.contains(section) || ix.has(QStringLiteral("sync_media"), mediaKey(m)))
            continue;
        queue(QStringLiteral("media"), {{QStringLiteral("row"), db::toJson(m)}});
    }
    // Annotations travel only with a media row whose cloud id is its own id, outside deleted places.
    auto annotatable = [&](qint64 mediaId) -> const db::MediaItem * {
        const db::MediaItem *m = mediaById.value(mediaId);
        // An annotation whose media row is gone from the vault has nothing to attach to and is not
        // sent.
        if (!m)
            return nullptr;
        // A media row with local id 12 passes with no cloud id or with "12", but not with "98":
        // the annotations below are keyed by the local id, which would not name the cloud's row.
        if (m->cloud_id && !m->cloud_id->isEmpty() && *m->cloud_id != QString::number(m->id))
            return nullptr;
        if (ix.deletedProcedures.contains(m->procedure_id.value_or(QString())) ||
            ix.deletedCustomSections.contains(m->custom_section_id.value_or(QString())))
            return nullptr;
        return m;
    };
    for (const db::ImageAnnotation &a : local.imageAnnotations) {
        // Image annotations are looked up by the id of their media row, whereas document
        // annotations further down have ids of their own.
        const QString id = QString::number(a.media_id);
        if (annotatable(a.media_id) && !ix.has(QStringLiteral("sync_image_annotations"), id))
            queue(QStringLiteral("image_annotations"),
                  {{QStringLiteral("mediaId"), id}, {QStringLiteral("layerData"), layerText(a.layer_data)}});
    }
    for (const db::DocumentAnnotation &a : local.documentAnnotations) {
        const db::MediaItem *m = annotatable(a.media_id);
        const QString id = a.cloud_id && !a.cloud_id->isEmpty() ? *a.cloud_id : QString::number(a.id);
        if (!m || ix.has(QStringLiteral("sync_document_annotations"), id))
            continue;
        QJsonObject row = db::toJson(a);
        // annotatable() has already ensured that this key equals the media row's own id as text.
        row.insert(QStringLiteral("cloudMediaId"), mediaKey(*m));
        queue(QStringLiteral("document_annotations"), {{QStringLiteral("row"), row}});
    }
}

void BackfillPlanner::sessionsAndPreferences()
{
    for (const db::OrSession &s : local.orSessions)
        if (!ix.has(QStringLiteral("sync_or_sessions"), QString::number(s.id)))
            queue(QStringLiteral("or_sessions"), {{QStringLiteral("row"), db::toJson(s)}});
    // The preference key itself serves as the row id in the index.
    for (const auto &[key, value] : local.preferences)
        if (!ix.has(QStringLiteral("sync_app_preferences"), key))
            queue(QStringLiteral("preferences"), {{QStringLiteral("key"), key}, {QStringLiteral("value"), value}});
}

} // namespace

// The order of calls matters twice. cards() needs the kept sets from procedures() and surgeons(),
// and entries are queued in call order, so parents come before the rows that refer to them. The
// function only reads its arguments, which lets it run on a worker thread.
BackfillPlan planFullBackfill(const LocalVault &local, const BackfillIndex &ix, const CloudNames &cloud,
                              const QString &userId)
{
    BackfillPlanner planner{local, ix, userId, {}, {}, {}};
    planner.specialties(cloud);
    planner.procedures(cloud);
    planner.surgeons(cloud);
    planner.queueCards(planner.cards());
    planner.sectionsAndNotes();
    planner.media();
    planner.sessionsAndPreferences();
    return planner.plan;
}

// Makes the plan without holding up the calling thread when the vault is a file. The path and
// preferences are taken before the work is handed over, so the worker gets copies and opens its
// own connection to the same file.
QCoro::Task<BackfillPlan> planFullBackfillInBackground(QString userId, BackfillIndex index, CloudNames cloud)
{
    const QString path = db::getActiveDb().path();
    LocalVault prefs;
    prefs.preferences = readBackfillPreferences(userId);
    // An in-memory database belongs to its own connection, and a second one opened by name would
    // see an empty vault. Such a vault is read and planned on the calling thread instead.
    if (path.isEmpty() || path == QLatin1String(":memory:")) {
        LocalVault local = readVaultRows();
        local.preferences = std::move(prefs.preferences);
        co_return planFullBackfill(local, index, cloud, userId);
    }
    // Carries either the plan or the exception across threads, so that the awaiting coroutine
    // rethrows the original error with its type kept.
    struct Outcome {
        BackfillPlan plan;
        std::exception_ptr failure;
    };
    QFuture<Outcome> planning =
        QtConcurrent::run([path, preferences = std::move(prefs.preferences), index = std::move(index), cloud = std::move(cloud), userId] {
            Outcome out;
            try {
                // Must be in place before readVaultRows, whose reads take no connection argument.
                // Read-only mode keeps the worker from changing the vault while the program uses
                // it.
                db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
                LocalVault local = readVaultRows();
                local.preferences = preferences;
                out.plan = planFullBackfill(local, index, cloud, userId);
            } catch (...) {
                out.failure = std::current_exception();
            }
            return out;
        });
    Outcome out = co_await planning;
    if (out.failure)
        std::rethrow_exception(out.failure);
    co_return std::move(out.plan);
}

// ---- The run ------------------------------------------------------------------------------------------

std::shared_ptr<Backfiller> Backfiller::create(BackfillPorts ports)
{
    // Instances have to be owned by a shared_ptr, because the runs call shared_from_this, which
    // throws otherwise.
    return std::shared_ptr<Backfiller>(new Backfiller(std::move(ports)));
}

Backfiller::Backfiller(BackfillPorts ports) : ports_(std::move(ports))
{
    // Only ports left empty get a default, so a caller can replace a single one and keep the rest.
    if (!ports_.client)
        ports_.client = &cloudClient();
    if (!ports_.syncEnabled)
        ports_.syncEnabled = store::isCloudSyncEnabled;
    if (!ports_.personalScopeSteady)
        ports_.personalScopeSteady = [](const QString &) {
            try {
                return !db::getActiveScope().isWorkspace();
            } catch (...) {
                return false;
            }
        };
    if (!ports_.plan)
        ports_.plan = planFullBackfillInBackground;
    if (!ports_.enqueue)
        ports_.enqueue = store::queueOutbox;
}

// Gives true only when all entries were queued and the scope was still personal at the end. False
// covers a vault switch, a missing index and a logged error alike, and the marker is then not set
// by pushFullBackfillOnce.
QCoro::Task<bool> Backfiller::pushFullBackfill(QString userId)
{
    // The ports outlive a run only through this reference (the program keeps its backfiller).
    const std::shared_ptr<Backfiller> self = shared_from_this();
    if (!ports_.personalScopeSteady(userId))
        co_return false;
    try {
        QCoro::Task<std::optional<BackfillIndex>> indexing =
            cloudBackfillIndex(*ports_.client, userId, QString(), ports_.syncEnabled());
        const std::optional<BackfillIndex> index = co_await indexing;
        // The scope is checked again after each wait, because the user may have switched vault or
        // account while the coroutine was suspended.
        if (!index || !ports_.personalScopeSteady(userId))
            co_return false;
        QCoro::Task<CloudNames> naming = readCloudNames(*ports_.client, userId);
        const CloudNames names = co_await naming;
        if (!ports_.personalScopeSteady(userId))
            co_return false;
        // The vault is read and planned on a worker; a switch meanwhile stops the run before anything
        // is queued.
        QCoro::Task<BackfillPlan> planning = ports_.plan(userId, *index, names);
        BackfillPlan plan = co_await planning;
        // Tens of thousands of entries: freed on a worker, whichever way the run ends.
        struct FreedElsewhere {
            BackfillPlan &plan;
            ~FreedElsewhere() { QThreadPool::globalInstance()->start([doomed = std::move(plan.entries)]() mutable { doomed = {}; }); }
        } freed{plan};
        if (!ports_.personalScopeSteady(userId))
            co_return false;
        if (plan.skippedForName > 0)
            log::warn(kTag, QStringLiteral("Full backfill: skipped %1 local row(s) that share a name with an existing cloud row "
                                           "under a different id (left local-only to avoid creating a duplicate).")
                                .arg(plan.skippedForName));
        // Queued in slices with the event loop running between them. The scope is checked before each
        // slice, so every entry lands in the personal vault's outbox; a run stopped part-way sets no
        // marker, and the next one queues again what the cloud still lacks (insert-only).
        QElapsedTimer slice;
        slice.start();
        for (const OutboxEntry &e : plan.entries) {
            // A zero-length sleep hands control back to the event loop once the slice has used up
            // its time. Between two such pauses the loop runs without suspending, so one scope
            // check covers the whole slice.
            if (slice.elapsed() >= ports_.queueSliceMs) {
                QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
                co_await yielded;
                if (!ports_.personalScopeSteady(userId))
                    co_return false;
                slice.restart();
            }
            ports_.enqueue(e.entity, e.op, e.payload);
        }
        co_return ports_.personalScopeSteady(userId);
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("Full backfill enqueue failed: ") + errorText(e));
    }
    co_return false;
}

// Starts a run unless the account's marker is set, the user id is empty or a run for that account
// is under way. In those cases done is called with false before this returns.
void Backfiller::pushFullBackfillOnce(const QString &userId, std::function<void(bool)> done)
{
    // The marker is read inside a try because a failed read must not start a run; it is treated
    // like a marker that is set.
    bool already = false;
    try {
        already = localStorage().getItem(store::fullBackfillKey(userId)) == QStringLiteral("1");
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("Full backfill enqueue failed: ") + errorText(e));
        already = true; // unreadable device store: try again another time
    }
    if (already || userId.isEmpty() || running_.contains(userId)) {
        if (done)
            done(false);
        return;
    }
    // Entered before the coroutine starts, since that runs straight away up to its first
    // suspension and may even finish within this call.
    running_.insert(userId);
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine's frame. Captures would live in the lambda object, which is gone once this
    // function returns while the run goes on.
    auto run = [](std::shared_ptr<Backfiller> self, QString uid, std::function<void(bool)> done) -> QCoro::Task<void> {
        QCoro::Task<bool> filling = self->pushFullBackfill(uid);
        const bool finished = co_await filling;
        // Removed before done is called, so the callback may start another run for the same
        // account.
        self->running_.remove(uid);
        if (finished) {
            try {
                // Written only after a complete run. If the write fails, done still receives true,
                // and a later start runs the backfill again, which queues just what the cloud
                // lacks.
                localStorage().setItem(store::fullBackfillKey(uid), QStringLiteral("1"));
            } catch (const std::exception &e) {
                log::warn(kTag, QStringLiteral("Full backfill enqueue failed: ") + errorText(e));
            }
        }
        if (done)
            done(finished);
    };
    // The shared pointer passed in keeps the backfiller alive until the run ends. The task object
    // may be dropped here, as the coroutine continues without it.
    QCoro::Task<void> running = run(shared_from_this(), userId, std::move(done));
    Q_UNUSED(running);
}

// ---- Start-up ports -----------------------------------------------------------------------------------

BackfillUploads::BackfillUploads(store::StoreServices &services)
{
    BackfillPorts ports;
    // The port below keeps this plain pointer, so the services must outlive the backfiller and its
    // runs.
    store::StoreServices *s = &services;
    ports.personalScopeSteady = [s](const QString &userId) {
        const auto held = s->snapshot();
        // Stricter than the default port: a switch in progress, a transient scope or a change of
        // signed-in user also stops the run. The database scope is checked afterwards, so the
        // store and the open vault have to agree.
        if (held->activeScope != QLatin1String("personal") || held->scopeSwitching || held->scopeTransient ||
            s->userId() != userId)
            return false;
        try {
            return !db::getActiveScope().isWorkspace();
        } catch (...) {
            return false;
        }
    };
    backfiller_ = Backfiller::create(ports);
}

// The run finishes in the background and sets the account's key itself, so the start-up never waits
// on the cloud; the start-up's own key write is left for a run that finished at once.
bool BackfillUploads::pushFullBackfill(const QString &userId)
{
    backfiller_->pushFullBackfillOnce(userId);
    return false;
}

// Skips the marker and the guard against overlapping runs, and neither reads nor sets the marker.
// The caller can await the real outcome, unlike with pushFullBackfill above.
QCoro::Task<bool> BackfillUploads::pushFullBackfillNow(QString userId)
{
    return backfiller_->pushFullBackfill(std::move(userId));
}

QHash<QString, QString> BackfillUploads::readSyncedSettings()
{
    QHash<QString, QString> values;
    // A setting with no stored value is returned as empty text, so all three names are present in
    // the result.
    for (const QString &name : {db::SETTING_ANTHROPIC_API_KEY, db::SETTING_GEMINI_API_KEY, media::SETTING_OE_EMAIL})
        values.insert(name, db::getSetting(name).value_or(QString()));
    return values;
}

} // namespace bc::sync
