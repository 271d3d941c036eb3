/*
 * Turns cloud time texts into milliseconds, works out how a card's local steps are brought in line
 * with its cloud steps, and decides whether a probed table may be skipped. Nothing here touches
 * the vault or the network: callers pass in what they read and get back a plan, a window or a
 * yes/no. A window from nextWindow is kept as JSON and handed to windowUnchanged with a later
 * probe; both compare windows through cloudTimeMs. The step plan relies on its shift being applied
 * before its other changes.
 */
#include "sync/pullMerge.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <algorithm>

namespace bc::sync {

namespace {
// "YYYY-MM-DDTHH:MM:SS[.f…][Z|+00:00|+00]" (UTC) without going through QDateTime; -1 for any other form.
qint64 fastUtcMs(const QString &t)
{
    const int n = int(t.size());
    if (n < 19 || t[4] != u'-' || t[7] != u'-' || (t[10] != u'T' && t[10] != u' ') || t[13] != u':' || t[16] != u':')
        return -1;
    // A non-digit gives -1, which the range checks below reject because each has a lower bound of
    // 0 or 1.
    auto num = [&](int at, int len) {
        int v = 0;
        for (int i = at; i < at + len; ++i) {
            const QChar c = t[i];
            if (c < u'0' || c > u'9')
                return -1;
            v = v * 10 + (c.unicode() - u'0');
        }
        return v;
    };
    const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    // Second 60 is let through and rolls over: 23:59:60 gives the same value as the next midnight.
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60)
        return -1;
    int i = 19;
    qint64 ms = 0;
    // Keeps milliseconds only: ".5" becomes 500 and ".678901" becomes 678, cut rather than
    // rounded. A point with no digit after it is refused.
    if (i < n && t[i] == u'.') {
        int digits = 0;
        ++i;
        while (i < n && t[i] >= u'0' && t[i] <= u'9') {
            if (digits < 3)
                ms = ms * 10 + (t[i].unicode() - u'0');
            ++digits;
            ++i;
        }
        if (digits == 0)
            return -1;
        for (int k = digits; k < 3; ++k)
            ms *= 10;
    }
    const QStringView rest = QStringView(t).mid(i);
    if (!(rest.isEmpty() || rest == u"Z" || rest == u"+00:00" || rest == u"+00"))
        return -1;
    const qint64 days = QDate(y, mo, d).toJulianDay() - QDate(1970, 1, 1).toJulianDay();
    return ((days * 24 + h) * 60 + mi) * 60000LL + se * 1000LL + ms;
}
} // namespace

qint64 cloudTimeMs(const QString &text)
{
    if (text.isEmpty())
        return -1;
    // A negative result means either an unknown form or an instant before 1970; both go on to
    // QDateTime, as do offsets such as +02:00.
    if (const qint64 fast = fastUtcMs(text); fast >= 0)
        return fast;
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid()) {
        // PostgreSQL's own form: "2026-01-02 03:04:05.678+00".
        QString s = text;
        s.replace(u' ', u'T');
        if (s.endsWith(QLatin1String("+00")))
            s += QLatin1String(":00");
        t = QDateTime::fromString(s, Qt::ISODateWithMs);
    }
    return t.isValid() ? t.toMSecsSinceEpoch() : -1;
}

StepMergePlan planStepMerge(QList<CloudStep> cloud, const QList<LocalStep> &local, bool readComplete)
{
    std::stable_sort(cloud.begin(), cloud.end(), [](const CloudStep &a, const CloudStep &b) {
        return a.stepNumber != b.stepNumber ? a.stepNumber < b.stepNumber : a.id < b.id;
    });
    const qint64 n = cloud.size();
    QSet<QString> cloudIds;
    for (const CloudStep &c : cloud)
        cloudIds.insert(c.id);
    QHash<QString, int> byCloudId; // cloud id -> index into local
    QList<int> stale;
    QList<int> leftovers;
    for (int i = 0; i < local.size(); ++i) {
        const LocalStep &l = local[i];
        // Rows without a cloud id wait for adoption by content. A second local row with an already
        // mapped cloud id becomes a leftover, as does one whose id the cloud did not return.
        if (l.cloudId.isEmpty())
            stale << i;
        else if (cloudIds.contains(l.cloudId) && !byCloudId.contains(l.cloudId))
            byCloudId.insert(l.cloudId, i);
        else
            leftovers << i;
    }
    QSet<qint64> usedNumbers;
    for (const LocalStep &l : local)
        usedNumbers.insert(l.stepNumber);

    StepMergePlan plan;
    QSet<int> adopted;
    bool anyDiff = false;
    bool anyMoved = false;
    bool collision = false;
    QList<int> movedRows;
    for (qint64 p = 0; p < n; ++p) {
        const CloudStep &c = cloud[p];
        // Positions run from 1 without gaps, while cloudOrder keeps the cloud's own number: cloud
        // steps 10, 20 and 40 get positions 1, 2 and 3.
        const qint64 position = p + 1;
        int match = byCloudId.value(c.id, -1);
        bool wasAdopted = false;
        if (match < 0) {
            // Each stale row is adopted at most once, so two cloud steps with identical content
            // take two different local rows.
            for (int s : stale)
                if (!adopted.contains(s) && local[s].content == c.content) {
                    match = s;
                    adopted.insert(s);
                    wasAdopted = true;
                    break;
                }
        }
        StepWrite w;
        w.position = position;
        w.cloudId = c.id;
        w.cloudOrder = c.stepNumber;
        w.content = c.content;
        if (match < 0) {
            w.textChanged = true;
            // A new row landing on a number some local row holds forces the shift below, even if
            // no matched row moves.
            if (usedNumbers.contains(position))
                collision = true;
            plan.writes << w;
            anyDiff = true;
            continue;
        }
        const LocalStep &l = local[match];
        w.localId = l.id;
        w.textChanged = !(l.content == c.content);
        const bool moved = l.stepNumber != position;
        // An adopted row is written even when its text and position agree, since it still lacks
        // the cloud id. A missing cloudOrder also counts as different.
        const bool needsKeys = wasAdopted || l.cloudOrder != std::optional<qint64>(c.stepNumber);
        if (moved) {
            anyMoved = true;
            movedRows << match;
        }
        if (w.textChanged || moved || needsKeys) {
            plan.writes << w;
            anyDiff = true;
        }
    }
    for (int s : stale)
        if (!adopted.contains(s))
            leftovers << s;
    std::sort(leftovers.begin(), leftovers.end(),
              [&](int a, int b) { return local[a].stepNumber < local[b].stepNumber; });

    // After an incomplete read, leftovers alone are no reason to act, because they may exist in
    // the part not read.
    if (!anyDiff && (!readComplete || leftovers.isEmpty())) {
        plan.leaveAlone = true;
        plan.writes.clear();
        return plan;
    }
    if ((anyMoved || collision) && !local.isEmpty()) {
        qint64 lo = local[0].stepNumber, hi = local[0].stepNumber;
        for (const LocalStep &l : local) {
            lo = std::min(lo, l.stepNumber);
            hi = std::max(hi, l.stepNumber);
        }
        // The shift lifts rows above every number in use and every final one, so no two rows share
        // a number midway. With local steps 1 to 3 and three cloud steps it is max(2, 5) + 1 = 6,
        // giving 7 to 9.
        plan.shiftBy = std::max(hi - lo, n + qint64(local.size()) - lo) + 1;
        for (int i : movedRows)
            plan.shiftIds << local[i].id;
        for (int i : leftovers)
            plan.shiftIds << local[i].id;
    }
    if (readComplete) {
        for (int i : leftovers)
            plan.deleteIds << local[i].id;
    } else if (plan.shiftBy > 0) {
        // Leftovers that were shifted but may not be deleted go behind the cloud steps in their
        // former order: with n = 3 they become 4, 5 and so on.
        qint64 next = n;
        for (int i : leftovers)
            plan.renumber << qMakePair(local[i].id, ++next);
    }
    return plan;
}

QJsonObject CardWindow::toJson() const
{
    return {{"cutoff", cutoff}, {"count", double(count)}, {"newest", newest},
            {"firstSeenAt", double(firstSeenAt)}, {"confirmed", confirmed}};
}

std::optional<CardWindow> CardWindow::fromJson(const QJsonObject &o)
{
    // Only the cutoff is required. A missing confirmed reads as false, so a window with rows is
    // not skipped on its account.
    if (!o.value(QStringLiteral("cutoff")).isString())
        return std::nullopt;
    CardWindow w;
    w.cutoff = o.value(QStringLiteral("cutoff")).toString();
    w.count = qint64(o.value(QStringLiteral("count")).toDouble());
    w.newest = o.value(QStringLiteral("newest")).toString();
    w.firstSeenAt = qint64(o.value(QStringLiteral("firstSeenAt")).toDouble());
    w.confirmed = o.value(QStringLiteral("confirmed")).toBool();
    return w;
}

namespace {
bool sameWindow(const CardWindow &w, const ProbeResult &p)
{
    // Times are compared as instants, so two spellings of one moment match. An empty newest on
    // both sides matches too, as -1.
    return cloudTimeMs(w.cutoff) == cloudTimeMs(p.cutoff) && w.count == p.count &&
           cloudTimeMs(w.newest) == cloudTimeMs(p.newest);
}
} // namespace

bool windowUnchanged(const std::optional<CardWindow> &saved, const ProbeResult &probe, bool hasRetryCards)
{
    if (!saved || hasRetryCards)
        return false;
    // An empty window needs no confirmation; one with rows must first have been read unchanged
    // over kWindowConfirmMs.
    if (saved->count != 0 && !saved->confirmed)
        return false;
    return sameWindow(*saved, probe);
}

CardWindow nextWindow(const std::optional<CardWindow> &saved, const ProbeResult &read, qint64 nowMs)
{
    CardWindow w;
    w.cutoff = read.cutoff;
    w.count = read.count;
    w.newest = read.newest;
    const bool same = saved && sameWindow(*saved, read);
    // An unchanged window keeps its first sighting; a changed one starts again at nowMs,
    // unconfirmed. First seen at 100000, it is still unconfirmed at 130000 and confirmed at
    // 160000.
    w.firstSeenAt = same ? saved->firstSeenAt : nowMs;
    w.confirmed = same && nowMs - w.firstSeenAt >= kWindowConfirmMs;
    return w;
}

} // namespace bc::sync
