/*
 * Merges the edited contents of an operative report into one surgeon's card for one procedure,
 * writing through the store's ports and queueing pushes for sync. The parsed report first becomes
 * plain editable text, and a save then takes the edits through a fixed run of stages, with the
 * check for undecryptable fields ahead of the first write. Progress outlives a failed save, so the
 * next save for the same procedure and surgeon skips the stages already done. Once the stages are
 * through, the card is refreshed and one undo entry is recorded from the state before the import
 * and what the import wrote.
 */
#include "import/reportImport.h"

#include "core/error.h"
#include "core/log.h"
#include "db/vaultCrypto.h"
#include "import/reportText.h"
#include "store/services.h"

#include <QJsonArray>
#include <QJsonObject>

namespace bc::opreport {

using store::StoreServices;

namespace {

constexpr const char *kTag = "ImportOperativeReport";

// Gives each stage its own bit in Progress::done, so a stage of value 3 is the mask 8. Stage
// values must stay below 31 to fit an int.
int bit(ImportStage s) { return 1 << int(s); }

QJsonObject stepJson(const db::ProcedureStep &s)
{
    return {{QStringLiteral("step_number"), s.step_number}, {QStringLiteral("step_text"), s.step_text},
            {QStringLiteral("is_critical"), s.is_critical ? 1 : 0}, {QStringLiteral("comment"), s.comment},
            {QStringLiteral("is_highlighted"), s.is_highlighted ? 1 : 0}};
}

// An unset size or detail is sent as JSON null rather than left out. The "id" key carries the
// cloud id, not the local row id, and is absent while the implant has none.
QJsonObject implantJson(const db::Implant &i)
{
    QJsonObject o{{QStringLiteral("implant_name"), i.implant_name},
                  {QStringLiteral("size"), i.size ? QJsonValue(*i.size) : QJsonValue()},
                  {QStringLiteral("detail"), i.detail ? QJsonValue(*i.detail) : QJsonValue()},
                  {QStringLiteral("sort_order"), i.sort_order}};
    if (i.cloud_id)
        o.insert(QStringLiteral("id"), *i.cloud_id);
    return o;
}

QJsonObject cardPayload(const QString &userId, const QString &procId, const QString &surgeonId)
{
    return {{QStringLiteral("userId"), userId}, {QStringLiteral("procedureId"), procId}, {QStringLiteral("surgeonId"), surgeonId}};
}

// Queues nothing when no user is signed in or no column changed. The whole row goes under
// "fields", while "columns" names the ones that changed; "postopBoxes" is added only when "postop"
// is among them.
void queueOverride(StoreServices &s, const QString &procId, const QString &surgeonId, const db::ProcedureOverride &row,
                   const QStringList &columns, const QStringList &boxes)
{
    const store::OptText userId = s.userId();
    if (!userId || columns.isEmpty())
        return;
    QJsonObject payload = cardPayload(*userId, procId, surgeonId);
    payload.insert(QStringLiteral("fields"), db::toJson(row));
    payload.insert(QStringLiteral("columns"), QJsonArray::fromStringList(columns));
    if (columns.contains(QStringLiteral("postop")))
        payload.insert(QStringLiteral("postopBoxes"), QJsonArray::fromStringList(boxes));
    s.ports.outbox->enqueue(QStringLiteral("procedure_overrides"), QStringLiteral("push"), payload);
}

void queueSteps(StoreServices &s, const QString &procId, const QString &surgeonId, const QList<db::ProcedureStep> &steps)
{
    const store::OptText userId = s.userId();
    if (!userId)
        return;
    QJsonArray list;
    for (const auto &st : steps)
        list.append(stepJson(st));
    QJsonObject payload = cardPayload(*userId, procId, surgeonId);
    payload.insert(QStringLiteral("steps"), list);
    // True only for an empty list, as when undo brings back a card that had no steps, which marks
    // the empty list as intended.
    payload.insert(QStringLiteral("allowEmpty"), steps.isEmpty());
    s.ports.outbox->enqueue(QStringLiteral("procedure_steps"), QStringLiteral("push"), payload);
}

// Sends the full implant list as stored now, not just the changed rows, so call it after the adds
// or deletes are written.
void queueImplants(StoreServices &s, const QString &procId, const QString &surgeonId)
{
    const store::OptText userId = s.userId();
    if (!userId)
        return;
    QJsonArray list;
    for (const auto &i : s.ports.cardIo.getImplants(procId, surgeonId))
        list.append(implantJson(i));
    QJsonObject payload = cardPayload(*userId, procId, surgeonId);
    payload.insert(QStringLiteral("implants"), list);
    s.ports.outbox->enqueue(QStringLiteral("implants"), QStringLiteral("push"), payload);
}

// The open card is re-read from the vault; the fill index learns what the procedure now holds.
void refreshCard(StoreServices &s, const QString &procId, const QString &surgeonId)
{
    const auto held = s.snapshot();
    // Reload only when this very card is open; an import into another card must not switch what is
    // on screen. The stars are refreshed in both cases.
    if (held->selectedProcId == procId && held->activeSurgeonId == surgeonId) {
        store::LoadOptions options;
        options.refresh = true;
        options.silent = true;
        s.card.loadProcedureData(procId, surgeonId, options);
    }
    s.fill.refreshStarsFor({procId});
}

bool isBlank(const QString &s) { return s.trimmed().isEmpty(); }

} // namespace

// The texts are phrased to follow "Save failed while ", as in "Save failed while saving implants:
// ...". The switch has no default, so a compiler that checks enum switches can point out a new
// stage without a text.
QString importStageText(ImportStage stage)
{
    switch (stage) {
    case ImportStage::Preparing: return QStringLiteral("preparing");
    case ImportStage::ReadingCard: return QStringLiteral("reading the existing template");
    case ImportStage::SavingFields: return QStringLiteral("saving positioning & notes");
    case ImportStage::QueueingFields: return QStringLiteral("queueing positioning & notes for sync");
    case ImportStage::SavingIndications: return QStringLiteral("saving indications");
    case ImportStage::SavingSteps: return QStringLiteral("saving surgical steps");
    case ImportStage::SavingImplants: return QStringLiteral("saving implants");
    case ImportStage::Refreshing: return QStringLiteral("refreshing the procedure");
    }
    return {};
}

// Setup, draping and general notes turn from HTML into one line of text per entry, the form that
// linesToHtml takes back on saving. The tourniquet stays optional to keep "not stated" apart from
// "no", while an unset sterile value becomes an empty string, which saving takes as no change.
ImportEdits editableCopy(const ParsedOperativeReport &parsed)
{
    ImportEdits e;
    e.selected_position = parsed.selected_position;
    e.tourniquet = parsed.tourniquet;
    e.tourniquet_sterile = parsed.tourniquet_sterile.value_or(QString());
    e.setup = htmlToLines(parsed.setup).join(u'\n');
    e.draping = htmlToLines(parsed.draping).join(u'\n');
    e.general_notes = htmlToLines(parsed.general_notes).join(u'\n');
    e.suture_preference = parsed.suture_preference;
    e.indications = parsed.indications;
    e.steps = parsed.steps;
    e.implants = parsed.implants;
    for (auto it = parsed.postop.constBegin(); it != parsed.postop.constEnd(); ++it)
        e.postop << PostopBox{it.key(), it.value()};
    return e;
}

// Names the fields that hold the vault placeholder and that this import would append to. The
// conditions mirror those in editedCardFields and run, so a change to what gets appended there
// must be made here too.
QStringList lockedImportFields(const db::ProcedureOverride &card, const std::optional<db::SharedContent> &shared,
                               const ImportEdits &edits)
{
    QStringList out;
    auto check = [&](const QString &name, const QString &value, bool appended) {
        // A locked field that the import leaves alone is no reason to refuse.
        if (appended && db::isVaultPlaceholder(value))
            out << name;
    };
    check(QStringLiteral("Setup / Anesthesia"), card.setup, !isBlank(linesToHtml(edits.setup)));
    check(QStringLiteral("Draping"), card.draping, !isBlank(linesToHtml(edits.draping)));
    check(QStringLiteral("General Notes"), card.general_notes, !isBlank(linesToHtml(edits.general_notes)));
    check(QStringLiteral("Suture Preference"), card.suture_preference, !edits.suture_preference.isEmpty());
    // Checked without a condition because the redacted report is added to the operative note on
    // every import.
    check(QStringLiteral("Operative Note"), card.operative_note, true);
    if (shared)
        check(QStringLiteral("Indications"), shared->indications, !isBlank(edits.indications));
    return out;
}

// The card as it stood before the first try. An unset card means that no override row was stored;
// the indications are filled only when the edits bring some.
struct ReportSaver::Snapshot {
    std::optional<db::ProcedureOverride> card;
    QString indications;
    QList<db::ProcedureStep> steps;
};

// State of one import into one card, kept across failed tries. An unset optional or an empty
// implant list means that part was not written, and undo and redo then leave it alone.
struct ReportSaver::Progress {
    QString procId;
    QString surgeonId;
    int done = 0;
    // Counts implants one by one because a try can fail halfway through the list, which the single
    // stage bit cannot show.
    int implantsAdded = 0;
    Snapshot before;
    // What the import wrote, for redo.
    std::optional<db::ProcedureOverride> card;
    QStringList columns;
    QStringList boxes;
    std::optional<QString> indications;
    std::optional<QList<db::ProcedureStep>> steps;
    QList<db::Implant> implants; // with the ids they were given
};

// The key joins the creation time with this object's address in hex. The address alone could come
// back once a saver is destroyed, and the time alone could match for two savers made together.
ReportSaver::ReportSaver(StoreServices &services)
    : s_(services), undoKey_(QStringLiteral("import_op_report:") + QString::number(StoreServices::now()) + u':' +
                             QString::number(quintptr(this), 16))
{
}

// Defined here because Progress is complete only in this file, and the unique_ptr holding it needs
// the full type to delete it.
ReportSaver::~ReportSaver() = default;

// Tells where the next save for this card would take up the work: the first stage whose bit is not
// set. With fields and queueing done but indications not, the answer is SavingIndications.
ImportStage ReportSaver::resumeStage(const QString &procId, const QString &surgeonId) const
{
    if (!progress_ || progress_->procId != procId || progress_->surgeonId != surgeonId)
        return ImportStage::ReadingCard;
    for (ImportStage s : {ImportStage::SavingFields, ImportStage::QueueingFields, ImportStage::SavingIndications,
                          ImportStage::SavingSteps, ImportStage::SavingImplants, ImportStage::Refreshing})
        if (!(progress_->done & bit(s)))
            return s == ImportStage::SavingFields ? ImportStage::ReadingCard : s;
    return ImportStage::Refreshing;
}

// Turns exceptions into a failed outcome with a message to show. After a failure progress_ is
// kept, so calling again with the same procedure and surgeon resumes.
ImportSaveOutcome ReportSaver::save(const QString &procId, const QString &surgeonId, const ImportEdits &edits,
                                    const QString &reportText)
{
    // Declared outside the try block and passed by reference, so the handlers can name the stage
    // that run had reached.
    ImportStage stage = ImportStage::Preparing;
    try {
        run(procId, surgeonId, edits, reportText, stage);
        return {true, {}};
    } catch (const Error &e) {
        // This refusal comes before any write of this call and its message is already complete, so
        // no stage is put in front of it.
        if (e.code() == QLatin1String("import_locked_fields")) {
            log::warn(kTag, QStringLiteral("save refused: ") + e.message());
            return {false, e.message()};
        }
        const QString error = errorText(e);
        log::warn(kTag, QStringLiteral("save failed while ") + importStageText(stage) + QStringLiteral(": ") + error);
        return {false, QStringLiteral("Save failed while ") + importStageText(stage) + QStringLiteral(": ") + error};
    } catch (...) {
        const QString error = errorText(std::current_exception());
        log::warn(kTag, QStringLiteral("save failed while ") + importStageText(stage) + QStringLiteral(": ") + error);
        return {false, QStringLiteral("Save failed while ") + importStageText(stage) + QStringLiteral(": ") + error};
    }
}

namespace {

// The card's fields with the edits appended and the report added to the operative note, and the
// columns and post-op boxes that changed.
struct CardFieldsEdit {
    db::ProcedureOverride next;
    QStringList columns;
    QStringList boxes;
};

// Starts from a copy of the stored row so that untouched fields keep their values. Each changed
// field must also add its column name, since the sync push reports changes by that list.
CardFieldsEdit editedCardFields(const db::ProcedureOverride &existing, const ImportEdits &edits, const QString &redacted)
{
    CardFieldsEdit f{existing, {}, {}};
    db::ProcedureOverride &next = f.next;
    auto appendBlock = [&](QString &field, const QString &lines, const QString &name) {
        const QString html = linesToHtml(lines);
        // Lines that give no visible HTML leave the field and the column list alone, so an emptied
        // box in the edits never clears the card's text.
        if (isBlank(html))
            return;
        field = appendHtmlBlock(field, html);
        f.columns << name;
    };
    appendBlock(next.setup, edits.setup, QStringLiteral("setup"));
    appendBlock(next.draping, edits.draping, QStringLiteral("draping"));
    appendBlock(next.general_notes, edits.general_notes, QStringLiteral("general_notes"));
    if (!edits.suture_preference.isEmpty()) {
        next.suture_preference = appendText(next.suture_preference, edits.suture_preference);
        f.columns << QStringLiteral("suture_preference");
    }
    if (!edits.selected_position.isEmpty()) {
        next.selected_position = edits.selected_position;
        f.columns << QStringLiteral("selected_position");
    }
    // Tests whether a value is present, not whether it is true: an explicit "no" writes 0, while
    // an unset value leaves the card's setting.
    if (edits.tourniquet) {
        next.tourniquet = *edits.tourniquet ? 1 : 0;
        f.columns << QStringLiteral("tourniquet");
    }
    if (!edits.tourniquet_sterile.isEmpty()) {
        next.tourniquet_sterile = edits.tourniquet_sterile;
        f.columns << QStringLiteral("tourniquet_sterile");
    }
    if (!edits.postop.isEmpty()) {
        for (const PostopBox &b : edits.postop) {
            // Boxes the edits do not name keep what the card has; only the named ones are listed
            // for the push.
            next.postop.insert(b.name, b.text);
            f.boxes << b.name;
        }
        f.columns << QStringLiteral("postop");
    }
    // Takes the redacted text, not the report as it was entered. Since this column is always
    // listed, an import's column list is never empty.
    next.operative_note = appendText(existing.operative_note, redacted);
    f.columns << QStringLiteral("operative_note");
    return f;
}

// The step rows of the edits' steps that have text.
QList<db::ProcedureStep> importedStepRows(const QString &procId, const QString &surgeonId, const QList<ReportStep> &steps)
{
    QList<db::ProcedureStep> added;
    for (const ReportStep &st : steps) {
        const QString text = st.step_text.trimmed();
        if (text.isEmpty())
            continue;
        db::ProcedureStep row;
        row.procedure_id = procId;
        row.surgeon_id = surgeonId;
        row.step_text = text;
        row.is_critical = st.is_critical != 0;
        row.comment = st.comment;
        row.is_highlighted = st.is_highlighted != 0;
        added << row;
    }
    return added;
}

} // namespace

// The import's steps go after the card's steps.
void ReportSaver::saveSteps(Progress &p, const ImportEdits &edits)
{
    const QList<db::ProcedureStep> added = importedStepRows(p.procId, p.surgeonId, edits.steps);
    // Returning before p.steps is set makes undo and redo leave the card's steps alone.
    if (added.isEmpty())
        return;
    store::CardIo &io = s_.ports.cardIo;
    QList<db::ProcedureStep> next = io.getSteps(p.procId, p.surgeonId);
    next += added;
    // Numbers the joined list afresh from 1: three steps on the card and two imported ones become
    // 1 to 5, which also closes gaps in the old numbering.
    for (qsizetype i = 0; i < next.size(); ++i)
        next[i].step_number = i + 1;
    s_.ports.listIo.upsertSteps(p.procId, p.surgeonId, next, {});
    // Read back after the write so that the push and a later redo use the rows as stored.
    p.steps = io.getSteps(p.procId, p.surgeonId);
    queueSteps(s_, p.procId, p.surgeonId, *p.steps);
}

// Adds the named implants; those a failed try added already are not added again.
void ReportSaver::saveImplants(Progress &p, const ImportEdits &edits)
{
    int index = 0;
    bool any = false;
    for (const ReportImplant &imp : edits.implants) {
        const QString name = imp.implant_name.trimmed();
        // Measured after trimming, so "A " counts as one character and is skipped. Skipped names
        // do not advance index, which keeps it in line with implantsAdded.
        if (name.size() < 2)
            continue;
        // Set before the skip below, so a retry that finds every implant already added still
        // queues the list, as is needed when the earlier try failed at queueing.
        any = true;
        if (index++ < p.implantsAdded)
            continue; // added by the try that failed
        db::Implant row;
        row.procedure_id = p.procId;
        row.surgeon_id = p.surgeonId;
        row.implant_name = name;
        row.size = imp.size.trimmed();
        row.detail = implantDetail(imp.quantity, imp.notes);
        row.id = s_.ports.listIo.addImplant(p.procId, p.surgeonId, row);
        p.implants << row;
        // Raised only once addImplant has returned, so an implant whose add threw is tried again.
        ++p.implantsAdded;
    }
    if (any)
        queueImplants(s_, p.procId, p.surgeonId);
}

// Each stage sets stage before its work, for the error message, and its bit in done after it. A
// throw thus leaves the bit clear and the stage is run again on the next save.
void ReportSaver::run(const QString &procId, const QString &surgeonId, const ImportEdits &edits,
                      const QString &reportText, ImportStage &stage)
{
    if (procId.isEmpty() || surgeonId.isEmpty())
        throw Error(QStringLiteral("Choose a surgeon and a procedure first."));
    // Progress for another procedure or surgeon does not count as a resume; it is replaced below.
    const bool resuming = progress_ && progress_->procId == procId && progress_->surgeonId == surgeonId;
    const std::optional<QString> redacted = redactIdentifiers(reportText);
    if (!redacted)
        throw Error(QStringLiteral("The report is too long to save."));
    store::CardIo &io = s_.ports.cardIo;

    stage = ImportStage::ReadingCard;
    // Read on a resume too, so the check for locked fields sees the card as it is now, including
    // what the earlier try wrote.
    const std::optional<db::ProcedureOverride> stored = io.getOverride(procId, surgeonId);
    const db::ProcedureOverride existing = stored.value_or(db::ProcedureOverride{});
    const bool wantsIndications = !isBlank(edits.indications);
    std::optional<db::SharedContent> shared;
    if (wantsIndications)
        shared = io.getSharedContent(procId);
    // Appending to a field that could not be decrypted would replace the protected original with the
    // placeholder text plus the import: refuse before anything is written.
    if (const QStringList locked = lockedImportFields(existing, shared, edits); !locked.isEmpty()) {
        throw Error(QStringLiteral("Nothing was saved. This card's %1 could not be decrypted on this device, and adding "
                                   "the report would overwrite the protected text. Sign in to unlock the card, then "
                                   "import again.")
                        .arg(locked.join(QStringLiteral(", "))),
                    QStringLiteral("import_locked_fields"));
    }
    // The before state is taken once, on the first try. Taking it again on a resume would record a
    // half-imported card, and undo would then restore that.
    if (!resuming) {
        auto p = std::make_unique<Progress>();
        p->procId = procId;
        p->surgeonId = surgeonId;
        p->before.card = stored;
        p->before.indications = shared ? shared->indications : QString();
        p->before.steps = io.getSteps(procId, surgeonId);
        progress_ = std::move(p);
    }
    Progress &p = *progress_;

    // Appending is not repeatable: running this again after it succeeded would add the same blocks
    // and the report a second time. The bit prevents that.
    if (!(p.done & bit(ImportStage::SavingFields))) {
        const CardFieldsEdit fields = editedCardFields(existing, edits, *redacted);
        stage = ImportStage::SavingFields;
        io.upsertOverride(procId, surgeonId, fields.next);
        p.done |= bit(ImportStage::SavingFields);
        p.card = fields.next;
        p.columns = fields.columns;
        p.boxes = fields.boxes;
    }
    if (!(p.done & bit(ImportStage::QueueingFields))) {
        stage = ImportStage::QueueingFields;
        if (s_.userId()) {
            const auto written = io.getOverride(procId, surgeonId);
            // The row read back is preferred over the one built here. The fallback is set by now,
            // because this stage is reached only with SavingFields done.
            queueOverride(s_, procId, surgeonId, written.value_or(*p.card), p.columns, p.boxes);
        }
        // Marked done when signed out as well, so a resume after signing in does not queue the
        // fields.
        p.done |= bit(ImportStage::QueueingFields);
    }
    if (!(p.done & bit(ImportStage::SavingIndications))) {
        stage = ImportStage::SavingIndications;
        if (wantsIndications) {
            // Indications belong to the procedure, not to the surgeon's card, so this changes them
            // for every surgeon who uses the procedure.
            const QString next = appendText(shared ? shared->indications : QString(), edits.indications);
            s_.save.upsertSharedContentFor(procId, QJsonObject{{QStringLiteral("indications"), next}});
            p.indications = next;
        }
        p.done |= bit(ImportStage::SavingIndications);
    }
    if (!(p.done & bit(ImportStage::SavingSteps))) {
        stage = ImportStage::SavingSteps;
        saveSteps(p, edits);
        p.done |= bit(ImportStage::SavingSteps);
    }
    if (!(p.done & bit(ImportStage::SavingImplants))) {
        stage = ImportStage::SavingImplants;
        saveImplants(p, edits);
        p.done |= bit(ImportStage::SavingImplants);
    }

    // This last part sets no bit. If it throws, the retry skips the writes above and repeats only
    // the refresh and the undo entry.
    stage = ImportStage::Refreshing;
    refreshCard(s_, procId, surgeonId);
    recordUndo(p);
    // Dropped only after everything succeeded. From here a further save of the same edits is a new
    // import and appends them again.
    progress_.reset();
}

void ReportSaver::recordUndo(const Progress &p)
{
    struct Entry {
        QString procId, surgeonId;
        Snapshot before;
        std::optional<db::ProcedureOverride> card;
        QStringList columns, boxes;
        std::optional<QString> indications;
        std::optional<QList<db::ProcedureStep>> steps;
        QList<db::Implant> implants;
    };
    // Copied because progress_ is reset right after this call. Undo and redo share the one entry,
    // so what redo changes in it is seen by the next undo.
    auto e = std::make_shared<Entry>(Entry{p.procId, p.surgeonId, p.before, p.card, p.columns, p.boxes,
                                           p.indications, p.steps, p.implants});
    // The lambdas hold the services and not this saver, so the history entry can outlive the
    // saver; the services must outlive the entry.
    StoreServices *s = &s_;
    auto undo = [s, e] {
        store::CardIo &io = s->ports.cardIo;
        if (e->card) {
            // A card that had no row before gets an empty one back; the row is not deleted.
            io.upsertOverride(e->procId, e->surgeonId, e->before.card.value_or(db::ProcedureOverride{}));
            if (const auto now = io.getOverride(e->procId, e->surgeonId))
                queueOverride(*s, e->procId, e->surgeonId, *now, e->columns, e->boxes);
        }
        if (e->indications)
            s->save.upsertSharedContentFor(e->procId, QJsonObject{{QStringLiteral("indications"), e->before.indications}});
        if (e->steps) {
            s->ports.listIo.upsertSteps(e->procId, e->surgeonId, e->before.steps, db::UpsertStepsOptions{true, false});
            queueSteps(*s, e->procId, e->surgeonId, io.getSteps(e->procId, e->surgeonId));
        }
        if (!e->implants.isEmpty()) {
            // Deletes by the ids recorded at the import, so implants added to the card by other
            // means stay.
            for (const db::Implant &i : e->implants)
                s->ports.listIo.deleteImplant(i.id);
            queueImplants(*s, e->procId, e->surgeonId);
        }
        refreshCard(*s, e->procId, e->surgeonId);
    };
    auto redo = [s, e] {
        store::CardIo &io = s->ports.cardIo;
        if (e->card) {
            io.upsertOverride(e->procId, e->surgeonId, *e->card);
            if (const auto now = io.getOverride(e->procId, e->surgeonId))
                queueOverride(*s, e->procId, e->surgeonId, *now, e->columns, e->boxes);
        }
        if (e->indications)
            s->save.upsertSharedContentFor(e->procId, QJsonObject{{QStringLiteral("indications"), *e->indications}});
        if (e->steps) {
            s->ports.listIo.upsertSteps(e->procId, e->surgeonId, *e->steps, {});
            // The stored rows replace the entry's copy, so a later redo starts from the steps as
            // last written.
            e->steps = io.getSteps(e->procId, e->surgeonId);
            queueSteps(*s, e->procId, e->surgeonId, *e->steps);
        }
        if (!e->implants.isEmpty()) {
            for (db::Implant &i : e->implants)
                i.id = s->ports.listIo.addImplant(e->procId, e->surgeonId, i);
            queueImplants(*s, e->procId, e->surgeonId);
        }
        refreshCard(*s, e->procId, e->surgeonId);
    };
    store::UndoRecord r;
    r.label = kImportUndoLabel;
    r.scope = store::globalScope();
    r.undo = undo;
    r.redo = redo;
    r.coalesceKey = undoKey_;
    // The first card to finish fixes the time, and later cards saved by this object reuse it along
    // with the key.
    if (!undoAt_)
        undoAt_ = StoreServices::now();
    r.now = *undoAt_; // every card of this import merges into the first card's entry
    s_.history().record(std::move(r));
    s_.undo.announceUndoable(QStringLiteral("Operative report imported"));
}

} // namespace bc::opreport
