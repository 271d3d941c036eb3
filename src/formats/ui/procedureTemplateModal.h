// "Procedure Templates": exports one surgeon's card of one procedure (or the procedure's own pictures
// alone) to a template file, or applies such a file to a card the user chooses. Screens: the choice,
// the export setup and result, the file pick, the review and the import result. The file work comes
// in through ports, so the dialog never waits on a file or the vault's bulk writes.
#pragma once

#include "formats/procedureTemplate.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace bc::store {
class Store;
}

namespace bc::widgets {
class DialogShell;
class SearchableSelect;
} // namespace bc::widgets

namespace bc::formats {

struct TemplateExportOutcome {
    int files = 0;
    int videosSkipped = 0;
};

struct ProcedureTemplatePorts {
    // Builds and writes the file of the card; none when the user cancelled the save dialog.
    std::function<QCoro::Task<std::optional<TemplateExportOutcome>>(QString procedureId, OptText surgeonId)> exportTemplate;
    // Asks for a file and reads it; none when no file was chosen. Throws bc::Error with the reason
    // (kNotProcedureTemplate for a file of another kind).
    std::function<QCoro::Task<std::optional<ProcedureTemplateFile>>()> openTemplate;
    // Applies the file to the card (and reloads the card when it is the open one).
    std::function<QCoro::Task<TemplateImportOutcome>(ProcedureTemplateFile file, QString procedureId, QString surgeonId)>
        importTemplate;
};

class ProcedureTemplateModal : public QObject {
    Q_OBJECT
public:
    enum class Mode { Choose, ExportSetup, ExportDone, ImportConfirm, ImportReview, ImportDone };

    // Opens over window at initialMode (Choose, ExportSetup or ImportConfirm), with the card of
    // procId and surgeonId preselected (the selected procedure and active surgeon when none are
    // given); deletes itself when closed.
    ProcedureTemplateModal(QWidget *window, store::Store &store, ProcedureTemplatePorts ports, Mode initialMode = Mode::Choose,
                           OptText procId = std::nullopt, OptText surgeonId = std::nullopt);
    ~ProcedureTemplateModal() override;

    // Closes unless a file is being written or imported.
    void close();
    Mode mode() const;
    bool busy() const;
    QString errorText() const;
    widgets::DialogShell *frame() const;
    widgets::SearchableSelect *surgeonSelect() const;
    widgets::SearchableSelect *procedureSelect() const;

signals:
    void closed();
    void modeChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace bc::formats
