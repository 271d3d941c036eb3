/*
 * Computes what the landing, favourites and first-case screens show, without touching widgets.
 * Store records go in and filtered or grouped lists come out in their original order, sharing the
 * same records. The only state is the caller's CollapseMap, which toggleSection changes and
 * sectionCollapsed reads; both need the same searching flag for a click to reverse what is on
 * screen.
 */
#include "shell/landingRules.h"

#include "catalogue/catalog.h"
#include "catalogue/matcher.h"

#include <QSet>

namespace bc::shell {

std::vector<LandingSection> landingSections(const std::vector<store::Rec<db::Subspecialty>> &specialties,
                                            const std::vector<store::Rec<db::Procedure>> &procedures,
                                            const QString &search)
{
    const QString query = search.toLower();
    // A search of blanks only counts as no search, so every procedure is kept and empty sections
    // stay.
    const bool searching = !search.trimmed().isEmpty();
    std::vector<LandingSection> sections;
    sections.reserve(specialties.size() + 1);
    // Maps a specialty id to its index in sections. Null records are skipped, and a repeated id
    // keeps its first section.
    QHash<QString, size_t> slot;
    for (const auto &s : specialties) {
        if (!s || slot.contains(s->id))
            continue;
        slot.insert(s->id, sections.size());
        sections.push_back(LandingSection{s->id, s->name, {}});
    }
    LandingSection other{QString::fromLatin1(kOrphansSectionId), QStringLiteral("Other"), {}};
    for (const auto &p : procedures) {
        if (!p || (searching && !catalogue::procedureNameMatches(p->name, query)))
            continue;
        const auto it = slot.constFind(p->subspecialty_id);
        (it == slot.cend() ? other : sections[*it]).procedures.push_back(p);
    }
    // Removal has to wait until the procedures are placed, because erasing shifts the indexes held
    // in slot.
    if (searching)
        sections.erase(std::remove_if(sections.begin(), sections.end(), [](const LandingSection &s) { return s.procedures.empty(); }),
                       sections.end());
    if (!other.procedures.empty())
        sections.push_back(std::move(other));
    return sections;
}

bool sectionCollapsed(const CollapseMap &map, const QString &sectionId, bool searching)
{
    const auto it = map.constFind(sectionId);
    // A stored flag wins in both modes; only an untouched section follows the search.
    return it == map.cend() ? !searching : *it;
}

void toggleSection(CollapseMap &map, const QString &sectionId, bool searching)
{
    // An untouched section without a search shows collapsed, so the first click stores false, and
    // it then stays expanded during a search too.
    map.insert(sectionId, !sectionCollapsed(map, sectionId, searching));
}

QString procedureCountText(int n)
{
    return QString::number(n) + (n == 1 ? QStringLiteral(" procedure") : QStringLiteral(" procedures"));
}

std::vector<store::Rec<db::Surgeon>> surgeonsForSection(const std::vector<store::Rec<db::Surgeon>> &surgeons,
                                                        const QString &sectionId)
{
    std::vector<store::Rec<db::Surgeon>> out;
    for (const auto &s : surgeons)
        if (s && (s->primary_specialty_id == sectionId || s->subspecialty_ids.contains(sectionId)))
            out.push_back(s);
    return out;
}

std::vector<store::Rec<db::Surgeon>> filterSurgeons(const std::vector<store::Rec<db::Surgeon>> &surgeons,
                                                    const QString &text)
{
    std::vector<store::Rec<db::Surgeon>> out;
    for (const auto &s : surgeons)
        if (s && s->name.contains(text, Qt::CaseInsensitive))
            out.push_back(s);
    return out;
}

ListPlacement surgeonListPlacement(int roomBelow, int roomAbove)
{
    ListPlacement p;
    // With 100 below and 180 above, the list opens above at height 180. With 100 below and 90
    // above it stays below, and the minimum raises its height to 120, more than the room there.
    p.above = roomBelow < kListMinRoom && roomAbove > roomBelow;
    const int room = std::max(0, p.above ? roomAbove : roomBelow);
    p.height = std::max(kListMinHeight, std::min(kListMaxHeight, room));
    return p;
}

std::vector<ShownFavourite> shownFavourites(const store::StoreState &state)
{
    // Indexes by id, so each favourite is resolved by lookup instead of a scan of the lists.
    QHash<QString, store::Rec<db::Procedure>> procedures;
    for (const auto &p : *state.procedures)
        procedures.insert(p->id, p);
    QHash<QString, store::Rec<db::Surgeon>> surgeons;
    for (const auto &s : *state.surgeons)
        surgeons.insert(s->id, s);
    std::vector<ShownFavourite> out;
    for (const auto &f : *state.favorites) {
        const auto proc = procedures.value(f->procId);
        if (!proc)
            continue;
        // A surgeon that no longer exists gives a null record while surgeonId keeps the stored id,
        // so the two cases of "none" and "gone" can be told apart.
        out.push_back(ShownFavourite{proc, f->surgeonId ? surgeons.value(*f->surgeonId) : nullptr, f->surgeonId});
    }
    return out;
}

QString favouritesCountLine(int n)
{
    return QString::number(n) + (n == 1 ? QStringLiteral(" starred procedure") : QStringLiteral(" starred procedures")) +
           QStringLiteral(" — click one to open it with its surgeon already selected.");
}

QString starterChipLabel(const QString &name)
{
    static const QString word = QStringLiteral("Arthroplasty");
    // "Total Shoulder Arthroplasty" has 27 characters and becomes "Total Shoulder"; "Total Knee
    // Arthroplasty" has 23 and stays whole. The ending is matched with its case.
    if (name.size() <= 24 || !name.endsWith(word))
        return name;
    return name.left(name.size() - word.size()).trimmed();
}

QStringList starterSearch(const QStringList &names, const QString &text)
{
    const QString q = text.trimmed().toLower();
    QStringList out;
    if (q.isEmpty())
        return out;
    for (const QString &n : names) {
        // Stops at the limit, so the results are the first matches in list order, not the closest
        // ones.
        if (out.size() >= kStarterResults)
            break;
        if (n.toLower().contains(q))
            out << n;
    }
    return out;
}

QString starterSpecialtyFor(const QString &name)
{
    return catalogue::catalogSubspecialtyFor(name).value_or(QStringLiteral("Arthroplasty"));
}

QString normalizeName(const QString &name) { return name.simplified().toLower(); }

bool isLibraryProcedureName(const QString &name) { return catalogue::catalogSubspecialtyFor(name).has_value(); }

// Normalizing first makes " GENERIC " match as well, while a longer name that merely contains the
// word does not.
bool isLibrarySurgeonName(const QString &name) { return normalizeName(name) == QLatin1String("generic"); }

} // namespace bc::shell
