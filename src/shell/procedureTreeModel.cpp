/*
 * Two independent steps serve the procedures tree. One builds the rows: procedures are filed under
 * their specialty, filtered by name, then split by body part. The other turns a drag between two
 * rows into a plan, which is either a move to another specialty or a full renumbering of one list.
 * Neither changes the lists it is given; planDrop only describes the change, and a plan of kind
 * None means there is nothing to do.
 */
#include "shell/procedureTreeModel.h"

#include <QHash>
#include <algorithm>

namespace bc::shell {

std::vector<SpecialtyGroup> buildProcedureTree(const std::vector<store::Rec<db::Subspecialty>> &subspecialties,
                                               const std::vector<store::Rec<db::Procedure>> &procedures,
                                               const QString &search,
                                               const std::function<bool(const QString &name)> &matches)
{
    const bool searching = !search.trimmed().isEmpty();
    std::vector<SpecialtyGroup> groups;
    groups.reserve(subspecialties.size());
    // Maps a specialty id to its position in groups, so each procedure finds its group without a
    // scan. The positions hold only while no group is erased, which is why empty groups are
    // dropped last.
    QHash<QString, size_t> index;
    for (const auto &sp : subspecialties) {
        index.insert(sp->id, groups.size());
        groups.push_back(SpecialtyGroup{sp, {}, {}, {}});
    }
    for (const auto &p : procedures) {
        const auto it = index.constFind(p->subspecialty_id);
        // A procedure whose specialty is not in the list is shown nowhere.
        if (it == index.constEnd())
            continue;
        // matches is not called while the search is blank, so every filed procedure is kept then.
        if (searching && !matches(p->name))
            continue;
        groups[*it].procedures.push_back(p);
    }
    for (auto &g : groups) {
        for (const auto &p : g.procedures) {
            const QString part = p->body_part.trimmed();
            if (part.isEmpty()) {
                g.ungrouped.push_back(p);
                continue;
            }
            // Body parts are compared trimmed but with case: " Knee" joins "Knee", while "knee"
            // starts a group of its own. The scan keeps groups in order of first appearance.
            auto found = std::find_if(g.bodyParts.begin(), g.bodyParts.end(), [&](const BodyPartGroup &b) { return b.name == part; });
            if (found == g.bodyParts.end())
                g.bodyParts.push_back(BodyPartGroup{part, {p}});
            else
                found->procedures.push_back(p);
        }
    }
    if (searching)
        groups.erase(std::remove_if(groups.begin(), groups.end(), [](const SpecialtyGroup &g) { return g.procedures.empty(); }),
                     groups.end());
    return groups;
}

// The specialty id is part of the key so that the same body part under two specialties folds
// separately: "s1" and "Knee" give "s1__Knee".
QString bodyPartKey(const QString &specialtyId, const QString &bodyPart) { return specialtyId + QStringLiteral("__") + bodyPart; }

namespace {

// The ids in the order of their sort orders (a stable sort, so equal orders keep list order), with
// dragged moved to target's place, numbered (i + 1) x 10.
template <class T> std::vector<store::SortOrderChange> renumbered(std::vector<store::Rec<T>> rows, const QString &dragged, const QString &target)
{
    // rows is a by-value copy, so sorting and moving leave the caller's list as it was.
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a->sort_order < b->sort_order; });
    const auto from = std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return r->id == dragged; });
    const auto to = std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return r->id == target; });
    // An empty result tells planDrop to leave the plan at None.
    if (from == rows.end() || to == rows.end())
        return {};
    // The index and the moved row are taken before erase, which invalidates the iterators. The
    // index is the target's place before removal, so a row dragged down lands after the target and
    // one dragged up lands before it. With A B C D, A onto C gives B C A D, and D onto B gives A D
    // B C. It stays in range, as the last old index equals the size after the erase.
    const auto targetIndex = to - rows.begin();
    auto moved = *from;
    rows.erase(from);
    rows.insert(rows.begin() + targetIndex, moved);
    std::vector<store::SortOrderChange> out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        out.push_back({rows[i]->id, qint64(i + 1) * 10});
    return out;
}

template <class T> store::Rec<T> find(const std::vector<store::Rec<T>> &rows, const QString &id)
{
    for (const auto &r : rows)
        if (r->id == id)
            return r;
    return nullptr;
}

} // namespace

DropPlan planDrop(const DragItem &dragged, const DragItem &target,
                  const std::vector<store::Rec<db::Subspecialty>> &subspecialties,
                  const std::vector<store::Rec<db::Procedure>> &procedures)
{
    DropPlan plan;
    // Kind and id are both compared, so a specialty and a procedure sharing an id are still
    // different rows.
    if (dragged == target)
        return plan;
    if (dragged.kind == DragKind::Specialty) {
        if (target.kind != DragKind::Specialty)
            return plan;
        plan.orders = renumbered(subspecialties, dragged.id, target.id);
        if (!plan.orders.empty())
            plan.kind = DropPlan::ReorderSpecialties;
        return plan;
    }
    // From here the dragged row is a procedure. Its id is looked up again, and a row no longer in
    // the list gives an empty plan.
    const auto moving = find(procedures, dragged.id);
    if (!moving)
        return plan;
    QString destination;
    if (target.kind == DragKind::Specialty) {
        if (!find(subspecialties, target.id))
            return plan;
        destination = target.id;
    } else {
        const auto onto = find(procedures, target.id);
        if (!onto)
            return plan;
        if (onto->subspecialty_id == moving->subspecialty_id) {
            // Only the procedures of this specialty are renumbered; those of other specialties get
            // no change.
            std::vector<store::Rec<db::Procedure>> same;
            for (const auto &p : procedures)
                if (p->subspecialty_id == moving->subspecialty_id)
                    same.push_back(p);
            plan.orders = renumbered(same, dragged.id, target.id);
            if (!plan.orders.empty())
                plan.kind = DropPlan::ReorderProcedures;
            return plan;
        }
        destination = onto->subspecialty_id;
    }
    // Reached with equal ids when a procedure is dropped on the header of its own specialty, which
    // changes nothing.
    if (destination == moving->subspecialty_id)
        return plan;
    // A move leaves orders empty, so the plan carries no new sort order for the procedure.
    plan.kind = DropPlan::Move;
    plan.procedureId = moving->id;
    plan.specialtyId = destination;
    return plan;
}

} // namespace bc::shell
