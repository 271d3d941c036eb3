// The index of the evidence or video library: "+ New Section", the counters, a search over procedure
// and section names, the specialty groups (collapsed at first) listing every procedure with its
// counts, and the custom sections with their in-place rename and menu. Its data is read off the GUI
// thread when it is shown and again after every section change.
#pragma once

#include "evidence/ui/libraryGroups.h"

#include <QSet>
#include <QWidget>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace bc::evidence {

class LibraryHomePrivate;

class LibraryHome : public QWidget {
    Q_OBJECT
public:
    LibraryHome(LibraryKind kind, LibraryGroups groups, QWidget *parent = nullptr);
    ~LibraryHome() override;

    // Reads the index data again (the view follows when it arrives).
    void reload();
    bool loading() const;
    // True while cards are still being made (a large index fills in over a few turns of the loop).
    bool filling() const;

    QLineEdit *searchBox() const;
    QPushButton *newSectionButton() const;
    QLineEdit *newSectionBox() const; // null while closed
    QLabel *counter(int index) const; // 0..2: the three counters' numbers
    QLabel *emptyTitle() const;       // null while hidden
    // The group headers shown, by specialty name, and whether a group is open.
    QStringList groupNames() const;
    QPushButton *groupToggle(const QString &specialtyName) const;
    bool groupOpen(const QString &specialtyName) const;
    // The procedure cards shown (in open groups) and the section cards, as their names.
    QStringList procedureNames() const;
    QStringList sectionNames() const;
    QWidget *sectionCard(const QString &sectionId) const;
    QLineEdit *renameBox() const; // null while no rename is open

    void startRename(const QString &sectionId);
    void openSectionMenu(const QString &sectionId, QPoint globalPos);
    void submitNewSection();

signals:
    // The index data arrived and the view was drawn.
    void refreshed();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    std::unique_ptr<LibraryHomePrivate> d;
};

} // namespace bc::evidence
