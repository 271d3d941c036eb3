// The procedures panel's data: specialty groups with their shown procedures split into body-part
// groups, and what a drag-and-drop between rows of that tree asks of the store.
#pragma once

#include "store/state.h"
#include "store/structureActions.h"

#include <functional>
#include <vector>

namespace bc::shell {

struct BodyPartGroup {
    QString name;
    std::vector<store::Rec<db::Procedure>> procedures;
};

struct SpecialtyGroup {
    store::Rec<db::Subspecialty> specialty;
    std::vector<store::Rec<db::Procedure>> procedures; // shown, in the order of the procedure list
    std::vector<BodyPartGroup> bodyParts;              // in the order body parts first occur
    std::vector<store::Rec<db::Procedure>> ungrouped;  // shown procedures without a body part
};

// One group per specialty in list order; the procedures whose name passes matches. While searching
// (search not blank), groups with nothing shown are left out.
std::vector<SpecialtyGroup> buildProcedureTree(const std::vector<store::Rec<db::Subspecialty>> &subspecialties,
                                               const std::vector<store::Rec<db::Procedure>> &procedures,
                                               const QString &search,
                                               const std::function<bool(const QString &name)> &matches);

// The key of a body-part group's collapsed flag.
QString bodyPartKey(const QString &specialtyId, const QString &bodyPart);

enum class DragKind { Procedure, Specialty };
struct DragItem {
    DragKind kind = DragKind::Procedure;
    QString id;
    bool operator==(const DragItem &) const = default;
};

struct DropPlan {
    enum Kind { None, Move, ReorderProcedures, ReorderSpecialties };
    Kind kind = None;
    QString procedureId; // Move
    QString specialtyId; // Move: the destination
    std::vector<store::SortOrderChange> orders;
};

// A procedure on a procedure of another specialty, or on a specialty header: moved there. On a
// procedure of its own specialty: takes the target's place in the list ordered by sort order, and
// every procedure of the specialty gets (i + 1) x 10. A specialty on a specialty: the same for the
// specialties. Onto itself, or anything else: nothing.
DropPlan planDrop(const DragItem &dragged, const DragItem &target,
                  const std::vector<store::Rec<db::Subspecialty>> &subspecialties,
                  const std::vector<store::Rec<db::Procedure>> &procedures);

} // namespace bc::shell
