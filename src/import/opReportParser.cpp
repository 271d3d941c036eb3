// De-identification and the parse of one operative report into preference-card fields.
#include "import/opReportParser.h"

#include "import/opReportPatterns.h"
#include "import/opReportPipeline.h"

#include <algorithm>

namespace bc::opreport {

std::optional<QString> reportInputError(const QString &text, qsizetype limit)
{
    // A UTF-16 unit is at least one UTF-8 byte and at most three.
    const bool tooLong = text.size() > limit || (text.size() * 3 > limit && text.toUtf8().size() > limit);
    if (tooLong)
        return QStringLiteral("This report is too long to import (more than 1 MB of text).");
    return std::nullopt;
}

namespace {

// The procedure section, else the text before the first section, else the whole text.
QString procedureTextOf(const ReportSections &sections, const QString &norm)
{
    QString procedureText = sections.value(QStringLiteral("procedure"));
    if (procedureText.trimmed().isEmpty())
        procedureText = sections.value(QStringLiteral("_preamble"));
    if (procedureText.trimmed().isEmpty())
        procedureText = norm;
    return procedureText;
}

// Setup and draping lines, and the setup text: the outline's, else the sections' and the opening's.
struct SetupSource {
    QStringList setupLines;
    QStringList drapingLines;
    QString setupText;
};

SetupSource setupSource(const std::optional<OutlineForm> &outline, const PreopOpening &opening, const QString &positioning,
                        const QString &draping)
{
    SetupSource s;
    if (outline) {
        s.setupLines = outline->setupLines;
        s.drapingLines = outline->drapingLines;
        s.setupText = (outline->setupLines + outline->drapingLines).join(u' ');
        return s;
    }
    s.setupLines = sectionLines(positioning) + opening.setup;
    const QStringList drapingSection = sectionLines(draping);
    s.drapingLines = drapingSection.isEmpty() ? opening.draping : drapingSection;
    QStringList parts;
    for (const QString &p : {positioning, opening.preopText})
        if (!p.trimmed().isEmpty())
            parts << p;
    s.setupText = parts.join(u' ');
    return s;
}

// Setup as card rich text: the lines, the positioning sentences, and the devices and anaesthesia
// when no line names them.
QString setupHtml(const QStringList &setupLines, const QString &positioning, const QString &devices,
                  const QString &anesthesia)
{
    const QStringList collectedSetup = collectLines(setupLines);
    QStringList setupItems = collectedSetup + reportSentences(extractPositioningSentences(positioning));
    const bool namesDevice = std::any_of(collectedSetup.begin(), collectedSetup.end(), namesSetupDevice);
    const bool mentionsAnesthesia = std::any_of(collectedSetup.begin(), collectedSetup.end(), [](const QString &l) {
        return rx(Rx::AnesthesiaMention).match(l).hasMatch();
    });
    if (!namesDevice && !devices.isEmpty())
        setupItems << devices;
    if (!mentionsAnesthesia && !anesthesia.isEmpty())
        setupItems << anesthesia;
    return toHtmlLines(setupItems);
}

} // namespace

std::optional<ParsedOperativeReport> parseOperativeReport(const QString &text, QString *error)
{
    if (const auto e = reportInputError(text, kMaxRedactedReportBytes)) {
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
    const QString procedureText = procedureTextOf(sections, norm);
    PreopOpening opening;
    if (!outline)
        opening = splitPreopNarrative(procedureText);

    // 3. Setup and draping lines, and the setup text.
    const QString positioning = section("positioning");
    const QString draping = section("draping");
    const SetupSource setup = setupSource(outline, opening, positioning, draping);

    // 4. Position, tourniquet, anaesthesia, devices, sutures, implants.
    r.selected_position = detectPosition(norm, setup.setupText);
    r.tourniquet = detectTourniquet(norm);
    if (r.tourniquet != false)
        r.tourniquet_sterile = detectTourniquetSterility(norm);
    const QString anesthesia = detectAnesthesia(norm);
    const QString devices = detectSetupDevices(orWhole(setup.setupText));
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

    // 6-7. Setup and draping as card rich text.
    r.setup = setupHtml(setup.setupLines, orWhole(positioning), devices, anesthesia);
    r.draping = toHtmlLines(collectLines(setup.drapingLines) + reportSentences(extractDrapingSentences(orWhole(draping))));
    return r;
}

} // namespace bc::opreport
