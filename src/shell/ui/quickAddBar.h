// The quick-add bar above the landing page, the card screen and the Surgeons page: three pills,
// "+ Specialty", "+ Surgeon" and "+ Procedure", each opening a small form under the bar to add one on
// the spot. One form is open at a time; the pill of the open form closes it and keeps what was typed.
// A press outside the bar, Escape in it or "Cancel" closes the form and clears every value. Asking for
// a procedure with no specialty yet opens the specialty form first ("procedure first"), and the new
// specialty then opens the procedure form with it chosen. A failed addition is shown in the form with
// the typed values kept.
#pragma once

#include "shell/quickActions.h"
#include "shell/ui/cptChecklist.h"

#include <QWidget>
#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace bc::store {
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::shell {

struct QuickAddGroups {
    store::Store &store;
    store::StructureActions &structure;
};

// Opens that form on every quick-add bar shown now (each bar counts itself while it is shown).
void openQuickAdd(QuickAddForm kind);
// "specialty", "surgeon" or "procedure"; anything else does nothing.
void openQuickAdd(const QString &kind);

class QuickAddBar : public QWidget {
    Q_OBJECT
public:
    // The CPT codes offered for a procedure name (none: no codes are matched).
    using CptSource = std::function<std::vector<CptSuggestion>(const QString &name)>;

    explicit QuickAddBar(QuickAddGroups groups, CptSource cpt = catalogueCptSuggestions, QWidget *parent = nullptr);
    ~QuickAddBar() override;

    // Opens a form as its pill or openQuickAdd does (the error is cleared).
    void open(QuickAddForm form);
    // A pill: closes its own form when it is open (keeping the values), else opens it.
    void pressPill(QuickAddForm form);
    // Closes the open form and clears every value, the error and the "procedure first" mode.
    void cancel();
    // "Add" (or Enter) of the open form.
    void submit();

    QuickAddForm openForm() const;
    bool procedureFirst() const;
    QString errorText() const;

    QPushButton *pill(QuickAddForm form) const;
    QLineEdit *nameBox(QuickAddForm form) const;
    QComboBox *surgeonSpecialtyBox() const;
    QComboBox *procedureSpecialtyBox() const;
    CptChecklist *cptChecklist() const;
    QLabel *hintLabel() const;
    QLabel *errorLabel() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showForm();
    void showError(const QString &text);
    // Logs the failure being handled and shows its text.
    void fail(const char *what);

    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace bc::shell
