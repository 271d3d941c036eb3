// The Templates page: moves content in and out of the open vault as files. Whole-library and one-card
// bundles, the import of bundles, catalogue files and contributions files with its result kept in the
// store across the reload that follows, the notes chooser, and the ways into the file dialogs other
// parts register (Word export, OR checklist, surgeon profiles, single-card templates).
#pragma once

#include "core/clock.h"
#include "formats/templatesTransfer.h"
#include "shell/ui/screenRegistry.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bc::formats {

class ExportNotesModal;

// The researched-catalogue panel standing in the page's slot, and how the page tells it that work runs.
struct CatalogPanelSlot {
    QWidget *widget = nullptr;
    std::function<void(bool busy)> setBusy;
};

struct TemplatesPageHooks {
    // The template engine's ports over the open vault, made for each run.
    std::function<TemplatePorts()> templatePorts;
    // Imports one non-procedure item of a contributions file (none: such items are skipped).
    CopyBundleImporter importCopy;
    // Writes the notes as one Word document: true when written, false when cancelled; throws bc::Error.
    std::function<QCoro::Task<bool>(QList<db::NoteSection> sections, QList<db::NotePage> pages)> exportNotes;
    // The researched-catalogue panel (none: no panel, as in the demo).
    std::function<CatalogPanelSlot(const shell::ScreenContext &context)> catalogPanel;
    // Reloads the whole application state after an import (default: the lifecycle's initApp).
    std::function<void()> reload;
};

class TemplatesTransferModal : public QWidget {
    Q_OBJECT
public:
    enum class Banner { None, Loading, Success, Error };

    TemplatesTransferModal(const shell::ScreenContext &context, TemplatesPageHooks hooks, QWidget *parent = nullptr);
    ~TemplatesTransferModal() override;

    static constexpr qint64 kSuccessMs = 4500;
    static constexpr qint64 kErrorMs = 6000;

    Banner banner() const { return bannerType_; }
    QString bannerText() const;
    bool busy() const { return bannerType_ == Banner::Loading; }
    // The page's button whose accessible name is name (none when absent).
    QPushButton *button(const QString &name) const;
    QComboBox *surgeonSelect() const { return surgeon_; }
    QComboBox *procedureSelect() const { return procedure_; }
    // The import result box (none while no result is kept).
    QWidget *resultBox() const { return resultBox_; }
    ExportNotesModal *notesChooser() const;
    QStringList texts() const;

    void exportAll();
    void exportOne();
    void importFiles();
    void openNotesChooser();

protected:
    void changeEvent(QEvent *event) override;

private:
    void showBanner(Banner type, const QString &message);
    void setBusy(bool busy);
    void rebuildSelects();
    void rebuildResult();
    void refreshCounts();
    static QCoro::Task<void> runExportAll(QPointer<TemplatesTransferModal> self);
    static QCoro::Task<void> runExportOne(QPointer<TemplatesTransferModal> self, db::Procedure procedure, db::Surgeon surgeon);
    static QCoro::Task<void> runImport(QPointer<TemplatesTransferModal> self);
    static QCoro::Task<void> runNotesExport(QPointer<TemplatesTransferModal> self, QList<db::NoteSection> sections,
                                            QList<db::NotePage> pages, std::function<void()> done);
    TemplatePorts ports() const;
    void dialogButton(QVBoxLayout *into, const QString &label, const char *dialogId);

    shell::ScreenContext context_;
    TemplatesPageHooks hooks_;
    Banner bannerType_ = Banner::None;
    TimerId bannerTimer_ = 0;
    QWidget *banner_ = nullptr;
    QLabel *bannerIcon_ = nullptr;
    QLabel *bannerLabel_ = nullptr;
    QLabel *countBadge_ = nullptr;
    QVBoxLayout *resultSlot_ = nullptr;
    QWidget *resultBox_ = nullptr;
    QComboBox *surgeon_ = nullptr;
    QComboBox *procedure_ = nullptr;
    QPushButton *exportOne_ = nullptr;
    QPushButton *notesButton_ = nullptr;
    QLabel *notesHint_ = nullptr;
    QList<QPushButton *> workButtons_;
    CatalogPanelSlot panel_;
    QPointer<ExportNotesModal> notes_;
};

} // namespace bc::formats
