/*
 * Binds the copy actions, the template engine and the contributions export to the running store by
 * filling structs of callbacks. Most of the callbacks read the services when they are called, so
 * one set of ports follows the open scope through a switch. templatePorts is the base;
 * storeCopyPorts hands it out through a factory, and storeContributionsExportPorts takes those
 * copy ports so that exports and copies build their bundles with the same code. The callbacks hold
 * references or raw pointers to the services, client, media actions and lifecycle, so these must
 * outlive the ports.
 */
#include "workspaces/copyPorts.h"

#include "core/error.h"
#include "db/catalogueRepo.h"
#include "db/notesRepo.h"
#include "db/sectionRepo.h"
#include "db/vault.h"
#include "core/requiredHooks.h"
#include "media/mediaStorage.h"
#include "media/mediaUpload.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "store/startup.h"
#include "sync/cloudClient.h"
#include "sync/restQuery.h"
#include "workspaces/contributionsExport.h"
#include "workspaces/workspaceActions.h"
#include "workspaces/workspacesState.h"

#include <QJsonArray>

namespace bc::workspaces {

// Failures do not leave the returned function as exceptions; they come back in page.error. The
// function object must stay alive until its task is done, because the coroutine reaches client
// through it.
std::function<QCoro::Task<formats::PeekPage>(formats::PeekQuery query)> cloudPeekPage(sync::CloudClient &client)
{
    return [&client](formats::PeekQuery q) -> QCoro::Task<formats::PeekPage> {
        formats::PeekPage page;
        try {
            sync::RestQuery query(q.table);
            query.select(QStringLiteral("*"));
            for (const auto &[column, value] : q.equals)
                query.eq(column, value);
            // A fixed order by id keeps the offset and limit windows from overlapping between one
            // page request and the next.
            query.order(QStringLiteral("id")).offset(int(q.offset)).limit(int(q.limit));
            sync::RestOptions opts;
            // Asks the server to count the matching rows beyond this page as well; the total comes
            // back with the content range read below.
            opts.prefer << QStringLiteral("count=exact");
            QCoro::Task<sync::CloudResponse> asking = client.rest("GET", query, {}, opts);
            const sync::CloudResponse r = co_await asking;
            for (const QJsonValue &row : r.json().toArray())
                if (row.isObject())
                    page.rows << row.toObject();
            // A negative total means the answer carried none, and page.count then stays as it was.
            if (const qint64 total = r.contentRangeTotal(); total >= 0)
                page.count = total;
        } catch (...) {
            // An error without text would look like a page that was read, so a fixed text stands
            // in for an empty one.
            page.error = bc::errorText(std::current_exception());
            if (page.error.isEmpty())
                page.error = QStringLiteral("peek failed");
        }
        co_return page;
    };
}

namespace {

// A free coroutine with by-value parameters: scope, id and ports live in its own frame, so they
// last after the lambda in cloudSpecialtyPeek has returned.
QCoro::Task<std::optional<QStringList>> peekSpecialtyProcedures(bool signedIn, formats::PeekScope scope, QString specialtyId,
                                                                formats::TemplatePorts ports)
{
    // Signed out answers an empty list, a definite "none", and sends no request.
    if (!signedIn)
        co_return QStringList();
    QCoro::Task<std::optional<QStringList>> reading = formats::cloudPeekSpecialtyProcedures(scope, specialtyId, ports);
    co_return co_await reading;
}

} // namespace

store::SpecialtyCloudPeek cloudSpecialtyPeek(store::StoreServices &services, sync::CloudClient &client)
{
    return [&services, &client](QString specialtyId) {
        // The scope is taken once per look-up, so a vault switch during the request does not
        // change which table is asked.
        const auto held = services.snapshot();
        formats::TemplatePorts ports;
        ports.peekPage = cloudPeekPage(client);
        return peekSpecialtyProcedures(services.userId().has_value(),
                                       {held->activeScope, held->activeWorkspaceId.value_or(QString())},
                                       std::move(specialtyId), std::move(ports));
    };
}

TemplateReach TemplateReach::cloud(sync::CloudClient &client, std::function<QCoro::Task<void>(QString userId)> pushFullBackfill)
{
    // A missing backfill is caught here, when the reach is made, and not at the end of some later
    // import.
    QStringList missing;
    checkHook(missing, pushFullBackfill, "pushFullBackfill");
    requireHooks("TemplateReach", missing);
    return {Mode::Cloud, &client, std::move(pushFullBackfill)};
}

formats::TemplatePorts templatePorts(store::StoreServices &services, media::SettingsMediaActions &media,
                                     store::AppLifecycle *lifecycle, const TemplateReach &reach)
{
    // The lambdas below copy this pointer; capturing the services by pointer keeps them valid
    // after this function has returned.
    store::StoreServices *s = &services;
    formats::TemplatePorts p;
    p.userId = [s] { return s->userId(); };
    p.enqueue = [s](const QString &entity, const QString &op, const QJsonObject &payload) {
        s->ports.outbox->enqueue(entity, op, payload);
    };
    p.updateMediaMeta = [m = &media](qint64 id, const QJsonObject &changes) { m->updateMediaMeta(id, changes); };
    p.scope = [s] {
        const auto held = s->snapshot();
        return formats::PeekScope{held->activeScope, held->activeWorkspaceId.value_or(QString())};
    };
    if (lifecycle)
        p.reloadAfterSync = [lifecycle] { lifecycle->reloadAfterSync(); };
    // On the device alone the cloud members stay empty. Code using the ports tests them before
    // calling; readPhoto, for example, opens the local file itself when readMediaAsBase64 is
    // empty.
    if (reach.mode == TemplateReach::Mode::Device)
        return p;
    p.readMediaAsBase64 = [](db::MediaItem row) { return media::readMediaAsBase64(std::move(row)); };
    p.uploadMediaBytes = [m = &media](formats::MediaUploadJob job) -> QCoro::Task<bool> {
        media::MediaUploadRequest r;
        r.filePath = job.localPath;
        r.fileName = job.fileName;
        r.procId = job.procedureId;
        r.context = job.context;
        r.userId = job.userId;
        r.updateMediaMeta = [m](qint64 id, QJsonObject fields) { m->updateMediaMeta(id, fields); };
        QCoro::Task<bool> uploading = media::uploadMediaBytes(job.mediaId, r);
        co_return co_await uploading;
    };
    // copyStorageObject answers a failure text, so a value here means it failed. The engine's port
    // reports failure by throwing, hence the translation.
    p.copyStorageObject = [](QString from, QString to) -> QCoro::Task<void> {
        QCoro::Task<std::optional<QString>> copying = media::copyStorageObject(from, to);
        if (const std::optional<QString> failure = co_await copying)
            throw bc::Error(*failure);
    };
    // The convention is the reverse of copyStorageObject: here an empty optional is the failure
    // and a value is success.
    p.uploadToStorage = [](QString key, QByteArray bytes, QString type) -> QCoro::Task<void> {
        QCoro::Task<std::optional<QString>> uploading = media::uploadToStorage(key, bytes, type);
        if (!co_await uploading)
            throw bc::Error(QStringLiteral("upload failed"));
    };
    if (reach.client)
        p.peekPage = cloudPeekPage(*reach.client);
    p.pushFullBackfill = reach.pushFullBackfill;
    // Runs last, after the cloud members have been filled in, so the check sees the finished set.
    requireHooks("TemplatePorts", p.missingCloud());
    return p;
}

CopyPorts storeCopyPorts(store::StoreServices &services, store::AppLifecycle &lifecycle, media::SettingsMediaActions &media,
                         WorkspaceActions &actions, TemplateReach reach)
{
    // The scope and its switch are the contributions export's.
    const ContributionsPorts scope = storeContributionsPorts(services, lifecycle);
    CopyPorts p;
    p.currentScope = scope.currentScope;
    p.switchScope = scope.switchScope;
    p.readOnly = [&services] { return services.state().scopeReadOnly; };
    // A factory and not a finished set: each call builds new template ports. reach is copied into
    // the lambda, so the caller's object may go.
    p.templates = [&services, &media, &lifecycle, reach] { return templatePorts(services, media, &lifecycle, reach); };
    p.logActivity = [&actions](const ActivityInput &entry) { actions.logWorkspaceActivity(entry); };
    // The account of these ports, read now: the peeks may run on a worker thread.
    const QString user = services.userId().value_or(QString());
    // Signed out, user is the empty string captured above. A copy port set made before a sign-in
    // keeps the old account for its peeks.
    p.peekVault = [user](const CopyTarget &t, const QString &name) { return db::peekVault({t.kind, t.workspaceId, user}, name); };
    p.peekProcedureNames = [user](const CopyTarget &t) { return db::peekVaultProcedureNames({t.kind, t.workspaceId, user}); };
    return p;
}

ContributionsPorts storeContributionsExportPorts(store::StoreServices &services, store::AppLifecycle &lifecycle,
                                                 WorkspaceActions &actions, CopyPorts copy)
{
    ContributionsPorts p = storeContributionsPorts(services, lifecycle);
    // Without an account the list is empty, not an error. The reading order of the activity is
    // kept.
    p.publishedEntities = [&services, &actions](QString workspaceId) -> QCoro::Task<std::vector<PublishedEntry>> {
        std::vector<PublishedEntry> out;
        const store::OptText userId = services.userId();
        if (!userId)
            co_return out;
        QCoro::Task<QList<PublishedEntity>> reading = actions.api().myPublishedEntities(workspaceId, *userId);
        for (const PublishedEntity &e : co_await reading)
            out.push_back({e.entity, e.entityId, e.label, e.at});
        co_return out;
    };
    // The existence check comes first because buildProcedureCopy throws for an unknown id, while
    // the export expects none for an entity that has since been deleted. No surgeon selection is
    // passed, so each card with data goes along, media included.
    p.builders.insert(QStringLiteral("procedure"), [copy](QString id) -> QCoro::Task<std::optional<BuiltCopy>> {
        if (!db::getProcedureById(id))
            co_return std::nullopt;
        QCoro::Task<ProcedureCopy> building = buildProcedureCopy(id, std::nullopt, true, copy);
        const ProcedureCopy built = co_await building;
        co_return BuiltCopy{formats::toJson(built.bundle), built.procName};
    });
    // Looks the id up first for the same reason as the procedure builder. No destination list is
    // given, so no preference is left out for lacking its procedure elsewhere.
    p.builders.insert(QStringLiteral("surgeon"), [copy](QString id) -> QCoro::Task<std::optional<BuiltCopy>> {
        bool known = false;
        for (const db::Surgeon &s : db::getSurgeons())
            known = known || s.id == id;
        if (!known)
            co_return std::nullopt;
        QCoro::Task<EntityCopy> building = buildSurgeonCopy(id, std::nullopt, copy);
        const EntityCopy built = co_await building;
        co_return BuiltCopy{built.bundle, built.label};
    });
    // An id that is no longer in the open vault answers none; failures inside the builder still
    // throw.
    p.builders.insert(QStringLiteral("customSection"), [copy](QString id) -> QCoro::Task<std::optional<BuiltCopy>> {
        bool known = false;
        for (const db::CustomSection &s : db::getCustomSections())
            known = known || s.id == id;
        if (!known)
            co_return std::nullopt;
        QCoro::Task<EntityCopy> building = buildCustomSectionCopy(id, copy);
        const EntityCopy built = co_await building;
        co_return BuiltCopy{built.bundle, built.label};
    });
    p.builders.insert(QStringLiteral("noteSection"), [copy](QString id) -> QCoro::Task<std::optional<BuiltCopy>> {
        bool known = false;
        for (const db::NoteSection &s : db::getNoteSections())
            known = known || s.id == id;
        if (!known)
            co_return std::nullopt;
        QCoro::Task<EntityCopy> building = buildNoteSectionCopy(id, copy);
        const EntityCopy built = co_await building;
        co_return BuiltCopy{built.bundle, built.label};
    });
    return p;
}

// From a program the only way is back to the personal vault; programs are not offered to each
// other. With no active program the personal vault gets an empty list.
QList<CopyTarget> copyTargets(const store::StoreState &state)
{
    QList<CopyTarget> out;
    if (state.activeScope == QLatin1String("workspace")) {
        out.append({QStringLiteral("personal"), QString(), QStringLiteral("My Vault"), QStringLiteral("My Vault")});
        return out;
    }
    for (const auto &w : *store::sliceOf<WorkspacesState>(state)->workspaces)
        if (w->status == QLatin1String("active"))
            out.append({QStringLiteral("workspace"), w->id, w->name, w->name});
    return out;
}

} // namespace bc::workspaces
