#include "store/services.h"

#include "core/clock.h"
#include "store/derived.h"
#include "store/dialogs.h"
#include "store/keys.h"
#include "store/outboxPort.h"

#include <QSet>

namespace bc::store {

StoreServices::StoreServices(StorePorts p, StoreState initial) : store(std::move(initial)), ports(std::move(p))
{
    if (!ports.schedulePush)
        ports.schedulePush = [this](const QString &key, std::function<void()> push) { pushes.schedule(key, std::move(push)); };
    if (!ports.enqueueOutbox)
        ports.enqueueOutbox = enqueueInVault;
    if (!ports.cardIo.getSharedContent)
        ports.cardIo = vaultCardIo();
}

qint64 StoreServices::now() { return bc::clock().nowMs(); }

OptText StoreServices::userId() const
{
    const auto &u = store.get().authUser;
    return u && !u->id.isEmpty() ? OptText(u->id) : std::nullopt;
}

// ---- Navigation ---------------------------------------------------------------------------------

void NavigationActions::setUploadNotice(const QString &message)
{
    s_.store.set([&](StoreState &st) { st.uploadNotice = makeRec(UploadNotice{message, StoreServices::now()}); });
}

void NavigationActions::setMode(const QString &mode)
{
    s_.store.set([&](StoreState &st) {
        st.mode = mode;
        if (!st.checkedSteps->isEmpty())
            st.checkedSteps = emptyRec<QSet<int>>();
    });
}

void NavigationActions::setViewedSurgeon(const OptText &id)
{
    s_.store.set([&](StoreState &st) { st.viewedSurgeonId = id; });
}

void NavigationActions::setTab(const QString &tab)
{
    s_.store.set([&](StoreState &st) { st.activeTab = tab; });
}

void NavigationActions::setSurgeonViewProc(const OptText &id)
{
    s_.store.set([&](StoreState &st) { st.surgeonViewProcId = id; });
}

void NavigationActions::setSidebarSearch(const QString &text)
{
    s_.store.set([&](StoreState &st) { st.sidebarSearch = text; });
}

void NavigationActions::setMobileNavOpen(bool open)
{
    s_.store.set([&](StoreState &st) { st.mobileNavOpen = open; });
}

void NavigationActions::setActiveNav(const QString &nav)
{
    s_.store.set([&](StoreState &st) {
        st.activeNav = nav;
        st.mobileNavOpen = false;
    });
}

void NavigationActions::toggleSpecialty(const QString &id)
{
    s_.store.set([&](StoreState &st) {
        auto next = *st.openSpecialties;
        next.insert(id, !next.value(id, false));
        st.openSpecialties = makeRec(std::move(next));
    });
}

void NavigationActions::setSelectedEvidenceProc(const OptText &id)
{
    s_.store.set([&](StoreState &st) {
        st.selectedEvidenceProcId = id;
        st.selectedEvidenceCustomSectionId.reset();
    });
}

void NavigationActions::setSelectedVideoProc(const OptText &id)
{
    s_.store.set([&](StoreState &st) {
        st.selectedVideoProcId = id;
        st.selectedVideoCustomSectionId.reset();
    });
}

void NavigationActions::setSelectedEvidenceCustomSection(const OptText &id)
{
    s_.store.set([&](StoreState &st) {
        st.selectedEvidenceCustomSectionId = id;
        st.selectedEvidenceProcId.reset();
    });
}

void NavigationActions::setSelectedVideoCustomSection(const OptText &id)
{
    s_.store.set([&](StoreState &st) {
        st.selectedVideoCustomSectionId = id;
        st.selectedVideoProcId.reset();
    });
}

void NavigationActions::requestAddProcedure()
{
    s_.store.set([&](StoreState &st) {
        st.activeNav = QStringLiteral("procedures");
        st.addProcedureRequested = StoreServices::now();
    });
}

void NavigationActions::clearAddProcedureRequest()
{
    s_.store.set([](StoreState &st) { st.addProcedureRequested = 0; });
}

void NavigationActions::clearAddSurgeonRequest()
{
    s_.store.set([](StoreState &st) { st.addSurgeonRequested = 0; });
}

void NavigationActions::openSurgeonPanel(const QString &surgeonId)
{
    s_.store.set([&](StoreState &st) {
        st.showSurgeonPanel = true;
        st.editingSurgeonId = surgeonId;
    });
}

void NavigationActions::closeSurgeonPanel()
{
    s_.store.set([](StoreState &st) {
        st.showSurgeonPanel = false;
        st.editingSurgeonId.reset();
    });
}

void NavigationActions::openAIPanel()
{
    s_.store.set([](StoreState &st) { st.aiPanelOpen = true; });
}

void NavigationActions::closeAIPanel()
{
    s_.store.set([](StoreState &st) { st.aiPanelOpen = false; });
}

void NavigationActions::clearAIMessages()
{
    s_.store.set([](StoreState &st) {
        if (!st.aiMessages->empty())
            st.aiMessages = emptyList<AiMessage>();
    });
}

void NavigationActions::setTemplateImportResult(std::shared_ptr<const TemplateImportResult> result)
{
    s_.store.set([&](StoreState &st) { st.templateImportResult = std::move(result); });
}

// ---- Favourites -----------------------------------------------------------------------------------

void NavigationActions::loadFavorites()
{
    const StoreState &st = s_.state();
    const QString key = keys::scopedKey(st, QString::fromLatin1(keys::kFavorites));
    const OptText raw = s_.ports.readAccountPref ? s_.ports.readAccountPref(key, s_.userId()) : std::nullopt;
    auto list = makeList(parseFavorites(raw.value_or(QString()), *st.procedures, *st.surgeons));
    s_.store.set([&](StoreState &next) {
        // An unchanged list keeps its identity, so nothing that reads it redraws.
        if (list->size() == next.favorites->size() &&
            std::equal(list->begin(), list->end(), next.favorites->begin(),
                       [](const auto &a, const auto &b) { return *a == *b; }))
            return;
        next.favorites = list;
    });
}

void NavigationActions::toggleFavorite(const QString &procId, const OptText &surgeonId)
{
    const auto list = toggledFavorites(s_.state().favorites, FavoriteRef{procId, surgeonId});
    s_.store.set([&](StoreState &st) { st.favorites = list; });
    _persistFavorites(list);
}

bool NavigationActions::isFavorite(const QString &procId, const OptText &surgeonId) const
{
    return containsFavorite(s_.state().favorites, FavoriteRef{procId, surgeonId});
}

void NavigationActions::_persistFavorites(const List<FavoriteRef> &list)
{
    const StoreState &st = s_.state();
    const QString key = keys::scopedKey(st, QString::fromLatin1(keys::kFavorites));
    const QString value = favoritesToJson(*list);
    const OptText uid = s_.userId();
    if (s_.ports.writeAccountPref)
        s_.ports.writeAccountPref(key, value, uid);
    // Only the personal vault's favourites follow the account to its other devices.
    if (st.activeScope != QLatin1String("personal") || !uid || !s_.ports.schedulePush)
        return;
    auto enqueue = s_.ports.enqueueOutbox;
    s_.ports.schedulePush(QString::fromLatin1(keys::kPushFavorites), [enqueue, uid, value]() {
        if (enqueue)
            enqueue(QStringLiteral("preferences"), QStringLiteral("push"),
                    QJsonObject{{QStringLiteral("userId"), *uid},
                                {QStringLiteral("key"), QString::fromLatin1(keys::kFavorites)},
                                {QStringLiteral("value"), value}});
    });
}

// ---- Undo -----------------------------------------------------------------------------------------

UndoScopeMatcher UndoActions::_undoScopeMatcher() const
{
    static const QSet<QString> offCard = {QStringLiteral("settings"), QStringLiteral("surgeons"),
                                          QStringLiteral("evidence"), QStringLiteral("videos"),
                                          QStringLiteral("files"),    QStringLiteral("notes"),
                                          QStringLiteral("links")};
    const StoreState &st = s_.state();
    QSet<QString> accepted{globalScope()};
    if (st.selectedProcId && !offCard.contains(st.activeNav)) {
        accepted.insert(procScope(*st.selectedProcId));
        if (st.activeSurgeonId)
            accepted.insert(cardScope(*st.selectedProcId, *st.activeSurgeonId));
    }
    return [accepted](const UndoScope &scope) { return accepted.contains(scope); };
}

void UndoActions::undo() { run(false); }
void UndoActions::redo() { run(true); }

void UndoActions::run(bool isRedo)
{
    // One undo or redo at a time, in the order asked for.
    if (running_) {
        queued_.push_back(isRedo);
        return;
    }
    running_ = true;
    for (;;) {
        UndoNotice notice;
        try {
            const auto matcher = _undoScopeMatcher();
            const auto entry = isRedo ? s_.history.redoTop(matcher) : s_.history.undoTop(matcher);
            if (entry) {
                notice.message = (isRedo ? QStringLiteral("Redone: ") : QStringLiteral("Undone: ")) + entry->label;
                notice.action = isRedo ? QStringLiteral("undo") : QStringLiteral("redo");
            } else {
                notice.message = isRedo ? QStringLiteral("Nothing to redo here") : QStringLiteral("Nothing to undo here");
            }
        } catch (...) {
            notice.message = (isRedo ? QStringLiteral("Could not redo: ") : QStringLiteral("Could not undo: ")) +
                             errorText(std::current_exception());
            notice.error = true;
        }
        notice.at = StoreServices::now();
        s_.store.set([&](StoreState &st) { st.undoNotice = makeRec(notice); });
        if (queued_.empty())
            break;
        isRedo = queued_.front();
        queued_.pop_front();
    }
    running_ = false;
}

void UndoActions::_announceUndoable(const QString &message)
{
    s_.store.set([&](StoreState &st) {
        st.undoNotice = makeRec(UndoNotice{message, QStringLiteral("undo"), false, StoreServices::now()});
    });
}

} // namespace bc::store
