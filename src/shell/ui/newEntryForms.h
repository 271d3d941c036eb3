// The foot of the procedures panel: "+ New Specialty" and "+ New Procedure", and the inline form each
// opens (one at a time). The procedure form offers the CPT codes matching the typed name, each
// checked; Enter adds, Escape or "Cancel" closes the form and clears it.
#pragma once

#include "shell/ui/cptChecklist.h"
#include "shell/ui/sidebar.h" // CptSuggestion

#include <QWidget>
#include <functional>
#include <vector>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace bc::store {
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::shell {

class NewEntryForms : public QWidget {
    Q_OBJECT
public:
    using CptSource = std::function<std::vector<CptSuggestion>(const QString &name)>;

    NewEntryForms(store::Store &store, store::StructureActions &structure, QWidget *parent = nullptr);

    // The CPT codes offered for a procedure name (none: no matches shown).
    void setCptSource(CptSource source);
    // Lists the CPT codes matching the typed procedure name again.
    void updateCpt();
    // Fills the procedure form's specialty choice again, keeping the chosen one when it is still there.
    void refreshSpecialtyChoices();
    // Whether "+ New Procedure" is offered (the Surgeons panel offers only the specialty form).
    void setProcedureFormOffered(bool offered);
    void openSpecialtyForm(bool open);
    void openProcedureForm(bool open);
    void submitSpecialtyForm();
    void submitProcedureForm();

    QWidget *specialtyForm() const { return specialtyForm_; }
    QLineEdit *specialtyNameBox() const { return specialtyName_; }
    QWidget *procedureForm() const { return procedureForm_; }
    QLineEdit *procedureNameBox() const { return procName_; }
    QComboBox *procedureSpecialtyBox() const { return procSpecialty_; }
    QWidget *cptBox() const { return cptBox_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildSpecialtyForm();
    QWidget *buildProcedureForm();
    QLayout *buildFormButtons(QWidget *form, void (NewEntryForms::*submit)(), void (NewEntryForms::*open)(bool));

    store::Store &store_;
    store::StructureActions &structure_;
    CptSource cptSource_;
    QPushButton *newSpecialty_ = nullptr;
    QPushButton *newProcedure_ = nullptr;
    QWidget *specialtyForm_ = nullptr;
    QLineEdit *specialtyName_ = nullptr;
    QWidget *procedureForm_ = nullptr;
    QLineEdit *procName_ = nullptr;
    QComboBox *procSpecialty_ = nullptr;
    CptChecklist *cptBox_ = nullptr;
    bool procedureOffered_ = true;
};

} // namespace bc::shell
