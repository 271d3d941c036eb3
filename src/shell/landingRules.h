// The rules of the procedures landing page, the favourites page and the first-case screen, apart from
// their widgets: the sections and their collapse flags, the surgeons a row offers, where a surgeon
// list opens, the favourites shown, the starter chips and the built-in names.
#pragma once

#include "store/state.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

namespace bc::shell {

// The pseudo-section of procedures whose specialty is gone.
inline constexpr const char *kOrphansSectionId = "__orphans__";

struct LandingSection {
    QString id;
    QString name;
    std::vector<store::Rec<db::Procedure>> procedures;
};

// One section per specialty (in the order of the specialties) holding its procedures that match the
// search (in the order of the procedures), then "Other" for procedures of no known specialty. While
// searching, sections without a match are left out; "Other" only appears when it holds any.
std::vector<LandingSection> landingSections(const std::vector<store::Rec<db::Subspecialty>> &specialties,
                                            const std::vector<store::Rec<db::Procedure>> &procedures,
                                            const QString &search);

// Section id -> flag (true collapsed, false expanded); absent: collapsed without a search, expanded with one.
using CollapseMap = QHash<QString, bool>;
bool sectionCollapsed(const CollapseMap &map, const QString &sectionId, bool searching);
// A click on a header stores the opposite of what it shows.
void toggleSection(CollapseMap &map, const QString &sectionId, bool searching);

// "<n> procedure" / "<n> procedures".
QString procedureCountText(int n);

// The surgeons a row of the section offers: primary specialty or linked specialties equal to it.
std::vector<store::Rec<db::Surgeon>> surgeonsForSection(const std::vector<store::Rec<db::Surgeon>> &surgeons,
                                                        const QString &sectionId);
// The surgeons whose name holds the filter text, ignoring case.
std::vector<store::Rec<db::Surgeon>> filterSurgeons(const std::vector<store::Rec<db::Surgeon>> &surgeons,
                                                    const QString &text);

// Where a surgeon list opens: under the box, or above it when fewer than 140 pixels remain below and
// more remain above; at most 220 and at least 120 pixels high, else the room there is.
struct ListPlacement {
    bool above = false;
    int height = 0;
    bool operator==(const ListPlacement &) const = default;
};
inline constexpr int kListMinRoom = 140;
inline constexpr int kListMaxHeight = 220;
inline constexpr int kListMinHeight = 120;
ListPlacement surgeonListPlacement(int roomBelow, int roomAbove);

// The favourites whose procedure exists, in order, each with its surgeon when that surgeon exists.
struct ShownFavourite {
    store::Rec<db::Procedure> procedure;
    store::Rec<db::Surgeon> surgeon; // null: none or gone
    store::OptText surgeonId;        // as stored
};
std::vector<ShownFavourite> shownFavourites(const store::StoreState &state);
// "<n> starred procedure(s) — click one to open it with its surgeon already selected."
QString favouritesCountLine(int n);

// ---- First case
inline constexpr int kStarterChips = 6;
inline constexpr int kStarterResults = 6;
// The name, but one longer than 24 characters that ends with "Arthroplasty" loses that word and the
// blanks before it.
QString starterChipLabel(const QString &name);
// Up to six names containing the trimmed, lower-cased text (none for an empty text).
QStringList starterSearch(const QStringList &names, const QString &text);
// The catalogue's specialty of the name, else "Arthroplasty".
QString starterSpecialtyFor(const QString &name);

// ---- Built-in names
// Trimmed, inner blanks collapsed, lower case.
QString normalizeName(const QString &name);
// A procedure name the built-in catalogue lists.
bool isLibraryProcedureName(const QString &name);
// The researched cards' surgeon, "Generic", in normalizeName form.
bool isLibrarySurgeonName(const QString &name);

} // namespace bc::shell
