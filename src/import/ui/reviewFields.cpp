/*
 * Builds the form for the fields taken from a report, and writes each change straight into the
 * shared ImportEdits, so there is no later step that collects values from the widgets. Typing
 * changes only that copy. Clicks that alter which rows, marks or choices are shown change the copy
 * first and then call rebuildLater, so that the form can be built again from it. Rows of the lists
 * know their entry by index, which holds only until the list changes; this is why adding and
 * removing also end in a rebuild.
 */
#include "import/ui/reviewFields.h"

#include "import/ui/wizardParts.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::opreport {

using namespace wizard;

// Keeps the addresses of the caller's edits and flag, so both must outlive the widgets'
// connections. The handlers copy these pointers and never capture this object, so it may go once
// the form is built; the connections end with context. rebuildLater is called from inside a
// widget's own signal, so it must put the work off until the handler has returned, or it would
// destroy the sender while it is still in use.
ReviewFields::ReviewFields(ImportEdits &edits, bool &tourniquetTouched, QObject *context, std::function<void()> rebuildLater)
    : edits_(&edits), tourniquetTouched_(&tourniquetTouched), context_(context), rebuildLater_(std::move(rebuildLater))
{
}

void ReviewFields::addTo(QVBoxLayout *col, QWidget *page, bool reportHasPostop) const
{
    col->addWidget(positioningGroup(page));
    col->addWidget(textGroup(page, QStringLiteral("Indications"), QStringLiteral("Diagnosis / Indication"), &ImportEdits::indications, 3));
    col->addWidget(textGroup(page, QStringLiteral("Suture Preference"), QStringLiteral("Closure"), &ImportEdits::suture_preference, 2));
    if (!edits_->steps.isEmpty())
        col->addWidget(stepsGroup(page));
    if (!edits_->implants.isEmpty())
        col->addWidget(implantsGroup(page));
    // An empty post-op list still gets its group when reportHasPostop is set, so after the last
    // field is removed the box for adding a new one remains. Steps and implants depend on their
    // lists alone.
    if (!edits_->postop.isEmpty() || reportHasPostop)
        col->addWidget(postopGroup(page));
    col->addWidget(textGroup(page, QStringLiteral("General Notes"), QStringLiteral("Notes"), &ImportEdits::general_notes, 3));
}

// The pointer to member picks which text of the edits the area shows and writes, so one method
// serves indications, closure, setup, draping and notes.
void ReviewFields::addLabelledArea(QVBoxLayout *body, QWidget *g, const QString &caption, QString ImportEdits::*field, int rows) const
{
    body->addWidget(label(caption, g, mutedStyle()));
    auto *e = textArea(edits_->*field, rows, caption, g);
    // Connected after the area has its initial text, so filling it does not write back. The signal
    // carries no text, hence the read from the widget.
    QObject::connect(e, &QPlainTextEdit::textChanged, context_, [edits = edits_, e, field] { edits->*field = e->toPlainText(); });
    body->addWidget(e);
}

QFrame *ReviewFields::textGroup(QWidget *page, const QString &title, const QString &caption, QString ImportEdits::*field, int rows) const
{
    // group() returns the frame and hands back through body the layout that the rows go into.
    QVBoxLayout *body = nullptr;
    auto *g = group(title, page, &body);
    addLabelledArea(body, g, caption, field, rows);
    return g;
}

// ---- Positioning & Setup -------------------------------------------------------------------------

QFrame *ReviewFields::positioningGroup(QWidget *page) const
{
    QVBoxLayout *body = nullptr;
    auto *g = group(QStringLiteral("Positioning & Setup"), page, &body);
    body->addWidget(label(QStringLiteral("Position"), g, mutedStyle()));
    auto *pos = new QLineEdit(edits_->selected_position, g);
    pos->setAccessibleName(QStringLiteral("Position"));
    // Only the copy is updated; a rebuild on each keystroke would replace the box under the
    // cursor.
    QObject::connect(pos, &QLineEdit::textChanged, context_, [edits = edits_](const QString &t) { edits->selected_position = t; });
    body->addWidget(pos);
    addTourniquet(body, g);
    addLabelledArea(body, g, QStringLiteral("Setup / Anesthesia"), &ImportEdits::setup, 4);
    addLabelledArea(body, g, QStringLiteral("Draping"), &ImportEdits::draping, 3);
    return g;
}

// The tourniquet: not stated (partly checked), on or off; when on, sterile or not.
void ReviewFields::addTourniquet(QVBoxLayout *body, QWidget *g) const
{
    body->addWidget(label(QStringLiteral("Tourniquet"), g, mutedStyle()));
    auto *tq = new QCheckBox(g);
    tq->setObjectName(QStringLiteral("tourniquet"));
    tq->setAccessibleName(QStringLiteral("Tourniquet"));
    // An empty optional means the report said nothing, which is kept apart from a stated "off" by
    // the third check state.
    if (!edits_->tourniquet) {
        tq->setTristate(true);
        tq->setCheckState(Qt::PartiallyChecked);
        tq->setText(QStringLiteral("Off"));
    } else {
        tq->setChecked(*edits_->tourniquet);
        tq->setText(*edits_->tourniquet ? QStringLiteral("On") : QStringLiteral("Off"));
    }
    // The new value comes from the edits, not from the box's own state, which would cycle through
    // three values. Not stated becomes on, on becomes off, off becomes on; no click leads back to
    // not stated.
    QObject::connect(tq, &QCheckBox::clicked, context_,
                     [edits = edits_, touched = tourniquetTouched_, tq, rebuildLater = rebuildLater_] {
                         // Untouched → on; afterwards on and off only.
                         const bool on = edits->tourniquet ? !*edits->tourniquet : true;
                         // The flag set next tells the caller that the value comes from a click
                         // and not from the report.
                         edits->tourniquet = on;
                         *touched = true;
                         // The sterile choice is shown only while the tourniquet is on, so an old
                         // answer must not stay behind unseen.
                         if (!on)
                             edits->tourniquet_sterile.clear();
                         tq->setTristate(false);
                         rebuildLater();
                     });
    body->addWidget(tq);
    if (!edits_->tourniquet)
        body->addWidget(label(QStringLiteral("Not stated in the report — the card's tourniquet setting stays as it is."),
                              g, mutedStyle()));
    // Not stated counts as off here, so the sterile choice stays hidden until the user switches
    // the tourniquet on.
    if (edits_->tourniquet.value_or(false))
        addTourniquetSterile(body, g);
}

void ReviewFields::addTourniquetSterile(QVBoxLayout *body, QWidget *g) const
{
    body->addWidget(label(QStringLiteral("Sterile / pressure details"), g, mutedStyle()));
    auto *row = new QHBoxLayout;
    for (const auto &[value, text] : {std::pair{QStringLiteral("sterile"), QStringLiteral("Sterile")},
                                      std::pair{QStringLiteral("non-sterile"), QStringLiteral("Non-sterile")}}) {
        // An exact match is needed: an empty or differently worded value leaves both buttons
        // unchosen.
        const bool chosen = edits_->tourniquet_sterile == value;
        auto *b = button(chosen ? QStringLiteral("✓ ") + text : text, g, chosen);
        // Without this, the tick in front of the text would become part of the name; the checked
        // state already tells a screen reader which one is chosen.
        b->setAccessibleName(text);
        b->setCheckable(true);
        b->setChecked(chosen);
        QObject::connect(b, &QPushButton::clicked, context_, [edits = edits_, value, rebuildLater = rebuildLater_] {
            // Clicking the chosen button takes the choice back. With "sterile" stored, a click on
            // Sterile leaves an empty string, and a click on Non-sterile stores "non-sterile".
            edits->tourniquet_sterile = edits->tourniquet_sterile == value ? QString() : value;
            rebuildLater();
        });
        row->addWidget(b);
    }
    row->addStretch(1);
    body->addLayout(row);
}

// ---- Steps ---------------------------------------------------------------------------------------

QFrame *ReviewFields::stepsGroup(QWidget *page) const
{
    QVBoxLayout *body = nullptr;
    auto *g = group(QStringLiteral("Procedure Steps (%1)").arg(edits_->steps.size()), page, &body);
    body->addWidget(label(QStringLiteral("Edit step text, mark critical with the flag icon, or remove steps before saving."),
                          g, mutedStyle()));
    for (int i = 0; i < edits_->steps.size(); ++i)
        addStepRow(body, g, i);
    auto *add = button(QStringLiteral("+ Add step"), g);
    QObject::connect(add, &QPushButton::clicked, context_, [edits = edits_, rebuildLater = rebuildLater_] {
        // The new step is numbered after the current count, so with three steps it gets 4; its
        // text is empty and it is not critical.
        edits->steps << ReportStep{int(edits->steps.size()) + 1, {}, {}, 0, 0};
        rebuildLater();
    });
    body->addWidget(add, 0, Qt::AlignLeft);
    return g;
}

// The step's number, its text, the critical flag and removal.
void ReviewFields::addStepRow(QVBoxLayout *body, QWidget *g, int i) const
{
    auto *row = new QHBoxLayout;
    // The number shown is the position in the list, not the one stored in the step, so the display
    // closes up after a removal: without step 2 of 3, the former third row reads "2.".
    row->addWidget(label(QString::number(i + 1) + u'.', g, mutedStyle()));
    auto *e = new QPlainTextEdit(edits_->steps[i].step_text, g);
    e->setAccessibleName(QStringLiteral("Step %1").arg(i + 1));
    // Tab would otherwise be typed into the text, and keyboard users could not move on to the flag
    // and the remove button.
    e->setTabChangesFocus(true);
    // Room for two lines plus 14 pixels: a line spacing of 16 gives 46. Longer text scrolls inside
    // the box.
    e->setFixedHeight(e->fontMetrics().lineSpacing() * 2 + 14);
    // After a removal the old rows live on until the rebuild, so the index of the last one may lie
    // past the end of the list.
    QObject::connect(e, &QPlainTextEdit::textChanged, context_, [edits = edits_, e, i] {
        if (i < edits->steps.size())
            edits->steps[i].step_text = e->toPlainText();
    });
    row->addWidget(e, 1);
    auto *flag = new QToolButton(g);
    flag->setText(QStringLiteral("⚑"));
    flag->setToolTip(QStringLiteral("Mark critical"));
    flag->setAccessibleName(QStringLiteral("Mark critical"));
    flag->setCheckable(true);
    flag->setChecked(edits_->steps[i].is_critical != 0);
    // The colour is chosen once, while the row is built, so the click handler needs the rebuild to
    // make a changed flag visible.
    flag->setStyleSheet(edits_->steps[i].is_critical ? QStringLiteral("color: %1;").arg(tok("--danger-text-strong"))
                                                     : QStringLiteral("color: %1;").arg(tok("--icon-off")));
    QObject::connect(flag, &QToolButton::clicked, context_, [edits = edits_, i, rebuildLater = rebuildLater_] {
        // Toggles the stored value: 0 becomes 1, and any other number becomes 0.
        edits->steps[i].is_critical = edits->steps[i].is_critical ? 0 : 1;
        rebuildLater();
    });
    auto *remove = new QToolButton(g);
    remove->setText(QStringLiteral("✕"));
    remove->setToolTip(QStringLiteral("Remove step"));
    remove->setAccessibleName(QStringLiteral("Remove step"));
    QObject::connect(remove, &QToolButton::clicked, context_, [edits = edits_, i, rebuildLater = rebuildLater_] {
        // Every later step moves down by one, while the handlers of the existing rows keep their
        // old index; the rebuild gives each row the right one again.
        edits->steps.removeAt(i);
        rebuildLater();
    });
    row->addWidget(flag);
    row->addWidget(remove);
    body->addLayout(row);
}

// ---- Implants ------------------------------------------------------------------------------------

QFrame *ReviewFields::implantsGroup(QWidget *page) const
{
    QVBoxLayout *body = nullptr;
    auto *g = group(QStringLiteral("Implants (%1)").arg(edits_->implants.size()), page, &body);
    for (int i = 0; i < edits_->implants.size(); ++i)
        addImplantRow(body, g, i);
    auto *add = button(QStringLiteral("+ Add implant"), g);
    QObject::connect(add, &QPushButton::clicked, context_, [edits = edits_, rebuildLater = rebuildLater_] {
        // Starts with quantity 1, the lowest value the Qty box ever stores.
        edits->implants << ReportImplant{{}, {}, 1, {}};
        rebuildLater();
    });
    body->addWidget(add, 0, Qt::AlignLeft);
    return g;
}

// Name, size, quantity (at least one) and notes, and removal.
void ReviewFields::addImplantRow(QVBoxLayout *body, QWidget *g, int i) const
{
    // This reference is used only while the row is built. The handlers look the implant up by
    // index each time, because a change to the list can move its elements.
    const ReportImplant &imp = edits_->implants[i];
    auto *row = new QHBoxLayout;
    // Builds one box of the row; apply says which member the typed text goes to. The helper
    // captures by reference because it runs only within this method, but the inner handler
    // outlives the call and so copies the edits pointer, the index and apply.
    auto field = [&](const QString &name, const QString &value, int stretch, auto apply) {
        auto *e = new QLineEdit(value, g);
        e->setPlaceholderText(name);
        e->setAccessibleName(name);
        QObject::connect(e, &QLineEdit::textChanged, context_, [edits = edits_, i, apply](const QString &t) {
            if (i < edits->implants.size())
                apply(edits->implants[i], t);
        });
        row->addWidget(e, stretch);
        return e;
    };
    field(QStringLiteral("Implant name"), imp.implant_name, 4, [](ReportImplant &m, const QString &t) { m.implant_name = t; });
    field(QStringLiteral("Size"), imp.size, 2, [](ReportImplant &m, const QString &t) { m.size = t; });
    // Text that is not a whole number of at least 1 is stored as 1, while the box keeps what was
    // typed: " 3 " gives 3, but an empty box, "0", "-2" and "two" each give 1.
    field(QStringLiteral("Qty"), QString::number(imp.quantity), 1, [](ReportImplant &m, const QString &t) {
        bool ok = false;
        const int q = t.trimmed().toInt(&ok);
        m.quantity = ok && q >= 1 ? q : 1;
    });
    field(QStringLiteral("Notes"), imp.notes, 3, [](ReportImplant &m, const QString &t) { m.notes = t; });
    auto *remove = new QToolButton(g);
    remove->setText(QStringLiteral("✕"));
    remove->setToolTip(QStringLiteral("Remove implant"));
    remove->setAccessibleName(QStringLiteral("Remove implant"));
    QObject::connect(remove, &QToolButton::clicked, context_, [edits = edits_, i, rebuildLater = rebuildLater_] {
        edits->implants.removeAt(i);
        rebuildLater();
    });
    row->addWidget(remove);
    body->addLayout(row);
}

// ---- Post-op -------------------------------------------------------------------------------------

QFrame *ReviewFields::postopGroup(QWidget *page) const
{
    QVBoxLayout *body = nullptr;
    auto *g = group(QStringLiteral("Post-Op Protocol"), page, &body);
    for (int i = 0; i < edits_->postop.size(); ++i)
        addPostopRow(body, g, i);
    // Comes after the rows even when there are none, so a first field can be added.
    addNewPostopField(body, g);
    return g;
}

// The name is a plain label and only the text can be edited; another name takes removing the field
// and adding a new one.
void ReviewFields::addPostopRow(QVBoxLayout *body, QWidget *g, int i) const
{
    auto *row = new QHBoxLayout;
    auto *name = label(edits_->postop[i].name, g, QStringLiteral("font-weight: 600;"));
    // Names narrower than this take the same width, so their text boxes line up.
    name->setMinimumWidth(110);
    row->addWidget(name);
    auto *e = new QLineEdit(edits_->postop[i].text, g);
    e->setAccessibleName(edits_->postop[i].name);
    QObject::connect(e, &QLineEdit::textChanged, context_, [edits = edits_, i](const QString &t) {
        if (i < edits->postop.size())
            edits->postop[i].text = t;
    });
    row->addWidget(e, 1);
    auto *remove = new QToolButton(g);
    remove->setText(QStringLiteral("✕"));
    remove->setToolTip(QStringLiteral("Remove field"));
    // The field's name is included because the remove buttons otherwise look and sound alike from
    // row to row.
    remove->setAccessibleName(QStringLiteral("Remove ") + edits_->postop[i].name);
    QObject::connect(remove, &QToolButton::clicked, context_, [edits = edits_, i, rebuildLater = rebuildLater_] {
        edits->postop.removeAt(i);
        rebuildLater();
    });
    row->addWidget(remove);
    body->addLayout(row);
}

// A name box and "+ Add" (or Enter) for a field of one's own; a blank or taken name adds nothing.
void ReviewFields::addNewPostopField(QVBoxLayout *body, QWidget *g) const
{
    auto *row = new QHBoxLayout;
    auto *newName = new QLineEdit(g);
    newName->setPlaceholderText(QStringLiteral("New field name (e.g. DVT Prophylaxis)"));
    newName->setAccessibleName(QStringLiteral("New field name"));
    auto *add = button(QStringLiteral("+ Add"), g);
    // Shared by the button and Enter, so both follow the same rules. A refused name stays in the
    // box, since nothing is rebuilt in that case.
    auto addBox = [edits = edits_, newName, rebuildLater = rebuildLater_] {
        const QString name = newName->text().trimmed();
        if (name.isEmpty())
            return;
        // Names are compared after trimming but with case: " Diet " is refused when "Diet" exists,
        // while "diet" is accepted as a new field.
        for (const PostopBox &b : edits->postop)
            if (b.name == name)
                return;
        // The field goes to the end of the list with empty text, to be filled in its own row after
        // the rebuild.
        edits->postop << PostopBox{name, {}};
        rebuildLater();
    };
    QObject::connect(add, &QPushButton::clicked, context_, addBox);
    QObject::connect(newName, &QLineEdit::returnPressed, context_, addBox);
    row->addWidget(newName, 1);
    row->addWidget(add);
    body->addLayout(row);
}

} // namespace bc::opreport
