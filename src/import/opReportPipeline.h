// The steps of the operative-report parser, one function each, in the order parseOperativeReport
// runs them. Exposed for the parser's own tests; the import wizard uses opReportParser.h only.
#pragma once

#include "import/opReportParser.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <optional>

namespace bc::opreport {

// ---- text helpers
QString collapse(const QString &text);              // runs of white space to one blank, trimmed
QString compareKey(const QString &text);            // lower case, other runs than a-z/0-9 to one blank
QString toHtmlLines(const QStringList &items);
QString normalizeReportText(const QString &text);   // includes joinWrappedLines
QString joinWrappedLines(const QString &text);
enum class SentenceSplit { Strict, Loose };
// Sentences of every line, each with its closing stop; keepShort keeps pieces of 15 characters or less.
QStringList reportSentences(const QString &text, SentenceSplit split = SentenceSplit::Strict, bool keepShort = false);
QStringList simpleSentences(const QString &text);   // after ".", "!", "?" and white space, or at line breaks
QStringList readNumberedList(const QString &text, qsizetype from);
bool hasAction(const QString &text);
bool isUpperHeading(const QString &text);

// Containment de-duplication: longest first, an item whose text a kept item contains is dropped
// (merge is told which kept item absorbed it); kept items come back in their first order.
// Items with the same text (any case) are found through a hash and absorbed by the first of them;
// only the first kMaxDistinctItems different texts take part, so a crafted text with thousands of
// different names stays linear (a real report has a few dozen).
inline constexpr qsizetype kMaxDistinctItems = 100;
template <typename T>
QList<T> dropContained(const QList<T> &items, const std::function<QString(const T &)> &textOf,
                       const std::function<void(T &kept, const T &dropped)> &merge = {})
{
    QList<T> work;
    QStringList keys; // case-folded texts
    QHash<QString, qsizetype> byKey;
    for (const T &item : items) {
        const QString key = textOf(item).toCaseFolded();
        if (const auto found = byKey.constFind(key); found != byKey.constEnd()) {
            if (merge)
                merge(work[*found], item);
            continue;
        }
        if (work.size() == kMaxDistinctItems)
            continue;
        byKey.insert(key, work.size());
        work << item;
        keys << key;
    }

    QList<qsizetype> order(work.size());
    for (qsizetype i = 0; i < work.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return keys[a].size() > keys[b].size(); });
    QList<bool> kept(work.size(), false);
    QList<qsizetype> keptOrder;
    for (qsizetype i : order) {
        bool absorbed = false;
        for (qsizetype k : keptOrder) {
            if (keys[k].contains(keys[i])) {
                if (merge)
                    merge(work[k], work[i]);
                absorbed = true;
                break;
            }
        }
        if (!absorbed) {
            kept[i] = true;
            keptOrder << i;
        }
    }
    QList<T> out;
    for (qsizetype i = 0; i < work.size(); ++i)
        if (kept[i])
            out << work[i];
    return out;
}

// ---- sections
struct ReportSections {
    QHash<QString, QString> text; // section key -> text; "_preamble", "procedureTitle" and the header keys
    int structureScore = 0;
    QString value(const QString &key) const { return text.value(key); }
};
ReportSections splitReportSections(const QString &normalised);
QString sectionBody(const QString &text, const QRegularExpression &header);
QStringList sectionLines(const QString &section);

// ---- fields
QStringList detectProcedures(const QString &text);
QString detectSurgeon(const QString &text);
ReportDemographics extractDemographics(const QString &text);
ReportDiagnoses extractDiagnoses(const QString &text);
QString cleanIndication(const QString &text);
QString extractIndications(const QString &text, const ReportSections &sections, const ReportDiagnoses &diagnoses);
QString positionLabel(const QString &text);
QString detectPosition(const QString &whole, const QString &setupText);
std::optional<bool> detectTourniquet(const QString &text);
std::optional<QString> detectTourniquetSterility(const QString &text);
QString detectAnesthesia(const QString &text);
QString detectSetupDevices(const QString &text);
bool namesSetupDevice(const QString &text);
QString extractSutures(const QString &text);
QString implantSizeText(const QString &text);
int implantQuantity(const QString &text);
QList<ReportImplant> extractImplants(const QString &text, const ReportSections &sections);
QMap<QString, QString> extractPostop(const QString &postopText, const QString &whole);
QStringList preferenceNotes(const QString &text);
QString extractPositioningSentences(const QString &text);
QString extractDrapingSentences(const QString &text);
QStringList collectLines(const QStringList &texts);

// ---- sentence classes and the pre-operative opening
enum class SentenceClass { None, Step, Notes, Draping, Setup };
SentenceClass classifySentence(const QString &sentence);
bool isPreoperative(const QString &sentence);
bool isIncisionStart(const QString &sentence);
QStringList splitCompound(const QString &sentence);

struct PreopOpening {
    bool found = false;
    QStringList setup, draping, notes;
    QString stepText;
    QString preopText;
};
PreopOpening splitPreopNarrative(const QString &procedureText);

// ---- steps
inline constexpr qsizetype kMaxSteps = 60; // numbered or sentence steps; the rest become notes
QStringList stepCandidates(const QString &text);
bool isNonStep(const QString &candidate, bool openingFound);
QString stripLeadIn(const QString &text);
QStringList extractComplications(const QString &text);
bool isCritical(const QString &text);
QList<ReportStep> extractSteps(const QString &source, bool openingFound, QStringList &leftoverNotes);
QString generalNotes(const QStringList &preferences, const QStringList &leftoverNotes, const QList<ReportStep> &steps);

struct OutlineForm {
    QStringList setupLines, drapingLines;
    QList<ReportStep> steps;
};
std::optional<OutlineForm> parseOutline(const QString &rawText);

// ---- redaction
// Trimmed; CR and CR LF to LF; invisible characters removed; Unicode spaces to blanks; blanks at line
// ends removed; runs of blanks cut to kMaxBlankRun and runs of line breaks to two.
inline constexpr qsizetype kMaxBlankRun = 16;
QString foldForRedaction(const QString &text);
// Every name form that redaction removes, each once.
QStringList gatherPatientNames(const QString &text);

} // namespace bc::opreport
