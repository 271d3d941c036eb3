// The sidebar's procedures panel: the toggle that gives the list the whole sidebar, the procedure
// search, the tree of specialties (body-part groups folded here, specialties through the store), and
// at its foot the forms that add a specialty or a procedure.
#pragma once

#include "catalogue/matcher.h"
#include "shell/procedureTreeModel.h"
#include "shell/ui/procedureTree.h" // TreeRow, DragItem and their meta types
#include "store/state.h"

#include <QHash>
#include <QSet>
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace bc::store {
class NavigationActions;
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::shell {

class NewEntryForms;

class ProceduresPanel : public QWidget {
    Q_OBJECT
public:
    using FillSelector = std::function<store::Rec<store::FillIndex>(const store::StoreState &)>;

    ProceduresPanel(store::Store &store, store::NavigationActions &nav, store::StructureActions &structure,
                    QWidget *parent = nullptr);

    QPushButton *listToggle() const { return listToggle_; }
    QLineEdit *searchBox() const { return search_; }
    ProcedureTree *tree() const { return tree_; }
    // "No procedures match …", shown while a search finds nothing.
    QLabel *noMatches() const { return noMatches_; }
    NewEntryForms *forms() const { return forms_; }
    // Which procedures have a card with content (the tree marks the others); one memoised selector.
    const FillSelector &fillSelector() const { return fillSelector_; }

    // The list toggle's texts for the rail hidden or shown.
    void showRailHidden(bool hidden);
    // Shows the store's search text when the box holds another.
    void showSearch(const QString &text);
    void rebuildTree();
    // The specialty groups the tree shows for the state's search.
    std::vector<SpecialtyGroup> currentTree(const store::StoreState &s) const;

signals:
    void listToggleClicked();
    void searchEdited(const QString &text);
    void procedureClicked(const QString &procId);
    void menuRequested(const bc::shell::TreeRow &row, QPoint globalPos, bool underButton);
    void dropped(const bc::shell::DragItem &dragged, const bc::shell::DragItem &target);

private:
    void buildTree();
    void onRowClicked(const TreeRow &row);

    store::Store &store_;
    store::NavigationActions &nav_;
    FillSelector fillSelector_;
    QSet<QString> collapsedBodyParts_;
    // While searching every group with a match is open; these are the ones closed during the search.
    QSet<QString> closedWhileSearching_;
    bool searching_ = false;
    QPushButton *listToggle_ = nullptr;
    QLineEdit *search_ = nullptr;
    ProcedureTree *tree_ = nullptr;
    QLabel *noMatches_ = nullptr;
    NewEntryForms *forms_ = nullptr;
    mutable QHash<QString, catalogue::PreparedName> preparedNames_;
};

} // namespace bc::shell
