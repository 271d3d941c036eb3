/*
 * Gathers what the user published into a program and writes it to one bundle file. The list of
 * published entries is read first; then the application switches into the program's scope, each
 * entry is built again from the vault there, and the application switches back before a result or
 * an error leaves. The ports supply these steps, so the export itself knows neither the store nor
 * the dialogs. At the outer end a hook starts the run as a detached coroutine, lets one run at a
 * time and shows the outcome as a notice or a message.
 */
#include "workspaces/contributionsExport.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/requiredHooks.h"
#include "shell/filePickers.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/startup.h"
#include "workspaces/workspacesState.h"

#include <QRegularExpression>
#include <qcoro/qcorotimer.h>
#include <coroutine>
#include <memory>

namespace bc::workspaces {

namespace {

const char *const kTag = "Bramblecrest";

// An absent workspace id compares as an empty string.
bool inProgram(const store::ScopeRequest &scope, const QString &workspaceId)
{
    return scope.kind == QLatin1String("workspace") && scope.workspaceId.value_or(QString()) == workspaceId;
}

// Builds one entry from the open vault: by its recorded id, else by its kind and label. None: missing.
QCoro::Task<std::optional<ContributionItem>> buildItem(PublishedEntry entry, const ContributionsPorts &ports)
{
    // An entity without a builder yields an empty function, and the entry then counts as missing
    // rather than failing.
    const auto builder = ports.builders.value(entry.entity);
    if (!builder)
        co_return std::nullopt;
    QCoro::Task<std::optional<BuiltCopy>> building = builder(entry.entityId);
    std::optional<BuiltCopy> built = co_await building;
    if (!built && !entry.label.trimmed().isEmpty()) {
        // A section published into a program gets a new id there; its name is what the activity kept.
        if (const store::OptText id = ports.findByLabel(entry.entity, entry.label); id && *id != entry.entityId) {
            // Reached only when the label leads to another id; trying the recorded one again would
            // fail the same way.
            QCoro::Task<std::optional<BuiltCopy>> again = builder(*id);
            built = co_await again;
        }
    }
    if (!built)
        co_return std::nullopt;
    // The built copy's label wins, so an item renamed since carries its present name; the recorded
    // label stands in when that is absent or empty.
    const QString label = built->label && !built->label->isEmpty() ? *built->label : entry.label;
    co_return ContributionItem{entry.entity, label, entry.publishedAt, std::move(built->bundle)};
}

} // namespace

QStringList ContributionsPorts::missingRequired() const
{
    QStringList missing;
    checkHook(missing, userId, "userId");
    checkHook(missing, publishedEntities, "publishedEntities");
    checkHook(missing, currentScope, "currentScope");
    checkHook(missing, switchScope, "switchScope");
    if (builders.isEmpty())
        missing << QStringLiteral("builders");
    checkHook(missing, findByLabel, "findByLabel");
    return missing;
}

QCoro::Task<ContributionsResult> exportMyContributions(QString workspaceId, ContributionsPorts ports)
{
    // Checked before anything is read or switched, so an incomplete set of ports cannot strand the
    // application in another scope.
    requireHooks("ContributionsPorts", ports.missingRequired());
    if (!ports.userId())
        throw bc::Error(QStringLiteral("Sign in first."));
    ContributionsResult out;
    QCoro::Task<std::vector<PublishedEntry>> reading = ports.publishedEntities(workspaceId);
    out.items = co_await reading;
    // With nothing published the scope is never left.
    if (out.items.empty())
        co_return out;

    // Must be taken before the switch; afterwards currentScope() names the program.
    const store::ScopeRequest origin = ports.currentScope();
    store::ScopeRequest into;
    into.kind = QStringLiteral("workspace");
    into.workspaceId = workspaceId;
    into.silent = true;
    // Only read from: no change feed, no pull, and card writes refused until the way back.
    into.transient = true;
    bool opened = false;
    try {
        QCoro::Task<void> switching = ports.switchScope(into);
        co_await switching;
        // That the switch returned does not prove it worked: switchWith drops the answer it gets.
        // The scope is therefore read back, and a refused switch leaves opened false.
        opened = inProgram(ports.currentScope(), workspaceId);
    } catch (...) {
        bc::logCaught(QStringLiteral("[Bramblecrest] could not open the program for the export"));
    }
    if (opened) {
        for (const PublishedEntry &entry : out.items) {
            // Each item is one vault read; the window is painted between them.
            QCoro::Task<> breathing = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await breathing;
            // Caught per entry, so one that throws does not end the export. Once the program is
            // open, each entry ends up either in bundles or in missing: 5 entries with 1 deleted
            // and 1 failing give 3 and 2.
            try {
                QCoro::Task<std::optional<ContributionItem>> building = buildItem(entry, ports);
                std::optional<ContributionItem> item = co_await building;
                if (item)
                    out.bundles.push_back(std::move(*item));
                else
                    ++out.missing;
            } catch (...) {
                ++out.missing;
                log::warn(kTag, QStringLiteral("export skipped %1 %2: %3")
                                    .arg(entry.entity, entry.entityId, bc::errorText(std::current_exception())));
            }
        }
    }
    // Back where the export started, whatever happened in the program.
    store::ScopeRequest back = origin;
    // The way back is an ordinary, lasting scope again, so the read-only mark of the visit must
    // not go with it. This also runs when the program did not open, since the attempt may have
    // changed the scope before it failed.
    back.silent = true;
    back.transient = false;
    // A failed return is only logged; the entries already read are still delivered.
    try {
        QCoro::Task<void> returning = ports.switchScope(back);
        co_await returning;
    } catch (...) {
        log::warn(kTag, QStringLiteral("could not return to origin vault: %1")
                            .arg(bc::errorText(std::current_exception())));
    }
    // Thrown only now, after the way back, so the error does not skip the return.
    if (!opened)
        throw bc::Error(QStringLiteral("Could not open that program — nothing was exported."));
    out.exported = int(out.bundles.size());
    co_return out;
}

// Each run of other characters becomes one underscore, and those at the ends are cut: "Hip & Knee
// (A)" turns into "Hip_Knee_A_" and then "Hip_Knee_A". The date is the UTC day, which can differ
// from the local one.
QString contributionsFileName(const QString &programName, const QDateTime &at)
{
    static const QRegularExpression others(QStringLiteral("[^A-Za-z0-9_-]+"));
    QString base = programName;
    base.replace(others, QStringLiteral("_"));
    while (base.startsWith(u'_'))
        base.remove(0, 1);
    while (base.endsWith(u'_'))
        base.chop(1);
    // A name written wholly in another script, or an empty one, has nothing left at this point.
    if (base.isEmpty())
        base = QStringLiteral("program");
    return QStringLiteral("%1_my_contributions_%2.bcbundle").arg(base, at.toUTC().date().toString(Qt::ISODate));
}

// Writes the entries that could be built, in the order they were read. Missing ones leave no trace
// in the file; their number is told to the user by contributionsNotice.
QByteArray contributionsText(const ContributionsResult &result, const QString &workspaceId, const QString &workspaceName,
                             const QDateTime &exportedAt)
{
    formats::Json doc = formats::Json::object();
    doc.insert(QStringLiteral("format"), "bramblecrest.contributions");
    doc.insert(QStringLiteral("version"), 1);
    doc.insert(QStringLiteral("exportedAt"), exportedAt.toUTC().toString(Qt::ISODateWithMs));
    formats::Json ws = formats::Json::object();
    ws.insert(QStringLiteral("id"), workspaceId);
    ws.insert(QStringLiteral("name"), workspaceName);
    doc.insert(QStringLiteral("workspace"), std::move(ws));
    formats::Json items = formats::Json::array();
    for (const ContributionItem &i : result.bundles) {
        formats::Json item = formats::Json::object();
        item.insert(QStringLiteral("entity"), i.entity);
        item.insert(QStringLiteral("label"), i.label);
        item.insert(QStringLiteral("publishedAt"), i.publishedAt);
        item.insert(QStringLiteral("bundle"), i.bundle);
        items.append(std::move(item));
    }
    doc.insert(QStringLiteral("items"), std::move(items));
    return formats::writeJson(doc);
}

QString contributionsNotice(int exported, int missing)
{
    // For 3 and 1 the text begins "Exported 3 items — 1 could not be read"; the closing bracket
    // travels with "it)" or "them)", and the full stop follows in the return line.
    QString t = QStringLiteral("Exported %1 %2").arg(exported).arg(exported == 1 ? QStringLiteral("item") : QStringLiteral("items"));
    if (missing > 0)
        t += QStringLiteral(" — %1 could not be read (deleted since you published %2")
                 .arg(missing)
                 .arg(missing == 1 ? QStringLiteral("it)") : QStringLiteral("them)"));
    return t + QStringLiteral(". Import it from Templates in your own vault.");
}

QCoro::Task<store::OptText> exportContributionsFile(QString workspaceId, QString workspaceName, ContributionsPorts ports,
                                                    SaveContributions save)
{
    QCoro::Task<ContributionsResult> exporting = exportMyContributions(workspaceId, std::move(ports));
    const ContributionsResult result = co_await exporting;
    // Covers both cases, nothing published and nothing that could be built, so an empty file is
    // never offered for saving.
    if (result.exported == 0)
        throw bc::Error(kNothingToExport);
    // One moment serves both the file name and the document, so the two cannot disagree around
    // midnight.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(bc::clock().nowMs(), Qt::UTC);
    // When save reports false there is no notice and no error; the caller gets none.
    if (!save(contributionsFileName(workspaceName, now), contributionsText(result, workspaceId, workspaceName, now)))
        co_return std::nullopt;
    co_return contributionsNotice(result.exported, result.missing);
}

SaveContributions saveContributionsWithDialog()
{
    return [](const QString &suggestedName, const QByteArray &text) {
        shell::SaveFileOptions o;
        o.suggestedName = suggestedName;
        // The document is held as UTF-8 bytes, while the file picker's options take text.
        o.text = QString::fromUtf8(text);
        o.extensions = {QStringLiteral("bcbundle"), QStringLiteral("json")};
        return shell::saveFileAs(o);
    };
}

namespace {

// Awaits a start-up call that reports through a callback. The switch may answer at once (the
// coroutine then goes on without suspending) or later, from the event loop (it is resumed then).
struct SwitchAwaiter {
    store::AppLifecycle &lifecycle;
    store::ScopeRequest request;
    // Never ready beforehand: the switch is only started in await_suspend.
    bool await_ready() const noexcept { return false; }
    // Returning false lets the coroutine go on at once, returning true leaves it suspended until
    // the callback resumes it. The callback has to come once: a second one after the suspension
    // would resume a coroutine that has already moved on.
    bool await_suspend(std::coroutine_handle<> h)
    {
        enum { Running, AnsweredAtOnce, Suspended };
        // Shared with the callback, which may run long after this function has returned.
        auto stage = std::make_shared<int>(Running);
        // Nothing of this frame is touched once the switch answered: the coroutine may be gone by then.
        store::AppLifecycle &life = lifecycle;
        const store::ScopeRequest r = request;
        life.setActiveScope(r, [stage, h](const store::OptText &) {
            // Resuming while setActiveScope is still running could finish the coroutine and
            // destroy its frame under this function, so an early answer is only noted and handled
            // below.
            if (*stage == Suspended)
                h.resume();
            else
                *stage = AnsweredAtOnce;
        });
        if (*stage == AnsweredAtOnce)
            return false;
        *stage = Suspended;
        return true;
    }
    // The switch's answer is not passed on; whoever awaits it has to look at the scope afterwards.
    void await_resume() const noexcept {}
};

QCoro::Task<void> switchWith(store::AppLifecycle &lifecycle, store::ScopeRequest request)
{
    SwitchAwaiter switching{lifecycle, std::move(request)};
    co_await switching;
}

} // namespace

namespace {

// The arguments are taken by value, because the run outlasts the call that started it; services is
// a reference and must outlive the run.
QCoro::Task<void> runExportHook(store::StoreServices &services, QString workspaceId, QString name,
                                ContributionsPorts ports, SaveContributions save, std::shared_ptr<bool> running)
{
    try {
        QCoro::Task<store::OptText> exporting =
            exportContributionsFile(workspaceId, name, std::move(ports), std::move(save));
        // None means the file was not saved, and then nothing is shown.
        const store::OptText notice = co_await exporting;
        if (notice)
            services.nav.setUploadNotice(*notice);
    } catch (...) {
        // Nobody awaits this task, so an error that got out would reach no one; it is shown here.
        // Either way the code goes on to clear running, without which the hook would stay blocked.
        store::messageDialog(bc::errorText(std::current_exception()), QStringLiteral("Export my contributions"));
    }
    *running = false;
}

} // namespace

std::function<void(const QString &workspaceId)> contributionsExportHook(store::StoreServices &services,
                                                                        std::function<ContributionsPorts()> ports,
                                                                        SaveContributions save)
{
    // ports is a factory: it is called here once, so a missing port shows when the hook is set up
    // and not at the first export, and again for each run.
    requireHooks("ContributionsPorts", ports().missingRequired());
    // Shared by copies of the hook and the coroutine under way; a call made while it is set is
    // ignored.
    auto running = std::make_shared<bool>(false);
    return [&services, ports = std::move(ports), save = std::move(save), running](const QString &workspaceId) {
        if (*running)
            return;
        // Stays empty when the id is not among the workspaces; the file name then uses "program".
        QString name;
        for (const auto &w : *store::sliceOf<WorkspacesState>(services.state())->workspaces)
            if (w->id == workspaceId)
                name = w->name;
        *running = true;
        // A QCoro task starts running when it is called and goes on after its Task object is
        // destroyed, so dropping it here does not stop the export.
        QCoro::Task<void> task = runExportHook(services, workspaceId, name, ports(), save, running);
        Q_UNUSED(task);
    };
}

// Compares trimmed names without regard to case, so " hip set" finds "Hip Set". Among rows of the
// same name the first in the list wins.
store::OptText idByName(const store::StoreState &s, const QString &entity, const QString &label)
{
    const QString wanted = label.trimmed();
    const auto find = [&wanted](const auto &list) -> store::OptText {
        for (const auto &row : *list)
            if (row->name.trimmed().compare(wanted, Qt::CaseInsensitive) == 0)
                return row->id;
        return std::nullopt;
    };
    // Without this, a blank label would match a row whose name is blank.
    if (wanted.isEmpty())
        return std::nullopt;
    if (entity == QLatin1String("procedure"))
        return find(s.procedures);
    if (entity == QLatin1String("surgeon"))
        return find(s.surgeons);
    if (entity == QLatin1String("customSection"))
        return find(s.customSections);
    if (entity == QLatin1String("noteSection"))
        return find(s.noteSections);
    return std::nullopt;
}

// Fills the ports that the store and the life cycle can answer. publishedEntities and builders
// stay empty, and the caller has to set them, or missingRequired() reports them. Both references
// are captured, so they must outlive the ports.
ContributionsPorts storeContributionsPorts(store::StoreServices &services, store::AppLifecycle &lifecycle)
{
    ContributionsPorts p;
    p.userId = [&services] { return services.userId(); };
    p.currentScope = [&services] {
        const store::StoreState &s = services.state();
        store::ScopeRequest r;
        r.kind = s.activeScope;
        // Only a workspace scope carries an id and a name; for other kinds the id stays unset, and
        // the way back needs the kind alone.
        if (s.activeScope == QLatin1String("workspace")) {
            r.workspaceId = s.activeWorkspaceId;
            r.name = s.activeWorkspaceName;
        }
        return r;
    };
    p.switchScope = [&lifecycle](store::ScopeRequest request) { return switchWith(lifecycle, std::move(request)); };
    p.findByLabel = [&services](const QString &entity, const QString &label) {
        return idByName(services.state(), entity, label);
    };
    return p;
}

} // namespace bc::workspaces
