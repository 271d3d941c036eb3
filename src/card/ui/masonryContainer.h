// The Overview's masonry of cards: each card a frame with its title, its content (scrolling inside
// when the card is shorter), an optional "View more..." footer and a resize grip in its bottom-right
// corner. The container places its cards for its width and again when a card's span or height
// changes; sizes are kept per device under the card's title.
#pragma once

#include "card/masonry.h"

#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QPoint>
#include <functional>
#include <optional>

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace bc::card {

class MasonryContainer;

// A wrapped text of a card's content. Placing the cards asks every text its height for a width
// several times over (the measure, the card's layout, its scroll area); the answer is kept per width
// until the text, its font or its style changes, so each width is laid out once.
class CardText : public QLabel {
    Q_OBJECT
public:
    explicit CardText(const QString &text = {}, QWidget *parent = nullptr);
    void setText(const QString &text);
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent *event) override;

private:
    mutable QHash<int, int> heights_;
};

class MasonryCard : public QFrame {
    Q_OBJECT
public:
    // showTitle false: the content brings its own heading (the title still names the stored size).
    explicit MasonryCard(const QString &title, bool showTitle = true, QWidget *parent = nullptr);

    const QString &title() const { return title_; }
    QWidget *content() const { return content_; }
    QVBoxLayout *contentLayout() const { return contentLayout_; }
    // Adds the "View more..." footer.
    void setViewMore(std::function<void()> onClick);
    QPushButton *viewMoreButton() const { return viewMore_; }
    QWidget *grip() const { return grip_; }

    // The size in use (stored or being dragged); the span may exceed the columns shown.
    const CardSize &cardSize() const { return size_; }
    void setCardSize(const CardSize &size);
    // The height the card is drawn at for a width: its own height, else its natural height, never
    // below the minimum.
    int renderedHeight(int width) const;

    // The grip's gestures, in global pointer coordinates (the grip widget calls them).
    void beginResize(QPoint global);
    void moveResize(QPoint global);
    void endResize();
    void resetSize();

signals:
    void sizeChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    MasonryContainer *container() const;

    QString title_;
    QLabel *titleLabel_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QWidget *content_ = nullptr;
    QVBoxLayout *contentLayout_ = nullptr;
    QPushButton *viewMore_ = nullptr;
    QWidget *grip_ = nullptr;
    CardSize size_;
    // The gesture's start: pointer, span as placed and height as drawn.
    std::optional<QPoint> dragFrom_;
    int dragSpan_ = 1;
    int dragHeight_ = 0;
};

class MasonryContainer : public QWidget {
    Q_OBJECT
public:
    explicit MasonryContainer(QWidget *parent = nullptr);

    // Appended in order; the card's stored size is read now.
    void addCard(MasonryCard *card);
    const QList<MasonryCard *> &cards() const { return cards_; }
    int columnCount() const { return placement_.columns; }
    double columnWidth() const { return placement_.columnWidth; }
    const MasonryPlacement &placement() const { return placement_; }
    // How many times the cards were placed (tests and the bench read it).
    int placements() const { return placements_; }

    // A card reports its drawn height; a report within 0.5 px of its last one is ignored.
    void reportHeight(MasonryCard *card, double height);
    // Places the cards again on the next turn of the event loop (once, however often asked).
    void schedulePlace();
    // Places the cards now for the current width.
    void place();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QList<int> spans() const;
    // The cards' drawn heights for a container width (kept for the last width asked, so a layout's
    // height question and the placing that follows measure the cards once).
    const QList<double> &heightsFor(int width) const;
    void forgetHeights() { measuredWidth_ = -1; }

    QList<MasonryCard *> cards_;
    QList<std::optional<double>> reported_;
    MasonryPlacement placement_;
    mutable int measuredWidth_ = -1;
    mutable QList<double> measured_;
    bool placeScheduled_ = false;
    bool placing_ = false;
    int placements_ = 0;
};

} // namespace bc::card
