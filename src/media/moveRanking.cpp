/*
 * Builds the ranked lists of procedures a user can move media to, and settles what the move would
 * change and how it is worded. A ProcedureRanker prepares its lists once. Each rank call then
 * scores the entries against the query, splits them by whether the chosen surgeon has a card
 * there, sorts and annotates each group, and lets markBestMatch flag at most one row. The
 * remaining functions keep no state between calls, so their answers depend on their arguments
 * alone.
 */
#include "media/moveRanking.h"

#include "media/mediaPlaces.h"
#include "media/settingsMediaActions.h"
#include "store/fillIndex.h"

#include <QSet>
#include <algorithm>

namespace bc::media {

using store::OptText;

QString mediaNoun(const db::MediaItem &item)
{
    static const QStringList pictures = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                         QStringLiteral("gif"), QStringLiteral("webp")};
    if (item.media_type == QLatin1String("image"))
        return QStringLiteral("picture");
    // Without a dot, section returns the whole name, so a file called just "png" would look like a
    // picture; the dot test below rules that out. "Scan.JPG" gives "jpg" and counts as a picture.
    const QString ext = item.file_name.section(QLatin1Char('.'), -1).toLower();
    return item.file_name.contains(QLatin1Char('.')) && pictures.contains(ext) ? QStringLiteral("picture")
                                                                               : QStringLiteral("file");
}

QString nounFor(int count, const QString &noun) { return count == 1 ? noun : noun + QLatin1Char('s'); }

QStringList surgeonSpecialtyIds(const db::Surgeon &surgeon)
{
    if (!surgeon.subspecialty_ids.isEmpty())
        return surgeon.subspecialty_ids;
    const OptText primary = surgeon.primary_specialty_id ? surgeon.primary_specialty_id : surgeon.subspecialty_id;
    // An id that is set but empty counts as no specialty, so this fallback never puts an empty
    // string in the list.
    return primary && !primary->isEmpty() ? QStringList{*primary} : QStringList{};
}

// ---- The procedure list ---------------------------------------------------------------------------

ProcedureRanker::ProcedureRanker(const store::List<db::Procedure> &procedures,
                                 const store::List<db::Subspecialty> &specialties, const store::List<db::Surgeon> &surgeons)
{
    // Each list may be null and then counts as empty. A ranker without procedures still answers
    // groups, with their empty texts.
    if (procedures) {
        entries_.reserve(procedures->size());
        for (const auto &p : *procedures) {
            catalogue::PreparedName prepared = catalogue::prepareName(p->name);
            // Copied before prepared is moved into the entry, because a moved-from name could no
            // longer be relied on.
            const QString normalized = prepared.normalized;
            entries_.push_back({p, std::move(prepared), normalized});
        }
    }
    if (specialties)
        for (const auto &s : *specialties)
            specialtyNames_.insert(s->id, s->name);
    if (surgeons)
        for (const auto &s : *surgeons)
            surgeons_.insert(s->id, s);
}

namespace {

// Higher scores come first, then names ignoring case, then exact names, then ids. std::sort does
// not keep equal rows in place, so the id is what makes the order repeatable for rows of the same
// name and score.
bool rowBefore(const RankedRow &a, const RankedRow &b)
{
    if (a.score != b.score)
        return a.score > b.score;
    if (const int c = a.name.compare(b.name, Qt::CaseInsensitive))
        return c < 0;
    if (const int c = a.name.compare(b.name))
        return c < 0;
    return a.procId < b.procId;
}

} // namespace

std::vector<RankedGroup> ProcedureRanker::rank(const RankContext &c) const
{
    const catalogue::PreparedQuery query = catalogue::prepareQuery(c.query);
    // A blank query turns scoring off: each entry stays in with score 0, and the order comes from
    // the names.
    const bool typed = !query.normalized.isEmpty();
    // The empty index stands in for a null one, so the code below needs no null check.
    const store::FillIndex &fill = c.fill ? *c.fill : *store::emptyFillIndex();
    const store::Rec<db::Surgeon> surgeon = c.surgeonId ? surgeons_.value(*c.surgeonId) : nullptr;
    // A surgeon missing from the list is shown by the bare id; surgeon is then null, which also
    // rules out the "Adds" lines.
    const QString surgeonName = surgeon ? surgeon->name : c.surgeonId.value_or(QString());

    struct Scored {
        // Points into entries_, which does not change during a rank call.
        const Entry *entry;
        int score;
    };
    // With no surgeon chosen, everything that passes the query lands in elsewhere, and the single
    // "All procedures" group is built from that.
    std::vector<Scored> own, elsewhere;
    for (const Entry &e : entries_) {
        const int score = typed ? catalogue::procedureMatchScore(e.prepared, query) : 0;
        if (typed && score <= 0)
            continue;
        (c.surgeonId && store::surgeonHasCard(fill, e.procedure->id, c.surgeonId) ? own : elsewhere).push_back({&e, score});
    }

    auto makeRows = [&](const std::vector<Scored> &scored) {
        std::vector<RankedRow> rows;
        rows.reserve(scored.size());
        for (const Scored &s : scored)
            rows.push_back({s.entry->procedure->id, s.entry->procedure->name, s.score, {}, {}, {}, false});
        return rows;
    };
    // Rows of one group that share a normalised name say where they are and whose they are.
    const QHash<QString, const Entry *> byId = [&] {
        QHash<QString, const Entry *> out;
        for (const Entry &e : entries_)
            out.insert(e.procedure->id, &e);
        return out;
    }();
    auto finish = [&](std::vector<RankedRow> &rows) {
        std::sort(rows.begin(), rows.end(), rowBefore);
        // Names are counted in a full pass first, since the first of two equal names must already
        // know of the second. The count covers one group, so finish runs separately for each.
        QHash<QString, int> names;
        for (const RankedRow &r : rows)
            ++names[byId.value(r.procId)->normalized];
        for (RankedRow &r : rows) {
            const Entry *e = byId.value(r.procId);
            if (names.value(e->normalized) < 2)
                continue;
            const QString specialty = specialtyNames_.value(e->procedure->subspecialty_id);
            QStringList who;
            for (const QString &id : fill.bySurgeon.value(r.procId)) {
                const store::Rec<db::Surgeon> s = surgeons_.value(id);
                who << (s ? s->name : id);
            }
            // Sorted so that the line reads the same whatever order the index holds the surgeons
            // in. Two rows of one name might end up as "Knee · Adams, Baker" and "No specialty ·
            // no surgeon yet".
            std::sort(who.begin(), who.end());
            r.sameNameLine = (specialty.isEmpty() ? QStringLiteral("No specialty") : specialty) + QStringLiteral(" · ") +
                             (who.isEmpty() ? QStringLiteral("no surgeon yet") : who.join(QStringLiteral(", ")));
        }
    };

    std::vector<RankedGroup> groups;
    if (!c.surgeonId) {
        RankedGroup all{QStringLiteral("All procedures in your vault"),
                        typed ? QStringLiteral("No match in your vault.") : QStringLiteral("No procedures yet."),
                        makeRows(elsewhere)};
        finish(all.rows);
        groups.push_back(std::move(all));
    } else {
        RankedGroup mine{QStringLiteral("%1's procedures").arg(surgeonName),
                         typed ? QStringLiteral("No match under %1.").arg(surgeonName)
                               : QStringLiteral("No procedures under %1 yet.").arg(surgeonName),
                         makeRows(own)};
        // A procedure elsewhere is left out when the surgeon's own matching rows already include
        // its normalised name, so the second group does not offer that name again.
        QSet<QString> ownNames;
        for (const Scored &s : own)
            ownNames.insert(s.entry->normalized);
        std::vector<Scored> rest;
        for (const Scored &s : elsewhere)
            if (!ownNames.contains(s.entry->normalized))
                rest.push_back(s);
        RankedGroup other{QStringLiteral("Elsewhere in your vault"),
                          typed ? QStringLiteral("No match elsewhere.") : QStringLiteral("Nothing else in your vault yet."),
                          makeRows(rest)};
        finish(mine.rows);
        finish(other.rows);
        for (RankedRow &r : other.rows) {
            r.notYetLine = QStringLiteral("Not yet under %1").arg(surgeonName);
            // Both procedure and surgeon must match. The item's procedure under another surgeon is
            // a different card and may still get the line.
            const bool itemsOwnCard = r.procId == c.itemCard.procId && c.itemCard.surgeonId == c.surgeonId;
            const Entry *e = byId.value(r.procId);
            // A specialty missing from the list is named by its id.
            if (surgeon && !itemsOwnCard && specialtyToAdd(e->procedure->subspecialty_id, *surgeon))
                r.addsSpecialty = addsSpecialtyText(
                    specialtyNames_.value(e->procedure->subspecialty_id, e->procedure->subspecialty_id), surgeonName);
        }
        groups.push_back(std::move(mine));
        groups.push_back(std::move(other));
    }
    markBestMatch(groups);
    return groups;
}

std::optional<QString> markBestMatch(std::vector<RankedGroup> &groups)
{
    // Groups are tried in order, so a row scoring 2 in the first group wins over one scoring 9 in
    // the second.
    for (RankedGroup &g : groups) {
        RankedRow *top = nullptr;
        bool tie = false;
        for (RankedRow &r : g.rows) {
            // Scores below 2 are too weak to suggest, which also means a blank query marks
            // nothing.
            if (r.score < 2)
                continue;
            if (!top || r.score > top->score) {
                top = &r;
                // A higher score cancels a tie among lower ones: 3, 3, 5 picks the 5, while 5, 3,
                // 5 stays tied.
                tie = false;
            } else if (r.score == top->score) {
                tie = true;
            }
        }
        if (!top)
            continue;
        // A tie ends the search instead of passing on to the next group.
        if (tie)
            return std::nullopt;
        top->best = true;
        return top->procId;
    }
    return std::nullopt;
}

// ---- The move -------------------------------------------------------------------------------------

QString effectivePlace(const QString &chosen, bool stepsLoading, const QStringList &destinationPlaces)
{
    // While the steps load, the list of places cannot yet rule the choice out, so it stands as it
    // is.
    if (stepsLoading || destinationPlaces.contains(chosen))
        return chosen;
    return isStepPictureContext(chosen) ? contexts::stepsReference : contexts::positioning;
}

bool moveChangesSomething(const QList<db::MediaItem> &items, const QList<qint64> &ids, const MoveTarget &target,
                          const QStringList &listedSurgeonIds)
{
    const bool single = ids.size() == 1;
    for (const db::MediaItem &row : items) {
        if (!ids.contains(row.id))
            continue;
        // The comparison uses the surgeon mediaSurgeonFor works out for this row, which need not
        // be the target's.
        const OptText surgeon = mediaSurgeonFor(row, target.surgeonId, ids, single, listedSurgeonIds);
        // A missing id and an empty one compare as equal, so leaving an item without a surgeon is
        // no change. One differing row is enough, and with no ids picked the answer is false.
        if (row.procedure_id.value_or(QString()) != target.procedureId || row.context != target.place ||
            row.surgeon_id.value_or(QString()) != surgeon.value_or(QString()))
            return true;
    }
    return false;
}

bool moveEnabled(const MoveReadiness &r)
{
    // A shared item can move without a chosen surgeon; nothing stands in for a missing procedure.
    return !r.running && r.stepsKnown && r.procedureChosen && (r.surgeonChosen || r.itemShared) && r.changes;
}

std::optional<QString> specialtyToAdd(const QString &specialtyId, const db::Surgeon &surgeon)
{
    // A procedure without a specialty has nothing to add, so an empty id gives none too.
    if (specialtyId.isEmpty() || surgeonSpecialtyIds(surgeon).contains(specialtyId))
        return std::nullopt;
    return specialtyId;
}

QString addsSpecialtyText(const QString &specialtyName, const QString &surgeonName)
{
    // Passing both names in one arg call fills the markers together, so a "%2" inside a specialty
    // name stays plain text.
    return QStringLiteral("Adds %1 to %2").arg(specialtyName, surgeonName);
}

QString destinationLine(const OptText &surgeonName, const QString &procedureName, const QString &placeLabel)
{
    // A surgeon that is absent reads "Shared", while one that is present with an empty name reads
    // "…".
    auto orEllipsis = [](const QString &s) { return s.isEmpty() ? QStringLiteral("…") : s; };
    return QStringLiteral("%1 → %2 → %3")
        .arg(surgeonName ? orEllipsis(*surgeonName) : QStringLiteral("Shared"), orEllipsis(procedureName), orEllipsis(placeLabel));
}

QString moveNoticeLabel(const QString &procedureName, const OptText &surgeonName, const QString &placeLabel)
{
    QStringList parts;
    // Only an absent surgeon becomes "All surgeons"; a present but empty name is dropped like the
    // other empty parts.
    for (const QString &p : {procedureName, surgeonName.value_or(QStringLiteral("All surgeons")), placeLabel})
        if (!p.isEmpty())
            parts << p;
    return parts.join(QStringLiteral(" · "));
}

QString moveAnnouncement(int count, const QString &noun, const QString &label)
{
    return QStringLiteral("Moved %1 %2 to %3").arg(count).arg(nounFor(count, noun), label);
}

} // namespace bc::media
