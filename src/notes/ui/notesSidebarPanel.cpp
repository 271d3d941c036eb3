/*
 * Shows the note sections and their pages as a two-column tree and turns clicks, keys and menu
 * choices into calls on StructureActions. Data flows one way: an action changes the store, the
 * bound selector calls rebuild, and rebuild throws the tree away and makes it again from a
 * snapshot. Two pieces of state live here and not in the store, the open sections in expanded_ and
 * the rename in progress in renameBox_ and renaming_. While a rename box is open rebuild does
 * nothing, so a rename has to end through finishRename for the tree to catch up.
 */
#include "notes/ui/notesSidebarPanel.h"

#include "notes/noteModel.h"
#include "notes/ui/keyFilters.h"
#include "notes/ui/sectionRename.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/structureActions.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QStyle>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace bc::notes {

namespace {

// What IdRole holds depends on the kind: the page's id on a PageRow, the section's id on a
// SectionRow and an AddPageRow. SectionRole is set on page rows only and names the section they
// sit in.
enum Role { KindRole = Qt::UserRole, IdRole, SectionRole };
// Counting starts at 1 because toInt() gives 0 for data that was not set, so a row without a kind
// matches none of these.
enum Kind { SectionRow = 1, PageRow, AddPageRow };

// The part of the store's state the tree is drawn from; two of them are equal when each field is.
struct Selection {
    QString search;
    store::List<db::NoteSection> sections;
    store::List<db::NotePage> pages;
    store::OptText section;
    store::OptText page;
    bool operator==(const Selection &) const = default;
};

// Keys pressed on the tree go to the callback first; true means it took the key.
class RowKeyFilter : public QObject {
public:
    // The parent owns the filter, so a filter parented to the widget it watches goes when that
    // widget does.
    RowKeyFilter(QObject *parent, std::function<bool(QKeyEvent *)> onKey) : QObject(parent), onKey_(std::move(onKey)) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The type is checked first because the cast to QKeyEvent only holds for key events.
        // Returning true keeps the key from the tree's own handling, such as moving the current
        // row.
        if (event->type() == QEvent::KeyPress && onKey_(static_cast<QKeyEvent *>(event)))
            return true;
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool(QKeyEvent *)> onKey_;
};

} // namespace

NotesSidebarPanel::NotesSidebarPanel(store::Store &store, store::StructureActions &structure, CopyRow copyRow, QWidget *parent)
    : QWidget(parent), store_(store), structure_(structure), copyRow_(std::move(copyRow))
{
    setObjectName(QStringLiteral("notesPanel"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(6);
    auto *label = new QLabel(QStringLiteral("Sections").toUpper(), this);
    label->setObjectName(QStringLiteral("panelLabel"));
    label->setAccessibleName(QStringLiteral("Sections"));
    col->addWidget(label);

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("sidebarInput"));
    search_->setPlaceholderText(QStringLiteral("Search notes..."));
    search_->setAccessibleName(QStringLiteral("Search notes"));
    search_->setClearButtonEnabled(true);
    shell::nameClearButton(search_, QStringLiteral("Clear search"));
    // Each edit of the search text redraws the tree directly, as the text is not part of the
    // store.
    connect(search_, &QLineEdit::textChanged, this, &NotesSidebarPanel::rebuild);
    col->addWidget(search_);

    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("notesTree"));
    tree_->setAccessibleName(QStringLiteral("Note sections and pages"));
    tree_->setHeaderHidden(true);
    // Column 0 takes the spare width for the name or title; column 1 is just wide enough for the
    // page count.
    tree_->setColumnCount(2);
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // The tree draws no arrows of its own for sections; rebuild puts ▼ or ▶ in the row's text.
    tree_->setRootIsDecorated(false);
    tree_->setIndentation(14);
    // A double click on a section starts a rename, so it must not fold the row as well.
    tree_->setExpandsOnDoubleClick(false);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without this policy the tree does not emit customContextMenuRequested, which the handler
    // below relies on.
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    widgets::setThemedStyle(tree_, QStringLiteral(
        "QTreeWidget#notesTree { background: transparent; border: none; color: {--text-sidebar}; outline: none; font-size: 13px; }"
        "QTreeWidget#notesTree::item { padding: 4px 2px; }"
        "QTreeWidget#notesTree::item:hover { background: {--sidebar-hover}; }"
        "QTreeWidget#notesTree::item:selected { background: {--sidebar-selected}; color: {--text-inverse}; }"));
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) { rowClicked(item); });
    connect(tree_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *item) { rowClicked(item); });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) {
        if (item->data(0, KindRole).toInt() == SectionRow)
            startRename(item->data(0, IdRole).toString());
    });
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, [this](QPoint pos) {
        QTreeWidgetItem *item = tree_->itemAt(pos);
        // A click below the last row hits no item and opens no menu.
        if (!item)
            return;
        // The signal gives the position in the viewport's coordinates, so the viewport does the
        // mapping, not the tree.
        const QPoint global = tree_->viewport()->mapToGlobal(pos);
        if (item->data(0, KindRole).toInt() == SectionRow)
            openSectionMenu(item->data(0, IdRole).toString(), global);
        else if (item->data(0, KindRole).toInt() == PageRow)
            openPageMenu(item->data(0, IdRole).toString(), global);
    });
    // From the keyboard: the menu key (or Shift+F10) opens the current row's menu, F2 renames a section.
    tree_->installEventFilter(new RowKeyFilter(tree_, [this](QKeyEvent *key) {
        QTreeWidgetItem *item = tree_->currentItem();
        if (!item)
            return false;
        const bool menu = key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() & Qt::ShiftModifier);
        const int kind = item->data(0, KindRole).toInt();
        const QString id = item->data(0, IdRole).toString();
        // With no mouse position to go by, the menu opens at the lower left corner of the current
        // row.
        const QPoint at = tree_->viewport()->mapToGlobal(tree_->visualItemRect(item).bottomLeft());
        if (menu && kind == SectionRow)
            openSectionMenu(id, at);
        else if (menu && kind == PageRow)
            openPageMenu(id, at);
        else if (key->key() == Qt::Key_F2 && kind == SectionRow)
            startRename(id);
        else
            return false;
        return true;
    }));
    col->addWidget(tree_, 1);

    newSectionForm_ = new QWidget(this);
    auto *form = new QHBoxLayout(newSectionForm_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(6);
    newSectionBox_ = new QLineEdit(newSectionForm_);
    newSectionBox_->setObjectName(QStringLiteral("sidebarInput"));
    newSectionBox_->setPlaceholderText(QStringLiteral("Section name..."));
    newSectionBox_->setAccessibleName(QStringLiteral("Section name"));
    form->addWidget(newSectionBox_, 1);
    auto *add = shell::flatButton(QStringLiteral("Add"), newSectionForm_, QStringLiteral("formAdd"));
    auto *cancel = shell::flatButton(QStringLiteral("Cancel"), newSectionForm_, QStringLiteral("formCancel"));
    form->addWidget(add);
    form->addWidget(cancel);
    newSectionForm_->hide();
    col->addWidget(newSectionForm_);
    newSection_ = shell::flatButton(QStringLiteral("+ New Section"), this, QStringLiteral("sidebarFooter"));
    col->addWidget(newSection_);
    // Swaps the form for the "+ New Section" button and drops the typed name. Cancel and Escape
    // share it; submitNewSection does the same steps itself, but only once the section has been
    // added.
    auto closeForm = [this] {
        newSectionBox_->clear();
        newSectionForm_->hide();
        newSection_->show();
    };
    connect(newSection_, &QPushButton::clicked, this, [this] {
        newSection_->hide();
        newSectionForm_->show();
        newSectionBox_->setFocus();
    });
    connect(newSectionBox_, &QLineEdit::returnPressed, this, &NotesSidebarPanel::submitNewSection);
    connect(add, &QPushButton::clicked, this, &NotesSidebarPanel::submitNewSection);
    connect(cancel, &QPushButton::clicked, this, closeForm);
    newSectionBox_->installEventFilter(new EscapeFilter(newSectionBox_, closeForm));

    // The callback ignores the slice it is given, because rebuild reads the store afresh along
    // with the search box and expanded_.
    store::bindSelector(this, store_, [](const store::StoreState &s) {
        return Selection{{}, s.noteSections, s.notePages, s.selectedNoteSectionId, s.selectedNotePageId};
    }, [this](const Selection &) { rebuild(); });
}

// Runs on Enter in the box and on the Add button. A name of blanks only is ignored and leaves the
// form open; "  Plans " is added as "Plans".
void NotesSidebarPanel::submitNewSection()
{
    const QString name = newSectionBox_->text().trimmed();
    if (name.isEmpty())
        return;
    // When the attempt fails the form stays open with its text, so the name can be changed or
    // tried again.
    if (structure_.attempt([&] { structure_.addNoteSection(name); }).ok()) {
        newSectionBox_->clear();
        newSectionForm_->hide();
        newSection_->show();
    }
}

// Redraws the whole tree from the store, the search text and expanded_. It runs on store changes,
// on each edit of the search and after a section is toggled or a rename ends. Every earlier
// QTreeWidgetItem pointer is dead afterwards, so callers find rows again by id.
void NotesSidebarPanel::rebuild()
{
    if (renameBox_)
        return; // an open rename keeps its row; the list follows when it closes
    const auto held = store_.snapshot();
    const QString search = search_->text().trimmed();
    // The open page's section stays open, so its row shows.
    if (held->selectedNotePageId)
        if (const auto page = shell::findById(held->notePages, *held->selectedNotePageId))
            expanded_.insert(page->section_id);
    tree_->clear();
    QTreeWidgetItem *current = nullptr;
    const QIcon pageIcon = style()->standardIcon(QStyle::SP_FileIcon);
    for (const HomeSection &shown : sidebarSections(*held, search)) {
        const auto &section = shown.section;
        // A search shows its sections open without touching expanded_, so clearing the search
        // brings back the earlier folding. A search of blanks only was trimmed to empty and counts
        // as none.
        const bool open = !search.isEmpty() || expanded_.contains(section->id);
        auto *row = new QTreeWidgetItem(tree_);
        row->setText(0, (open ? QStringLiteral("▼  ") : QStringLiteral("▶  ")) + section->name);
        // Counts the section's pages in the store, not the rows in shown.pages, so the number does
        // not depend on which pages are listed below it.
        row->setText(1, QString::number(std::count_if(held->notePages->begin(), held->notePages->end(),
                                                      [&](const auto &p) { return p->section_id == section->id; })));
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        row->setData(0, KindRole, SectionRow);
        row->setData(0, IdRole, section->id);
        // Gives screen readers the bare name, without the arrow that is part of the visible text.
        row->setData(0, Qt::AccessibleTextRole, section->name);
        row->setToolTip(0, section->name);
        QFont f = row->font(0);
        f.setWeight(QFont::DemiBold);
        row->setFont(0, f);
        // At most one row becomes current: the section only while no page is selected, otherwise
        // the selected page's own row below.
        if (held->selectedNoteSectionId == section->id && !held->selectedNotePageId)
            current = row;
        // A closed section gets no child rows at all; opening it means another rebuild that
        // creates them.
        if (!open)
            continue;
        for (const auto &page : shown.pages) {
            const QString title = page->title.isEmpty() ? QStringLiteral("Untitled") : page->title;
            auto *child = new QTreeWidgetItem(row);
            child->setText(0, title);
            child->setIcon(0, pageIcon);
            child->setData(0, KindRole, PageRow);
            child->setData(0, IdRole, page->id);
            child->setData(0, SectionRole, section->id);
            child->setData(0, Qt::AccessibleTextRole, title);
            child->setToolTip(0, title);
            if (held->selectedNotePageId == page->id)
                current = child;
        }
        // The add row is left out of search results. It carries the section's id, which rowClicked
        // passes to addNotePage.
        if (search.isEmpty()) {
            auto *add = new QTreeWidgetItem(row);
            add->setText(0, QStringLiteral("+ Add page"));
            add->setData(0, KindRole, AddPageRow);
            add->setData(0, IdRole, section->id);
            add->setData(0, Qt::AccessibleTextRole, QStringLiteral("Add page to %1").arg(section->name));
            add->setForeground(0, tree_->palette().placeholderText());
        }
        // New items start collapsed, so the arrow in the text needs this call to be true of the
        // row.
        row->setExpanded(true);
    }
    // Making a row current does not emit itemClicked, so this does not lead back into rowClicked.
    if (current)
        tree_->setCurrentItem(current);
    else
        tree_->clearSelection();
}

// Serves both a mouse click and activation, for example with Enter. A section toggles and becomes
// the selection, a page is selected together with its section, and the add row creates a page in
// its section.
void NotesSidebarPanel::rowClicked(QTreeWidgetItem *item)
{
    // Kind and id are copied out before any store call, because a call that leads to rebuild
    // deletes the item.
    const int kind = item->data(0, KindRole).toInt();
    const QString id = item->data(0, IdRole).toString();
    if (kind == SectionRow) {
        // remove() returns true when the id was there, so one call both tests and closes;
        // otherwise the section is opened.
        if (!expanded_.remove(id))
            expanded_.insert(id);
        structure_.selectNoteSection(id);
        // With the page cleared the Notes screen goes back from the page to its home.
        structure_.selectNotePage(std::nullopt);
        // The toggle changed only expanded_, which the selector does not see. A click on a section
        // that was already selected would otherwise leave the tree as it was.
        rebuild();
    } else if (kind == PageRow) {
        structure_.selectNoteSection(item->data(0, SectionRole).toString());
        structure_.selectNotePage(id);
    } else if (kind == AddPageRow) {
        structure_.selectNoteSection(id);
        structure_.attempt([&] { structure_.addNotePage(id); });
    }
}

// Puts a line edit over the section's name. Does nothing when the section has no row, for instance
// because the search hides it, or is gone from the store.
void NotesSidebarPanel::startRename(const QString &sectionId)
{
    // An earlier rename is dropped unsaved. This comes before the row lookup because ending a
    // rename rebuilds the tree and deletes its rows.
    finishRename(false);
    QTreeWidgetItem *row = nullptr;
    // Sections are the only top-level rows, so comparing ids here cannot hit a page.
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        if (tree_->topLevelItem(i)->data(0, IdRole).toString() == sectionId)
            row = tree_->topLevelItem(i);
    const auto section = shell::findById(store_.get().noteSections, sectionId);
    if (!row || !section)
        return;
    // The id and the box are set together, since endSectionRename reads both. From the moment
    // renameBox_ is set, rebuild leaves the tree alone.
    renaming_ = sectionId;
    renameBox_ = new QLineEdit(section->name, tree_);
    renameBox_->setObjectName(QStringLiteral("sidebarInput"));
    renameBox_->setAccessibleName(QStringLiteral("Section name"));
    wireRenameBox(renameBox_, this, [this](bool save) { finishRename(save); });
    // The tree owns the box from here and ties it to this row, so clearing the tree during a
    // rename would take the box with it. The count in column 1 stays visible.
    tree_->setItemWidget(row, 0, renameBox_);
    // Leaving the box is what saves the rename, so it has to have the focus first.
    renameBox_->setFocus();
}

// By the time rebuild runs, endSectionRename has set renameBox_ to null, so its guard lets it
// through. Calling this again with no box open does nothing, which lets several signals end the
// same rename.
void NotesSidebarPanel::finishRename(bool save)
{
    if (endSectionRename(renameBox_, renaming_, save, store_, structure_))
        rebuild();
}

void NotesSidebarPanel::openSectionMenu(const QString &sectionId, QPoint globalPos)
{
    // The section may have gone since the row was drawn; then no menu opens.
    const auto section = shell::findById(store_.get().noteSections, sectionId);
    if (!section)
        return;
    const QString name = section->name;
    // The header is cut to 22 characters: a name of 22 shows whole, one of 23 shows its first 22
    // and "…". The actions capture the id and name by value, as they run after this function has
    // returned.
    std::vector<shell::ContextMenuItem> items{
        shell::ContextMenuItem::header(name.size() > 22 ? name.left(22) + QStringLiteral("…") : name),
        shell::ContextMenuItem::row(QStringLiteral("Rename"), [this, sectionId] { startRename(sectionId); }),
        shell::ContextMenuItem::separator()};
    // The callback is optional, and calling an empty std::function throws. A result of nullopt
    // means this section gets no such row.
    if (copyRow_)
        if (const std::optional<shell::MenuEntry> copy = copyRow_(sectionId, name))
            items.push_back(shell::ContextMenuItem::row(copy->label, copy->run));
    // The question shows the full name, not the shortened header, and nothing is deleted unless it
    // is confirmed.
    items.push_back(shell::ContextMenuItem::row(QStringLiteral("Delete Section"), [this, sectionId, name] {
            if (store::confirmDialog(QStringLiteral("Delete section \"%1\" and all its pages?").arg(name)))
                structure_.attempt([&] { structure_.deleteNoteSection(sectionId); });
        }, true));
    // The menu is placed within the window, so the global point is mapped back to window
    // coordinates.
    shell::ContextMenu::open(window(), window()->mapFromGlobal(globalPos), std::move(items));
}

// Works like openSectionMenu, but offers only deletion. An empty title shows as "Untitled" in the
// header and in the question, the same as on the page's row.
void NotesSidebarPanel::openPageMenu(const QString &pageId, QPoint globalPos)
{
    const auto page = shell::findById(store_.get().notePages, pageId);
    if (!page)
        return;
    const QString title = page->title.isEmpty() ? QStringLiteral("Untitled") : page->title;
    std::vector<shell::ContextMenuItem> items{
        shell::ContextMenuItem::header(title.size() > 22 ? title.left(22) + QStringLiteral("…") : title),
        shell::ContextMenuItem::separator(),
        shell::ContextMenuItem::row(QStringLiteral("Delete Page"), [this, pageId, title] {
            if (store::confirmDialog(QStringLiteral("Delete page \"%1\"?").arg(title)))
                structure_.attempt([&] { structure_.deleteNotePage(pageId); });
        }, true)};
    shell::ContextMenu::open(window(), window()->mapFromGlobal(globalPos), std::move(items));
}

} // namespace bc::notes
