// De-identification of an operative report: names gathered from its header, labelled lines,
// inline identifiers, and every gathered name removed wherever it appears.
#include "import/opReportParser.h"

#include "import/opReportPatterns.h"
#include "import/opReportPipeline.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace bc::opreport {

namespace {

bool isInvisible(char16_t u)
{
    // zero-width non-joiner and joiner, word joiner, byte-order mark, soft hyphen
    return u == 0x200C || u == 0x200D || u == 0x2060 || u == 0xFEFF || u == 0x00AD;
}

bool isUnicodeSpace(char16_t u)
{
    return u == 0x00A0 || (u >= 0x2000 && u <= 0x200B) || u == 0x202F || u == 0x205F || u == 0x3000;
}

bool isBlank(char16_t u) { return u == u' ' || u == u'\t' || u == u'\f' || u == u'\v'; }

bool isNameWordChar(QChar c) { return c.isLetterOrNumber() || c.isMark() || c == u'_'; }

// The first token of a name or of the text at a position: a run of word characters, else one character.
qsizetype tokenEnd(const QString &s, qsizetype from)
{
    if (from >= s.size())
        return from;
    if (!isNameWordChar(s.at(from)))
        return from + 1;
    qsizetype end = from + 1;
    while (end < s.size() && isNameWordChar(s.at(end)))
        ++end;
    return end;
}

// Removes every gathered name in one left-to-right pass: at each place where a name may start,
// the longest name written there (any case; two-letter names only as gathered or in capitals)
// becomes "[REDACTED]".
class NameRemover {
public:
    explicit NameRemover(const QStringList &names)
    {
        for (const QString &raw : names) {
            const QString name = raw.trimmed();
            if (name.size() < 2)
                continue;
            const QString key = name.toCaseFolded();
            if (name.size() == 2)
                exactForms_[key] << name << name.toUpper();
            else
                anyCase_.insert(key);
            QList<qsizetype> &lengths = lengthsByToken_[key.left(tokenEnd(key, 0))];
            if (!lengths.contains(name.size()))
                lengths << name.size();
        }
        for (QList<qsizetype> &lengths : lengthsByToken_)
            std::sort(lengths.begin(), lengths.end(), std::greater<>());
    }

    QString apply(const QString &s) const
    {
        if (lengthsByToken_.isEmpty())
            return s;
        QString out;
        out.reserve(s.size());
        qsizetype copied = 0;
        qsizetype p = 0;
        while (p < s.size()) {
            const qsizetype tEnd = tokenEnd(s, p);
            const bool canStart = p == 0 || !isNameWordChar(s.at(p - 1)) || copied == p;
            const qsizetype length = canStart ? matchAt(s, p, tEnd) : 0;
            if (length > 0) {
                out += QStringView(s).mid(copied, p - copied);
                out += QStringLiteral("[REDACTED]");
                p += length;
                copied = p;
                continue;
            }
            p = tEnd;
        }
        out += QStringView(s).mid(copied);
        return out;
    }

private:
    qsizetype matchAt(const QString &s, qsizetype p, qsizetype tEnd) const
    {
        const auto bucket = lengthsByToken_.constFind(s.mid(p, tEnd - p).toCaseFolded());
        if (bucket == lengthsByToken_.constEnd())
            return 0;
        for (qsizetype length : *bucket) {
            const qsizetype end = p + length;
            if (end > s.size() || (end < s.size() && isNameWordChar(s.at(end))))
                continue;
            const QString written = s.mid(p, length);
            const QString key = written.toCaseFolded();
            if (anyCase_.contains(key))
                return length;
            if (const auto exact = exactForms_.constFind(key); exact != exactForms_.constEnd() && exact->contains(written))
                return length;
        }
        return 0;
    }

    QSet<QString> anyCase_;                     // folded names of 3 or more characters
    QHash<QString, QStringList> exactForms_;    // folded two-letter names -> the spellings removed
    QHash<QString, QList<qsizetype>> lengthsByToken_; // folded first token -> name lengths, longest first
};

// The forms of one gathered value that are removed.
void addNameForms(const QString &rawValue, QStringList &names)
{
    const QString value = rawValue.trimmed();
    if (value.isEmpty())
        return;
    const QRegularExpression &ws = rx(Rx::Whitespace);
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

// Beyond the forms above: every capitalised word of the value and both halves of a hyphenated
// one, two-letter surnames included.
void addNameParts(const QString &value, QStringList &names)
{
    static const QRegularExpression split(QStringLiteral("[\\s,\\-]+"));
    for (QString part : value.split(split, Qt::SkipEmptyParts)) {
        while (!part.isEmpty() && (part.back() == u'.' || part.back() == u'\''))
            part.chop(1);
        if (part.size() >= 2 && part.front().isUpper())
            names << part;
    }
}

bool isAmbiguousPtLabel(const QString &label, const QString &value)
{
    // "PT:" in capitals also heads physical therapy orders: only "LAST, FIRST" is taken as a name there.
    return label == QLatin1String("PT") && !value.contains(u',') && value == value.toUpper();
}

// "The Patient is a 45 year old", "This Knee is 5 years out": capitalised words before an age
// that are no name; gathering them would redact every "the" or "knee" of the report.
bool startsWithCommonWord(const QString &name)
{
    static const QSet<QString> common{"the", "this", "that", "these", "those", "patient", "pt", "he", "she",
                                      "mr", "mrs", "ms", "dr", "our", "my", "his", "her", "left", "right"};
    const QString first = name.section(rx(Rx::NamePartSplit), 0, 0);
    return common.contains(first.toLower());
}

QString replaceAgesOver89(const QString &s)
{
    QString out;
    qsizetype copied = 0;
    auto it = rx(Rx::RedactAgeOver89).globalMatch(s);
    while (it.hasNext()) {
        const auto m = it.next();
        const int group = m.capturedStart(1) >= 0 ? 1 : 2;
        out += QStringView(s).mid(copied, m.capturedStart(group) - copied);
        out += QStringLiteral("90+");
        copied = m.capturedEnd(group);
    }
    if (copied == 0)
        return s;
    out += QStringView(s).mid(copied);
    return out;
}

} // namespace

QString foldForRedaction(const QString &text)
{
    QString out;
    out.reserve(text.size());
    qsizetype blankRun = 0;  // blanks in the current run
    qsizetype breakRun = 0;  // line breaks since the last visible character
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t u = text.at(i).unicode();
        if (u == u'\r') {
            u = u'\n';
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
        }
        if (isInvisible(u))
            continue;
        if (isUnicodeSpace(u))
            u = u' ';
        if (u == u'\n') {
            out.chop(std::min(blankRun, kMaxBlankRun)); // blanks at a line's end
            blankRun = 0;
            if (++breakRun <= 2)
                out += u'\n';
            continue;
        }
        if (isBlank(u)) {
            if (blankRun++ < kMaxBlankRun)
                out += QChar(u);
            continue;
        }
        blankRun = 0;
        breakRun = 0;
        out += QChar(u);
    }
    return out.trimmed();
}

QStringList gatherPatientNames(const QString &text)
{
    QStringList names;
    for (Rx id : {Rx::RedactName1, Rx::RedactName2, Rx::RedactName3, Rx::RedactName4}) {
        const auto m = rx(id).match(text);
        if (!m.hasMatch())
            continue;
        const QString v = m.captured(1).trimmed();
        if (v.size() >= 3 && !v.startsWith(u'[')) {
            addNameForms(v, names);
            break;
        }
    }
    auto aged = rx(Rx::RedactAgeName).globalMatch(text);
    while (aged.hasNext()) {
        const QString name = aged.next().captured(1);
        if (startsWithCommonWord(name))
            continue;
        names << name;
        for (const QString &part : name.split(rx(Rx::NamePartSplit), Qt::SkipEmptyParts))
            if (part.size() > 2 && part.front().isUpper())
                names << part;
    }

    // Wider header layouts: every labelled name, wherever the label stands on its line, or on the
    // line after a label that holds no value.
    QStringList values;
    for (Rx id : {Rx::RedactNameLabelled, Rx::RedactNameGeneric, Rx::RedactNameNextLine}) {
        auto it = rx(id).globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            const QString value = m.captured(2).isNull() ? m.captured(1) : m.captured(2);
            const QString label = id == Rx::RedactNameLabelled ? QString() : m.captured(1);
            if (!isAmbiguousPtLabel(label, value))
                values << value;
        }
    }
    auto wide = rx(Rx::RedactAgeNameWide).globalMatch(text);
    while (wide.hasNext())
        values << wide.next().captured(1);
    for (const QString &v : values)
        addNameForms(v, names);

    QStringList all = names;
    for (const QString &v : names + values)
        addNameParts(v, all);

    QStringList out;
    QSet<QString> seen;
    for (const QString &n : all) {
        const QString t = n.trimmed();
        if (t.size() < 2 || seen.contains(t))
            continue;
        seen.insert(t);
        out << t;
    }
    return out;
}

std::optional<QString> redactIdentifiers(const QString &text, QString *error)
{
    if (const auto e = reportInputError(text)) {
        if (error)
            *error = *e;
        return std::nullopt;
    }
    // Line ends, Unicode spaces and invisible characters are folded first, so that labels and names
    // are found as typed, and long runs of blanks are shortened so no pattern can stall on them.
    QString s = foldForRedaction(text);

    const QStringList names = gatherPatientNames(s);

    for (const LabelledRx &line : redactionLinePatterns())
        s.replace(line.re, line.label);
    for (const LabelledRx &inl : redactionInlinePatterns())
        s.replace(inl.re, inl.label);
    s = replaceAgesOver89(s);

    return NameRemover(names).apply(s);
}

} // namespace bc::opreport
