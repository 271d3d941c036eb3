// The OR checklist: one printable page for the sterile field with the setup grid, draping, the steps
// with boxes to tick and the implants. Saved as an HTML page that opens in the browser, and, when that
// fails, printed from a text document of the same data (the document has no grid or counters of its
// own, so the grid is a 2×2 table and each step a row with a bordered tick cell).
#pragma once

#include "db/records.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QTextDocument;

namespace bc::formats {

struct ChecklistStep {
    QString text;
    bool critical = false;
};

struct ChecklistImplant {
    QString name;
    QString size;
    QString detail;
};

struct ChecklistInput {
    std::optional<QString> procedureName;
    std::optional<QString> surgeonName;
    QString position;
    QString tableType;
    QString bumpType;
    bool tourniquet = false;
    QString tourniquetSterile;
    QString setup;   // rich text
    QString draping; // rich text
    QList<ChecklistStep> steps;
    QList<ChecklistImplant> implants;
    QString printedOn; // the local date (empty: today)
};

// The card of a procedure and surgeon (none: no card fields) as the checklist reads it.
ChecklistInput readChecklistInput(const db::Procedure &procedure, const std::optional<db::Surgeon> &surgeon);

// The page text (UTF-8). Every user text is escaped.
QByteArray buildChecklistHtml(const ChecklistInput &input);
// The same page as a text document for printing.
std::unique_ptr<QTextDocument> buildChecklistDocument(const ChecklistInput &input);

// "OR_Checklist_<procedure>.html" ("checklist" without a name; characters outside a-z, A-Z and 0-9
// become "_").
QString checklistFileName(const QString &procedureName);

// Asks where to save ("HTML": html), writes the page off the GUI thread and opens it with the system's
// default application. False when the dialog was cancelled; throws bc::Error when the dialog or the
// write fails.
QCoro::Task<bool> writeChecklistFile(QByteArray text, QString fileName);

} // namespace bc::formats
