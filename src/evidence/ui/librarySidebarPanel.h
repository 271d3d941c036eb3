// The sidebar's panel on the evidence and video screens: a search, the specialties (collapsed at
// first) with their procedures and file counts, the library's custom sections, and "+ New Section".
#pragma once

#include "evidence/ui/libraryGroups.h"

#include <QSet>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace bc::evidence {

class LibrarySidebarPanel : public QWidget {
    Q_OBJECT
public:
    LibrarySidebarPanel(LibraryKind kind, LibraryGroups groups, QWidget *parent = nullptr);

    QLineEdit *searchBox() const { return search_; }
    QTreeWidget *tree() const { return tree_; }
    QPushButton *newSectionButton() const { return newSection_; }
    QLineEdit *newSectionBox() const { return newBox_; }
    QLineEdit *renameBox() const { return renameBox_; }

    void startRename(const QString &sectionId);
    void openSectionMenu(const QString &sectionId, QPoint globalPos);
    void submitNewSection();
    // Reads the file counts again.
    void reload();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    void rowClicked(QTreeWidgetItem *item);
    void finishRename(bool save);

    LibraryKind kind_;
    LibraryGroups g_;
    LibraryIndexRead read_;
    QLineEdit *search_ = nullptr;
    QTreeWidget *tree_ = nullptr;
    QPushButton *newSection_ = nullptr;
    QWidget *newForm_ = nullptr;
    QLineEdit *newBox_ = nullptr;
    QLineEdit *renameBox_ = nullptr;
    QString renaming_;
    QSet<QString> expanded_;
    bool reading_ = false;
};

} // namespace bc::evidence
