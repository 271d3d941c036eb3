// The notes home: every section as a card with its pages, a search over section names and page
// titles, in-place renames, the cards' and pages' menus, "+ Add Page".
#pragma once

#include "notes/noteModel.h"

#include <QHash>
#include <QSet>
#include <QWidget>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace bc::store {
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::notes {

class NotesHome : public QWidget {
    Q_OBJECT
public:
    NotesHome(store::Store &store, store::StructureActions &structure, QWidget *parent = nullptr);

    QLineEdit *searchBox() const { return search_; }
    QLabel *summary() const { return summary_; }
    QLabel *subtitle() const { return subtitle_; }
    // The page rows shown now, by page id (for tests and the walk).
    QList<QPushButton *> pageRows() const;
    QPushButton *sectionHeader(const QString &sectionId) const;
    QLineEdit *renameBox() const { return renameBox_; }
    int columns() const { return columns_; }
    // True while cards are still being made (a large notebook fills in over a few turns of the loop).
    bool filling() const;

    void startRename(const QString &sectionId);
    void openSectionMenu(const QString &sectionId, QPoint globalPos);
    void openPageMenu(const QString &pageId, QPoint globalPos);
    void rebuild();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *makeCard(const HomeSection &shown, const QString &query);
    void finishRename(bool save);
    // Makes the next few cards of the grid being filled (nothing once a newer fill began).
    void fillSlice(int generation, size_t from);
    void openPage(const QString &sectionId, const QString &pageId);

    store::Store &store_;
    store::StructureActions &structure_;
    QLabel *subtitle_ = nullptr;
    QLineEdit *search_ = nullptr;
    QLabel *summary_ = nullptr;
    QWidget *noResults_ = nullptr;
    QLabel *noResultsTitle_ = nullptr;
    QWidget *grid_ = nullptr;
    QGridLayout *gridLayout_ = nullptr;
    QVBoxLayout *bodyLayout_ = nullptr;
    QLineEdit *renameBox_ = nullptr;
    QString renaming_;
    QSet<QString> showAll_;
    int columns_ = 0;
    int generation_ = 0;
    std::vector<HomeSection> pending_;
    QString pendingQuery_;
    QHash<QString, qsizetype> pageTotals_;
};

} // namespace bc::notes
