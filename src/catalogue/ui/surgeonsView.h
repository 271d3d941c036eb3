// The Surgeons view: the page of every surgeon (a search box over a grid of cards) while no surgeon
// is viewed, else the viewed surgeon's preference sheet.
#pragma once

#include "catalogue/surgeonSheet.h"
#include "store/state.h"

#include <QHash>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;

namespace bc::store {
class NavigationActions;
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::catalogue {

class PreferenceSheet;
class SurgeonCard;

// What the view calls.
struct SurgeonsGroups {
    store::Store &store;
    store::NavigationActions &nav;
    store::StructureActions &structure;
};

inline constexpr int kSurgeonCardMinWidth = 160;
inline constexpr int kSurgeonCardHeight = 150;
inline constexpr int kSurgeonGridGap = 14;

// The grid of surgeon cards: columns of at least 160 px filling the width. Only the cards in and near
// the visible part of the scroll area are made, so a long list costs what one screenful costs.
class SurgeonGrid : public QWidget {
    Q_OBJECT
public:
    SurgeonGrid(SurgeonsGroups groups, QScrollArea *scroll, QWidget *parent = nullptr);
    // The surgeons to show, in order; all: every surgeon of the store (the cards of others are dropped).
    void setSurgeons(std::vector<store::Rec<db::Surgeon>> surgeons, const store::List<db::Surgeon> &all,
                     store::List<db::Subspecialty> specialties);
    int columns() const { return columns_; }
    // The cards made and shown now, in grid order.
    std::vector<SurgeonCard *> shownCards() const;
    void relayout();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    SurgeonsGroups g_;
    QScrollArea *scroll_;
    std::vector<store::Rec<db::Surgeon>> surgeons_;
    store::List<db::Subspecialty> specialties_;
    QHash<QString, SurgeonCard *> cards_; // by surgeon id
    std::vector<SurgeonCard *> shown_;
    int columns_ = 1;
};

class SurgeonsPage : public QWidget {
    Q_OBJECT
public:
    explicit SurgeonsPage(SurgeonsGroups groups, QWidget *parent = nullptr);
    QLineEdit *searchBox() const { return search_; }
    SurgeonGrid *grid() const { return grid_; }
    // The empty state's two lines, when it is shown.
    QStringList emptyLines() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    SurgeonsGroups g_;
    QLineEdit *search_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    SurgeonGrid *grid_ = nullptr;
    QWidget *empty_ = nullptr;
    QLabel *emptyTitle_ = nullptr;
    QLabel *emptyText_ = nullptr;
};

class SurgeonsView : public QWidget {
    Q_OBJECT
public:
    SurgeonsView(SurgeonsGroups groups, std::unique_ptr<SurgeonSheetRepository> repository, QWidget *parent = nullptr);
    ~SurgeonsView() override;
    SurgeonsPage *page() const { return page_; }
    // None until a surgeon was first viewed.
    PreferenceSheet *sheet() const { return sheet_; }
    bool showsSheet() const;

private:
    SurgeonsGroups g_;
    std::unique_ptr<SurgeonSheetRepository> repo_;
    std::unique_ptr<SurgeonSheet> model_;
    QStackedWidget *stack_ = nullptr;
    SurgeonsPage *page_ = nullptr;
    PreferenceSheet *sheet_ = nullptr;
};

} // namespace bc::catalogue
