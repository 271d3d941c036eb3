// Text handling of the operative-report parser: normalising, sentences, sections and the
// sentence pickers that feed the card's setup, draping and notes.
#include "import/opReportPatterns.h"
#include "import/opReportPipeline.h"

#include <QSet>

namespace bc::opreport {

// Turns the raw text of an operative report into clean text, then cuts it into sections, lists and
// picked sentences. normalizeReportText replaces typographic characters, tidies blanks and breaks
// and hands over to joinWrappedLines; splitReportSections expects such text, because it decides
// line by line whether a header begins a new section. The pickers for positioning, draping and
// preferences take their sentences from reportSentences and stop at three or four. No function
// here keeps state between calls; the section reading holds its own in a local SectionReader.
QString collapse(const QString &text)
{
    // What the pattern \s+ -> " " does, in one pass.
    QString out;
    out.reserve(text.size());
    bool blank = false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool space = u == u' ' || (u >= u'\t' && u <= u'\r');
        if (space) {
            blank = true;
            continue;
        }
        // The blank is written just ahead of the next character, so blanks at either end never
        // reach the result.
        if (blank && !out.isEmpty())
            out += u' ';
        blank = false;
        out += c;
    }
    return out;
}

// Makes texts comparable whatever their case, punctuation and spacing: "Foley-catheter, 16 Fr."
// gives "foley catheter 16 fr". Letters outside a-z count as gaps, and a text without letters or
// digits gives an empty key.
QString compareKey(const QString &text)
{
    // Lower case, every run of other characters than a-z and 0-9 one blank, trimmed; in one pass.
    const QString lower = text.toLower();
    QString out;
    out.reserve(lower.size());
    bool gap = false;
    for (QChar c : lower) {
        const char16_t u = c.unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
            if (gap && !out.isEmpty())
                out += u' ';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

QString toHtmlLines(const QStringList &items)
{
    QStringList kept;
    QSet<QString> seen;
    for (const QString &item : items) {
        const QString t = collapse(item);
        if (t.isEmpty())
            continue;
        // Duplicates are found without regard to case; the first spelling is the one that stays.
        const QString key = t.toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        kept << t;
    }
    auto escape = [](QString s) {
        // The ampersand goes first, or the ampersands that the next two replacements add would be
        // escaped again.
        s.replace(u'&', QStringLiteral("&amp;"));
        s.replace(u'<', QStringLiteral("&lt;"));
        s.replace(u'>', QStringLiteral("&gt;"));
        return s;
    };
    if (kept.isEmpty())
        return {};
    if (kept.size() == 1)
        return escape(kept.first());
    QString out;
    for (const QString &k : kept)
        out += QStringLiteral("<div>") + escape(k) + QStringLiteral("</div>");
    return out;
}

QString normalizeReportText(const QString &text)
{
    QString s;
    s.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Later patterns can then be written for plain characters: "4×5" becomes "4x5" and "50 µg"
        // becomes "50 ug".
        if ((u >= 0x2010 && u <= 0x2015) || u == 0x2212 || u == 0x00AD)
            s += u'-';
        else if (u == 0x00D7)
            s += u'x';
        else if (u == 0x2018 || u == 0x2019 || u == 0x201A || u == 0x2032)
            s += u'\'';
        else if (u == 0x201C || u == 0x201D || u == 0x201E || u == 0x2033)
            s += u'"';
        else if (u == 0x2026)
            s += QStringLiteral("...");
        else if (u == 0x00A0 || (u >= 0x2000 && u <= 0x200B) || u == 0x202F || u == 0x205F || u == 0x3000)
            s += u' ';
        else if (u == 0x00B5)
            s += u'u';
        else
            s += c;
    }
    // The order counts: carriage returns become breaks first, and blanks around breaks go before
    // runs of breaks are shortened, so that a line holding only blanks counts as empty.
    s.replace(rx(Rx::CarriageReturn), QStringLiteral("\n"));
    s.replace(rx(Rx::BlanksRun), QStringLiteral(" "));
    s.replace(rx(Rx::BlanksAroundBreak), QStringLiteral("\n"));
    s.replace(rx(Rx::ManyBreaks), QStringLiteral("\n\n"));
    s.remove(rx(Rx::NonPrintable));
    return joinWrappedLines(s.trimmed());
}

QString joinWrappedLines(const QString &text)
{
    const QStringList lines = text.split(u'\n');
    QStringList out;
    for (const QString &line : lines) {
        if (!out.isEmpty()) {
            const QString prev = out.last().trimmed();
            const QString cur = line.trimmed();
            // A line under 40 characters is not taken as wrapped, which keeps short headings
            // apart. The size test also guards back(), which must not be called on an empty
            // string.
            const bool prevOpen = prev.size() >= 40 && !QStringLiteral(".!?:;,").contains(prev.back());
            const bool curContinues = !cur.isEmpty() && cur.front() >= u'a' && cur.front() <= u'z'
                && !rx(Rx::NumberedItem).match(cur).hasMatch();
            if (prevOpen && curContinues) {
                // The joined line is tested again with the next one, so a sentence wrapped over
                // three lines becomes one. Trailing blanks are cut first to leave a single blank
                // at the seam.
                QString &last = out.last();
                qsizetype end = last.size();
                while (end > 0 && last.at(end - 1).isSpace())
                    --end;
                last.truncate(end);
                last += u' ' + cur;
                continue;
            }
        }
        out << line;
    }
    return out.join(u'\n');
}

QStringList reportSentences(const QString &text, SentenceSplit split, bool keepShort)
{
    const QRegularExpression &end = rx(split == SentenceSplit::Strict ? Rx::SentenceEnd : Rx::SentenceEndLoose);
    QStringList out;
    auto keep = [&](const QString &piece) {
        const QString t = piece.trimmed();
        // The length is taken after trimming: 15 characters are dropped and 16 kept, unless
        // keepShort lets every non-empty piece through.
        if (t.size() > 15 || (keepShort && !t.isEmpty()))
            out << t;
    };
    for (const QString &line : text.split(u'\n')) {
        qsizetype start = 0;
        auto it = end.globalMatch(line);
        while (it.hasNext()) {
            const auto m = it.next();
            // The sentence runs to the end of group 1 and the next one starts after the whole
            // match, so whatever matched beyond group 1 is dropped.
            keep(line.mid(start, m.capturedEnd(1) - start));
            start = m.capturedEnd(0);
        }
        keep(line.mid(start));
    }
    return out;
}

// Unlike reportSentences, this splits the text as a whole instead of line by line and keeps pieces
// of any length.
QStringList simpleSentences(const QString &text)
{
    QStringList out;
    for (const QString &piece : text.split(rx(Rx::SentenceBreakSimple))) {
        const QString t = piece.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

// Looks at no more than 2000 characters after the offset. Blank lines between items are skipped,
// but the first other line without an item number ends the list.
QStringList readNumberedList(const QString &text, qsizetype from)
{
    QStringList items;
    for (const QString &line : text.mid(from, 2000).split(u'\n')) {
        const QString t = line.trimmed();
        if (t.isEmpty())
            continue;
        const auto m = rx(Rx::NumberedItem).match(t);
        if (!m.hasMatch())
            break;
        items << t.mid(m.capturedEnd()).trimmed();
    }
    return items;
}

bool hasAction(const QString &text) { return rx(Rx::ActionVerb).match(text).hasMatch(); }

bool isUpperHeading(const QString &text) { return rx(Rx::UpperHeading).match(text).hasMatch(); }

// ---- sections

namespace {

// The last line that is a procedure header (-1: none).
qsizetype lastProcedureHeaderLine(const QStringList &lines, const QRegularExpression &procedureHeader)
{
    qsizetype last = -1;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (procedureHeader.match(lines[i].trimmed()).hasMatch())
            last = i;
    return last;
}

// A header met where body text is expected reads as body text unless it is in capitals or little
// follows it on its line.
bool headerReadsAsBody(const QRegularExpressionMatch &m, const QString &trimmed)
{
    QString headerText = m.captured(0);
    while (!headerText.isEmpty() && (headerText.back().isSpace() || headerText.back() == u':'))
        headerText.chop(1);
    // With strict reading, "Findings: none" stays a header because 4 characters follow, while the
    // same word before 61 or more is body text; "FINDINGS:" is a header at any length.
    const bool capsHeading = rx(Rx::ThreeCapitals).match(headerText).hasMatch() && headerText == headerText.toUpper();
    const qsizetype restLength = trimmed.size() - m.capturedEnd();
    return !capsHeading && restLength > 60;
}

// The section header a line begins with; none (a null header) when the line is body text.
struct SectionHeaderHit {
    // Points into the list given to sectionHeaderHit, so that list must outlive the hit.
    const LabelledRx *header = nullptr;
    QRegularExpressionMatch match;
};

SectionHeaderHit sectionHeaderHit(const QString &trimmed, const QList<LabelledRx> &headers, bool strict)
{
    // The first matching header decides, so the order of the list settles which label a line gets
    // when several fit.
    for (const LabelledRx &h : headers) {
        const auto m = h.re.match(trimmed);
        if (!m.hasMatch())
            continue;
        if (strict && h.label != QLatin1String("procedure") && h.label != QLatin1String("indications") &&
            headerReadsAsBody(m, trimmed))
            return {}; // rejected: the line is body text
        return {&h, m};
    }
    return {};
}

// The sections being read: the lines of the current one are buffered until its end.
struct SectionReader {
    ReportSections out;
    // Text ahead of the first header is stored under this key.
    QString current = QStringLiteral("_preamble");
    QStringList buffer;
    qsizetype bufferNonBlank = 0; // non-blank lines in the buffer

    void flush()
    {
        const QString body = buffer.join(u'\n').trimmed();
        buffer.clear();
        bufferNonBlank = 0;
        if (body.isEmpty())
            return;
        // A section that occurs twice is joined under one key, the later part on a new line.
        QString &slot = out.text[current];
        slot = slot.isEmpty() ? body : slot + u'\n' + body;
    }
    void toBuffer(const QString &line)
    {
        buffer << line;
        if (!line.trimmed().isEmpty())
            ++bufferNonBlank;
    }
};

} // namespace

ReportSections splitReportSections(const QString &normalised)
{
    const QStringList lines = normalised.split(u'\n');
    const QList<LabelledRx> &headers = sectionHeaderPatterns();
    // Relies on the procedure header being the first entry of the list.
    const qsizetype lastProcedureLine = lastProcedureHeaderLine(lines, headers.first().re);

    SectionReader r;
    QSet<QString> accepted;
    bool inProcedureBody = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        // Headers are doubted once the procedure body has begun, or after three non-blank lines of
        // preamble, since running text may then open with a header word.
        const bool strict = inProcedureBody || (r.current == QLatin1String("_preamble") && r.bufferNonBlank >= 3);
        if (!anySectionHeader().match(trimmed).hasMatch()) {
            r.toBuffer(lines[i]);
            continue;
        }
        const SectionHeaderHit hit = sectionHeaderHit(trimmed, headers, strict);
        if (!hit.header) {
            r.toBuffer(lines[i]);
            continue;
        }
        // Must come before current changes, or the buffered lines would be stored under the new
        // section.
        r.flush();
        const QString rest = trimmed.mid(hit.match.capturedEnd()).trimmed();
        if (hit.header->label == QLatin1String("procedure")) {
            if (i < lastProcedureLine && !inProcedureBody && rest.size() >= 1 && rest.size() <= 150) {
                r.current = QStringLiteral("procedureTitle");
            } else {
                r.current = QStringLiteral("procedure");
                inProcedureBody = true;
            }
        } else {
            r.current = hit.header->label;
        }
        // The header's label is counted, not the key stored, so a procedure title and a procedure
        // body add one to the score together.
        accepted.insert(hit.header->label);
        if (!rest.isEmpty())
            r.toBuffer(rest);
    }
    r.flush();
    r.out.structureScore = int(accepted.size());
    return r.out;
}

QString sectionBody(const QString &text, const QRegularExpression &header)
{
    const auto m = header.match(text);
    if (!m.hasMatch())
        return {};
    // The window is 100 characters longer than the longest result, so a heading that begins
    // shortly before 1500 can still be matched whole.
    QString body = text.mid(m.capturedEnd(), 1600);
    qsizetype cut = body.size();
    // The nearer of the two kinds of heading ends the body: with matches at 900 and 700, 700
    // characters remain before trimming.
    for (Rx id : {Rx::HeaderLookUpper, Rx::HeaderLookWord}) {
        const auto h = rx(id).match(body);
        if (h.hasMatch())
            cut = std::min(cut, h.capturedStart());
    }
    return body.left(std::min<qsizetype>(cut, 1500)).trimmed();
}

QStringList sectionLines(const QString &section)
{
    QStringList out;
    for (const QString &line : section.split(u'\n')) {
        const QString t = line.trimmed();
        if (t.size() > 2 && !isUpperHeading(t))
            out << t;
    }
    return out;
}

// Merges sentences from several texts in order of first appearance. Those that differ only in
// case, punctuation or spacing share a compareKey, and the first one is kept.
QStringList collectLines(const QStringList &texts)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString &text : texts) {
        QString t = text;
        t.remove(rx(Rx::UpperLabel));
        for (const QString &sentence : reportSentences(t, SentenceSplit::Loose)) {
            const QString key = compareKey(sentence);
            if (seen.contains(key))
                continue;
            seen.insert(key);
            out << sentence;
        }
    }
    return out;
}

QString extractPositioningSentences(const QString &text)
{
    QStringList picked;
    for (const QString &s : reportSentences(text)) {
        if (rx(Rx::PositioningWords).match(s).hasMatch() && !rx(Rx::PositioningExcluded).match(s).hasMatch())
            picked << s;
        // The limit keeps the earliest four matches in report order.
        if (picked.size() == 4)
            break;
    }
    return picked.join(u' ');
}

QString extractDrapingSentences(const QString &text)
{
    QStringList picked;
    for (const QString &s : reportSentences(text)) {
        if (!rx(Rx::DrapingProduct).match(s).hasMatch() || !rx(Rx::DrapingAct).match(s).hasMatch())
            continue;
        // A sentence that also mentions a dressing needs the stricter draping match, because
        // product and act words alone could describe either.
        if (rx(Rx::DressingWord).match(s).hasMatch() && !rx(Rx::DrapingWordStrict).match(s).hasMatch())
            continue;
        picked << s;
        if (picked.size() == 3)
            break;
    }
    return picked.join(u' ');
}

QStringList preferenceNotes(const QString &text)
{
    QStringList picked;
    for (const QString &s : reportSentences(text)) {
        if (rx(Rx::Preference).match(s).hasMatch())
            picked << s;
        if (picked.size() == 3)
            break;
    }
    return picked;
}

} // namespace bc::opreport
