// The application state held by the one Store: every field with its initial value, and the small
// records that live in it. Lists and records are shared pointers to immutable values, so "changed"
// means "another pointer"; an action that changes a list builds a new one and never edits in place.
#pragma once

#include "db/records.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

namespace bc {
// Payloads owned by other subsystems; the store only holds them.
struct TemplateImportResult; // summary of the last template import
} // namespace bc

namespace bc::store {

template <class T> using Rec = std::shared_ptr<const T>;
template <class T> using List = std::shared_ptr<const std::vector<Rec<T>>>;
using OptText = std::optional<QString>;
using OptMs = std::optional<qint64>;

// The slices of state other subsystems define, one per type: set and read through store/slice.h. A
// change to one slice makes a new map, so the state's comparison sees it; a selector of one slice
// sees only that slice's pointer change.
struct SliceMap {
    std::shared_ptr<const std::map<std::type_index, std::shared_ptr<const void>>> items;
    bool operator==(const SliceMap &) const = default;
};

// One shared empty list per element type, so an empty list never needs a null check.
template <class T> const List<T> &emptyList()
{
    static const List<T> empty = std::make_shared<const std::vector<Rec<T>>>();
    return empty;
}

// One shared empty value per type, for the map and id-list fields.
template <class T> const Rec<T> &emptyRec()
{
    static const Rec<T> empty = std::make_shared<const T>();
    return empty;
}

template <class T> List<T> makeList(std::vector<Rec<T>> items)
{
    return std::make_shared<const std::vector<Rec<T>>>(std::move(items));
}

template <class T> Rec<T> makeRec(T value) { return std::make_shared<const T>(std::move(value)); }

// A re-read list that keeps the element objects of rows whose content did not change (matched by
// key, or by position without a key function), and returns the old list itself when nothing changed.
// Views that diff by element pointer then leave those rows, and any editor open in them, alone.
template <class T, class KeyFn = std::nullptr_t>
List<T> reuseUnchanged(const List<T> &old, std::vector<T> fresh, KeyFn key = nullptr)
{
    std::vector<Rec<T>> out;
    out.reserve(fresh.size());
    bool same = old && old->size() == fresh.size();
    if constexpr (std::is_same_v<KeyFn, std::nullptr_t>) {
        for (size_t i = 0; i < fresh.size(); ++i) {
            if (old && i < old->size() && *(*old)[i] == fresh[i])
                out.push_back((*old)[i]);
            else {
                same = false;
                out.push_back(makeRec(std::move(fresh[i])));
            }
        }
    } else {
        QHash<QString, Rec<T>> byKey;
        if (old)
            for (const auto &e : *old)
                byKey.insert(key(*e), e);
        for (size_t i = 0; i < fresh.size(); ++i) {
            auto it = byKey.constFind(key(fresh[i]));
            if (it != byKey.constEnd() && **it == fresh[i]) {
                out.push_back(*it);
                same = same && (*old)[i] == *it;
            } else {
                same = false;
                out.push_back(makeRec(std::move(fresh[i])));
            }
        }
    }
    return same ? old : makeList(std::move(out));
}

// ---- Records owned by the store -------------------------------------------------------------------

struct AuthUser {
    QString id; // account UUID
    QString email;
    QString name;
    QString role;
    bool operator==(const AuthUser &) const = default;
};

struct ProfileDraft {
    QString name;
    QString role;
    QString subspecialty;
    QString institution;
    bool consentOnFile = false;
    bool operator==(const ProfileDraft &) const = default;
};

struct UploadNotice {
    QString message;
    qint64 at = 0;
    bool operator==(const UploadNotice &) const = default;
};

struct UndoNotice {
    QString message;
    OptText action; // "undo" or "redo": the toast offers that button
    bool error = false;
    qint64 at = 0;
    bool operator==(const UndoNotice &) const = default;
};

struct FavoriteRef {
    QString procId;
    OptText surgeonId; // none: the procedure itself
    bool operator==(const FavoriteRef &) const = default;
};

struct SavedScope {
    QString kind; // "personal" or "workspace"
    OptText workspaceId;
    QString name;
    bool operator==(const SavedScope &) const = default;
};

// A card: one surgeon's card of one procedure (surgeon empty for the procedure's shared part).
struct CardKey {
    QString procId;
    OptText surgeonId;
    bool operator==(const CardKey &) const = default;
};

enum class CardSlice { Shared, Override, Steps, Instruments, Implants, Media };
inline constexpr CardSlice kCardSlices[] = {CardSlice::Shared,      CardSlice::Override, CardSlice::Steps,
                                             CardSlice::Instruments, CardSlice::Implants, CardSlice::Media};
QString sliceName(CardSlice s);
std::optional<CardSlice> sliceFromName(const QString &name);

struct CardReadFailure {
    QString key; // card read key
    std::vector<CardSlice> slices;
    std::optional<std::vector<CardSlice>> vanished;
    bool operator==(const CardReadFailure &) const = default;
};

struct TxaData {
    bool used = false;
    bool preDose = false;
    bool endDose = false;
    bool operator==(const TxaData &) const = default;
};

// Which cards hold content: procedures with shared content, and per procedure the surgeons with a card.
struct FillIndex {
    QSet<QString> shared;
    QHash<QString, QSet<QString>> bySurgeon;
    bool operator==(const FillIndex &) const = default;
};
// The one frozen empty index.
const Rec<FillIndex> &emptyFillIndex();

struct WorkspaceSummary {
    QString id;
    QString name;
    QString program_name;
    QString owner_id;
    QString role;
    QString status;
    QString joined_at;
    bool operator==(const WorkspaceSummary &) const = default;
};

struct WorkspaceMemberInfo {
    QString name;
    QString clinicalRole;
    bool operator==(const WorkspaceMemberInfo &) const = default;
};

struct EditingTarget {
    QString entity;
    QString entityId;
    OptText field;
    qint64 at = 0;
    bool operator==(const EditingTarget &) const = default;
};

struct PresenceEntry {
    QString userId;
    QString name;
    std::optional<EditingTarget> editing;
    qint64 at = 0;
    bool operator==(const PresenceEntry &) const = default;
};

// ---- The state ------------------------------------------------------------------------------------

struct StoreState {
    // Scope and account
    QString activeScope = QStringLiteral("personal");
    OptText activeWorkspaceId;
    QString activeWorkspaceName;
    bool scopeSwitching = false;
    bool scopeTransient = false;
    bool scopeReadOnly = false;
    qint64 readOnlyBlockedAt = 0;
    bool cloudSessionDead = false;
    bool isAuthenticated = false;
    Rec<AuthUser> authUser;
    // The profile's onboarded_at: absent (none) until a profile was read, then null (an empty inner
    // value) while not yet onboarded, else its text.
    std::optional<OptText> onboardedAt;
    bool needsProfile = false;
    Rec<ProfileDraft> profileDraft;
    bool needsFirstCase = false;
    bool isNewAccount = false;
    bool needsDemoChoice = false;
    QString syncStatus = QStringLiteral("idle"); // "idle", "syncing", "synced", "error"
    std::optional<int> syncProgress;
    int syncPendingCount = 0;
    bool cloudSyncEnabled = true; // the device switch, read when the store's services start
    bool realtimeLive = false;
    OptMs realtimeDownSince;
    OptMs lastSyncedAt;

    // Notices
    Rec<UploadNotice> uploadNotice;
    Rec<UndoNotice> undoNotice;

    // Navigation and the open card
    QString mode = QStringLiteral("study"); // "study" or "or"
    OptText selectedProcId = QStringLiteral("tka");
    OptText activeSurgeonId = QStringLiteral("dr_alpha");
    OptText viewedSurgeonId;
    QString activeTab = QStringLiteral("Overview");
    QString activeNav = QStringLiteral("procedures");
    bool mobileNavOpen = false;
    QString sidebarSearch;
    Rec<QHash<QString, bool>> openSpecialties = emptyRec<QHash<QString, bool>>();
    List<FavoriteRef> favorites = emptyList<FavoriteRef>();
    OptText selectedEvidenceProcId;
    OptText selectedVideoProcId;
    OptText selectedEvidenceCustomSectionId;
    OptText selectedVideoCustomSectionId;
    OptText surgeonViewProcId;
    qint64 addSurgeonRequested = 0;
    qint64 addProcedureRequested = 0;
    List<db::Subspecialty> subspecialties = emptyList<db::Subspecialty>();
    List<db::Procedure> procedures = emptyList<db::Procedure>();
    List<db::Surgeon> surgeons = emptyList<db::Surgeon>();
    List<db::CustomSection> customSections = emptyList<db::CustomSection>();
    List<db::NoteSection> noteSections = emptyList<db::NoteSection>();
    List<db::NotePage> notePages = emptyList<db::NotePage>();
    Rec<FillIndex> filledTemplates = emptyFillIndex();
    OptText filledTemplatesFor;
    std::optional<CardKey> loadedProcKey;
    std::optional<CardKey> contentKey;
    OptText _contentVault;
    Rec<CardReadFailure> _cardReadFailed;
    Rec<db::SharedContent> sharedContent;
    Rec<db::ProcedureOverride> override;
    List<db::ProcedureStep> steps = emptyList<db::ProcedureStep>();
    List<db::CardInstrument> instruments = emptyList<db::CardInstrument>();
    List<db::Implant> implants = emptyList<db::Implant>();
    bool isDirty = false;
    OptMs lastSaved;
    bool loading = false;
    bool procLoading = false;
    OptText dbError;
    OptText sessionId; // always none
    OptMs sessionStartedAt;
    Rec<QSet<int>> checkedSteps = emptyRec<QSet<int>>(); // ticked step indices
    TxaData txaData;
    bool showSurgeonPanel = false;
    OptText editingSurgeonId;

    // Settings and media
    List<db::MediaItem> media = emptyList<db::MediaItem>();
    Rec<std::vector<qint64>> annotatedImageIds = emptyRec<std::vector<qint64>>();
    Rec<std::vector<qint64>> planImageIds = emptyRec<std::vector<qint64>>();
    std::shared_ptr<const TemplateImportResult> templateImportResult;
    OptText selectedNoteSectionId;
    OptText selectedNotePageId;

    // Machinery flags
    bool _syncCallbackRegistered = false;
    bool _connectivityWatcherRegistered = false;
    bool _scopePullInFlight = false;

    // The state of subsystems that keep it in a header of their own (store/slice.h).
    SliceMap slices;

    // Identity comparison: shared pointers compare by address, values by value.
    bool operator==(const StoreState &) const = default;
};

} // namespace bc::store
