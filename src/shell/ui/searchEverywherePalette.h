// Search Everywhere: while the store says it is open, a dimmed backdrop over the window and a panel
// against its left edge with one box that searches procedures, surgeons, videos, notes and evidence at
// once, five filter chips with their counts, the quick actions, and the results grouped by category.
// The box runs the search 300 ms after the last change, as typed; the panel gives the box the focus
// 50 ms after it opens. Escape anywhere in the window, "✕", a click on the backdrop, choosing a row
// and the store closing it all close it the same way: the pending search is dropped, the box emptied
// and the search cleared. The result list makes a row's texts only when the row is drawn, so a query
// that hits hundreds of thousands of texts shows at once.
#pragma once

#include "shell/quickActions.h"
#include "store/state.h"

#include <QWidget>
#include <functional>
#include <memory>

class QAbstractItemView;
class QLineEdit;
class QPushButton;

namespace bc::store {
class NavigationActions;
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::catalogue {
class SearchActions;
struct SearchState;
} // namespace bc::catalogue

namespace bc::shell {

class ScreenRegistry;
struct ScreenContext;

// What the panel uses.
struct SearchEverywhereGroups {
    store::Store &store;
    catalogue::SearchActions &search;
    store::NavigationActions &nav;
    store::StructureActions &structure; // the notebook's selection
    // Shows a procedure's card (a surgeon's, on a tab); none: the procedure is only marked selected.
    std::function<void(const store::OptText &procId, const store::OptText &surgeonId, const store::OptText &tab)> openCard;
    // Whether the program has the screen behind a navigation entry (none: every screen is there).
    NavOffered offered;
};

// The groups of the panel for a screen context (the card opens through the start-up's selection).
SearchEverywhereGroups searchEverywhereGroups(const ScreenContext &context, catalogue::SearchActions &search);
// Registers the panel as the shell's Search Everywhere overlay: the sidebar's button, Ctrl+F and
// Ctrl+K appear with it.
void registerSearchEverywhere(ScreenRegistry &screens, catalogue::SearchActions &search);

class SearchEverywherePalette : public QWidget {
    Q_OBJECT
public:
    inline static constexpr qint64 kDebounceMs = 300;
    inline static constexpr qint64 kFocusDelayMs = 50;
    inline static constexpr int kPanelWidth = 420;

    explicit SearchEverywherePalette(SearchEverywhereGroups groups, QWidget *parent = nullptr);
    ~SearchEverywherePalette() override;

    QLineEdit *searchBox() const;
    QAbstractItemView *resultList() const;
    QPushButton *chip(SearchCategory category) const;
    QPushButton *closeButton() const;
    QWidget *panel() const;
    // Runs the row of the list (a quick action or a result); other rows do nothing.
    void choose(int row);
    // Closes the panel (the store's flag; the panel follows it).
    void close();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void follow(const catalogue::SearchState &state);
    void refresh();
    void runAction(const QuickAction &action);
    void openHit(const GlobalSearchHit &hit);
    void openCard(const store::OptText &procId, const store::OptText &surgeonId, const store::OptText &tab);

    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace bc::shell
