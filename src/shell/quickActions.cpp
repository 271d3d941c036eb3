/*
 * Stateless decisions for the search panel and the quick-add bar, computed from the text, flags
 * and results passed in. The fixed list from searchCategories is the backbone of the search half:
 * chip counts, the no-results check and the shown groups all walk it, reading each category
 * through hitsOf and filterOn. That keeps their order the same everywhere. The quick-add half maps
 * a name to a form, may swap that form for another, and checks a new specialty name against
 * existing ones.
 */
#include "shell/quickActions.h"

#include "catalogue/searchActions.h"

namespace bc::shell {

std::vector<QuickAction> quickActionsFor(const QString &text, const NavOffered &offered)
{
    // Built once on the first call; callers receive copies of the matching entries.
    static const std::vector<QuickAction> all = {
        {QStringLiteral("new-procedure"), QStringLiteral("New Procedure"), QStringLiteral("Go to Procedures to add one"),
         QStringLiteral("+"), QStringLiteral("procedures")},
        {QStringLiteral("export-word"), QStringLiteral("Export Word Document"), QStringLiteral("Go to Templates to export"),
         QStringLiteral("▤"), QStringLiteral("files")},
        {QStringLiteral("print-checklist"), QStringLiteral("Print OR Checklist"), QStringLiteral("Go to Templates to print"),
         QStringLiteral("⎙"), QStringLiteral("files")},
        {QStringLiteral("settings"), QStringLiteral("Open Settings"), QStringLiteral("App preferences & API keys"),
         QStringLiteral("⚙"), QStringLiteral("settings")},
    };
    const QString wanted = text.trimmed();
    std::vector<QuickAction> out;
    for (const QuickAction &a : all) {
        // An empty offered function hides nothing. The test runs before the label filter, so an
        // action without its screen stays out even when its label matches.
        if (offered && !offered(a.nav))
            continue;
        // Only the label is searched: "word" finds "Export Word Document", but "templates" finds
        // nothing, although two descriptions contain it.
        if (wanted.isEmpty() || a.label.contains(wanted, Qt::CaseInsensitive))
            out.push_back(a);
    }
    return out;
}

const std::array<SearchCategoryInfo, 5> &searchCategories()
{
    // chipCounts returns its numbers by position in this array, so reordering the entries reorders
    // the counts too.
    static const std::array<SearchCategoryInfo, 5> list = {{
        {SearchCategory::Procedures, QStringLiteral("procedures"), QStringLiteral("Procedures"), QStringLiteral("☰")},
        {SearchCategory::Surgeons, QStringLiteral("surgeons"), QStringLiteral("Surgeons"), QStringLiteral("☺")},
        {SearchCategory::Videos, QStringLiteral("videos"), QStringLiteral("Videos"), QStringLiteral("▶")},
        {SearchCategory::Notes, QStringLiteral("notes"), QStringLiteral("Notes"), QStringLiteral("✎")},
        {SearchCategory::Evidence, QStringLiteral("evidence"), QStringLiteral("Evidence"), QStringLiteral("§")},
    }};
    return list;
}

const GlobalSearchHits &hitsOf(const GlobalSearchResults &r, SearchCategory c)
{
    // There is no default label, so compilers that check enum switches can point out a new
    // category not handled here. Evidence breaks to the final return, which also gives the
    // function a result on every path. The returned reference points into r and must not outlive
    // it.
    switch (c) {
    case SearchCategory::Procedures: return r.procedures;
    case SearchCategory::Surgeons: return r.surgeons;
    case SearchCategory::Videos: return r.videos;
    case SearchCategory::Notes: return r.notes;
    case SearchCategory::Evidence: break;
    }
    return r.evidence;
}

bool filterOn(const catalogue::GlobalSearchFilters &f, SearchCategory c)
{
    // Has the same shape as hitsOf; a new category needs a case in both.
    switch (c) {
    case SearchCategory::Procedures: return f.procedures;
    case SearchCategory::Surgeons: return f.surgeons;
    case SearchCategory::Videos: return f.videos;
    case SearchCategory::Notes: return f.notes;
    case SearchCategory::Evidence: break;
    }
    return f.evidence;
}

std::optional<std::array<size_t, 5>> chipCounts(const QString &text, const GlobalSearchResults *results)
{
    // A missing result set gives nullopt and not five zeros, so a caller can tell "not searched"
    // from "nothing found".
    if (text.trimmed().isEmpty() || !results)
        return std::nullopt;
    std::array<size_t, 5> counts{};
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = hitsOf(*results, searchCategories()[i].category).size();
    return counts;
}

PaletteBody paletteBodyFor(const QString &text, bool loading, const GlobalSearchResults *results, bool anyQuickAction)
{
    // The order of the checks decides: blank text wins over a running search, and a running search
    // wins over results already at hand.
    if (text.trimmed().isEmpty())
        return PaletteBody::StartText;
    if (loading)
        return PaletteBody::Searching;
    // Filters are not consulted here. If the only hits are in a switched-off category, the body is
    // Groups and shownCategories returns an empty list. A null result set with no search running
    // also ends at Groups.
    if (results && !anyQuickAction) {
        bool any = false;
        for (const SearchCategoryInfo &c : searchCategories())
            any = any || !hitsOf(*results, c.category).empty();
        if (!any)
            return PaletteBody::NoResults;
    }
    return PaletteBody::Groups;
}

std::vector<SearchCategory> shownCategories(const GlobalSearchResults *results, const catalogue::GlobalSearchFilters &filters)
{
    std::vector<SearchCategory> out;
    if (!results)
        return out;
    for (const SearchCategoryInfo &c : searchCategories())
        if (filterOn(filters, c.category) && !hitsOf(*results, c.category).empty())
            out.push_back(c.category);
    return out;
}

QString noResultsText(const QString &text)
{
    return QStringLiteral("No results for \"") + text + QStringLiteral("\".");
}

QuickAddForm quickAddFormNamed(const QString &kind)
{
    // The match is exact and case-sensitive, so "Surgeon" gives None.
    if (kind == QLatin1String("specialty"))
        return QuickAddForm::Specialty;
    if (kind == QLatin1String("surgeon"))
        return QuickAddForm::Surgeon;
    if (kind == QLatin1String("procedure"))
        return QuickAddForm::Procedure;
    return QuickAddForm::None;
}

QuickAddOpening quickAddOpening(QuickAddForm wanted, bool hasSpecialty)
{
    // The flag is true only for this swap; asking for the specialty form directly opens the same
    // form with the flag false.
    if (wanted == QuickAddForm::Procedure && !hasSpecialty)
        return {QuickAddForm::Specialty, true};
    return {wanted, false};
}

std::optional<QString> duplicateSpecialtyError(const QString &name, const QStringList &existingNames)
{
    // The message quotes the new name as typed, trimmed: " knee " against an existing "Knee" gives
    // "knee" already exists. A blank name collides only with a blank existing one.
    const QString trimmed = name.trimmed();
    for (const QString &existing : existingNames)
        if (existing.trimmed().compare(trimmed, Qt::CaseInsensitive) == 0)
            return QStringLiteral("\"") + trimmed + QStringLiteral("\" already exists.");
    return std::nullopt;
}

} // namespace bc::shell
