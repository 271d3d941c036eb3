// The Overview tab's masonry: where each card goes for a container width, and the size a card keeps
// per device (its span in columns and its height, or its natural height).
#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace bc::card {

inline constexpr double kMasonryColumnWidth = 300;
inline constexpr double kMasonryGap = 16;
inline constexpr double kMinCardHeight = 220;
inline constexpr int kMaxCardSpan = 4;

struct PlacedCard {
    int column = 0;
    int span = 1; // as placed: the card's span clamped to the column count
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PlacedCard &) const = default;
};

struct MasonryPlacement {
    int columns = 1;
    double columnWidth = 0;
    QList<PlacedCard> cards;
    double height = 0; // the container's height
};

// max(1, floor((width + gap) / (column + gap))).
int masonryColumnCount(double width);
// Places the cards in their order. heights[i] is card i's last reported height, none before its
// first report (then the minimum height stands in). Missing spans count as 1.
MasonryPlacement placeCards(double width, const QList<int> &spans, const QList<std::optional<double>> &heights);

// What a card keeps per device: its span and its height (none: the natural height).
struct CardSize {
    int span = 1;
    std::optional<double> height;
    bool operator==(const CardSize &) const = default;
};

// "bc_card_size_<title>", the title exactly as shown.
QString cardSizeKey(const QString &title);
// A stored value ({span, height}) is used only when both are numbers; span is then clamped to 1..4
// and the height raised to the minimum. Anything else gives the default size.
CardSize parseCardSize(const std::optional<QString> &stored);
QString cardSizeJson(const CardSize &size);
// Through the device's local storage; an unreadable store gives the default, a failed write is logged.
CardSize loadCardSize(const QString &title);
void storeCardSize(const QString &title, const CardSize &size);

} // namespace bc::card
