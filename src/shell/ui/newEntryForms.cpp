#include "shell/ui/newEntryForms.h"

#include "shell/ui/infoModal.h"
#include "shell/ui/sidebarParts.h"
#include "store/services.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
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
    connect(procName_, &QLineEdit::textChanged, this, &NewEntryForms::updateCpt);
    f->addWidget(procName_);
    procSpecialty_ = new QComboBox(procedureForm_);
    procSpecialty_->setObjectName(QStringLiteral("sidebarInput"));
    procSpecialty_->setAccessibleName(tr("Specialty"));
    f->addWidget(procSpecialty_);
    f->addWidget(buildCptBox(procedureForm_));
    f->addLayout(buildFormButtons(procedureForm_, &NewEntryForms::submitProcedureForm, &NewEntryForms::openProcedureForm));
    procedureForm_->hide();
    return procedureForm_;
}

// "Matched CPT Codes": a check box per code, hidden while there are none. The list scrolls past a
// few rows and each code's name wraps, so the sidebar keeps its width.
QWidget *NewEntryForms::buildCptBox(QWidget *form)
{
    auto *box = new QFrame(form);
    box->setObjectName(QStringLiteral("cptBox"));
    cptBox_ = box;
    auto *boxCol = new QVBoxLayout(box);
    boxCol->setContentsMargins(8, 6, 8, 6);
    boxCol->setSpacing(3);
    auto *boxLabel = new QLabel(tr("Matched CPT Codes"), box);
    boxLabel->setObjectName(QStringLiteral("panelLabel"));
    boxCol->addWidget(boxLabel);
    auto *scroll = new QScrollArea(box);
    scroll->setObjectName(QStringLiteral("cptScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(kCptListMaxHeight);
    auto *rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("cptRows"));
    cptList_ = new QVBoxLayout(rows);
    cptList_->setContentsMargins(0, 0, 0, 0);
    cptList_->setSpacing(4);
    scroll->setWidget(rows);
    boxCol->addWidget(scroll);
    box->hide();
    return box;
}

// A tick box whose text wraps: the box, and beside it the label, which ticks it too.
QWidget *NewEntryForms::cptRow(const QString &text, QCheckBox **check)
{
    auto *row = new QWidget;
    auto *l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    *check = new QCheckBox(row);
    (*check)->setChecked(true);
    (*check)->setAccessibleName(text);
    auto *label = new QLabel(text, row);
    label->setObjectName(QStringLiteral("cptLabel"));
    label->setWordWrap(true);
    label->installEventFilter(this);
    label->setProperty("tickBox", QVariant::fromValue<QObject *>(*check));
    l->addWidget(*check, 0, Qt::AlignTop);
    l->addWidget(label, 1);
    return row;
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

void NewEntryForms::setCptSource(CptSource source) { cptSource_ = std::move(source); }

void NewEntryForms::refreshSpecialtyChoices()
{
    const auto held = store_.snapshot();
    const QString keep = procSpecialty_->currentData().toString();
    procSpecialty_->clear();
    for (const auto &sp : *held->subspecialties)
        procSpecialty_->addItem(sp->name, sp->id);
    int at = procSpecialty_->findData(keep);
    if (at < 0)
        at = procSpecialty_->findData(QStringLiteral("arthroplasty"));
    procSpecialty_->setCurrentIndex(at >= 0 ? at : (procSpecialty_->count() > 0 ? 0 : -1));
}

void NewEntryForms::updateCpt()
{
    while (QLayoutItem *item = cptList_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    cptChecks_.clear();
    const QString name = procName_->text().trimmed();
    std::vector<CptSuggestion> found;
    if (cptSource_ && !name.isEmpty())
        found = cptSource_(name);
    for (const CptSuggestion &c : found) {
        QCheckBox *check = nullptr;
        cptList_->addWidget(cptRow(c.code + QStringLiteral(" — ") + c.name, &check));
        cptChecks_.append({check, c});
    }
    cptBox_->setVisible(!found.empty());
}

void NewEntryForms::openSpecialtyForm(bool open)
{
    if (!open)
        specialtyName_->clear();
    specialtyForm_->setVisible(open);
    if (open) {
        procedureForm_->hide();
        specialtyName_->setFocus();
    }
    newProcedure_->setVisible(!open && !procedureForm_->isVisibleTo(this));
    newSpecialty_->setVisible(!procedureForm_->isVisibleTo(this) || open);
}

void NewEntryForms::openProcedureForm(bool open)
{
    if (!open) {
        procName_->clear();
        updateCpt();
    }
    procedureForm_->setVisible(open);
    if (open) {
        specialtyForm_->hide();
        refreshSpecialtyChoices();
        const int at = procSpecialty_->findData(QStringLiteral("arthroplasty"));
        procSpecialty_->setCurrentIndex(at >= 0 ? at : (procSpecialty_->count() > 0 ? 0 : -1));
        procName_->setFocus();
    }
    newSpecialty_->setVisible(!open);
    newProcedure_->setVisible(!open);
}

void NewEntryForms::submitSpecialtyForm()
{
    const QString name = specialtyName_->text().trimmed();
    if (name.isEmpty())
        return;
    if (runStructureEdit(QStringLiteral("Add specialty failed:"), QStringLiteral("Failed to add specialty: "),
                         [&] { structure_.addSubspecialty(name); }))
        openSpecialtyForm(false);
}

void NewEntryForms::submitProcedureForm()
{
    const QString name = procName_->text().trimmed();
    if (name.isEmpty())
        return;
    if (store_.get().subspecialties->empty()) {
        InfoModal::open(window(), QStringLiteral("Add a specialty first"),
                        QStringLiteral("Every procedure needs to belong to a specialty. Create one with “+ New Specialty” above, "
                                       "then add your procedure."));
        return;
    }
    const QString specialty = procSpecialty_->currentData().toString();
    QJsonArray codes;
    for (const auto &[check, c] : cptChecks_)
        if (check->isChecked())
            codes.append(QJsonObject{{QStringLiteral("code"), c.code}, {QStringLiteral("name"), c.name}});
    if (runStructureEdit(QStringLiteral("Add procedure failed:"), QStringLiteral("Failed to add procedure: "),
                         [&] { structure_.addProcedure(name, specialty, codes); }))
        openProcedureForm(false);
}

bool NewEntryForms::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
        if (auto *check = qobject_cast<QCheckBox *>(watched->property("tickBox").value<QObject *>())) {
            check->toggle();
            return true;
        }
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        if (watched == specialtyName_) {
            openSpecialtyForm(false);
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
