/*
 * Takes the user from a report's text to data saved on a procedure, in the steps held in step_:
 * input, confirm, review and done. extractNow redacts and parses the text into parsed_, the
 * confirm page settles surgeonId_, procId_ and mode_, and the review page works on edits_, a copy
 * of parsed_ that saveNow hands to the saver. showStep changes the step and builds every page but
 * the input one afresh from these fields, so a changed field needs a rebuild to be seen. When
 * procedures are imported separately, saveNow goes back to confirm until the last one is saved.
 */
#include "import/ui/importWizard.h"

#include "core/log.h"
#include "import/reportFiles.h"
#include "import/reportMatch.h"
#include "import/reportText.h"
#include "import/ui/leaveGuardOverlay.h"
#include "import/ui/reviewFields.h"
#include "import/ui/wizardParts.h"
#include "shell/filePickers.h"
#include "store/services.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace bc::opreport {

using namespace wizard;

namespace {

constexpr const char *kTag = "ImportOperativeReport";
// The wizard's size where there is room, and the least room it keeps around itself.
constexpr QSize kFullSize(760, 780);
constexpr int kWindowMargin = 24;

// Shown as the placeholder of an empty text box. It is not part of the box's text, so while it is
// in view toPlainText is empty and "Extract Data" stays disabled.
const QString kSample = QStringLiteral(
    "Paste the full operative report here, or use 'Upload file' above…\n\n"
    "Example:\n"
    "PATIENT POSITIONING: The patient was placed supine on the operating table with a bump under the "
    "ipsilateral hip. A thigh tourniquet was applied.\n"
    "DRAPING: The leg was prepped with chlorhexidine and draped in the usual sterile fashion.\n"
    "PROCEDURE: A midline incision was made. A medial parapatellar arthrotomy was performed. The distal "
    "femur was cut with the cutting guide. The components were cemented into place.\n"
    "IMPLANTS: Femoral component size 5, tibial tray size 4, polyethylene insert 10 mm.\n"
    "POST-OP: Weight bearing as tolerated. Aspirin for DVT prophylaxis. Follow-up in 2 weeks.");

} // namespace

ImportWizard::ImportWizard(store::Store &store, store::StructureActions &structure, std::unique_ptr<ReportSaver> saver,
                           QWidget *parent)
    : QDialog(parent), store_(store), structure_(structure), saver_(std::move(saver))
{
    setObjectName(QStringLiteral("importWizard"));
    setWindowTitle(QStringLiteral("Import from Operative Report"));
    setAccessibleName(QStringLiteral("Import from Operative Report"));
    setModal(true);
    // A primary button that cannot be pressed yet must look it.
    setStyleSheet(QStringLiteral("QPushButton[primary=\"true\"]:disabled { background: %1; color: %2; }")
                      .arg(tok("--neutral-chip-bg"), tok("--text-muted")));
    // The order matters: fitToWindow reads minimumSizeHint, which depends on the layout made by
    // buildFrame, and showStep switches between pages and button rows that buildFrame creates.
    buildFrame();
    fitToWindow();
    // The overlay is a child outside the layout, so requestClose sizes it whenever it is shown.
    // Leaving calls QDialog::reject by its qualified name, because the wizard's own reject would
    // ask the same question again.
    guard_ = new LeaveGuardOverlay(this);
    connect(guard_, &LeaveGuardOverlay::stayRequested, this, [this] { guard_->hide(); });
    connect(guard_, &LeaveGuardOverlay::leaveRequested, this, [this] {
        guard_->hide();
        emit importClosed(false);
        QDialog::reject();
    });
    showStep(QStringLiteral("input"));
}

ImportWizard::~ImportWizard()
{
    // The flag exists only while a file is being read, since fileDone drops it. The worker holds
    // its own share of it, so it can still look at the flag after the wizard is gone, and nothing
    // has to wait here.
    if (cancelRead_)
        cancelRead_->store(true);
}

// Up to its full size, within the window it opens over (else the screen), so that its step buttons
// are always in view; the pages scroll inside.
void ImportWizard::fitToWindow()
{
    QRect room;
    if (const QWidget *w = parentWidget() ? parentWidget()->window() : nullptr)
        room = w->geometry();
    else if (const QScreen *s = screen())
        room = s->availableGeometry();
    // Without a parent window or a screen the rectangle is empty, and taking the margins off it
    // would give negative sizes.
    if (room.isEmpty()) {
        resize(kFullSize);
        return;
    }
    // The margin is taken off on both sides. Over a window of 700 x 600 this gives 700 - 48 = 652
    // by 600 - 48 = 552; over one of 1920 x 1080 it gives the full 760 x 780. The minimum size
    // hint wins over both, so over a very small window the wizard can take more than the room
    // left.
    const QSize fits(std::min(kFullSize.width(), room.width() - 2 * kWindowMargin),
                     std::min(kFullSize.height(), room.height() - 2 * kWindowMargin));
    resize(fits.expandedTo(minimumSizeHint()));
}

void ImportWizard::buildFrame()
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(buildHeader());

    pages_ = new QStackedWidget(this);
    // The pages take the spare height, while the footer's fixed vertical policy holds it to the
    // height of its rows.
    col->addWidget(pages_, 1);
    footer_ = new QStackedWidget(this);
    footer_->setObjectName(QStringLiteral("importFooter"));
    footer_->setAttribute(Qt::WA_StyledBackground, true);
    footer_->setStyleSheet(QStringLiteral("#importFooter { border-top: 1px solid %1; }").arg(tok("--border")));
    footer_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    col->addWidget(footer_);
    // Must come before the other pages are added: showStep reaches the input page by index 0, the
    // others by their pointers.
    buildInput();
    confirm_ = scrollPage(pages_);
    review_ = scrollPage(pages_);
    done_ = scrollPage(pages_);
    pages_->addWidget(confirm_);
    pages_->addWidget(review_);
    pages_->addWidget(done_);
    // Sets the count, notices and buttons for the empty box. It has to wait until buildInput has
    // made the widgets it writes to.
    updateInputState();
}

// The title with ✕, the step's subtitle and the marks of the three steps.
QWidget *ImportWizard::buildHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("importHeader"));
    // A plain QWidget paints its style sheet's border only with this attribute. The selector by
    // object name keeps the border off the labels and the button inside.
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setStyleSheet(QStringLiteral("#importHeader { border-bottom: 1px solid %1; }").arg(tok("--border")));
    auto *hcol = new QVBoxLayout(header);
    hcol->setContentsMargins(20, 14, 14, 10);
    auto *top = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("⇪  Import from Operative Report"), header);
    title->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 600; color: %1;").arg(tok("--text-primary")));
    auto *close = new QToolButton(header);
    close->setText(QStringLiteral("✕"));
    close->setToolTip(QStringLiteral("Close"));
    close->setAccessibleName(QStringLiteral("Close"));
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, &ImportWizard::requestClose);
    top->addWidget(title, 1);
    top->addWidget(close);
    hcol->addLayout(top);
    subtitle_ = label({}, header, mutedStyle());
    hcol->addWidget(subtitle_);
    auto *marks = new QHBoxLayout;
    marks->setSpacing(8);
    // The order is that of the steps: updateFrame picks the mark to highlight by its index in
    // marks_.
    const QStringList names = {QStringLiteral("Upload"), QStringLiteral("Confirm"), QStringLiteral("Edit & Review")};
    for (int i = 0; i < names.size(); ++i) {
        auto *m = new QLabel(QString::number(i + 1) + QStringLiteral(". ") + names[i], header);
        marks_ << m;
        marks->addWidget(m);
    }
    marks->addStretch(1);
    hcol->addLayout(marks);
    return header;
}

// The first step: the report's text box, "Upload file", the counts and notices, and "Extract Data".
void ImportWizard::buildInput()
{
    auto *input = scrollPage(pages_);
    auto *page = new QWidget;
    auto *icol = new QVBoxLayout(page);
    icol->setContentsMargins(20, 14, 20, 14);
    icol->setSpacing(8);
    auto *row = new QHBoxLayout;
    row->addWidget(label(QStringLiteral("Operative Report Text"), page,
                         QStringLiteral("font-weight: 600; color: %1;").arg(tok("--text-primary"))),
                   1);
    upload_ = button(QStringLiteral("Upload file (.txt, .pdf, .doc)"), page);
    connect(upload_, &QPushButton::clicked, this, [this] {
        QString path;
        // When picker_ is set, it supplies the path in place of the shell's file dialog. An empty
        // path, as after a dialog closed without a choice, leaves the text and the notice as they
        // were.
        if (picker_) {
            path = picker_();
        } else {
            shell::PickFilesOptions options;
            // The filter also takes .docx and .rtf, which the button's text does not mention.
            options.extensions = {QStringLiteral("txt"), QStringLiteral("pdf"), QStringLiteral("doc"),
                                  QStringLiteral("docx"), QStringLiteral("rtf")};
            options.filterName = QStringLiteral("Operative reports");
            options.stage = false;
            const auto picked = shell::pickFiles(options);
            if (!picked.isEmpty())
                path = picked.front().localPath;
        }
        if (!path.isEmpty())
            loadFile(path);
    });
    row->addWidget(upload_);
    icol->addLayout(row);
    text_ = new QPlainTextEdit(page);
    text_->setObjectName(QStringLiteral("reportText"));
    text_->setAccessibleName(QStringLiteral("Operative Report Text"));
    text_->setPlaceholderText(kSample);
    // The box takes the page's height, down to eight lines before the page scrolls.
    text_->setMinimumHeight(text_->fontMetrics().lineSpacing() * 8 + 14);
    // Runs for typing and pasting, and also when fileDone or extractNow replaces the text, so the
    // count and the buttons follow the box whatever changed it.
    connect(text_, &QPlainTextEdit::textChanged, this, &ImportWizard::updateInputState);
    icol->addWidget(text_, 1);
    auto *hints = new QHBoxLayout;
    hints->addWidget(label(QStringLiteral("Extracts: positioning · anesthesia · tourniquet · draping · steps · implants · "
                                          "post-op · sutures"),
                           page, mutedStyle()),
                     1);
    count_ = label({}, page, mutedStyle());
    count_->setWordWrap(false);
    hints->addWidget(count_);
    icol->addLayout(hints);
    // The two boxes have separate sources: notice_ shows fileNotice_, which came with the last
    // file read, and inputMessage_ shows message_, such as the reason an extraction stopped.
    // updateInputState hides each one while it has nothing to say.
    notice_ = label({}, page, boxStyle("--warn-bg", "--warn-border", "--warn-text"));
    inputMessage_ = label({}, page, boxStyle("--danger-bg", "--danger-border", "--danger-text"));
    icol->addWidget(notice_);
    icol->addWidget(inputMessage_);
    input->setWidget(page);
    pages_->addWidget(input);

    // This row lives as long as the wizard, because extract_ points into it and the input page is
    // never rebuilt. The rows of the confirm and review steps come from freshButtonRow.
    inputButtons_ = new QWidget(footer_);
    auto *buttons = new QHBoxLayout(inputButtons_);
    buttons->setContentsMargins(20, 10, 20, 12);
    buttons->addStretch(1);
    auto *cancel = button(QStringLiteral("Cancel"), inputButtons_);
    connect(cancel, &QPushButton::clicked, this, &ImportWizard::requestClose);
    extract_ = button(QStringLiteral("Extract Data"), inputButtons_, true);
    connect(extract_, &QPushButton::clicked, this, &ImportWizard::startExtract);
    buttons->addWidget(cancel);
    buttons->addWidget(extract_);
    footer_->addWidget(inputButtons_);
}

// A new row for the step's buttons at the foot of the wizard, in place of the last one.
QWidget *ImportWizard::freshButtonRow()
{
    // The stack holds the input step's lasting row and at most one other. The old row is taken out
    // at once, so rows do not pile up, and the caller gives the empty new one its layout.
    if (stepButtons_) {
        // Its buttons may be the ones whose click is being handled.
        footer_->removeWidget(stepButtons_);
        stepButtons_->deleteLater();
    }
    stepButtons_ = new QWidget(footer_);
    footer_->addWidget(stepButtons_);
    footer_->setCurrentWidget(stepButtons_);
    return stepButtons_;
}

// Depends on step_, mode_, current_ and detected_, so these must be set before updateFrame runs.
// current_ counts from 0: with current_ at 1 and three procedures it reads "Procedure 2 of 3". The
// done step gets an empty text, for which updateFrame hides the label.
QString ImportWizard::subtitle() const
{
    if (step_ == QLatin1String("input"))
        return QStringLiteral("Paste or upload a report — positioning, steps, implants & post-op are extracted automatically");
    if (step_ == QLatin1String("confirm")) {
        if (mode_ == QLatin1String("separate") && detected_.size() > 1)
            return QStringLiteral("Procedure %1 of %2: confirm surgeon & procedure").arg(current_ + 1).arg(detected_.size());
        return QStringLiteral("Confirm the procedure and surgeon before reviewing extracted data");
    }
    if (step_ == QLatin1String("review"))
        return QStringLiteral("Edit any extracted field before saving — changes here are what gets saved");
    return {};
}

void ImportWizard::updateFrame()
{
    subtitle_->setText(subtitle());
    subtitle_->setVisible(!subtitle_->text().isEmpty());
    // The index of the step's mark in marks_: "review" gives 2 and highlights the third mark. The
    // done step gives -1, which equals no index, so all marks are muted.
    const int current = step_ == QLatin1String("input") ? 0 : step_ == QLatin1String("confirm") ? 1
                                                          : step_ == QLatin1String("review") ? 2 : -1;
    for (int i = 0; i < marks_.size(); ++i) {
        const bool on = i == current;
        marks_[i]->setStyleSheet(on ? QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 10px; "
                                                     "padding: 2px 10px; font-weight: 600;")
                                          .arg(tok("--accent-light"), tok("--accent"), tok("--accent-border"))
                                    : QStringLiteral("color: %1; padding: 2px 10px;").arg(tok("--text-muted")));
    }
}

// step_ is set first because the calls below read it: updateInputState to decide whether to show
// message_, subtitle to choose its text. A page is rebuilt before it is brought to the front, so
// its old contents are not shown. Any name other than the three tested here leads to the done
// page.
void ImportWizard::showStep(const QString &step)
{
    step_ = step;
    // The done page has its own "Close" button, so the row at the foot is not needed there.
    footer_->setVisible(step != QLatin1String("done"));
    if (step == QLatin1String("input")) {
        pages_->setCurrentIndex(0);
        footer_->setCurrentWidget(inputButtons_);
        updateInputState();
    } else if (step == QLatin1String("confirm")) {
        rebuildConfirm();
        pages_->setCurrentWidget(confirm_);
    } else if (step == QLatin1String("review")) {
        rebuildReview();
        pages_->setCurrentWidget(review_);
    } else {
        rebuildDone();
        pages_->setCurrentWidget(done_);
    }
    updateFrame();
}

// Brings the input page in line with the fields. Call it after changing fileNotice_, message_,
// extracting_ or reading_, since none of these updates the page by itself.
void ImportWizard::updateInputState()
{
    const QString text = text_->toPlainText();
    count_->setText(grouped(text.size()) + QStringLiteral(" chars"));
    notice_->setText(fileNotice_);
    notice_->setVisible(!fileNotice_.isEmpty());
    // message_ is shared with the confirm and review pages, which show it themselves; the test of
    // the step keeps their errors off this page.
    inputMessage_->setText(step_ == QLatin1String("input") ? message_ : QString());
    inputMessage_->setVisible(step_ == QLatin1String("input") && !message_.isEmpty());
    // Reading and extracting block each other: either one disables both buttons. Otherwise a file
    // could replace the text while it waits to be parsed.
    const bool busy = extracting_ || reading_;
    extract_->setText(busy ? QStringLiteral("Extracting…") : QStringLiteral("Extract Data"));
    extract_->setEnabled(!busy && !text.trimmed().isEmpty());
    upload_->setEnabled(!busy);
}

// ---- Input ---------------------------------------------------------------------------------------

void ImportWizard::loadFile(const QString &path)
{
    if (reading_)
        return;
    reading_ = true;
    fileNotice_.clear();
    // The text stays as it is until the file's text arrives, and cannot be typed over meanwhile.
    text_->setReadOnly(true);
    updateInputState();
    // Each read gets a new flag, shared with the worker, so a flag set for an earlier read cannot
    // stop this one.
    cancelRead_ = std::make_shared<std::atomic_bool>(false);
    auto *watcher = new QFutureWatcher<ReportFileResult>(this);
    // Connected before setFuture, so that a read that ends at once is not missed. deleteLater puts
    // off the deletion until control is back in the event loop, which leaves the result readable
    // on the next line. The watcher is a child of the wizard, so a wizard destroyed first gets no
    // call to fileDone.
    connect(watcher, &QFutureWatcher<ReportFileResult>::finished, this, [this, watcher] {
        watcher->deleteLater();
        fileDone(watcher->result());
    });
    // The path, the budget and the flag are captured as copies. The worker must not touch the
    // wizard's members, since it can outlive the wizard.
    watcher->setFuture(QtConcurrent::run([path, budget = budget_, cancel = cancelRead_] {
        return readReportFile(path, budget, cancel.get());
    }));
}

void ImportWizard::fileDone(const ReportFileResult &result)
{
    // Cleared, and the notice set, before the text is replaced: setPlainText runs updateInputState
    // through textChanged, which would otherwise still see a read in progress.
    reading_ = false;
    cancelRead_.reset();
    text_->setReadOnly(false);
    fileNotice_ = result.notice;
    // A result without text leaves what was in the box and changes only the notice. No textChanged
    // comes in that case, so updateInputState is called explicitly below.
    if (result.text)
        text_->setPlainText(*result.text);
    updateInputState();
    // Sent last, when the page already shows the result, and also for a file that gave no text.
    emit fileRead();
}

// Marks the wizard busy and leaves the work to extractNow on the next turn of the event loop.
// Redaction and parsing run on this thread, and without the pause the button would have no chance
// to show "Extracting…" first.
void ImportWizard::startExtract()
{
    if (extracting_ || text_->toPlainText().trimmed().isEmpty())
        return;
    extracting_ = true;
    updateInputState();
    QTimer::singleShot(0, this, [this] {
        extracting_ = false;
        extractNow();
    });
}

// Redacts, parses and matches the text, then moves to the confirm step. Each failure sets message_
// and stays on the input page, and parsed_ and the choices are replaced only after the last check
// has passed.
void ImportWizard::extractNow()
{
    extracting_ = false;
    message_.clear();
    const QString text = text_->toPlainText();
    if (text.trimmed().isEmpty()) {
        message_ = QStringLiteral("Please paste or upload an operative report first.");
        updateInputState();
        return;
    }
    // Parsing is tried only on redacted text. If redaction fails, parsed stays empty, and its
    // error takes the same path as a parse error.
    QString error;
    const std::optional<QString> redacted = redactIdentifiers(text, &error);
    std::optional<ParsedOperativeReport> parsed;
    if (redacted) {
        // The redacted text takes the place of the original in the box, because addReviewNotes and
        // saveNow later read the report from there. It is set only if something changed, since
        // setPlainText also discards the undo history.
        if (*redacted != text)
            text_->setPlainText(*redacted);
        parsed = parseOperativeReport(*redacted, &error);
    }
    if (!parsed) {
        log::warn(kTag, QStringLiteral("parse failed: ") + error);
        message_ = QStringLiteral("Parse error: ") + errorText(error);
        updateInputState();
        return;
    }
    const ParsedOperativeReport &r = *parsed;
    // At least one of these six parts is needed to go on. A report that gives just a surgeon's
    // name and a diagnosis stops here, because neither of them counts.
    if (r.setup.isEmpty() && r.draping.isEmpty() && r.selected_position.isEmpty() && r.steps.isEmpty() &&
        r.implants.isEmpty() && r.postop.isEmpty()) {
        message_ = QStringLiteral("Could not extract structured data from this text. Try pasting a longer or more "
                                  "detailed operative report.");
        updateInputState();
        return;
    }
    parsed_ = parsed;
    // Both lists and the fallbacks further down come from this one snapshot. The records are
    // copied out from behind their pointers into the plain lists the matching functions are given.
    const auto held = store_.snapshot();
    QList<db::Procedure> procedures;
    for (const auto &p : *held->procedures)
        procedures << *p;
    QList<db::Surgeon> surgeons;
    for (const auto &sg : *held->surgeons)
        surgeons << *sg;
    // The indications stand in for the diagnosis when the report names no primary one.
    const QString diagnosis = !r.diagnoses.primary.isEmpty() ? r.diagnoses.primary : r.indications;
    detected_.clear();
    for (const QString &name : r.detectedProcedures) {
        // A procedure's own name decides before the diagnosis, which every procedure of the report shares.
        const auto match = matchProcedureByName(procedures, {name, diagnosis});
        // A procedure without a match is kept with an empty id, so it still counts in the walk and
        // the user picks its target on the confirm page.
        detected_ << DetectedProcedure{name, match ? match->id : QString()};
    }
    // With two or more procedures the mode stays empty until chooseMode is called, and canReview
    // is false until then. With one or none there is nothing to choose.
    mode_ = detected_.size() > 1 ? QString() : QStringLiteral("combined");
    current_ = 0;
    saved_ = 0;
    // Three cases: a matched name selects that surgeon; a name without a match clears the choice,
    // so that the report is not put under the active surgeon by default; no name at all falls back
    // to the active surgeon, if there is one.
    if (const auto sg = matchSurgeonByName(surgeons, r.detectedSurgeon))
        surgeonId_ = sg->id;
    else if (!r.detectedSurgeon.isEmpty())
        surgeonId_.clear();
    else
        surgeonId_ = held->activeSurgeonId.value_or(QString());
    // Tried in this order: the first detected procedure's match, a match on the diagnosis alone,
    // then the procedure selected in the store. If all three fail the id is empty and the user has
    // to choose.
    if (!detected_.isEmpty() && !detected_.front().matchedId.isEmpty())
        procId_ = detected_.front().matchedId;
    else if (const auto p = matchProcedureByName(procedures, {diagnosis}))
        procId_ = p->id;
    else
        procId_ = held->selectedProcId.value_or(QString());
    edits_ = editableCopy(r);
    tourniquetTouched_ = false;
    showStep(QStringLiteral("confirm"));
}

// ---- Confirm -------------------------------------------------------------------------------------

QString ImportWizard::surgeonName(const QString &id) const
{
    for (const auto &s : *store_.get().surgeons)
        if (s->id == id)
            return s->name;
    return {};
}

QString ImportWizard::procedureName(const QString &id) const
{
    for (const auto &p : *store_.get().procedures)
        if (p->id == id)
            return p->name;
    return {};
}

// In separate mode this is the procedure the walk has reached; otherwise the first one detected
// stands for them all. An empty text means the report named none.
QString ImportWizard::currentDetectedName() const
{
    if (detected_.isEmpty())
        return {};
    return mode_ == QLatin1String("separate") ? detected_.value(current_).name : detected_.front().name;
}

// The mode counts here because, with several procedures, the id may already be filled in before
// the user has said how to import them.
bool ImportWizard::canReview() const { return parsed_ && !surgeonId_.isEmpty() && !procId_.isEmpty() && !mode_.isEmpty(); }
// saving_ blocks a second save while one is running. The mode and parsed_ are not tested, as
// review, which leads to the step where saving is possible, has already asked canReview.
bool ImportWizard::canSave() const { return !surgeonId_.isEmpty() && !procId_.isEmpty() && !saving_; }

// Choosing separate templates starts the walk with the first procedure's own match, even an empty
// one, in place of a fallback such as the diagnosis or the store's selection. Combined mode keeps
// the procedure extractNow chose.
void ImportWizard::chooseMode(const QString &mode)
{
    mode_ = mode;
    if (mode == QLatin1String("separate"))
        procId_ = detected_.isEmpty() ? QString() : detected_.front().matchedId;
    showStep(QStringLiteral("confirm"));
}

// The page is rebuilt because the match line and the state of the next button depend on the
// surgeon. On another step the id is just stored, and the confirm page picks it up when it is next
// built.
void ImportWizard::chooseSurgeon(const QString &surgeonId)
{
    surgeonId_ = surgeonId;
    if (step_ == QLatin1String("confirm"))
        rebuildConfirm();
}

void ImportWizard::chooseProcedure(const QString &procId)
{
    procId_ = procId;
    if (step_ == QLatin1String("confirm"))
        rebuildConfirm();
}

// Adds the surgeon named in the report and selects the new id, after which surgeonGroup shows the
// match instead of the offer to add. On failure the earlier choice stays, and the page shows the
// error.
void ImportWizard::addDetectedSurgeon()
{
    if (!parsed_ || parsed_->detectedSurgeon.isEmpty() || addingSurgeon_)
        return;
    // Set before the rebuild, which then draws the button disabled with "Adding…". The test above
    // turns away a second call until the flag is cleared.
    addingSurgeon_ = true;
    rebuildConfirm();
    try {
        const QString id = structure_.addSurgeon(parsed_->detectedSurgeon);
        surgeonId_ = id;
        message_.clear();
    } catch (...) {
        message_ = errorText(std::current_exception());
    }
    // Reached after success and after any exception, since the catch takes them all; the rebuild
    // then shows either the new match or the error.
    addingSurgeon_ = false;
    rebuildConfirm();
}

// Returns false, changing nothing, when a choice is still open. Otherwise the fields start again
// from parsed_, so edits made before a step back to confirm do not carry over.
bool ImportWizard::review()
{
    if (!canReview())
        return false;
    edits_ = editableCopy(*parsed_);
    tourniquetTouched_ = false;
    message_.clear();
    showStep(QStringLiteral("review"));
    return true;
}

// Goes back one step and drops the message, which belonged to the page being left. The surgeon,
// procedure and mode are kept, so the confirm page comes back as it was. On the input and done
// steps there is nowhere to go.
void ImportWizard::back()
{
    message_.clear();
    if (step_ == QLatin1String("confirm"))
        showStep(QStringLiteral("input"));
    else if (step_ == QLatin1String("review"))
        showStep(QStringLiteral("confirm"));
}

// Builds the page and its buttons from the current fields. It needs a report in parsed_, since
// addDemographics and surgeonGroup dereference it without a test.
void ImportWizard::rebuildConfirm()
{
    QVBoxLayout *col = freshPage(confirm_);
    // Fetched after freshPage, so that the new widgets get the fresh page as their parent and not
    // the one it replaced.
    QWidget *page = confirm_->widget();
    addDemographics(col, page);
    addModeChoice(col, page);
    col->addWidget(procedureGroup(page));
    col->addWidget(surgeonGroup(page));
    if (!message_.isEmpty())
        col->addWidget(label(message_, page, boxStyle("--danger-bg", "--danger-border", "--danger-text")));
    col->addStretch(1);
    // The row is rebuilt with the page because canReview may have changed with the latest choice.
    confirmButtons(freshButtonRow());
    updateFrame();
}

// The patient's age, gender and history, when the report gave any.
void ImportWizard::addDemographics(QVBoxLayout *col, QWidget *page)
{
    const ReportDemographics &d = parsed_->demographics;
    if (d.age || d.gender || d.comorbidities) {
        // Each part is optional and the separators fall only between those present: an age of 64
        // and a history of "diabetes" without a gender read "Patient: 64 y/o · Hx: diabetes".
        QStringList parts;
        if (d.age)
            parts << QString::number(*d.age) + QStringLiteral(" y/o");
        if (d.gender)
            parts << *d.gender;
        if (d.comorbidities)
            parts << QStringLiteral("Hx: ") + *d.comorbidities;
        col->addWidget(label(QStringLiteral("Patient: ") + parts.join(QStringLiteral(" · ")), page,
                             boxStyle("--bg-hover", "--border", "--text-secondary")));
    }
}

// With several procedures in the report: the choice between separate and combined templates, then
// the walk's progress.
void ImportWizard::addModeChoice(QVBoxLayout *col, QWidget *page)
{
    // The question is asked only while mode_ is empty; once answered, separate mode shows the
    // progress in its place and combined mode shows nothing. A new extraction resets the mode, so
    // it is asked again.
    const bool several = detected_.size() > 1;
    if (several && mode_.isEmpty()) {
        QVBoxLayout *body = nullptr;
        auto *g = group(QStringLiteral("Multiple procedures detected in this report:"), page, &body);
        for (const DetectedProcedure &p : detected_)
            body->addWidget(label(QStringLiteral("• ") + p.name, g));
        body->addWidget(label(QStringLiteral("How would you like to import?"), g));
        auto *row = new QHBoxLayout;
        auto *sep = button(QStringLiteral("Separate templates\nWalk through each procedure individually"), g);
        // The visible text has a second line of explanation; the accessible name keeps just the
        // choice itself.
        sep->setAccessibleName(QStringLiteral("Separate templates"));
        auto *comb = button(QStringLiteral("Combined template\nAll steps under one procedure"), g);
        comb->setAccessibleName(QStringLiteral("Combined template"));
        connect(sep, &QPushButton::clicked, this, [this] { chooseMode(QStringLiteral("separate")); });
        connect(comb, &QPushButton::clicked, this, [this] { chooseMode(QStringLiteral("combined")); });
        row->addWidget(sep);
        row->addWidget(comb);
        body->addLayout(row);
        col->addWidget(g);
    }
    if (mode_ == QLatin1String("separate") && several) {
        // After the first of three procedures is saved, current_ and saved_ are both 1 and the
        // line reads "Procedure 2 of 3 · 1 saved ✓".
        QString progress = QStringLiteral("Procedure %1 of %2").arg(current_ + 1).arg(detected_.size());
        if (saved_ > 0)
            progress += QStringLiteral(" · %1 saved ✓").arg(saved_);
        auto *l = label(progress, page, QStringLiteral("font-weight: 600; color: %1;").arg(tok("--accent")));
        l->setObjectName(QStringLiteral("procedureProgress"));
        col->addWidget(l);
    }
}

// The procedure detected, its match, and the choice of the vault's procedures under their specialties.
QFrame *ImportWizard::procedureGroup(QWidget *page)
{
    const auto held = store_.snapshot();
    QVBoxLayout *body = nullptr;
    auto *g = group(QStringLiteral("Procedure"), page, &body);
    // Until the mode is chosen it is not settled which detected procedure is meant, so no match or
    // list is offered yet.
    if (mode_.isEmpty()) {
        body->addWidget(label(QStringLiteral("Select how to import above first."), g, mutedStyle()));
    } else {
        if (const QString name = currentDetectedName(); !name.isEmpty()) {
            body->addWidget(label(QStringLiteral("Detected from report:"), g, mutedStyle()));
            body->addWidget(label(name, g, QStringLiteral("font-weight: 600;")));
        }
        // The name is looked up as well as the id, so an id that is not in the store gets the
        // warning and not a match with a blank name.
        if (!procId_.isEmpty() && !procedureName(procId_).isEmpty())
            body->addWidget(label(QStringLiteral("✓ Matched to: ") + procedureName(procId_), g,
                                  QStringLiteral("color: %1;").arg(tok("--success-text"))));
        else
            body->addWidget(label(QStringLiteral("⚠ No exact match found — please select below"), g,
                                  QStringLiteral("color: %1;").arg(tok("--warn-text"))));
        body->addWidget(label(QStringLiteral("Select procedure"), g, mutedStyle()));
        auto *combo = new QComboBox(g);
        combo->setObjectName(QStringLiteral("procedureSelect"));
        combo->setAccessibleName(QStringLiteral("Select procedure"));
        auto *model = new QStandardItemModel(combo);
        auto *none = new QStandardItem(QStringLiteral("— Select procedure —"));
        model->appendRow(none);
        int selected = 0;
        for (const auto &spec : *held->subspecialties) {
            auto *head = new QStandardItem(spec->name);
            // Without flags the heading can be neither selected nor activated, so a choice from
            // the list is a procedure or the first row.
            head->setFlags(Qt::NoItemFlags);
            QFont f = head->font();
            f.setBold(true);
            head->setFont(f);
            model->appendRow(head);
            for (const auto &p : *held->procedures) {
                if (p->subspecialty_id != spec->id)
                    continue;
                auto *item = new QStandardItem(QStringLiteral("   ") + p->name);
                item->setData(p->id, Qt::UserRole);
                model->appendRow(item);
                // The row just added is the last one. With the prompt in row 0, a heading in row 1
                // and two procedures below, the second makes the count 4 and the index 3. If
                // nothing matches, selected stays 0, the prompt.
                if (p->id == procId_)
                    selected = model->rowCount() - 1;
            }
        }
        combo->setModel(model);
        combo->setCurrentIndex(selected);
        // activated comes only from the user's own choice, not from setCurrentIndex, so building
        // the list does not trigger a rebuild. The prompt carries no id, so picking it clears
        // procId_.
        connect(combo, &QComboBox::activated, this, [this, combo](int index) {
            const QString id = combo->itemData(index, Qt::UserRole).toString();
            // chooseProcedure rebuilds the page this combo box is on. The zero timer lets the box
            // finish handling its signal first, and the id is read beforehand because the box may
            // then be gone.
            QTimer::singleShot(0, this, [this, id] { chooseProcedure(id); });
        });
        body->addWidget(combo);
    }
    return g;
}

// The surgeon detected, its match (or adding it), and the choice of the vault's surgeons.
QFrame *ImportWizard::surgeonGroup(QWidget *page)
{
    const ParsedOperativeReport &r = *parsed_;
    const auto held = store_.snapshot();
    QVBoxLayout *body = nullptr;
    auto *g = group(QStringLiteral("Surgeon"), page, &body);
    if (!r.detectedSurgeon.isEmpty()) {
        body->addWidget(label(QStringLiteral("Detected from report:"), g, mutedStyle()));
        body->addWidget(label(r.detectedSurgeon, g, QStringLiteral("font-weight: 600;")));
        // Any surgeon now selected counts, including one picked from the list below, so the offer
        // to add the detected name goes away as soon as a choice is made.
        if (!surgeonId_.isEmpty() && !surgeonName(surgeonId_).isEmpty()) {
            body->addWidget(label(QStringLiteral("✓ Matched to: ") + surgeonName(surgeonId_), g,
                                  QStringLiteral("color: %1;").arg(tok("--success-text"))));
        } else {
            body->addWidget(label(QStringLiteral("⚠ This surgeon isn't on file yet — add them, or select an existing "
                                                 "surgeon below."),
                                  g, QStringLiteral("color: %1;").arg(tok("--warn-text"))));
            auto *add = button(addingSurgeon_ ? QStringLiteral("Adding…")
                                              : QStringLiteral("+ Add ") + r.detectedSurgeon + QStringLiteral(" as a new surgeon"),
                               g);
            add->setEnabled(!addingSurgeon_);
            // Put off to the next turn of the event loop, because addDetectedSurgeon rebuilds the
            // page that holds this button.
            connect(add, &QPushButton::clicked, this, [this] { QTimer::singleShot(0, this, &ImportWizard::addDetectedSurgeon); });
            body->addWidget(add);
        }
    } else {
        body->addWidget(label(QStringLiteral("No surgeon name detected — please select below."), g, mutedStyle()));
    }
    body->addWidget(label(QStringLiteral("Select surgeon"), g, mutedStyle()));
    auto *combo = new QComboBox(g);
    combo->setObjectName(QStringLiteral("surgeonSelect"));
    combo->setAccessibleName(QStringLiteral("Select surgeon"));
    // The prompt has an empty id, so choosing it clears surgeonId_ and disables the next button.
    combo->addItem(QStringLiteral("— Select surgeon —"), QString());
    for (const auto &sg : *held->surgeons) {
        combo->addItem(sg->name, sg->id);
        if (sg->id == surgeonId_)
            combo->setCurrentIndex(combo->count() - 1);
    }
    // As with the procedure list, the id is taken first and the rebuild waits until the signal has
    // been handled.
    connect(combo, &QComboBox::activated, this, [this, combo](int index) {
        const QString id = combo->itemData(index).toString();
        QTimer::singleShot(0, this, [this, id] { chooseSurgeon(id); });
    });
    body->addWidget(combo);
    return g;
}

void ImportWizard::confirmButtons(QWidget *row)
{
    auto *buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(20, 10, 20, 12);
    auto *backButton = button(QStringLiteral("← Back"), row);
    connect(backButton, &QPushButton::clicked, this, &ImportWizard::back);
    auto *cancel = button(QStringLiteral("Cancel"), row);
    connect(cancel, &QPushButton::clicked, this, &ImportWizard::requestClose);
    auto *next = button(QStringLiteral("Edit & Review Extracted Data →"), row, true);
    // The state is fixed when the row is built. A change to the surgeon, procedure or mode reaches
    // the button because each of those choices rebuilds the row.
    next->setEnabled(canReview());
    connect(next, &QPushButton::clicked, this, [this] { review(); });
    buttons->addWidget(backButton);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(next);
}

// ---- Review --------------------------------------------------------------------------------------

void ImportWizard::refreshReview()
{
    if (step_ == QLatin1String("review"))
        rebuildReview();
}

// Draws the page from edits_ without resetting it, so a refresh or a failed save keeps the user's
// changes. New copies are made in extractNow, review and saveNow.
void ImportWizard::rebuildReview()
{
    QVBoxLayout *col = freshPage(review_);
    QWidget *page = review_->widget();
    auto *banner = label(QStringLiteral("Editing data for ") + surgeonName(surgeonId_) + QStringLiteral(" — ") +
                             procedureName(procId_) + QStringLiteral(". All fields are editable. Only what you keep here will be saved."),
                         page, boxStyle("--accent-light", "--accent-border", "--text-primary"));
    col->addWidget(banner);
    if (!message_.isEmpty()) {
        // At the top, where it is seen without scrolling.
        auto *m = label(message_, page, boxStyle("--danger-bg", "--danger-border", "--danger-text"));
        m->setObjectName(QStringLiteral("reviewMessage"));
        col->addWidget(m);
    }
    // The callback can come from a field on this very page, so the rebuild waits for the event
    // loop instead of replacing the field while its signal is being handled.
    const ReviewFields fields(edits_, tourniquetTouched_, this, [this] { QTimer::singleShot(0, this, &ImportWizard::refreshReview); });
    // Whether the report had post-op data is asked of parsed_ and not of edits_, so the answer
    // stays the same while the user edits.
    fields.addTo(col, page, parsed_ && !parsed_->postop.isEmpty());
    addReviewNotes(col, page);
    col->addStretch(1);
    reviewButtons(freshButtonRow());
}

// What is done with the report's text, and a warning when it had no recognisable sections.
void ImportWizard::addReviewNotes(QVBoxLayout *col, QWidget *page)
{
    // The size shown is that of the text in the input box, which extractNow replaced with its
    // redacted form and which saveNow passes to the saver.
    auto *note = label(QStringLiteral("A de-identified version of this report (") + grouped(text_->toPlainText().size()) +
                           QStringLiteral(" chars) will be appended to the <b>Operative Note</b> field. Recognised patient "
                                          "names, dates of birth, record numbers, addresses, phone numbers, e-mail "
                                          "addresses and insurance details were replaced with [REDACTED]. Identifiers "
                                          "written in unusual ways can be missed — please review the report before saving."),
                       page, boxStyle("--bg-hover", "--border", "--text-secondary"));
    note->setObjectName(QStringLiteral("deidentificationNote"));
    // Set explicitly because the text marks the field's name with <b>.
    note->setTextFormat(Qt::RichText);
    col->addWidget(note);
    if (parsed_ && parsed_->structureScore == 0)
        col->addWidget(label(QStringLiteral("⚠ This report has no recognisable section headers. The parser has done its best "
                                            "with a raw narrative — please review every field carefully."),
                             page, boxStyle("--warn-bg", "--warn-border", "--warn-text")));
}

// "← Back", "Cancel", and the save button (saving the current procedure and going on to the next).
void ImportWizard::reviewButtons(QWidget *row)
{
    auto *buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(20, 10, 20, 12);
    auto *backButton = button(QStringLiteral("← Back"), row);
    connect(backButton, &QPushButton::clicked, this, &ImportWizard::back);
    auto *cancel = button(QStringLiteral("Cancel"), row);
    connect(cancel, &QPushButton::clicked, this, &ImportWizard::requestClose);
    // True while another procedure follows. With three detected, current_ 0 gives 1 < 3 and the
    // button reads "(1/3)"; current_ 2 gives 3 < 3, so the last one gets the plain save text.
    // Combined mode always saves once.
    const bool more = mode_ == QLatin1String("separate") && current_ + 1 < detected_.size();
    QString saveText = more ? QStringLiteral("Save & Continue to Next Procedure (%1/%2)").arg(current_ + 1).arg(detected_.size())
                            : QStringLiteral("Confirm & Save to Procedure");
    if (saving_)
        saveText = QStringLiteral("Saving…");
    auto *save = button(saveText, row, true);
    save->setObjectName(QStringLiteral("saveButton"));
    save->setEnabled(canSave());
    // saveNow may replace this button's row, so it runs after the click has been handled. If a
    // second click was queued as well, a successful first save has changed the step, and the
    // second call returns false.
    connect(save, &QPushButton::clicked, this, [this] { QTimer::singleShot(0, this, [this] { saveNow(); }); });
    buttons->addWidget(backButton);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
}

// Saves the reviewed fields and the report's text to the chosen procedure and surgeon. The result
// tells whether a save was attempted, not whether it succeeded: a refused save also returns true,
// with the reason in message_.
bool ImportWizard::saveNow()
{
    if (step_ != QLatin1String("review") || !canSave())
        return false;
    saving_ = true;
    message_.clear();
    const ImportSaveOutcome outcome = saver_->save(procId_, surgeonId_, edits_, text_->toPlainText());
    // Cleared before any rebuild, since reviewButtons reads it for the text and the state of the
    // save button.
    saving_ = false;
    // On failure the step, the edits and the counters stay as they are, so the user can correct
    // something and save again.
    if (!outcome.ok) {
        message_ = outcome.message;
        rebuildReview();
        return true;
    }
    ++saved_;
    // The names are kept now for the done page, because procId_ is about to change when another
    // procedure follows.
    lastSavedSurgeon_ = surgeonName(surgeonId_);
    lastSavedProcedure_ = procedureName(procId_);
    // With two procedures, the first save finds 0 + 1 < 2 and returns to confirm with current_ at
    // 1; the second finds 1 + 1 < 2 false and goes to done.
    if (mode_ == QLatin1String("separate") && current_ + 1 < detected_.size()) {
        ++current_;
        // The next procedure may have no match. Its empty id then disables the way to review until
        // the user picks one. The surgeon is carried over from the procedure just saved.
        procId_ = detected_[current_].matchedId;
        message_.clear();
        // Each procedure starts from the whole parsed report again, so edits or removals made for
        // the one before do not affect it.
        edits_ = editableCopy(*parsed_);
        tourniquetTouched_ = false;
        showStep(QStringLiteral("confirm"));
    } else {
        showStep(QStringLiteral("done"));
    }
    return true;
}

// ---- Done ----------------------------------------------------------------------------------------

void ImportWizard::rebuildDone()
{
    QVBoxLayout *col = freshPage(done_);
    QWidget *page = done_->widget();
    // One part of the spare height goes above the contents and two parts below, which places them
    // a little over the middle.
    col->addStretch(1);
    auto *mark = label(QStringLiteral("✓"), page, QStringLiteral("font-size: 40px; color: %1;").arg(tok("--success-text")));
    mark->setAlignment(Qt::AlignCenter);
    col->addWidget(mark);
    auto *title = label(QStringLiteral("Import Complete"), page,
                        QStringLiteral("font-size: 18px; font-weight: 600; color: %1;").arg(tok("--text-primary")));
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    QStringList lines;
    // Only the last save's names are kept, so after several saves the page gives their number, and
    // after a single one the surgeon and the procedure.
    if (saved_ > 1)
        lines << QString::number(saved_) + QStringLiteral(" procedures imported successfully.")
              << QStringLiteral("Navigate to each to review the data.");
    else
        lines << QStringLiteral("Saved for ") + lastSavedSurgeon_ + QStringLiteral(" — ") + lastSavedProcedure_ + u'.'
              << QStringLiteral("Navigate to the procedure to review positioning, steps, and implants.");
    for (const QString &l : lines) {
        auto *t = label(l, page, QStringLiteral("color: %1;").arg(tok("--text-secondary")));
        t->setAlignment(Qt::AlignCenter);
        col->addWidget(t);
    }
    auto *close = button(QStringLiteral("Close"), page, true);
    connect(close, &QPushButton::clicked, this, [this] {
        // true reports a finished import. It is sent before accept closes the dialog, which
        // openImportWizard has set to be deleted on closing.
        emit importClosed(true);
        QDialog::accept();
    });
    col->addWidget(close, 0, Qt::AlignCenter);
    col->addStretch(2);
}

// ---- Leaving -------------------------------------------------------------------------------------

bool ImportWizard::worthGuarding() const
{
    if (step_ == QLatin1String("done"))
        return false;
    return !(step_ == QLatin1String("input") && text_->toPlainText().trimmed().isEmpty());
}

// The ✕, the "Cancel" buttons and reject all come here. The dialog closes at once if nothing would
// be lost; otherwise the overlay asks, and its signals, connected in the constructor, do the rest.
void ImportWizard::requestClose()
{
    if (!worthGuarding()) {
        // Closing from the done step with ✕ or Escape also reports true: the import has been
        // saved, even though the dialog ends through reject.
        emit importClosed(step_ == QLatin1String("done"));
        QDialog::reject();
        return;
    }
    // The wizard may have been resized since the overlay was last shown, so it is fitted to the
    // whole area each time and raised above the page.
    guard_->setGeometry(rect());
    guard_->raise();
    guard_->show();
    // The keyboard starts on the choice that keeps the user's work.
    guard_->stayButton()->setFocus();
}

// QDialog calls this for Escape and for the window's own close button, so they meet the same
// question as "Cancel". requestClose must call QDialog::reject by its qualified name, or the two
// would call each other without end.
void ImportWizard::reject() { requestClose(); }

// isVisible is true only when the wizard itself is shown too, so this gives false for a wizard
// that has not been opened.
bool ImportWizard::leaveGuardShown() const { return guard_->isVisible(); }

// Collects the subtitle and then the label and button texts of the current page and of the
// footer's current row. The title and the step marks in the header are left out.
QStringList ImportWizard::visibleTexts() const
{
    QStringList out;
    out << subtitle_->text();
    const QWidget *page = pages_->currentWidget();
    // The pages are scroll areas; the search starts at the widget inside, which leaves out the
    // area's own parts.
    if (auto *area = qobject_cast<const QScrollArea *>(page))
        page = area->widget();
    QList<const QWidget *> parts{page};
    if (!footer_->isHidden())
        parts << footer_->currentWidget();
    for (const QWidget *part : parts) {
        for (const QObject *o : part->findChildren<QObject *>()) {
            // isHidden tells whether the widget itself was hidden, not whether it is on screen, so
            // the list also works before the wizard has been shown.
            if (auto *l = qobject_cast<const QLabel *>(o); l && !l->isHidden())
                out << l->text();
            else if (auto *b = qobject_cast<const QAbstractButton *>(o); b && !b->isHidden())
                out << QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
        }
    }
    return out;
}

// Takes over the saver and returns while the wizard is still open; the outcome arrives through
// importClosed.
ImportWizard *openImportWizard(store::Store &store, store::StructureActions &structure, std::unique_ptr<ReportSaver> saver,
                               QWidget *parent)
{
    auto *wizard = new ImportWizard(store, structure, std::move(saver), parent);
    // The wizard deletes itself when it closes, so the returned pointer must not be used after
    // that. open shows it without blocking, unlike exec, so the caller can still connect to its
    // signals.
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    wizard->open();
    return wizard;
}

} // namespace bc::opreport
