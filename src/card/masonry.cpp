/*
 * Computes where cards go for a given width, and keeps each card's size as JSON in local storage.
 * Placement holds no state: spans and heights go in and rectangles come out, so it has to run
 * again when the width or a reported height changes. Loading and storing share one key function,
 * and their storage errors are logged without reaching the caller.
 */
#include "card/masonry.h"

#include "core/error.h"
#include "core/localStorage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace bc::card {

int masonryColumnCount(double width)
{
    // Written as a negation so that NaN also ends here, with one column.
    if (!(width > 0))
        return 1;
    // The last column has no gap after it, so one gap is added to the width: 932 gives 948 / 316,
    // exactly 3 columns.
    return std::max(1, int(std::floor((width + kMasonryGap) / (kMasonryColumnWidth + kMasonryGap))));
}

MasonryPlacement placeCards(double width, const QList<int> &spans, const QList<std::optional<double>> &heights)
{
    MasonryPlacement out;
    out.columns = masonryColumnCount(width);
    const int count = out.columns;
    out.columnWidth = std::max(0.0, (width - kMasonryGap * (count - 1)) / count);
    // The next free top in each column, with the gap below its last card already included.
    QList<double> running(count, 0.0);
    int cursor = 0;
    for (int i = 0; i < spans.size(); ++i) {
        const int span = std::clamp(spans[i], 1, count);
        // A card that does not fit in the columns left starts again at column 0. The cursor
        // ignores which column is shortest.
        if (cursor + span > count)
            cursor = 0;
        const int start = cursor;
        double top = 0;
        // A wide card rests on the tallest column it covers; the space above it in the others
        // stays empty.
        for (int c = start; c < start + span; ++c)
            top = std::max(top, running[c]);
        const std::optional<double> reported = i < heights.size() ? heights[i] : std::nullopt;
        const double height = reported.value_or(kMinCardHeight);
        for (int c = start; c < start + span; ++c)
            running[c] = top + height + kMasonryGap;
        cursor = (start + span) % count;
        PlacedCard card;
        card.column = start;
        card.span = span;
        card.left = start * (out.columnWidth + kMasonryGap);
        card.top = top;
        card.width = span * out.columnWidth + (span - 1) * kMasonryGap;
        card.height = height;
        out.cards << card;
    }
    // Takes off the gap below the lowest card. Without cards this would be -16, hence the floor of
    // 0.
    out.height = std::max(0.0, *std::max_element(running.begin(), running.end()) - kMasonryGap);
    return out;
}

QString cardSizeKey(const QString &title) { return QStringLiteral("bc_card_size_") + title; }

CardSize parseCardSize(const std::optional<QString> &stored)
{
    if (!stored)
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    const QJsonValue span = doc.object().value(QStringLiteral("span"));
    const QJsonValue height = doc.object().value(QStringLiteral("height"));
    if (!span.isDouble() || !height.isDouble() || !std::isfinite(span.toDouble()) || !std::isfinite(height.toDouble()))
        return {};
    CardSize size;
    // Clamped while still a double, because casting an out-of-range double to int is undefined:
    // 2.6 gives 3 and 1e20 gives 4.
    size.span = int(std::clamp(std::round(span.toDouble()), 1.0, double(kMaxCardSpan)));
    size.height = std::max(kMinCardHeight, height.toDouble());
    return size;
}

QString cardSizeJson(const CardSize &size)
{
    QJsonObject o{{QStringLiteral("span"), size.span},
                  {QStringLiteral("height"), size.height ? QJsonValue(*size.height) : QJsonValue(QJsonValue::Null)}};
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

CardSize loadCardSize(const QString &title)
{
    try {
        return parseCardSize(localStorage().getItem(cardSizeKey(title)));
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not read a card's stored size"));
        return {};
    }
}

void storeCardSize(const QString &title, const CardSize &size)
{
    try {
        localStorage().setItem(cardSizeKey(title), cardSizeJson(size));
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not keep a card's size"));
    }
}

} // namespace bc::card
