/*
 * Turns library records into template bundles, saves a bundle through the host's file dialog, and
 * imports picked files into the open vault. The coroutines take their arguments by value, so the
 * data stays alive in the coroutine frame while they are suspended. Parsing a picked file and
 * writing a saved one run on QtConcurrent workers, while the file dialog and the engine calls stay
 * outside them. An import splits a contributions file into procedures and other items and hands
 * any other document to the template engine whole, summing the counts of the engine runs into one
 * result.
 */
#include "formats/templatesTransfer.h"

#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "formats/templateFiles.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace bc::formats {

namespace {

const QString kNotABundle = QStringLiteral("Skipped: not a template backup or procedure catalog file");

// Adds one engine run's counts to the running total and appends its errors in order.
void addUp(ImportResult &into, const ImportResult &from)
{
    into.imported += from.imported;
    into.updated += from.updated;
    into.annotations += from.annotations;
    into.errors << from.errors;
    into.kept += from.kept;
    into.duplicates += from.duplicates;
    into.mediaSkipped += from.mediaSkipped;
    into.videosCopied += from.videosCopied;
    into.videosFailed += from.videosFailed;
    // mediaFailed stays unset until some run reports it, so "not reported" remains distinct from
    // 0. Unset followed by 2 gives 2, and a further 3 gives 5.
    if (from.mediaFailed)
        into.mediaFailed = into.mediaFailed.value_or(0) + *from.mediaFailed;
}

// One file read and parsed on a worker thread.
QCoro::Task<TemplateFileRead> readOffThread(QString path, BundleLimits limits)
{
    // The lambda holds its own copies of path and limits, so the worker shares no data with the
    // suspended coroutine.
    QFuture<TemplateFileRead> reading = QtConcurrent::run([path, limits] { return readTemplateFile(path, limits); });
    co_return co_await reading;
}

QCoro::Task<ImportResult> importDocuments(QList<Json> documents, ImportOptions options, TemplatePorts ports)
{
    QCoro::Task<ImportResult> importing = importTemplates(std::move(documents), std::move(options), std::move(ports));
    co_return co_await importing;
}

// The name an error line uses for a contributions item: its label, or its entity when the label is
// empty.
QString itemLabel(const Json &item)
{
    const QString label = item["label"].toText();
    return label.isEmpty() ? item["entity"].toText() : label;
}

} // namespace

QString bundleTime(qint64 ms) { return isoTimeUtc(ms); }

QCoro::Task<bool> saveTemplateFileOffThread(TemplateBundle bundle, QString suggestedName)
{
    // Both kinds of failure end up here: the text the worker returns and the message of an
    // exception caught below. An empty string means the save went well.
    QString failure;
    try {
        Host *host = Host::instance();
        if (!host)
            throw bc::Error(QStringLiteral("no file dialog available"));
        const QString path = host->saveFile(QStringLiteral("Save template"), suggestedName,
                                            {{QStringLiteral("Bramblecrest Template"), {QStringLiteral("brcr")}},
                                             {QStringLiteral("JSON"), {QStringLiteral("json")}}});
        // An empty path is a cancelled dialog, which is answered with false and not with an error.
        if (path.isEmpty())
            co_return false;
        // The text is made and written on a worker; the file appears whole or not at all.
        QFuture<QString> writing = QtConcurrent::run([bundle = std::move(bundle), path]() -> QString {
            const QByteArray text = bundleText(bundle);
            QSaveFile f(path);
            // The order matters: QSaveFile writes to a temporary file and only commit() puts it in
            // place of the target. A failed open or a short write returns before commit, so a file
            // already at that path keeps its old contents.
            if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
                return f.errorString().isEmpty() ? QStringLiteral("the file could not be written") : f.errorString();
            return QString();
        });
        failure = co_await writing;
        if (failure.isEmpty())
            co_return true;
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    log::warn("Bramblecrest", QStringLiteral("saveTemplateFile failed: %1").arg(failure));
    // Thrown outside the try block, so that the handler above does not catch it and add the prefix
    // a second time.
    throw bc::Error(QStringLiteral("Could not save file: %1").arg(failure));
}

QString templatesText(int n) { return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("template") : QStringLiteral("templates")); }

bool isContributionsFile(const Json &document)
{
    return document.isObject() && document["format"].toText() == QLatin1String(kContributionsFormat);
}

QCoro::Task<TemplateBundle> buildAllTemplates(QList<db::Procedure> procedures, QList<db::Subspecialty> specialties,
                                              QHash<QString, QString> surgeonNames, qint64 nowMs, TemplatePorts ports)
{
    TemplateBundle bundle;
    bundle.exported_at = bundleTime(nowMs);
    BuildOptions options;
    options.withVideoRefs = false;
    options.withMedia = true;
    // Procedures are built one at a time, which keeps the bundle in the order of the list. The
    // nullopt passes no single surgeon, and options leaves keepSurgeonIds unset, so nothing
    // narrows the cards.
    for (const db::Procedure &p : procedures) {
        QCoro::Task<BundleProcedure> building = buildProcedureTemplate(p, specialties, surgeonNames, std::nullopt, options, ports);
        bundle.procedures.push_back(co_await building);
    }
    co_return bundle;
}

QCoro::Task<TemplateBundle> buildOneTemplate(db::Procedure procedure, QList<db::Subspecialty> specialties,
                                             db::Surgeon surgeon, qint64 nowMs, TemplatePorts ports)
{
    TemplateBundle bundle;
    bundle.exported_at = bundleTime(nowMs);
    bundle.exported_surgeon = surgeon.name;
    BuildOptions options;
    // The other options keep their defaults, media included and video references left out, which
    // are the same settings buildAllTemplates uses. The name map passed below holds this one
    // surgeon only.
    options.keepSurgeonIds = QStringList{surgeon.id};
    QCoro::Task<BundleProcedure> building =
        buildProcedureTemplate(std::move(procedure), std::move(specialties), {{surgeon.id, surgeon.name}}, surgeon.id, options, ports);
    bundle.procedures.push_back(co_await building);
    co_return bundle;
}

QCoro::Task<ImportResult> importTransferFiles(QStringList paths, ImportOptions options, TemplatePorts ports,
                                              CopyBundleImporter importCopy)
{
    checkTemplateFilesTotal(paths, options.limits);
    ImportResult result;
    for (const QString &path : paths) {
        QCoro::Task<TemplateFileRead> reading = readOffThread(path, options.limits);
        TemplateFileRead read = co_await reading;
        if (!read.error.isEmpty()) {
            log::warn("[Templates]", QStringLiteral("Failed to read template file: %1").arg(read.error));
            result.errors << read.error;
            continue;
        }
        if (!isContributionsFile(read.document)) {
            // options and ports are copied here because the next file needs them again; only the
            // document is moved.
            QCoro::Task<ImportResult> importing = importDocuments({std::move(read.document)}, options, ports);
            addUp(result, co_await importing);
            continue;
        }
        // A contributions file: its procedures in one run of the template engine, then the rest.
        QList<Json> procedures;
        std::vector<Json> others;
        // Sorts the items by kind before anything is imported. With the items procedure, surgeon,
        // procedure, the engine gets both procedures in one run and the surgeon follows
        // afterwards.
        for (const Json &item : read.document["items"].items()) {
            if (item["entity"].toText() == QLatin1String("procedure"))
                procedures << item["bundle"];
            else
                others.push_back(item);
        }
        // The items needed are already in the two lists, so the parsed document is let go before
        // the imports start.
        read.document = Json();
        if (!procedures.isEmpty()) {
            QCoro::Task<ImportResult> importing = importDocuments(std::move(procedures), options, ports);
            addUp(result, co_await importing);
        }
        for (const Json &item : others) {
            // Tested per item, so each one left out gets an error line of its own, and the file's
            // procedures have been imported by then.
            if (!importCopy) {
                result.errors << QStringLiteral("\"%1\": this kind of item cannot be imported here.").arg(itemLabel(item));
                continue;
            }
            // The try block covers a single item, so one that fails adds its line and the loop
            // goes on with the next.
            try {
                QCoro::Task<void> importing = importCopy(item["bundle"]);
                co_await importing;
            } catch (const std::exception &e) {
                result.errors << QStringLiteral("\"%1\": %2").arg(itemLabel(item), errorText(e));
            }
        }
    }
    co_return result;
}

} // namespace bc::formats
