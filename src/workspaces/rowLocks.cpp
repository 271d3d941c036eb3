/*
 * Names the lock field of each row in the open card's lists and finds which other member holds it.
 * rowHolders walks a list, rowLockField checks the index and picks the prefix, and rowIdentity
 * supplies the last part. All of it works from the store state passed in and writes nothing back.
 */
#include "workspaces/rowLocks.h"

namespace bc::workspaces {

namespace {

int rowCount(const store::StoreState &s, LockedList list)
{
    switch (list) {
    case LockedList::Steps:
        return int(s.steps->size());
    case LockedList::Instruments:
        return int(s.instruments->size());
    case LockedList::Implants:
        return int(s.implants->size());
    }
    return 0;
}

} // namespace

QString rowIdentity(const store::OptText &cloudId, qint64 localId, int index)
{
    // An empty cloud id counts as none. Without one, local id 42 gives "42", and local id 0 at
    // index 3 gives "3".
    if (cloudId && !cloudId->isEmpty())
        return *cloudId;
    return QString::number(localId ? localId : qint64(index));
}

QString stepLockField(const db::ProcedureStep &step, int index)
{
    return QStringLiteral("step:") + rowIdentity(step.cloud_id, step.id, index);
}

QString rowLockField(const store::StoreState &s, LockedList list, int index)
{
    // This must come before the indexing below: a negative or outdated index yields an empty field
    // instead of an out-of-range access.
    if (index < 0 || index >= rowCount(s, list))
        return {};
    const QString surgeon = s.activeSurgeonId.value_or(QString());
    switch (list) {
    case LockedList::Steps:
        return stepLockField(*(*s.steps)[size_t(index)], index);
    case LockedList::Instruments: {
        const db::CardInstrument &ins = *(*s.instruments)[size_t(index)];
        return surgeon + QStringLiteral(":instrument:") + rowIdentity(ins.cloud_id, ins.id, index);
    }
    case LockedList::Implants: {
        const db::Implant &imp = *(*s.implants)[size_t(index)];
        return surgeon + QStringLiteral(":implant:") + rowIdentity(imp.cloud_id, imp.id, index);
    }
    }
    return {};
}

std::vector<std::optional<LockHolder>> rowHolders(const store::StoreState &s, LockedList list, qint64 now)
{
    const int count = rowCount(s, list);
    std::vector<std::optional<LockHolder>> out(static_cast<size_t>(count));
    const QString procId = s.selectedProcId.value_or(QString());
    // The result still has one empty entry per row here, so it can be indexed by row in either
    // case.
    if (s.activeScope != QLatin1String("workspace") || procId.isEmpty())
        return out;
    for (int i = 0; i < count; ++i)
        out[size_t(i)] = fieldHolder(s, QStringLiteral("procedure"), procId, rowLockField(s, list, i), now);
    return out;
}

} // namespace bc::workspaces
