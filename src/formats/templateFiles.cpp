/*
 * Moves template bundles between the app and the disk: it builds suggested file names, saves a
 * bundle through the host's dialog, lets the user pick files and turns one picked file into JSON.
 * The two dialog functions log a failure and throw it on with a message for the user, while the
 * reader puts its failure into the result it returns, so that a batch can go on after one bad
 * file. The size check over a whole pick looks only at file sizes and belongs before the first
 * read.
 */
#include "formats/templateFiles.h"

#include "core/error.h"
#include "core/host.h"
#include "core/log.h"

#include <QDateTime>
#include <QTimeZone>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace bc::formats {

namespace {
const char *kFilesTag = "Bramblecrest";
}

// The day is the UTC one, so near midnight it can differ from the user's local date. An ms of 0
// gives "Bramblecrest_AllTemplates_1970-01-01.brcr".
QString allTemplatesFileName(qint64 ms)
{
    return QStringLiteral("Bramblecrest_AllTemplates_%1.brcr")
        .arg(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd")));
}

QString cardTemplateFileName(const QString &procedure, const QString &surgeon)
{
    // Both values go in with one arg() call, which replaces the markers in a single pass: a "%2"
    // inside the procedure name stays as it is and does not take the surgeon's name.
    return QStringLiteral("Bramblecrest_%1_%2.brcr").arg(procedure, surgeon);
}

bool saveTemplateFile(const TemplateBundle &bundle, const QString &suggestedName)
{
    try {
        Host *host = Host::instance();
        if (!host)
            throw bc::Error(QStringLiteral("no file dialog available"));
        const QString path = host->saveFile(QStringLiteral("Save template"), suggestedName,
                                            {{QStringLiteral("Bramblecrest Template"), {QStringLiteral("brcr")}},
                                             {QStringLiteral("JSON"), {QStringLiteral("json")}}});
        if (path.isEmpty())
            return false;
        // Built only after a path was chosen, so a cancelled dialog does not pay for turning the
        // bundle into text.
        const QByteArray text = bundleText(bundle);
        // QSaveFile writes to a temporary file and puts it in place only in commit(), so a failed
        // or short write leaves an earlier file of that name as it was.
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
            throw bc::Error(f.errorString());
        return true;
    } catch (const std::exception &e) {
        log::warn(kFilesTag, QStringLiteral("saveTemplateFile failed: %1").arg(errorText(e)));
        throw bc::Error(QStringLiteral("Could not save file: %1").arg(errorText(e)));
    }
}

TemplateFileRead readTemplateFile(const QString &path, const BundleLimits &limits)
{
    TemplateFileRead out;
    out.path = path;
    const QFileInfo info(path);
    // A file that does not exist reports size 0 and passes here; the open below then fails and
    // gives the "could not be read" message.
    if (info.size() > limits.maxFileBytes) {
        out.error = QStringLiteral("%1 is larger than 150 MB and was not imported.").arg(info.fileName());
        return out;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        out.error = QStringLiteral("%1 could not be read.").arg(info.fileName());
        return out;
    }
    // Read no further than the limit: a file that grew since it was measured is refused, not cut.
    const QByteArray text = f.read(limits.maxFileBytes + 1);
    // With a limit of 10 bytes up to 11 are read, and the eleventh byte alone shows that the file
    // is too large.
    if (text.size() > limits.maxFileBytes) {
        out.error = QStringLiteral("%1 is larger than 150 MB and was not imported.").arg(info.fileName());
        return out;
    }
    QString parseError;
    // The document is assigned whether or not the parse worked, so a caller must look at error
    // before using it.
    out.document = parseJson(text, &parseError);
    if (!parseError.isEmpty())
        out.error = QStringLiteral("%1 is not a readable template file (%2).").arg(info.fileName(), parseError);
    return out;
}

void checkTemplateFilesTotal(const QStringList &paths, const BundleLimits &limits)
{
    // Summed in 64 bits; a missing file adds 0, and a total exactly at the limit still passes.
    qint64 total = 0;
    for (const QString &path : paths)
        total += std::max<qint64>(QFileInfo(path).size(), 0);
    if (total <= limits.maxTotalBytes)
        return;
    // Rounds up to whole units of 1048576 bytes: 1048577 bytes show as 2. A total one byte over a
    // limit of 300 units therefore reads 301, not a puzzling 300.
    const auto mb = [](qint64 bytes) { return (bytes + (1 << 20) - 1) >> 20; };
    throw bc::Error(QStringLiteral("The chosen files add up to %1 MB; at most %2 MB can be imported at once. Choose fewer files.")
                        .arg(mb(total))
                        .arg(mb(limits.maxTotalBytes)));
}

QStringList openTemplateFiles()
{
    try {
        Host *host = Host::instance();
        if (!host)
            throw bc::Error(QStringLiteral("no file dialog available"));
        return host->openFiles(QStringLiteral("Open template"),
                               {{QStringLiteral("Bramblecrest Template"), {QStringLiteral("brcr"), QStringLiteral("json")}}}, true);
    } catch (const std::exception &e) {
        log::warn(kFilesTag, QStringLiteral("openTemplateFiles failed: %1").arg(errorText(e)));
        throw bc::Error(QStringLiteral("Could not open file: %1").arg(errorText(e)));
    }
}

} // namespace bc::formats
