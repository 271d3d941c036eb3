/*
 * Orders dotted version texts by comparing their parts as whole numbers, left to right.
 */
#include "core/versions.h"

#include <QStringList>
#include <algorithm>

namespace bc {

int compareVersions(const QString &a, const QString &b)
{
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        bool ok = false;
        // Past the end of the shorter list value(i) is an empty text, which fails to convert.
        qlonglong x = pa.value(i).toLongLong(&ok);
        if (!ok)
            x = 0;
        qlonglong y = pb.value(i).toLongLong(&ok);
        if (!ok)
            y = 0;
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

} // namespace bc
