// The Procedure Steps tab: indications and contraindications, the TXA record, the surgeon's step
// rows with their editors, and the operative note.
#pragma once

#include "card/ui/cardBody.h"
#include "store/listActions.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QHash>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace bc::card {

class RichTextField;
struct StepRowMetrics;

// "TXA" with the used toggle, the two dose buttons and one prompt line.
class TxaTracker : public QWidget {
    Q_OBJECT
public:
    TxaTracker(store::StoreServices &services, bool orView, QWidget *parent = nullptr);
    QLabel *prompt() const { return prompt_; }

private:
    void refresh();
    store::StoreServices &services_;
    bool orView_;
    QPushButton *used_ = nullptr;
    QPushButton *pre_ = nullptr;
    QPushButton *end_ = nullptr;
    QLabel *prompt_ = nullptr;
};

// The sheet of the steps tab's rows and note (see markCardSheet).
QString stepsTabStyleSheet();

// The prompt line of the TXA record (empty: none).
QString txaPrompt(const store::TxaData &txa, bool orView);

class StepsTab : public CardBody {
    Q_OBJECT
public:
    explicit StepsTab(store::StoreServices &services, QWidget *parent = nullptr);
    ~StepsTab() override;

    // The row frame of step i (a drop target), null when there is none.
    QWidget *stepRow(int index) const;
    QLineEdit *addBox() const { return addBox_; }
    // The open step editor, if any.
    QLineEdit *stepEditor() const { return editorBox_; }
    // Starts dragging row index (the handle's press does this).
    void beginStepDrag(int index);
    void dropStepOn(int index);
    void openStepEditor(int index);
    // Picks one picture for a step (empty: cancelled) and copies it into the step pictures folder,
    // answering the copy's path; the defaults use the host's dialog and file bridges.
    std::function<QString()> pickPicture;
    std::function<QString(const QString &path)> stagePicture;
    void addPictureTo(int index);

    static const QString kOperativeNotePlaceholder;
    static const QString kDragConflict;
    static const QString kNoteConflict;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;

private:
    // Builds the next rows of a list build (its generation).
    struct MoreRowsEvent : QEvent {
        static const QEvent::Type kType;
        explicit MoreRowsEvent(int generation) : QEvent(kType), generation(generation) {}
        int generation;
    };

    struct StepEditor {
        int index = 0;
        QString draft;
        store::StepExpectation expect;
    };
    struct CommentEditor {
        int index = 0;
        QString draft;
        store::StepExpectation expect;
    };
    struct InsertRow {
        int at = 0;
        QString draft;
        bool submitting = false;
    };
    struct Drag {
        int index = 0;
        db::ProcedureStep step;
        store::List<db::ProcedureStep> list;
    };

    void onStoreChanged();
    void scheduleRows();
    void buildRows();
    QWidget *buildRow(int index, const store::Rec<db::ProcedureStep> &step, bool reorderAllowed, int numberWidth);
    QWidget *buildInsertRow(int numberWidth);
    // Whether row index can be drawn (no editor, comment, add bar, pictures or lock on it, not dragged).
    bool drawnRow(int index, const QString &lockHolder) const;
    QWidget *makeHandle(QWidget *row, int index);
    QLineEdit *makePositionBox(QWidget *row, int index, bool highlighted, int numberWidth);
    QPushButton *makeCommentButton(QWidget *row, int index, const QString &comment);
    QList<QWidget *> makeActions(QWidget *row, int index, const db::ProcedureStep &step, const QString &lockHolder);
    const StepRowMetrics &rowMetrics();
    QString lockHolderOf(int index, const db::ProcedureStep &step) const;
    bool reorderAllowed() const;
    int relocate(int index, const db::ProcedureStep &step, const store::List<db::ProcedureStep> &seen) const;

    bool commitStepEdit();
    void cancelStepEdit();
    bool commitComment(const QString &text);
    void openComment(int index);
    void commitPosition(int index, QLineEdit *box);
    void buildRowRange(int howMany);
    QString rowSignature(int index, const store::Rec<db::ProcedureStep> &step) const;
    void indexPictures();
    QString picturesKey(int index) const;
    QWidget *pictureStrip(const QList<store::Rec<db::MediaItem>> &pictures, QWidget *parent);
    void toggleHighlight(int index);
    void deleteStep(int index);
    void submitAdd();
    void submitInsert();
    int countText(const QString &text) const;

    void buildNote(QVBoxLayout *into);
    void ensureNoteEditor();
    void refreshNote();
    void openNote();
    void saveNote(bool explicitSave);
    void flashSaved();

    store::List<db::ProcedureStep> shownSteps_;
    store::List<store::PresenceEntry> shownPresence_;
    store::List<db::MediaItem> shownMedia_;
    QStringList stepContexts_;
    QHash<QString, QList<store::Rec<db::MediaItem>>> picturesByContext_;
    QWidget *looseHost_ = nullptr;
    int addingPicture_ = -1;
    QWidget *rowsHost_ = nullptr;
    QVBoxLayout *rowsLayout_ = nullptr;
    QList<QWidget *> rows_;
    QHash<QString, QWidget *> spareRows_; // rows of the last build not placed yet
    QWidget *insertRow_ = nullptr;
    static constexpr int kFirstRows = 10;
    static constexpr int kMoreRows = 48;
    int rowsGeneration_ = 0;
    bool rowAllowed_ = true;
    int numberWidth_ = 24;
    bool restoreFocus_ = false;
    QPointer<QLineEdit> editorBox_;
    QPointer<QLineEdit> insertBox_;
    QPointer<QPlainTextEdit> commentBox_;
    QLineEdit *addBox_ = nullptr;
    QPushButton *addButton_ = nullptr;
    RichTextField *indications_ = nullptr;
    RichTextField *contraindications_ = nullptr;
    std::optional<StepEditor> edit_;
    std::optional<CommentEditor> comment_;
    std::optional<InsertRow> insert_;
    std::optional<Drag> drag_;
    int addBarRow_ = -1;
    int dropTarget_ = -1;
    bool adding_ = false;
    bool rowsScheduled_ = false;
    int suppressCommits_ = 0;
    std::optional<QString> stepCommitInFlight_;
    std::optional<QString> commentCommitInFlight_;

    // The operative note.
    QWidget *noteView_ = nullptr;
    QWidget *noteEdit_ = nullptr;
    QVBoxLayout *noteInto_ = nullptr;
    QLabel *noteText_ = nullptr;
    QLabel *noteSaved_ = nullptr;
    QLabel *noteNotice_ = nullptr;
    QPushButton *notePreview_ = nullptr;
    QPlainTextEdit *noteBox_ = nullptr;
    bool noteOpen_ = false;
    QString noteBase_;
    std::optional<QString> noteWarnedRemote_;
    bool noteSaving_ = false;
    quint64 flashTimer_ = 0;
    bool flashArmed_ = false;

    std::shared_ptr<StepRowMetrics> metrics_;

    friend class StepRowFrame;
    friend class StepRowLight;
    friend struct StepDrop;
};

} // namespace bc::card
