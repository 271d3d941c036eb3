/*
 * Shows and edits the open card's shared texts, surgical steps, step pictures and operative note.
 * Edits go to the services; a store change comes back through onStoreChanged, and scheduleRows
 * folds the requests of one event loop turn into one buildRows, which keeps rows whose signature
 * still matches. What is open (editors, insert row, drag) lives in StepsTabPrivate, not in the row
 * widgets, so a rebuilt row can take it up again. Editors and drags remember the list they started
 * from, so that a moved step can be found. Rebuilding holds suppressCommits, or a box losing focus
 * to it would save.
 */
#include "card/ui/stepsTab.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/fieldLock.h"
#include "card/ui/operativeNote.h"
#include "card/ui/stepRowFrame.h"
#include "card/ui/stepRowHost.h"
#include "card/ui/stepRowLight.h"
#include "card/ui/txaTracker.h"

#include "media/mediaPlaces.h"
#include "card/stepPosition.h"
#include "card/tabs.h"
#include "card/ui/richTextArea.h"
#include "card/ui/sectionCard.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/fieldLimits.h"
#include "core/host.h"
#include "core/idStamp.h"
#include "core/theme.h"
#include "widgets/dialogShell.h"
#include "store/dialogs.h"
#include "store/listActions.h"
#include "store/selectors.h"
#include "media/settingsMediaActions.h"
#include "media/ui/mediaGallery.h"
#include "store/services.h"
#include "workspaces/workspacesState.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QDrag>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHash>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

namespace bc::card {

const QString StepsTab::kOperativeNotePlaceholder = QStringLiteral(
    "Document the operative note here — technique, findings, complications, closure. No patient identifiers.");
// Shown by dropStepOn when relocate cannot find the dragged step in the current list.
const QString StepsTab::kDragConflict =
    QStringLiteral("The steps changed on another device while you were dragging, so nothing was moved. Try again.");
const QString StepsTab::kNoteConflict =
    QStringLiteral("The operative note changed on another device while you were typing. Your text is still here. "
                   "Press Save Note again to replace it.");

namespace {

// The button shows only a glyph, which says nothing to a screen reader, so the tooltip text
// doubles as the accessible name. makeActions then sets a longer name with the step's number.
QToolButton *iconButton(const QString &text, const QString &title, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setText(text);
    b->setToolTip(title);
    b->setAccessibleName(title);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QWidget *lockChip(const QString &name, QWidget *parent)
{
    auto *chip = new QLabel(name, parent);
    // A label guesses between plain and rich text by default; a name must appear exactly as it is
    // written.
    chip->setTextFormat(Qt::PlainText);
    chip->setToolTip(rowLockTitle(name));
    chip->setAccessibleName(rowLockTitle(name));
    chip->setStyleSheet(QStringLiteral("font-size: 11px; padding: 2px 6px; border-radius: 8px; background: %1; color: %2;")
                            .arg(tok("--neutral-chip-bg"), tok("--text-secondary")));
    return chip;
}

// Calls fn on Escape.
class EscapeFilter : public QObject {
public:
    // The callers pass the watched box as the parent, so the filter lives as long as its box and
    // fn may use that box.
    EscapeFilter(QObject *parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape) {
            // The key is eaten after fn has run, so Escape does not travel on to a parent of the
            // box.
            fn_();
            return true;
        }
        // The filter runs before the box handles the release, so the selection waits for the next
        // turn of the event loop, when the box has finished with the click. With the box as the
        // timer's context, nothing runs once it is gone.
        if (e->type() == QEvent::MouseButtonRelease) {
            // A click selects the whole position text.
            if (auto *box = qobject_cast<QLineEdit *>(o); box && box->property("selectOnClick").toBool())
                QTimer::singleShot(0, box, [box] { box->selectAll(); });
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> fn_;
};

// Builds the next rows of a list build (its generation).
struct MoreRowsEvent : QEvent {
    static const QEvent::Type kType;
    explicit MoreRowsEvent(int generation) : QEvent(kType), generation(generation) {}
    // The rowsGeneration at the time of posting. StepsTab::event compares it with the present one
    // and drops the event of a build that a newer one has replaced.
    int generation;
};

// Registering gives the event a number of its own in the range for user events, so StepsTab::event
// cannot take another registered event for it.
const QEvent::Type MoreRowsEvent::kType = QEvent::Type(QEvent::registerEventType());

// One picture from the host's file dialog (empty: cancelled).
QString pickPictureWithHost()
{
    Host *host = Host::instance();
    // value(0) of an empty list is an empty string, so a cancelled dialog and an absent host give
    // addPictureTo the same answer: no picture.
    return host ? host->openFiles(QStringLiteral("Add a picture"),
                                  {{QStringLiteral("Images"),
                                    {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                     QStringLiteral("webp"), QStringLiteral("gif")}}},
                                  false)
                      .value(0)
                : QString();
}

// Copies a picture into the step pictures folder under a time-stamped name; answers the copy's path.
QString stagePictureWithHost(const QString &path)
{
    // Unlike in the picker, an absent host is an error here: a picture has been chosen already,
    // and addPictureTo catches the error and shows its text to the user.
    Host *host = Host::instance();
    if (!host)
        throw bc::Error(QStringLiteral("no file access"));
    const QString dir = QDir(host->appDataDir()).filePath(QStringLiteral("step_images"));
    host->makeDir(dir);
    static const QRegularExpression bad(QStringLiteral("[^A-Za-z0-9._ -]"));
    // Only the name is changed, not the folder: "knee (1).png" becomes "knee _1_.png", as brackets
    // are outside the permitted characters.
    const QString name = QFileInfo(path).fileName().replace(bad, QStringLiteral("_"));
    // The stamp in front lets two pictures with the same file name have separate copies.
    const QString dest = QDir(dir).filePath(QStringLiteral("%1_%2").arg(bc::nextIdStamp()).arg(name));
    host->copyFile(path, dest);
    return dest;
}

} // namespace

// The state of the steps tab: the rows and their editors, the step pictures and the operative note.
class StepsTabPrivate : public StepRowHost {
public:
    StepsTabPrivate(StepsTab *tab, const CardGroups &services) : q(tab), services(services) {}

    // The open text editor. index follows the step when the list changes, draft is the text as
    // typed, from which a rebuilt box starts, and expect keeps the step and list as they were on
    // opening, for relocate and for the save.
    struct StepEditor {
        int index = 0;
        QString draft;
        store::StepExpectation expect;
    };
    // The open comment box, kept in the same way as the step editor. commitComment also uses
    // expect to see whether the text differs from the comment the box opened with.
    struct CommentEditor {
        int index = 0;
        QString draft;
        store::StepExpectation expect;
    };
    // A step being typed that is not in the list yet. at is the index it is to take; an index at
    // or past the step count puts the row after the last one. submitting stops a second submit
    // while the store call of the first is still running.
    struct InsertRow {
        int at = 0;
        QString draft;
        bool submitting = false;
    };
    // The dragged step with its index and its list at the moment of the press, so that dropStepOn
    // can find it again when the list has changed during the drag.
    struct Drag {
        int index = 0;
        db::ProcedureStep step;
        store::List<db::ProcedureStep> list;
    };

    // Building the tab.
    RichTextField *sharedField(QVBoxLayout *column, const QString &title, const QString &field,
                               const QString &placeholder, const QString &value, const QString &procId);
    void buildStepsSection(QVBoxLayout *column);
    void onStoreChanged();

    // The rows.
    void scheduleRows();
    void buildRows();
    void followEditors(const store::StoreState &s);
    void buildRowRange(int howMany);
    QWidget *rowFor(int index, const store::Rec<db::ProcedureStep> &step);
    void restoreEditorFocus();
    QWidget *buildRow(int index, const store::Rec<db::ProcedureStep> &step, bool reorderAllowed, int numberWidth);
    QWidget *numberBadge(QWidget *row, int index, bool highlighted, int numberWidth);
    void addStepEditor(QWidget *row, QBoxLayout *into, int index);
    void addStepText(QWidget *row, QBoxLayout *into, const db::ProcedureStep &step);
    void addCommentEditor(QWidget *row, QBoxLayout *into, int index, const db::ProcedureStep &step);
    void addInsertBar(QWidget *row, QBoxLayout *into, int index);
    QWidget *buildInsertRow(int numberWidth);
    // Whether row index can be drawn (no editor, comment, add bar, pictures or lock on it, not dragged).
    bool drawnRow(int index, const QString &lockHolder) const;
    const StepRowMetrics &rowMetrics();
    QString lockHolderOf(int index, const db::ProcedureStep &step) const;
    bool reorderAllowed() const;
    int relocate(int index, const db::ProcedureStep &step, const store::List<db::ProcedureStep> &seen) const;
    QString rowSignature(int index, const store::Rec<db::ProcedureStep> &step) const;

    // StepRowHost.
    QWidget *makeHandle(QWidget *row, int index) override;
    QLineEdit *makePositionBox(QWidget *row, int index, bool highlighted, int numberWidth) override;
    QPushButton *makeCommentButton(QWidget *row, int index, const QString &comment) override;
    QList<QWidget *> makeActions(QWidget *row, int index, const db::ProcedureStep &step, const QString &lockHolder) override;
    bool addingPictureTo(int index) const override { return addingPicture == index; }
    bool stepDragged() const override { return bool(drag); }
    void dragEntered(int index) override { dropTarget = index; }
    void dropLater(int index) override;

    // Editing the steps.
    void openStepEditor(int index);
    bool commitStepEdit();
    void cancelStepEdit();
    bool commitComment(const QString &text);
    void openComment(int index);
    void closeComment();
    bool commentEvent(QObject *watched, QEvent *event);
    void commitPosition(int index, QLineEdit *box);
    void toggleHighlight(int index);
    void deleteStep(int index);
    void beginStepDrag(int index);
    void dropStepOn(int index);
    bool dragEvent(QObject *watched, QEvent *event);
    void endStepDrag();
    void orderFocusChain();
    void submitAdd();
    void submitInsert();
    int countText(const QString &text) const;

    // Step pictures.
    void indexPictures();
    QString picturesKey(int index) const;
    QWidget *pictureStrip(const QList<store::Rec<db::MediaItem>> &pictures, QWidget *parent);
    void addPictureTo(int index);

    StepsTab *const q;
    CardGroups services;

    // What the last build was made from: the steps, the presence entries and the media.
    // onStoreChanged compares the store with these three to decide whether the rows must be built
    // again.
    store::List<db::ProcedureStep> shownSteps;
    store::List<store::PresenceEntry> shownPresence;
    store::List<db::MediaItem> shownMedia;
    // The picture context of each step, by step index. indexPictures renews it together with
    // picturesByContext, and readers check the index against its size first.
    QStringList stepContexts;
    QHash<QString, QList<store::Rec<db::MediaItem>>> picturesByContext;
    QWidget *looseHost = nullptr;
    // Index of the step that is getting a picture, or -1. While it is set, picture buttons are
    // made disabled and addPictureTo refuses a second picture.
    int addingPicture = -1;
    QWidget *rowsAnchor = nullptr; // where the rows start in the focus order
    QWidget *rowsHost = nullptr;
    QVBoxLayout *rowsLayout = nullptr;
    QWidget *noteSection = nullptr;
    // The rows placed so far, in step order. Between two batches it is shorter than the list, and
    // its size tells buildRowRange where to go on.
    QList<QWidget *> rows;
    QHash<QString, QWidget *> spareRows; // rows of the last build not placed yet
    QWidget *insertRowWidget = nullptr;
    // Batch sizes: a list of 100 steps is built as 10, then 48, then 42 rows.
    static constexpr int kFirstRows = 10;
    static constexpr int kMoreRows = 48;
    // Raised by each buildRows, which makes the batch events of earlier builds void.
    int rowsGeneration = 0;
    // This and numberWidth are fixed by buildRows and used by its later batches too, so that the
    // rows of one build agree on position boxes and number width.
    bool rowAllowed = true;
    int numberWidth = 24;
    bool restoreFocus = false;
    // Guarded pointers, because these boxes belong to rows that a later build may delete; they
    // turn null by themselves.
    QPointer<QLineEdit> editorBox;
    QPointer<QLineEdit> insertBox;
    QPointer<QPlainTextEdit> commentBox;
    QLineEdit *addBox = nullptr;
    QPushButton *addButton = nullptr;
    RichTextField *indications = nullptr;
    RichTextField *contraindications = nullptr;
    std::optional<StepEditor> edit;
    std::optional<CommentEditor> comment;
    std::optional<InsertRow> insert;
    std::optional<Drag> drag;
    // Index of the row whose add bar is open, or -1. Unlike the editors, the bar does not follow
    // its step when the list changes.
    int addBarRow = -1;
    // Index of the row the drag entered last, or -1.
    int dropTarget = -1;
    bool adding = false;
    bool rowsScheduled = false;
    // Above zero while rows are taken apart or placed. The boxes then save nothing on losing
    // focus, since it was the rebuild that took the focus and not the user. It is a count, so that
    // nested raises add up.
    int suppressCommits = 0;
    // The text whose save is running now, or empty. The same box can signal again before the store
    // call returns; an equal text is then turned away instead of being saved twice.
    std::optional<QString> stepCommitInFlight;
    std::optional<QString> commentCommitInFlight;

    std::unique_ptr<OperativeNote> note;

    // Null until the first drawn row asks for it, then kept for the life of the tab.
    std::shared_ptr<StepRowMetrics> metrics;

    // The claim on the step being edited, and the clock that lets stale claims on other rows go.
    RowLock rowLock{services};
    LockClockWatch *lockWatch = nullptr;
    QString lockField(int index, const db::ProcedureStep &step) const;
    QString holdersNow() const;
};

// ---- The tab --------------------------------------------------------------------------------------

QString stepsTabStyleSheet()
{
    // The first arg call fills %1 to %9 and leaves %10 for the second. The order of the rules
    // matters, since the later of two equally specific rules wins: a row that is both warn and hl
    // keeps its thick left border, and dropTarget, coming last, puts its dashed border over both.
    return QStringLiteral(
        "QFrame#stepRow { border-radius: 6px; border: 1px solid %1; }"
        "QFrame#stepRow[warn=\"true\"] { background: %2; border-color: %3; }"
        "QFrame#stepRow[hl=\"true\"] { border-left: 3px solid %10; }"
        "QFrame#stepRow[dropTarget=\"true\"] { border: 2px dashed %4; }"
        "#stepNumber[hl=\"true\"], #highlightButton[hl=\"true\"] { color: %10; font-weight: 700; }"
        "QLabel#criticalTag { font-size: 10px; font-weight: 700; color: %5; background: %6; padding: 1px 5px; border-radius: 4px; }"
        "QPushButton#stepComment { text-align: left; color: %7; font-style: italic; border: none; background: transparent;"
        " padding: 0px 2px; }"
        "QLabel#noteSaved { color: %8; }"
        "QLabel#noteText[empty=\"true\"] { color: %9; font-style: italic; }")
        .arg(tok("--border-light"), tok("--warn-bg"), tok("--warn-border"), tok("--accent"), tok("--danger-text"),
             tok("--danger-bg"), tok("--text-secondary"), tok("--success-text"), tok("--text-muted"))
        .arg(tok("--highlight-mark"));
}

StepsTab::StepsTab(const CardGroups &services, QWidget *parent)
    : CardBody(services, parent), d(std::make_unique<StepsTabPrivate>(this, services))
{
    // The snapshot stays in a local for as long as s refers into it.
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    const QString procId = s.selectedProcId.value_or(QString());
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);
    // One style sheet for every row, so a row costs no style sheet of its own; the card screen keeps it
    // for every steps tab it shows.
    if (!hasCardSheet(parent))
        setStyleSheet(stepsTabStyleSheet());

    d->indications = d->sharedField(column, QStringLiteral("Indications"), QStringLiteral("indications"),
                                    QStringLiteral("Enter surgical indications for this procedure..."),
                                    s.sharedContent ? s.sharedContent->indications : QString(), procId);
    d->contraindications = d->sharedField(column, QStringLiteral("Contraindications"), QStringLiteral("contraindications"),
                                          QStringLiteral("Enter contraindications..."),
                                          s.sharedContent ? s.sharedContent->contraindications : QString(), procId);

    column->addWidget(new TxaTracker(services_.store, services_.orSession, false, this));
    d->buildStepsSection(column);

    auto *noteSection =
        new SectionCard(QStringLiteral("Procedure"), QStringLiteral("SURGEON PREFERENCE"), SectionCard::Badge::Override, true, this);
    // The note gets the same suppressCommits test that the step boxes use.
    d->note = std::make_unique<OperativeNote>(this, services_.store, services_.card, services_.save,
                                              noteSection->bodyLayout(),
                                              [d = d.get()] { return d->suppressCommits > 0; });
    column->addWidget(noteSection);
    column->addStretch();
    d->noteSection = noteSection;

    // Both are members holding functions, and addPictureTo calls whatever they hold at that time,
    // so either can be replaced after construction.
    pickPicture = pickPictureWithHost;
    stagePicture = stagePictureWithHost;
    d->shownSteps = s.steps;
    d->shownPresence = workspaces::presenceOf(s);
    // The watch gets a way to read the present holders and a way to ask for new rows. It must
    // exist before the buildRows below, which tells it the holders that the rows show.
    d->lockWatch = new LockClockWatch(this, [d = d.get()] { return d->holdersNow(); }, [d = d.get()] { d->scheduleRows(); });
    // Called directly and not scheduled, so the first rows exist when the constructor returns.
    d->buildRows();
    d->note->refresh();
    // What the rows, the two shared fields and the note show.
    store::bindSelector(
        this, services_.store,
        [](const store::StoreState &s) {
            return std::tuple(s.steps, workspaces::presenceOf(s), s.media, s.sharedContent, s.override);
        },
        [this](const auto &) { d->onStoreChanged(); }, false);
}

StepsTab::~StepsTab()
{
    tearDown();
    // The tab's state goes before its child widgets: nothing they signal while they go may reach it.
    const QList<QObject *> children = findChildren<QObject *>();
    // The row and editor lambdas are connected with the tab as their context, so cutting each
    // child off from the tab removes them. It must happen here: d is destroyed right after this
    // body, the child widgets only later in the base class, and a box that loses focus on its way
    // out would otherwise call into a deleted d.
    for (QObject *child : children)
        disconnect(child, nullptr, this, nullptr);
}

QWidget *StepsTab::stepRow(int index) const
{
    // Null also for a step whose row waits for a later batch, not just for an index outside the
    // list.
    return index >= 0 && index < d->rows.size() ? d->rows[index] : nullptr;
}

QLineEdit *StepsTab::addBox() const { return d->addBox; }

QLineEdit *StepsTab::stepEditor() const { return d->editorBox; }

void StepsTab::beginStepDrag(int index) { d->beginStepDrag(index); }

void StepsTab::dropStepOn(int index) { d->dropStepOn(index); }

void StepsTab::openStepEditor(int index) { d->openStepEditor(index); }

void StepsTab::addPictureTo(int index) { d->addPictureTo(index); }

bool StepsTab::eventFilter(QObject *watched, QEvent *event)
{
    // The note and the comment box only watch: false lets the box handle its own event as usual.
    // The mouse events of a drag handle are used up further down, so they answer true.
    if (d->note && d->note->filterEvent(watched, event))
        return false;
    if (d->commentEvent(watched, event))
        return false;
    if (d->dragEvent(watched, event))
        return true;
    return CardBody::eventFilter(watched, event);
}

bool StepsTab::event(QEvent *event)
{
    if (event->type() == MoreRowsEvent::kType) {
        // If the event was posted in generation 3 and buildRows has since raised the count to 4,
        // nothing is built: the newer build posts events of its own. The event counts as handled
        // either way.
        if (!tornDown() && static_cast<MoreRowsEvent *>(event)->generation == d->rowsGeneration)
            d->buildRowRange(StepsTabPrivate::kMoreRows);
        return true;
    }
    return CardBody::event(event);
}

// Builds one section around one rich text field. field names the text both in the lock, for
// example "shared:indications", and in the save, so the two must stay the same word.
RichTextField *StepsTabPrivate::sharedField(QVBoxLayout *column, const QString &title, const QString &field,
                                            const QString &placeholder, const QString &value, const QString &procId)
{
    auto *section = new SectionCard(title, QStringLiteral("SHARED"), SectionCard::Badge::Shared, true, q);
    auto *rich = new RichTextField(section->body());
    rich->setPlaceholder(placeholder);
    rich->setValue(value);
    attachFieldLock(rich, services, QStringLiteral("procedure"), procId, QStringLiteral("shared:") + field);
    // The field may save while the tab goes (focus leaving it): it asks the tab itself, not its state.
    rich->setOnSave([tab = q, &services = services, field](const QString &html) {
        if (!tab->live())
            return false;
        // Success needs both: a call that did not fail and a true value as its answer. The step
        // edits below read their results in the same way.
        const store::ActionResult r = services.save.trySaveSharedField(field, html);
        return r.ok() && r.value;
    });
    section->bodyLayout()->addWidget(rich);
    column->addWidget(section);
    return rich;
}

void StepsTabPrivate::buildStepsSection(QVBoxLayout *column)
{
    auto *stepsSection =
        new SectionCard(QStringLiteral("Surgical Steps"), QStringLiteral("SURGEON PREFERENCE"), SectionCard::Badge::Override, true, q);
    // Holds the rows' place in the focus order: rows are built after the add box below.
    rowsAnchor = new QWidget(stepsSection->body());
    // A hidden widget still has its place in the tab chain, and orderFocusChain starts from it.
    rowsAnchor->hide();
    rowsHost = new QWidget(stepsSection->body());
    rowsLayout = new QVBoxLayout(rowsHost);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(6);
    stepsSection->bodyLayout()->addWidget(rowsHost);
    // Stays empty until indexPictures finds pictures of this card whose step is gone.
    looseHost = new QWidget(stepsSection->body());
    looseHost->setLayout(new QVBoxLayout);
    looseHost->layout()->setContentsMargins(0, 0, 0, 0);
    stepsSection->bodyLayout()->addWidget(looseHost);
    auto *addRow = new QHBoxLayout;
    addBox = new QLineEdit(stepsSection->body());
    addBox->setMaxLength(limits::kStepChars);
    addBox->setPlaceholderText(QStringLiteral("Add a step..."));
    addBox->setAccessibleName(QStringLiteral("Add a step"));
    addButton = new QPushButton(QStringLiteral("+ Add"), stepsSection->body());
    addRow->addWidget(addBox, 1);
    addRow->addWidget(addButton);
    stepsSection->bodyLayout()->addLayout(addRow);
    // Enter and the button lead to the same submitAdd.
    QObject::connect(addBox, &QLineEdit::returnPressed, q, [this] { submitAdd(); });
    QObject::connect(addButton, &QPushButton::clicked, q, [this] { submitAdd(); });
    stepsSection->bodyLayout()->addWidget(new media::MediaGallery(
        {services.store, services.nav, services.media},
        {media::contexts::stepsReference, media::galleryLabel(media::contexts::stepsReference), media::MediaAccept::Image},
        services.galleryHooks, stepsSection->body()));
    column->addWidget(stepsSection);
}

// Decides what a store change touches: the rows are only scheduled, while the two shared fields
// and the note are brought up to date at once. Without shared content in the store the two fields
// keep their text.
void StepsTabPrivate::onStoreChanged()
{
    if (q->tornDown())
        return;
    const auto held = services.snapshot();
    const store::StoreState &s = *held;
    if (s.steps != shownSteps || workspaces::presenceOf(s) != shownPresence || s.media != shownMedia)
        scheduleRows();
    if (s.sharedContent) {
        // Compared first, so a change elsewhere in the store does not set the same text again and
        // disturb a field in use.
        if (indications->value() != s.sharedContent->indications)
            indications->setValue(s.sharedContent->indications);
        if (contraindications->value() != s.sharedContent->contraindications)
            contraindications->setValue(s.sharedContent->contraindications);
    }
    note->refresh();
}

// ---- The rows -------------------------------------------------------------------------------------

void StepsTabPrivate::scheduleRows()
{
    // Several requests in one turn give one build. The delay also lets a row's own button ask for
    // a rebuild from its click handler, as the build starts after that handler has returned.
    if (rowsScheduled)
        return;
    rowsScheduled = true;
    QTimer::singleShot(0, q, [this] {
        // Cleared before the build, so that a request made during buildRows gets a build of its
        // own and is not swallowed.
        rowsScheduled = false;
        if (!q->tornDown())
            buildRows();
    });
}

bool StepsTabPrivate::reorderAllowed() const
{
    // An open step editor or insert row stops reordering; an open comment does not. The answer is
    // part of each row's signature, so opening an editor turns the position boxes of the other
    // rows into plain numbers.
    return !edit && !insert;
}

int StepsTabPrivate::relocate(int index, const db::ProcedureStep &step, const store::List<db::ProcedureStep> &seen) const
{
    // Looks for the step by its content keys, with its former index and the keys of the former
    // list as further input. Callers take a negative answer as not found: an editor then keeps its
    // index, and a drop is given up.
    return store::locateItemByContent(store::stepContentKeys(services.state().steps), index, store::stepContentKey(step),
                                      store::stepContentKeys(seen));
}

// Editors follow their step when the list changed under them.
void StepsTabPrivate::followEditors(const store::StoreState &s)
{
    // Compared with the list of the last build, so buildRows must call this before it renews
    // shownSteps.
    if (s.steps == shownSteps)
        return;
    if (edit) {
        const int at = relocate(edit->index, edit->expect.step, edit->expect.list);
        // Only the index moves. expect stays as it was on opening, so a later save is still made
        // against what the user saw when starting to type.
        if (at >= 0)
            edit->index = at;
    }
    if (comment) {
        const int at = relocate(comment->index, comment->expect.step, comment->expect.list);
        if (at >= 0)
            comment->index = at;
    }
    // With 4 steps left, an add bar on index 4 has no row any more and closes.
    if (addBarRow >= int(s.steps->size()))
        addBarRow = -1;
}

// Starts a new build. The present rows leave the layout and are filed under their signatures in
// spareRows; buildRowRange then takes back those that still fit and makes the others. The steps
// before that settle what the rows depend on: editor positions, number width, reordering and
// pictures.
void StepsTabPrivate::buildRows()
{
    const auto held = services.snapshot();
    const store::StoreState &s = *held;
    followEditors(s);
    shownSteps = s.steps;
    shownPresence = workspaces::presenceOf(s);
    // Closing the editor therefore only takes resetting edit and asking for a build: the claim on
    // the step is let go here.
    if (!edit)
        rowLock.release();
    if (lockWatch)
        lockWatch->shown(holdersNow());

    // Read before anything is hidden, since hiding the insert row takes the focus from its box.
    const bool hadFocus = (editorBox && editorBox->hasFocus()) || (insertBox && insertBox->hasFocus())
        || (commentBox && commentBox->hasFocus());
    ++suppressCommits;
    // Rows whose step and local state are unchanged are kept as they are (an editor in them keeps its
    // caret); the others are built again.
    for (QWidget *row : std::as_const(rows))
        spareRows.insert(row->property("rowSig").toString(), row);
    // Spares of a build that had not finished stay in the pool, so the rows of its later part can
    // still be reused.
    rows.clear();
    // This deletes the layout's item only. The row itself stays a child of rowsHost until it is
    // placed again, or hidden and deleted at the end of the build.
    while (QLayoutItem *item = rowsLayout->takeAt(0))
        delete item;
    if (insertRowWidget) {
        // The insert row is made anew by each build from insert->draft. It is hidden at once
        // because deleteLater acts only when control is back in the event loop.
        insertRowWidget->hide();
        insertRowWidget->deleteLater();
        insertRowWidget = nullptr;
    }
    const int count = int(s.steps->size());
    rowAllowed = reorderAllowed();
    // Wide enough for the largest number to come: 9 steps with an open insert row count as 10,
    // which has two digits, so the width is that of "88" plus 16 pixels.
    const int digits = int(QString::number(count + (insert ? 1 : 0)).size());
    numberWidth = QFontMetrics(q->font()).horizontalAdvance(QString(digits, u'8')) + 16;
    // True for any open editor and not just for one with the focus: an editor that has just been
    // opened has no box yet.
    restoreFocus = hadFocus || edit || insert || comment;
    // Must come before the first row, because rowSignature and drawnRow read the picture index.
    indexPictures();
    ++rowsGeneration;
    --suppressCommits;
    // The first rows fill the screen at once; the rest follow on the next turns of the event loop.
    buildRowRange(kFirstRows);
}

// The kept row of step index when nothing about it changed, else a new one: drawn, or built of
// widgets when something is open on it.
QWidget *StepsTabPrivate::rowFor(int index, const store::Rec<db::ProcedureStep> &step)
{
    const QString sig = rowSignature(index, step);
    // Taking the row out of the pool matters: whatever is left there after the last batch is what
    // no step wanted.
    QWidget *row = spareRows.take(sig);
    if (row)
        return row;
    const QString holder = lockHolderOf(index, *step);
    if (drawnRow(index, holder)) {
        // The drag handle needs a window wider than 767 pixels: at 767 there is none, at 768 it
        // shows. buildRow makes the same test for its form of a row.
        const bool handle = rowAllowed && q->window()->width() > 767;
        row = new StepRowLight(this, index, step, rowAllowed, handle, numberWidth, rowMetrics(), holder, rowsHost);
    } else {
        row = buildRow(index, step, rowAllowed, numberWidth);
    }
    // The next buildRows files the row under this text.
    row->setProperty("rowSig", sig);
    return row;
}

// Places up to howMany further rows, starting where rows ends. It runs once from buildRows and
// then once for each MoreRowsEvent, and the batch that reaches the end of the list also clears up
// the spares and sets the focus order.
void StepsTabPrivate::buildRowRange(int howMany)
{
    const auto held = services.snapshot();
    const store::StoreState &s = *held;
    if (s.steps != shownSteps)
        return; // a newer list is on its way: buildRows runs again
    const int count = int(s.steps->size());
    ++suppressCommits;
    const int from = int(rows.size());
    // With 30 steps the first call covers 0 to 9. The next could go up to 58 and is cut to 30,
    // which ends the build.
    const int to = std::min(count, from + howMany);
    // One layout pass for the whole batch, not one per row shown.
    rowsLayout->setEnabled(false);
    for (int i = from; i < to; ++i) {
        if (insert && insert->at == i)
            rowsLayout->addWidget(insertRowWidget = buildInsertRow(numberWidth));
        QWidget *row = rowFor(i, (*s.steps)[i]);
        rows << row;
        rowsLayout->addWidget(row);
        // A child added to a parent that is already on screen stays hidden until it is shown.
        row->show();
    }
    // Must be switched on again before the layout is activated or updated, as a disabled layout
    // does nothing.
    rowsLayout->setEnabled(true);
    // Before the list has been given its width (a new tab), the first layout pass places the rows;
    // laying them out now would size every row for a width it never has.
    if (rowsHost->testAttribute(Qt::WA_Resized))
        rowsLayout->activate();
    else
        rowsLayout->update();
    const bool done = to >= count;
    if (done) {
        // The loop places an insert row only in front of an existing step. This covers the place
        // after the last step, an empty list, and a list that has become shorter than insert->at.
        if (insert && insert->at >= count)
            rowsLayout->addWidget(insertRowWidget = buildInsertRow(numberWidth));
        // Only after the last batch is it certain that no step takes these rows. suppressCommits
        // is still raised, so hiding a row with a focused box saves nothing.
        for (QWidget *row : std::as_const(spareRows)) {
            row->hide();
            row->deleteLater();
        }
        spareRows.clear();
        orderFocusChain();
    }
    --suppressCommits;
    // Tried after each batch, because the row with the open editor may come only in a later one.
    if (restoreFocus)
        restoreEditorFocus();
    if (!done) {
        // Posted below the window's update request: the rows built so far are painted first.
        QCoreApplication::postEvent(q, new MoreRowsEvent(rowsGeneration), Qt::LowEventPriority - 1);
    }
}

// The focus order follows the page: the rows (with an open insert row) in their order, the add box and
// its button, then the operative note. The rows are built after the add box, so the window's own
// order would put them after everything else of the tab.
void StepsTabPrivate::orderFocusChain()
{
    QList<QWidget *> chain;
    // Collects root and the widgets below it that Tab can reach. The test is on a bit: strong
    // focus, 11, contains the tab bit 1, while click focus, 2, does not. The buttons beside the
    // editors, which have no focus policy, stay out.
    const auto addTree = [&chain](QWidget *root) {
        QList<QWidget *> all = root->findChildren<QWidget *>();
        all.prepend(root);
        for (QWidget *w : std::as_const(all))
            if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !qobject_cast<QScrollBar *>(w))
                chain << w;
    };
    // Walks the layout and not rows, because the insert row is held only by the layout.
    for (int i = 0; i < rowsLayout->count(); ++i)
        if (QWidget *w = rowsLayout->itemAt(i)->widget())
            addTree(w);
    chain << addBox << addButton;
    addTree(noteSection);
    QWidget *previous = rowsAnchor;
    for (QWidget *w : std::as_const(chain)) {
        // Each call puts w right behind previous, so the pairs must be linked from front to back
        // for the whole chain to hold.
        QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

void StepsTabPrivate::restoreEditorFocus()
{
    // A step or insert box goes before the comment box, which gets the focus only when neither of
    // them exists. A box that already has the focus is left alone.
    QLineEdit *line = editorBox ? editorBox.data() : insertBox.data();
    if (line && line->isVisibleTo(q) && !line->hasFocus())
        line->setFocus();
    else if (!line && commentBox && !commentBox->hasFocus())
        commentBox->setFocus();
}

QString StepsTabPrivate::lockField(int index, const db::ProcedureStep &step) const
{
    return workspaces::stepLockField(step, index);
}

QString StepsTabPrivate::lockHolderOf(int index, const db::ProcedureStep &step) const
{
    const QString procId = services.state().selectedProcId.value_or(QString());
    // An empty string means that no holder was found; drawnRow and makeActions read it as a free
    // row.
    return lockHolderName(services.state(), QStringLiteral("procedure"), procId, lockField(index, step)).value_or(QString());
}

QString StepsTabPrivate::holdersNow() const
{
    QStringList out;
    // Free rows add an empty line, so the text also tells which row is held: a holder X on the
    // second of three rows gives an empty line, X and an empty line. The clock is part of the
    // input, so the result can change without a change in the store.
    for (const auto &holder : workspaces::rowHolders(*services.snapshot(), workspaces::LockedList::Steps, bc::clock().nowMs()))
        out << (holder ? holder->name : QString());
    return out.join(u'\n');
}

bool StepsTabPrivate::drawnRow(int index, const QString &lockHolder) const
{
    // A row with something open on it, a row being dragged and a row held by a member need real
    // widgets.
    if ((edit && edit->index == index) || (comment && comment->index == index) || addBarRow == index
        || (drag && drag->index == index) || !lockHolder.isEmpty())
        return false;
    // An index without a context counts as having no pictures.
    return index >= stepContexts.size() || picturesByContext.value(stepContexts[index]).isEmpty();
}

QString StepsTabPrivate::rowSignature(int index, const store::Rec<db::ProcedureStep> &step) const
{
    // What a row shows or depends on has to be part of this text, or buildRows would keep a row
    // that is out of date. The index is in it because the number and the button handlers are tied
    // to it. The member's name is the last argument of the first template, and the rest has a
    // template of its own, so a "%1" inside a name is not taken for a marker. For the picture
    // button, 0 means none is being added, 1 another row's and 2 this row's.
    const QString holder = lockHolderOf(index, *step);
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
        .arg(quintptr(step.get()))
        .arg(index)
        .arg(rowAllowed)
        .arg(numberWidth)
        .arg(edit && edit->index == index)
        .arg(comment && comment->index == index)
        .arg(addBarRow == index)
        .arg(drag && drag->index == index)
        .arg(holder)
        + QStringLiteral("|%1|%2").arg(addingPicture >= 0 ? (addingPicture == index ? 2 : 1) : 0).arg(picturesKey(index));
}

// ---- A row built of widgets -----------------------------------------------------------------------

QWidget *StepsTabPrivate::buildRow(int index, const store::Rec<db::ProcedureStep> &stepRec, bool allowed, int numberWidth)
{
    const db::ProcedureStep &step = *stepRec;
    // Made without a parent; it becomes a child of rowsHost when buildRowRange adds it to the
    // layout.
    auto *frame = new StepRowFrame(this, index);
    frame->setObjectName(QStringLiteral("stepRow"));
    frame->setAccessibleName(QStringLiteral("Step %1").arg(index + 1));
    // Both properties are read by the tab's style sheet, and set before the frame is first
    // polished, so they need no repolish.
    frame->setProperty("warn", step.is_highlighted || step.is_critical);
    frame->setProperty("hl", step.is_highlighted);
    // The dragged row stays in its place, faded to 40 percent, until the drag ends.
    if (drag && drag->index == index) {
        auto *fade = new QGraphicsOpacityEffect(frame);
        fade->setOpacity(0.4);
        frame->setGraphicsEffect(fade);
    }
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(4);
    auto *line = new QHBoxLayout;
    line->setSpacing(6);
    column->addLayout(line);

    if (allowed && q->window()->width() > 767)
        line->addWidget(makeHandle(frame, index), 0, Qt::AlignTop);
    if (allowed)
        line->addWidget(makePositionBox(frame, index, step.is_highlighted, numberWidth), 0, Qt::AlignTop);
    else
        line->addWidget(numberBadge(frame, index, step.is_highlighted, numberWidth), 0, Qt::AlignTop);

    auto *middle = new QVBoxLayout;
    middle->setSpacing(2);
    line->addLayout(middle, 1);
    if (edit && edit->index == index)
        addStepEditor(frame, middle, index);
    else
        addStepText(frame, middle, step);
    // The comment button gives way to the editor while this comment is open.
    if (!step.comment.isEmpty() && !(comment && comment->index == index))
        middle->addWidget(makeCommentButton(frame, index, step.comment));

    if (index < stepContexts.size()) {
        const auto pictures = picturesByContext.value(stepContexts[index]);
        if (!pictures.isEmpty())
            middle->addWidget(pictureStrip(pictures, frame));
    }

    // Actions.
    const bool commentOpen = comment && comment->index == index;
    for (QWidget *w : makeActions(frame, index, step, lockHolderOf(index, step)))
        line->addWidget(w, 0, Qt::AlignTop);

    // Comment editor and add bar go into the outer column, so they run below the whole row and not
    // just below its text.
    if (commentOpen)
        addCommentEditor(frame, column, index, step);
    if (addBarRow == index)
        addInsertBar(frame, column, index);
    return frame;
}

// The plain number of a row that cannot be reordered now.
QWidget *StepsTabPrivate::numberBadge(QWidget *row, int index, bool highlighted, int numberWidth)
{
    auto *badge = new QLabel(QString::number(index + 1), row);
    badge->setFixedWidth(numberWidth);
    badge->setAlignment(Qt::AlignCenter);
    // Has the name of the position box too, so a highlighted number gets the same colour from the
    // style sheet in either form.
    badge->setObjectName(QStringLiteral("stepNumber"));
    badge->setProperty("hl", highlighted);
    return badge;
}

void StepsTabPrivate::addStepEditor(QWidget *row, QBoxLayout *into, int index)
{
    auto *editRow = new QHBoxLayout;
    // Starts from the draft and not from the stored step, so text typed before a rebuild is still
    // there.
    auto *box = new QLineEdit(edit->draft, row);
    box->setMaxLength(limits::kStepChars);
    box->setAccessibleName(QStringLiteral("Step %1 text").arg(index + 1));
    editorBox = box;
    auto *ok = iconButton(QStringLiteral("✓"), QStringLiteral("Save"), row);
    auto *cancel = iconButton(QStringLiteral("✕"), QStringLiteral("Cancel"), row);
    // The buttons never take focus, so pressing them is not taken for leaving the box.
    ok->setFocusPolicy(Qt::NoFocus);
    cancel->setFocusPolicy(Qt::NoFocus);
    editRow->addWidget(box, 1);
    editRow->addWidget(ok);
    editRow->addWidget(cancel);
    into->addLayout(editRow);
    // textEdited reports typing only and not text set by code, so the draft holds what the user
    // entered.
    QObject::connect(box, &QLineEdit::textEdited, q, [this](const QString &t) {
        if (edit)
            edit->draft = t;
    });
    QObject::connect(box, &QLineEdit::returnPressed, q, [this] { commitStepEdit(); });
    // A line edit sends editingFinished on Enter too, while it still has the focus; returnPressed
    // has dealt with that case. This connection is for leaving the box, which saves as Enter does.
    QObject::connect(box, &QLineEdit::editingFinished, q, [this, box] {
        if (!suppressCommits && !box->hasFocus())
            commitStepEdit();
    });
    QObject::connect(ok, &QToolButton::clicked, q, [this] { commitStepEdit(); });
    QObject::connect(cancel, &QToolButton::clicked, q, [this] { cancelStepEdit(); });
    box->installEventFilter(new EscapeFilter(box, [this] { cancelStepEdit(); }));
}

void StepsTabPrivate::addStepText(QWidget *row, QBoxLayout *into, const db::ProcedureStep &step)
{
    auto *textRow = new QHBoxLayout;
    auto *text = new QLabel(step.step_text, row);
    text->setWordWrap(true);
    // Plain, not selectable: a selectable label lays its text out as a whole document on every
    // height-for-width query, which made a long list slow to open.
    text->setTextFormat(Qt::PlainText);
    textRow->addWidget(text, 1);
    if (step.is_critical) {
        auto *tag = new QLabel(QStringLiteral("critical"), row);
        tag->setObjectName(QStringLiteral("criticalTag"));
        textRow->addWidget(tag, 0, Qt::AlignTop);
    }
    into->addLayout(textRow);
}

void StepsTabPrivate::addCommentEditor(QWidget *row, QBoxLayout *into, int index, const db::ProcedureStep &step)
{
    auto *box = new QPlainTextEdit(comment->draft, row);
    box->setPlaceholderText(QStringLiteral("Add a note for this step — technique tip, caution, instrument preference…"));
    box->setAccessibleName(QStringLiteral("Comment on step %1").arg(index + 1));
    // Room for three lines: with a line spacing of 16 pixels the box is 62 high.
    box->setFixedHeight(QFontMetrics(box->font()).lineSpacing() * 3 + 14);
    // Tab leaves the box, and so saves the comment, instead of typing a tab character.
    box->setTabChangesFocus(true);
    // Leaving the box commits it (see commentEvent).
    box->installEventFilter(q);
    // commentEvent recognises the box by this pointer.
    commentBox = box;
    into->addWidget(box);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    if (!step.comment.isEmpty()) {
        auto *remove = new QPushButton(QStringLiteral("Remove"), row);
        remove->setFocusPolicy(Qt::NoFocus);
        // Removing is a save of an empty comment. The box closes only when that save went through.
        QObject::connect(remove, &QPushButton::clicked, q, [this] {
            if (commitComment(QString()))
                comment.reset(), scheduleRows();
        });
        buttons->addWidget(remove);
    }
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), row);
    auto *save = new QPushButton(QStringLiteral("Save"), row);
    // If Cancel took the focus, pressing it would first make the box lose it, and commentEvent
    // would save the very text the user wants to drop.
    cancel->setFocusPolicy(Qt::NoFocus);
    save->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    into->addLayout(buttons);
    QObject::connect(box, &QPlainTextEdit::textChanged, q, [this, box] {
        if (comment)
            comment->draft = box->toPlainText();
    });
    QObject::connect(cancel, &QPushButton::clicked, q, [this] { closeComment(); });
    QObject::connect(save, &QPushButton::clicked, q, [this] {
        if (comment && commitComment(comment->draft))
            comment.reset(), scheduleRows();
    });
    box->installEventFilter(new EscapeFilter(box, [this] { closeComment(); }));
}

// "Add a new step" above or below the row.
void StepsTabPrivate::addInsertBar(QWidget *row, QBoxLayout *into, int index)
{
    const int n = index + 1;
    auto *barRow = new QHBoxLayout;
    barRow->addWidget(new QLabel(QStringLiteral("Add a new step"), row));
    auto *above = new QPushButton(QStringLiteral("↑ Above step %1").arg(n), row);
    auto *below = new QPushButton(QStringLiteral("↓ Below step %1").arg(n), row);
    auto *close = iconButton(QStringLiteral("✕"), QStringLiteral("Close"), row);
    barRow->addWidget(above);
    barRow->addWidget(below);
    barRow->addWidget(close);
    barRow->addStretch();
    into->addLayout(barRow);
    // at is the index of the new step: on step 3, with index 2, "above" passes 2 and "below"
    // passes 3. edit is reset because an editor and an insert row are not open together;
    // openStepEditor keeps the same rule from its side.
    const auto openInsert = [this](int at) {
        addBarRow = -1;
        edit.reset();
        insert = InsertRow{at, {}, false};
        scheduleRows();
    };
    QObject::connect(above, &QPushButton::clicked, q, [openInsert, index] { openInsert(index); });
    QObject::connect(below, &QPushButton::clicked, q, [openInsert, index] { openInsert(index + 1); });
    QObject::connect(close, &QToolButton::clicked, q, [this] {
        addBarRow = -1;
        scheduleRows();
    });
}

// ---- Row controls, shared by both forms of a row ----------------------------------------------

QWidget *StepsTabPrivate::makeHandle(QWidget *row, int index)
{
    auto *handle = new QLabel(QStringLiteral("⠿"), row);
    handle->setCursor(Qt::OpenHandCursor);
    handle->setAlignment(Qt::AlignCenter);
    handle->setAccessibleName(QStringLiteral("Drag step %1").arg(index + 1));
    // dragEvent knows a handle by this property and reads the step from it. rowPart below is for
    // the drawn row, whose placeControls finds the spot of each control by it.
    handle->setProperty("stepIndex", index);
    handle->setProperty("rowPart", QStringLiteral("handle"));
    handle->installEventFilter(q);
    return handle;
}

QLineEdit *StepsTabPrivate::makePositionBox(QWidget *row, int index, bool highlighted, int numberWidth)
{
    const int n = index + 1;
    auto *pos = new QLineEdit(QString::number(n), row);
    pos->setFixedWidth(numberWidth);
    pos->setAlignment(Qt::AlignCenter);
    pos->setToolTip(QStringLiteral("Type a new position and press Enter to reorder"));
    pos->setAccessibleName(QStringLiteral("Step %1 position").arg(n));
    pos->setProperty("selectOnClick", true);
    pos->setProperty("rowPart", QStringLiteral("position"));
    // The number is put back before the focus goes. Losing the focus sends editingFinished, and
    // commitPosition then finds the step's own position and moves nothing.
    pos->installEventFilter(new EscapeFilter(pos, [pos, n] {
        pos->setText(QString::number(n));
        pos->clearFocus();
    }));
    pos->setObjectName(QStringLiteral("stepNumber"));
    pos->setProperty("hl", highlighted);
    // No focus test here, unlike in the step editor: Enter and leaving the box both mean that the
    // number is final.
    QObject::connect(pos, &QLineEdit::editingFinished, q, [this, pos, index] {
        if (!suppressCommits)
            commitPosition(index, pos);
    });
    return pos;
}

QPushButton *StepsTabPrivate::makeCommentButton(QWidget *row, int index, const QString &commentText)
{
    auto *button = new QPushButton(QStringLiteral("❝ ") + commentText, row);
    button->setFlat(true);
    button->setObjectName(QStringLiteral("stepComment"));
    button->setAccessibleName(QStringLiteral("Comment on step %1").arg(index + 1));
    button->setProperty("rowPart", QStringLiteral("comment"));
    QObject::connect(button, &QPushButton::clicked, q, [this, index] { openComment(index); });
    return button;
}

// Highlight, comment, add bar, picture, then Edit and Delete, or the chip of the member editing the row.
QList<QWidget *> StepsTabPrivate::makeActions(QWidget *row, int index, const db::ProcedureStep &step, const QString &lockHolder)
{
    const int n = index + 1;
    // The order in which these buttons are made must match StepRowLight::glyphs: its placeControls
    // hands the action rectangles to the children one after another, so a swapped pair would land
    // on each other's glyphs.
    auto *hl = iconButton(QStringLiteral("◆"), step.is_highlighted ? QStringLiteral("Remove highlight") : QStringLiteral("Highlight step"), row);
    hl->setAccessibleName(step.is_highlighted ? QStringLiteral("Remove highlight from step %1").arg(n)
                                              : QStringLiteral("Highlight step %1").arg(n));
    hl->setObjectName(QStringLiteral("highlightButton"));
    hl->setProperty("hl", step.is_highlighted);
    QObject::connect(hl, &QToolButton::clicked, q, [this, index] { toggleHighlight(index); });
    const bool commentOpen = comment && comment->index == index;
    auto *cm = iconButton(QStringLiteral("❝"),
                          commentOpen ? QStringLiteral("Close comment")
                                      : (step.comment.isEmpty() ? QStringLiteral("Add comment") : QStringLiteral("Edit comment")),
                          row);
    cm->setAccessibleName(commentOpen ? QStringLiteral("Close comment on step %1").arg(n)
                                      : (step.comment.isEmpty() ? QStringLiteral("Add comment to step %1").arg(n)
                                                                : QStringLiteral("Edit comment on step %1").arg(n)));
    QObject::connect(cm, &QToolButton::clicked, q, [this, index] {
        // Whether the comment is open is asked again at the click, not taken from commentOpen.
        if (comment && comment->index == index)
            closeComment();
        else
            openComment(index);
    });
    auto *bar = iconButton(QStringLiteral("⊕"), QStringLiteral("Add a step above or below"), row);
    bar->setAccessibleName(QStringLiteral("Add a step above or below step %1").arg(n));
    QObject::connect(bar, &QToolButton::clicked, q, [this, index] {
        // A second press on the same row closes the bar; a press on another row moves it there.
        addBarRow = addBarRow == index ? -1 : index;
        scheduleRows();
    });
    auto *picture = iconButton(addingPicture == index ? QStringLiteral("…") : QStringLiteral("▣"),
                               QStringLiteral("Add a picture to this step"), row);
    picture->setAccessibleName(QStringLiteral("Add a picture to step %1").arg(n));
    // One picture at a time: while any row is getting one, this button is off in the others as
    // well.
    picture->setEnabled(addingPicture < 0);
    QObject::connect(picture, &QToolButton::clicked, q, [this, index] { addPictureTo(index); });
    QList<QWidget *> out = {hl, cm, bar, picture};
    // On a held row the chip stands where Edit and Delete would be, so neither is offered there.
    if (!lockHolder.isEmpty()) {
        out << lockChip(lockHolder, row);
    } else {
        auto *editButton = iconButton(QStringLiteral("✎"), QStringLiteral("Edit"), row);
        editButton->setAccessibleName(QStringLiteral("Edit step %1").arg(n));
        auto *del = iconButton(QStringLiteral("×"), QStringLiteral("Delete"), row);
        del->setAccessibleName(QStringLiteral("Delete step %1").arg(n));
        QObject::connect(editButton, &QToolButton::clicked, q, [this, index] { openStepEditor(index); });
        QObject::connect(del, &QToolButton::clicked, q, [this, index] { deleteStep(index); });
        out << editButton << del;
    }
    for (QWidget *w : out)
        w->setProperty("rowPart", QStringLiteral("action"));
    return out;
}

void StepsTabPrivate::dropLater(int index)
{
    // The timer is set while QDrag::exec is still running, ahead of the one with which dragEvent
    // ends the drag, so dropStepOn still finds the dragged step.
    QPointer<StepsTab> alive(q);
    // The drop may rebuild the rows: run it after this event returns.
    QTimer::singleShot(0, q, [alive, index] {
        if (alive)
            alive->dropStepOn(index);
    });
}

// The metrics of the real controls, for the drawn rows: measured once for a theme, style and font,
// and shared by every steps tab built with the same ones.
const StepRowMetrics &StepsTabPrivate::rowMetrics()
{
    static QString sharedKey;
    static std::shared_ptr<StepRowMetrics> shared;
    // The things that decide the size of the controls. The key guards only the shared copy;
    // metrics that this tab already has are not measured again.
    const QString key = QString::number(int(theme::currentMode())) + u'|' + q->style()->name() + u'|' + rowsHost->font().key()
        + u'|' + qApp->styleSheet();
    if (!metrics && shared && key == sharedKey)
        metrics = shared;
    if (!metrics) {
        // Sample controls, made only to be measured. As children of rowsHost with the real object
        // names they come under the same style rules, and they are polished first so that their
        // size hints include those rules.
        auto *box = new QLineEdit(QStringLiteral("88"), rowsHost);
        box->setObjectName(QStringLiteral("stepNumber"));
        auto *button = iconButton(QStringLiteral("◆"), QString(), rowsHost);
        auto *commentButton = new QPushButton(QStringLiteral("❝ x"), rowsHost);
        commentButton->setObjectName(QStringLiteral("stepComment"));
        for (QWidget *w : std::initializer_list<QWidget *>{box, button, commentButton})
            w->ensurePolished();
        metrics = std::make_shared<StepRowMetrics>();
        metrics->boxHeight = box->sizeHint().height();
        metrics->buttonHeight = button->sizeHint().height();
        // The part of the button that is not glyph: a button 28 wide around a glyph of 12 gives
        // 16, and a glyph of 10 then gets a drawn button of 26.
        metrics->buttonExtra = button->sizeHint().width() - button->fontMetrics().horizontalAdvance(QStringLiteral("◆"));
        metrics->commentHeight = commentButton->sizeHint().height();
        const QFontMetrics fm = button->fontMetrics();
        metrics->lineHeight = fm.height();
        metrics->handleWidth = fm.horizontalAdvance(QStringLiteral("⠿"));
        // Must contain each glyph that StepRowLight::glyphs can return. One left out would be
        // looked up as width 0, and its drawn button would be too narrow.
        for (const QString &glyph : {QStringLiteral("◆"), QStringLiteral("❝"), QStringLiteral("⊕"), QStringLiteral("▣"),
                                     QStringLiteral("…"), QStringLiteral("✎"), QStringLiteral("×")})
            metrics->glyphWidth.insert(glyph, fm.horizontalAdvance(glyph));
        QFont tagFont = button->font();
        tagFont.setPixelSize(10);
        tagFont.setBold(true);
        const QFontMetrics tm(tagFont);
        // The extra 10 and 2 pixels are the padding of criticalTag in the style sheet: 5 on the
        // left and right, 1 at the top and bottom.
        metrics->tag = QSize(tm.horizontalAdvance(QStringLiteral("critical")) + 10, tm.height() + 2);
        delete box;
        delete button;
        delete commentButton;
        // Only the latest set is shared; a tab built with another key replaces it, while earlier
        // tabs keep theirs through the shared pointer.
        sharedKey = key;
        shared = metrics;
    }
    return *metrics;
}

QWidget *StepsTabPrivate::buildInsertRow(int numberWidth)
{
    auto *row = new QFrame;
    row->setObjectName(QStringLiteral("insertRow"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(8, 4, 8, 4);
    // The number the step will have once added. Until then the step now at that index follows with
    // the same number.
    const int n = insert->at + 1;
    auto *number = new QLabel(QString::number(n), row);
    number->setFixedWidth(numberWidth);
    number->setAlignment(Qt::AlignCenter);
    auto *box = new QLineEdit(insert->draft, row);
    box->setMaxLength(limits::kStepChars);
    box->setAccessibleName(QStringLiteral("New step %1").arg(n));
    box->setPlaceholderText(QStringLiteral("Type the new step, then press Enter"));
    insertBox = box;
    auto *ok = iconButton(QStringLiteral("✓"), QStringLiteral("Add step"), row);
    auto *cancel = iconButton(QStringLiteral("✕"), QStringLiteral("Cancel"), row);
    ok->setFocusPolicy(Qt::NoFocus);
    cancel->setFocusPolicy(Qt::NoFocus);
    line->addWidget(number);
    line->addWidget(box, 1);
    line->addWidget(ok);
    line->addWidget(cancel);
    // Drops the typed text. insert is reset first, so the box losing its focus afterwards finds
    // nothing to submit.
    const auto close = [this] {
        insert.reset();
        scheduleRows();
    };
    QObject::connect(box, &QLineEdit::textEdited, q, [this](const QString &t) {
        if (insert)
            insert->draft = t;
    });
    QObject::connect(box, &QLineEdit::returnPressed, q, [this] { submitInsert(); });
    // Leaving the box adds the step as Enter does; with nothing typed, submitInsert just closes
    // the row.
    QObject::connect(box, &QLineEdit::editingFinished, q, [this, box] {
        if (!suppressCommits && !box->hasFocus())
            submitInsert();
    });
    QObject::connect(ok, &QToolButton::clicked, q, [this] { submitInsert(); });
    QObject::connect(cancel, &QToolButton::clicked, q, close);
    box->installEventFilter(new EscapeFilter(box, close));
    // The row is not in the layout yet while it is being built, so the focus is set on the next
    // turn.
    QTimer::singleShot(0, box, [box] { box->setFocus(); });
    return row;
}

// ---- Step pictures --------------------------------------------------------------------------------

QString StepsTabPrivate::picturesKey(int index) const
{
    // Uses the addresses of the media records, so a replaced record changes the row's signature as
    // an added or removed picture does. Without pictures the key is empty.
    QStringList ids;
    if (index < stepContexts.size())
        for (const auto &m : picturesByContext.value(stepContexts[index]))
            ids << QString::number(quintptr(m.get()));
    return ids.join(u',');
}

// Step pictures: the open card's media in each step's context; the others of the card are loose.
void StepsTabPrivate::indexPictures()
{
    const auto held = services.snapshot();
    const store::StoreState &s = *held;
    shownMedia = s.media;
    stepContexts = media::stepPictureContexts(*s.steps);
    picturesByContext.clear();
    QList<store::Rec<db::MediaItem>> loose;
    const QString procId = s.selectedProcId.value_or(QString());
    const QString surgeonId = s.activeSurgeonId.value_or(QString());
    for (const auto &m : *s.media) {
        // An absent id compares as an empty string on both sides, so media without a surgeon
        // belongs to the card when no surgeon is active.
        if (m->procedure_id.value_or(QString()) != procId || m->surgeon_id.value_or(QString()) != surgeonId
            || !media::isStepPictureContext(m->context))
            continue;
        // A step picture of this card whose context matches none of the present steps is loose: it
        // is shown below the rows and can be removed there.
        if (stepContexts.contains(m->context))
            picturesByContext[m->context] << m;
        else
            loose << m;
    }
    QLayout *layout = looseHost->layout();
    // The old heading and strip are cleared on each build, even when no loose pictures are left.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    if (!loose.isEmpty()) {
        layout->addWidget(new QLabel(QStringLiteral("Pictures no longer attached to a step"), looseHost));
        layout->addWidget(pictureStrip(loose, looseHost));
    }
}

QWidget *StepsTabPrivate::pictureStrip(const QList<store::Rec<db::MediaItem>> &pictures, QWidget *parent)
{
    constexpr int kHeight = 72;
    auto *strip = new QWidget(parent);
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 2, 0, 2);
    for (const auto &m : pictures) {
        auto *cell = new QWidget(strip);
        auto *column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto *pic = new QLabel(cell);
        pic->setAccessibleName(m->file_name);
        // A file that is gone and one that cannot be read as a picture both end in the
        // "Unavailable" box, which still has its remove button.
        const QPixmap pm = QFileInfo::exists(m->file_path) ? QPixmap(m->file_path) : QPixmap();
        if (pm.isNull()) {
            pic->setText(QStringLiteral("Unavailable"));
            pic->setStyleSheet(QStringLiteral("color: %1;").arg(tok("--danger-text")));
            pic->setFixedSize(70, kHeight);
            pic->setAlignment(Qt::AlignCenter);
        } else {
            const QPixmap scaled = pm.scaledToHeight(kHeight, Qt::SmoothTransformation);
            // The width is kept between 70 and 129 pixels (72 times 1.8, cut to a whole number). A
            // picture of 400 by 144 is scaled to 200 by 72 and shows its left 129 pixels.
            const int width = std::clamp(scaled.width(), 70, int(kHeight * 1.8));
            pic->setPixmap(scaled.copy(0, 0, width, kHeight));
            pic->setFixedSize(width, kHeight);
        }
        column->addWidget(pic);
        auto *remove = iconButton(QStringLiteral("×"), QStringLiteral("Remove picture"), cell);
        // Copied into the handler, since the media record may be replaced while the strip is still
        // on screen.
        const qint64 id = m->id;
        QObject::connect(remove, &QToolButton::clicked, q, [this, id] {
            if (q->live() && store::confirmDialog(QStringLiteral("Remove this picture from the step?")))
                services.media.tryDeleteMedia(id);
        });
        column->addWidget(remove, 0, Qt::AlignLeft);
        row->addWidget(cell);
    }
    row->addStretch();
    return strip;
}

void StepsTabPrivate::addPictureTo(int index)
{
    // Refuses a second picture while one is being added, and an index without a context.
    if (!q->live() || addingPicture >= 0 || index < 0 || index >= stepContexts.size())
        return;
    // Read before the picker opens: the picture goes to the step the user chose even if the list
    // changes before a file is picked.
    const QString context = stepContexts[index];
    addingPicture = index;
    scheduleRows();
    // Run after success, cancelling and failure alike. Without it addingPicture would stay set and
    // each picture button would remain off.
    const auto finish = [this] {
        addingPicture = -1;
        scheduleRows();
    };
    // The picker, the copy and the vault write can each fail: the user is told, and the row is freed.
    try {
        const QString path = q->pickPicture ? q->pickPicture() : QString();
        // An empty path means that the user cancelled. The tab may also have been torn down while
        // the picker was open; in both cases nothing is copied.
        if (!path.isEmpty() && !q->tornDown()) {
            media::CardMediaInput input;
            input.filePath = q->stagePicture(path);
            input.fileName = QFileInfo(input.filePath).fileName();
            input.context = context;
            services.media.addMedia(input);
        }
    } catch (...) {
        const QString text = bc::errorText(std::current_exception());
        qWarning() << "[BrambleMedia] step picture could not be added:" << text;
        services.nav.setUploadNotice(QStringLiteral("That picture could not be added: ") + text);
    }
    finish();
}

// ---- Step text ------------------------------------------------------------------------------------

void StepsTabPrivate::openStepEditor(int index)
{
    if (!q->live())
        return;
    // An editor open on another step is saved first. If that is refused it stays open with its
    // text, and this step does not open.
    if (edit && edit->index != index && !commitStepEdit())
        return;
    // Taken after that save, which may have changed the list.
    const auto held = services.snapshot();
    if (index < 0 || index >= int(held->steps->size()))
        return;
    // Another member on this step keeps it closed; this member's claim holds it while the editor is open.
    if (!rowLock.claim(held->selectedProcId.value_or(QString()), lockField(index, *(*held->steps)[index])))
        return;
    // Closes an open insert row, since reordering, focus and the draft handling expect one of the
    // two at a time.
    insert.reset();
    edit = StepEditor{index, (*held->steps)[index]->step_text,
                      store::StepExpectation{*(*held->steps)[index], held->steps, services.list.stepEditMark()}};
    // Built at once and not scheduled, so that the box can exist for the focus below. The row
    // whose button was pressed is deleted only later, so it outlives its own click handler.
    buildRows();
    // A step beyond the first batch has no box yet; restoreEditorFocus sets the focus when its
    // batch is built.
    if (editorBox)
        editorBox->setFocus();
}

// True when the editor may close (saved, or nothing to save).
bool StepsTabPrivate::commitStepEdit()
{
    if (!edit)
        return true;
    if (!q->live() || suppressCommits)
        return false;
    const QString draft = edit->draft.trimmed();
    // An emptied text is not saved: the editor closes and the step keeps its old text.
    if (draft.isEmpty()) {
        edit.reset();
        scheduleRows();
        return true;
    }
    // Enter followed by the box losing focus: one store call.
    if (stepCommitInFlight && *stepCommitInFlight == draft)
        return false;
    stepCommitInFlight = draft;
    const int index = edit->index;
    // Index and expectation are copied before the call, because the store change it causes can
    // move or close edit while it runs.
    const store::StepExpectation expect = edit->expect;
    const store::ActionResult r =
        services.list.tryUpdateStep(index, QJsonObject{{QStringLiteral("step_text"), draft}}, expect);
    stepCommitInFlight.reset();
    if (q->tornDown())
        return false;
    if (r.ok() && r.value) {
        // Closes only if the box still holds the text that was saved; anything typed since keeps
        // the editor open.
        if (edit && edit->draft.trimmed() == draft) {
            edit.reset();
            scheduleRows();
        }
        return true;
    }
    // Refused or failed: the editor stays with the typed text.
    if (!edit)
        edit = StepEditor{index, draft, expect};
    return false;
}

void StepsTabPrivate::cancelStepEdit()
{
    // With edit gone, a focus loss of the old box finds nothing to save.
    edit.reset();
    scheduleRows();
}

// ---- Comments -------------------------------------------------------------------------------------

void StepsTabPrivate::openComment(int index)
{
    if (!q->live())
        return;
    if (comment && comment->index != index) {
        // The comment of another step is saved before this one opens; a refused save keeps the
        // other box open with its text.
        if (!commitComment(comment->draft))
            return;
    }
    const auto held = services.snapshot();
    if (index < 0 || index >= int(held->steps->size()))
        return;
    const db::ProcedureStep &step = *(*held->steps)[index];
    comment = CommentEditor{index, step.comment, store::StepExpectation{step, held->steps, services.list.stepEditMark()}};
    // Built at once, as for the step editor, so the focus can go to the new box.
    buildRows();
    if (commentBox)
        commentBox->setFocus();
}

void StepsTabPrivate::closeComment()
{
    // Discards the typed text. It is reset before the rebuild, so the box going away saves
    // nothing.
    comment.reset();
    scheduleRows();
}

// Leaving the comment box commits it as "Save" does, at once, while the card it belongs to is still the
// open one (a click on another tab or card moves the focus before it changes anything). A refused or
// failed commit keeps the box open with the text. Its own context menu or another window taking the
// focus is not leaving. True when the event was the comment box losing focus.
bool StepsTabPrivate::commentEvent(QObject *watched, QEvent *event)
{
    // A box in its own destructor (already a plain QWidget) hands its focus back: that is not leaving.
    if (event->type() != QEvent::FocusOut || !qobject_cast<QPlainTextEdit *>(watched) || !commentBox ||
        watched != commentBox.data())
        return false;
    const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
    // These focus losses are still the comment box's, so the answer is true, but nothing is saved:
    // a rebuild took the focus, the comment has been closed, or the user is coming back.
    if (suppressCommits || !comment || reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason)
        return true;
    if (commitComment(comment->draft)) {
        comment.reset();
        scheduleRows();
    }
    return true;
}

// True when the box may close: saved, unchanged, or none open. It does not close the box itself;
// the callers reset comment and ask for the rows after a true answer.
bool StepsTabPrivate::commitComment(const QString &text)
{
    if (!comment)
        return true;
    if (!q->live())
        return false;
    const QString trimmed = text.trimmed();
    if (commentCommitInFlight && *commentCommitInFlight == trimmed)
        return false;
    // Compared with the comment at opening, after trimming: leaving an untouched box, or one with
    // only spaces added at the ends, makes no store call.
    if (trimmed == comment->expect.step.comment)
        return true;
    commentCommitInFlight = trimmed;
    const store::ActionResult r =
        services.list.tryUpdateStep(comment->index, QJsonObject{{QStringLiteral("comment"), trimmed}}, comment->expect);
    commentCommitInFlight.reset();
    return r.ok() && r.value;
}

// ---- Position, highlight, delete ------------------------------------------------------------------

void StepsTabPrivate::commitPosition(int index, QLineEdit *box)
{
    if (!q->live())
        return;
    const auto held = services.snapshot();
    const int count = int(held->steps->size());
    // The target is an index counted from 0, while the box shows numbers counted from 1.
    const std::optional<int> target = stepPositionTarget(box->text(), count);
    // Covers a text that gives no position, the step's own position, and a row whose index lies
    // past a list that has become shorter.
    if (!target || *target == index || index >= count) {
        box->setText(QString::number(index + 1)); // the box shows its number again
        return;
    }
    std::vector<store::Rec<db::ProcedureStep>> items(held->steps->begin(), held->steps->end());
    const store::Rec<db::ProcedureStep> moved = items[index];
    // Removed first, then inserted at the target as counted in the finished list: in A B C D,
    // moving index 0 to 2 gives B C D and then B C A D. The last target, count - 1, is the end of
    // the shortened list and still a valid place.
    items.erase(items.begin() + index);
    items.insert(items.begin() + *target, moved);
    services.list.tryReorderSteps(store::makeList(std::move(items)));
    scheduleRows();
}

void StepsTabPrivate::toggleHighlight(int index)
{
    if (!q->live())
        return;
    const auto held = services.snapshot();
    if (index < 0 || index >= int(held->steps->size()))
        return;
    // Both flags follow the highlight. A step that is critical but not highlighted becomes both at
    // the first press and neither at the second.
    const bool on = !(*held->steps)[index]->is_highlighted;
    services.list.tryUpdateStep(index, QJsonObject{{QStringLiteral("is_highlighted"), on}, {QStringLiteral("is_critical"), on}});
}

void StepsTabPrivate::deleteStep(int index)
{
    if (!q->live())
        return;
    // Editors on this step close before it goes. followEditors would not find their step any more
    // and would leave them at the same index, on the step that moves up.
    if (edit && edit->index == index)
        edit.reset();
    if (comment && comment->index == index)
        comment.reset();
    services.list.tryDeleteStep(index);
    scheduleRows();
}

// ---- Drag and drop --------------------------------------------------------------------------------

void StepsTabPrivate::beginStepDrag(int index)
{
    const auto held = services.snapshot();
    if (!reorderAllowed() || index < 0 || index >= int(held->steps->size()))
        return;
    // Set on the press already. From here on stepDragged is true, so rows accept the drop, though
    // nothing is redrawn until the mouse moves.
    drag = Drag{index, *(*held->steps)[index], held->steps};
}

void StepsTabPrivate::dropStepOn(int target)
{
    if (!drag || !q->live())
        return;
    // Copied and cleared before anything else, so that each way out of this method leaves no drag
    // behind.
    const Drag dragged = *drag;
    drag.reset();
    dropTarget = -1;
    const auto held = services.snapshot();
    // The list may have changed since the press, so the step's index is looked up again and not
    // taken from the drag.
    const int from = relocate(dragged.index, dragged.step, dragged.list);
    if (from < 0) {
        services.nav.setUploadNotice(StepsTab::kDragConflict);
        scheduleRows();
        return;
    }
    const int count = int(held->steps->size());
    // The target row may lie past the end of a shortened list. count is at least 1 here, because
    // the step was found.
    const int to = std::clamp(target, 0, count - 1);
    if (from == to) {
        scheduleRows();
        return;
    }
    std::vector<store::Rec<db::ProcedureStep>> items(held->steps->begin(), held->steps->end());
    const store::Rec<db::ProcedureStep> moved = items[from];
    // The step takes the target row's index: in A B C D, D dropped on B gives A D B C, and A
    // dropped on C gives B C A D. Dragged up it lands above the target, dragged down below it.
    items.erase(items.begin() + from);
    items.insert(items.begin() + to, moved);
    services.list.tryReorderSteps(store::makeList(std::move(items)));
    scheduleRows();
}

// A press on a row's handle starts the drag; moving with the button down carries the step. True
// when the event was the handle's.
bool StepsTabPrivate::dragEvent(QObject *watched, QEvent *event)
{
    // Only handles carry stepIndex; for any other widget the event is passed on.
    const QVariant idx = watched->property("stepIndex");
    if (!idx.isValid())
        return false;
    if (event->type() == QEvent::MouseButtonPress) {
        beginStepDrag(idx.toInt());
        return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        // A press that never became a drag.
        endStepDrag();
        return true;
    }
    // The first move with the left button down starts the drag; no minimum distance is asked for.
    if (event->type() == QEvent::MouseMove && drag && (static_cast<QMouseEvent *>(event)->buttons() & Qt::LeftButton)) {
        auto *qdrag = new QDrag(watched);
        auto *mime = new QMimeData;
        // The index travels only as content for the type that StepRowHost::accepts looks for; the
        // drop itself works from drag.
        mime->setData(QString::fromLatin1(kStepMime), QByteArray::number(drag->index));
        qdrag->setMimeData(mime);
        scheduleRows(); // draws the dragged row faded
        qdrag->exec(Qt::MoveAction);
        // However the drag ended (a drop on a row, Escape, a release anywhere else), its state goes once
        // a drop on a row, posted while dragging, has run.
        QTimer::singleShot(0, q, [this] { endStepDrag(); });
        return true;
    }
    return false;
}

void StepsTabPrivate::endStepDrag()
{
    // After a drop on a row both are cleared already, which saves a second build.
    if (!drag && dropTarget < 0)
        return;
    drag.reset();
    dropTarget = -1;
    scheduleRows();
}

// ---- Adding ---------------------------------------------------------------------------------------

int StepsTabPrivate::countText(const QString &text) const
{
    // Counts exact matches, so callers pass the trimmed text, the same one they give to the store.
    const auto &steps = *services.state().steps;
    return int(std::count_if(steps.begin(), steps.end(), [&](const auto &s) { return s->step_text == text; }));
}

void StepsTabPrivate::submitAdd()
{
    // adding blocks a second submit that arrives while the store call is still running.
    if (adding || !q->live())
        return;
    const QString text = addBox->text().trimmed();
    if (text.isEmpty())
        return;
    adding = true;
    // Counted before the call so that a failure can be judged: if the text was there once and
    // twice afterwards, the step was added in spite of the error. The same text may appear in
    // several steps, so finding it once proves nothing.
    const int before = countText(text);
    const store::ActionResult r = services.list.tryAddStep(text);
    adding = false;
    if (q->tornDown())
        return;
    // A failed call whose step landed anyway counts as done.
    const bool done = (r.ok() && r.value) || (!r.ok() && countText(text) > before);
    // Cleared only if the box still shows the added text. After a refusal, or when the user has
    // typed on, the text stays.
    if (done && addBox->text().trimmed() == text)
        addBox->clear();
}

void StepsTabPrivate::submitInsert()
{
    if (!insert || insert->submitting || !q->live() || suppressCommits)
        return;
    const QString text = insert->draft.trimmed();
    // Submitting an empty row closes it without adding anything, also when the box is merely left.
    if (text.isEmpty()) {
        insert.reset();
        scheduleRows();
        return;
    }
    insert->submitting = true;
    const int at = insert->at;
    const int before = countText(text);
    const store::ActionResult r = services.list.tryInsertStep(at, text);
    // The insert row can be closed while the store call runs; then there is nothing left to
    // update.
    if (q->tornDown() || !insert)
        return;
    insert->submitting = false;
    const bool done = (r.ok() && r.value) || (!r.ok() && countText(text) > before);
    // Otherwise the row stays open with its text, and submitting has been cleared, so the user can
    // try again.
    if (done) {
        insert.reset();
        scheduleRows();
    }
}

} // namespace bc::card
