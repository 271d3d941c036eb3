/*
 * Store changes and typed searches both lead to one refresh, which filters the surgeons by name
 * and hands the grid the matches along with the whole list. The grid places its cards by
 * arithmetic instead of a layout: it reserves the full height but makes cards just for the rows
 * near the viewport, and works this out again on scrolling, on a new width and on showing. Cards
 * are cached by surgeon id, so filtering and scrolling reuse them. A card's callbacks only call
 * navigation actions; it is the viewed surgeon in the store that makes the view swap the page for
 * the sheet.
 */
#include "catalogue/ui/surgeonsView.h"

#include "catalogue/ui/preferenceSheet.h"
#include "catalogue/ui/surgeonCard.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::catalogue {

// ---- The grid ---------------------------------------------------------------------------------------

SurgeonGrid::SurgeonGrid(SurgeonsGroups groups, QScrollArea *scroll, QWidget *parent)
    : QWidget(parent), g_(groups), scroll_(scroll)
{
    setObjectName(QStringLiteral("surgeonGrid"));
    setAccessibleName(QStringLiteral("Surgeon cards"));
    widgets::setThemedStyle(this, surgeonCardStyle());
    // Scrolling brings rows into range that may have no cards yet, so each move of the bar picks
    // the rows again.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { relayout(); });
}

// Takes the filtered list for display and the whole list for pruning: a card missing from the
// filter is kept, one missing from the store goes. A null whole list leaves the id set empty, so
// every cached card is dropped.
void SurgeonGrid::setSurgeons(std::vector<store::Rec<db::Surgeon>> surgeons, const store::List<db::Surgeon> &all,
                              store::List<db::Subspecialty> specialties)
{
    surgeons_ = std::move(surgeons);
    // Compared before the assignment below, which overwrites the old value the comparison needs.
    const bool specialtiesChanged = specialties_ != specialties;
    specialties_ = std::move(specialties);
    // Cards of surgeons that are gone are dropped; the others stay for when the filter shows them again.
    QSet<QString> ids;
    if (all)
        for (const auto &s : *all)
            ids.insert(s->id);
    for (auto it = cards_.begin(); it != cards_.end();) {
        SurgeonCard *card = *it;
        if (!ids.contains(it.key())) {
            // The pointer leaves shown_ as well as cards_, so relayout() never touches a card that
            // is due for deletion. The card itself lives on until control is back in the event
            // loop, hence the hide() now.
            std::erase(shown_, card);
            card->hide();
            card->deleteLater();
            it = cards_.erase(it);
        } else {
            // Existing cards get the new specialties here, even hidden ones; cards made later get
            // them in relayout().
            if (specialtiesChanged)
                card->setSpecialties(specialties_);
            ++it;
        }
    }
    relayout();
}

std::vector<SurgeonCard *> SurgeonGrid::shownCards() const { return shown_; }

// Only a new width changes the columns. A change of height alone is often the result of relayout()
// setting the minimum height, and answering it would lay the grid out a second time for nothing.
void SurgeonGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        relayout();
}

// Works out the columns and total height, then makes, fills and places the cards of the rows near
// the viewport. It may run at any time, as it derives everything from the current width, scroll
// position and list; with no surgeons the last row is -1, the loop does not run and every shown
// card is hidden.
void SurgeonGrid::relayout()
{
    const int w = std::max(width(), kSurgeonCardMinWidth);
    // One gap is added to the width because the last column has none after it. At 700 px this
    // gives 714 / 174 = 4 columns, and each card is (700 - 42) / 4 = 164 px wide.
    columns_ = std::max(1, (w + kSurgeonGridGap) / (kSurgeonCardMinWidth + kSurgeonGridGap));
    const int cardW = (w - kSurgeonGridGap * (columns_ - 1)) / columns_;
    const int rowH = kSurgeonCardHeight + kSurgeonGridGap;
    // Rounded up so that a part-filled row counts: 10 surgeons in 4 columns make 3 rows, and a
    // total of 3 * 164 - 14 = 478 px.
    const int rows = (int(surgeons_.size()) + columns_ - 1) / columns_;
    const int total = rows > 0 ? rows * rowH - kSurgeonGridGap : 0;
    // The minimum height is what gives the scroll area its range, since most rows may have no
    // widget to take up space.
    if (minimumHeight() != total)
        setMinimumHeight(total);

    // The rows in view, and half a screenful either side.
    // The scroll bar may still hold a place in a longer list; the grid's end is the furthest it can be.
    const int top = std::clamp(scroll_->verticalScrollBar()->value(), 0, std::max(0, total - rowH));
    // At least one row counts as visible, even while the viewport has little or no height.
    const int view = std::max(scroll_->viewport()->height(), rowH);
    // With the bar at 1640 and a view of 600 px, the first row is (1640 - 300) / 164 = 8 and the
    // last is (1640 + 600 + 300) / 164 = 15, if the list is that long.
    const int firstRow = std::max(0, (top - view / 2) / rowH);
    const int lastRow = std::min(rows - 1, (top + view + view / 2) / rowH);

    std::vector<SurgeonCard *> shown;
    QSet<SurgeonCard *> keep;
    for (int r = firstRow; r <= lastRow; ++r)
        for (int c = 0; c < columns_; ++c) {
            const size_t i = size_t(r) * size_t(columns_) + size_t(c);
            // The last row may be part-filled.
            if (i >= surgeons_.size())
                break;
            const auto &s = surgeons_[i];
            // The lookup inserts a null pointer for an id not seen before, and the reference lets
            // the new card be stored straight into the cache. It must not be used after another
            // insertion into cards_, which can move the entries.
            SurgeonCard *&card = cards_[s->id];
            if (!card) {
                card = new SurgeonCard(this);
                card->setSpecialties(specialties_);
                // The callbacks hold the id and not the index, because a card keeps its surgeon
                // while its place in the grid changes with the filter.
                const QString id = s->id;
                card->onOpen = [this, id] { g_.nav.setViewedSurgeon(id); };
                card->onPanel = [this, id] { g_.nav.openSurgeonPanel(id); };
            }
            // Set on reused cards too, as the surgeon's record may have changed since the card was
            // last placed.
            card->setSurgeon(s);
            card->setGeometry(c * (cardW + kSurgeonGridGap), r * rowH, cardW, kSurgeonCardHeight);
            card->show();
            keep.insert(card);
            shown.push_back(card);
        }
    // Cards that left the range are hidden but stay in cards_, ready for scrolling back.
    for (SurgeonCard *card : shown_)
        if (!keep.contains(card))
            card->hide();
    // Keyboard order follows the grid.
    for (size_t i = 1; i < shown.size(); ++i)
        setTabOrder(shown[i - 1], shown[i]);
    shown_ = std::move(shown);
}

// ---- The page ---------------------------------------------------------------------------------------

SurgeonsPage::SurgeonsPage(SurgeonsGroups groups, QWidget *parent) : QWidget(parent), g_(groups)
{
    setObjectName(QStringLiteral("surgeonsPage"));
    setAccessibleName(QStringLiteral("Surgeons"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(28, 22, 28, 0);
    col->setSpacing(12);

    auto *lead = new QLabel(QStringLiteral("Select a surgeon to view their preference sheet"));
    lead->setWordWrap(true);
    widgets::setThemedStyle(lead, QStringLiteral("color: {--text-secondary};"));
    col->addWidget(lead);

    search_ = new QLineEdit;
    search_->setPlaceholderText(QStringLiteral("Search surgeons..."));
    search_->setAccessibleName(QStringLiteral("Search surgeons..."));
    search_->setClearButtonEnabled(true);
    search_->setMaximumWidth(420);
    search_->setMinimumHeight(34);
    widgets::setThemedStyle(search_, QStringLiteral("QLineEdit { background: {--bg-white}; color: {--text-primary};"
                                                    " border: 1px solid {--border}; border-radius: 8px; padding: 4px 10px; }"
                                                    "QLineEdit:focus { border-color: {--accent}; }"));
    col->addWidget(search_);

    empty_ = new QWidget;
    auto *emptyCol = new QVBoxLayout(empty_);
    emptyCol->setContentsMargins(0, 56, 0, 0);
    emptyCol->setSpacing(6);
    auto *icon = new QLabel(QStringLiteral("☺"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(QStringLiteral("Surgeons"));
    widgets::setThemedStyle(icon, QStringLiteral("color: {--icon-off}; font-size: 40px;"));
    emptyTitle_ = new QLabel;
    emptyTitle_->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(emptyTitle_, QStringLiteral("color: {--text-primary}; font-size: 17px; font-weight: 700;"));
    emptyText_ = new QLabel;
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyText_->setWordWrap(true);
    widgets::setThemedStyle(emptyText_, QStringLiteral("color: {--text-muted};"));
    emptyCol->addWidget(icon);
    emptyCol->addWidget(emptyTitle_);
    emptyCol->addWidget(emptyText_);
    emptyCol->addStretch(1);
    // The empty state and the scroll area both take the spare height; refresh() shows exactly one
    // of them.
    col->addWidget(empty_, 1);

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("surgeonGridHolder"));
    auto *holderCol = new QVBoxLayout(holder);
    holderCol->setContentsMargins(0, 4, 6, 24);
    // The scroll area has to exist first, because the grid connects to its scroll bar on
    // construction and reads its viewport in relayout().
    grid_ = new SurgeonGrid(g_, scroll_);
    holderCol->addWidget(grid_);
    holderCol->addStretch(1);
    scroll_->setWidget(holder);
    widgets::setThemedStyle(scroll_, QStringLiteral("QScrollArea, QWidget#surgeonGridHolder { background: transparent; }"));
    scroll_->viewport()->setAutoFillBackground(false);
    col->addWidget(scroll_, 1);

    connect(search_, &QLineEdit::textChanged, this, [this] {
        // Another search shows its list from the top.
        scroll_->verticalScrollBar()->setValue(0);
        // Runs after the bar is reset, so that the grid picks its rows from the top position and
        // not from the old one.
        refresh();
    });
    // Bound last, once every widget that refresh() touches exists. The selected values only say
    // when to refresh; refresh() reads the store itself, because it needs the search text as well.
    store::bindSelector(
        this, g_.store, [](const store::StoreState &s) { return std::tuple(s.surgeons, s.subspecialties); },
        [this](const auto &) { refresh(); });
}

QStringList SurgeonsPage::emptyLines() const
{
    // isHidden() reads the widget's own flag, so the lines can be read even when the page is not
    // on screen, where isVisible() would be false.
    if (empty_->isHidden())
        return {};
    return {emptyTitle_->text(), emptyText_->text()};
}

void SurgeonsPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Focused on arrival, once the page is in the window.
    QTimer::singleShot(0, search_, [box = search_] {
        if (box->isVisible())
            box->setFocus(Qt::OtherFocusReason);
    });
    // The rows are picked again from the viewport's size and the scroll position as they are on
    // showing.
    grid_->relayout();
}

// Brings the page in line with the store and the search text. The snapshot is held for the whole
// call, so the surgeons and the specialties come from the same state.
void SurgeonsPage::refresh()
{
    const auto held = g_.store.snapshot();
    const QString text = search_->text();
    // A null list counts as no surgeons.
    const auto all = held->surgeons ? *held->surgeons : std::vector<store::Rec<db::Surgeon>>{};
    std::vector<store::Rec<db::Surgeon>> shown = filterSurgeonsByName(all, text);
    const bool none = shown.empty();
    if (none) {
        // The wording depends on the search text, not on the store: with "ada" typed, an empty
        // store also reads "No matching surgeons".
        emptyTitle_->setText(text.isEmpty() ? QStringLiteral("No surgeons yet") : QStringLiteral("No matching surgeons"));
        emptyText_->setText(text.isEmpty() ? QStringLiteral("Add a surgeon from the sidebar to get started.")
                                           : QStringLiteral("Try a different name."));
    }
    empty_->setVisible(none);
    scroll_->setVisible(!none);
    // The full list goes along so that the grid can tell a surgeon who is filtered out from one
    // who is gone.
    grid_->setSurgeons(std::move(shown), held->surgeons, held->subspecialties);
}

// ---- The view ---------------------------------------------------------------------------------------

SurgeonsView::SurgeonsView(SurgeonsGroups groups, std::unique_ptr<SurgeonSheetRepository> repository, QWidget *parent)
    : QWidget(parent), g_(groups), repo_(std::move(repository))
{
    setObjectName(QStringLiteral("surgeonsView"));
    setAccessibleName(QStringLiteral("Surgeons"));
    // The model refers to the repository, so repo_ is filled first, and being declared before
    // model_ it is also destroyed after it.
    model_ = std::make_unique<SurgeonSheet>(g_.store, *repo_);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    page_ = new SurgeonsPage(g_);
    stack_->addWidget(page_);
    col->addWidget(stack_);
    // The sheet is made when a surgeon is first viewed.
    store::bindSelector(this, g_.store, [](const store::StoreState &s) { return bool(selectViewedSurgeon(s)); },
                        [this](bool viewed) {
                            // Once made, the sheet stays in the stack, so going back to the page
                            // and viewing another surgeon reuses it.
                            if (viewed && !sheet_) {
                                sheet_ = new PreferenceSheet(g_, *model_);
                                stack_->addWidget(sheet_);
                            }
                            // The cast gives both arms of the conditional a common type, as the
                            // two widget classes do not convert to each other.
                            stack_->setCurrentWidget(viewed ? static_cast<QWidget *>(sheet_) : page_);
                        });
}

// Left to QWidget's destructor, the child widgets would be deleted after the members, and the
// sheet would outlive the model it was built on. Deleting the stack here takes the page and the
// sheet with it while model_ and repo_ still exist.
SurgeonsView::~SurgeonsView()
{
    // The sheet's widgets go before the sheet they show.
    delete stack_;
    model_.reset();
}

// False until a first surgeon is viewed, as sheet_ is null before that.
bool SurgeonsView::showsSheet() const { return sheet_ && stack_->currentWidget() == sheet_; }

} // namespace bc::catalogue
