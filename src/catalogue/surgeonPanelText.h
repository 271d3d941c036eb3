// The surgeon panel's five preference fields, edited as plain text: what each field is, the text a
// stored value shows as, and the value a typed text is stored as. The long fields hold rich text, so
// a typed text is stored escaped (&, <, >) with its line breaks as <br>; the card then shows exactly
// what was typed. Stored rich text reads through the same plain-text helper the OR view uses.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

namespace bc::catalogue {

struct SurgeonPanelField {
    QString key; // the card column
    QString label;
    bool multiline = true; // a three-row box; else one line, stored as typed
    QString placeholder;
};

// setup, draping, music, suture_preference, general_notes, in the panel's order.
const QList<SurgeonPanelField> &surgeonPanelFields();

// Plain text as a rich-text fragment: &, < and > escaped, each line break (\n, \r\n, \r) a <br>.
QString plainTextToRichText(const QString &plain);

// What a stored column shows as in the panel: the long fields as plain text, music as stored.
QString panelFieldText(const QString &key, const QString &stored);
// What a typed text is stored as: the long fields as rich text, music as typed.
QString panelFieldStored(const QString &key, const QString &typed);

// The fields whose shown text differs from its baseline (a missing value counts as empty text),
// each in its stored form; nothing for a field left as it was, however it is formatted in the card.
QJsonObject changedPanelFields(const QJsonObject &shown, const QJsonObject &baseline);

} // namespace bc::catalogue
