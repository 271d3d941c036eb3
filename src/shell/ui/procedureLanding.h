// The procedures landing page: every procedure grouped by specialty (and "Other" for those whose
// specialty is gone), each row with a surgeon chooser and "Open →". Its search box is the sidebar's
// procedure search. Sections start collapsed, open while a search matches them, and remember what
// the user opened or closed, like the scroll position, for as long as the program runs. Rows are
// built when their section opens.
#pragma once

#include "shell/landingRules.h"
#include "store/state.h"

#include <QWidget>
#include <functional>
#include <memory>

class QLineEdit;
class QPushButton;

namespace bc::store {
class Store;
class NavigationActions;
} // namespace bc::store

namespace bc::shell {

class SurgeonCombobox;

struct LandingHooks {
    // Opens the procedure's card with the chosen surgeon (none: the store picks one).
    std::function<void(const QString &procId, const store::OptText &surgeonId)> open;
    std::function<void()> addFirstProcedure; // "Add your first procedure"
    std::function<void()> importOpReport;    // "Import an op report" (none: the button is left out)
};

// What the landing page remembers while the program runs.
struct LandingMemory {
    CollapseMap collapsed;
    int scroll = 0;
};
LandingMemory &landingMemory();

class ProcedureLanding : public QWidget {
    Q_OBJECT
public:
    ProcedureLanding(store::Store &store, store::NavigationActions &nav, LandingHooks hooks, QWidget *parent = nullptr);
    ~ProcedureLanding() override;

    QLineEdit *searchBox() const;
    // The header button of a section (null when the section is not shown).
    QPushButton *sectionHeader(const QString &sectionId) const;
    bool sectionOpen(const QString &sectionId) const;
    QStringList shownSections() const;
    // A procedure's row, its chooser and its content mark (null when its section is closed or gone).
    QWidget *row(const QString &procId) const;
    SurgeonCombobox *surgeonChooser(const QString &procId) const;
    bool rowMarked(const QString &procId) const;
    // Builds every row still waiting for a later turn of the event loop.
    void finishRows();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    class Private;
    std::unique_ptr<Private> d_;
};

} // namespace bc::shell
