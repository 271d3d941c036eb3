/*
 * Lays out the procedures panel and turns the store's state into the tree's input. Each rebuild
 * takes a snapshot, filters and groups the procedures, settles which groups are open and hands the
 * result to the tree. Row clicks come back here: specialties go to the navigation actions,
 * body-part folding is kept in the panel, and procedures leave as a signal. Typed text leaves as a
 * signal too and filters only once it is in the store and rebuildTree runs.
 */
#include "shell/ui/proceduresPanel.h"

#include "shell/ui/newEntryForms.h"
#include "shell/ui/procedureTree.h"
#include "shell/ui/sidebarParts.h"
#include "store/fillIndex.h"
#include "store/services.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::shell {

ProceduresPanel::ProceduresPanel(store::Store &store, store::NavigationActions &nav,
                                 store::StructureActions &structure, QWidget *parent)
    : QWidget(parent), store_(store), nav_(nav), fillSelector_(store::mergedFillIndexSelector())
{
    setObjectName(QStringLiteral("proceduresPanel"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(6);

    listToggle_ = flatButton(tr("▲ Expand procedure list"), this, QStringLiteral("sidebarToggle"));
    connect(listToggle_, &QPushButton::clicked, this, &ProceduresPanel::listToggleClicked);
    col->addWidget(listToggle_);

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("sidebarInput"));
    search_->setPlaceholderText(tr("Search procedures..."));
    search_->setAccessibleName(tr("Search procedures"));
    search_->setClearButtonEnabled(true);
    nameClearButton(search_, tr("Clear search"));
    connect(search_, &QLineEdit::textChanged, this, &ProceduresPanel::searchEdited);
    col->addWidget(search_);

    noMatches_ = new QLabel(this);
    noMatches_->setObjectName(QStringLiteral("noMatches"));
    noMatches_->setWordWrap(true);
    noMatches_->hide();
    col->addWidget(noMatches_);

    // Must run before tree_ goes into the layout. The tree stays empty until the first
    // rebuildTree, which the constructor does not call.
    buildTree();
    col->addWidget(tree_, 1);

    forms_ = new NewEntryForms(store_, structure, this);
    col->addWidget(forms_);
}

void ProceduresPanel::buildTree()
{
    tree_ = new ProcedureTree(this);
    connect(tree_, &ProcedureTree::rowClicked, this, &ProceduresPanel::onRowClicked);
    connect(tree_, &ProcedureTree::menuRequested, this, &ProceduresPanel::menuRequested);
    connect(tree_, &ProcedureTree::dropped, this, &ProceduresPanel::dropped);
}

void ProceduresPanel::onRowClicked(const TreeRow &row)
{
    if (searching_ && row.kind != TreeRowKind::Procedure) {
        // During a search a header opens and closes its group for this search only.
        const QString key = row.kind == TreeRowKind::Specialty ? row.id : bodyPartKey(row.specialtyId, row.id);
        // remove() reports whether the key was there, which makes this a toggle: the first click
        // finds nothing and inserts, closing the group; the second removes it, opening the group
        // again.
        if (!closedWhileSearching_.remove(key))
            closedWhileSearching_.insert(key);
        rebuildTree();
        return;
    }
    switch (row.kind) {
    case TreeRowKind::Specialty:
        // No rebuild here: a specialty's open state lives in the store and is read at the next
        // rebuildTree.
        nav_.toggleSpecialty(row.id);
        break;
    case TreeRowKind::BodyPart: {
        const QString key = bodyPartKey(row.specialtyId, row.id);
        if (collapsedBodyParts_.contains(key))
            collapsedBodyParts_.remove(key);
        else
            collapsedBodyParts_.insert(key);
        rebuildTree();
        break;
    }
    case TreeRowKind::Procedure:
        emit procedureClicked(row.id);
        break;
    }
}

void ProceduresPanel::showRailHidden(bool hidden)
{
    listToggle_->setText(hidden ? tr("▼ Shrink list · show menu") : tr("▲ Expand procedure list"));
    listToggle_->setAccessibleName(listToggle_->text());
    listToggle_->setToolTip(hidden ? tr("Show the menu again") : tr("Hide the menu so the procedure list fills the sidebar"));
}

void ProceduresPanel::showSearch(const QString &text)
{
    // setText fires textChanged and so searchEdited; the comparison keeps equal text from going
    // round again and leaves the cursor alone while typing.
    if (search_->text() != text)
        search_->setText(text);
}

std::vector<SpecialtyGroup> ProceduresPanel::currentTree(const store::StoreState &s) const
{
    const QString search = s.sidebarSearch;
    // The query is prepared once per keystroke and each name once while it stays in the list.
    const catalogue::PreparedQuery query = catalogue::prepareQuery(search);
    // Bounds the cache, which would otherwise keep names that were renamed or removed. With 100
    // procedures it is emptied above 464 entries and refills as names are asked for.
    if (preparedNames_.size() > qsizetype(4 * s.procedures->size() + 64))
        preparedNames_.clear();
    return buildProcedureTree(*s.subspecialties, *s.procedures, search, [this, &query](const QString &name) {
        // Text that normalises to nothing filters nothing out.
        if (query.normalized.isEmpty())
            return true;
        auto it = preparedNames_.constFind(name);
        if (it == preparedNames_.constEnd())
            it = preparedNames_.insert(name, catalogue::prepareName(name));
        // The score serves only as yes or no here: above zero the name stays.
        return catalogue::procedureMatchScore(*it, query) > 0;
    });
}

void ProceduresPanel::rebuildTree()
{
    // Groups, open state, marks and selection all come from this one snapshot, so they agree with
    // each other.
    const auto held = store_.snapshot();
    ProcedureTreeModel::Input in;
    in.groups = currentTree(*held);
    // Spaces alone do not count as a search.
    searching_ = !held->sidebarSearch.trimmed().isEmpty();
    if (searching_) {
        // The groups holding a match are shown open, so the matches are in sight.
        for (const SpecialtyGroup &g : in.groups) {
            // Only the input is changed, not the store's map, so the earlier open state returns
            // when the search ends.
            in.openSpecialties.insert(g.specialty->id, !closedWhileSearching_.contains(g.specialty->id));
            for (const BodyPartGroup &b : g.bodyParts)
                if (closedWhileSearching_.contains(bodyPartKey(g.specialty->id, b.name)))
                    in.collapsedBodyParts.insert(bodyPartKey(g.specialty->id, b.name));
        }
    } else {
        // Forgotten once the search is over, so the next one starts with its groups open again.
        closedWhileSearching_.clear();
        in.openSpecialties = *held->openSpecialties;
        in.collapsedBodyParts = collapsedBodyParts_;
    }
    noMatches_->setText(tr("No procedures match “%1”.").arg(held->sidebarSearch.trimmed()));
    noMatches_->setVisible(searching_ && in.groups.empty());
    const auto index = fillSelector_(*held);
    // A null index leaves every procedure unmarked. The index is captured by value because the
    // lambda leaves this function inside the input.
    in.hasContent = [index](const QString &procId) { return index && store::hasCardContent(*index, procId); };
    // A procedure can stay selected in the store while another section is active; then no row is
    // highlighted.
    if (held->activeNav == QLatin1String("procedures") && held->selectedProcId)
        in.selectedId = *held->selectedProcId;
    tree_->setInput(std::move(in));
}

} // namespace bc::shell
