/*
 * Builds the strings under which the store files vaults, card reads, write chains, pending pushes,
 * outbox entries and removal marks. The builders only join their arguments: they keep no state and
 * escape nothing, so ids that contain a separator could make two keys meet. The forms that take a
 * StoreState unpack its active scope and workspace and pass them to the text forms, so both give
 * the same result.
 */
#include "store/keys.h"

namespace bc::store::keys {

QString vaultTag(const QString &activeScope, const OptText &workspaceId)
{
    // A workspace scope with a missing or empty id falls back to the personal tag. Id "w7" gives
    // "stars_ws_w7", an empty id gives "stars".
    if (activeScope == QLatin1String("workspace") && workspaceId && !workspaceId->isEmpty())
        return QStringLiteral("stars_ws_") + *workspaceId;
    return QStringLiteral("stars");
}

QString vaultTag(const StoreState &s) { return vaultTag(s.activeScope, s.activeWorkspaceId); }

QString scopedKey(const QString &key, const QString &activeScope, const OptText &workspaceId)
{
    // The same test as in vaultTag: change both together, or preferences would follow another
    // vault than the tag names.
    if (activeScope == QLatin1String("workspace") && workspaceId && !workspaceId->isEmpty())
        return key + QStringLiteral("_ws_") + *workspaceId;
    return key;
}

QString scopedKey(const StoreState &s, const QString &key)
{
    return scopedKey(key, s.activeScope, s.activeWorkspaceId);
}

QString cardReadKey(const QString &vault, const QString &procId, const OptText &surgeonId)
{
    return vault + u'|' + procId + u'|' + surgeonId.value_or(QString());
}

QString sliceKey(const QString &vault, const QString &procId, const OptText &surgeonId, CardSlice slice)
{
    // Dropping the surgeon gives the shared slice one key per procedure, whichever surgeon is
    // passed.
    const QString surgeon = slice == CardSlice::Shared ? QString() : surgeonId.value_or(QString());
    return vault + u'|' + procId + u'|' + surgeon + u'|' + sliceName(slice);
}

QString overrideChainKey(const QString &vault, const QString &procId, const QString &surgeonId)
{
    return vault + QStringLiteral("|o|") + procId + u'|' + surgeonId;
}

QString sharedChainKey(const QString &vault, const QString &procId) { return vault + QStringLiteral("|s|") + procId; }

QString dirtyKey(const QString &vault, const OptText &userId, const QString &procId, const OptText &surgeonId)
{
    return vault + u'|' + userId.value_or(QString()) + u'|' + procId + u'|' + surgeonId.value_or(QString());
}

QString sharedPushKey(const QString &procId) { return QStringLiteral("shared_") + procId; }
QString overridePushKey(const QString &procId, const QString &surgeonId)
{
    return QStringLiteral("override_") + procId + u'_' + surgeonId;
}
QString implantsPushKey(const QString &procId, const QString &surgeonId)
{
    return QStringLiteral("implants_") + procId + u'_' + surgeonId;
}
QString customSectionPushKey(const QString &sectionId) { return QStringLiteral("custom_section_") + sectionId; }

QString sharedOutboxKey(const QString &procId) { return QStringLiteral("procedure_shared:push:") + procId; }
QString overrideOutboxKey(const QString &procId, const QString &surgeonId)
{
    return QStringLiteral("procedure_overrides:push:") + procId + QStringLiteral("__") + surgeonId;
}
QString implantsOutboxKey(const QString &procId, const QString &surgeonId)
{
    // Must spell the same key as outboxKeyOf in listActions.cpp does for implants, since the
    // debounced push is scheduled under this one and queued under that one.
    return QStringLiteral("implants:push:") + procId + QStringLiteral("__") + surgeonId;
}

QString removedProcMark(const QString &vault, const QString &procId) { return QStringLiteral("p:") + vault + u'|' + procId; }
QString removedSurgeonMark(const QString &vault, const QString &surgeonId)
{
    return QStringLiteral("s:") + vault + u'|' + surgeonId;
}

} // namespace bc::store::keys
