/*
 * Shows the dialog that copies chosen sections of another card into the open one, moving through
 * the steps select, sections, review, copying and done. The chosen surgeon and procedure lead to a
 * read of the source, the ticked sections to a list of conflicts, and the choices made for those
 * to a copy pass. When a pass ends, passDone either shows the report or goes round again for the
 * fields that need another try. The steps share the state in Private, and each step builds a new
 * body and footer from it. Answers that arrive later are checked against that state or the
 * dialog's existence before they touch it.
 */
#include "catalogue/ui/borrowTemplate.h"

#include "catalogue/ui/borrowPorts.h"
#include "core/error.h"
#include "core/log.h"
#include "core/requiredHooks.h"
#include "media/settingsMediaActions.h"
#include "shell/ui/screenRegistry.h"
#include "store/fillIndex.h"
#include "store/services.h"
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"
#include "widgets/themedStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::catalogue {

namespace {

constexpr char kBorrowTag[] = "borrow";
const QString kBorrowTitleId = QStringLiteral("borrow-template-title");

// looks is a set of bit flags, and the disabled colours are added only when the Primary bit is in
// it. The accessible name repeats the text, so screen readers and lookups by name find the button.
QPushButton *borrowButton(const QString &text, int looks)
{
    auto *b = new QPushButton(text);
    QString css = widgets::buttonStyle(looks);
    // A step that cannot go on yet shows it.
    if (looks & widgets::Primary)
        css += QStringLiteral("QPushButton:disabled { background: %1; border-color: %1; color: %2; }")
                   .arg(widgets::themeToken("--border"), widgets::themeToken("--text-muted"));
    b->setStyleSheet(css);
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Plain text format matters because names, card fields and notes are shown through here: a value
// such as "<b>x</b>" appears as typed instead of being read as markup. Word wrap makes the height
// depend on the width, which is why the frame has to fit a body again after it is shown.
QLabel *borrowLabel(const QString &text, const QString &style, QWidget *parent = nullptr)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (!style.isEmpty())
        widgets::setThemedStyle(l, QStringLiteral("QLabel { %1 }").arg(style));
    return l;
}

// A danger alert: the box drawn by a frame, so the wrapped text inside is measured without padding.
QFrame *borrowAlert(const QString &text, QWidget *parent)
{
    auto *box = new QFrame(parent);
    // The style below selects by this name, so the border and background apply to the frame and
    // not to the label inside it.
    box->setObjectName(QStringLiteral("borrowAlert"));
    widgets::setThemedStyle(box, QStringLiteral("#borrowAlert { background: {--danger-bg}; border: 1px solid {--danger-border};"
                                                " border-radius: 6px; }"));
    auto *row = new QVBoxLayout(box);
    row->setContentsMargins(10, 8, 10, 8);
    auto *l = borrowLabel(text, QStringLiteral("color: {--danger-text}; background: transparent; border: none;"), box);
    l->setAccessibleName(text);
    row->addWidget(l);
    return box;
}

// Used where surgeonName or procName can come back empty, which happens when nothing was chosen or
// the record is no longer in the store.
QString borrowNameOr(const QString &name, const QString &fallback) { return name.isEmpty() ? fallback : name; }

// Runs a pass and hands its outcome on while the dialog still exists.
QCoro::Task<void> runAndReport(BorrowPorts ports, BorrowRequest request, QPointer<BorrowTemplate> self,
                               std::function<void(BorrowOutcome)> done)
{
    // The task starts at once and may finish after the dialog is gone. done reaches into Private,
    // which dies with the dialog, so self is tested after the wait and before the call.
    QCoro::Task<BorrowOutcome> running = runBorrowPass(std::move(ports), std::move(request));
    BorrowOutcome out = co_await running;
    if (self)
        done(std::move(out));
}

} // namespace

// The dialog's state and step builders. It belongs to the BorrowTemplate in q, and lambdas that
// capture this are connected with q as their context, so Qt drops those connections when q is
// destroyed.
struct BorrowTemplate::Private {
    BorrowTemplate *q;
    QWidget *window;
    BorrowDeps deps;
    // Created with the window as parent, not q, so the destructor or close() has to remove it.
    QPointer<widgets::DialogShell> shell;
    // One of "select", "sections", "review", "copying", "done" or "closed". The read callback and
    // close() decide by it, so a new step must be set through setStep before its body is built.
    QString step;

    // The open card, as it was when the dialog opened.
    QString openProcId;
    // Fixed in build() and not followed afterwards, so the titles and the test for the open card
    // keep meaning the card the dialog was opened on.
    QString openSurgeonId;
    QString openSurgeonName;
    QString openProcName;

    // Source choice.
    QString surgeonId;
    // Both ids are empty until chosen and are kept when the user goes back, so showSelect can fill
    // the boxes again.
    QString procId;
    // These widgets belong to a step's body or footer; a QPointer turns null when its widget is
    // deleted along with them.
    QPointer<widgets::SearchableSelect> surgeonSelect;
    QPointer<widgets::SearchableSelect> procSelect;
    QPointer<QLabel> procLabel;
    QPointer<QPushButton> continueButton;

    // Sections.
    int readGeneration = 0;
    // Empty while nothing has been read. Together with loadError it gives three states: both empty
    // means loading, only loadError set means failed, and source set means loaded.
    std::optional<BorrowSource> source;
    QString loadError;
    // Keys of the ticked sections, held in the order of borrowSections() whatever order they were
    // ticked in.
    QStringList selected;
    QPointer<QPushButton> importButton;

    // Review and copy.
    QJsonObject baseline;
    // The fields under review, each with its card text and its borrowed text. importSelected fills
    // the list, and passDone replaces it when a further pass is needed.
    QList<BorrowConflict> conflicts;
    // Conflict key to "replace", "both" or "keep". A key without an entry is shown as "replace" in
    // the review.
    QHash<QString, QString> choices;
    std::optional<BorrowOutcome> carried; // the first pass, when a second is being chosen
    // The last pass's result. passDone sets it before showDone, which reads it without a test.
    std::optional<BorrowOutcome> outcome;

    Private(BorrowTemplate *owner, QWidget *w, BorrowDeps d) : q(owner), window(w), deps(std::move(d)) {}

    // Looks in the store as it is now, so a renamed surgeon shows the new name and a removed one
    // gives an empty string.
    QString surgeonName(const QString &id) const
    {
        for (const auto &s : *deps.store.get().surgeons)
            if (s->id == id)
                return s->name;
        return {};
    }
    QString procName(const QString &id) const
    {
        for (const auto &p : *deps.store.get().procedures)
            if (p->id == id)
                return p->name;
        return {};
    }
    QString sourceText() const
    {
        return borrowNameOr(surgeonName(surgeonId), QStringLiteral("—")) + QStringLiteral(" · ") +
               borrowNameOr(procName(procId), QStringLiteral("—"));
    }

    void build();
    // Shows a step's body; the frame fits it again once its labels know their wrapped height.
    void setBody(QWidget *body)
    {
        // The property is how eventFilter recognises a step's body. The mark and the filter are
        // set before the shell gets the body, so its first layout request is already seen.
        body->setProperty("borrowBody", true);
        body->installEventFilter(q);
        shell->setBody(body);
    }
    void setStep(const QString &next);
    QWidget *header(QVBoxLayout *col, QWidget *body);
    void showSelect();
    void refreshProcedures();
    void refreshContinue();
    void showSections();
    void renderSections();
    void startRead();
    void showLoaded(QWidget *body, QVBoxLayout *col);
    void importSelected();
    void showReview(bool again);
    void runPass(std::optional<QSet<QString>> retry);
    void passDone(BorrowOutcome out);
    void showCopying();
    void showDone();
};

void BorrowTemplate::Private::build()
{
    // With no card open the ids become empty strings, and the subtitle shows dashes in place of
    // the names.
    const auto held = deps.store.snapshot();
    openProcId = held->selectedProcId.value_or(QString());
    openSurgeonId = held->activeSurgeonId.value_or(QString());
    openSurgeonName = surgeonName(openSurgeonId);
    openProcName = procName(openProcId);
    shell = new widgets::DialogShell(
        window, {kBorrowTitleId, QStringLiteral("Borrow from Template"),
                 QStringLiteral("Into: ") + borrowNameOr(openSurgeonName, QStringLiteral("—")) + QStringLiteral(" · ") +
                     borrowNameOr(openProcName, QStringLiteral("—")),
                 [this] { q->close(); }, 640});
    shell->setAccessibleName(QStringLiteral("Borrow from Template"));
    // Lets eventFilter see presses on the shell itself, which is how a press on the backdrop
    // closes the dialog.
    shell->installEventFilter(q);
    showSelect();
}

void BorrowTemplate::Private::setStep(const QString &next)
{
    // Set before the signal, so a slot that asks step() gets the new step.
    step = next;
    emit q->stepChanged(next);
}

// The step marks and the close button, above every step's body.
QWidget *BorrowTemplate::Private::header(QVBoxLayout *col, QWidget *body)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    // Reads step, so callers run setStep first. Review and done also count as part of "2
    // Sections"; the copying step does without a header, as it cannot be closed.
    const bool first = step == QLatin1String("select");
    const QString on = QStringLiteral("color: {--accent-text}; font-weight: 700;");
    const QString off = QStringLiteral("color: {--text-muted};");
    row->addWidget(borrowLabel(QStringLiteral("1 Source"), first ? on : off, body));
    row->addWidget(borrowLabel(QStringLiteral("›"), off, body));
    row->addWidget(borrowLabel(QStringLiteral("2 Sections"), first ? off : on, body));
    row->addStretch(1);
    auto *x = new QToolButton(body);
    x->setText(QStringLiteral("✕"));
    x->setAccessibleName(QStringLiteral("Close"));
    x->setToolTip(QStringLiteral("Close"));
    x->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(x, QStringLiteral("QToolButton { color: {--text-muted}; background: transparent; border: none;"
                                              " font-size: 15px; padding: 2px 6px; border-radius: 4px; }"
                                              "QToolButton:hover { color: {--text-primary}; background: {--bg-hover}; }"));
    QObject::connect(x, &QToolButton::clicked, q, [this] { q->close(); });
    row->addWidget(x);
    col->addLayout(row);
    return x;
}

// ---- Step 1: the source --------------------------------------------------------------------------

void BorrowTemplate::Private::showSelect()
{
    setStep(QStringLiteral("select"));
    // Makes the answer of a read still under way stale. Clearing source and loadError as well
    // means that Continue reads again, even for the same surgeon and procedure.
    ++readGeneration;
    source.reset();
    loadError.clear();
    const auto held = deps.store.snapshot();
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    header(col, body);
    col->addWidget(borrowLabel(QStringLiteral("Choose the surgeon and procedure to borrow from."),
                         QStringLiteral("color: {--text-secondary};"), body));

    auto *surgeonRow = new QHBoxLayout;
    surgeonRow->setSpacing(6);
    surgeonRow->addWidget(borrowLabel(QStringLiteral("Surgeon"), QStringLiteral("color: {--text-primary}; font-weight: 600;"), body));
    if (held->surgeons->empty())
        surgeonRow->addWidget(borrowLabel(QStringLiteral("— no surgeons yet"), QStringLiteral("color: {--danger-text};"), body));
    surgeonRow->addStretch(1);
    col->addLayout(surgeonRow);
    surgeonSelect = new widgets::SearchableSelect(body);
    surgeonSelect->setAccessibleName(QStringLiteral("Surgeon"));
    surgeonSelect->setPlaceholder(QStringLiteral("— Select a surgeon —"));
    // Gives an empty string when the surgeon has no primary specialty or the store no longer holds
    // it; the label is then the bare name, without a dash.
    const auto specialtyName = [&held](const db::Surgeon &s) {
        if (s.primary_specialty_id)
            for (const auto &sp : *held->subspecialties)
                if (sp->id == *s.primary_specialty_id)
                    return sp->name;
        return QString();
    };
    const auto surgeonLabel = [&specialtyName](const db::Surgeon &s) {
        const QString specialty = specialtyName(s);
        return specialty.isEmpty() ? s.name : s.name + QStringLiteral(" — ") + specialty;
    };
    // Two passes over the same list put the open card's surgeon first and leave the others in the
    // store's order. With B open among A, B and C, the options read B, A, C.
    QList<widgets::SelectOption> surgeons;
    for (const auto &s : *held->surgeons)
        if (s->id == openSurgeonId)
            surgeons.append({s->id, surgeonLabel(*s) + QStringLiteral(" (this surgeon)")});
    for (const auto &s : *held->surgeons)
        if (s->id != openSurgeonId)
            surgeons.append({s->id, surgeonLabel(*s)});
    surgeonSelect->setOptions(surgeons);
    // Puts back the choice from an earlier visit to this step; on the first visit it is empty and
    // the placeholder shows.
    surgeonSelect->setValue(surgeonId);
    surgeonSelect->setOnChange([this](const QString &value) {
        surgeonId = value;
        // The open card itself is never a source.
        if (surgeonId == openSurgeonId && procId == openProcId)
            procId.clear();
        // The procedures on offer, their stars and the label all depend on the surgeon, so they
        // are built anew after every change.
        refreshProcedures();
    });
    col->addWidget(surgeonSelect);

    procLabel = borrowLabel(QString(), QStringLiteral("color: {--text-primary}; font-weight: 600;"), body);
    col->addWidget(procLabel);
    procSelect = new widgets::SearchableSelect(body);
    procSelect->setAccessibleName(QStringLiteral("Procedure"));
    procSelect->setOnChange([this](const QString &value) {
        procId = value;
        refreshContinue();
    });
    col->addWidget(procSelect);
    setBody(body);

    auto *cancel = borrowButton(QStringLiteral("Cancel"), widgets::Base | widgets::Link);
    continueButton = borrowButton(QStringLiteral("Continue →"), widgets::Base | widgets::Primary);
    QObject::connect(cancel, &QPushButton::clicked, q, [this] { q->close(); });
    QObject::connect(continueButton, &QPushButton::clicked, q, [this] { showSections(); });
    // The Continue button has to exist before refreshProcedures runs, because that call ends by
    // setting whether the button is enabled.
    shell->setFooter({cancel, continueButton});
    refreshProcedures();
    surgeonSelect->setFocus();
}

// Fills the procedure box for the chosen surgeon, with the procedures that surgeon has a card for
// first and starred. If the store lists A, B, C and D and the surgeon has cards for B and D, the
// box reads "B *", "D *", A, C. It also sets the label, placeholder and enabled state, so it runs
// once when the step is built and after each change of surgeon.
void BorrowTemplate::Private::refreshProcedures()
{
    const auto held = deps.store.snapshot();
    const bool chosen = !surgeonId.isEmpty();
    QList<widgets::SelectOption> filled;
    QList<widgets::SelectOption> others;
    if (chosen) {
        // When the selector gives no index, no procedure can be starred, and all of them land in
        // the second group in store order.
        const auto index = store::mergedFillIndexSelector()(*held);
        for (const auto &p : *held->procedures) {
            // Leaves out the open card itself. For another surgeon the same procedure stays on
            // offer, since that is a different card.
            if (surgeonId == openSurgeonId && p->id == openProcId)
                continue;
            if (index && store::surgeonHasCard(*index, p->id, surgeonId))
                filled.append({p->id, p->name + QStringLiteral(" *")});
            else
                others.append({p->id, p->name});
        }
    }
    QString text = QStringLiteral("Procedure");
    // The star is explained only when at least one procedure carries it.
    if (!filled.isEmpty())
        text += surgeonId == openSurgeonId ? QStringLiteral(" (* = has their preferences)")
                                           : QStringLiteral(" (* = has ") + surgeonName(surgeonId) +
                                                 QStringLiteral("'s preferences)");
    procLabel->setText(text);
    procSelect->setOptions(filled + others);
    // Comes after setOptions, so the value is set against the new list. procId survives a change
    // of surgeon, which keeps the same procedure chosen while surgeons are compared.
    procSelect->setValue(procId);
    procSelect->setPlaceholder(chosen ? QStringLiteral("— Select a procedure —") : QStringLiteral("— Select a surgeon first —"));
    procSelect->setEnabled(chosen);
    refreshContinue();
}

// Continue needs both ids and a source that differs from the open card in surgeon or procedure.
// The null test covers calls made while no button exists.
void BorrowTemplate::Private::refreshContinue()
{
    if (continueButton)
        continueButton->setEnabled(!surgeonId.isEmpty() && !procId.isEmpty() &&
                                   !(surgeonId == openSurgeonId && procId == openProcId));
}

// ---- Step 2: the sections ------------------------------------------------------------------------

void BorrowTemplate::Private::showSections()
{
    setStep(QStringLiteral("sections"));
    // Coming from the first step, both are empty and a read starts. Coming back from the review,
    // the source is still held, so the sections are drawn at once with their ticks kept.
    if (!source && loadError.isEmpty())
        startRead();
    else
        renderSections();
}

// Draws the loading text, the error or the sections, depending on source and loadError. It builds
// the whole body and footer each time, so startRead calls it once before the read and once when
// the answer is in.
void BorrowTemplate::Private::renderSections()
{
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    header(col, body);
    if (!source) {
        if (loadError.isEmpty()) {
            auto *loading = borrowLabel(QStringLiteral("Loading ") + surgeonName(surgeonId) + QStringLiteral(" · ") +
                                            procName(procId) + QStringLiteral("…"),
                                        QStringLiteral("color: {--text-secondary};"), body);
            loading->setAccessibleName(loading->text());
            col->addWidget(loading);
        } else {
            col->addWidget(borrowAlert(loadError, body));
        }
    } else {
        showLoaded(body, col);
    }
    setBody(body);

    auto *back = borrowButton(QStringLiteral("← Back"), widgets::Base | widgets::Ghost);
    auto *cancel = borrowButton(QStringLiteral("Cancel"), widgets::Base | widgets::Link);
    importButton = borrowButton(QStringLiteral("Import Selected →"), widgets::Base | widgets::Primary);
    // Stays disabled while loading, after a failed read and when nothing is ticked.
    importButton->setEnabled(source && !selected.isEmpty());
    QObject::connect(back, &QPushButton::clicked, q, [this] {
        // Drops what an earlier pass left, so its counters and warning cannot flow into a copy
        // from another source.
        carried.reset();
        showSelect();
    });
    QObject::connect(cancel, &QPushButton::clicked, q, [this] { q->close(); });
    QObject::connect(importButton, &QPushButton::clicked, q, [this] { importSelected(); });
    shell->setFooter({back, cancel, importButton});
}

void BorrowTemplate::Private::startRead()
{
    // Each read gets its own number. On a first visit showSelect raises it to 1 and this read
    // takes 2; going back raises it to 3, so the answer to 2 is dropped when it comes.
    const int generation = ++readGeneration;
    // Copied, so the error text names the source that was asked for and not whatever is chosen
    // when the answer arrives.
    const QString s = surgeonId;
    const QString p = procId;
    // Drawn before the read is started, so an answer that comes at once is not painted over by the
    // loading text.
    renderSections(); // the loading text
    deps.readSource(q, p, s, [this, generation, s, p](BorrowSourceRead read) {
        // The step is tested too: a closed dialog has the step "closed", and its answer must not
        // build widgets on a shell that is gone.
        if (generation != readGeneration || step != QLatin1String("sections"))
            return;
        if (!read.source) {
            // The reason goes to the log only; the user gets a plain sentence with the names.
            log::warn(kBorrowTag, QStringLiteral("[BorrowTemplate] could not read the source: %1").arg(read.error));
            loadError = borrowNameOr(surgeonName(s), QStringLiteral("This surgeon")) + QStringLiteral(" · ") +
                        borrowNameOr(procName(p), QStringLiteral("this procedure")) +
                        QStringLiteral(" could not be loaded. Check your connection and try again.");
        } else {
            source = std::move(read.source);
            // A fresh source starts with every section that has data ticked, so the usual action
            // is to untick what is not wanted.
            selected.clear();
            for (const auto &section : borrowSections())
                if (sectionHasData(section.key, *source))
                    selected << section.key;
        }
        renderSections();
    });
}

// Expects source to be set. Sections without data are listed too, but greyed, unticked and
// disabled, so the user sees that the source was looked at and holds nothing there.
void BorrowTemplate::Private::showLoaded(QWidget *body, QVBoxLayout *col)
{
    col->addWidget(borrowLabel(QStringLiteral("Source"), QStringLiteral("color: {--text-muted}; font-size: 12px; font-weight: 600;"), body));
    col->addWidget(borrowLabel(sourceText(), QStringLiteral("color: {--text-primary}; font-weight: 600;"), body));
    col->addWidget(borrowLabel(QStringLiteral("Select which sections to copy into ") + borrowNameOr(openSurgeonName, QStringLiteral("—")) +
                             QStringLiteral(" · ") + borrowNameOr(openProcName, QStringLiteral("—")) + QStringLiteral(":"),
                         QStringLiteral("color: {--text-secondary};"), body));
    for (const auto &section : borrowSections()) {
        const bool has = sectionHasData(section.key, *source);
        auto *card = new QFrame(body);
        card->setObjectName(QStringLiteral("borrowSection"));
        widgets::setThemedStyle(card, has ? QStringLiteral("#borrowSection { background: {--bg-white}; border: 1px solid {--border};"
                                                           " border-radius: 8px; }"
                                                           "#borrowSection:hover { background: {--bg-hover}; }")
                                          : QStringLiteral("#borrowSection { background: {--bg-page}; border: 1px solid {--border-light};"
                                                           " border-radius: 8px; }"));
        auto *cardCol = new QVBoxLayout(card);
        cardCol->setContentsMargins(10, 8, 10, 8);
        cardCol->setSpacing(2);
        // The label wraps beside the check mark, so a long one never widens the dialog.
        auto *titleRow = new QHBoxLayout;
        titleRow->setSpacing(6);
        auto *check = new QCheckBox(card);
        check->setAccessibleName(section.label);
        check->setEnabled(has);
        // Set before the handler below is connected, so restoring the ticks does not run it.
        check->setChecked(has && selected.contains(section.key));
        titleRow->addWidget(check, 0, Qt::AlignTop);
        auto *title = borrowLabel(section.label, has ? QStringLiteral("color: {--text-primary}; font-weight: 600;")
                                                     : QStringLiteral("color: {--text-muted};"),
                                  card);
        // Lets the press through to the card, whose event filter toggles the check mark.
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        titleRow->addWidget(title, 1);
        cardCol->addLayout(titleRow);
        auto *preview = borrowLabel(has ? sectionPreview(section.key, *source) : QStringLiteral("No data for this section"),
                              has ? QStringLiteral("color: {--text-secondary}; font-size: 12px;")
                                  : QStringLiteral("color: {--text-muted}; font-size: 12px; font-style: italic;"),
                              card);
        preview->setContentsMargins(24, 0, 0, 0);
        cardCol->addWidget(preview);
        // A copy for the handler, which runs long after this loop has ended.
        const QString key = section.key;
        QObject::connect(check, &QCheckBox::toggled, q, [this, key](bool on) {
            // Removing the key first serves both directions: unticking ends here, and ticking
            // cannot leave a duplicate. With sections A, B and C and A and C ticked, ticking B
            // rebuilds the list as A, B, C and not A, C, B.
            selected.removeAll(key);
            if (on) {
                // Kept in the sections' order.
                QStringList ordered;
                for (const auto &s : borrowSections())
                    if (s.key == key || selected.contains(s.key))
                        ordered << s.key;
                selected = ordered;
            }
            // Unticking the last section disables the import, and ticking one enables it again.
            if (importButton)
                importButton->setEnabled(!selected.isEmpty());
        });
        if (has) {
            card->setCursor(Qt::PointingHandCursor);
            // eventFilter finds the check box through this property. A card without data gets
            // neither the property nor the filter, so pressing it does nothing.
            card->setProperty("borrowCheck", QVariant::fromValue<QObject *>(check));
            card->installEventFilter(q);
            preview->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        col->addWidget(card);
    }
}

// ---- Review --------------------------------------------------------------------------------------

void BorrowTemplate::Private::importSelected()
{
    if (!source || selected.isEmpty())
        return;
    // An import from the sections step is a first pass, so nothing of an earlier one may be
    // carried into it.
    carried.reset();
    // The card as it is at this moment. The conflicts are listed against it and runPass hands the
    // same object to the engine, so both work from what the user was shown.
    baseline = borrowCardFields(deps.store.get());
    conflicts = listConflicts(selected, baseline, source->override);
    choices.clear();
    // Nothing on the card would be replaced, so there is nothing to ask and the copy starts
    // straight away.
    if (conflicts.isEmpty()) {
        runPass(std::nullopt);
        return;
    }
    showReview(false);
}

// Shows one block per conflict with both texts and two choices. again is true when passDone found
// fields that changed during a pass; it changes the wording only, while the Import button looks at
// carried to see which kind of pass to run.
void BorrowTemplate::Private::showReview(bool again)
{
    setStep(QStringLiteral("review"));
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    header(col, body);
    col->addWidget(borrowLabel(again ? QStringLiteral("This card changed while borrowing")
                               : QStringLiteral("This card already has some of this"),
                         QStringLiteral("color: {--text-primary}; font-size: 15px; font-weight: 700;"), body));
    col->addWidget(borrowLabel(again ? QStringLiteral("These were edited on another device while borrowing. Nothing was written over "
                                                "them. Choose again.")
                               : QStringLiteral("Borrowing replaces what is on this card. Choose what to do with each one."),
                         QStringLiteral("color: {--text-secondary};"), body));

    // Per conflict: its choice buttons, kept so "… all" can update them.
    auto refresh = std::make_shared<std::vector<std::function<void()>>>();
    if (conflicts.size() > 1) {
        auto *allRow = new QHBoxLayout;
        allRow->setSpacing(8);
        auto *replaceAll = borrowButton(QStringLiteral("Replace all"), widgets::Base | widgets::Ghost);
        QObject::connect(replaceAll, &QPushButton::clicked, q, [this, refresh] {
            for (const auto &c : conflicts)
                choices.insert(c.key, QStringLiteral("replace"));
            for (const auto &f : *refresh)
                f();
        });
        allRow->addWidget(replaceAll);
        bool anyBoth = false;
        // The button for keeping both is offered if at least one conflict allows it.
        for (const auto &c : conflicts)
            anyBoth |= c.canKeepBoth;
        if (anyBoth) {
            auto *bothAll = borrowButton(QStringLiteral("Keep both on all"), widgets::Base | widgets::Ghost);
            QObject::connect(bothAll, &QPushButton::clicked, q, [this, refresh] {
                // Conflicts that cannot keep both are left at the choice they already had.
                for (const auto &c : conflicts)
                    if (c.canKeepBoth)
                        choices.insert(c.key, QStringLiteral("both"));
                for (const auto &f : *refresh)
                    f();
            });
            allRow->addWidget(bothAll);
        }
        allRow->addStretch(1);
        col->addLayout(allRow);
    }
    for (const auto &c : conflicts) {
        auto *card = new QFrame(body);
        card->setObjectName(QStringLiteral("borrowConflict"));
        widgets::setThemedStyle(card, QStringLiteral("#borrowConflict { background: {--bg-white}; border: 1px solid {--border};"
                                                     " border-radius: 8px; }"));
        auto *cardCol = new QVBoxLayout(card);
        cardCol->setContentsMargins(12, 10, 12, 10);
        cardCol->setSpacing(4);
        cardCol->addWidget(borrowLabel(c.label, QStringLiteral("color: {--text-primary}; font-weight: 700;"), card));
        cardCol->addWidget(borrowLabel(QStringLiteral("On this card:"), QStringLiteral("color: {--text-muted}; font-size: 12px;"), card));
        cardCol->addWidget(borrowLabel(cutText(c.current.trimmed(), 160), QStringLiteral("color: {--text-secondary};"), card));
        cardCol->addWidget(borrowLabel(QStringLiteral("Borrowed:"), QStringLiteral("color: {--text-muted}; font-size: 12px;"), card));
        cardCol->addWidget(borrowLabel(cutText(c.incoming.trimmed(), 160), QStringLiteral("color: {--text-secondary};"), card));
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        // Copied because the handlers outlive the loop, and conflicts is replaced when another
        // review follows.
        const QString key = c.key;
        // Two choices per conflict: Replace, and either Keep both or, where the two cannot stand
        // together, keeping the card's own.
        const QList<QPair<QString, QString>> options = {
            {QStringLiteral("replace"), QStringLiteral("Replace")},
            c.canKeepBoth ? QPair<QString, QString>{QStringLiteral("both"), QStringLiteral("Keep both")}
                          : QPair<QString, QString>{QStringLiteral("keep"), QStringLiteral("Keep this card's")}};
        QList<QPointer<QPushButton>> buttons;
        for (const auto &[value, text] : options) {
            auto *b = new QPushButton(text, card);
            b->setAccessibleName(c.label + QStringLiteral(": ") + text);
            b->setCheckable(true);
            b->setCursor(Qt::PointingHandCursor);
            widgets::setThemedStyle(b, QStringLiteral("QPushButton { padding: 6px 12px; border-radius: 6px; font-weight: 600;"
                                                      " color: {--text-secondary}; background: transparent; border: 1px solid {--border}; }"
                                                      "QPushButton:checked { color: {--accent-text}; background: {--accent-light};"
                                                      " border-color: {--accent-border}; }"
                                                      "QPushButton:hover { background: {--bg-hover}; }"));
            b->setProperty("borrowChoice", value);
            // A click on a checkable button flips it before this runs, so pressing the chosen one
            // would switch it off. Running refresh afterwards sets every button from choices
            // again, which also clears the other button of the pair.
            QObject::connect(b, &QPushButton::clicked, q, [this, key, value, refresh] {
                choices.insert(key, value);
                for (const auto &f : *refresh)
                    f();
            });
            row->addWidget(b);
            buttons << b;
        }
        row->addStretch(1);
        cardCol->addLayout(row);
        // Captures the buttons but not refresh; holding refresh here would make the shared vector
        // keep itself alive.
        refresh->push_back([this, key, buttons] {
            // With no stored choice the Replace button is shown as pressed.
            const QString chosen = choices.value(key, QStringLiteral("replace"));
            for (const auto &b : buttons)
                if (b)
                    b->setChecked(b->property("borrowChoice").toString() == chosen);
        });
        col->addWidget(card);
    }
    // The buttons start unchecked, so this first run shows the choices held so far.
    for (const auto &f : *refresh)
        f();
    setBody(body);

    auto *back = borrowButton(QStringLiteral("← Back"), widgets::Base | widgets::Ghost);
    auto *cancel = borrowButton(QStringLiteral("Cancel"), widgets::Base | widgets::Link);
    auto *go = borrowButton(QStringLiteral("Import →"), widgets::Base | widgets::Primary);
    QObject::connect(back, &QPushButton::clicked, q, [this] {
        // Going back to the sections gives up the second pass; the next import starts as a first
        // one.
        carried.reset();
        showSections();
    });
    QObject::connect(cancel, &QPushButton::clicked, q, [this] { q->close(); });
    QObject::connect(go, &QPushButton::clicked, q, [this] {
        // carried is set only between a pass that needs a retry and its follow-up, so it tells the
        // two kinds of pass apart.
        if (carried)
            runPass(carried->retry);
        else
            runPass(std::nullopt);
    });
    shell->setFooter({back, cancel, go});
}

// ---- The copy and the report ---------------------------------------------------------------------

void BorrowTemplate::Private::runPass(std::optional<QSet<QString>> retry)
{
    // The request takes copies, so source, baseline and choices stay here for a further pass and
    // may change without touching the one under way.
    BorrowRequest request;
    request.source = *source;
    request.sections = selected;
    request.baseline = baseline;
    request.choices = choices;
    // Empty for a first pass; a follow-up names the fields left over from the pass before.
    request.retry = std::move(retry);
    // The follow-up starts from the first pass's counters, so the report at the end covers both.
    if (carried)
        request.counters = carried->counters;
    // Comes before the start, because a pass that finishes without waiting calls passDone at once
    // and its screen must be the last one drawn.
    showCopying();
    runAndReport(deps.ports, std::move(request), QPointer<BorrowTemplate>(q), [this](BorrowOutcome out) { passDone(std::move(out)); });
}

// Decides what follows a pass. If it was not stopped and left fields to retry, they are compared
// with the card again and either shown for review or, when nothing clashes any more, copied
// without asking. Otherwise the outcome is reported. A stopped pass goes to the report even when
// it has fields left to retry.
void BorrowTemplate::Private::passDone(BorrowOutcome out)
{
    if (!out.stopped && !out.retry.isEmpty()) {
        // Offered again against the card as it is now, with the counters carried.
        baseline = borrowCardFields(deps.store.get());
        conflicts = listConflicts(selected, baseline, source->override, out.retry);
        // The earlier answer was given for a text that has since changed, so it is forgotten;
        // choices for other fields stay.
        for (const auto &c : conflicts)
            choices.remove(c.key);
        // Moved only after out.retry was used above. runPass and the Import button read the retry
        // set and the counters from here.
        carried = std::move(out);
        if (conflicts.isEmpty()) {
            runPass(carried->retry);
            return;
        }
        showReview(true);
        return;
    }
    // A media warning from the earlier pass would be lost with it, so it is kept unless this pass
    // brought its own.
    if (carried && out.mediaWarning.isEmpty())
        out.mediaWarning = carried->mediaWarning;
    carried.reset();
    outcome = std::move(out);
    showDone();
}

// This step has no header and an empty footer, so it offers nothing to press, and close() refuses
// while it is shown. The pass therefore ends in passDone with the dialog still open, unless the
// window itself goes away.
void BorrowTemplate::Private::showCopying()
{
    setStep(QStringLiteral("copying"));
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 24, 0, 24);
    auto *text = borrowLabel(QStringLiteral("Applying preferences…"), QStringLiteral("color: {--text-secondary}; font-size: 14px;"), body);
    text->setAlignment(Qt::AlignCenter);
    text->setAccessibleName(text->text());
    col->addWidget(text);
    setBody(body);
    shell->setFooter({});
}

// Shows the report that borrowReport makes of the outcome: the title with its mark, then the
// imported summary, the alert and the notes, the summary and alert being left out when empty.
void BorrowTemplate::Private::showDone()
{
    setStep(QStringLiteral("done"));
    const BorrowReport report = borrowReport(*outcome);
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    header(col, body);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto *mark = borrowLabel(report.success ? QStringLiteral("✓") : QStringLiteral("✕"),
                       report.success ? QStringLiteral("color: {--success-text}; background: {--success-bg};"
                                                       " border: 1px solid {--success-border}; border-radius: 14px;"
                                                       " font-size: 15px; font-weight: 700;")
                                      : QStringLiteral("color: {--danger-text}; background: {--danger-bg};"
                                                       " border: 1px solid {--danger-border}; border-radius: 14px;"
                                                       " font-size: 15px; font-weight: 700;"),
                       body);
    // borrowLabel turns wrapping on, which a single mark in a fixed box does not need. The box is
    // 28 by 28, so the style's radius of 14 makes it a circle.
    mark->setWordWrap(false);
    mark->setFixedSize(28, 28);
    mark->setAlignment(Qt::AlignCenter);
    mark->setAccessibleName(report.success ? QStringLiteral("Copied") : QStringLiteral("Not copied"));
    titleRow->addWidget(mark);
    auto *title = borrowLabel(report.title, QStringLiteral("color: {--text-primary}; font-size: 16px; font-weight: 700;"), body);
    title->setAccessibleName(report.title);
    titleRow->addWidget(title, 1);
    col->addLayout(titleRow);
    col->addWidget(borrowLabel(QStringLiteral("From ") + sourceText(), QStringLiteral("color: {--text-secondary};"), body));
    if (!report.imported.isEmpty()) {
        auto *imported = borrowLabel(report.imported, QStringLiteral("color: {--text-primary};"), body);
        imported->setAccessibleName(report.imported);
        col->addWidget(imported);
    }
    if (!report.alert.isEmpty())
        col->addWidget(borrowAlert(report.alert, body));
    for (const QString &note : report.notes)
        col->addWidget(borrowLabel(note, QStringLiteral("color: {--text-secondary}; font-size: 12.5px;"), body));
    setBody(body);
    auto *done = borrowButton(QStringLiteral("Done"), widgets::Base | widgets::Primary);
    QObject::connect(done, &QPushButton::clicked, q, [this] { q->close(); });
    shell->setFooter({done});
    // Takes the focus so the keyboard can close the dialog without tabbing to the button.
    done->setFocus();
}

// ---- The dialog ----------------------------------------------------------------------------------

BorrowTemplate::BorrowTemplate(QWidget *window, BorrowDeps deps)
    : QObject(window), d(std::make_unique<Private>(this, window, std::move(deps)))
{
    // Checked before build(), so no widget exists yet if a required callback is missing.
    requireHooks("BorrowPorts", d->deps.ports.missingRequired());
    d->build();
}

// The shell is a child of the window and would otherwise outlive this object. After close() the
// pointer is null and the delete does nothing.
BorrowTemplate::~BorrowTemplate() { delete d->shell.data(); }

void BorrowTemplate::close()
{
    // A copy is under way and its report is still to come, so closing waits until passDone has
    // moved to another step.
    if (d->step == QLatin1String("copying"))
        return;
    // Makes a read still under way stale, as going back does.
    ++d->readGeneration;
    if (d->shell) {
        d->shell->removeEventFilter(this);
        d->shell->hide();
        // Deleted later because close() is often called from a click on one of the shell's own
        // buttons, which must not vanish inside its handler.
        d->shell->deleteLater();
    }
    // Cleared at once, so the destructor does not delete the shell a second time and a pending
    // refit finds nothing to do.
    d->shell = nullptr;
    d->step = QStringLiteral("closed");
    emit closed();
    deleteLater();
}

QString BorrowTemplate::step() const { return d->step; }
// Null once the dialog has closed.
widgets::DialogShell *BorrowTemplate::frame() const { return d->shell; }
widgets::SearchableSelect *BorrowTemplate::surgeonSelect() const { return d->surgeonSelect; }
widgets::SearchableSelect *BorrowTemplate::procedureSelect() const { return d->procSelect; }

// Serves three kinds of watched widgets: the shell for presses on the backdrop, a step's body for
// layout requests, and section cards for releases. The last two are told by the properties set in
// setBody and showLoaded.
bool BorrowTemplate::eventFilter(QObject *watched, QEvent *event)
{
    // A press on the backdrop (outside the card) closes the dialog.
    if (watched == d->shell && event->type() == QEvent::MouseButtonPress) {
        const auto *press = static_cast<QMouseEvent *>(event);
        // The card's geometry and the press position are both in the shell's coordinates, so they
        // can be compared directly.
        if (!d->shell->card()->geometry().contains(press->position().toPoint())) {
            // Put off until the event has been handled, because close() takes apart the very
            // widget that is receiving it.
            QTimer::singleShot(0, this, [this] { close(); });
            return true;
        }
    }
    // The frame fits a step's body again whenever its layout settles (wrapped labels know their height
    // only once shown).
    if (event->type() == QEvent::LayoutRequest && watched->property("borrowBody").isValid()) {
        // Runs after the current layout pass; by then the dialog may have closed, hence the test
        // of the shell.
        QTimer::singleShot(0, this, [this] {
            if (d->shell)
                d->shell->refit();
        });
    }
    // A press anywhere on a section card toggles it.
    if (event->type() == QEvent::MouseButtonRelease && watched->property("borrowCheck").isValid()) {
        // A click on the check box itself is handled by the box, so this covers the rest of the
        // card. Toggling fires the handler from showLoaded, which updates selected and the import
        // button.
        if (auto *check = qobject_cast<QCheckBox *>(watched->property("borrowCheck").value<QObject *>());
            check && check->isEnabled()) {
            check->toggle();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// The factory keeps a reference to media, which must live as long as the dialog can be opened.
void registerBorrowTemplate(shell::ScreenRegistry &screens, media::SettingsMediaActions &media)
{
    screens.addDialog(QString::fromLatin1(shell::dialogIds::borrowTemplate),
                      [&media](const shell::ScreenContext &c, const shell::DialogRequest &) {
                          // Without a window there is nothing to place the dialog on, so the
                          // request is ignored.
                          if (!c.window)
                              return;
                          store::StoreServices &s = c.services;
                          // Not held by anyone here: the window is its parent, and close() ends
                          // with deleteLater.
                          new BorrowTemplate(c.window->window(),
                                             BorrowDeps{s.store, programBorrowPorts(s.store, s.save, s.list, media),
                                                        [](QObject *receiver, QString procId, QString surgeonId,
                                                           std::function<void(BorrowSourceRead)> done) {
                                                            // receiver is the dialog, handed on so that the read
                                                            // knows on whose behalf it answers.
                                                            readBorrowSource(receiver, procId, surgeonId, std::move(done));
                                                        }});
                      });
}

} // namespace bc::catalogue
