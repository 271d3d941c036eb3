// The "Import from Operative Report" wizard: a report pasted or read from a file is de-identified and
// parsed; the user confirms the surgeon and procedure (or walks through several procedures one card
// at a time), edits every extracted field, and the result is added to the card.
#pragma once

#include "import/opReportParser.h"
#include "import/reportFiles.h"
#include "import/reportImport.h"

#include <QDialog>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QFrame;
class QLabel;
class QLayout;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace bc::store {
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::opreport {

class LeaveGuardOverlay;

struct DetectedProcedure {
    QString name;
    QString matchedId; // "" when no procedure of the vault matched
};

class ImportWizard : public QDialog {
    Q_OBJECT
public:
    // saver adds the reviewed report to a card.
    ImportWizard(store::Store &store, store::StructureActions &structure, std::unique_ptr<ReportSaver> saver,
                 QWidget *parent = nullptr);
    ~ImportWizard() override;

    // Picks a report file and reads it (the file picker can be replaced, for tests).
    void setFilePicker(std::function<QString()> picker) { picker_ = std::move(picker); }
    // What reading one file may cost (tests name their own extract program and budget).
    void setReadBudget(ReportReadBudget budget) { budget_ = std::move(budget); }
    // Starts reading the file off the GUI thread; fileRead() follows, with the text or the notice.
    void loadFile(const QString &path);
    bool readingFile() const { return reading_; }
    // Runs "Extract Data" at once.
    void extractNow();
    // "Separate templates" or "Combined template".
    void chooseMode(const QString &mode);
    void chooseSurgeon(const QString &surgeonId);
    void chooseProcedure(const QString &procId);
    void addDetectedSurgeon();
    // "Edit & Review Extracted Data →"; false when not enabled.
    bool review();
    void back();
    // The save button; false when it was not enabled.
    bool saveNow();
    // ✕, "Cancel" or Escape: closes at once when nothing would be lost, else shows the leave guard.
    void requestClose();

    // ---- What the wizard shows (tests and the accessibility walk) ------------------------------
    QString step() const { return step_; }
    QString mode() const { return mode_; }
    QString message() const { return message_; }
    QString fileNotice() const { return fileNotice_; }
    QString subtitle() const;
    QString surgeonId() const { return surgeonId_; }
    QString procedureId() const { return procId_; }
    const QList<DetectedProcedure> &detected() const { return detected_; }
    int savedCount() const { return saved_; }
    ImportEdits &edits() { return edits_; }
    QPlainTextEdit *textBox() const { return text_; }
    bool leaveGuardShown() const;
    LeaveGuardOverlay *leaveGuard() const { return guard_; }
    // Every text the current step shows, in order (labels and buttons).
    QStringList visibleTexts() const;
    // Rebuilds the review step from edits() (tests that change the copy directly).
    void refreshReview();

signals:
    void importClosed(bool completed);
    void fileRead();

protected:
    void reject() override;

private:
    void buildFrame();
    QWidget *buildHeader();
    void buildInput();
    void fitToWindow();
    void fileDone(const ReportFileResult &result);
    QWidget *freshButtonRow();
    void rebuildConfirm();
    void addDemographics(QVBoxLayout *col, QWidget *page);
    void addModeChoice(QVBoxLayout *col, QWidget *page);
    QFrame *procedureGroup(QWidget *page);
    QFrame *surgeonGroup(QWidget *page);
    void confirmButtons(QWidget *row);
    void rebuildReview();
    void addReviewNotes(QVBoxLayout *col, QWidget *page);
    void reviewButtons(QWidget *row);
    void rebuildDone();
    void showStep(const QString &step);
    void updateFrame();
    void updateInputState();
    void startExtract();
    QString surgeonName(const QString &id) const;
    QString procedureName(const QString &id) const;
    QString currentDetectedName() const;
    bool canReview() const;
    bool canSave() const;
    bool worthGuarding() const;

    store::Store &store_;
    store::StructureActions &structure_;
    std::unique_ptr<ReportSaver> saver_;
    std::function<QString()> picker_;
    ReportReadBudget budget_;
    bool reading_ = false;
    std::shared_ptr<std::atomic_bool> cancelRead_; // set when the wizard goes while a file is read

    QString step_ = QStringLiteral("input");
    bool extracting_ = false;
    bool saving_ = false;
    QString message_;
    QString fileNotice_;
    std::optional<ParsedOperativeReport> parsed_;
    ImportEdits edits_;
    bool tourniquetTouched_ = false;
    QString surgeonId_;
    QString procId_;
    QString mode_; // "", "combined" or "separate"
    QList<DetectedProcedure> detected_;
    int current_ = 0;
    int saved_ = 0;
    bool addingSurgeon_ = false;
    QString lastSavedSurgeon_;
    QString lastSavedProcedure_;

    QLabel *subtitle_ = nullptr;
    QList<QLabel *> marks_;
    QStackedWidget *pages_ = nullptr;
    QPlainTextEdit *text_ = nullptr;
    QLabel *count_ = nullptr;
    QLabel *notice_ = nullptr;
    QLabel *inputMessage_ = nullptr;
    QPushButton *upload_ = nullptr;
    QPushButton *extract_ = nullptr;
    QStackedWidget *footer_ = nullptr; // the step's buttons, below the scrolling page
    QWidget *inputButtons_ = nullptr;
    QWidget *stepButtons_ = nullptr;
    QScrollArea *confirm_ = nullptr;
    QScrollArea *review_ = nullptr;
    QScrollArea *done_ = nullptr;
    LeaveGuardOverlay *guard_ = nullptr;
};

// Opens the wizard as a modal dialog over parent; it deletes itself when closed.
ImportWizard *openImportWizard(store::Store &store, store::StructureActions &structure, std::unique_ptr<ReportSaver> saver,
                               QWidget *parent);

} // namespace bc::opreport
