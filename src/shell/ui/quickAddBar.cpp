/*
 * Adds a specialty, surgeon or procedure from a row of pills with one small form below. d_->form
 * says which form is open; open, pressPill and cancel change it, then call showForm, which brings
 * the pages, pills, hint and application-wide event filter into line. submit hands the values to
 * the structure actions and goes through cancel only on success, so a failure keeps what was
 * typed. A store binding refills the specialty lists, and chosenSpecialty carries the procedure
 * form's choice across refills. Bars join a shared list in showEvent and leave it when hidden or
 * destroyed; openQuickAdd walks that list.
 */
#include "shell/ui/quickAddBar.h"

#include "core/error.h"
#include "core/log.h"
#include "shell/ui/sidebarParts.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace bc::shell {

namespace {

// The bars shown now, which openQuickAdd reaches.
std::vector<QPointer<QuickAddBar>> &shownBars()
{
    static std::vector<QPointer<QuickAddBar>> bars;
    return bars;
}

void forgetBar(QuickAddBar *bar)
{
    auto &bars = shownBars();
    // Entries whose bar has been deleted are swept out in the same pass, so the list does not
    // gather null pointers.
    bars.erase(std::remove_if(bars.begin(), bars.end(), [bar](const QPointer<QuickAddBar> &b) { return !b || b == bar; }),
               bars.end());
}

// Whether w is the bar or lies in it, a popup of one of its lists included.
bool insideBar(const QWidget *bar, const QWidget *w)
{
    // parentWidget() crosses window borders, so the drop-down list of a combo box, a window of its
    // own, still leads back to the bar. QWidget::isAncestorOf stops at the window and would miss
    // it.
    for (; w; w = w->parentWidget())
        if (w == bar)
            return true;
    return false;
}

// The rules find their widgets by object name and by the quickAddPill property, so a name changed
// in the constructor must change here too or the widget loses its look.
const QString kBarStyle = QStringLiteral(
    "QWidget#quickAddBar { background: {--bg-page}; border-bottom: 1px solid {--border-light}; }"
    "QPushButton[quickAddPill=\"true\"] { font-size: 12px; font-weight: 600; padding: 5px 14px; border-radius: 12px;"
    " border: 1px solid {--border}; background: {--bg-white}; color: {--text-secondary}; }"
    "QPushButton[quickAddPill=\"true\"]:hover { border-color: {--accent-border}; color: {--accent-text}; }"
    "QPushButton[quickAddPill=\"true\"]:checked { border-color: {--accent}; background: {--accent-light}; color: {--accent-text}; }"
    "QFrame#quickAddForm { background: {--bg-white}; border: 1px solid {--border}; border-radius: 10px; }"
    "QLabel#quickAddHint { color: {--warn-text}; font-size: 12px; }"
    "QLabel#quickAddError { color: {--danger-text}; font-size: 12px; }"
    "QLabel#quickAddLabel, QLabel#panelLabel { color: {--text-secondary}; font-size: 11px; font-weight: 600; }"
    "QFrame#cptBox { background: {--bg-page}; border: 1px solid {--border-light}; border-radius: 6px; }"
    "QScrollArea#cptScroll, QWidget#cptRows { background: transparent; }"
    "QLabel#cptLabel { color: {--text-primary}; font-size: 12px; }"
    "QPushButton#quickAddSubmit { background: {--accent}; color: white; border-color: {--accent}; padding: 5px 14px; }"
    "QPushButton#quickAddSubmit:hover { background: {--accent-hover}; border-color: {--accent-hover}; }"
    "QPushButton#quickAddCancel { padding: 5px 14px; }");

// What differs between the forms. pill and hint double as the pill's accessible name and
// description; boxName is the accessible name of the line edit, whose placeholder is not a label.
struct QuickAddFormText {
    QuickAddForm form;
    QString pill;
    QString hint;
    QString placeholder;
    QString boxName;
};

// The order here is the order of the pills on screen. Lookups go through formSlot, not through the
// position in this table.
const std::array<QuickAddFormText, 3> kQuickAddForms = {{
    {QuickAddForm::Specialty, QStringLiteral("+ Specialty"), QStringLiteral("Add a specialty"),
     QStringLiteral("Specialty name..."), QStringLiteral("Specialty name")},
    {QuickAddForm::Surgeon, QStringLiteral("+ Surgeon"), QStringLiteral("Add a surgeon"), QStringLiteral("Dr. Name..."),
     QStringLiteral("Surgeon name")},
    {QuickAddForm::Procedure, QStringLiteral("+ Procedure"), QStringLiteral("Add a procedure"),
     QStringLiteral("Procedure name..."), QStringLiteral("Procedure name")},
}};

// Index of a form in the pills, pages and boxes arrays. It needs the three forms to have the
// values 1 to 3, giving 0 to 2; None has no slot, so callers rule it out first.
size_t formSlot(QuickAddForm form) { return size_t(form) - 1; }

} // namespace

void openQuickAdd(QuickAddForm kind)
{
    if (kind == QuickAddForm::None)
        return;
    const std::vector<QPointer<QuickAddBar>> bars = shownBars(); // opening may change the list
    // A bar deleted while an earlier one opens reads as null in the copied list and is passed
    // over.
    for (const QPointer<QuickAddBar> &bar : bars)
        if (bar)
            bar->open(kind);
}

void openQuickAdd(const QString &kind) { openQuickAdd(quickAddFormNamed(kind)); }

struct QuickAddBar::Private {
    Private(QuickAddGroups g, CptSource c) : groups(g), cpt(std::move(c)) {}
    // Holds references, so the store and the structure actions must outlive the bar.
    QuickAddGroups groups;
    // May be empty; the procedure form then offers no codes.
    CptSource cpt;
    QuickAddForm form = QuickAddForm::None;
    // Set while the specialty form stands in for a procedure that was asked for; submit reads it
    // to decide whether to go on to the procedure form.
    bool procedureFirst = false;
    QString chosenSpecialty; // the procedure form's choice, kept while it exists
    // Whether the event filter is on qApp now, so that showForm and the destructor add and remove
    // it in step.
    bool filtering = false;

    // These three arrays are indexed by formSlot. The widgets belong to their Qt parents, not to
    // this struct.
    std::array<QPushButton *, 3> pills{};
    std::array<QWidget *, 3> pages{};
    std::array<QLineEdit *, 3> boxes{};
    QFrame *frame = nullptr;
    QLabel *hint = nullptr;
    QLabel *error = nullptr;
    QComboBox *surgeonSpecialty = nullptr;
    QComboBox *procedureSpecialty = nullptr;
    CptChecklist *cptList = nullptr;
};

// Builds all three pages at once and leaves them hidden; opening a form later just changes what is
// visible, which is why typed text survives closing by the pill. The store binding comes last
// because its callback writes to both combo boxes.
QuickAddBar::QuickAddBar(QuickAddGroups groups, CptSource cpt, QWidget *parent)
    : QWidget(parent), d_(std::make_unique<Private>(groups, std::move(cpt)))
{
    setObjectName(QStringLiteral("quickAddBar"));
    setAccessibleName(QStringLiteral("Quick add"));
    // Without this attribute a QWidget subclass does not paint the background its style sheet
    // gives it.
    setAttribute(Qt::WA_StyledBackground, true);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(20, 8, 20, 8);
    col->setSpacing(8);

    auto *pills = new QHBoxLayout;
    pills->setSpacing(8);
    for (const QuickAddFormText &t : kQuickAddForms) {
        auto *pill = new QPushButton(t.pill, this);
        pill->setProperty("quickAddPill", true);
        pill->setCheckable(true);
        pill->setCursor(Qt::PointingHandCursor);
        // Keeps Enter from pressing a pill if the bar ever sits in a dialog.
        pill->setAutoDefault(false);
        pill->setToolTip(t.hint);
        pill->setAccessibleName(t.pill);
        pill->setAccessibleDescription(t.hint);
        const QuickAddForm form = t.form;
        // A click or a screen reader's toggle; the bar sets the checked state itself (showForm).
        connect(pill, &QPushButton::toggled, this, [this, form] { pressPill(form); });
        d_->pills[formSlot(t.form)] = pill;
        pills->addWidget(pill);
    }
    pills->addStretch();
    col->addLayout(pills);

    d_->frame = new QFrame(this);
    d_->frame->setObjectName(QStringLiteral("quickAddForm"));
    // Wide enough for a procedure name and its matched codes on one line each; a left-aligned frame
    // would otherwise shrink to its line edit's small size.
    d_->frame->setMinimumWidth(420);
    d_->frame->setMaximumWidth(460);
    auto *form = new QVBoxLayout(d_->frame);
    form->setContentsMargins(12, 10, 12, 10);
    form->setSpacing(8);
    d_->hint = new QLabel(kProcedureFirstHint, d_->frame);
    d_->hint->setObjectName(QStringLiteral("quickAddHint"));
    d_->hint->setWordWrap(true);
    form->addWidget(d_->hint);

    for (const QuickAddFormText &t : kQuickAddForms) {
        auto *page = new QWidget(d_->frame);
        auto *l = new QVBoxLayout(page);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        auto *box = new QLineEdit(page);
        box->setPlaceholderText(t.placeholder);
        box->setAccessibleName(t.boxName);
        connect(box, &QLineEdit::returnPressed, this, &QuickAddBar::submit);
        // textEdited fires for the user's typing and not for clear() or setText(), so an old error
        // goes away as soon as the name is corrected.
        connect(box, &QLineEdit::textEdited, this, [this] {
            d_->error->clear();
            d_->error->hide();
        });
        l->addWidget(box);
        d_->boxes[formSlot(t.form)] = box;
        d_->pages[formSlot(t.form)] = page;
        form->addWidget(page);
        page->hide();
    }

    QWidget *surgeonPage = d_->pages[formSlot(QuickAddForm::Surgeon)];
    d_->surgeonSpecialty = new QComboBox(surgeonPage);
    d_->surgeonSpecialty->setAccessibleName(QStringLiteral("Surgeon's specialty"));
    surgeonPage->layout()->addWidget(d_->surgeonSpecialty);

    QWidget *procPage = d_->pages[formSlot(QuickAddForm::Procedure)];
    QLineEdit *procBox = d_->boxes[formSlot(QuickAddForm::Procedure)];
    // textChanged, unlike textEdited, also fires when cancel clears the box, and that is what
    // empties the checklist. A name of blanks alone is trimmed to nothing and asks for no codes.
    connect(procBox, &QLineEdit::textChanged, this, [this](const QString &text) {
        const QString name = text.trimmed();
        d_->cptList->setCodes(d_->cpt && !name.isEmpty() ? d_->cpt(name) : std::vector<CptSuggestion>{});
    });
    auto *fileUnder = new QLabel(QStringLiteral("File under specialty"), procPage);
    fileUnder->setObjectName(QStringLiteral("quickAddLabel"));
    procPage->layout()->addWidget(fileUnder);
    d_->procedureSpecialty = new QComboBox(procPage);
    d_->procedureSpecialty->setAccessibleName(QStringLiteral("File under specialty"));
    // activated reports the user's own choice only. Index changes made while the list is refilled
    // must not overwrite chosenSpecialty, or the choice would be lost at the next store change.
    connect(d_->procedureSpecialty, &QComboBox::activated, this,
            [this](int) { d_->chosenSpecialty = d_->procedureSpecialty->currentData().toString(); });
    procPage->layout()->addWidget(d_->procedureSpecialty);
    d_->cptList = new CptChecklist(procPage);
    procPage->layout()->addWidget(d_->cptList);

    d_->error = new QLabel(d_->frame);
    d_->error->setObjectName(QStringLiteral("quickAddError"));
    d_->error->setWordWrap(true);
    d_->error->hide();
    form->addWidget(d_->error);

    auto *buttons = new QHBoxLayout;
    auto *add = flatButton(QStringLiteral("Add"), d_->frame, QStringLiteral("quickAddSubmit"));
    auto *cancelButton = flatButton(QStringLiteral("Cancel"), d_->frame, QStringLiteral("quickAddCancel"));
    connect(add, &QPushButton::clicked, this, &QuickAddBar::submit);
    connect(cancelButton, &QPushButton::clicked, this, &QuickAddBar::cancel);
    buttons->addWidget(add);
    buttons->addWidget(cancelButton);
    buttons->addStretch();
    form->addLayout(buttons);
    d_->frame->hide();
    col->addWidget(d_->frame, 0, Qt::AlignLeft);

    widgets::setThemedStyle(this, kBarStyle);

    store::bindSelector(this, d_->groups.store, [](const store::StoreState &s) { return s.subspecialties; },
                        [this](const store::List<db::Subspecialty> &list) {
                            // Read before clear(), which drops the item data along with the rows.
                            const QString surgeonKeep = d_->surgeonSpecialty->currentData().toString();
                            d_->surgeonSpecialty->clear();
                            // This row carries an empty id, which submit takes to mean no
                            // particular specialty.
                            d_->surgeonSpecialty->addItem(QStringLiteral("All Specialties"), QString());
                            d_->procedureSpecialty->clear();
                            for (const auto &sp : *list) {
                                d_->surgeonSpecialty->addItem(sp->name, sp->id);
                                d_->procedureSpecialty->addItem(sp->name, sp->id);
                            }
                            // findData gives -1 when the kept specialty is gone, and max turns
                            // that into row 0, "All Specialties". A specialty still found at row 2
                            // stays selected.
                            d_->surgeonSpecialty->setCurrentIndex(std::max(0, d_->surgeonSpecialty->findData(surgeonKeep)));
                            // The chosen specialty while it exists, else the first.
                            const int at = d_->procedureSpecialty->findData(d_->chosenSpecialty);
                            d_->procedureSpecialty->setCurrentIndex(at >= 0 ? at : (list->empty() ? -1 : 0));
                        });
}

QuickAddBar::~QuickAddBar()
{
    // A bar destroyed with a form open still has its filter on the application, so both
    // registrations are undone here while d_ exists.
    forgetBar(this);
    if (d_->filtering)
        qApp->removeEventFilter(this);
}

QuickAddForm QuickAddBar::openForm() const { return d_->form; }
bool QuickAddBar::procedureFirst() const { return d_->procedureFirst; }
QString QuickAddBar::errorText() const { return d_->error->text(); }
// None is answered with null before formSlot is reached, since it has no slot. nameBox does the
// same.
QPushButton *QuickAddBar::pill(QuickAddForm form) const { return form == QuickAddForm::None ? nullptr : d_->pills[formSlot(form)]; }
QLineEdit *QuickAddBar::nameBox(QuickAddForm form) const { return form == QuickAddForm::None ? nullptr : d_->boxes[formSlot(form)]; }
QComboBox *QuickAddBar::surgeonSpecialtyBox() const { return d_->surgeonSpecialty; }
QComboBox *QuickAddBar::procedureSpecialtyBox() const { return d_->procedureSpecialty; }
CptChecklist *QuickAddBar::cptChecklist() const { return d_->cptList; }
QLabel *QuickAddBar::hintLabel() const { return d_->hint; }
QLabel *QuickAddBar::errorLabel() const { return d_->error; }

// The form that opens may differ from the one wanted: quickAddOpening decides from whether the
// store holds a specialty, and everything after it uses d_->form. Text left in the boxes is not
// touched.
void QuickAddBar::open(QuickAddForm wanted)
{
    if (wanted == QuickAddForm::None)
        return;
    const QuickAddOpening opening = quickAddOpening(wanted, !d_->groups.store.get().subspecialties->empty());
    d_->form = opening.form;
    d_->procedureFirst = opening.procedureFirst;
    d_->error->clear();
    d_->error->hide();
    // submit sets chosenSpecialty after the new specialty is added, so the combo box is lined up
    // with it here and not just in the store callback. An unknown id selects row 0, an empty list
    // -1.
    if (d_->form == QuickAddForm::Procedure) {
        const int at = d_->procedureSpecialty->findData(d_->chosenSpecialty);
        d_->procedureSpecialty->setCurrentIndex(at >= 0 ? at : (d_->procedureSpecialty->count() > 0 ? 0 : -1));
    }
    // The page has to be visible before its box can take the keyboard.
    showForm();
    if (QLineEdit *box = nameBox(d_->form))
        box->setFocus(Qt::OtherFocusReason);
}

// Goes by d_->form and not by the pill's checked state, which the click has already flipped. If a
// press on "+ Procedure" ends in the specialty form, showForm unchecks the one pill and checks the
// other.
void QuickAddBar::pressPill(QuickAddForm form)
{
    if (form == d_->form) {
        // Closes the form; what was typed stays for the next time it opens.
        d_->form = QuickAddForm::None;
        showForm();
        return;
    }
    open(form);
}

void QuickAddBar::cancel()
{
    // The keyboard stays at the bar, on the pill of the form that closes, rather than falling to
    // whatever control comes next in the window.
    const QuickAddForm closing = d_->form;
    QWidget *focused = QApplication::focusWidget();
    // Taken before showForm hides the frame, because hiding the focused widget moves the focus
    // elsewhere.
    const bool hadFocus = focused && d_->frame->isAncestorOf(focused);
    // Clearing the procedure box also empties the CPT checklist, through its textChanged
    // connection.
    for (QLineEdit *box : d_->boxes)
        box->clear();
    d_->surgeonSpecialty->setCurrentIndex(0);
    d_->chosenSpecialty.clear();
    d_->procedureSpecialty->setCurrentIndex(d_->procedureSpecialty->count() > 0 ? 0 : -1);
    d_->error->clear();
    d_->error->hide();
    d_->procedureFirst = false;
    d_->form = QuickAddForm::None;
    showForm();
    if (hadFocus && closing != QuickAddForm::None)
        d_->pills[formSlot(closing)]->setFocus(Qt::OtherFocusReason);
}

// Draws the state held in d_->form and d_->procedureFirst without changing either, so callers set
// both first.
void QuickAddBar::showForm()
{
    for (const QuickAddFormText &t : kQuickAddForms) {
        d_->pages[formSlot(t.form)]->setVisible(d_->form == t.form);
        // setChecked would emit toggled and so call pressPill. With Surgeon just opened, checking
        // its pill would reach pressPill(Surgeon), find that form open and close it again.
        const QSignalBlocker quiet(d_->pills[formSlot(t.form)]);
        d_->pills[formSlot(t.form)]->setChecked(d_->form == t.form);
    }
    d_->hint->setVisible(d_->procedureFirst && d_->form == QuickAddForm::Specialty);
    d_->frame->setVisible(d_->form != QuickAddForm::None);
    const bool filter = d_->form != QuickAddForm::None;
    // Going from one form straight to another leaves the filter in place; it changes only between
    // open and closed.
    if (filter != d_->filtering) {
        d_->filtering = filter;
        if (filter)
            qApp->installEventFilter(this);
        else
            qApp->removeEventFilter(this);
    }
}

// Call it from a catch block: std::current_exception() is null when no exception is being handled.
void QuickAddBar::fail(const char *what)
{
    const QString reason = bc::errorText(std::current_exception());
    log::warn("Bramblecrest", QStringLiteral("Quick add %1 failed: %2").arg(QLatin1String(what), reason));
    showError(reason);
}

void QuickAddBar::showError(const QString &text)
{
    d_->error->setText(text);
    d_->error->show();
}

// Each case checks its input, calls the matching structure action and then cancel, which clears
// the form. An exception skips cancel and ends in fail, so the values stay for another try. An
// empty or blank name does nothing and shows no message.
void QuickAddBar::submit()
{
    const QuickAddForm form = d_->form;
    if (form == QuickAddForm::None)
        return;
    const QString name = nameBox(form)->text().trimmed();
    if (name.isEmpty())
        return;
    const auto held = d_->groups.store.snapshot();
    switch (form) {
    case QuickAddForm::Specialty: {
        QStringList names;
        for (const auto &sp : *held->subspecialties)
            names << sp->name;
        // The names come from the snapshot taken before the addition, so the new name is not
        // compared with itself.
        if (const auto taken = duplicateSpecialtyError(name, names)) {
            showError(*taken);
            return;
        }
        // Copied now because cancel resets procedureFirst.
        const bool thenProcedure = d_->procedureFirst;
        try {
            const QString id = d_->groups.structure.addSubspecialty(name);
            cancel();
            if (thenProcedure) {
                // Has to follow cancel, which clears chosenSpecialty; open then selects the new
                // specialty by this id.
                d_->chosenSpecialty = id;
                open(QuickAddForm::Procedure);
            }
        } catch (...) {
            fail("specialty");
        }
        return;
    }
    case QuickAddForm::Surgeon: {
        const QString chosen = d_->surgeonSpecialty->currentData().toString();
        try {
            // "All Specialties" has an empty id and is passed on as a default OptText, not as an
            // empty string.
            d_->groups.structure.addSurgeon(name, chosen.isEmpty() ? store::OptText() : store::OptText(chosen));
            cancel();
        } catch (...) {
            fail("surgeon");
        }
        return;
    }
    case QuickAddForm::Procedure: {
        // The last specialty can disappear while this form is open, so open's check is not enough.
        if (held->subspecialties->empty()) {
            showError(kNoSpecialtyError);
            return;
        }
        const QString specialty = d_->procedureSpecialty->currentData().toString();
        try {
            d_->groups.structure.addProcedure(name, specialty, d_->cptList->tickedCodes());
            cancel();
        } catch (...) {
            fail("procedure");
        }
        return;
    }
    case QuickAddForm::None:
        break;
    }
}

// ---- Events ----------------------------------------------------------------------------------------

bool QuickAddBar::eventFilter(QObject *watched, QEvent *event)
{
    // The filter sits on qApp and sees events of other objects too, including ones that are not
    // widgets; this test is what makes the cast below valid.
    if (d_->form == QuickAddForm::None || !watched->isWidgetType())
        return QWidget::eventFilter(watched, event);
    auto *w = static_cast<QWidget *>(watched);
    // The press is not consumed, so it still reaches the control it was aimed at. Presses in other
    // windows, such as a dialog, leave the form open.
    if (event->type() == QEvent::MouseButtonPress && !insideBar(this, w) && w->window() == window()) {
        cancel();
    } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape
               && insideBar(this, w) && !QApplication::activePopupWidget()) {
        // While a popup such as a combo box list is open, Escape is left to it; the next Escape
        // gets here.
        cancel();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void QuickAddBar::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Removing the bar first keeps it in the list once, however many show events arrive, so
    // openQuickAdd does not open it twice.
    forgetBar(this);
    shownBars().push_back(this);
}

// A spontaneous hide comes from the window system, as when the window is minimised; the form and
// its values are kept for the return.
void QuickAddBar::hideEvent(QHideEvent *event)
{
    forgetBar(this);
    // Leaving the screen closes the form as a press elsewhere does.
    if (!event->spontaneous() && d_->form != QuickAddForm::None)
        cancel();
    QWidget::hideEvent(event);
}

} // namespace bc::shell
