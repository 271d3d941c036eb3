// Single-card template files: one surgeon's card of one procedure (or the procedure's own pictures
// alone), with every picture and document attached to it, written to a JSON file of its own kind and
// applied to a card the user chooses in this or another vault.
#pragma once

#include "formats/bundle.h"
#include "formats/templateImport.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace bc::formats {

inline const QString kNotProcedureTemplate = QStringLiteral("This file is not a procedure template export.");

// The file: {version 2, type "procedure_template", procedure_id, procedure_name, surgeon_id,
// surgeon_name, exported_at, data {steps, override, instruments, implants, media}}.
struct ProcedureTemplateFile {
    int version = 2;
    QString procedure_id;
    QString procedure_name;
    OptText surgeon_id;
    OptText surgeon_name;
    QString exported_at;
    Json steps = Json::array();
    Json override_ = Json::object();
    Json instruments = Json::array();
    Json implants = Json::array();
    std::vector<TemplateMedia> media;
};

Json toJson(const ProcedureTemplateFile &file);
// Reads a parsed document: one of another kind (type not "procedure_template", or no data) throws
// kNotProcedureTemplate; a field of the wrong type, a file over the size limit or a name that could
// reach outside its folder throws naming it.
ProcedureTemplateFile readProcedureTemplate(const Json &document, const BundleLimits &limits = {});

// "Bramblecrest_Template_<procedure>_<surgeon>_<YYYY-MM-DD>.json" (no surgeon part without one);
// every character outside a-z, A-Z and 0-9 becomes "_"; "template" for a missing procedure name.
QString procedureTemplateFileName(const QString &procedureName, const OptText &surgeonName, qint64 ms);

struct CollectedMedia {
    std::vector<TemplateMedia> media;
    int videosSkipped = 0;
};
// The procedure's own pictures and documents and, with a surgeon, that surgeon's: each with its
// bytes, plan layer, document annotations and its sort order, size, caption and section. Videos are
// counted, not carried; a row whose bytes cannot be read (or are over the size limit) is left out.
QCoro::Task<CollectedMedia> collectTemplateMedia(QString procedureId, OptText surgeonId, TemplatePorts ports);

struct TemplateExport {
    ProcedureTemplateFile file;
    int videosSkipped = 0;
};
// The card read out of the open vault (an empty card without a surgeon).
QCoro::Task<TemplateExport> buildProcedureTemplateFile(QString procedureId, QString procedureName, OptText surgeonId,
                                                       OptText surgeonName, TemplatePorts ports);
// Asks where to save (the default name, filter "JSON") and writes the file on a worker; false when
// the user cancelled. Throws bc::Error with the reason.
QCoro::Task<bool> saveProcedureTemplateFile(ProcedureTemplateFile file);
// Asks for the file to import; the empty text when the user cancelled.
QString openProcedureTemplateFile();

struct RestoredMedia {
    int restored = 0;
    int skipped = 0;
    int uploadsFailed = 0;
    QHash<qint64, qint64> idMap; // export key -> media id here
};
// Stores the entries the procedure does not hold yet (by file name and context) as new media of the
// chosen card, restores their overlays and markup, and uploads them when someone is signed in (three
// at a time, each failure tried once more). An entry already attached maps to the row that is there.
QCoro::Task<RestoredMedia> restoreTemplateMedia(std::vector<TemplateMedia> media, QString procedureId, QString surgeonId,
                                                TemplatePorts ports);
// Number of jobs still failed after one retry pass.
QCoro::Task<int> uploadTemplateQueue(QList<MediaUploadJob> jobs, TemplatePorts ports);

// The override with a "custom_<id>" position pointed at the imported picture of that export key, or
// cleared when that picture is not in the map; any other override as it is.
QJsonObject remapCustomPosition(QJsonObject override_, const QHash<qint64, qint64> &idMap);

// Whether an implant of the file is on the card already: name, size and detail each equal, ignoring
// case and surrounding blanks.
bool sameImplant(const db::Implant &a, const db::Implant &b);

struct TemplateImportOutcome {
    int steps = 0;       // the file's counts
    int instruments = 0;
    int implants = 0;
    int restored = 0;
    int skipped = 0;
    int uploadsFailed = 0;
    bool preferencesApplied = false;
};
// Applies the file to the chosen card: media, then the override (replacing every card field), the
// steps (replacing the card's), the instruments and implants (added when not on the card), each
// queued for the cloud when someone is signed in. A failure stops it with its message; what was
// written before stays.
QCoro::Task<TemplateImportOutcome> importProcedureTemplate(ProcedureTemplateFile file, QString procedureId,
                                                           QString surgeonId, TemplatePorts ports);

// The dialog's lines.
QString templateExportedText(int files, int videosSkipped);
QString templateCountsText(const ProcedureTemplateFile &file);
QString templateImportedText(const TemplateImportOutcome &outcome);

} // namespace bc::formats
