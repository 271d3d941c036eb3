// The plain rules behind Search Everywhere and the quick-add bar: the quick actions and their label
// filter, the five result categories with their chip counts, what the panel's body shows (the start
// text, "Searching…", the no-results line or the result groups), and which quick-add form opens.
#pragma once

#include "catalogue/searchState.h"

#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace bc {
class GlobalSearchHits; // catalogue/searchActions.h
struct GlobalSearchHit;
} // namespace bc

namespace bc::shell {

// ---- Search Everywhere ------------------------------------------------------------------------------

struct QuickAction {
    QString id;
    QString label;
    QString description;
    QString icon;
    QString nav; // the screen it leads to
};

// Whether the program has the screen behind a navigation entry ("procedures", "files", "settings").
using NavOffered = std::function<bool(const QString &nav)>;

// The quick actions in their fixed order: every one while the text is blank, else those whose label
// holds the trimmed text, ignoring case. An action whose screen the program lacks is left out (none:
// every screen is there).
std::vector<QuickAction> quickActionsFor(const QString &text, const NavOffered &offered = {});

enum class SearchCategory { Procedures, Surgeons, Videos, Notes, Evidence };

struct SearchCategoryInfo {
    SearchCategory category;
    QString key; // the filter's name: "procedures", "surgeons", ...
    QString label;
    QString icon;
};

// The five categories in their fixed order.
const std::array<SearchCategoryInfo, 5> &searchCategories();
const GlobalSearchHits &hitsOf(const GlobalSearchResults &results, SearchCategory category);
bool filterOn(const catalogue::GlobalSearchFilters &filters, SearchCategory category);

// The count each chip shows, in category order: none while the text is blank or no result set is
// present. A switched-off category is counted too.
std::optional<std::array<size_t, 5>> chipCounts(const QString &text, const GlobalSearchResults *results);

// What the body shows under the quick actions.
enum class PaletteBody {
    StartText, // the box is blank
    Searching, // a search of the text is running
    NoResults, // a result set with nothing in any category, and no quick action matched
    Groups,    // the groups of the switched-on categories that have results (possibly none)
};
PaletteBody paletteBodyFor(const QString &text, bool loading, const GlobalSearchResults *results, bool anyQuickAction);
// The switched-on categories that have results, in order.
std::vector<SearchCategory> shownCategories(const GlobalSearchResults *results, const catalogue::GlobalSearchFilters &filters);

inline const QString kPaletteStartText =
    QStringLiteral("Start typing to search procedures, surgeons, videos, notes & evidence.");
inline const QString kPaletteSearchingText = QStringLiteral("Searching…");
// "No results for "<text as typed>"."
QString noResultsText(const QString &text);

// ---- Quick-add bar ----------------------------------------------------------------------------------

enum class QuickAddForm { None, Specialty, Surgeon, Procedure };

// "specialty", "surgeon" or "procedure"; none for anything else.
QuickAddForm quickAddFormNamed(const QString &kind);

struct QuickAddOpening {
    QuickAddForm form = QuickAddForm::None;
    bool procedureFirst = false; // the specialty form stands in for the procedure form
    bool operator==(const QuickAddOpening &) const = default;
};

// The form that opens when one is asked for: the procedure form without any specialty opens the
// specialty form instead, in "procedure first" mode.
QuickAddOpening quickAddOpening(QuickAddForm wanted, bool hasSpecialty);

inline const QString kProcedureFirstHint = QStringLiteral("Procedures live under a specialty. Name one first.");
inline const QString kNoSpecialtyError = QStringLiteral("Add a specialty first — every procedure has to live under one.");

// The error of a new specialty name equal to an existing one (both trimmed, ignoring case):
// the trimmed name in straight double quotes and " already exists."; none otherwise.
std::optional<QString> duplicateSpecialtyError(const QString &name, const QStringList &existingNames);

} // namespace bc::shell
