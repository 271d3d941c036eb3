// The Surgeons page's rules and the preference sheet of one surgeon for one procedure.
//
// The sheet keeps its own copy of the seven preference fields of the card <procedure>|<surgeon> (the
// sheet key). Every value it shows is tagged with the key it belongs to, so nothing of an earlier sheet
// is ever shown. Reads and saves may finish out of order, so the sheet numbers them: each edit takes
// the next edit generation, each read the next load generation, and a field remembers the load
// generation of its last save. A read never overwrites a field with an unsaved edit or a field saved at
// or after the read started, and a save never clears the unsaved mark of a newer edit. The counters
// only rise, so a read or save of an earlier visit to the same key can never pass for a current one.
//
// The open card (the store's selectedProcId and activeSurgeonId) is saved through the card's save
// pipeline; any other card is read, merged, written whole and, when signed in, pushed naming only the
// saved column.
#pragma once

#include "core/clock.h"
#include "db/records.h"
#include "store/state.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace bc::store {
class Store;
class StoreServices;
} // namespace bc::store

namespace bc::catalogue {

// ---- The Surgeons page ------------------------------------------------------------------------------

// The surgeons whose name contains text, compared in lower case, in the store's order; all for an
// empty text.
std::vector<store::Rec<db::Surgeon>> filterSurgeonsByName(const std::vector<store::Rec<db::Surgeon>> &surgeons,
                                                          const QString &text);
// The name of the surgeon's primary specialty, or "General".
QString primarySpecialtyLabel(const db::Surgeon &surgeon, const std::vector<store::Rec<db::Subspecialty>> &specialties);
// The viewed surgeon: the one viewedSurgeonId names, or null (also when that surgeon is gone).
store::Rec<db::Surgeon> selectViewedSurgeon(const store::StoreState &s);

// The procedures offered for a surgeon, grouped by specialty in the specialties' order: those of the
// surgeon's specialties (the primary and the linked ones), or all of them for a surgeon without any.
struct ProcedureGroup {
    QString specialtyId;
    QString specialtyName;
    std::vector<store::Rec<db::Procedure>> procedures;
};
std::vector<ProcedureGroup> surgeonProcedureGroups(const store::StoreState &s, const db::Surgeon &surgeon);
// The same procedures' ids, in the groups' order.
QStringList surgeonProcedureIds(const store::StoreState &s, const db::Surgeon &surgeon);

// ---- The preference sheet ---------------------------------------------------------------------------

struct SheetField {
    QString key;
    QString label;
    bool rich = false; // a rich-text area, else a single-line box
};
// setup, draping, suture_preference, general_notes (rich text), music, glove_size, gown_size.
const std::vector<SheetField> &sheetFields();
// "Enter " + the label in lower case + "...".
QString sheetPlaceholder(const SheetField &field);

inline const QString kSheetNotReady = QStringLiteral("Not saved: this card isn't ready for edits. Try again in a moment.");
inline constexpr int kSheetSavedMs = 1800;

// What the sheet reads and writes. Each call answers through its callback, at once or later.
class SurgeonSheetRepository {
public:
    using ReadDone = std::function<void(const std::optional<db::ProcedureOverride> &row, const store::OptText &error)>;
    using WriteDone = std::function<void(const store::OptText &error)>;
    // saved false: the store refused the write; error: the write failed.
    using SaveDone = std::function<void(bool saved, const store::OptText &error)>;

    virtual ~SurgeonSheetRepository() = default;
    virtual void getOverride(const QString &procId, const QString &surgeonId, ReadDone done) = 0;
    virtual void upsertOverride(const QString &procId, const QString &surgeonId, const db::ProcedureOverride &row,
                                WriteDone done) = 0;
    // Queues a procedure_overrides push of the given payload.
    virtual void queueOverridePush(const QJsonObject &payload) = 0;
    // The open card's save pipeline (fields of the selected procedure's card of the surgeon).
    virtual void saveOverrideForSurgeon(const QString &surgeonId, const QJsonObject &fields, SaveDone done) = 0;
    virtual void refreshStarsFor(const QStringList &procIds) = 0;
};

// The open vault through the store: the card's vault calls, the outbox and the save pipeline.
std::unique_ptr<SurgeonSheetRepository> storeSheetRepository(store::StoreServices &services);

// "<procedureId>|<surgeonId>" of the viewed surgeon and surgeonViewProcId, or none.
store::OptText sheetKeyOf(const store::StoreState &s);

class SurgeonSheet {
public:
    SurgeonSheet(store::Store &store, SurgeonSheetRepository &repository);
    ~SurgeonSheet();
    SurgeonSheet(const SurgeonSheet &) = delete;
    SurgeonSheet &operator=(const SurgeonSheet &) = delete;

    store::OptText key() const { return key_; }
    QString procId() const { return procId_; }
    QString surgeonId() const { return surgeonId_; }
    // The shown value of a field of the current sheet (empty before its first read).
    QString value(const QString &field) const;
    bool hasUnsavedEdit(const QString &field) const { return edits_.contains(field); }
    bool savedShown() const { return savedShown_; }
    // The not-saved badge's text, if shown.
    store::OptText notSaved() const { return notSaved_; }

    // An edit of a field (each keystroke-level change).
    void edit(const QString &field, const QString &value);
    // The field lost focus: saves it when it has an unsaved edit that differs from its baseline.
    void leaveField(const QString &field);
    // Saves every field with an unsaved edit (the sheet is left).
    void leaveAll();
    // Reads the card again (the store's triggers call it; public for the view).
    void reload();

    // Told after the sheet key changed (values reset) and after values or indications changed.
    std::function<void()> onKeyChanged;
    std::function<void(const QString &field)> onValueChanged; // a read set the field
    std::function<void()> onIndicationsChanged;

private:
    void keyChanged(const store::OptText &key);
    void readDone(quint64 session, qint64 generation, const std::optional<db::ProcedureOverride> &row,
                  const store::OptText &error);
    void saveOther(quint64 session, const QString &field, const QString &value, qint64 editGeneration);
    void saved(quint64 session, const QString &procId, const QString &field, const QString &value, qint64 editGeneration);
    void failed(quint64 session, const QString &text);
    void showSaved();
    bool current(quint64 session) const { return alive_ && *alive_ && session == session_; }

    store::Store &store_;
    SurgeonSheetRepository &repo_;
    QObject binder_; // owns the store bindings
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    store::OptText key_;
    QString procId_;
    QString surgeonId_;
    quint64 session_ = 0; // rises with every key change
    bool overrideReadQueued_ = false;
    // The shown values and the key they belong to.
    QHash<QString, QString> values_;
    store::OptText valuesKey_;
    QHash<QString, qint64> edits_;     // field -> edit generation of its unsaved edit
    QHash<QString, QString> baseline_; // field -> value last read or saved
    QHash<QString, qint64> savedAt_;   // field -> load generation of its last save
    qint64 editCounter_ = 0;
    qint64 loadCounter_ = 0;
    bool savedShown_ = false;
    TimerId savedTimer_ = 0;
    store::OptText notSaved_;
};

} // namespace bc::catalogue
