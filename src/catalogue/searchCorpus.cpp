#include "catalogue/searchCorpus.h"

#include "core/error.h"
#include "core/log.h"
#include "db/searchRepo.h"
#include "db/vault.h"
#include "store/dialogs.h"

#include <QCoreApplication>

namespace bc::catalogue {

using namespace bc::store;

namespace {

bool isInMemory(const QString &path) { return path.isEmpty() || path == QLatin1String(":memory:"); }

template <class T> std::vector<T> rowsOf(const List<T> &list)
{
    std::vector<T> out;
    out.reserve(list->size());
    for (const auto &e : *list)
        out.push_back(*e);
    return out;
}

template <class T> QSet<QString> idsOf(const List<T> &list)
{
    QSet<QString> ids;
    for (const auto &e : *list)
        ids.insert(e->id);
    return ids;
}

} // namespace

SearchCorpus::SearchCorpus(StoreServices &services, QObject *parent) : QObject(parent), s_(services)
{
    pool_.setMaxThreadCount(1);
    s_.search.searchLoaded = [this](const QString &query) { return searchNow(query); };
    s_.search.vaultChanged = [this] { reload(); };
    unsubscribe_ = s_.store.subscribe([this](const StoreState &n, const StoreState &p) { onStoreChange(n, p); });
    vault_ = vaultIdentity();
    if (db::isVaultOpen())
        reload();
}

SearchCorpus::~SearchCorpus()
{
    unsubscribe_();
    s_.search.searchLoaded = nullptr;
    s_.search.vaultChanged = nullptr;
    if (cancel_)
        *cancel_ = true;
    pool_.waitForDone();
}

QString SearchCorpus::vaultIdentity() const
{
    try {
        return QString::number(s_.epoch()) + QLatin1Char(':') + db::getActiveDb().path();
    } catch (...) {
        return {};
    }
}

std::shared_ptr<SearchIndex> SearchCorpus::readIndex(const std::function<bool()> &cancelled)
{
    std::optional<GlobalSearchCorpus> corpus = readSearchCorpus(cancelled);
    if (!corpus)
        return nullptr;
    return SearchIndex::build(*corpus);
}

void SearchCorpus::reload()
{
    const int generation = ++generation_;
    if (cancel_)
        *cancel_ = true;
    cancel_.reset();
    index_.reset();
    mediaStale_ = false;
    QString path;
    try {
        path = db::getActiveDb().path();
    } catch (...) {
        status_ = Status::Empty;
        return;
    }
    status_ = Status::Filling;
    if (isInMemory(path)) {
        // An in-memory vault has no file for a second connection; it is small (the demo) and read here.
        try {
            land(generation, readIndex(), {});
        } catch (...) {
            land(generation, nullptr, errorText(std::current_exception()));
        }
        return;
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancel_ = cancelled;
    pool_.start([this, cancelled, path, generation] {
        std::shared_ptr<SearchIndex> index;
        QString error;
        try {
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            index = readIndex([&] { return bool(*cancelled); });
        } catch (...) {
            error = errorText(std::current_exception());
        }
        if (*cancelled)
            return;
        // Queued to this object: dropped if the corpus is gone by then.
        QMetaObject::invokeMethod(
            this, [this, generation, index, error] { land(generation, index, error); }, Qt::QueuedConnection);
    });
}

void SearchCorpus::land(int generation, std::shared_ptr<SearchIndex> index, const QString &error)
{
    if (generation != generation_)
        return; // a newer reload runs
    cancel_.reset();
    if (!index) {
        status_ = Status::Failed;
        error_ = error.isEmpty() ? QStringLiteral("the search corpus could not be read") : error;
        log::warn("Bramblecrest", QStringLiteral("search corpus could not be read: ") + error_);
    } else {
        index_ = std::move(index);
        status_ = Status::Ready;
        error_.clear();
        // What changed in the store while the sweeps were read.
        const auto held = s_.snapshot();
        index_->setSections(sectionEvidenceOf(held->customSections), sectionVideoLinksOf(held->customSections));
        sections_ = held->customSections;
        procedures_ = held->procedures;
        surgeons_ = held->surgeons;
        applyOpenCard(*held, nullptr);
        if (mediaStale_)
            refreshMedia();
    }
    // A run waiting for the corpus is answered from the event loop, never from inside a store change.
    QMetaObject::invokeMethod(this, [this] { s_.search.corpusReady(); }, Qt::QueuedConnection);
}

std::shared_ptr<const GlobalSearchResults> SearchCorpus::searchNow(const QString &query)
{
    if (status_ == Status::Empty)
        reload();
    if (status_ == Status::Empty)
        throw Error(QStringLiteral("DB not initialized"));
    if (status_ == Status::Failed)
        throw Error(error_);
    if (status_ == Status::Filling)
        return nullptr;
    const auto held = s_.snapshot();
    GlobalSearchCorpus lists;
    lists.procedures = held->procedures;
    lists.subspecialties = held->subspecialties;
    lists.surgeons = held->surgeons;
    lists.customSections = held->customSections;
    lists.noteSections = held->noteSections;
    lists.notePages = held->notePages;
    return std::make_shared<const GlobalSearchResults>(index_->search(query, lists));
}

void SearchCorpus::waitForWorker()
{
    pool_.waitForDone();
    QCoreApplication::sendPostedEvents(this);
}

void SearchCorpus::onStoreChange(const StoreState &next, const StoreState &previous)
{
    const QString vault = vaultIdentity();
    if (vault != vault_) {
        vault_ = vault;
        reload();
        return;
    }
    if (next.media != previous.media) {
        if (status_ == Status::Ready)
            refreshMedia();
        else
            mediaStale_ = true;
    }
    if (status_ != Status::Ready)
        return;
    if (next.customSections != sections_) {
        sections_ = next.customSections;
        index_->setSections(sectionEvidenceOf(sections_), sectionVideoLinksOf(sections_));
    }
    if (next.procedures != procedures_) {
        index_->dropProcedures(idsOf(procedures_) - idsOf(next.procedures));
        procedures_ = next.procedures;
    }
    if (next.surgeons != surgeons_) {
        index_->dropSurgeons(idsOf(surgeons_) - idsOf(next.surgeons));
        surgeons_ = next.surgeons;
    }
    applyOpenCard(next, &previous);
}

void SearchCorpus::applyOpenCard(const StoreState &st, const StoreState *previous)
{
    // Only a card read in full: a slice whose read failed holds nothing to go by.
    if (!index_ || !st.contentKey || !st.loadedProcKey || !(*st.loadedProcKey == *st.contentKey))
        return;
    const bool same = previous && previous->contentKey == st.contentKey && previous->loadedProcKey == st.loadedProcKey;
    const QString &proc = st.contentKey->procId;
    if (st.sharedContent && (!same || st.sharedContent != previous->sharedContent)) {
        db::SharedContent shared = *st.sharedContent;
        shared.procedure_id = proc;
        index_->setShared(shared);
    }
    if (!st.contentKey->surgeonId)
        return;
    const QString &surgeon = *st.contentKey->surgeonId;
    if (!same || st.override != previous->override)
        index_->setCard(proc, surgeon, st.override ? std::optional(*st.override) : std::nullopt);
    if (!same || st.steps != previous->steps)
        index_->setSteps(proc, surgeon, rowsOf(st.steps));
    if (!same || st.implants != previous->implants)
        index_->setImplants(proc, surgeon, rowsOf(st.implants));
    if (!same || st.instruments != previous->instruments)
        index_->setInstruments(proc, surgeon, rowsOf(st.instruments));
}

void SearchCorpus::refreshMedia()
{
    mediaStale_ = false;
    QString path;
    try {
        path = db::getActiveDb().path();
    } catch (...) {
        return;
    }
    const int generation = generation_;
    if (isInMemory(path)) {
        try {
            index_->setMedia(db::getAllMediaForSearch());
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("search corpus media could not be read: ") +
                                          errorText(std::current_exception()));
        }
        return;
    }
    pool_.start([this, path, generation] {
        QList<db::MediaItem> media;
        QString error;
        try {
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            media = db::getAllMediaForSearch();
        } catch (...) {
            error = errorText(std::current_exception());
        }
        QMetaObject::invokeMethod(
            this,
            [this, generation, media, error] {
                if (generation != generation_ || !index_)
                    return;
                if (!error.isEmpty())
                    log::warn("Bramblecrest", QStringLiteral("search corpus media could not be read: ") + error);
                else
                    index_->setMedia(media);
            },
            Qt::QueuedConnection);
    });
}

} // namespace bc::catalogue
