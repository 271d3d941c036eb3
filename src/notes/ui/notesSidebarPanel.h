// The sidebar's panel on the Notes screen: sections with their pages, a search, inline renames,
// the sections' and pages' menus, "+ Add page" and "+ New Section".
#pragma once

#include "shell/ui/screenRegistry.h"

#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>

class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace bc::store {
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::notes {

class NotesSidebarPanel : public QWidget {
    Q_OBJECT
public:
    // copyRow: the publish or copy row of a section (by id and name), none where it does not apply.
    using CopyRow = std::function<std::optional<shell::MenuEntry>(const QString &id, const QString &name)>;
    NotesSidebarPanel(store::Store &store, store::StructureActions &structure, CopyRow copyRow = {}, QWidget *parent = nullptr);

    QLineEdit *searchBox() const { return search_; }
    QTreeWidget *tree() const { return tree_; }
    QPushButton *newSectionButton() const { return newSection_; }
    QLineEdit *newSectionBox() const { return newSectionBox_; }
    // The inline rename box of a section (none when no rename is open).
    QLineEdit *renameBox() const { return renameBox_; }

    void startRename(const QString &sectionId);
    void openSectionMenu(const QString &sectionId, QPoint globalPos);
    void openPageMenu(const QString &pageId, QPoint globalPos);
    void submitNewSection();

private:
    void rebuild();
    void rowClicked(QTreeWidgetItem *item);
    void finishRename(bool save);

    store::Store &store_;
    store::StructureActions &structure_;
    CopyRow copyRow_;
    QLineEdit *search_ = nullptr;
    QTreeWidget *tree_ = nullptr;
    QPushButton *newSection_ = nullptr;
    QWidget *newSectionForm_ = nullptr;
    QLineEdit *newSectionBox_ = nullptr;
    QLineEdit *renameBox_ = nullptr;
    QString renaming_;
    QSet<QString> expanded_;
};

} // namespace bc::notes
