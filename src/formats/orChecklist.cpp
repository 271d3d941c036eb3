/*
 * Builds a printable operating-room checklist for a procedure and, if chosen, a surgeon.
 * readChecklistInput gathers the database rows into a plain ChecklistInput, and two builders
 * render that same input: buildChecklistHtml as a standalone web page, buildChecklistDocument as a
 * QTextDocument with simpler markup. Both take title, date, dashes and tourniquet wording from the
 * same helpers, so a change of sections or wording in one builder usually has to be repeated in
 * the other. writeChecklistFile saves finished text to a file the user picks and then opens it.
 */
#include "formats/orChecklist.h"

#include "core/error.h"
#include "core/richTextResources.h"
#include "core/host.h"
#include "db/cardRepo.h"
#include "formats/cardExport.h"
#include "media/offThread.h"
#include "text/htmlText.h"

#include <QDate>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QSaveFile>
#include <QTextDocument>

namespace bc::formats {

namespace {

// Replaces each character in a single pass, so the ampersands it adds are not escaped again: a < b
// & c becomes a &lt; b &amp; c. The conversion to UTF-8 comes last, on the whole string, which
// keeps surrogate pairs together.
QByteArray pageEsc(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QStringLiteral("&amp;"); break;
        case '<': out += QStringLiteral("&lt;"); break;
        case '>': out += QStringLiteral("&gt;"); break;
        case '"': out += QStringLiteral("&quot;"); break;
        default: out += c;
        }
    }
    return out.toUtf8();
}

// Plain text of rich text with its line breaks kept as breaks.
QByteArray checklistPlain(const QString &html)
{
    // The order matters: escaping comes before the line breaks are turned into tags, or the <br>
    // tags would themselves be escaped and show up as text.
    return pageEsc(text::htmlToText(html).trimmed()).replace('\n', "<br>");
}

// Blanks alone count as empty and give a dash, while any other value is passed on with its
// surrounding blanks.
QString checklistDash(const QString &value) { return value.trimmed().isEmpty() ? QStringLiteral("—") : value; }

// A missing and a blank name are treated alike, and the optional is read only after it is known to
// hold a value.
QString checklistTitle(const ChecklistInput &in)
{
    return in.procedureName && !in.procedureName->trimmed().isEmpty() ? *in.procedureName : QStringLiteral("Procedure");
}

// A date given by the caller is used as it stands, which also makes the output repeatable;
// otherwise it is today in the short form of the default locale.
QString checklistDate(const ChecklistInput &in)
{
    return in.printedOn.isEmpty() ? QLocale().toString(QDate::currentDate(), QLocale::ShortFormat) : in.printedOn;
}

// The sterile note counts only when a tourniquet is used, so a note left over without one is not
// printed.
QString checklistTourniquet(const ChecklistInput &in)
{
    if (!in.tourniquet)
        return QStringLiteral("No Tourniquet");
    return in.tourniquetSterile.trimmed().isEmpty() ? QStringLiteral("Tourniquet")
                                                    : QStringLiteral("Tourniquet — ") + in.tourniquetSterile;
}

// The class names here must match those written by buildChecklistHtml. Step numbers are produced
// by the CSS counter, as the list's own markers are switched off, and break-inside keeps a step
// from being split between pages. The body padding is for the screen; in print it drops to zero
// and the @page margin takes over.
const char kChecklistStyle[] =
    "@page { size: letter; margin: 0.6in; }\n"
    "* { box-sizing: border-box; }\n"
    "body { font-family: system-ui, -apple-system, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif; font-size: 15px;"
    " color: #111111; padding: 24px; margin: 0; }\n"
    "@media print { body { padding: 0; } }\n"
    "h1 { font-size: 26px; margin: 0 0 4px 0; }\n"
    ".meta { color: #444444; margin-bottom: 16px; }\n"
    "h2 { font-size: 17px; color: #8c1515; border-bottom: 2px solid #8c1515; padding-bottom: 3px; margin: 18px 0 8px 0; }\n"
    ".grid { display: grid; grid-template-columns: 1fr 1fr; gap: 8px; }\n"
    ".cell { border: 2px solid #222222; border-radius: 6px; padding: 8px 10px; }\n"
    ".label { font-size: 11px; text-transform: uppercase; letter-spacing: 0.06em; color: #555555; }\n"
    ".value { font-size: 20px; font-weight: 700; }\n"
    ".flag { color: #dc2626; }\n"
    "ol.steps { list-style: none; counter-reset: step; padding: 0; margin: 0; }\n"
    "ol.steps li { counter-increment: step; display: flex; align-items: flex-start; gap: 8px; padding: 4px 0;"
    " break-inside: avoid; }\n"
    "ol.steps li::before { content: counter(step) \".\"; color: #8c1515; font-weight: 700; min-width: 24px; }\n"
    ".box { display: inline-block; flex: none; width: 16px; height: 16px; border: 2px solid #222222; margin-top: 3px; }\n"
    ".critical { color: #d97706; font-weight: 700; }\n"
    "table.implants { border-collapse: collapse; width: 100%; }\n"
    "table.implants th, table.implants td { border: 1px solid #999999; padding: 4px 8px; text-align: left; }\n"
    "table.implants th { text-transform: uppercase; font-size: 12px; background: #f0f0f0; }\n"
    ".footer { margin-top: 24px; font-size: 11px; color: #666666; }\n";

} // namespace

// Without a surgeon the result holds the procedure name and the defaults of ChecklistInput,
// because the details below are looked up by procedure and surgeon together.
ChecklistInput readChecklistInput(const db::Procedure &procedure, const std::optional<db::Surgeon> &surgeon)
{
    ChecklistInput in;
    in.procedureName = procedure.name;
    if (!surgeon)
        return in;
    in.surgeonName = surgeon->name;
    // A pair without an override row keeps the default fields, yet its steps and implants are
    // still read below.
    if (const auto o = db::getOverride(procedure.id, surgeon->id)) {
        in.position = o->selected_position;
        in.tableType = o->table_type;
        in.bumpType = o->bump_type;
        in.tourniquet = o->tourniquet != 0;
        in.tourniquetSterile = o->tourniquet_sterile;
        in.setup = o->setup;
        in.draping = o->draping;
    }
    for (const db::ProcedureStep &s : db::getSteps(procedure.id, surgeon->id))
        in.steps << ChecklistStep{s.step_text, s.is_critical};
    // Missing sizes and details become empty strings, which the builders print as empty table
    // cells.
    for (const db::Implant &i : db::getImplants(procedure.id, surgeon->id))
        in.implants << ChecklistImplant{i.implant_name, i.size.value_or(QString()), i.detail.value_or(QString())};
    return in;
}

// Returns the complete page as UTF-8 with its styles embedded, so the file needs no other
// resource. Values from the input go through pageEsc, directly or by way of checklistPlain, before
// they are added; new fields must do the same, or a < in a name would be read as markup.
QByteArray buildChecklistHtml(const ChecklistInput &in)
{
    const bool named = in.procedureName && !in.procedureName->trimmed().isEmpty();
    QByteArray out;
    out += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
    // The window title falls back to other words than the heading: without a name the title is "OR
    // Checklist" while the h1 reads "Procedure".
    out += named ? pageEsc(*in.procedureName) : QByteArray("OR Checklist");
    out += "</title>\n<style>\n";
    out += kChecklistStyle;
    out += "</style>\n</head>\n<body>\n";
    out += "<h1>" + pageEsc(checklistTitle(in)) + "</h1>\n<div class=\"meta\">";
    if (in.surgeonName && !in.surgeonName->trimmed().isEmpty())
        out += "Surgeon: <b>" + pageEsc(*in.surgeonName) + "</b>";
    else
        out += "No surgeon selected";
    out += " &middot; Printed " + pageEsc(checklistDate(in)) + "</div>\n";

    // Appends straight to out, so the order of calls is the order of the cells. The label goes in
    // unescaped and must be plain literal text; the value is escaped here, so callers pass it raw.
    const auto cell = [&out](const char *label, const QString &value, bool flag) {
        out += QByteArray("<div class=\"cell\"><div class=\"label\">") + label + "</div><div class=\"value" +
               (flag ? " flag" : "") + "\">" + pageEsc(value) + "</div></div>\n";
    };
    out += "<div class=\"grid\">\n";
    cell("Position", checklistDash(positionText(in.position)), false);
    cell("Table", checklistDash(in.tableType), false);
    cell("Bumps", checklistDash(in.bumpType), false);
    // The flag colours the value red, which makes a planned tourniquet stand out; the other cells
    // pass false.
    cell("Tourniquet", checklistTourniquet(in), in.tourniquet);
    out += "</div>\n";

    // The test is made on the extracted text, not on the markup, so rich text that holds tags but
    // no visible words produces no empty section.
    if (!text::htmlToText(in.setup).trimmed().isEmpty())
        out += "<h2>Setup Notes</h2>\n<div>" + checklistPlain(in.setup) + "</div>\n";
    if (!text::htmlToText(in.draping).trimmed().isEmpty())
        out += "<h2>Draping</h2>\n<div>" + checklistPlain(in.draping) + "</div>\n";

    if (!in.steps.isEmpty()) {
        out += "<h2>Procedure Steps</h2>\n<ol class=\"steps\">\n";
        for (const ChecklistStep &s : in.steps) {
            // No number is written into the markup, since the style sheet counts the list items.
            // The empty span is the box to tick by hand.
            out += "<li><span class=\"box\"></span><span>" + pageEsc(s.text);
            if (s.critical)
                out += " <span class=\"critical\">(CRITICAL)</span>";
            out += "</span></li>\n";
        }
        out += "</ol>\n";
    }

    if (!in.implants.isEmpty()) {
        out += "<h2>Implants</h2>\n<table class=\"implants\">\n<tr><th>Implant</th><th>Size</th><th>Detail</th></tr>\n";
        for (const ChecklistImplant &i : in.implants)
            out += "<tr><td>" + pageEsc(i.name) + "</td><td>" + pageEsc(i.size) + "</td><td>" + pageEsc(i.detail) + "</td></tr>\n";
        out += "</table>\n";
    }

    out += "<div class=\"footer\">Generated by Bramblecrest &mdash; for OR reference only, not a substitute for clinical "
           "judgment.</div>\n</body>\n</html>\n";
    return out;
}

// Renders the same content as buildChecklistHtml with tables and inline styles, because Qt's rich
// text engine supports neither CSS grid and flex layout nor counters. The caller owns the returned
// document.
std::unique_ptr<QTextDocument> buildChecklistDocument(const ChecklistInput &in)
{
    // The subset of HTML a text document lays out: tables for the grid and the tick cells. Type is in
    // points, lengths in pixels of 1/96 in; the layout scales both to the device it prints on.
    const auto px = [](int n) { return QByteArray::number(n); };
    QByteArray html;
    html += "<html><body style=\"font-family: sans-serif; font-size: 10pt; color: #111111;\">";
    html += "<p style=\"font-size: 18pt; font-weight: bold; margin: 0;\">" + pageEsc(checklistTitle(in)) + "</p>";
    html += "<p style=\"color: #444444; margin-top: 2pt; margin-bottom: 8pt;\">";
    if (in.surgeonName && !in.surgeonName->trimmed().isEmpty())
        html += "Surgeon: <b>" + pageEsc(*in.surgeonName) + "</b>";
    else
        html += "No surgeon selected";
    html += " &middot; Printed " + pageEsc(checklistDate(in)) + "</p>";

    const QByteArray cellBorder = "border: " + px(2) + "px solid #222222;";
    // Writes one table cell, so it has to be called between an opening and a closing row tag. Two
    // calls per row give the two-by-two grid, matching the width of 50% each.
    const auto cell = [&html, &cellBorder](const char *label, const QString &value, bool flag) {
        html += "<td width=\"50%\" style=\"" + cellBorder + "\"><span style=\"font-size: 8pt; color: #555555;\">" + label +
                "</span><br><span style=\"font-size: 12pt; font-weight: bold;" + (flag ? " color: #dc2626;" : "") + "\">" +
                pageEsc(value) + "</span></td>";
    };
    html += "<table width=\"100%\" cellspacing=\"" + px(4) + "\" cellpadding=\"" + px(5) + "\"><tr>";
    cell("POSITION", checklistDash(positionText(in.position)), false);
    cell("TABLE", checklistDash(in.tableType), false);
    html += "</tr><tr>";
    cell("BUMPS", checklistDash(in.bumpType), false);
    cell("TOURNIQUET", checklistTourniquet(in), in.tourniquet);
    html += "</tr></table>";

    // The rule under a heading is a separate hr element here, where the web page uses a bottom
    // border on its h2.
    const auto section = [&html](const char *title) {
        html += QByteArray("<p style=\"font-size: 12pt; font-weight: bold; color: #8c1515; margin-top: 6pt; margin-bottom: 0;\">") +
                title + "</p><hr>";
    };
    if (!text::htmlToText(in.setup).trimmed().isEmpty()) {
        section("Setup Notes");
        html += "<p style=\"margin: 0;\">" + checklistPlain(in.setup) + "</p>";
    }
    if (!text::htmlToText(in.draping).trimmed().isEmpty()) {
        section("Draping");
        html += "<p style=\"margin: 0;\">" + checklistPlain(in.draping) + "</p>";
    }
    if (!in.steps.isEmpty()) {
        section("Procedure Steps");
        // Separate borders and the cell spacing keep the tick boxes of neighbouring steps apart
        // instead of merging them into one column.
        html += "<table width=\"100%\" cellspacing=\"" + px(2) + "\" cellpadding=\"" + px(0) +
                "\" style=\"border-collapse: separate;\">";
        int n = 0;
        for (const ChecklistStep &s : in.steps) {
            // The number is written out, counting from 1 through ++n. The bordered cell of 14
            // pixels is the tick box, and its non-breaking space gives the otherwise empty cell
            // some content.
            html += "<tr><td width=\"" + px(30) + "\" align=\"right\" style=\"color: #8c1515; font-weight: bold;\">" +
                    QByteArray::number(++n) + ".</td><td width=\"" + px(14) + "\" style=\"" + cellBorder +
                    "\">&nbsp;</td><td style=\"padding-left: 4px;\">" + pageEsc(s.text);
            if (s.critical)
                html += " <span style=\"color: #d97706; font-weight: bold;\">(CRITICAL)</span>";
            html += "</td></tr>";
        }
        html += "</table>";
    }
    if (!in.implants.isEmpty()) {
        section("Implants");
        const QByteArray border = "border: " + px(1) + "px solid #999999;";
        // Collapsed borders make neighbouring cells share one line, unlike the steps table above.
        html += "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"" + px(3) + "\" style=\"border-collapse: collapse;\">"
                "<tr style=\"background-color: #f0f0f0;\">";
        for (const char *h : {"IMPLANT", "SIZE", "DETAIL"})
            html += "<th align=\"left\" style=\"" + border + " font-size: 8pt;\">" + h + "</th>";
        html += "</tr>";
        for (const ChecklistImplant &i : in.implants)
            html += "<tr><td style=\"" + border + "\">" + pageEsc(i.name) + "</td><td style=\"" + border + "\">" + pageEsc(i.size) +
                    "</td><td style=\"" + border + "\">" + pageEsc(i.detail) + "</td></tr>";
        html += "</table>";
    }
    html += "<p style=\"font-size: 8pt; color: #666666; margin-top: 8pt;\">Generated by Bramblecrest &mdash; for OR "
            "reference only, not a substitute for clinical judgment.</p></body></html>";

    auto doc = std::make_unique<RichTextDocument>();
    // Drops the margin a text document has by default, so the space around the content is left to
    // the page layout used for printing.
    doc->setDocumentMargin(0);
    doc->setHtml(QString::fromUtf8(html));
    // Set after setHtml, because loading new content resets the document's title.
    doc->setMetaInformation(QTextDocument::DocumentTitle, checklistTitle(in));
    return doc;
}

// An empty name gives "OR_Checklist_checklist.html"; any other goes through exportNamePart before
// it becomes part of the file name.
QString checklistFileName(const QString &procedureName)
{
    return QStringLiteral("OR_Checklist_") +
           (procedureName.isEmpty() ? QStringLiteral("checklist") : exportNamePart(procedureName)) + QStringLiteral(".html");
}

// Answers true once the file is written and false if the user cancels the dialog; failures are
// thrown as bc::Error. The parameters are taken by value because the coroutine keeps them across
// its suspension, when references to a caller's variables might no longer be valid.
QCoro::Task<bool> writeChecklistFile(QByteArray text, QString fileName)
{
    Host *host = Host::instance();
    if (!host)
        throw bc::Error(QStringLiteral("no file dialog available"));
    const QString path = host->saveFile(QStringLiteral("Save OR Checklist"), fileName, {{QStringLiteral("HTML"), {QStringLiteral("html")}}});
    if (path.isEmpty())
        co_return false;
    // The path is copied and the text moved into the task, so the worker owns its data and shares
    // nothing with the coroutine.
    QFuture<media::WorkerResult<bool>> writing = media::offThread([path, text = std::move(text)]() {
        QSaveFile f(path);
        // QSaveFile writes to a temporary file and puts it in place on commit, so a failed or
        // short write leaves an existing file as it was. The conditions run from left to right,
        // and commit is reached only after the full text has been written.
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
            throw bc::Error(f.errorString());
        return true;
    });
    media::WorkerResult<bool> written = co_await writing;
    // The task returns true or throws, so a value that tests false stands for a failure. Its
    // message is thrown again here, where the awaiting caller can catch it.
    if (!written.value)
        throw bc::Error(written.error);
    // The host is asked for anew because it may have gone away while the coroutine was suspended;
    // the file is saved by then, so the result is true either way.
    if (Host *h = Host::instance())
        h->openExternal(path);
    co_return true;
}

} // namespace bc::formats
