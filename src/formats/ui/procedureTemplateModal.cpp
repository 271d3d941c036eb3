/*
 * Walks the user through saving a procedure as a JSON template or loading one, as a series of
 * screens inside a single DialogShell. Private::mode names the screen, and show rebuilds body and
 * footer from the fields of Private, so the state outlasts the widgets. Export goes from Choose
 * over ExportSetup to ExportDone, import from Choose over ImportConfirm and ImportReview to
 * ImportDone. Each piece of work sets busy, redraws and runs through runForTemplate, whose
 * callback clears busy and either moves on or redraws the same screen. close does nothing while
 * busy is set.
 */
#include "formats/ui/procedureTemplateModal.h"

#include "core/error.h"
#include "formats/ui/cardFileParts.h"
#include "store/fillIndex.h"
#include "store/store.h"
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::formats {

namespace {

const QString kTemplateTitleId = QStringLiteral("procedure-templates-title");

// Runs work and hands its value (or its failure's text, fallback when it has none) on while the
// dialog still exists.
template <class T>
QCoro::Task<void> runForTemplate(std::function<QCoro::Task<T>()> work, QString fallback, QPointer<ProcedureTemplateModal> self,
                                 std::function<void(std::optional<T>, QString)> done)
{
    // Stays empty when work throws. For the export and the file reading T is itself an optional,
    // so done can tell a failure (outer empty) from a cancelled file dialog (inner empty).
    std::optional<T> out;
    QString error;
    try {
        // Called inside the try, so an exception thrown before the port returns its task is caught
        // too. work is a parameter by value and keeps its captures alive during the await.
        QCoro::Task<T> running = work();
        out.emplace(co_await running);
    } catch (...) {
        error = bc::errorText(std::current_exception());
        // These texts tell the user nothing, so one like "Export failed" takes their place. It
        // also keeps error non-empty after a throw, which is how the callbacks recognise a
        // failure.
        if (error.isEmpty() || error == QLatin1String("Unknown error"))
            error = fallback;
    }
    // done works on the modal's Private, so it is skipped when the modal was destroyed during the
    // await.
    if (self)
        done(std::move(out), error);
}

QString plainOr(const QString &text, const QString &fallback) { return text.isEmpty() ? fallback : text; }

} // namespace

// The state behind the screens. The store is held by reference and must outlive the modal.
struct ProcedureTemplateModal::Private {
    ProcedureTemplateModal *q;
    QWidget *window;
    store::Store &store;
    ProcedureTemplatePorts ports;
    QPointer<widgets::DialogShell> shell;
    Mode mode = Mode::Choose;
    // True while a port is at work: the selects and buttons are built disabled, a second start
    // returns at once, and close is refused.
    bool busy = false;
    // Shown at the top of whichever screen is built next, until a navigation button or a new run
    // clears it.
    QString error;
    QString surgeonId;
    QString procId;
    // Null on screens that do not have the widget, so code that uses these pointers checks them
    // first.
    QPointer<widgets::SearchableSelect> surgeonSelect;
    QPointer<widgets::SearchableSelect> procSelect;
    QPointer<QLabel> procLabel;
    QPointer<QPushButton> mainButton;
    // Set by a successful read and kept when the user goes back, until another read replaces it.
    std::optional<ProcedureTemplateFile> file;
    QString doneLines;

    Private(ProcedureTemplateModal *owner, QWidget *w, store::Store &s, ProcedureTemplatePorts p)
        : q(owner), window(w), store(s), ports(std::move(p))
    {
    }

    // The surgeon's specialties (its links and its primary one); empty for no surgeon.
    QSet<QString> specialtiesOf(const QString &id) const
    {
        QSet<QString> out;
        for (const auto &s : *store.get().surgeons)
            if (s->id == id) {
                for (const QString &sp : s->subspecialty_ids)
                    out.insert(sp);
                // The primary specialty need not be among the links, and the set absorbs it when
                // it is. Links A and B with primary B give A and B; with primary C they give A, B
                // and C.
                if (s->primary_specialty_id && !s->primary_specialty_id->isEmpty())
                    out.insert(*s->primary_specialty_id);
            }
        return out;
    }
    bool procedureFits(const QString &proc, const QSet<QString> &specialties) const
    {
        // An empty set means no restriction: without a surgeon, or with one who has no
        // specialties, any procedure passes and is not even looked up. With a set, a procedure
        // missing from the store does not fit.
        if (specialties.isEmpty())
            return true;
        for (const auto &p : *store.get().procedures)
            if (p->id == proc)
                return specialties.contains(p->subspecialty_id);
        return false;
    }
    QString surgeonName(const QString &id) const
    {
        for (const auto &s : *store.get().surgeons)
            if (s->id == id)
                return s->name;
        return {};
    }
    QString procName(const QString &id) const
    {
        for (const auto &p : *store.get().procedures)
            if (p->id == id)
                return p->name;
        return {};
    }

    // Starts the column of a screen. The error goes in first, so a failure shows above the content
    // on whichever screen it redraws.
    QVBoxLayout *startBody(QWidget *body)
    {
        auto *col = new QVBoxLayout(body);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(10);
        if (!error.isEmpty())
            col->addWidget(cardui::errorBox(error, body));
        return col;
    }
    QPushButton *backTo(Mode to)
    {
        QPushButton *back = cardui::button(QStringLiteral("Back"), widgets::Base | widgets::Ghost);
        back->setEnabled(!busy);
        QObject::connect(back, &QPushButton::clicked, q, [this, to] {
            // Cleared before the switch, as the next screen would otherwise show the old failure.
            // The choices and the read file are kept.
            error.clear();
            setMode(to);
        });
        return back;
    }

    // Shows a screen's body; the frame fits it again once its labels know their wrapped height.
    void setBody(QWidget *body)
    {
        // The mark by which eventFilter knows a screen's body from the shell, which it watches as
        // well.
        body->setProperty("cardFileBody", true);
        body->installEventFilter(q);
        shell->setBody(body);
    }

    // Builds the screen before the signal, so a listener finds the new mode and its widgets in
    // place. A redraw within the same mode calls show directly and emits nothing.
    void setMode(Mode next)
    {
        mode = next;
        show();
        emit q->modeChanged();
    }
    void show();
    void showChoose();
    void cardSelects(QVBoxLayout *col, QWidget *body, bool exporting);
    void refreshProcedures(bool exporting);
    void refreshMain();
    void showExport();
    void startExport();
    void showImportConfirm();
    void startRead();
    void showReview();
    void startImport();
    void showDone(const QString &heading);
};

void ProcedureTemplateModal::Private::show()
{
    // Reset before building, since the old widgets must not be touched again. It also turns the
    // refreshMain calls made while a body is being built into no-ops, because the new main button
    // does not exist yet.
    surgeonSelect = nullptr;
    procSelect = nullptr;
    procLabel = nullptr;
    mainButton = nullptr;
    switch (mode) {
    case Mode::Choose:
        showChoose();
        break;
    case Mode::ExportSetup:
        showExport();
        break;
    case Mode::ImportConfirm:
        showImportConfirm();
        break;
    case Mode::ImportReview:
        showReview();
        break;
    case Mode::ExportDone:
        showDone(QStringLiteral("Export complete"));
        break;
    case Mode::ImportDone:
        showDone(QStringLiteral("Import complete"));
        break;
    }
}

void ProcedureTemplateModal::Private::showChoose()
{
    auto *body = new QWidget;
    QVBoxLayout *col = startBody(body);
    QPushButton *exporting = cardui::choiceButton(QStringLiteral("⬆"), QStringLiteral("Export Template"),
                                                  QStringLiteral("Save steps, preferences and instruments to a JSON file"), body);
    QPushButton *importing = cardui::choiceButton(QStringLiteral("⬇"), QStringLiteral("Import Template"),
                                                  QStringLiteral("Load procedure data from a previously exported JSON file"), body);
    QObject::connect(exporting, &QPushButton::clicked, q, [this] {
        error.clear();
        setMode(Mode::ExportSetup);
    });
    QObject::connect(importing, &QPushButton::clicked, q, [this] {
        error.clear();
        setMode(Mode::ImportConfirm);
    });
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(exporting, 1);
    row->addWidget(importing, 1);
    col->addLayout(row);
    setBody(body);
    QPushButton *cancel = cardui::button(QStringLiteral("Cancel"), widgets::Base | widgets::Ghost);
    QObject::connect(cancel, &QPushButton::clicked, q, [this] { q->close(); });
    shell->setFooter({cancel});
}

// The surgeon and procedure selects of the export and the review.
void ProcedureTemplateModal::Private::cardSelects(QVBoxLayout *col, QWidget *body, bool exporting)
{
    const QString fieldStyle = QStringLiteral("color: {--text-primary}; font-weight: 600;");
    col->addWidget(cardui::label(exporting ? QStringLiteral("Surgeon") : QStringLiteral("Apply to Surgeon"), fieldStyle, body));
    surgeonSelect = new widgets::SearchableSelect(body);
    surgeonSelect->setAccessibleName(exporting ? QStringLiteral("Surgeon") : QStringLiteral("Apply to Surgeon"));
    QList<widgets::SelectOption> surgeons;
    for (const auto &s : *store.get().surgeons)
        surgeons.append({s->id, s->name});
    surgeonSelect->setOptions(surgeons);
    // For an export, no surgeon is a valid answer and gets its own entry. An import needs a
    // surgeon, so there is just a placeholder.
    if (exporting)
        surgeonSelect->setEmptyLabel(QStringLiteral("— No surgeon (shared only) —"));
    else
        surgeonSelect->setPlaceholder(QStringLiteral("— Select surgeon —"));
    // Set before the callback is connected, so that a redraw does not count as a choice by the
    // user.
    surgeonSelect->setValue(surgeonId);
    surgeonSelect->setEnabled(!busy);
    surgeonSelect->setOnChange([this, exporting](const QString &value) {
        surgeonId = value;
        // A procedure outside the surgeon's specialties is cleared.
        if (!procId.isEmpty() && !procedureFits(procId, specialtiesOf(surgeonId)))
            procId.clear();
        // Needed even when the procedure still fits, because the offered list, the count and the
        // marks all depend on the surgeon.
        refreshProcedures(exporting);
    });
    col->addWidget(surgeonSelect);

    // Empty for now: refreshProcedures writes the text, which can include a count.
    procLabel = cardui::label(QString(), fieldStyle, body);
    col->addWidget(procLabel);
    procSelect = new widgets::SearchableSelect(body);
    procSelect->setPlaceholder(QStringLiteral("— Select procedure —"));
    procSelect->setEnabled(!busy);
    procSelect->setOnChange([this](const QString &value) {
        procId = value;
        refreshMain();
    });
    col->addWidget(procSelect);
    // Comes last because it returns early unless both procLabel and procSelect exist.
    refreshProcedures(exporting);
}

// Rebuilds the procedure list, its label and the state of the main button from surgeonId and
// procId. Leaves both ids as they are, so callers must drop a procedure that no longer fits
// beforehand.
void ProcedureTemplateModal::Private::refreshProcedures(bool exporting)
{
    if (!procSelect || !procLabel)
        return;
    // One snapshot serves both the procedures and the index, so the marks belong to the same state
    // as the list.
    const auto held = store.snapshot();
    const QSet<QString> specialties = specialtiesOf(surgeonId);
    const auto index = store::mergedFillIndexSelector()(*held);
    QList<widgets::SelectOption> options;
    for (const auto &p : *held->procedures) {
        // Same rule as procedureFits: an empty set filters nothing.
        if (!specialties.isEmpty() && !specialties.contains(p->subspecialty_id))
            continue;
        // Marks procedures for which the surgeon already has a card. The asterisk is added to the
        // shown name only, and the option's id stays unchanged.
        const bool filled = !surgeonId.isEmpty() && index && store::surgeonHasCard(*index, p->id, surgeonId);
        options.append({p->id, filled ? p->name + QStringLiteral(" *") : p->name});
    }
    QString text = exporting ? QStringLiteral("Procedure") : QStringLiteral("Apply to Procedure");
    procSelect->setAccessibleName(text);
    // Counts what passed the filter: with five procedures of which two match, the label reads
    // "Procedure (2 in surgeon's specialty)". Without specialties no count is shown.
    if (!specialties.isEmpty())
        text += QStringLiteral(" (%1 in surgeon's specialty)").arg(options.size());
    procLabel->setText(text);
    procSelect->setOptions(options);
    procSelect->setValue(procId);
    refreshMain();
}

void ProcedureTemplateModal::Private::refreshMain()
{
    if (!mainButton)
        return;
    // These conditions mirror the guards in startExport and startImport, so change them together.
    // In other modes the button keeps the state it was built with.
    if (mode == Mode::ExportSetup)
        mainButton->setEnabled(!busy && !procId.isEmpty());
    else if (mode == Mode::ImportReview)
        mainButton->setEnabled(!busy && !procId.isEmpty() && !surgeonId.isEmpty());
}

void ProcedureTemplateModal::Private::showExport()
{
    auto *body = new QWidget;
    QVBoxLayout *col = startBody(body);
    // Runs while mainButton is still null. The refreshMain at the end of this method gives the
    // button its first state.
    cardSelects(col, body, true);
    col->addSpacing(4);
    col->addWidget(cardui::label(QStringLiteral("Exports steps, surgeon preferences, instruments, implants, and every image and "
                                                "document attached to this procedure — including X-ray markup. Video files are "
                                                "left out to keep the file a practical size."),
                                 QStringLiteral("color: {--text-muted}; font-size: 12px;"), body));
    setBody(body);
    mainButton = cardui::button(busy ? QStringLiteral("Exporting…") : QStringLiteral("⬆ Export JSON"), widgets::Base | widgets::Primary);
    QObject::connect(mainButton, &QPushButton::clicked, q, [this] { startExport(); });
    shell->setFooter({backTo(Mode::Choose), mainButton});
    refreshMain();
}

void ProcedureTemplateModal::Private::startExport()
{
    // Repeats the button's condition, so the method does not depend on how it was called.
    if (busy || procId.isEmpty())
        return;
    error.clear();
    busy = true;
    // Redraws with the selects disabled and "Exporting…" on the button. This must come before the
    // task, which starts running as soon as it is created.
    show();
    // The port takes an unset optional for no surgeon, while the dialog uses an empty string.
    const OptText surgeon = surgeonId.isEmpty() ? std::nullopt : OptText(surgeonId);
    // Captures copies and not this, since the work may go on after the modal has been destroyed
    // along with its window.
    auto work = [p = ports, proc = procId, surgeon]() { return p.exportTemplate(proc, surgeon); };
    runForTemplate<std::optional<TemplateExportOutcome>>(
        work, QStringLiteral("Export failed"), QPointer<ProcedureTemplateModal>(q),
        [this](std::optional<std::optional<TemplateExportOutcome>> out, QString failure) {
            busy = false;
            if (!failure.isEmpty()) {
                error = failure;
                show();
                return;
            }
            if (!out || !*out) { // the save dialog was cancelled: the dialog stays where it was
                show();
                return;
            }
            // Set before setMode, because showDone reads it while building the screen.
            doneLines = templateExportedText((*out)->files, (*out)->videosSkipped);
            setMode(Mode::ExportDone);
        });
}

void ProcedureTemplateModal::Private::showImportConfirm()
{
    auto *body = new QWidget;
    QVBoxLayout *col = startBody(body);
    col->addWidget(cardui::label(QStringLiteral("Select a procedure template JSON file to review before importing."),
                                 QStringLiteral("color: {--text-secondary};"), body));
    setBody(body);
    mainButton = cardui::button(busy ? QStringLiteral("Reading…") : QStringLiteral("⬇ Select File"), widgets::Base | widgets::Primary);
    // refreshMain ignores this mode, so the button's state is set right here. It depends on busy
    // alone, as nothing has to be chosen first.
    mainButton->setEnabled(!busy);
    QObject::connect(mainButton, &QPushButton::clicked, q, [this] { startRead(); });
    shell->setFooter({backTo(Mode::Choose), mainButton});
}

void ProcedureTemplateModal::Private::startRead()
{
    if (busy)
        return;
    error.clear();
    busy = true;
    // Shows "Reading…" before the file dialog and the reading begin.
    show();
    auto work = [p = ports]() { return p.openTemplate(); };
    runForTemplate<std::optional<ProcedureTemplateFile>>(
        work, QStringLiteral("Could not read file"), QPointer<ProcedureTemplateModal>(q),
        [this](std::optional<std::optional<ProcedureTemplateFile>> out, QString failure) {
            busy = false;
            if (!failure.isEmpty()) {
                error = failure;
                show();
                return;
            }
            if (!out || !*out) { // no file: nothing happens
                show();
                return;
            }
            // Stored before the switch, as showReview takes its summary from it. A failed or
            // cancelled read never gets here, so an earlier file stays.
            file = std::move(**out);
            setMode(Mode::ImportReview);
        });
}

void ProcedureTemplateModal::Private::showReview()
{
    auto *body = new QWidget;
    QVBoxLayout *col = startBody(body);
    // Guards the dereferences below. startImport checks for a file as well, so nothing can be
    // imported without one.
    if (file) {
        auto *contents = new QWidget;
        auto *lines = new QVBoxLayout(contents);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(4);
        lines->addWidget(cardui::label(QStringLiteral("File contents"),
                                       QStringLiteral("color: {--success-text-strong}; font-weight: 700; background: transparent;")));
        // The names come from the file and go into rich text, so they are escaped: "A<B" becomes
        // "A&lt;B" and shows as written, not as a tag. A file without a procedure name shows the
        // id.
        QString what = QStringLiteral("Procedure: <b>%1</b>").arg(plainOr(file->procedure_name, file->procedure_id).toHtmlEscaped());
        if (file->surgeon_name && !file->surgeon_name->isEmpty())
            what += QStringLiteral(" · Surgeon: <b>%1</b>").arg(file->surgeon_name->toHtmlEscaped());
        QLabel *whatLabel = cardui::label(QString(), QStringLiteral("color: {--success-text}; background: transparent;"));
        whatLabel->setTextFormat(Qt::RichText);
        whatLabel->setText(what);
        // Screen readers get the same line without its tags.
        whatLabel->setAccessibleName(QTextDocumentFragment::fromHtml(what).toPlainText());
        lines->addWidget(whatLabel);
        lines->addWidget(cardui::label(templateCountsText(*file), QStringLiteral("color: {--success-text}; background: transparent;")));
        col->addWidget(cardui::toneBox(QStringLiteral("success"), contents, body));
    }
    // The target starts from the dialog's own surgeon and procedure, not from those named in the
    // file, so a template can be applied to a different card.
    cardSelects(col, body, false);
    col->addWidget(cardui::label(QStringLiteral("Warning: existing steps and preferences for the selected surgeon will be replaced; "
                                                "instruments and implants are added to the case cart."),
                                 QStringLiteral("color: {--danger-text}; font-size: 12px;"), body));
    setBody(body);
    mainButton = cardui::button(busy ? QStringLiteral("Importing…") : QStringLiteral("⬇ Import"), widgets::Base | widgets::Primary);
    QObject::connect(mainButton, &QPushButton::clicked, q, [this] { startImport(); });
    // Goes back one step to choosing a file, not to the first screen.
    shell->setFooter({backTo(Mode::ImportConfirm), mainButton});
    refreshMain();
}

void ProcedureTemplateModal::Private::startImport()
{
    // An import needs a surgeon as well as a procedure, unlike an export.
    if (busy || !file || procId.isEmpty() || surgeonId.isEmpty())
        return;
    error.clear();
    busy = true;
    show();
    // Copies the file and does not move it: the redraw while importing still lists its contents,
    // and after a failure the user can try again without reading it anew.
    auto work = [p = ports, f = *file, proc = procId, surgeon = surgeonId]() { return p.importTemplate(f, proc, surgeon); };
    runForTemplate<TemplateImportOutcome>(work, QStringLiteral("Import failed"), QPointer<ProcedureTemplateModal>(q),
                                          [this](std::optional<TemplateImportOutcome> out, QString failure) {
                                              busy = false;
                                              // There is no cancelled case here, as the outcome is
                                              // not a nested optional. An empty value therefore
                                              // counts as a failure and gets a text of its own.
                                              if (!failure.isEmpty() || !out) {
                                                  error = failure.isEmpty() ? QStringLiteral("Import failed") : failure;
                                                  show();
                                                  return;
                                              }
                                              // Must be ready before setMode, for the same reason
                                              // as in startExport.
                                              doneLines = templateImportedText(*out);
                                              setMode(Mode::ImportDone);
                                          });
}

void ProcedureTemplateModal::Private::showDone(const QString &heading)
{
    // Shared by both final screens, which differ in heading and doneLines. There is no way back,
    // and Done can close because busy was cleared before the mode changed.
    auto *body = new QWidget;
    QVBoxLayout *col = startBody(body);
    col->addWidget(cardui::doneBody(heading, doneLines));
    setBody(body);
    QPushButton *done = cardui::button(QStringLiteral("Done"), widgets::Base | widgets::Primary);
    QObject::connect(done, &QPushButton::clicked, q, [this] { q->close(); });
    shell->setFooter({done});
}

ProcedureTemplateModal::ProcedureTemplateModal(QWidget *window, store::Store &store, ProcedureTemplatePorts ports, Mode initialMode,
                                               OptText procId, OptText surgeonId)
    : QObject(window), d(std::make_unique<Private>(this, window, store, std::move(ports)))
{
    const auto held = store.snapshot();
    // An id that was passed in wins over the store's selection, even an empty one: value_or falls
    // back only when the optional is unset. The surgeon follows the same rule.
    d->procId = procId.value_or(held->selectedProcId.value_or(QString()));
    d->surgeonId = surgeonId.value_or(held->activeSurgeonId.value_or(QString()));
    // A procedure outside the surgeon's specialties is not offered, so it is not chosen either.
    if (!d->procId.isEmpty() && !d->procedureFits(d->procId, d->specialtiesOf(d->surgeonId)))
        d->procId.clear();
    widgets::DialogShellProps props{kTemplateTitleId, QStringLiteral("Procedure Templates"),
                                    QStringLiteral("Import or export procedure template data as JSON"), [this] { close(); }};
    props.widthShare = 0.6;
    props.heightShare = 0.6;
    d->shell = new widgets::DialogShell(window, props);
    d->shell->setAccessibleName(QStringLiteral("Procedure Templates"));
    // Lets eventFilter see presses on the backdrop, which is the shell's area around the card.
    d->shell->installEventFilter(this);
    QToolButton *cross = cardui::cornerCross(d->shell->card());
    connect(cross, &QToolButton::clicked, this, [this] { close(); });
    // Only the two entry screens may be opened directly. The review needs a file and the final
    // screens need doneLines, so any other mode starts at Choose.
    d->mode = initialMode == Mode::ExportSetup || initialMode == Mode::ImportConfirm ? initialMode : Mode::Choose;
    // Calls show and not setMode, so the constructor emits no modeChanged.
    d->show();
}

// Takes the shell along when the modal is destroyed without close. After close the pointer is
// already null.
ProcedureTemplateModal::~ProcedureTemplateModal() { delete d->shell.data(); }

void ProcedureTemplateModal::close()
{
    // A request made during work is dropped, not postponed: the user has to close again once the
    // work has ended.
    if (d->busy)
        return;
    if (d->shell) {
        d->shell->removeEventFilter(this);
        // Hidden at once but deleted later, because close often runs inside a click of a button
        // that belongs to the shell.
        d->shell->hide();
        d->shell->deleteLater();
    }
    // Cleared now, so a refit still waiting in the event loop skips the shell and the destructor
    // does not delete it.
    d->shell = nullptr;
    emit closed();
    deleteLater();
}

ProcedureTemplateModal::Mode ProcedureTemplateModal::mode() const { return d->mode; }
bool ProcedureTemplateModal::busy() const { return d->busy; }
QString ProcedureTemplateModal::errorText() const { return d->error; }
widgets::DialogShell *ProcedureTemplateModal::frame() const { return d->shell; }
widgets::SearchableSelect *ProcedureTemplateModal::surgeonSelect() const { return d->surgeonSelect; }
widgets::SearchableSelect *ProcedureTemplateModal::procedureSelect() const { return d->procSelect; }

bool ProcedureTemplateModal::eventFilter(QObject *watched, QEvent *event)
{
    // A press on the backdrop (outside the card) closes the dialog.
    if (watched == d->shell && event->type() == QEvent::MouseButtonPress) {
        const auto *press = static_cast<QMouseEvent *>(event);
        // A press inside the card's rectangle falls through to normal handling.
        if (!d->shell->card()->geometry().contains(press->position().toPoint())) {
            // Deferred so that the shell is not hidden while it is still delivering this event.
            // With this as context, the call is dropped if the modal is destroyed first.
            QTimer::singleShot(0, this, [this] { close(); });
            return true;
        }
    }
    // Qt sends a LayoutRequest to a body when the size hints inside it change, for example once a
    // label has wrapped. The refit waits for the next turn of the event loop so that the body's
    // layout can settle first.
    if (event->type() == QEvent::LayoutRequest && watched->property("cardFileBody").isValid()) {
        QTimer::singleShot(0, this, [this] {
            // The dialog may have been closed between the event and this call.
            if (d->shell)
                d->shell->refit();
        });
    }
    return QObject::eventFilter(watched, event);
}

} // namespace bc::formats
