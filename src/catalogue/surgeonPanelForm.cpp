/*
 * Holds the specialty choice as one primary and a list of secondaries, read from a surgeon's
 * record and flattened again for writing. Each change keeps the primary out of the secondaries.
 */
#include "catalogue/surgeonPanelForm.h"

namespace bc::catalogue {

// Empty ids and repeats are dropped: primary a with links a, b, b gives the secondaries b.
SurgeonPanelSpecialties SurgeonPanelSpecialties::of(const db::Surgeon &surgeon)
{
    SurgeonPanelSpecialties out;
    out.primary = surgeon.primary_specialty_id.value_or(QString());
    for (const QString &id : surgeon.subspecialty_ids)
        if (!id.isEmpty() && id != out.primary && !out.secondaries.contains(id))
            out.secondaries << id;
    return out;
}

// The members are public, so the primary is filtered out again here.
QStringList SurgeonPanelSpecialties::written() const
{
    QStringList out;
    if (!primary.isEmpty())
        out << primary;
    for (const QString &id : secondaries)
        if (id != primary)
            out << id;
    return out;
}

// The former primary is not kept as a secondary: with primary a and secondaries b, c, choosing b
// leaves b and c.
void SurgeonPanelSpecialties::choosePrimary(const QString &id)
{
    primary = id;
    secondaries.removeAll(id);
}

void SurgeonPanelSpecialties::setSecondary(const QString &id, bool on)
{
    if (id.isEmpty() || id == primary)
        return;
    if (on && !secondaries.contains(id))
        secondaries << id;
    else if (!on)
        secondaries.removeAll(id);
}

QString SurgeonPanelSpecialties::hint() const
{
    return primary.isEmpty() && secondaries.isEmpty()
               ? QStringLiteral("No specialties selected — surgeon appears for all procedures.")
               : QStringLiteral("Surgeon appears only for selected specialties.");
}

} // namespace bc::catalogue
