/*
 * Measures, places and resizes the cards of a masonry. A content change or a height report queues
 * one placing for the next turn of the event loop, while a new card size or a container resize
 * places at once. Placing asks each card its height at the width its span gives it, hands spans
 * and heights to placeCards, and applies the rectangles. The grip passes pointer positions to its
 * card, which changes its size during the drag and stores it only when the gesture ends. Measured
 * heights are shared between height questions and placing, so whatever changes a card's height
 * must have them forgotten.
 */
#include "card/ui/masonryContainer.h"

#include "core/theme.h"
#include "widgets/themedStyle.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace bc::card {

namespace {

constexpr int kMasonryGripSize = 16;
const QString kMasonryGripTitle = QStringLiteral("Drag to resize · double-click to reset");

// The 16 px corner handle: dragging it resizes its card, a double-click gives back the default size.
class MasonryResizeGrip : public QWidget {
public:
    explicit MasonryResizeGrip(MasonryCard *card) : QWidget(card), card_(card)
    {
        setFixedSize(kMasonryGripSize, kMasonryGripSize);
        setCursor(Qt::SizeFDiagCursor);
        setToolTip(kMasonryGripTitle);
        setAccessibleName(kMasonryGripTitle);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor c = theme::color(QStringLiteral("--text-muted"), theme::currentMode());
        c.setAlphaF(0.7);
        p.setPen(QPen(c, 1.3, Qt::SolidLine, Qt::RoundCap));
        // Three parallel strokes across the corner: for d = 4 the line runs from (13, 9) to (9,
        // 13), and larger d lies further from the corner.
        for (int d : {4, 8, 12})
            p.drawLine(QPointF(kMasonryGripSize - 3, kMasonryGripSize - 3 - d), QPointF(kMasonryGripSize - 3 - d, kMasonryGripSize - 3));
    }
    void mousePressEvent(QMouseEvent *e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        // Global coordinates, because the grip moves along with the corner it drags, and positions
        // local to it would shift during the gesture.
        card_->beginResize(e->globalPosition().toPoint());
        e->accept();
    }
    void mouseMoveEvent(QMouseEvent *e) override
    {
        card_->moveResize(e->globalPosition().toPoint());
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        if (e->button() == Qt::LeftButton)
            card_->endResize();
        e->accept();
    }
    void mouseDoubleClickEvent(QMouseEvent *e) override
    {
        if (e->button() == Qt::LeftButton)
            card_->resetSize();
        e->accept();
    }

private:
    MasonryCard *card_;
};

} // namespace

// ---- CardText ----

CardText::CardText(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setWordWrap(true);
}

// QLabel::setText is not virtual, so the text has to be changed through CardText for the kept
// heights to be forgotten.
void CardText::setText(const QString &text)
{
    heights_.clear();
    QLabel::setText(text);
}

int CardText::heightForWidth(int width) const
{
    const auto it = heights_.constFind(width);
    if (it != heights_.constEnd())
        return *it;
    const int h = QLabel::heightForWidth(width);
    // A few widths are kept: the ones a resize passes through are asked again only while it lasts.
    if (heights_.size() >= 8)
        heights_.clear();
    heights_.insert(width, h);
    return h;
}

void CardText::changeEvent(QEvent *event)
{
    // Both events can change how the text wraps, so heights kept from before no longer hold.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        heights_.clear();
    QLabel::changeEvent(event);
}

// ---- MasonryCard ----------------------------------------------------------------------------------

MasonryCard::MasonryCard(const QString &title, bool showTitle, QWidget *parent) : QFrame(parent), title_(title)
{
    // The style sheet below selects by this name, so the border and background stay on the card
    // and are not inherited by the widgets inside it.
    setObjectName(QStringLiteral("overviewCard"));
    setAccessibleName(title);
    // A card without a title is its content's own frame.
    if (showTitle)
        widgets::setThemedStyle(this, QStringLiteral("#overviewCard { background: {--bg-white}; border: 1px solid {--border};"
                                                     " border-radius: 10px; }"));
    auto *column = new QVBoxLayout(this);
    if (showTitle)
        column->setContentsMargins(14, 12, 14, 12);
    else
        column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (showTitle) {
        titleLabel_ = new QLabel(title, this);
        titleLabel_->setTextFormat(Qt::PlainText);
        widgets::setThemedStyle(titleLabel_, QStringLiteral("QLabel { color: {--text-primary}; font-size: 14px; font-weight: 600; }"));
        column->addWidget(titleLabel_);
    }
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content takes the viewport's width, so it wraps to the card and can only overflow
    // downwards.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("overviewCardContent"));
    content_->setStyleSheet(QStringLiteral("#overviewCardContent { background: transparent; }"));
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(6);
    // The scroll area takes ownership of the content, which was created without a parent.
    scroll_->setWidget(content_);
    scroll_->viewport()->setAutoFillBackground(false);
    content_->installEventFilter(this);
    column->addWidget(scroll_, 1);
    // The grip is in no layout: resizeEvent moves it to the corner, and raise keeps it above the
    // scroll area it overlaps.
    grip_ = new MasonryResizeGrip(this);
    grip_->raise();
}

void MasonryCard::setViewMore(std::function<void()> onClick)
{
    // The footer is built once; later calls only replace what a click does.
    if (!viewMore_) {
        viewMore_ = new QPushButton(QStringLiteral("View more..."), this);
        viewMore_->setAccessibleName(QStringLiteral("View more..."));
        viewMore_->setAccessibleDescription(title_);
        viewMore_->setCursor(Qt::PointingHandCursor);
        widgets::setThemedStyle(viewMore_, QStringLiteral("QPushButton { border: none; background: transparent; color: {--accent};"
                                                          " font-size: 12px; font-weight: 600; padding: 2px 0; text-align: left; }"
                                                          " QPushButton:hover { text-decoration: underline; }"));
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(viewMore_);
        row->addStretch(1);
        static_cast<QVBoxLayout *>(layout())->addLayout(row);
        // The new button was stacked above the grip, as the youngest child.
        grip_->raise();
    }
    // Drops the callback of an earlier call, else one click would run both.
    disconnect(viewMore_, nullptr, this, nullptr);
    connect(viewMore_, &QPushButton::clicked, this, [onClick = std::move(onClick)] {
        if (onClick)
            onClick();
    });
}

// Applies a size without storing it. An equal size returns before the signal, so a drag that stays
// on the same size causes no new placing.
void MasonryCard::setCardSize(const CardSize &size)
{
    if (size == size_)
        return;
    size_ = size;
    // A card at its natural height shows all of its content; only a card set shorter can scroll.
    scroll_->setVerticalScrollBarPolicy(size_.height ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    emit sizeChanged();
}

// A natural height adds up the parts in the column. A titled card with no frame width, a 20 px
// title and 100 px of content gives 24 for the margins + 20 + 8 of spacing + 100 = 152; an 18 px
// footer adds 8 + 18, making 178.
int MasonryCard::renderedHeight(int width) const
{
    if (size_.height)
        return int(std::ceil(std::max(kMinCardHeight, *size_.height)));
    const QMargins m = layout()->contentsMargins();
    const int spacing = layout()->spacing();
    // The content is measured at the width it will be laid out at: once the card has been laid out,
    // its chrome is what the card is wider than the content's viewport.
    const int chrome = this->width() > 0 && scroll_->viewport()->width() > 0 ? this->width() - scroll_->viewport()->width()
                                                                            : m.left() + m.right() + 2 * frameWidth();
    const int inner = std::max(1, width - chrome);
    int h = m.top() + m.bottom() + 2 * frameWidth();
    if (titleLabel_)
        h += titleLabel_->sizeHint().height() + spacing;
    h += content_->hasHeightForWidth() ? content_->heightForWidth(inner) : content_->sizeHint().height();
    if (viewMore_)
        h += spacing + viewMore_->sizeHint().height();
    return std::max(int(kMinCardHeight), h);
}

// Null when the card's direct parent is not a masonry container; the callers check for it.
MasonryContainer *MasonryCard::container() const { return qobject_cast<MasonryContainer *>(parentWidget()); }

void MasonryCard::beginResize(QPoint global)
{
    MasonryContainer *box = container();
    dragFrom_ = global;
    // Starts from the span as shown: a card stored at span 4 but displayed in 2 columns starts at
    // 2, so dragging one column to the left narrows it right away.
    dragSpan_ = std::clamp(size_.span, 1, box ? box->columnCount() : 1);
    dragHeight_ = height();
}

void MasonryCard::moveResize(QPoint global)
{
    MasonryContainer *box = container();
    if (!dragFrom_ || !box)
        return;
    // Measured from the start of the gesture and not from the last move, so rounding does not add
    // up over a drag.
    const QPoint moved = global - *dragFrom_;
    const double step = box->columnWidth() + kMasonryGap;
    // The span changes once the pointer passes half a step. With a step of 300 px, moving 140 px
    // gives 0 columns and moving 160 px gives 1.
    const int spanMove = step > 0 ? int(std::lround(moved.x() / step)) : 0;
    CardSize next;
    next.span = std::clamp(dragSpan_ + spanMove, 1, box->columnCount());
    // Set on each move, so even a purely sideways drag fixes the card at its drawn height.
    next.height = std::max(kMinCardHeight, double(dragHeight_ + moved.y()));
    setCardSize(next);
}

void MasonryCard::endResize()
{
    if (!dragFrom_)
        return;
    dragFrom_.reset();
    // A press and release that never moved (the first half of a double-click) changes nothing.
    if (size_.height)
        storeCardSize(title_, size_);
}

void MasonryCard::resetSize()
{
    // Ends the gesture begun by the first press, so the release that follows the double-click
    // finds nothing to end in endResize and stores nothing.
    dragFrom_.reset();
    setCardSize({});
    storeCardSize(title_, size_);
}

void MasonryCard::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    // Leaves 2 px to each edge: on a 300 by 200 card the grip sits at (282, 182).
    grip_->move(width() - kMasonryGripSize - 2, height() - kMasonryGripSize - 2);
    grip_->raise();
}

bool MasonryCard::eventFilter(QObject *watched, QEvent *event)
{
    // Qt sends LayoutRequest to the content when something in it changes its size needs. The event
    // is only observed here and still reaches the content's layout.
    if (watched == content_ && event->type() == QEvent::LayoutRequest)
        if (MasonryContainer *box = container())
            box->schedulePlace();
    return QFrame::eventFilter(watched, event);
}

// ---- MasonryContainer -----------------------------------------------------------------------------

MasonryContainer::MasonryContainer(QWidget *parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Overview cards"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void MasonryContainer::addCard(MasonryCard *card)
{
    card->setParent(this);
    // Loaded before sizeChanged is connected, so it does not trigger a placing while the card is
    // not yet in the lists.
    card->setCardSize(loadCardSize(card->title()));
    cards_ << card;
    // reported_ runs parallel to cards_ by index, so both must grow together.
    reported_ << std::nullopt;
    connect(card, &MasonryCard::sizeChanged, this, [this] {
        forgetHeights();
        place();
    });
    // setParent hides a widget, so the card has to be shown again.
    card->show();
    schedulePlace();
}

QList<int> MasonryContainer::spans() const
{
    QList<int> out;
    for (const MasonryCard *c : cards_)
        out << c->cardSize().span;
    return out;
}

void MasonryContainer::reportHeight(MasonryCard *card, double height)
{
    const int i = int(cards_.indexOf(card));
    if (i < 0)
        return;
    // With 120 as the last report, 120.4 is ignored and 121 is taken.
    if (reported_[i] && std::abs(*reported_[i] - height) <= 0.5)
        return;
    reported_[i] = height;
    // place() reports the heights itself and is about to use them; scheduling here would make a
    // placing queue the next one.
    if (!placing_)
        schedulePlace();
}

void MasonryContainer::schedulePlace()
{
    // Done even when a placing is already queued, since the content may have changed after the
    // heights were last measured.
    forgetHeights();
    if (placeScheduled_)
        return;
    placeScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // A direct place() in the meantime clears the flag, and the queued call then has nothing
        // left to do.
        if (placeScheduled_)
            place();
    });
}

void MasonryContainer::place()
{
    placeScheduled_ = false;
    const int width = this->width();
    // Without a width nothing can be measured; resizeEvent places the cards once there is one.
    if (width <= 0 || cards_.isEmpty())
        return;
    placing_ = true;
    // Each card reports the height it is drawn at for the width its span gives it.
    const QList<double> &heights = heightsFor(width);
    for (int i = 0; i < cards_.size(); ++i)
        reportHeight(cards_[i], heights[i]);
    placing_ = false;
    const double before = placement_.height;
    placement_ = placeCards(width, spans(), reported_);
    ++placements_;
    for (int i = 0; i < cards_.size(); ++i) {
        const PlacedCard &p = placement_.cards[i];
        // The width is rounded down, as in heightsFor, so that wrapped text gets the whole pixel
        // width its height was measured for.
        cards_[i]->setGeometry(QRect(int(std::lround(p.left)), int(std::lround(p.top)), int(std::floor(p.width)),
                                     int(std::lround(p.height))));
    }
    // Asking the parent for a new layout can resize this container and place again, so it is done
    // only when the height changes in whole pixels: 400.2 to 400.4 is left alone.
    if (int(std::lround(before)) != int(std::lround(placement_.height))) {
        setMinimumHeight(int(std::ceil(placement_.height)));
        updateGeometry();
    }
}

const QList<double> &MasonryContainer::heightsFor(int width) const
{
    // The size check catches a card added since the last measuring, even at the same width.
    if (width == measuredWidth_ && measured_.size() == cards_.size())
        return measured_;
    measured_.clear();
    const int count = masonryColumnCount(width);
    // The gaps lie between the columns only. If the gap were 10, three columns in 620 px would be
    // (620 - 20) / 3 = 200 wide, and a card of span 2 would get 2 * 200 + 10 = 410.
    const double columnWidth = (width - kMasonryGap * (count - 1)) / count;
    for (const MasonryCard *card : cards_) {
        const int span = std::clamp(card->cardSize().span, 1, count);
        measured_ << double(card->renderedHeight(int(std::floor(span * columnWidth + (span - 1) * kMasonryGap))));
    }
    measuredWidth_ = width;
    return measured_;
}

int MasonryContainer::heightForWidth(int width) const
{
    // The last placement answers only for the current width and while no new placing is queued;
    // otherwise its height may be out of date.
    if (width == this->width() && placements_ > 0 && !placeScheduled_)
        return int(std::ceil(placement_.height));
    const QList<double> &measured = heightsFor(width);
    // A trial placement: no card moves and placement_ stays as it is, though the kept heights are
    // now those of the asked width.
    return int(std::ceil(placeCards(width, spans(), QList<std::optional<double>>(measured.begin(), measured.end())).height));
}

QSize MasonryContainer::sizeHint() const
{
    return {int(kMasonryColumnWidth), int(std::ceil(placement_.height))};
}

QSize MasonryContainer::minimumSizeHint() const { return {0, int(std::ceil(placement_.height))}; }

void MasonryContainer::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Placed at once and not queued, so the cards are not painted at positions meant for the old
    // width.
    place();
}

} // namespace bc::card
