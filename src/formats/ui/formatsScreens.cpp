/*
 * Connects the file dialogs to the shell's registry and supplies the work behind the two JSON
 * dialogs. A registered opener builds its modal on the top-level window of the context. The
 * profile and template modals also receive ports: closures that look names up in a store snapshot,
 * ask templatePorts for the engine's ports when the user starts the work, and return a coroutine.
 * An empty optional from a port means that no file was written or chosen, while failures travel as
 * exceptions. Both imports refresh what is on display even when the import itself failed, and pass
 * the failure on afterwards.
 */
#include "formats/ui/formatsScreens.h"

#include "formats/ui/cardExportModal.h"
#include "formats/ui/printChecklistModal.h"
#include "formats/ui/procedureTemplateModal.h"
#include "formats/ui/surgeonProfilesModal.h"
#include "core/error.h"
#include "formats/userFiles.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

#include <QWidget>

namespace bc::formats {

namespace {

// An empty maker yields default ports, because calling an empty std::function would throw.
TemplatePorts portsOf(const std::function<TemplatePorts()> &make) { return make ? make() : TemplatePorts{}; }

// Builds one entry at a time, so the file keeps the order of surgeons. The parameters are taken by
// value because the coroutine can outlive its caller's variables.
QCoro::Task<std::optional<ProfileExportOutcome>> exportProfilesOf(QList<db::Surgeon> surgeons, TemplatePorts ports)
{
    QList<SurgeonProfileEntry> entries;
    int withPhoto = 0;
    for (const db::Surgeon &s : surgeons) {
        QCoro::Task<SurgeonProfileEntry> reading = surgeonProfileEntry(s, ports);
        entries << co_await reading;
        // Adds one per entry that came back with a photo: three surgeons of whom two have one end
        // as {3, 2}.
        withPhoto += entries.last().photo_data ? 1 : 0;
    }
    QCoro::Task<bool> writing = writeSurgeonProfilesFile(entries);
    // False from the writer becomes an empty result, while an exception passes through to the
    // caller.
    if (!co_await writing)
        co_return std::nullopt;
    co_return ProfileExportOutcome{int(entries.size()), withPhoto};
}

QCoro::Task<std::optional<ProfileImportResult>> importProfilesInto(TemplatePorts ports)
{
    const QString path = readSurgeonProfilesFile();
    if (path.isEmpty())
        co_return std::nullopt;
    // Reading stays outside the try below: a file that cannot be read has changed nothing, so its
    // exception leaves without a reload.
    QCoro::Task<Json> reading = readChosenJson(path);
    const Json document = co_await reading;
    std::optional<ProfileImportResult> result;
    // The exception is parked here instead of leaving at once, so that the reload still runs
    // before the caller hears of it.
    std::exception_ptr failure;
    try {
        QCoro::Task<ProfileImportResult> importing = importSurgeonProfiles(document, ports);
        result = co_await importing;
    } catch (...) {
        failure = std::current_exception();
    }
    // The lists show what the vault holds, also after an import that stopped part way.
    try {
        // A failing reload is only logged. Letting it out would hide the import's own error or
        // report a finished import as failed.
        if (ports.reloadAfterSync)
            ports.reloadAfterSync();
    } catch (...) {
        bc::logCaught(QStringLiteral("Surgeon import: the lists were not re-read"));
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<std::optional<TemplateExportOutcome>> exportTemplateOf(QString procId, QString procName, OptText surgeonId,
                                                                   OptText surgeonName, TemplatePorts ports)
{
    QCoro::Task<TemplateExport> building = buildProcedureTemplateFile(procId, procName, surgeonId, surgeonName, ports);
    TemplateExport built = co_await building;
    // Counted before the save, because the file is moved away on the next line.
    const int files = int(built.file.media.size());
    QCoro::Task<bool> saving = saveProcedureTemplateFile(std::move(built.file));
    if (!co_await saving)
        co_return std::nullopt;
    co_return TemplateExportOutcome{files, built.videosSkipped};
}

QCoro::Task<std::optional<ProcedureTemplateFile>> openTemplateFile()
{
    const QString path = openProcedureTemplateFile();
    if (path.isEmpty())
        co_return std::nullopt;
    QCoro::Task<Json> reading = readChosenJson(path);
    const Json document = co_await reading;
    co_return readProcedureTemplate(document);
}

// Holds services as a pointer across the await, so the store services must outlive a running
// import.
QCoro::Task<TemplateImportOutcome> importTemplateInto(store::StoreServices *services, ProcedureTemplateFile file, QString procId,
                                                      QString surgeonId, TemplatePorts ports)
{
    std::optional<TemplateImportOutcome> outcome;
    std::exception_ptr failure;
    try {
        QCoro::Task<TemplateImportOutcome> importing = importProcedureTemplate(std::move(file), procId, surgeonId, ports);
        outcome = co_await importing;
    } catch (...) {
        failure = std::current_exception();
    }
    // The open card and the stars show what the vault holds now, also after a stop part way.
    const auto held = services->snapshot();
    // Compares against the selection as it is after the import. A user who has opened another card
    // in the meantime keeps it undisturbed.
    if (held->selectedProcId == procId && held->activeSurgeonId == surgeonId)
        services->card.loadProcedureData(procId, surgeonId);
    // Runs whichever card is open, since the imported procedure can be listed elsewhere.
    services->fill.refreshStarsFor({procId});
    if (failure)
        std::rethrow_exception(failure);
    // The outcome is set here, because the only way past the try without one leaves a failure,
    // which was thrown above.
    co_return *outcome;
}

} // namespace

// The closures keep a reference to services, which must therefore outlive the ports and the dialog
// that holds them.
SurgeonProfilesPorts programProfilePorts(store::StoreServices &services, std::function<TemplatePorts()> templatePorts)
{
    SurgeonProfilesPorts p;
    p.exportProfiles = [&services, templatePorts](QStringList ids) {
        QList<db::Surgeon> chosen;
        const auto held = services.snapshot();
        // The ids drive the outer loop, so the export follows their order. An id that matches no
        // surgeon adds nothing.
        for (const QString &id : ids)
            for (const auto &s : *held->surgeons)
                if (s->id == id)
                    chosen << *s;
        return exportProfilesOf(chosen, portsOf(templatePorts));
    };
    p.importProfiles = [templatePorts] { return importProfilesInto(portsOf(templatePorts)); };
    return p;
}

ProcedureTemplatePorts programTemplatePorts(store::StoreServices &services, std::function<TemplatePorts()> templatePorts)
{
    ProcedureTemplatePorts p;
    p.exportTemplate = [&services, templatePorts](QString procId, OptText surgeonId) {
        const auto held = services.snapshot();
        QString procName;
        for (const auto &r : *held->procedures)
            if (r->id == procId)
                procName = r->name;
        // Stays unset both without a surgeon and when the id is not in the snapshot; procName is
        // empty in the matching case.
        OptText surgeonName;
        if (surgeonId)
            for (const auto &s : *held->surgeons)
                if (s->id == *surgeonId)
                    surgeonName = s->name;
        return exportTemplateOf(procId, procName, surgeonId, surgeonName, portsOf(templatePorts));
    };
    p.openTemplate = [] { return openTemplateFile(); };
    p.importTemplate = [&services, templatePorts](ProcedureTemplateFile file, QString procId, QString surgeonId) {
        return importTemplateInto(&services, std::move(file), procId, surgeonId, portsOf(templatePorts));
    };
    return p;
}

void registerScreens(shell::ScreenRegistry &screens, std::function<TemplatePorts()> templatePorts)
{
    screens.addDialog(QString::fromLatin1(shell::dialogIds::cardExport),
                      [](const shell::ScreenContext &c, const shell::DialogRequest &request) {
                          // Without a window there is nothing to cover, and the request is
                          // dropped.
                          if (!c.window)
                              return;
                          new CardExportModal(c.window->window(), c.services.store, programCardExportDeps(), request.procId,
                                              request.surgeonId);
                      });
    screens.addDialog(QString::fromLatin1(shell::dialogIds::print),
                      [](const shell::ScreenContext &c, const shell::DialogRequest &request) {
                          if (!c.window)
                              return;
                          // The top-level window, so that the dialog covers all of it even when
                          // the context holds a nested widget.
                          QWidget *window = c.window->window();
                          new PrintChecklistModal(window, c.services.store, programChecklistDeps(window), request.procId,
                                                  request.surgeonId);
                      });
    using Profiles = SurgeonProfilesModal::Mode;
    using Templates = ProcedureTemplateModal::Mode;
    // The outer call fixes the mode and returns the opener. Both layers copy templatePorts because
    // the registry calls the opener after registerScreens has returned.
    auto profiles = [templatePorts](Profiles mode) {
        return [templatePorts, mode](const shell::ScreenContext &c, const shell::DialogRequest &) {
            if (c.window)
                new SurgeonProfilesModal(c.window->window(), c.services.store, programProfilePorts(c.services, templatePorts), mode);
        };
    };
    // Same scheme as profiles, but the request's procedure and surgeon go along as the starting
    // choice.
    auto templates = [templatePorts](Templates mode) {
        return [templatePorts, mode](const shell::ScreenContext &c, const shell::DialogRequest &request) {
            if (c.window)
                new ProcedureTemplateModal(c.window->window(), c.services.store, programTemplatePorts(c.services, templatePorts), mode,
                                           request.procId, request.surgeonId);
        };
    };
    screens.addDialog(QString::fromLatin1(shell::dialogIds::surgeonProfilesExport), profiles(Profiles::ExportConfirm));
    screens.addDialog(QString::fromLatin1(shell::dialogIds::surgeonProfilesImport), profiles(Profiles::ImportConfirm));
    screens.addDialog(QString::fromLatin1(shell::dialogIds::procedureTemplateExport), templates(Templates::ExportSetup));
    screens.addDialog(QString::fromLatin1(shell::dialogIds::procedureTemplateImport), templates(Templates::ImportConfirm));
}

} // namespace bc::formats
