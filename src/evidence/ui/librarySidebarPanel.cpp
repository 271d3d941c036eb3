/*
 * Draws the library index as a two-column tree in the sidebar and lets the user fold, select,
 * rename, delete and add entries. Names and selection come from the store and file counts from a
 * separate index read; rebuild() joins both with the search text and makes the whole tree anew.
 * Clicks write only to the navigation actions or to the set of open rows, and the tree follows by
 * another rebuild. An open rename box holds rebuilds back until finishRename() has closed it, so
 * renames must end through that method.
 */
#include "evidence/ui/librarySidebarPanel.h"

#include "notes/ui/keyFilters.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/structureActions.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace bc::evidence {

namespace {

// IdRole holds the specialty name on a group row and an id on the other rows. On a "View section"
// row it is the id of the section above it.
enum Role { KindRole = Qt::UserRole, IdRole };
// Counting starts at 1 because an item without a kind reads as 0, which then matches no kind.
enum Kind { GroupRow = 1, ProcedureRow, SectionRow, ViewSectionRow };

// The store values the tree is drawn from. The selector compares them, so other changes in the
// store cause no rebuild.
struct Shown {
    store::List<db::Procedure> procedures;
    store::List<db::Subspecialty> specialties;
    store::List<db::CustomSection> sections;
    store::OptText proc;
    store::OptText section;
    bool operator==(const Shown &) const = default;
};

} // namespace

LibrarySidebarPanel::LibrarySidebarPanel(LibraryKind kind, LibraryGroups groups, QWidget *parent)
    : QWidget(parent), kind_(kind), g_(std::move(groups))
{
    setObjectName(kind == LibraryKind::Video ? QStringLiteral("videosPanel") : QStringLiteral("evidencePanel"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(6);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("sidebarInput"));
    search_->setPlaceholderText(QStringLiteral("Search procedures or sections..."));
    search_->setAccessibleName(QStringLiteral("Search procedures or sections"));
    search_->setClearButtonEnabled(true);
    shell::nameClearButton(search_, QStringLiteral("Clear search"));
    connect(search_, &QLineEdit::textChanged, this, &LibrarySidebarPanel::rebuild);
    col->addWidget(search_);

    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("libraryTree"));
    tree_->setAccessibleName(kind == LibraryKind::Video ? QStringLiteral("Video index") : QStringLiteral("Evidence index"));
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(2);
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tree_->setRootIsDecorated(false);
    tree_->setIndentation(14);
    tree_->setExpandsOnDoubleClick(false);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    widgets::setThemedStyle(tree_, QStringLiteral(
        "QTreeWidget#libraryTree { background: transparent; border: none; color: {--text-sidebar}; outline: none; font-size: 13px; }"
        "QTreeWidget#libraryTree::item { padding: 4px 2px; }"
        "QTreeWidget#libraryTree::item:hover { background: {--sidebar-hover}; }"
        "QTreeWidget#libraryTree::item:selected { background: {--sidebar-selected}; color: {--text-inverse}; }"));
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) { rowClicked(item); });
    connect(tree_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *item) { rowClicked(item); });
    // Renaming by double-click is for section rows; the other kinds ignore it here.
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) {
        if (item->data(0, KindRole).toInt() == SectionRow)
            startRename(item->data(0, IdRole).toString());
    });
    // The position is in viewport coordinates, which is why the viewport maps it to the screen.
    // Over empty space itemAt() gives null and no menu opens.
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, [this](QPoint pos) {
        QTreeWidgetItem *item = tree_->itemAt(pos);
        if (item && item->data(0, KindRole).toInt() == SectionRow)
            openSectionMenu(item->data(0, IdRole).toString(), tree_->viewport()->mapToGlobal(pos));
    });
    col->addWidget(tree_, 1);

    newForm_ = new QWidget(this);
    auto *form = new QHBoxLayout(newForm_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(6);
    newBox_ = new QLineEdit(newForm_);
    newBox_->setObjectName(QStringLiteral("sidebarInput"));
    newBox_->setPlaceholderText(QStringLiteral("Section name..."));
    newBox_->setAccessibleName(QStringLiteral("Section name"));
    auto *add = shell::flatButton(QStringLiteral("Add"), newForm_);
    auto *cancel = shell::flatButton(QStringLiteral("Cancel"), newForm_);
    form->addWidget(newBox_, 1);
    form->addWidget(add);
    form->addWidget(cancel);
    newForm_->hide();
    col->addWidget(newForm_);
    newSection_ = shell::flatButton(QStringLiteral("+ New Section"), this, QStringLiteral("sidebarFooterButton"));
    col->addWidget(newSection_);
    // Puts the "+ New Section" button back and drops the typed name. The Cancel button and the
    // box's EscapeFilter share it.
    auto close = [this] {
        newBox_->clear();
        newForm_->hide();
        newSection_->show();
    };
    connect(newSection_, &QPushButton::clicked, this, [this] {
        newSection_->hide();
        newForm_->show();
        newBox_->setFocus();
    });
    connect(newBox_, &QLineEdit::returnPressed, this, &LibrarySidebarPanel::submitNewSection);
    connect(add, &QPushButton::clicked, this, &LibrarySidebarPanel::submitNewSection);
    connect(cancel, &QPushButton::clicked, this, close);
    newBox_->installEventFilter(new notes::EscapeFilter(newBox_, close));

    const LibraryKind k = kind;
    store::bindSelector(
        this, g_.store,
        [k](const store::StoreState &s) {
            return Shown{s.procedures, s.subspecialties, s.customSections,
                         k == LibraryKind::Video ? s.selectedVideoProcId : s.selectedEvidenceProcId,
                         k == LibraryKind::Video ? s.selectedVideoCustomSectionId : s.selectedEvidenceCustomSectionId};
        },
        [this](const Shown &) { rebuild(); });
}

void LibrarySidebarPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    reload();
}

// Starts a read of the file counts and redraws when it arrives. One read runs at a time: a call
// made while one is under way returns without starting or queuing another.
void LibrarySidebarPanel::reload()
{
    if (reading_)
        return;
    reading_ = true;
    // The panel may be destroyed before the answer comes, so the callback holds a guarded pointer
    // and does nothing once it is null.
    QPointer<LibrarySidebarPanel> self(this);
    g_.library.readIndex(kind_, this, [self](LibraryIndexRead read) {
        if (!self)
            return;
        self->reading_ = false;
        // A failed read keeps the counts shown before.
        if (read.error.isEmpty())
            self->read_ = std::move(read);
        self->rebuild();
    });
}

// Clears the tree and fills it from the store, the last counts read and the search text. Rows do
// not survive it, so no item pointer may be kept across a call; folding and selection are restored
// from expanded_ and from the store.
void LibrarySidebarPanel::rebuild()
{
    // Clearing the tree would destroy the rename box set on one of its rows. The changes skipped
    // here appear with the rebuild that finishRename() queues.
    if (renameBox_)
        return;
    // One snapshot serves the whole rebuild, so groups, sections and selected ids belong to the
    // same state.
    const auto held = g_.store.snapshot();
    const QString query = search_->text().trimmed();
    const LibraryIndexView view = libraryIndexView(kind_, *held, read_, query);
    const store::OptText selectedProc = kind_ == LibraryKind::Video ? held->selectedVideoProcId : held->selectedEvidenceProcId;
    const store::OptText selectedSection =
        kind_ == LibraryKind::Video ? held->selectedVideoCustomSectionId : held->selectedEvidenceCustomSectionId;
    // Clearing and selecting in code must not reach listeners as if the user had changed the tree.
    const QSignalBlocker block(tree_);
    tree_->clear();
    for (const LibrarySpecialtyGroup &group : view.groups) {
        // The second column shows the group's files and then its procedures: three procedures with
        // 2, 3 and 0 files give "5 · 3", and without any files just "3".
        qint64 files = 0;
        for (const auto &p : group.procedures)
            files += p.files;
        const bool open = expanded_.contains(group.name);
        auto *item = new QTreeWidgetItem(tree_, {(open ? QStringLiteral("▼ ") : QStringLiteral("▶ ")) + group.name,
                                                 (files > 0 ? QString::number(files) + QStringLiteral(" · ") : QString()) +
                                                     QString::number(group.procedures.size())});
        item->setData(0, KindRole, GroupRow);
        item->setData(0, IdRole, group.name);
        // The accessible text is the bare name, without the arrow that the visible text carries.
        item->setData(0, Qt::AccessibleTextRole, group.name);
        QFont bold = item->font(0);
        bold.setBold(true);
        item->setFont(0, bold);
        for (const LibraryProcedureCard &p : group.procedures) {
            auto *row = new QTreeWidgetItem(item, {p.name, p.files > 0 ? QString::number(p.files) : QString()});
            row->setData(0, KindRole, ProcedureRow);
            row->setData(0, IdRole, p.id);
            row->setData(0, Qt::AccessibleTextRole, p.name);
            // An unset selection equals no id, so then no row is marked.
            if (selectedProc == p.id)
                row->setSelected(true);
        }
        item->setExpanded(open);
    }
    for (const LibrarySectionCard &s : view.sections) {
        // The prefix keeps a section's id from meeting a specialty's name, since both are kept in
        // expanded_.
        const bool open = expanded_.contains(QStringLiteral("section:") + s.id);
        auto *item = new QTreeWidgetItem(tree_, {(open ? QStringLiteral("▼ ") : QStringLiteral("▶ ")) + s.name,
                                                 s.files > 0 ? QString::number(s.files) : QString()});
        item->setData(0, KindRole, SectionRow);
        item->setData(0, IdRole, s.id);
        item->setData(0, Qt::AccessibleTextRole, s.name);
        item->setToolTip(0, QStringLiteral("Double-click to rename"));
        if (selectedSection == s.id)
            item->setSelected(true);
        // A click on the section's own row only folds it, so this child row is the way to open the
        // section's page.
        auto *view = new QTreeWidgetItem(item, {QStringLiteral("View section →")});
        view->setData(0, KindRole, ViewSectionRow);
        view->setData(0, IdRole, s.id);
        item->setExpanded(open);
    }
}

// Folds or unfolds groups and sections, and selects procedures and section pages through the
// store's navigation for this library. The row's kind, not its depth in the tree, decides which.
void LibrarySidebarPanel::rowClicked(QTreeWidgetItem *item)
{
    if (!item)
        return;
    const int kind = item->data(0, KindRole).toInt();
    const QString id = item->data(0, IdRole).toString();
    const bool video = kind_ == LibraryKind::Video;
    if (kind == GroupRow || kind == SectionRow) {
        const QString key = kind == GroupRow ? id : QStringLiteral("section:") + id;
        // remove() tells whether the key was there, so the two lines toggle it: an open row's key
        // is taken out, a closed row's key is put in.
        if (!expanded_.remove(key))
            expanded_.insert(key);
        // The rebuild deletes the clicked item, so it waits until the tree has finished handling
        // the click.
        QTimer::singleShot(0, this, &LibrarySidebarPanel::rebuild);
    } else if (kind == ProcedureRow) {
        video ? g_.nav.setSelectedVideoProc(id) : g_.nav.setSelectedEvidenceProc(id);
    } else if (kind == ViewSectionRow) {
        video ? g_.nav.setSelectedVideoCustomSection(id) : g_.nav.setSelectedEvidenceCustomSection(id);
    }
}

// Puts a line edit over the section's row. It needs both a row in the tree and the section in the
// store, so a section hidden by the search cannot be renamed here and the call does nothing.
void LibrarySidebarPanel::startRename(const QString &sectionId)
{
    // A rename already open is dropped unsaved, as there is just one box and one renaming_ id.
    finishRename(false);
    QTreeWidgetItem *row = nullptr;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = tree_->topLevelItem(i);
        if (item->data(0, KindRole).toInt() == SectionRow && item->data(0, IdRole).toString() == sectionId)
            row = item;
    }
    const auto section = shell::findById(g_.store.get().customSections, sectionId);
    if (!row || !section)
        return;
    renaming_ = sectionId;
    renameBox_ = new QLineEdit(section->name, tree_);
    renameBox_->setObjectName(QStringLiteral("sidebarInput"));
    renameBox_->setAccessibleName(QStringLiteral("Section name"));
    // The tree owns the box from here on and deletes it with the row.
    tree_->setItemWidget(row, 0, renameBox_);
    renameBox_->selectAll();
    connect(renameBox_, &QLineEdit::returnPressed, this, [this] { finishRename(true); });
    // This signal also comes when the box loses focus, which drops the edit. The call is delayed
    // so that Return, which sends returnPressed first, can save before it; by then the box is gone
    // and the late call does nothing.
    connect(renameBox_, &QLineEdit::editingFinished, this, [this] { QTimer::singleShot(0, this, [this] { finishRename(false); }); });
    renameBox_->installEventFilter(new notes::EscapeFilter(renameBox_, [this] { finishRename(false); }));
    renameBox_->setFocus();
}

// Closes the rename box, saving the text if asked. A second call finds no box and returns, so
// several signals may lead here for the same edit.
void LibrarySidebarPanel::finishRename(bool save)
{
    if (!renameBox_)
        return;
    const QString text = renameBox_->text().trimmed();
    const QString id = renaming_;
    QLineEdit *ended = renameBox_;
    // The fields are cleared and the signals blocked before hiding, because hiding takes the focus
    // away and would otherwise report the end of the edit again.
    renameBox_ = nullptr;
    renaming_.clear();
    ended->blockSignals(true);
    ended->hide();
    ended->deleteLater();
    const auto section = shell::findById(g_.store.get().customSections, id);
    // Nothing is written for a blank or unchanged name, or if the section was deleted meanwhile.
    // The name is trimmed, so " Knee " over "Knee" counts as unchanged.
    if (save && section && !text.isEmpty() && text != section->name)
        g_.structure.attempt([&] { g_.structure.renameCustomSection(id, text); });
    // Brings in what rebuild() skipped while the box was open. It waits for the loop, since the
    // call may come from the box's own signal.
    QTimer::singleShot(0, this, &LibrarySidebarPanel::rebuild);
}

void LibrarySidebarPanel::openSectionMenu(const QString &sectionId, QPoint globalPos)
{
    const auto section = shell::findById(g_.store.get().customSections, sectionId);
    if (!section || !window())
        return;
    const QString name = section->name;
    const bool video = kind_ == LibraryKind::Video;
    std::vector<shell::ContextMenuItem> items{
        shell::ContextMenuItem::header(name),
        shell::ContextMenuItem::row(QStringLiteral("Rename"), [this, sectionId] {
            // The rename starts after the menu row's handler has returned, so the new box is not
            // made in the middle of it.
            QTimer::singleShot(0, this, [this, sectionId] { startRename(sectionId); });
        }),
        shell::ContextMenuItem::separator()};
    // The extra row is optional twice over: the hook may be unset, and it may give no entry for
    // this section.
    if (g_.hooks.sectionMenuRow)
        if (const auto entry = g_.hooks.sectionMenuRow(sectionId, name))
            items.push_back(shell::ContextMenuItem::row(entry->label, entry->run));
    // The question uses the name the section had when the menu was opened, while the deletion goes
    // by id.
    items.push_back(shell::ContextMenuItem::row(QStringLiteral("Delete Section"), [this, sectionId, name, video] {
        const QString question = video ? QStringLiteral("Delete section \"%1\" and all its videos?").arg(name)
                                       : QStringLiteral("Delete section \"%1\" and all its evidence?").arg(name);
        if (!store::confirmDialog(question))
            return;
        g_.structure.attempt([&] { g_.library.deleteSection(sectionId, g_.media); });
        // Reads the counts again whatever the outcome of the deletion.
        reload();
    }, true));
    shell::ContextMenu::open(window(), window()->mapFromGlobal(globalPos), std::move(items));
}

// Adds a section of this library's type. A blank name or a failed attempt leaves the form open
// with its text, so the user can correct it or try again; on success the form closes and the
// counts are read anew.
void LibrarySidebarPanel::submitNewSection()
{
    const QString name = newBox_->text().trimmed();
    if (name.isEmpty())
        return;
    if (!g_.structure.attempt([&] { g_.structure.addCustomSection(name, librarySectionType(kind_)); }).ok())
        return;
    newBox_->clear();
    newForm_->hide();
    newSection_->show();
    reload();
}

} // namespace bc::evidence
