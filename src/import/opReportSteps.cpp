// Steps of the operative-report parser: sentence classes, the pre-operative opening, numbered and
// narrative steps, subheadings, critical marks, complications, general notes and the outline form.
#include "import/opReportPatterns.h"
#include "import/opReportPipeline.h"

#include <QSet>

#include <algorithm>

namespace bc::opreport {
namespace {


// The label also serves as the duplicate key in headingInsertions, so two subheadings that differ
// only in case count as one.
QString highlightedHeading(const QString &heading)
{
    return QStringLiteral("\u2014 ") + heading.toUpper() + QStringLiteral(" \u2014");
}

// Numbers follow list position from 1 and replace whatever was there, including numbers read from
// the report, so this has to run again after steps are added or removed.
void renumber(QList<ReportStep> &steps)
{
    for (qsizetype i = 0; i < steps.size(); ++i)
        steps[i].step_number = int(i + 1);
}

// Writes the flag of every step, clearing as well as setting it, so a mark given by other means
// must be set after this call. Highlighted headings are never critical, whatever words they hold.
void markCritical(QList<ReportStep> &steps)
{
    for (ReportStep &s : steps)
        s.is_critical = (!s.is_highlighted && isCritical(s.step_text)) ? 1 : 0;
}

ReportStep plainStep(const QString &text, const QString &comment = {})
{
    ReportStep s;
    s.step_text = text;
    s.comment = comment;
    return s;
}

// The words of a text in lower case: runs of a-z, 0-9 and "'".
QStringList noteWords(const QString &text)
{
    const QString lower = text.toLower();
    QStringList words;
    qsizetype start = -1;
    // The loop runs one position past the end and reads a blank there, so a word that ends the
    // text is closed like the others.
    for (qsizetype i = 0; i <= lower.size(); ++i) {
        const char16_t u = i < lower.size() ? lower.at(i).unicode() : u' ';
        const bool inWord = (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'\'';
        if (inWord && start < 0)
            start = i;
        else if (!inWord && start >= 0) {
            words << lower.mid(start, i - start);
            start = -1;
        }
    }
    return words;
}

} // namespace

// ---- sentence classes

SentenceClass classifySentence(const QString &sentence)
{
    // The order of the tests decides sentences that fit several classes. Tourniquet release comes
    // first because such a sentence may also hold a setup word, yet belongs to the operation.
    if (has(Rx::TourniquetDown, sentence))
        return SentenceClass::Step;
    if (has(Rx::WhoPerformed, sentence))
        return SentenceClass::Notes;
    if (has(Rx::DrapeWords, sentence))
        return SentenceClass::Draping;
    if (has(Rx::SetupWord, sentence))
        return SentenceClass::Setup;
    // Tested last: a sentence with both drape or setup words and incision words is filed under
    // draping or setup.
    if (has(Rx::IncisionWords, sentence))
        return SentenceClass::Step;
    return SentenceClass::None;
}

// Unlike classifySentence, this does not look at WhoPerformed, so a sentence that is Notes there
// can still be pre-operative here; lastPreopPart therefore skips those sentences before asking.
bool isPreoperative(const QString &sentence)
{
    return !has(Rx::TourniquetDown, sentence) && (has(Rx::DrapeWords, sentence) || has(Rx::SetupWord, sentence));
}

bool isIncisionStart(const QString &sentence) { return has(Rx::IncisionStart, sentence); }

// Cuts at the first match of the pattern only and drops the matched joining text. The result holds
// one or two entries, never none, and callers rely on that to keep every sentence.
QStringList splitCompound(const QString &sentence)
{
    const auto m = rx(Rx::CompoundSplit).match(sentence);
    if (!m.hasMatch())
        return {sentence};
    const QString first = sentence.left(m.capturedStart()).trimmed();
    const QString second = sentence.mid(m.capturedEnd()).trimmed();
    if (first.size() < 20 || second.size() < 20)
        return {sentence};
    const SentenceClass a = classifySentence(first);
    const SentenceClass b = classifySentence(second);
    // The cut is worth making only when the halves belong in different places, say draping
    // followed by incision. If either half is unclassified or both are alike, the sentence stays
    // whole.
    if (a == SentenceClass::None || b == SentenceClass::None || a == b)
        return {sentence};
    return {first, second};
}

namespace {

// A sentence of the procedure text and what stood between it and the one before.
struct NarrativeUnit {
    QString text;
    // Empty for the first unit, a blank within a line, one line break between lines and two where
    // blank lines stood, so the text can be put together again with its line structure.
    QString separator;
};

QList<NarrativeUnit> narrativeUnits(const QString &procedureText)
{
    QList<NarrativeUnit> units;
    bool afterBlank = false;
    for (const QString &line : procedureText.split(u'\n')) {
        const QString t = line.trimmed();
        if (t.isEmpty()) {
            afterBlank = true;
            continue;
        }
        // Short pieces are kept, since the units must add up to the whole procedure text; whatever
        // was dropped here would be missing from the steps.
        const QStringList sentences = reportSentences(t, SentenceSplit::Strict, true);
        for (qsizetype i = 0; i < sentences.size(); ++i) {
            QString sep;
            if (!units.isEmpty())
                sep = i > 0 ? QStringLiteral(" ") : afterBlank ? QStringLiteral("\n\n") : QStringLiteral("\n");
            units.append({sentences[i], sep});
        }
        afterBlank = false;
    }
    return units;
}

// A part of an opening sentence (a compound sentence splits in two) and its sentence.
struct NarrativePart {
    QString text;
    // Index into the units, which lets splitPreopNarrative find the other half of a compound
    // sentence and the first sentence after the opening.
    qsizetype unit;
};

// The parts of the first twelve sentences.
QList<NarrativePart> openingParts(const QList<NarrativeUnit> &units)
{
    QList<NarrativePart> parts;
    // The limit counts sentences, not parts, so up to 24 parts can come back.
    for (qsizetype u = 0; u < std::min<qsizetype>(12, units.size()); ++u)
        for (const QString &p : splitCompound(units[u].text))
            parts.append({p, u});
    return parts;
}

// The last pre-operative part before the incision or a run of five other parts (-1: none).
qsizetype lastPreopPart(const QList<NarrativePart> &parts)
{
    qsizetype lastPreop = -1;
    int run = 0;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString &p = parts[i].text;
        // A sentence on who performed the operation neither extends the opening nor counts towards
        // the run that ends it.
        if (has(Rx::WhoPerformed, p))
            continue;
        // Asked before the incision test, so a part that mentions draping and incision together
        // still extends the opening and resets the run.
        if (isPreoperative(p)) {
            lastPreop = i;
            run = 0;
            continue;
        }
        // Stopping leaves lastPreop where it was. With setup at part 0, other parts at 1 to 5 and
        // draping at 6, the run reaches five at part 5, the draping is not seen, and the result is
        // 0.
        if (isIncisionStart(p) || ++run >= 5)
            break;
    }
    return lastPreop;
}

} // namespace

PreopOpening splitPreopNarrative(const QString &procedureText)
{
    const QList<NarrativeUnit> units = narrativeUnits(procedureText);
    const QList<NarrativePart> parts = openingParts(units);
    const qsizetype lastPreop = lastPreopPart(parts);

    PreopOpening out;
    // With no opening the text is passed on untouched and found stays false.
    if (lastPreop < 0) {
        out.stepText = procedureText;
        return out;
    }
    out.found = true;
    QStringList stepParts, preopParts;
    // Everything up to the last pre-operative part is sorted by class, not just the pre-operative
    // parts. An operative sentence standing among them still goes to the steps, ahead of the rest
    // of the text.
    for (qsizetype i = 0; i <= lastPreop; ++i) {
        const QString &p = parts[i].text;
        switch (classifySentence(p)) {
        case SentenceClass::Draping:
            out.draping << p;
            preopParts << p;
            break;
        // Kept apart from both the steps and preopText.
        case SentenceClass::Notes:
            out.notes << p;
            break;
        case SentenceClass::Step:
            stepParts << p;
            break;
        case SentenceClass::Setup:
        // An unclassified sentence inside the opening is taken as setup, because pre-operative
        // text follows it.
        case SentenceClass::None:
            out.setup << p;
            preopParts << p;
            break;
        }
    }
    // When the opening ends with the first half of a compound sentence, the second half belongs to
    // the operation. It must be picked up here, since the rest below starts at the next unit.
    const qsizetype lastUnit = parts[lastPreop].unit;
    for (qsizetype i = lastPreop + 1; i < parts.size() && parts[i].unit == lastUnit; ++i)
        stepParts << parts[i].text;
    QString rest;
    // The first separator is dropped and the others are kept, because later stages read lines:
    // subheadings and the text under them are matched line by line.
    for (qsizetype u = lastUnit + 1; u < units.size(); ++u)
        rest += (rest.isEmpty() ? QString() : units[u].separator) + units[u].text;

    out.stepText = stepParts.join(u'\n');
    if (!rest.isEmpty())
        out.stepText += (out.stepText.isEmpty() ? QString() : QStringLiteral("\n")) + rest;
    out.preopText = preopParts.join(u' ');
    return out;
}

// ---- step candidates

QStringList stepCandidates(const QString &text)
{
    QStringList out;
    for (const QString &line : text.split(u'\n')) {
        if (line.trimmed().isEmpty())
            continue;
        QStringList linePieces;
        for (const QString &sentence : reportSentences(line, SentenceSplit::Strict, true)) {
            QStringList pieces{sentence};
            // A semicolon separates steps only if every piece has at least 20 characters and an
            // action of its own; one weak piece keeps the sentence whole, so lists of details are
            // not torn apart.
            const QStringList split =
                sentence.contains(u';') ? sentence.split(rx(Rx::SemicolonSplit)) : QStringList{sentence};
            if (split.size() > 1 && std::all_of(split.begin(), split.end(), [](const QString &p) {
                    return p.trimmed().size() >= 20 && hasAction(p);
                }))
                pieces = split;
            for (QString p : pieces) {
                p.remove(rx(Rx::StepListMarker));
                p = p.trimmed();
                p.remove(rx(Rx::StepLeadConjunction));
                p = collapse(p);
                if (p.isEmpty())
                    continue;
                // A bracketed remark is joined to the piece before it. The list is per line, so a
                // bracket that opens a line stands alone and is never attached to the previous
                // line.
                if ((p.startsWith(u'(') || p.startsWith(u'[')) && !linePieces.isEmpty())
                    linePieces.last() += u' ' + p;
                else
                    linePieces << p;
            }
        }
        out += linePieces;
    }
    return out;
}

bool isNonStep(const QString &candidate, bool openingFound)
{
    // Candidates of 15 characters or less are too short to be a step.
    if (candidate.size() < 16 || isUpperHeading(candidate))
        return true;
    if (anyNonStepPattern().match(candidate).hasMatch())
        return true;
    // When an opening was found, its setup sentences have already been taken out, so these
    // stricter patterns are applied only when they may still be in the text.
    return !openingFound && anyNonStepBeforeOpeningPattern().match(candidate).hasMatch();
}

QString stripLeadIn(const QString &text)
{
    const auto m = rx(Rx::LeadIn).match(text);
    if (!m.hasMatch() || m.capturedLength() == 0)
        return text;
    // The lead-in is removed only if at least 15 characters remain; otherwise the text comes back
    // whole. The length test also guarantees that the first character exists when it is
    // capitalised.
    QString rest = text.mid(m.capturedEnd()).trimmed();
    if (rest.size() < 15)
        return text;
    rest[0] = rest[0].toUpper();
    return rest;
}

bool isCritical(const QString &text) { return has(Rx::Critical, text); }

QStringList extractComplications(const QString &text)
{
    QStringList found;
    for (const QString &sentence : simpleSentences(text)) {
        // The combined pattern filters out most sentences before the single patterns run. One
        // denying phrase discards the whole sentence, even if another part of it would match.
        if (!anyComplicationPattern().match(sentence).hasMatch() || has(Rx::ComplicationDeny, sentence))
            continue;
        for (const QRegularExpression &re : complicationPatterns()) {
            auto it = re.globalMatch(sentence);
            while (it.hasNext()) {
                const QString c = collapse(it.next().captured(0));
                // Matches outside 16 to 199 characters are ignored, and the same wording is
                // reported once, compared exactly.
                if (c.size() >= 16 && c.size() <= 199 && !found.contains(c))
                    found << c;
            }
        }
    }
    return found;
}

namespace {

// The numbered items of a text: the steps, the items set aside, and where each item stands.
struct NumberedItems {
    QList<ReportStep> steps;
    QStringList setAside;
    // Start and end of each match in the source, recorded also for items that are set aside or
    // empty, so that their text is not collected a second time as outside text.
    QList<std::pair<qsizetype, qsizetype>> spans;
};

NumberedItems numberedItems(const QString &source, bool openingFound)
{
    NumberedItems out;
    auto it = rx(Rx::NumberedSteps).globalMatch(source);
    while (it.hasNext()) {
        const auto m = it.next();
        out.spans.append({m.capturedStart(), m.capturedEnd()});
        const QString t = stripLeadIn(collapse(m.captured(2)));
        // Without a separate opening, numbered items about tourniquet or anesthesia are taken as
        // preparation and set aside rather than made steps.
        const bool clean = openingFound || (!has(Rx::StepTourniquet, t) && !has(Rx::AnesthesiaWords, t));
        if (t.size() > 10 && clean) {
            ReportStep s = plainStep(t);
            // The printed number is provisional; extractSteps renumbers the list.
            s.step_number = m.captured(1).toInt();
            out.steps << s;
        } else if (!t.isEmpty()) {
            out.setAside << t;
        }
    }
    return out;
}

// At least three items, half of them or more with an action.
bool numberedItemsAreSteps(const NumberedItems &items)
{
    const auto withAction = std::count_if(items.steps.begin(), items.steps.end(),
                                          [](const ReportStep &s) { return hasAction(s.step_text); });
    // The half is rounded up: 5 steps need 3 with an action, 4 need 2. Items set aside do not
    // count, so a list made up mostly of preparation can fail here and be read as sentences
    // instead.
    return items.steps.size() >= 3 && withAction >= (items.steps.size() + 1) / 2;
}

// The steps of the numbered items. At most kMaxSteps steps, as for sentences; the rest, the items set
// aside and the text outside the items are kept as notes.
QList<ReportStep> stepsOfNumberedItems(const NumberedItems &items, const QString &source, QStringList &leftoverNotes)
{
    for (qsizetype i = kMaxSteps; i < items.steps.size(); ++i)
        leftoverNotes << items.steps[i].step_text;
    leftoverNotes += items.setAside;
    // The text outside the numbered items, each item standing as a line break.
    QString outside;
    // The spans are in ascending order, so one pass copies the gaps between them. The line break
    // put in for each item keeps the text before it from running into the text after it.
    qsizetype from = 0;
    for (const auto &span : items.spans) {
        outside += QStringView(source).mid(from, span.first - from);
        outside += u'\n';
        from = span.second;
    }
    outside += QStringView(source).mid(from);
    for (const QString &c : stepCandidates(outside)) {
        // Looser than isNonStep: these lines become notes, not steps, so only headings,
        // attestations and billing text are left out.
        if (isUpperHeading(c) || has(Rx::Attestation, c) || has(Rx::Billing, c))
            continue;
        leftoverNotes << c;
    }
    return items.steps.mid(0, kMaxSteps);
}

// The steps of the text's sentences, each once; past kMaxSteps they are kept as notes.
QList<ReportStep> stepsOfSentences(const QString &source, bool openingFound, QStringList &leftoverNotes)
{
    QSet<QString> seen;
    QStringList kept;
    for (const QString &c : stepCandidates(source)) {
        // Rejected candidates are dropped outright; they do not become notes.
        if (isNonStep(c, openingFound))
            continue;
        const QString key = compareKey(c);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        kept << c;
    }
    // A text none of whose sentences does anything describes no procedure: it has no steps, and its
    // sentences are kept as notes.
    if (std::none_of(kept.begin(), kept.end(), [](const QString &c) { return hasAction(c); })) {
        leftoverNotes << kept;
        return {};
    }
    QList<ReportStep> steps;
    // The lead-in is stripped only from what becomes a step. Sentences past the limit go to the
    // notes in their full wording.
    for (qsizetype i = 0; i < kept.size(); ++i) {
        if (i < kMaxSteps)
            steps << plainStep(stripLeadIn(kept[i]));
        else
            leftoverNotes << kept[i];
    }
    return steps;
}

// The text's lines, trimmed, and the subheading each line is (empty: none).
struct HeadedLines {
    QStringList lines;
    // Runs parallel to lines: one entry for each line, empty ones included, so the same index
    // serves both.
    QStringList headings;
};

HeadedLines headedLines(const QString &source)
{
    HeadedLines out;
    for (const QString &line : source.split(u'\n')) {
        out.lines << line.trimmed();
        if (!out.lines.last().endsWith(u':')) {
            out.headings << QString();
            continue;
        }
        const auto m = rx(Rx::SubHeading).match(out.lines.last());
        QString heading = m.hasMatch() ? m.captured(1).trimmed() : QString();
        // More than five words is taken for a sentence that happens to end in a colon.
        if (heading.split(rx(Rx::Whitespace), Qt::SkipEmptyParts).size() > 5)
            heading.clear();
        out.headings << heading;
    }
    return out;
}

// Before which step each subheading goes: the one that begins as the line under the heading does.
QList<std::pair<qsizetype, QString>> headingInsertions(const HeadedLines &text, const QList<ReportStep> &steps)
{
    QStringList stepKeys;
    for (const ReportStep &s : steps)
        stepKeys << compareKey(s.step_text);
    QList<std::pair<qsizetype, QString>> insertions; // before which step, which label
    QSet<QString> inserted;
    for (qsizetype i = 0; i + 1 < text.lines.size(); ++i) {
        // A heading directly above another heading has no text of its own and is passed over. The
        // loop stops one short because a heading on the last line has nothing under it.
        if (text.headings[i].isEmpty() || !text.headings[i + 1].isEmpty())
            continue;
        const QString label = highlightedHeading(text.headings[i]);
        if (inserted.contains(label))
            continue;
        const QString nextKey = compareKey(text.lines[i + 1]);
        // Too short to identify a step; this also rules out a blank line under the heading.
        if (nextKey.size() < 12)
            continue;
        // Only the first 40 characters are compared, since a line may hold several sentences while
        // a step usually holds one.
        const QString prefix = nextKey.left(40);
        for (qsizetype s = 0; s < stepKeys.size(); ++s) {
            if (stepKeys[s].startsWith(prefix)) {
                insertions.append({s, label});
                // Recorded only once a step was found, so a heading that matched nothing can still
                // be placed at a later occurrence.
                inserted.insert(label);
                break;
            }
        }
    }
    return insertions;
}

// Subheadings as highlighted steps. Each line's heading and each step's key are worked out once.
// Inserted in the order found; a later heading for the same step goes after the earlier one.
void insertSubheadings(QList<ReportStep> &steps, const QString &source)
{
    const QList<std::pair<qsizetype, QString>> insertions = headingInsertions(headedLines(source), steps);
    if (insertions.isEmpty())
        return;
    // The insertion points refer to the list without headings. Collecting labels per step and
    // building a new list keeps those indexes valid, where inserting in place would shift them.
    QList<QList<QString>> before(steps.size());
    for (const auto &[s, label] : insertions)
        before[s] << label;
    QList<ReportStep> withHeadings;
    for (qsizetype s = 0; s < steps.size(); ++s) {
        for (const QString &label : before[s]) {
            ReportStep h = plainStep(label);
            h.is_highlighted = 1;
            withHeadings << h;
        }
        withHeadings << steps[s];
    }
    steps = withHeadings;
}

} // namespace

QList<ReportStep> extractSteps(const QString &source, bool openingFound, QStringList &leftoverNotes)
{
    // 1-2. Numbered items, else 3. sentences.
    const NumberedItems numbered = numberedItems(source, openingFound);
    // Either branch appends what it does not use to leftoverNotes and respects kMaxSteps. Headings
    // and complications are added afterwards and do not count towards that limit.
    QList<ReportStep> steps = numberedItemsAreSteps(numbered) ? stepsOfNumberedItems(numbered, source, leftoverNotes)
                                                              : stepsOfSentences(source, openingFound, leftoverNotes);
    // 4. Subheadings.
    insertSubheadings(steps, source);
    renumber(steps);

    // 5-6. Critical marks, then the complications the step text reports.
    markCritical(steps);
    // Searched in the whole source, so a complication in a sentence that became a note is still
    // reported. Appended after markCritical, which would otherwise reset the flag for any text the
    // critical pattern does not match.
    for (const QString &c : extractComplications(source)) {
        ReportStep s = plainStep(QStringLiteral("Complication! ") + c);
        s.is_critical = 1;
        steps << s;
    }
    renumber(steps);
    return steps;
}

QString generalNotes(const QStringList &preferences, const QStringList &leftoverNotes, const QList<ReportStep> &steps)
{
    QSet<QString> stepWords;
    for (const ReportStep &s : steps)
        for (const QString &w : noteWords(s.step_text))
            stepWords.insert(w);

    QStringList items = preferences;
    QSet<QString> seen;
    // Seeding the keys with the preferences drops a leftover note that repeats one. The
    // preferences themselves are all kept, without the test against the steps.
    for (const QString &p : preferences)
        seen.insert(noteWords(p).join(u' '));
    for (const QString &note : leftoverNotes) {
        const QStringList words = noteWords(note);
        // A note is left out when each of its words longer than three characters occurs somewhere
        // in the steps, in any order and in any step. A note without words passes this test too
        // and is dropped.
        const bool covered = std::all_of(words.begin(), words.end(), [&](const QString &w) {
            return w.size() <= 3 || stepWords.contains(w);
        });
        if (covered)
            continue;
        const QString key = words.join(u' ');
        if (seen.contains(key))
            continue;
        seen.insert(key);
        items << note;
    }
    return toHtmlLines(items);
}

// ---- the outline form

namespace {

struct OutlineItem {
    int depth;
    QString text;
    // Indexes into the list of items, not pointers, so they stay valid when the list is moved into
    // the tree.
    QList<qsizetype> children;
};

// The outline's lines with their depths (a tab or two blanks a level), bullets and marks removed.
QList<OutlineItem> outlineItems(const QString &rawText)
{
    QString raw = rawText;
    raw.replace(rx(Rx::CarriageReturn), QStringLiteral("\n"));
    QList<OutlineItem> items;
    for (const QString &line : joinWrappedLines(raw).split(u'\n')) {
        if (line.trimmed().isEmpty())
            continue;
        // Measured on the untouched line, before the bullet is removed. One tab and two blanks
        // give 1 + 2 / 2 = 2; three blanks give 1, as the odd one is ignored.
        int tabs = 0, blanks = 0;
        for (QChar c : line) {
            if (c == u'\t')
                ++tabs;
            else if (c.isSpace())
                ++blanks;
            else
                break;
        }
        QString text = line;
        text.remove(rx(Rx::OutlineBullet));
        text.remove(rx(Rx::NonAscii));
        text = text.trimmed();
        if (text.isEmpty() || text == QLatin1String("-") || text == QLatin1String("."))
            continue;
        items.append({tabs + blanks / 2, text, {}});
    }
    return items;
}

// Enough items on two levels or more, of short lines.
bool looksLikeOutline(const QList<OutlineItem> &items)
{
    if (items.size() < 4)
        return false;
    QSet<int> depths;
    int deeper = 0;
    QList<qsizetype> lengths;
    for (const OutlineItem &i : items) {
        depths.insert(i.depth);
        if (i.depth > 0)
            ++deeper;
        lengths << i.text.size();
    }
    std::sort(lengths.begin(), lengths.end());
    const qsizetype n = lengths.size();
    // The median lets a few long lines pass: lengths 20, 40, 60 and 300 give 50. Running prose is
    // caught by the limit of 140, a single huge paragraph by the limit of 600.
    const double median = n % 2 ? double(lengths[n / 2]) : (lengths[n / 2 - 1] + lengths[n / 2]) / 2.0;
    return !(depths.size() < 2 || deeper < 3 || median > 140 || lengths.last() > 600);
}

QString withoutColon(const QString &t) { return t.endsWith(u':') ? t.chopped(1).trimmed() : t; }

bool isOutlineNumbered(const QString &t) { return rx(Rx::OutlineNumbered).match(t).hasMatch(); }

// The outline as a tree: each item is the child of the nearest earlier item of smaller depth.
struct OutlineTree {
    QList<OutlineItem> items;
    QList<qsizetype> roots;

    explicit OutlineTree(QList<OutlineItem> all) : items(std::move(all))
    {
        // Holds the path from a root to the latest item, with depths strictly rising. Depths 0, 1,
        // 1, 3, 0 make items 1 and 2 children of item 0, item 3 a child of item 2, and item 4 a
        // new root. Skipped levels do no harm, as only smaller or larger counts.
        QList<qsizetype> stack;
        for (qsizetype i = 0; i < items.size(); ++i) {
            while (!stack.isEmpty() && items[stack.last()].depth >= items[i].depth)
                stack.removeLast();
            if (stack.isEmpty())
                roots << i;
            else
                items[stack.last()].children << i;
            stack << i;
        }
    }

    // A colon alone is not enough: an item without children stays an ordinary step.
    bool isHeading(const OutlineItem &node) const
    {
        return !node.children.isEmpty() && node.text.endsWith(u':')
            && withoutColon(node.text).split(rx(Rx::Whitespace), Qt::SkipEmptyParts).size() <= 5;
    }
    // Goes depth first, which gives the texts in the order of the document; the item's own text is
    // not included.
    void descendants(qsizetype i, QStringList &out) const
    {
        for (qsizetype c : items[i].children) {
            out << items[c].text;
            descendants(c, out);
        }
    }
    bool allLeaves(const OutlineItem &node) const
    {
        return std::all_of(node.children.begin(), node.children.end(), [&](qsizetype c) { return items[c].children.isEmpty(); });
    }
    void emitNode(qsizetype i, QList<ReportStep> &steps) const;
    void emitMixed(const OutlineItem &node, QList<ReportStep> &steps) const;
};

// The steps of an item and the items under it.
void OutlineTree::emitNode(qsizetype i, QList<ReportStep> &steps) const
{
    const OutlineItem &node = items[i];
    if (node.children.isEmpty()) {
        steps << plainStep(node.text);
        return;
    }
    if (isHeading(node)) {
        ReportStep h = plainStep(highlightedHeading(withoutColon(node.text)));
        h.is_highlighted = 1;
        steps << h;
        for (qsizetype c : node.children)
            emitNode(c, steps);
        return;
    }
    // The cases are tried in order, and the node has children by now, so this test cannot succeed
    // on an empty list.
    const bool allNumbered = std::all_of(node.children.begin(), node.children.end(),
                                         [&](qsizetype c) { return isOutlineNumbered(items[c].text); });
    if (allNumbered) {
        // Numbered sub-items become the comment of one step, with everything below them, so deeper
        // levels are not lost.
        QStringList all;
        descendants(i, all);
        steps << plainStep(node.text, all.join(u' '));
        return;
    }
    const bool leaves = allLeaves(node);
    if (node.children.size() == 1 && leaves) {
        steps << plainStep(node.text, items[node.children.first()].text);
        return;
    }
    if (node.children.size() >= 2 && leaves) {
        QStringList texts;
        for (qsizetype c : node.children)
            texts << items[c].text;
        // "Close wound" over "deep layer" and "skin" becomes "Close wound: deep layer, skin". The
        // item's own colon is removed first so that it is not doubled. Past 170 characters the
        // leaves become steps of their own through emitMixed.
        const QString joined = withoutColon(node.text) + QStringLiteral(": ") + texts.join(QStringLiteral(", "));
        if (joined.size() <= 170) {
            steps << plainStep(joined);
            return;
        }
    }
    emitMixed(node, steps);
}

// An item over leaves and subtrees: itself, its leaves, then its subtrees.
void OutlineTree::emitMixed(const OutlineItem &node, QList<ReportStep> &steps) const
{
    steps << plainStep(node.text);
    // Leaves are moved ahead of subtrees: children leaf A, subtree B, leaf C come out as A, C, B.
    // Otherwise C would seem to belong to B.
    for (qsizetype c : node.children)
        if (items[c].children.isEmpty())
            steps << plainStep(items[c].text);
    for (qsizetype c : node.children)
        if (!items[c].children.isEmpty())
            emitNode(c, steps);
}

// The top items: setup and draping headings give their lines, skipped headings nothing, the rest
// steps. True when a setup heading gave lines.
bool emitRoots(const OutlineTree &tree, OutlineForm &form, QList<ReportStep> &steps)
{
    bool headingLines = false; // lines under setup headings
    for (qsizetype r : tree.roots) {
        const OutlineItem &node = tree.items[r];
        if (tree.isHeading(node)) {
            const QString name = withoutColon(node.text);
            // Only top-level headings are sorted this way; a setup heading deeper in the outline
            // becomes a highlighted step through emitNode.
            if (has(Rx::OutlineSetupName, name)) {
                tree.descendants(r, form.setupLines);
                headingLines = true;
                continue;
            }
            if (has(Rx::OutlineDrapeName, name)) {
                tree.descendants(r, form.drapingLines);
                continue;
            }
            if (has(Rx::OutlineSkipName, name))
                continue;
        }
        tree.emitNode(r, steps);
    }
    return headingLines;
}

// Opening steps that are really setup or draping become their lines.
void moveOpeningSetup(QList<ReportStep> &steps, OutlineForm &form)
{
    qsizetype first = 0;
    while (first < steps.size()) {
        const ReportStep &s = steps[first];
        // Stops at the first step that is operative, a heading or unrecognised, so setup words
        // later in the operation stay where they are.
        if (s.is_highlighted || has(Rx::TourniquetDown, s.step_text) || isIncisionStart(s.step_text))
            break;
        // A step with both drape and setup words goes to draping.
        const bool drape = has(Rx::OutlineDrapeWord, s.step_text);
        if (!drape && !has(Rx::SetupWord, s.step_text))
            break;
        // Setup and draping lines have no comment field, so the comment is kept in brackets:
        // "Position supine" with the comment "arm board" becomes "Position supine (arm board)".
        const QString line = s.comment.isEmpty() ? s.step_text
                                                 : s.step_text + QStringLiteral(" (") + s.comment + u')';
        (drape ? form.drapingLines : form.setupLines) << line;
        ++first;
    }
    steps.remove(0, first);
}

} // namespace

std::optional<OutlineForm> parseOutline(const QString &rawText)
{
    QList<OutlineItem> items = outlineItems(rawText);
    if (!looksLikeOutline(items))
        return std::nullopt;
    // The items are moved into the tree and must not be used through the local list after this.
    const OutlineTree tree(std::move(items));
    OutlineForm form;
    QList<ReportStep> steps;
    const bool headingLines = emitRoots(tree, form, steps);
    moveOpeningSetup(steps, form);
    // Tested after the opening was moved out: an outline whose every step turned out to be setup
    // is accepted only if a setup heading gave lines. Otherwise the form, with any lines moved
    // into it, is discarded.
    if (steps.isEmpty() && !headingLines)
        return std::nullopt;
    markCritical(steps);
    // Comes after the removal of the opening steps, so the first remaining step is number 1.
    renumber(steps);
    form.steps = steps;
    return form;
}

} // namespace bc::opreport
