/*
 * Supports a list of saved references: filtering, the count line, page addresses, turning a
 * shipped paper into a reference and finding an entry again. paperInReferences can tell whether a
 * paper is already present before referenceFromPaper builds an entry for it. locateReference
 * compares the list as it was seen with the current one, through id and content keys.
 */
#include "evidence/referenceList.h"

#include "core/config.h"
#include "store/listActions.h"

#include <QJsonDocument>

namespace bc::evidence {

namespace {
bool has(const QString &text, const QString &query) { return text.contains(query, Qt::CaseInsensitive); }

// The id is cleared on a copy, so entries with the same content get the same key whatever their
// ids.
QString contentKey(const EvidenceReference &r)
{
    EvidenceReference body = r;
    body.id.reset();
    return QString::fromUtf8(QJsonDocument(referenceToJson(body)).toJson(QJsonDocument::Compact));
}

QString idKey(const EvidenceReference &r) { return r.id ? QString::number(*r.id) : QString(); }

// Trailing slashes are removed because the callers add their own.
QString siteBase(const char *setting)
{
    QString base = config(setting);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}
} // namespace

bool referenceMatches(const EvidenceReference &r, const QString &query)
{
    return query.isEmpty() || has(r.title, query) || has(r.authors, query) || has(r.journal, query) ||
           has(r.notes, query);
}

bool paperMatches(const FoundationalPaper &p, const QString &query)
{
    // The fields are joined, so a query may run from the end of one into the next, unlike in
    // referenceMatches.
    return query.isEmpty() || has(QStringList{p.title, p.authors, p.journal, p.why}.join(QLatin1Char(' ')), query);
}

bool fileNameMatches(const QString &fileName, const QString &query) { return query.isEmpty() || has(fileName, query); }

QString referenceCountLine(int shown, int total, bool searching)
{
    if (total == 0)
        return QStringLiteral("No references added yet.");
    // The noun follows the total, not the number shown: "1 of 5 references".
    const QString noun = total == 1 ? QStringLiteral("reference") : QStringLiteral("references");
    if (searching)
        return QStringLiteral("%1 of %2 %3").arg(shown).arg(total).arg(noun);
    return QStringLiteral("%1 %2").arg(total).arg(noun);
}

QString pubmedPageUrl(const QString &pmid) { return siteBase(cfg::pubmedSiteUrl) + QLatin1Char('/') + pmid + QLatin1Char('/'); }

QString pmcPageUrl(const QString &pmc)
{
    return pmc.isEmpty() ? QString() : siteBase(cfg::pmcSiteUrl) + QLatin1Char('/') + pmc + QLatin1Char('/');
}

bool paperInReferences(const FoundationalPaper &p, const std::vector<EvidenceReference> &refs)
{
    const QString needle = QLatin1Char('/') + p.pmid;
    const QString title = p.title.trimmed();
    for (const EvidenceReference &r : refs) {
        // With an empty PMID the needle would be a bare slash, found in nearly any address.
        if (!p.pmid.isEmpty() && r.url.contains(needle))
            return true;
        if (r.title.trimmed().compare(title, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

EvidenceReference referenceFromPaper(const FoundationalPaper &p)
{
    EvidenceReference r;
    r.id = nextEntryId();
    r.title = p.title;
    r.authors = p.authors;
    r.journal = p.journal;
    // Year 0 means unknown and becomes empty text.
    r.year = p.year ? QString::number(p.year) : QString();
    r.url = pubmedPageUrl(p.pmid);
    r.notes = p.why;
    return r;
}

int locateReference(const std::vector<EvidenceReference> &current, const std::vector<EvidenceReference> &seen, int index)
{
    // The index counts in seen, not current, and -1 means not found.
    if (index < 0 || index >= int(seen.size()))
        return -1;
    QStringList ids, keys, seenKeys;
    for (const EvidenceReference &r : current) {
        ids << idKey(r);
        keys << contentKey(r);
    }
    for (const EvidenceReference &r : seen)
        seenKeys << contentKey(r);
    const EvidenceReference &was = seen[size_t(index)];
    return store::locateItem(ids, keys, idKey(was), index, contentKey(was), seenKeys);
}

} // namespace bc::evidence
