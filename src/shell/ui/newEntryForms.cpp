/*
 * Keeps two inline add forms that are built once, hidden, and afterwards only shown or hidden, so
 * typed text stays in a form until closing clears it. Enter and "Add" lead to a submit method,
 * which trims the name, hands the edit to the structure actions and closes the form only when the
 * edit reports true. Escape and "Cancel" go to the same open methods with false. Those methods
 * also work out which footer buttons show, from the forms' visibility and whether procedures are
 * offered.
 */
#include "shell/ui/newEntryForms.h"

#include "shell/ui/infoModal.h"
#include "shell/ui/sidebarParts.h"
#include "store/services.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::shell {

NewEntryForms::NewEntryForms(store::Store &store, store::StructureActions &structure, QWidget *parent)
    : QWidget(parent), store_(store), structure_(structure)
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    col->addWidget(buildSpecialtyForm());
    col->addWidget(buildProcedureForm());

    auto *footer = new QHBoxLayout;
    footer->setSpacing(6);
    newSpecialty_ = flatButton(tr("+ New Specialty"), this, QStringLiteral("sidebarFooter"));
    newProcedure_ = flatButton(tr("+ New Procedure"), this, QStringLiteral("sidebarFooter"));
    connect(newSpecialty_, &QPushButton::clicked, this, [this] { openSpecialtyForm(true); });
    connect(newProcedure_, &QPushButton::clicked, this, [this] { openProcedureForm(true); });
    footer->addWidget(newSpecialty_);
    footer->addWidget(newProcedure_);
    col->addLayout(footer);
}

QWidget *NewEntryForms::buildSpecialtyForm()
{
    specialtyForm_ = new QWidget(this);
    auto *f = new QVBoxLayout(specialtyForm_);
    f->setContentsMargins(0, 0, 0, 0);
    f->setSpacing(6);
    specialtyName_ = new QLineEdit(specialtyForm_);
    specialtyName_->setObjectName(QStringLiteral("sidebarInput"));
    specialtyName_->setPlaceholderText(tr("Specialty name..."));
    specialtyName_->setAccessibleName(tr("Specialty name"));
    specialtyName_->installEventFilter(this);
    connect(specialtyName_, &QLineEdit::returnPressed, this, &NewEntryForms::submitSpecialtyForm);
    f->addWidget(specialtyName_);
    f->addLayout(buildFormButtons(specialtyForm_, &NewEntryForms::submitSpecialtyForm, &NewEntryForms::openSpecialtyForm));
    specialtyForm_->hide();
    return specialtyForm_;
}

QWidget *NewEntryForms::buildProcedureForm()
{
    procedureForm_ = new QWidget(this);
    auto *f = new QVBoxLayout(procedureForm_);
    f->setContentsMargins(0, 0, 0, 0);
    f->setSpacing(6);
    procName_ = new QLineEdit(procedureForm_);
    procName_->setObjectName(QStringLiteral("sidebarInput"));
    procName_->setPlaceholderText(tr("Procedure name..."));
    procName_->setAccessibleName(tr("Procedure name"));
    procName_->installEventFilter(this);
    connect(procName_, &QLineEdit::returnPressed, this, &NewEntryForms::submitProcedureForm);
    // textChanged also fires for changes made in code, so clearing a non-empty name refreshes the
    // codes as typing does.
    connect(procName_, &QLineEdit::textChanged, this, &NewEntryForms::updateCpt);
    f->addWidget(procName_);
    procSpecialty_ = new QComboBox(procedureForm_);
    procSpecialty_->setObjectName(QStringLiteral("sidebarInput"));
    procSpecialty_->setAccessibleName(tr("Specialty"));
    f->addWidget(procSpecialty_);
    cptBox_ = new CptChecklist(procedureForm_);
    f->addWidget(cptBox_);
    f->addLayout(buildFormButtons(procedureForm_, &NewEntryForms::submitProcedureForm, &NewEntryForms::openProcedureForm));
    procedureForm_->hide();
    return procedureForm_;
}

// "Add" and "Cancel" under a form.
QLayout *NewEntryForms::buildFormButtons(QWidget *form, void (NewEntryForms::*submit)(), void (NewEntryForms::*open)(bool))
{
    auto *buttons = new QHBoxLayout;
    auto *add = flatButton(tr("Add"), form, QStringLiteral("formAdd"));
    auto *cancel = flatButton(tr("Cancel"), form, QStringLiteral("formCancel"));
    connect(add, &QPushButton::clicked, this, submit);
    connect(cancel, &QPushButton::clicked, this, [this, open] { (this->*open)(false); });
    buttons->addWidget(add);
    buttons->addWidget(cancel);
    buttons->addStretch();
    return buttons;
}

// Storing a source does not list anything by itself: codes already shown stay until the next
// updateCpt.
void NewEntryForms::setCptSource(CptSource source) { cptSource_ = std::move(source); }

void NewEntryForms::refreshSpecialtyChoices()
{
    // The snapshot is held in a local so that the list stays alive while the loop reads it.
    const auto held = store_.snapshot();
    // Read before clear(), which drops the current item and its id with it.
    const QString keep = procSpecialty_->currentData().toString();
    procSpecialty_->clear();
    for (const auto &sp : *held->subspecialties)
        procSpecialty_->addItem(sp->name, sp->id);
    // The choice falls back in steps. With "spine" kept but only "hand" and "foot" left, both
    // lookups give -1 and index 0, "hand", is chosen; an empty list gives -1, no selection.
    int at = procSpecialty_->findData(keep);
    if (at < 0)
        at = procSpecialty_->findData(QStringLiteral("arthroplasty"));
    procSpecialty_->setCurrentIndex(at >= 0 ? at : (procSpecialty_->count() > 0 ? 0 : -1));
}

void NewEntryForms::updateCpt()
{
    const QString name = procName_->text().trimmed();
    std::vector<CptSuggestion> found;
    if (cptSource_ && !name.isEmpty())
        found = cptSource_(name);
    // Reached with an empty list too, so a blank name or an unset source removes the earlier
    // suggestions.
    cptBox_->setCodes(found);
}

void NewEntryForms::setProcedureFormOffered(bool offered)
{
    procedureOffered_ = offered;
    if (!offered)
        procedureForm_->hide();
    // isVisibleTo(this) asks whether the form would show if this widget did. isVisible() would
    // answer false whenever the whole panel is hidden and bring the button back beside an open
    // form.
    newProcedure_->setVisible(offered && !specialtyForm_->isVisibleTo(this));
}

// Opening this form hides the other one but leaves its typed text; only closing a form through its
// own open method clears it.
void NewEntryForms::openSpecialtyForm(bool open)
{
    if (!open)
        specialtyName_->clear();
    specialtyForm_->setVisible(open);
    if (open) {
        procedureForm_->hide();
        specialtyName_->setFocus();
    }
    // Both lines read the procedure form's visibility, so they must come after it is hidden above.
    // With this form open, "+ New Specialty" stays and "+ New Procedure" goes.
    newProcedure_->setVisible(procedureOffered_ && !open && !procedureForm_->isVisibleTo(this));
    newSpecialty_->setVisible(!procedureForm_->isVisibleTo(this) || open);
}

void NewEntryForms::openProcedureForm(bool open)
{
    if (!open) {
        procName_->clear();
        // clear() emits no textChanged when the name is already empty, so the codes are refreshed
        // explicitly as well.
        updateCpt();
    }
    procedureForm_->setVisible(open);
    if (open) {
        specialtyForm_->hide();
        refreshSpecialtyChoices();
        // Each opening starts from the default specialty, overriding the choice that
        // refreshSpecialtyChoices just kept.
        const int at = procSpecialty_->findData(QStringLiteral("arthroplasty"));
        procSpecialty_->setCurrentIndex(at >= 0 ? at : (procSpecialty_->count() > 0 ? 0 : -1));
        procName_->setFocus();
    }
    newSpecialty_->setVisible(!open);
    newProcedure_->setVisible(procedureOffered_ && !open);
}

void NewEntryForms::submitSpecialtyForm()
{
    const QString name = specialtyName_->text().trimmed();
    if (name.isEmpty())
        return;
    // When the edit does not report true the form stays open with its text, ready for another try.
    if (runStructureEdit(QStringLiteral("Add specialty failed:"), QStringLiteral("Failed to add specialty: "),
                         [&] { structure_.addSubspecialty(name); }))
        openSpecialtyForm(false);
}

void NewEntryForms::submitProcedureForm()
{
    const QString name = procName_->text().trimmed();
    if (name.isEmpty())
        return;
    // Checked before the edit because without a specialty the box has no id to give. Returning
    // here leaves the form open and the typed name in place.
    if (store_.get().subspecialties->empty()) {
        InfoModal::open(window(), QStringLiteral("Add a specialty first"),
                        QStringLiteral("Every procedure needs to belong to a specialty. Create one with “+ New Specialty” above, "
                                       "then add your procedure."));
        return;
    }
    const QString specialty = procSpecialty_->currentData().toString();
    const QJsonArray codes = cptBox_->tickedCodes();
    if (runStructureEdit(QStringLiteral("Add procedure failed:"), QStringLiteral("Failed to add procedure: "),
                         [&] { structure_.addProcedure(name, specialty, codes); }))
        openProcedureForm(false);
}

bool NewEntryForms::eventFilter(QObject *watched, QEvent *event)
{
    // The type is tested before the cast, since only key events may be read as QKeyEvent.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        if (watched == specialtyName_) {
            openSpecialtyForm(false);
            // Returning true consumes the key, so Escape closes the form without also reaching the
            // line edit or the widgets around it.
            return true;
        }
        if (watched == procName_) {
            openProcedureForm(false);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace bc::shell
