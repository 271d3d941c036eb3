// Key builders of the store: the vault tag that names the open vault, per-vault device preference
// keys, card read and slice keys, write-chain, dirty, debounced-push and outbox keys. Every key the
// store's machinery uses is built here, so two modules never spell one differently.
#pragma once

#include "store/state.h"

#include <QString>

namespace bc::store::keys {

// Device preference names that belong to a vault (passed through scopedKey).
inline constexpr const char *kLastProc = "bramble_last_proc";
inline constexpr const char *kLastSurgeon = "bramble_last_surgeon";
inline constexpr const char *kFavorites = "bramblecrest_favorites";
inline constexpr const char *kActiveScope = "bramble_active_scope";

// Debounced pushes that are not card groups.
inline constexpr const char *kPushLastProc = "pref_last_proc";
inline constexpr const char *kPushLastSurgeon = "pref_last_surgeon";
inline constexpr const char *kPushFavorites = "pref_favorites";

// "stars" in the personal scope, "stars_ws_<workspaceId>" in a workspace.
QString vaultTag(const QString &activeScope, const OptText &workspaceId);
QString vaultTag(const StoreState &s);

// The key itself in the personal scope, "<key>_ws_<workspaceId>" in a workspace.
QString scopedKey(const QString &key, const QString &activeScope, const OptText &workspaceId);
QString scopedKey(const StoreState &s, const QString &key);

// "<vault>|<procId>|<surgeonId or empty>"
QString cardReadKey(const QString &vault, const QString &procId, const OptText &surgeonId);
// "<vault>|<procId>|<surgeonId>|<slice>", the surgeon part empty for the shared slice.
QString sliceKey(const QString &vault, const QString &procId, const OptText &surgeonId, CardSlice slice);

// Write chains: "<vault>|o|<procId>|<surgeonId>" and "<vault>|s|<procId>".
QString overrideChainKey(const QString &vault, const QString &procId, const QString &surgeonId);
QString sharedChainKey(const QString &vault, const QString &procId);

// "<vault>|<userId or empty>|<procId>|<surgeonId or empty>"
QString dirtyKey(const QString &vault, const OptText &userId, const QString &procId, const OptText &surgeonId);

// Debounced push keys of card groups and custom sections.
QString sharedPushKey(const QString &procId);                              // shared_<procId>
QString overridePushKey(const QString &procId, const QString &surgeonId);  // override_<procId>_<surgeonId>
QString implantsPushKey(const QString &procId, const QString &surgeonId);  // implants_<procId>_<surgeonId>
QString customSectionPushKey(const QString &sectionId);                    // custom_section_<id>

// Outbox keys of card groups (the key part of an outbox dedupe key).
QString sharedOutboxKey(const QString &procId);                             // procedure_shared:push:<procId>
QString overrideOutboxKey(const QString &procId, const QString &surgeonId); // procedure_overrides:push:<p>__<s>
QString implantsOutboxKey(const QString &procId, const QString &surgeonId); // implants:push:<p>__<s>

// Removed-elsewhere marks: "p:<vault>|<procId>" and "s:<vault>|<surgeonId>".
QString removedProcMark(const QString &vault, const QString &procId);
QString removedSurgeonMark(const QString &vault, const QString &surgeonId);

} // namespace bc::store::keys
