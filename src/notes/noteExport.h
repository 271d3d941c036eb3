// Notes leaving the program: a Word document (.docx) of one page or of chosen sections and pages, and
// a printable HTML page of one page. Both are built from the stored note documents (the editor's JSON)
// without a document library. Only bold, italic and strike-through survive as character formatting.
#pragma once

#include "core/host.h"
#include "db/records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::notes {

// ---- Conversions (pure, any thread) ----

// The page's stored content read as a document; text that does not parse (or is not an object) is an
// empty document.
QJsonObject noteDocFromContent(const QString &content);

// The body of a Word document for one note document: paragraphs (w:p) in document order.
QString noteDocToWordml(const QJsonObject &document);
// The same document as HTML for printing.
QString noteDocToHtml(const QJsonObject &document);

// The default file names: the title (or "Untitled") with every run of characters other than ASCII
// letters and digits made one "_", then ".docx" or ".pdf".
QString noteDocxFileName(const QString &title);
QString notePrintFileName(const QString &title);

// The whole-notes body: "Notes", the export date, then each given section that holds at least one of
// the given pages, with those pages in the order given. exportedAtMs is read as local time.
QString notesBodyWordml(const QList<db::NoteSection> &sections, const QList<db::NotePage> &pages, qint64 exportedAtMs);
// The body of one page: its title, the export date, its content.
QString notePageBodyWordml(const db::NotePage &page, qint64 exportedAtMs);
// The printable HTML page of one page.
QString notePrintHtml(const db::NotePage &page, qint64 exportedAtMs);

// One named part of a Word package, in the order it is written.
struct DocxEntry {
    QString name;
    QByteArray data;
};
// The six parts of the package around a document body (the contents of w:body before the section
// properties). Characters XML 1.0 does not allow are dropped from the body first.
QList<DocxEntry> docxEntries(const QString &bodyXml);
// The package bytes: a ZIP of the six parts, stored uncompressed, with a fixed entry time so that one
// body always gives the same bytes. Throws bc::Error when the archive cannot be written.
QByteArray buildDocxPackage(const QString &bodyXml);

// ---- Saving and opening ----

// Asks where to save (proposing the name, offering the one filter) and writes the bytes there; the path
// written, or nothing when the user cancelled. Throws bc::Error when the file cannot be written.
using SaveExportFile =
    std::function<std::optional<QString>(const QString &suggestedName, const FileFilter &filter, const QByteArray &bytes)>;
// Hands a written file to the system's default application; throws bc::Error when refused or failed.
using OpenExportedFile = std::function<void(const QString &path)>;

// The host's save dialog and a safe write of the chosen file.
SaveExportFile saveExportFileWithDialog();
// The host's shell-open gate.
OpenExportedFile openExportedFileWithSystem();

// Offers the bytes under fileName with the filter "Word Document" (docx). True when written, false when
// cancelled; a write failure throws bc::Error.
bool saveDocxFile(const QByteArray &bytes, const QString &fileName, const SaveExportFile &save = saveExportFileWithDialog());

// Exports the given sections and pages as one Word document. The document is built off the GUI thread;
// the date comes from the program's clock. True when written, false when cancelled; throws bc::Error.
QCoro::Task<bool> exportAllNotesDocx(QList<db::NoteSection> sections, QList<db::NotePage> pages,
                                     QString fileName = QStringLiteral("Bramblecrest_Notes.docx"),
                                     SaveExportFile save = saveExportFileWithDialog());
// Exports one page as a Word document; an empty fileName stands for noteDocxFileName(page.title).
QCoro::Task<bool> exportNotePageDocx(db::NotePage page, QString fileName = {},
                                     SaveExportFile save = saveExportFileWithDialog());
// Saves one page as printable HTML (a final ".pdf" of the name becomes ".html"; an empty fileName
// stands for notePrintFileName(page.title)) and opens it with the system's default application.
// True when written and opened, false when cancelled; throws bc::Error (an open that fails is also
// logged "Notes print export failed:").
QCoro::Task<bool> printNotePage(db::NotePage page, QString fileName = {}, SaveExportFile save = saveExportFileWithDialog(),
                                OpenExportedFile open = openExportedFileWithSystem());

} // namespace bc::notes
