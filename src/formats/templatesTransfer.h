// The Templates page's work: the bundle of the whole library or of one card, built in the format the
// page saves, and the import of the files the user picked. Besides template bundles and catalogue
// files the import unpacks a program's contributions file ("bramblecrest.contributions"): its procedure
// items go through the template engine, its other items (surgeons, custom sections, notes sections)
// through the copy importer the caller hands in.
#pragma once

#include "db/records.h"
#include "formats/templateImport.h"

#include <QHash>
#include <QList>
#include <functional>
#include <qcoro/qcorotask.h>

namespace bc::formats {

inline constexpr char kContributionsFormat[] = "bramblecrest.contributions";

// The ISO time of ms (UTC, with milliseconds), as the bundles carry it.
QString bundleTime(qint64 ms);

// Every procedure of the list in order, with every surgeon's card, pictures and documents and no video
// references, as {version "1.0", app "Bramblecrest", exported_at, procedures}.
QCoro::Task<TemplateBundle> buildAllTemplates(QList<db::Procedure> procedures, QList<db::Subspecialty> specialties,
                                              QHash<QString, QString> surgeonNames, qint64 nowMs, TemplatePorts ports);
// One procedure for one surgeon, with exported_surgeon set to the surgeon's name.
QCoro::Task<TemplateBundle> buildOneTemplate(db::Procedure procedure, QList<db::Subspecialty> specialties,
                                             db::Surgeon surgeon, qint64 nowMs, TemplatePorts ports);

// Saves the bundle as saveTemplateFile does (the same dialog, name and filters, the same errors), with
// the text written out and put on disk on a worker thread, so that a large library never stalls the
// window. False when the user cancelled; throws bc::Error "Could not save file: <reason>".
QCoro::Task<bool> saveTemplateFileOffThread(TemplateBundle bundle, QString suggestedName);

// "<n> template" / "<n> templates".
QString templatesText(int n);

// Whether a parsed document is a contributions file.
bool isContributionsFile(const Json &document);

// Imports one non-procedure item of a contributions file (a copy bundle); throws bc::Error.
using CopyBundleImporter = std::function<QCoro::Task<void>(Json bundle)>;

// Imports the picked files one after the other, each read and parsed off the GUI thread (one parsed
// file held at a time), after the pick's total size is checked (checkTemplateFilesTotal throws before
// any file is read). A file that cannot be read adds its reason to the errors and the next goes on;
// a document that is neither a bundle, a catalogue nor a contributions file adds "Skipped: not a
// template backup or procedure catalog file". A contributions item that fails adds
// "\"<label>\": <reason>" (the counts are the procedures'). Without importCopy the non-procedure
// items are skipped with "\"<label>\": this kind of item cannot be imported here.".
QCoro::Task<ImportResult> importTransferFiles(QStringList paths, ImportOptions options, TemplatePorts ports,
                                              CopyBundleImporter importCopy = {});

} // namespace bc::formats
