// Adding an imported operative report to one surgeon's card: text fields appended as new blocks,
// steps appended and renumbered, implants added, the de-identified report appended to the operative
// note. Nothing already on the card is removed. The save runs in stages; a stage that fails leaves
// the earlier ones written, and the next try of the same card resumes at the failed stage, so no
// content is appended twice. A completed import is one undo entry.
#pragma once

#include "import/opReportParser.h"
#include "store/state.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace bc::store {
class StoreServices;
}

namespace bc::opreport {

struct PostopBox {
    QString name;
    QString text;
    bool operator==(const PostopBox &) const = default;
};

// The review step's editable copy of a parse result; setup, draping and general_notes as plain lines.
struct ImportEdits {
    QString selected_position;
    std::optional<bool> tourniquet;
    QString tourniquet_sterile; // "", "sterile" or "non-sterile"
    QString setup;
    QString draping;
    QString general_notes;
    QString suture_preference;
    QString indications;
    QList<ReportStep> steps;
    QList<ReportImplant> implants;
    QList<PostopBox> postop;
};

ImportEdits editableCopy(const ParsedOperativeReport &parsed);

enum class ImportStage {
    Preparing,
    ReadingCard,
    SavingFields,
    QueueingFields,
    SavingIndications,
    SavingSteps,
    SavingImplants,
    Refreshing,
};
// The words a failure names its stage with ("saving surgical steps").
QString importStageText(ImportStage stage);

struct ImportSaveOutcome {
    bool ok = false;
    QString message; // "Save failed while <stage>: <error>", or the refusal
};

// The undo label of an import.
inline const QString kImportUndoLabel = QStringLiteral("Import operative report");

class ReportSaver {
public:
    explicit ReportSaver(store::StoreServices &services);
    ~ReportSaver();
    ReportSaver(const ReportSaver &) = delete;
    ReportSaver &operator=(const ReportSaver &) = delete;

    // Adds the edits and the report text (redacted once more) to the card. Never throws.
    ImportSaveOutcome save(const QString &procId, const QString &surgeonId, const ImportEdits &edits,
                           const QString &reportText);
    // The stage a try of that card would start writing at (ReadingCard when nothing is written yet).
    ImportStage resumeStage(const QString &procId, const QString &surgeonId) const;

private:
    struct Progress;
    struct Snapshot;
    void run(const QString &procId, const QString &surgeonId, const ImportEdits &edits, const QString &reportText,
             ImportStage &stage);
    void saveSteps(Progress &p, const ImportEdits &edits);
    void saveImplants(Progress &p, const ImportEdits &edits);
    void recordUndo(const Progress &p);

    store::StoreServices &s_;
    std::unique_ptr<Progress> progress_;
    // Cards saved by this saver are one undo entry: later cards merge into the first one's entry.
    QString undoKey_;
    std::optional<qint64> undoAt_;
};

// The names of the card's fields the import would add to that read as a decrypt placeholder.
QStringList lockedImportFields(const db::ProcedureOverride &card, const std::optional<db::SharedContent> &shared,
                               const ImportEdits &edits);

} // namespace bc::opreport
