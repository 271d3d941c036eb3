/*
 * Turns the text typed in a step's position box into a list index that needs no further range
 * check.
 */
#include "card/stepPosition.h"

#include <QRegularExpression>
#include <algorithm>

namespace bc::card {

std::optional<int> stepPositionTarget(const QString &typed, int count)
{
    static const QRegularExpression whole(QStringLiteral("^[+-]?\\d+$"));
    const QString t = typed.trimmed();
    if (count <= 0 || !whole.match(t).hasMatch())
        return std::nullopt;
    const bool negative = t.startsWith(u'-');
    QString digits = t;
    if (digits.startsWith(u'+') || digits.startsWith(u'-'))
        digits.remove(0, 1);
    // Beyond any list: more digits than a list length can have.
    bool ok = false;
    // Longer digit strings are not converted, so toLongLong() cannot overflow.
    const qlonglong n = digits.size() > 12 ? 999'999'999'999LL : digits.toLongLong(&ok);
    const qlonglong value = negative ? -n : n;
    // With count 4, "3" gives 2, "99" gives 3, and "0" or "-5" gives 0.
    return int(std::clamp<qlonglong>(value - 1, 0, count - 1));
}

} // namespace bc::card
