/*
 * Shows the starred procedures as a scrolling column of cards, built afresh when the favourites,
 * procedures or surgeons in the store change. Buttons do not alter the page: Unstar goes to the
 * navigation actions and opening goes to the callback. The cards live in one container, rows_,
 * which rebuild replaces as a whole, while the count line and the empty notice take turns. The
 * store and the navigation actions are held by reference and must outlive the page.
 */
#include "shell/ui/favoritesPage.h"

#include "shell/landingRules.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::shell {

FavoritesPage::FavoritesPage(store::Store &store, store::NavigationActions &nav, Open open, QWidget *parent)
    : QWidget(parent), store_(store), nav_(nav), open_(std::move(open))
{
    setObjectName(QStringLiteral("favoritesPage"));
    setAccessibleName(QStringLiteral("Favorites"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(28, 22, 28, 0);
    outer->setSpacing(12);
    // The top bar carries the page's title.
    count_ = new QLabel;
    count_->setWordWrap(true);
    widgets::setThemedStyle(count_, QStringLiteral("color: {--text-secondary};"));
    outer->addWidget(count_);

    empty_ = new QWidget;
    auto *emptyCol = new QVBoxLayout(empty_);
    emptyCol->setContentsMargins(0, 48, 0, 0);
    auto *emptyTitle = new QLabel(QStringLiteral("No starred procedures yet"));
    emptyTitle->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(emptyTitle, QStringLiteral("color: {--text-primary}; font-size: 18px; font-weight: 700;"));
    auto *emptyText = new QLabel(
        QStringLiteral("Open a procedure and click the star next to its name to keep it here for quick access."));
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    widgets::setThemedStyle(emptyText, QStringLiteral("color: {--text-muted};"));
    emptyCol->addWidget(emptyTitle);
    emptyCol->addWidget(emptyText);
    outer->addWidget(empty_);

    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *holder = new QWidget;
    col_ = new QVBoxLayout(holder);
    col_->setContentsMargins(0, 0, 8, 24);
    col_->setSpacing(8);
    // This stretch stays last, because rebuild inserts the cards at index 0. It takes up the spare
    // height, so a few cards sit at the top.
    col_->addStretch(1);
    scroll->setWidget(holder);
    outer->addWidget(scroll, 1);

    // Procedures and surgeons are selected too because the cards show their names; with the
    // favourites alone, a rename would leave the old name on a card.
    store::bindSelector(
        this, store_, [](const store::StoreState &s) { return std::tuple(s.favorites, s.procedures, s.surgeons); },
        [this](const auto &) { rebuild(); });
}

// isHidden looks at the label's own flag, so the line is still returned when the page itself is
// not on screen; isVisible would be false then.
QString FavoritesPage::countLine() const { return count_->isHidden() ? QString() : count_->text(); }

// Reads the names back from the cards' accessible names. Only direct children of the container are
// searched, and they come in the order rebuild created them. With no container the list is empty.
QStringList FavoritesPage::rowNames() const
{
    QStringList out;
    if (rows_)
        for (QWidget *w : rows_->findChildren<QWidget *>(QStringLiteral("favoriteRow"), Qt::FindDirectChildrenOnly))
            out << w->accessibleName();
    return out;
}

void FavoritesPage::rebuild()
{
    // One snapshot serves the whole rebuild, so the count and the cards describe the same state.
    const auto held = store_.snapshot();
    const std::vector<ShownFavourite> shown = shownFavourites(*held);
    if (rows_) {
        // A rebuild can be set off by an Unstar button inside this container, so deleting it at
        // once could destroy the button while its click is still being handled. Hiding keeps the
        // old cards out of sight until the event loop deletes them, and the null pointer keeps
        // rowNames from reading them.
        rows_->hide();
        rows_->deleteLater();
        rows_ = nullptr;
    }
    empty_->setVisible(shown.empty());
    count_->setVisible(!shown.empty());
    // Leaves rows_ null and the count label with its earlier text, which is why countLine tests
    // whether the label is hidden.
    if (shown.empty())
        return;
    count_->setText(favouritesCountLine(int(shown.size())));
    rows_ = new QWidget;
    rows_->setMaximumWidth(1100);
    auto *list = new QVBoxLayout(rows_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(8);
    for (const ShownFavourite &f : shown) {
        auto *row = new QFrame(rows_);
        row->setObjectName(QStringLiteral("favoriteRow"));
        row->setAttribute(Qt::WA_StyledBackground, true);
        widgets::setThemedStyle(row, QStringLiteral("QFrame#favoriteRow { background: {--bg-white}; border: 1px solid {--border};"
                                                    " border-radius: 10px; }"));
        row->setAccessibleName(f.surgeon ? f.procedure->name + QStringLiteral(", ") + f.surgeon->name : f.procedure->name);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(14, 8, 10, 8);
        line->setSpacing(10);
        auto *star = new QLabel(QStringLiteral("★"));
        widgets::setThemedStyle(star, QStringLiteral("color: #f59e0b; font-size: 16px;"));
        line->addWidget(star);
        auto *names = new QVBoxLayout;
        names->setSpacing(0);
        auto *name = new QPushButton(widgets::literalText(f.procedure->name));
        name->setFlat(true);
        name->setToolTip(QStringLiteral("Open procedure"));
        name->setCursor(Qt::PointingHandCursor);
        widgets::setThemedStyle(name, QStringLiteral("QPushButton { border: none; background: transparent; text-align: left;"
                                                     " color: {--text-primary}; font-weight: 600; padding: 2px 0; }"
                                                     "QPushButton:hover { color: {--accent-text}; }"));
        names->addWidget(name);
        if (f.surgeon) {
            auto *surgeon = new QLabel(f.surgeon->name);
            // By default a label guesses its format, and a name that looks like markup would be
            // rendered as rich text.
            surgeon->setTextFormat(Qt::PlainText);
            widgets::setThemedStyle(surgeon, QStringLiteral("color: {--text-muted}; font-size: 12px;"));
            names->addWidget(surgeon);
        }
        line->addLayout(names, 1);
        auto *unstar = new QPushButton(QStringLiteral("Unstar"));
        unstar->setToolTip(QStringLiteral("Remove from favorites"));
        line->addWidget(unstar);
        auto *open = new QPushButton(QStringLiteral("Open →"));
        open->setAccessibleDescription(f.procedure->name);
        line->addWidget(open);
        // The ids are copied because the buttons outlive this loop and its snapshot. Unstar passes
        // the surgeon id stored in the favourite, even if that surgeon is gone, so the toggle
        // names the same pair. For procedure p1 starred with a missing surgeon s9, opening passes
        // p1 and no surgeon, while Unstar passes p1 and s9.
        const QString procId = f.procedure->id;
        const store::OptText surgeonId = f.surgeonId;
        // A surgeon that is gone leaves the choice to the store.
        const store::OptText openWith = f.surgeon ? store::OptText(f.surgeon->id) : store::OptText();
        auto openIt = [this, procId, openWith] {
            if (open_)
                open_(procId, openWith);
        };
        connect(name, &QPushButton::clicked, this, openIt);
        connect(open, &QPushButton::clicked, this, openIt);
        connect(unstar, &QPushButton::clicked, this, [this, procId, surgeonId] { nav_.toggleFavorite(procId, surgeonId); });
        list->addWidget(row);
    }
    // Goes above the stretch added in the constructor.
    col_->insertWidget(0, rows_);
}

} // namespace bc::shell
