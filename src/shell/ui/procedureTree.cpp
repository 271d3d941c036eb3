/*
 * Turns grouped procedures into a flat table of nodes, exposes that table to Qt as a one-column
 * model, and shows it in a tree view whose rows a private delegate paints in full. Input flows one
 * way: the view's setInput passes it to the model, which rebuilds from nothing, and the view then
 * expands the open headers and puts back the current row and the scroll position. User actions
 * leave as signals carrying copies of rows or drag items, so nothing here changes the procedures
 * themselves. The view also holds the dragged and hovered rows, which the delegate reads back on
 * each paint.
 */
#include "shell/ui/procedureTree.h"

#include "core/theme.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QDrag>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

namespace bc::shell {

namespace {

constexpr int kRowHeight = 28;
constexpr int kMenuButtonWidth = 24;

// A colour of the sidebar's theme tokens (the sidebar is dark in both themes).
QColor sidebarColour(const char *token) { return theme::color(QString::fromLatin1(token), theme::currentMode()); }

// Draws every row: the arrow, the name, the count and "⋯" of headers; the name and the content mark
// of procedures; the selection, the dimmed dragged row and the drop hints.
class RowDelegate : public QStyledItemDelegate {
public:
    explicit RowDelegate(ProcedureTree *tree) : QStyledItemDelegate(tree), tree_(tree) {}

    // The height has to be the same for every row, because the view turns on uniform row heights
    // and measures just one.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {200, kRowHeight}; }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const TreeRow *row = tree_->treeModel()->row(index);
        if (!row)
            return;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect;
        const QColor text = sidebarColour("--text-sidebar");
        const QColor muted = sidebarColour("--sidebar-text-soft");
        const QColor accent = sidebarColour("--sidebar-accent");
        const bool hovered = tree_->hoverIndex() == index;
        // The key is built with the same prefixes as dragPayload, so the two must change together.
        // The prefix keeps a specialty and a procedure with equal ids apart.
        const bool dragged = !tree_->draggedKey().isEmpty() &&
                             tree_->draggedKey() == (row->kind == TreeRowKind::Specialty ? QStringLiteral("s:") : QStringLiteral("p:")) + row->id;
        if (dragged)
            p->setOpacity(0.4);
        if (index.data(ProcedureTreeModel::SelectedRole).toBool())
            p->fillRect(r.adjusted(4, 1, -4, -1), sidebarColour("--sidebar-row-selected"));
        else if (option.state & QStyle::State_MouseOver)
            p->fillRect(r.adjusted(4, 1, -4, -1), sidebarColour("--sidebar-row-hover"));
        // An outline drawn with a one-pixel pen reaches one pixel past its rect on the right and
        // bottom, hence -5 and -2 where the fills use -4 and -1.
        if (option.state & QStyle::State_HasFocus) {
            p->setPen(QPen(accent, 1));
            p->drawRect(r.adjusted(4, 1, -5, -2));
        }
        QFont f = option.font;
        if (row->kind == TreeRowKind::Procedure) {
            // A procedure under the drag gets a line along its top edge; a specialty header is
            // filled instead, further down.
            if (hovered) {
                p->setPen(QPen(accent, 2));
                p->drawLine(r.left() + 8, r.top() + 1, r.right() - 8, r.top() + 1);
            }
            // The view's own indentation is zero, so depth is drawn here. A procedure inside a
            // body part has a grandparent and starts at 44; one directly under its specialty
            // starts at 28.
            const int indent = index.parent().parent().isValid() ? 44 : 28;
            QRect textRect = r.adjusted(indent, 0, -12, 0);
            p->setFont(f);
            p->setPen(text);
            const QFontMetrics fm(f);
            // Room for the mark is taken off before the name is shortened, so a long name loses
            // letters instead of pushing the mark away. With 200 pixels of text width and a mark
            // of 8, the name gets 192.
            const int starWidth = row->hasContent ? fm.horizontalAdvance(QStringLiteral(" *")) : 0;
            const QString name = fm.elidedText(row->name, Qt::ElideRight, textRect.width() - starWidth);
            p->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, name);
            if (row->hasContent) {
                p->setPen(accent);
                QFont bold = f;
                bold.setBold(true);
                p->setFont(bold);
                // Starts where the shortened name ends, so the mark follows the visible text and
                // not the row's right edge.
                p->drawText(textRect.adjusted(fm.horizontalAdvance(name), 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral(" *"));
            }
        } else {
            const bool specialty = row->kind == TreeRowKind::Specialty;
            if (specialty && hovered)
                p->fillRect(r.adjusted(4, 1, -4, -1), sidebarColour("--sidebar-group-hover"));
            const int indent = specialty ? 10 : 26;
            p->setPen(muted);
            // The small size is for the arrow alone; the name and the count start again from
            // option.font.
            f.setPixelSize(9);
            p->setFont(f);
            const QRect arrow(r.left() + indent, r.top(), 12, r.height());
            p->drawText(arrow, Qt::AlignCenter, row->open ? QStringLiteral("▼") : QStringLiteral("▶"));
            QFont nameFont = option.font;
            nameFont.setBold(specialty);
            p->setFont(nameFont);
            p->setPen(specialty ? text : muted);
            const QFontMetrics fm(nameFont);
            const QString count = QString::number(row->count);
            const int countWidth = fm.horizontalAdvance(count) + 10;
            // The name takes what the arrow, count and button leave over. In a row from 0 to 299,
            // a specialty's arrow ends at 21 and the name starts at 27; a count 14 wide reserves
            // 24, so the name gets 299 - 24 - 24 - 21 - 10 = 220. The count then fills 246 to 269,
            // just short of the button at 271.
            const QRect nameRect(arrow.right() + 6, r.top(), r.right() - kMenuButtonWidth - countWidth - arrow.right() - 10, r.height());
            p->drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft, fm.elidedText(row->name, Qt::ElideRight, nameRect.width()));
            p->setPen(muted);
            p->setFont(option.font);
            p->drawText(QRect(nameRect.right(), r.top(), countWidth, r.height()), Qt::AlignVCenter | Qt::AlignRight, count);
            // Same arithmetic as menuButtonRect, which decides what a click hits; change both or
            // neither.
            p->drawText(QRect(r.right() - kMenuButtonWidth - 4, r.top(), kMenuButtonWidth, r.height()), Qt::AlignCenter,
                        QStringLiteral("⋯"));
        }
        p->restore();
    }

private:
    ProcedureTree *tree_;
};

// Index ids are node numbers plus one: node 0 is stored as 1, and the id 0 of a default index
// turns back into -1, which row() rejects.
quintptr toId(int node) { return quintptr(node + 1); }
int fromId(quintptr id) { return int(id) - 1; }

} // namespace

// ---- Model -----------------------------------------------------------------------------------------

void ProcedureTreeModel::setInput(Input input)
{
    // The reset invalidates every index handed out before, persistent ones included, and the view
    // forgets what was expanded. Row pointers from row() die here too.
    beginResetModel();
    nodes_.clear();
    roots_.clear();
    selectedId_ = input.selectedId;
    // Appends one node and returns its number. A parent has to be added before its children, and
    // the order of adding is the order on screen. Links are numbers, not pointers, because the
    // vector may move its nodes as it grows.
    auto add = [this](TreeRow row, int parent) {
        const int id = int(nodes_.size());
        Node n;
        n.row = std::move(row);
        n.parent = parent;
        if (parent < 0) {
            n.indexInParent = int(roots_.size());
            roots_.push_back(id);
        } else {
            n.indexInParent = int(nodes_[size_t(parent)].children.size());
            nodes_[size_t(parent)].children.push_back(id);
        }
        nodes_.push_back(std::move(n));
        return id;
    };
    // The content callback is optional and is asked once per row built, during this call only; a
    // change of content shows after the next setInput.
    auto addProcedures = [&](const std::vector<store::Rec<db::Procedure>> &procs, int parent) {
        for (const auto &p : procs)
            add(TreeRow{TreeRowKind::Procedure, p->id, p->subspecialty_id, p->name, 0,
                        input.hasContent ? input.hasContent(p->id) : false, false},
                parent);
    };
    for (const SpecialtyGroup &g : input.groups) {
        // The defaults differ: a specialty missing from the map is closed, while a body part is
        // open unless its key is in the collapsed set.
        const bool open = input.openSpecialties.value(g.specialty->id, false);
        // The count comes from the group, not from the rows built, so a closed header still shows
        // its number.
        const int head = add(TreeRow{TreeRowKind::Specialty, g.specialty->id, g.specialty->id, g.specialty->name,
                                     int(g.procedures.size()), false, open},
                             -1);
        if (!open)
            continue; // rows of closed groups are never built
        for (const BodyPartGroup &b : g.bodyParts) {
            const bool partOpen = !input.collapsedBodyParts.contains(bodyPartKey(g.specialty->id, b.name));
            // A body part has only its name for an id, and two specialties may use the same name.
            // The row therefore carries the specialty id as well, from which a receiver can form
            // the same bodyPartKey.
            const int part = add(TreeRow{TreeRowKind::BodyPart, b.name, g.specialty->id, b.name, int(b.procedures.size()), false, partOpen},
                                 head);
            if (partOpen)
                addProcedures(b.procedures, part);
        }
        // Procedures without a body part hang directly from the specialty, below its body-part
        // headers.
        addProcedures(g.ungrouped, head);
    }
    endResetModel();
}

// Nodes are stored with each header ahead of its contents, so a specialty is listed before its
// body parts.
QList<QModelIndex> ProcedureTreeModel::openHeaders() const
{
    QList<QModelIndex> out;
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].row.kind != TreeRowKind::Procedure && nodes_[i].row.open)
            out << createIndex(nodes_[i].indexInParent, 0, toId(int(i)));
    return out;
}

// Gives null for an invalid index or one of another model. The pointer leads into nodes_ and holds
// only until the next setInput, so copy the row before doing anything that might rebuild.
const TreeRow *ProcedureTreeModel::row(const QModelIndex &index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    const int n = fromId(index.internalId());
    return n >= 0 && size_t(n) < nodes_.size() ? &nodes_[size_t(n)].row : nullptr;
}

// Finds only rows that were built: a procedure in a closed group yields an invalid index, just
// like an unknown id.
QModelIndex ProcedureTreeModel::findProcedure(const QString &id) const
{
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].row.kind == TreeRowKind::Procedure && nodes_[i].row.id == id)
            return createIndex(nodes_[i].indexInParent, 0, toId(int(i)));
    return {};
}

QModelIndex ProcedureTreeModel::findSpecialty(const QString &id) const
{
    // Specialties are the only rows without a parent, so the roots are all that needs searching.
    for (int r : roots_)
        if (nodes_[size_t(r)].row.id == id)
            return createIndex(nodes_[size_t(r)].indexInParent, 0, toId(r));
    return {};
}

QModelIndex ProcedureTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    const std::vector<int> *list = &roots_;
    // The parent's node number is used without a range check, so the index must belong to the
    // present table.
    if (parent.isValid())
        list = &nodes_[size_t(fromId(parent.internalId()))].children;
    if (size_t(row) >= list->size())
        return {};
    return createIndex(row, 0, toId((*list)[size_t(row)]));
}

QModelIndex ProcedureTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    const int p = nodes_[size_t(fromId(child.internalId()))].parent;
    if (p < 0)
        return {};
    // The row number must be the parent's own place among its siblings, the same one index() would
    // give it, because Qt compares indexes by row and column as well as id.
    return createIndex(nodes_[size_t(p)].indexInParent, 0, toId(p));
}

int ProcedureTreeModel::rowCount(const QModelIndex &parent) const
{
    // By Qt's convention children hang from column 0. The invalid root index has column -1 and
    // passes on to the roots.
    if (parent.column() > 0)
        return 0;
    if (!parent.isValid())
        return int(roots_.size());
    return int(nodes_[size_t(fromId(parent.internalId()))].children.size());
}

int ProcedureTreeModel::columnCount(const QModelIndex &) const { return 1; }

QVariant ProcedureTreeModel::data(const QModelIndex &index, int role) const
{
    const TreeRow *r = row(index);
    if (!r)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return r->name;
    case Qt::ToolTipRole:
        return r->kind == TreeRowKind::Procedure && r->hasContent ? QVariant(QStringLiteral("Has information filled in")) : QVariant();
    case Qt::AccessibleDescriptionRole:
        if (r->kind == TreeRowKind::Procedure)
            return r->hasContent ? QVariant(QStringLiteral("Has information filled in")) : QVariant();
        // Only a count of 1 takes the singular; an empty header reads "0 procedures".
        return r->count == 1 ? QStringLiteral("1 procedure") : QStringLiteral("%1 procedures").arg(r->count);
    case RowKindRole:
        return int(r->kind);
    case CountRole:
        return r->count;
    case ContentRole:
        return r->hasContent;
    case OpenRole:
        return r->open;
    case SelectedRole:
        // The highlight is model data, separate from Qt's selection, which the view keeps empty.
        // The test for an empty selectedId_ makes "none" match no row.
        return r->kind == TreeRowKind::Procedure && !selectedId_.isEmpty() && r->id == selectedId_;
    case IdRole:
        return r->id;
    default:
        return {};
    }
}

Qt::ItemFlags ProcedureTreeModel::flags(const QModelIndex &index) const
{
    const TreeRow *r = row(index);
    if (!r)
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Body parts can be neither dragged nor dropped on; startDrag, dragMoveEvent and dropEvent
    // apply the same rule by row kind.
    if (r->kind != TreeRowKind::BodyPart)
        f |= Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    return f;
}

// ---- View ------------------------------------------------------------------------------------------

ProcedureTree::ProcedureTree(QWidget *parent) : QTreeView(parent), model_(new ProcedureTreeModel(this))
{
    // Registration lets both types travel through queued signal connections.
    qRegisterMetaType<TreeRow>();
    qRegisterMetaType<DragItem>();
    setObjectName(QStringLiteral("procedureTree"));
    setAccessibleName(QStringLiteral("Procedures"));
    setModel(model_);
    setItemDelegate(new RowDelegate(this));
    setHeaderHidden(true);
    setRootIsDecorated(false);
    // With no indentation or root decoration each row spans the full width, leaving the arrow and
    // the indents to the delegate. Turning off expanding by the user makes the input the one
    // source of what is open.
    setIndentation(0);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // One column, so items and rows are the same; selecting rows would make an assistive selection
    // of a nested row pick the row at that position in the flattened tree instead.
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    // Qt's own drop indicator would compete with the hints the delegate draws from hover_.
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    widgets::setThemedStyle(this, QStringLiteral("QTreeView { background: transparent; color: {--text-sidebar}; outline: none; }"));
    // Clearing the selection in the timer brings the signal back with nothing newly selected, and
    // the null row ends it there instead of looping. The row is copied because the model may be
    // rebuilt before the timer fires.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this](const QItemSelection &selected) {
        const QModelIndexList chosen = selected.indexes();
        const TreeRow *row = chosen.isEmpty() ? nullptr : model_->row(chosen.first());
        if (!row)
            return;
        const TreeRow copy = *row;
        // After the selection model is done with this change; the selection itself is not kept.
        QTimer::singleShot(0, this, [this, copy] {
            selectionModel()->clearSelection();
            emit rowClicked(copy);
        });
    });
}

QItemSelectionModel::SelectionFlags ProcedureTree::selectionCommand(const QModelIndex &, const QEvent *) const
{
    // Also covers setCurrentIndex, which asks this for its command: the current row can move
    // without a selection change, so a click is not reported a second time through the
    // selectionChanged handler.
    return QItemSelectionModel::NoUpdate;
}

void ProcedureTree::setInput(ProcedureTreeModel::Input input)
{
    // Id and kind are read before the model is reset, because the current index does not survive
    // it. Afterwards the row is looked up by id, and if its group is now closed there is no
    // current row.
    const int scroll = verticalScrollBar() ? verticalScrollBar()->value() : 0;
    const QString current = currentIndex().isValid() ? currentIndex().data(ProcedureTreeModel::IdRole).toString() : QString();
    const int currentKind = currentIndex().isValid() ? currentIndex().data(ProcedureTreeModel::RowKindRole).toInt() : -1;
    model_->setInput(std::move(input));
    for (const QModelIndex &i : model_->openHeaders())
        setExpanded(i, true);
    if (currentKind == int(TreeRowKind::Procedure))
        setCurrentIndex(model_->findProcedure(current));
    else if (currentKind == int(TreeRowKind::Specialty))
        setCurrentIndex(model_->findSpecialty(current));
    // Comes last, since making a row current can scroll the view to it.
    verticalScrollBar()->setValue(scroll);
}

// A specialty with id "ab" becomes "s:ab" and a procedure "p:ab". Anything that is not a specialty
// gets "p:", so callers must keep body parts out, as startDrag does.
QByteArray ProcedureTree::dragPayload(const TreeRow &row)
{
    return ((row.kind == TreeRowKind::Specialty ? QStringLiteral("s:") : QStringLiteral("p:")) + row.id).toUtf8();
}

// Only the two-character prefix is cut, so "p:a:b" gives the id "a:b". Empty data or an unknown
// prefix gives nullopt, which dropEvent turns into an ignored drop.
std::optional<DragItem> ProcedureTree::parsePayload(const QByteArray &payload)
{
    const QString text = QString::fromUtf8(payload);
    if (text.startsWith(QLatin1String("s:")))
        return DragItem{DragKind::Specialty, text.mid(2)};
    if (text.startsWith(QLatin1String("p:")))
        return DragItem{DragKind::Procedure, text.mid(2)};
    return std::nullopt;
}

QRect ProcedureTree::menuButtonRect(const QModelIndex &index) const
{
    const QRect r = visualRect(index);
    return QRect(r.right() - kMenuButtonWidth - 4, r.top(), kMenuButtonWidth, r.height());
}

void ProcedureTree::mousePressEvent(QMouseEvent *event)
{
    // A persistent index goes invalid when the model resets, so a rebuild between press and
    // release means the release does not count as a click.
    pressed_ = indexAt(event->position().toPoint());
    pressPos_ = event->position().toPoint();
    // Done for every button, before the left-button test: startDrag takes its row from the current
    // index, and a right press moves the keyboard position too.
    if (pressed_.isValid())
        setCurrentIndex(pressed_);
    if (event->button() != Qt::LeftButton)
        return;
    // The base class starts drags from here.
    QTreeView::mousePressEvent(event);
}

void ProcedureTree::mouseMoveEvent(QMouseEvent *event)
{
    QTreeView::mouseMoveEvent(event);
}

void ProcedureTree::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex at = indexAt(event->position().toPoint());
    // A click needs press and release on the same row; sliding off to another row cancels it.
    const bool sameRow = at.isValid() && at == pressed_;
    pressed_ = QPersistentModelIndex();
    if (event->button() != Qt::LeftButton || !sameRow) {
        QTreeView::mouseReleaseEvent(event);
        return;
    }
    const TreeRow row = *model_->row(at);
    // Only headers have the button; on a procedure the same spot is part of the row and opens it.
    if (row.kind != TreeRowKind::Procedure && menuButtonRect(at).contains(event->position().toPoint())) {
        const QRect b = menuButtonRect(at);
        emit menuRequested(row, viewport()->mapToGlobal(b.bottomRight()), true);
        return;
    }
    emit rowClicked(row);
}

void ProcedureTree::keyPressEvent(QKeyEvent *event)
{
    const QModelIndex at = currentIndex();
    const TreeRow *row = model_->row(at);
    if (row && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        // Slots may rebuild the tree while the signal is still being delivered, which destroys the
        // row the pointer refers to. The copy keeps the argument alive throughout.
        const TreeRow copy = *row;
        emit rowClicked(copy);
        return;
    }
    if (row && event->key() == Qt::Key_Menu) {
        const TreeRow copy = *row;
        // With no pointer position to go by, the menu opens at the row's lower left corner.
        emit menuRequested(copy, viewport()->mapToGlobal(visualRect(at).bottomLeft()), false);
        return;
    }
    QTreeView::keyPressEvent(event);
}

void ProcedureTree::contextMenuEvent(QContextMenuEvent *event)
{
    const QModelIndex at = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    // Over empty space there is no row and no menu is asked for.
    if (const TreeRow *row = model_->row(at)) {
        const TreeRow copy = *row;
        emit menuRequested(copy, event->globalPos(), false);
    }
}

void ProcedureTree::startDrag(Qt::DropActions)
{
    const QModelIndex from = currentIndex();
    const TreeRow *row = model_->row(from);
    if (!row || row->kind == TreeRowKind::BodyPart)
        return;
    auto *mime = new QMimeData;
    mime->setData(QString::fromLatin1(kMimeType), dragPayload(*row));
    auto *drag = new QDrag(this);
    drag->setMimeData(mime);
    // Set before exec, which blocks until the drag ends, and cleared after it. It is text and not
    // an index, so the dimming still finds its row if a rebuild happens meanwhile; the row pointer
    // must not be used past exec.
    draggedKey_ = QString::fromUtf8(dragPayload(*row));
    viewport()->update();
    drag->exec(Qt::MoveAction);
    draggedKey_.clear();
    hover_ = QPersistentModelIndex();
    viewport()->update();
}

void ProcedureTree::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasFormat(QString::fromLatin1(kMimeType)))
        event->acceptProposedAction();
    else
        event->ignore();
}

void ProcedureTree::dragMoveEvent(QDragMoveEvent *event)
{
    if (!event->mimeData()->hasFormat(QString::fromLatin1(kMimeType))) {
        event->ignore();
        return;
    }
    const QModelIndex at = indexAt(event->position().toPoint());
    const TreeRow *row = model_->row(at);
    // Over a body part or empty space the hover index is invalid, which removes the hint.
    const QPersistentModelIndex next = row && row->kind != TreeRowKind::BodyPart ? QPersistentModelIndex(at) : QPersistentModelIndex();
    // Move events come in a stream; repainting only on a change of target avoids redrawing for
    // each one.
    if (next != hover_) {
        hover_ = next;
        viewport()->update();
    }
    // Accepted even where no drop is possible, so the drag stays alive across gaps; dropEvent
    // makes the final decision.
    event->acceptProposedAction();
}

void ProcedureTree::dragLeaveEvent(QDragLeaveEvent *event)
{
    hover_ = QPersistentModelIndex();
    viewport()->update();
    event->accept();
}

void ProcedureTree::dropEvent(QDropEvent *event)
{
    hover_ = QPersistentModelIndex();
    viewport()->update();
    const auto dragged = parsePayload(event->mimeData()->data(QString::fromLatin1(kMimeType)));
    const TreeRow *row = model_->row(indexAt(event->position().toPoint()));
    if (!dragged || !row || row->kind == TreeRowKind::BodyPart) {
        event->ignore();
        return;
    }
    // The target has the same form as the dragged item, so the receiver can tell all four pairings
    // apart by kind. A row dropped on itself is reported as well, with both items equal.
    const DragItem target{row->kind == TreeRowKind::Specialty ? DragKind::Specialty : DragKind::Procedure, row->id};
    event->setDropAction(Qt::CopyAction); // nothing for the source to remove
    event->accept();
    emit dropped(*dragged, target);
}

} // namespace bc::shell
