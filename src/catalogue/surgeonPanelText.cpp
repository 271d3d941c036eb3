/*
 * Converts the panel's fields between their stored form and the plain text that is edited. One
 * field table drives both the display and the comparison, and one test on the column key decides
 * whether a text is converted or passed through.
 */
#include "catalogue/surgeonPanelText.h"

#include "text/htmlText.h"

namespace bc::catalogue {

// The keys are used to look up card columns and JSON values, so a new entry needs a matching
// column and the right answer from isRichColumn.
const QList<SurgeonPanelField> &surgeonPanelFields()
{
    static const QList<SurgeonPanelField> fields = {
        {QStringLiteral("setup"), QStringLiteral("Positioning Preference"), true,
         QStringLiteral("e.g. Supine on standard table, thigh holder at mid-thigh...")},
        {QStringLiteral("draping"), QStringLiteral("Draping Preference"), true,
         QStringLiteral("e.g. Standard lower extremity drape, Ioban...")},
        {QStringLiteral("music"), QStringLiteral("Music Preference"), false,
         QStringLiteral("e.g. Classical, Hip-hop, Silence")},
        {QStringLiteral("suture_preference"), QStringLiteral("Suture Preference"), true,
         QStringLiteral("e.g. #1 Vicryl for capsule, 2-0 Monocryl subcutaneous...")},
        {QStringLiteral("general_notes"), QStringLiteral("General Preferences / Notes"), true,
         QStringLiteral("Any other preferences for this surgeon...")},
    };
    return fields;
}

namespace {

// Everything but music counts as rich text, an unknown key included.
bool isRichColumn(const QString &key) { return key != QLatin1String("music"); }

} // namespace

QString plainTextToRichText(const QString &plain)
{
    QString out;
    out.reserve(plain.size() + plain.size() / 8);
    const qsizetype n = plain.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = plain[i];
        if (c == u'&')
            out += QLatin1String("&amp;");
        else if (c == u'<')
            out += QLatin1String("&lt;");
        else if (c == u'>')
            out += QLatin1String("&gt;");
        else if (c == u'\r') {
            // A carriage return takes a directly following line feed with it, so a Windows line
            // ending gives one break, not two.
            out += QLatin1String("<br>");
            if (i + 1 < n && plain[i + 1] == u'\n')
                ++i;
        } else if (c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            out += QLatin1String("<br>");
        else
            out += c;
    }
    return out;
}

QString panelFieldText(const QString &key, const QString &stored)
{
    return isRichColumn(key) ? text::htmlToPlainText(stored) : stored;
}

QString panelFieldStored(const QString &key, const QString &typed)
{
    return isRichColumn(key) ? plainTextToRichText(typed) : typed;
}

QJsonObject changedPanelFields(const QJsonObject &shown, const QJsonObject &baseline)
{
    QJsonObject out;
    for (const SurgeonPanelField &f : surgeonPanelFields()) {
        // Both sides are compared as shown, before conversion. Comparing stored forms would report
        // a bold text as changed and write it back without its formatting.
        const QString now = shown.value(f.key).toString();
        if (now != baseline.value(f.key).toString())
            out.insert(f.key, panelFieldStored(f.key, now));
    }
    return out;
}

} // namespace bc::catalogue
