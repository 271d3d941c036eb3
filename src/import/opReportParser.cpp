// De-identification and the parse of one operative report into preference-card fields.
#include "import/opReportParser.h"

#include "import/opReportPatterns.h"
#include "import/opReportPipeline.h"

#include <QSet>

#include <algorithm>

namespace bc {

using namespace opreport;

std::optional<QString> reportInputError(const QString &text)
{
    // A UTF-16 unit is at least one UTF-8 byte and at most three.
    const bool tooLong = text.size() > kMaxReportBytes
        || (text.size() * 3 > kMaxReportBytes && text.toUtf8().size() > kMaxReportBytes);
    if (tooLong)
        return QStringLiteral("This report is too long to import (more than 1 MB of text).");
    return std::nullopt;
}

namespace opreport {

QStringList gatherPatientNames(const QString &text)
{
    QStringList names;
    QString value;
    for (Rx id : {Rx::RedactName1, Rx::RedactName2, Rx::RedactName3, Rx::RedactName4}) {
        const auto m = rx(id).match(text);
        if (!m.hasMatch())
            continue;
        const QString v = m.captured(1).trimmed();
        if (v.size() >= 3 && !v.startsWith(u'[')) {
            value = v;
            break;
        }
    }
    const QRegularExpression &ws = rx(Rx::Whitespace);
    if (!value.isEmpty()) {
        const qsizetype comma = value.indexOf(u',');
        if (comma >= 0) {
            // "Last, First ..."
            const QString last = value.left(comma).trimmed();
            const QStringList after = value.mid(comma + 1).split(ws, Qt::SkipEmptyParts);
            const QString first = after.isEmpty() ? QString() : after.first();
            QStringList forms{last, first};
            if (!first.isEmpty() && !last.isEmpty())
                forms << first + u' ' + last << last + QStringLiteral(", ") + first << last + u' ' + first;
            for (const QString &f : forms)
                if (f.size() > 1)
                    names << f;
        } else {
            names << value;
            for (const QString &w : value.split(ws, Qt::SkipEmptyParts))
                if (w.size() > 2 && w.front().isUpper())
                    names << w;
        }
    }
    auto aged = rx(Rx::RedactAgeName).globalMatch(text);
    while (aged.hasNext()) {
        const QString name = aged.next().captured(1);
        names << name;
        for (const QString &part : name.split(rx(Rx::NamePartSplit), Qt::SkipEmptyParts))
            if (part.size() > 2 && part.front().isUpper())
                names << part;
    }
    return names;
}

} // namespace opreport

std::optional<QString> redactIdentifiers(const QString &text, QString *error)
{
    if (const auto e = reportInputError(text)) {
        if (error)
            *error = *e;
        return std::nullopt;
    }
    // Line ends and Unicode spaces are folded first so that labels and names are found as typed.
    QString s = text;
    s.replace(rx(Rx::CarriageReturn), QStringLiteral("\n"));
    s.replace(rx(Rx::UnicodeSpace), QStringLiteral(" "));

    QStringList names = gatherPatientNames(s);

    for (const LabelledRx &line : redactionLinePatterns())
        s.replace(line.re, line.label);
    for (const LabelledRx &inl : redactionInlinePatterns())
        s.replace(inl.re, inl.label);

    names.removeIf([](const QString &n) { return n.size() < 3; });
    std::stable_sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QSet<QString> done;
    for (const QString &name : names) {
        const QString key = name.toLower();
        if (done.contains(key))
            continue;
        done.insert(key);
        // The name is matched literally, as a whole word.
        const QRegularExpression re(QStringLiteral("(?<!\\w)%1(?!\\w)").arg(QRegularExpression::escape(name)),
                                    QRegularExpression::CaseInsensitiveOption);
        s.replace(re, QStringLiteral("[REDACTED]"));
    }
    return s;
}

std::optional<ParsedOperativeReport> parseOperativeReport(const QString &text, QString *error)
{
    if (const auto e = reportInputError(text)) {
        if (error)
            *error = *e;
        return std::nullopt;
    }
    ParsedOperativeReport r;

    // 1. Normalise, split into sections, try the outline form.
    const QString norm = normalizeReportText(text);
    const ReportSections sections = splitReportSections(norm);
    const std::optional<OutlineForm> outline = parseOutline(text);
    auto section = [&](const char *key) { return sections.value(QString::fromLatin1(key)); };
    auto orWhole = [&](const QString &s) { return s.trimmed().isEmpty() ? norm : s; };

    // 2. The procedure text and its pre-operative opening.
    QString procedureText = section("procedure");
    if (procedureText.trimmed().isEmpty())
        procedureText = section("_preamble");
    if (procedureText.trimmed().isEmpty())
        procedureText = norm;
    PreopOpening opening;
    if (!outline)
        opening = splitPreopNarrative(procedureText);

    // 3. Setup and draping lines, and the setup text.
    QStringList setupLines, drapingLines;
    QString setupText;
    const QString positioning = section("positioning");
    const QString draping = section("draping");
    if (outline) {
        setupLines = outline->setupLines;
        drapingLines = outline->drapingLines;
        setupText = (outline->setupLines + outline->drapingLines).join(u' ');
    } else {
        setupLines = sectionLines(positioning) + opening.setup;
        const QStringList drapingSection = sectionLines(draping);
        drapingLines = drapingSection.isEmpty() ? opening.draping : drapingSection;
        QStringList parts;
        for (const QString &p : {positioning, opening.preopText})
            if (!p.trimmed().isEmpty())
                parts << p;
        setupText = parts.join(u' ');
    }

    // 4. Position, tourniquet, anaesthesia, devices, sutures, implants.
    r.selected_position = detectPosition(norm, setupText);
    r.tourniquet = detectTourniquet(norm);
    if (r.tourniquet != false)
        r.tourniquet_sterile = detectTourniquetSterility(norm);
    const QString anesthesia = detectAnesthesia(norm);
    const QString devices = detectSetupDevices(orWhole(setupText));
    r.suture_preference = extractSutures(orWhole(section("closure")));
    r.implants = extractImplants(norm, sections);

    // 5. Steps, notes, post-op plan, diagnoses, indications, procedures, surgeon, demographics.
    QStringList leftover;
    if (outline) {
        r.steps = outline->steps;
    } else {
        leftover = opening.notes;
        r.steps = extractSteps(opening.found ? opening.stepText : procedureText, opening.found, leftover);
    }
    r.general_notes = generalNotes(preferenceNotes(norm), leftover, r.steps);
    r.postop = extractPostop(orWhole(section("postop")), norm);
    r.diagnoses = extractDiagnoses(norm);
    r.indications = extractIndications(norm, sections, r.diagnoses);
    r.detectedProcedures = detectProcedures(norm);
    r.detectedSurgeon = detectSurgeon(norm);
    r.demographics = extractDemographics(norm);
    r.structureScore = sections.structureScore;

    // 6. Setup as card rich text.
    const QStringList collectedSetup = collectLines(setupLines);
    QStringList setupItems = collectedSetup + reportSentences(extractPositioningSentences(orWhole(positioning)));
    const bool namesDevice = std::any_of(collectedSetup.begin(), collectedSetup.end(), namesSetupDevice);
    const bool mentionsAnesthesia = std::any_of(collectedSetup.begin(), collectedSetup.end(), [](const QString &l) {
        return rx(Rx::AnesthesiaMention).match(l).hasMatch();
    });
    if (!namesDevice && !devices.isEmpty())
        setupItems << devices;
    if (!mentionsAnesthesia && !anesthesia.isEmpty())
        setupItems << anesthesia;
    r.setup = toHtmlLines(setupItems);

    // 7. Draping as card rich text.
    r.draping = toHtmlLines(collectLines(drapingLines) + reportSentences(extractDrapingSentences(orWhole(draping))));
    return r;
}

} // namespace bc
