// The procedures panel's tree: specialty headers, body-part group headers and procedure rows, drawn
// by one delegate over a light model that holds only the rows of open groups. Clicks, the "⋯"
// buttons, right clicks and drops are reported as signals; the sidebar turns them into store calls.
#pragma once

#include "shell/procedureTreeModel.h"

#include <QAbstractItemModel>
#include <QPersistentModelIndex>
#include <QSet>
#include <QTreeView>

namespace bc::shell {

enum class TreeRowKind { Specialty, BodyPart, Procedure };

struct TreeRow {
    TreeRowKind kind = TreeRowKind::Procedure;
    QString id;          // specialty or procedure id; the group name for a body part
    QString specialtyId;
    QString name;
    int count = 0;       // headers: the number of procedures shown
    bool hasContent = false;
    bool open = false;   // headers
};

class ProcedureTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Role { RowKindRole = Qt::UserRole + 1, CountRole, ContentRole, OpenRole, SelectedRole, IdRole };
    using QAbstractItemModel::QAbstractItemModel;

    struct Input {
        std::vector<SpecialtyGroup> groups;
        QHash<QString, bool> openSpecialties;
        QSet<QString> collapsedBodyParts;
        std::function<bool(const QString &procId)> hasContent;
        QString selectedId; // highlighted procedure (empty: none)
    };
    void setInput(Input input);
    // The open headers, for the view to expand.
    QList<QModelIndex> openHeaders() const;
    const TreeRow *row(const QModelIndex &index) const;
    QModelIndex findProcedure(const QString &id) const;
    QModelIndex findSpecialty(const QString &id) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Node {
        TreeRow row;
        int parent = -1;
        int indexInParent = 0;
        std::vector<int> children;
    };
    std::vector<Node> nodes_;
    std::vector<int> roots_;
    QString selectedId_;
};

class ProcedureTree : public QTreeView {
    Q_OBJECT
public:
    static constexpr const char *kMimeType = "application/x-bramblecrest-sidebar-item";

    explicit ProcedureTree(QWidget *parent = nullptr);
    ProcedureTreeModel *treeModel() const { return model_; }
    void setInput(ProcedureTreeModel::Input input);

    // What a drag of the row carries, and the row a drop at pos lands on.
    static QByteArray dragPayload(const TreeRow &row);
    static std::optional<DragItem> parsePayload(const QByteArray &payload);
    // The dragged row (dimmed) and the row under the pointer while dragging.
    QString draggedKey() const { return draggedKey_; }
    QPersistentModelIndex hoverIndex() const { return hover_; }

signals:
    void rowClicked(const bc::shell::TreeRow &row);
    // The menu of a row: at the pointer (right click, menu key) or under the "⋯" button.
    void menuRequested(const bc::shell::TreeRow &row, QPoint globalPos, bool underButton);
    void dropped(const bc::shell::DragItem &dragged, const bc::shell::DragItem &target);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    // Mouse and keys never select: a click opens, arrows only move. A selection made another way
    // (assistive technology selecting a row) opens the row as a click would.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index, const QEvent *event = nullptr) const override;

private:
    // The "⋯" button of a header row, in viewport coordinates.
    QRect menuButtonRect(const QModelIndex &index) const;
    ProcedureTreeModel *model_;
    QPersistentModelIndex pressed_;
    QPoint pressPos_;
    QPersistentModelIndex hover_;
    QString draggedKey_;
};

} // namespace bc::shell

Q_DECLARE_METATYPE(bc::shell::TreeRow)
Q_DECLARE_METATYPE(bc::shell::DragItem)
