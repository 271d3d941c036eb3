// Field readers of the operative-report parser: procedures, surgeon, demographics, diagnoses,
// indications, position, tourniquet, anaesthesia, setup devices, sutures, implants, post-op plan.
#include "import/opReportPatterns.h"
#include "import/opReportPipeline.h"
#include "import/opReportVocabulary.h"

#include <QSet>

#include <algorithm>

namespace bc::opreport {
namespace {


QString stripTrailingPunct(const QString &text)
{
    QString s = text;
    s.remove(rx(Rx::TrailingPunct));
    return s.trimmed();
}

// Collapsed and cut to at most n characters.
QString clip(const QString &text, qsizetype n) { return collapse(text).left(n).trimmed(); }

// The text from max(0, pos - before) up to pos + after.
QString around(const QString &text, qsizetype pos, qsizetype before, qsizetype after)
{
    const qsizetype start = std::max<qsizetype>(0, pos - before);
    return text.mid(start, pos - start + after);
}

// The text before a mention back to the start of its clause, at most `before` characters: a count
// written with one item of a list never counts for the next one.
QString clauseBefore(const QString &text, qsizetype pos, qsizetype before)
{
    const QString window = around(text, pos, before, 0);
    return window.mid(window.lastIndexOf(rx(Rx::ClauseBreak)) + 1);
}

// Each size becomes a space rather than nothing, so that the words on either side of it do not run
// together. Collapsing then tidies the gaps.
QString removeSizes(const QString &text)
{
    QString s = text;
    s.replace(rx(Rx::ImplantSize), QStringLiteral(" "));
    return collapse(s);
}

// pos and length count in the text given to mentions(), so they may only be used to cut windows
// from that same text.
struct Mention {
    qsizetype pos;
    qsizetype length;
    QString text;
};

// Every match of every pattern, by position (the longer first where two start together).
QList<Mention> mentions(const QList<QRegularExpression> &patterns, const QString &text)
{
    QList<Mention> out;
    for (const QRegularExpression &re : patterns) {
        auto it = re.globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            out.append({m.capturedStart(), m.capturedLength(), m.captured(0)});
        }
    }
    // Text order matters to the implant readers: FoundImplants keeps the first size it meets and
    // stops when full. Matches equal in both start and length stay in pattern order because the
    // sort is stable.
    std::stable_sort(out.begin(), out.end(), [](const Mention &a, const Mention &b) {
        return a.pos != b.pos ? a.pos < b.pos : a.length > b.length;
    });
    return out;
}

bool anyMatch(const QList<QRegularExpression> &patterns, const QString &text)
{
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const QRegularExpression &re) { return re.match(text).hasMatch(); });
}

} // namespace

// ---- detected procedures

QStringList detectProcedures(const QString &text)
{
    auto clean = [](const QString &candidate) {
        QString s = candidate;
        s.remove(rx(Rx::ProcLeadingNumber));
        s.remove(rx(Rx::ProcModifierTail));
        s = s.trimmed();
        // Trimming after each cut can bring another mark to the end, hence the loop: "knee
        // arthroscopy ;," loses the comma, then the semicolon and the space before it.
        while (!s.isEmpty() && (s.back() == u',' || s.back() == u';' || s.back() == u'.'))
            s = s.chopped(1).trimmed();
        return s;
    };

    QStringList candidates;
    auto labelled = rx(Rx::ProcLabelLine).globalMatch(text);
    while (labelled.hasNext()) {
        QString captured = labelled.next().captured(1);
        // Only the first sentence of the line is kept. The search wants a space after the full
        // stop, so the point in "3.5 mm" does not cut the text.
        const qsizetype stop = captured.indexOf(QStringLiteral(". "));
        if (stop >= 0)
            captured.truncate(stop);
        const QString c = clean(captured);
        if (c.size() > 4 && !has(Rx::ProcStateWords, c))
            candidates << c;
    }
    // A header with nothing beside it names its procedures in the list below, which is read from
    // the end of the header match. These items join those from labelled lines.
    auto headerOnly = rx(Rx::ProcHeaderOnly).globalMatch(text);
    while (headerOnly.hasNext()) {
        const auto m = headerOnly.next();
        for (const QString &item : readNumberedList(text, m.capturedEnd())) {
            const QString c = clean(item);
            if (c.size() > 4)
                candidates << c;
        }
    }
    // Free text is searched only when no label or list gave a candidate, since a procedure
    // mentioned in passing is weaker evidence. An abbreviation adds its label once however often
    // it occurs, while the patterns before it add every match.
    if (candidates.isEmpty()) {
        auto underwent = rx(Rx::ProcUnderwent).globalMatch(text);
        while (underwent.hasNext())
            candidates << underwent.next().captured(1).trimmed();
        for (const QRegularExpression &re : procedurePatterns()) {
            auto it = re.globalMatch(text);
            while (it.hasNext())
                candidates << it.next().captured(0).trimmed();
        }
        for (const LabelledRx &a : procedureAbbreviations())
            if (a.re.match(text).hasMatch())
                candidates << a.label;
    }

    candidates.removeIf([](const QString &c) { return has(Rx::ProcBilling, c); });
    // Drops the candidates matching a pattern, but never all of them: a single candidate is not
    // tested, and if every one matches the list stays as it was. A weak answer is kept in
    // preference to none.
    auto dropUnlessEmpty = [&](Rx id) {
        if (candidates.size() <= 1)
            return;
        QStringList left = candidates;
        left.removeIf([id](const QString &c) { return has(id, c); });
        if (!left.isEmpty())
            candidates = left;
    };
    // The second filter sees only what the first has left. Given one candidate matching
    // ProcApplication and one matching ProcAttempted, the first call removes the former, and the
    // latter then stays because it is alone.
    dropUnlessEmpty(Rx::ProcApplication);
    dropUnlessEmpty(Rx::ProcAttempted);

    // The limit of six comes after the reduction, so candidates dropped there do not use up
    // places.
    const QStringList kept = dropContained<QString>(candidates, [](const QString &s) { return s; });
    return kept.mid(0, 6);
}

// ---- detected surgeon

QString detectSurgeon(const QString &text)
{
    // The patterns are tried in this order and the first to give a name wins, wherever in the text
    // it stands. A match with nothing left after the prefix is removed does not end the search,
    // and the next pattern gets its turn.
    for (Rx id : {Rx::Surgeon1, Rx::Surgeon2, Rx::Surgeon3, Rx::Surgeon4, Rx::Surgeon5, Rx::Surgeon6}) {
        const auto m = rx(id).match(text);
        if (!m.hasMatch())
            continue;
        QString name = m.captured(1).trimmed();
        name.remove(rx(Rx::SurgeonDrPrefix));
        name = name.trimmed();
        if (!name.isEmpty())
            return QStringLiteral("Dr. ") + name;
    }
    return {};
}

// ---- demographics

ReportDemographics extractDemographics(const QString &text)
{
    ReportDemographics d;
    // The first pattern that matches decides the age, even if a later one would match earlier in
    // the text.
    for (Rx id : {Rx::Age1, Rx::Age2, Rx::Age3}) {
        const auto m = rx(id).match(text);
        if (m.hasMatch()) {
            d.age = m.captured(1).toInt();
            break;
        }
    }
    auto count = [&](Rx id) {
        int n = 0;
        auto it = rx(id).globalMatch(text);
        while (it.hasNext()) {
            it.next();
            ++n;
        }
        return n;
    };
    const int male = count(Rx::MaleWords);
    const int female = count(Rx::FemaleWords);
    // The more frequent kind of word wins, so one stray word does not change the result: three
    // male words against one female word give "Male". A tie, including no such words at all,
    // leaves the gender unset.
    if (male > female)
        d.gender = QStringLiteral("Male");
    else if (female > male)
        d.gender = QStringLiteral("Female");

    QStringList found;
    // Labels come in table order, not text order. Several patterns may share a label, so one
    // already found is not added again.
    for (const LabelledRx &c : comorbidityPatterns())
        if (c.re.match(text).hasMatch() && !found.contains(c.label))
            found << c.label;
    if (!found.isEmpty())
        d.comorbidities = found.join(QStringLiteral(", "));
    return d;
}

// ---- diagnoses and indications

ReportDiagnoses extractDiagnoses(const QString &text)
{
    auto read = [&](Rx id) -> QString {
        const auto m = rx(id).match(text);
        if (!m.hasMatch())
            return {};
        // Text of more than 3 characters after the heading is taken as the diagnosis. Anything
        // shorter, such as a lone list number, counts as nothing, and the numbered list after the
        // match is read instead, its items joined with "; ".
        const QString sameLine = stripTrailingPunct(m.captured(1).trimmed());
        if (sameLine.size() > 3)
            return sameLine;
        QStringList items;
        for (const QString &item : readNumberedList(text, m.capturedEnd())) {
            const QString t = stripTrailingPunct(item);
            if (!t.isEmpty())
                items << t;
        }
        return items.join(QStringLiteral("; "));
    };
    ReportDiagnoses d;
    d.preop = read(Rx::PreopDiagnosis);
    d.postop = read(Rx::PostopDiagnosis);
    // The diagnosis after the operation takes precedence because it includes what was found during
    // it.
    d.primary = d.postop.isEmpty() ? d.preop : d.postop;
    return d;
}

QString cleanIndication(const QString &text)
{
    QString s = text.trimmed();
    s.remove(rx(Rx::IndicationForLead));
    s.remove(rx(Rx::IndicationPatientClause));
    return collapse(s);
}

// Takes the first source that has text: the indications section, the preoperative diagnosis, the
// postoperative one, a "diagnosis" line, then the presenting complaint. The preoperative diagnosis
// comes first here, unlike in ReportDiagnoses::primary, because an indication is the reason known
// before surgery. A section of blanks only counts as missing.
QString extractIndications(const QString &text, const ReportSections &sections, const ReportDiagnoses &diagnoses)
{
    const QString section = sections.value(QStringLiteral("indications"));
    if (!section.trimmed().isEmpty())
        return cleanIndication(section);
    if (!diagnoses.preop.isEmpty())
        return cleanIndication(diagnoses.preop);
    if (!diagnoses.postop.isEmpty())
        return cleanIndication(diagnoses.postop);
    if (const auto m = rx(Rx::DiagnosisColon).match(text); m.hasMatch()) {
        QString s = m.captured(1).trimmed();
        while (!s.isEmpty() && (s.back() == u',' || s.back() == u';'))
            s = s.chopped(1).trimmed();
        return cleanIndication(s);
    }
    if (const auto m = rx(Rx::PresentsWith).match(text); m.hasMatch())
        return m.captured(1).trimmed();
    return {};
}

// ---- position, tourniquet, anaesthesia, devices

QString positionLabel(const QString &text)
{
    // Rule order is priority: when the text fits several positions, the earliest rule in the table
    // gives the label.
    for (const LabelledRule &rule : positionRules())
        if (anyMatch(rule.res, text))
            return rule.label;
    return {};
}

// The setup text is asked first because it describes how the patient was placed at the start. Only
// when it is blank or names no position is the whole report searched, without the sentences that
// speak of repositioning, so a later change of position is not reported as the first one.
QString detectPosition(const QString &whole, const QString &setupText)
{
    if (!setupText.trimmed().isEmpty()) {
        const QString label = positionLabel(setupText);
        if (!label.isEmpty())
            return label;
    }
    QStringList kept;
    for (const QString &sentence : simpleSentences(whole))
        if (!has(Rx::Repositioning, sentence))
            kept << sentence;
    return positionLabel(kept.join(u' '));
}

// Has three answers: true for use, false for a stated absence, and nullopt when the report has no
// tourniquet word or mentions one without making its use clear. Callers must keep nullopt apart
// from false.
std::optional<bool> detectTourniquet(const QString &text)
{
    if (!has(Rx::TourniquetWord, text))
        return std::nullopt;
    // Negation is tested before use, since a denial such as "no tourniquet was used" also contains
    // the words of a use.
    if (has(Rx::TourniquetNegation, text))
        return false;
    if (has(Rx::TourniquetUse, text) || has(Rx::TourniquetNamed, text))
        return true;
    return std::nullopt;
}

std::optional<QString> detectTourniquetSterility(const QString &text)
{
    // "non-sterile" contains "sterile", so the longer term has to be tested first.
    if (has(Rx::TourniquetNonSterile, text))
        return QStringLiteral("non-sterile");
    if (has(Rx::TourniquetSterile, text))
        return QStringLiteral("sterile");
    return std::nullopt;
}

QString detectAnesthesia(const QString &text)
{
    if (const auto m = rx(Rx::AnesthesiaLine).match(text); m.hasMatch())
        return QStringLiteral("Anesthesia: ") + m.captured(1).trimmed();
    // Without a labelled line, the first pattern in table order that matches supplies the wording,
    // and the matched text itself is returned rather than the table's label.
    for (const LabelledRx &p : anesthesiaPatterns())
        if (const auto m = p.re.match(text); m.hasMatch())
            return QStringLiteral("Anesthesia: ") + m.captured(0);
    return {};
}

QString detectSetupDevices(const QString &text)
{
    QStringList labels;
    for (const LabelledRx &d : setupDevicePatterns())
        if (d.re.match(text).hasMatch())
            labels << d.label;
    if (labels.isEmpty())
        return {};
    return labels.join(QStringLiteral(", ")) + QStringLiteral(" used.");
}

// Goes through the same table as detectSetupDevices(), so it is true for exactly the texts from
// which that function builds a non-empty line.
bool namesSetupDevice(const QString &text)
{
    const auto &devices = setupDevicePatterns();
    return std::any_of(devices.begin(), devices.end(),
                       [&](const LabelledRx &d) { return d.re.match(text).hasMatch(); });
}

// ---- sutures

QString extractSutures(const QString &text)
{
    QStringList found;
    // Collapsing and cutting end marks come before the checks, so that spellings differing only in
    // those count as one. Texts under 5 or over 119 characters are dropped as fragments or runaway
    // matches. The duplicate test is case-sensitive.
    auto take = [&](const QString &raw) {
        QString s = collapse(raw);
        while (!s.isEmpty() && (s.back() == u',' || s.back() == u';'))
            s = s.chopped(1).trimmed();
        if (s.size() >= 5 && s.size() <= 119 && !found.contains(s))
            found << s;
    };
    // Material matches are gathered before the "closed with" phrases. As only the first five texts
    // are returned, the phrases fill whatever places the materials leave.
    auto material = rx(Rx::SutureMaterial).globalMatch(text);
    while (material.hasNext())
        take(material.next().captured(0));
    auto closedWith = rx(Rx::SutureClosedWith).globalMatch(text);
    while (closedWith.hasNext())
        take(closedWith.next().captured(1));
    return found.mid(0, 5).join(QStringLiteral("; "));
}

// ---- implants

QString implantSizeText(const QString &text)
{
    // Every size is kept in text order, repeats included. The result is empty when there is none,
    // which FoundImplants::add() and the merge in extractImplants() read as "size not given".
    QStringList sizes;
    auto it = rx(Rx::ImplantSize).globalMatch(text);
    while (it.hasNext())
        sizes << it.next().captured(0).trimmed();
    return sizes.join(QStringLiteral(", "));
}

int implantQuantity(const QString &text)
{
    QString t = text;
    // Figures that belong to dimensions, units or sizes are blanked in a copy first. Otherwise the
    // searches below could take a measurement for a count.
    t.replace(rx(Rx::QtyBlankDims), QStringLiteral(" "));
    t.replace(rx(Rx::QtyBlankUnits), QStringLiteral(" "));
    t.replace(rx(Rx::QtyBlankSize), QStringLiteral(" "));
    // Explicit counts are tried before number words, and a bare leading number comes last as the
    // least certain. The first pattern to match decides, and a 0 or an unreadable number is raised
    // to 1.
    for (Rx id : {Rx::QtyTimesBefore, Rx::QtyTimesAfter, Rx::QtyLabel, Rx::QtyParen}) {
        if (const auto m = rx(id).match(t); m.hasMatch())
            return std::max(1, m.captured(1).toInt());
    }
    if (const auto m = rx(Rx::NumberWord).match(t); m.hasMatch()) {
        const QString word = m.captured(1).toLower();
        // The table must hold at least twelve words in counting order from one, since the position
        // gives the value: a match at index 2 returns 3.
        for (int i = 0; i < 12; ++i)
            if (word == QLatin1String(NUMBER_WORDS[i]))
                return i + 1;
    }
    if (const auto m = rx(Rx::QtyLeadingNumber).match(t); m.hasMatch())
        return std::max(1, m.captured(1).toInt());
    // An implant mentioned without a count is one piece.
    return 1;
}

namespace {

// A mention's name without lot, serial, reference and expiry codes and the words around it.
QString cleanImplantName(const QString &rawName)
{
    QString name = collapse(rawName);
    // Codes go first, because the words around them only come to stand at the end of the name once
    // they are gone. The second collapse closes the gaps, so the clean-up patterns below see
    // single spaces.
    for (Rx id : {Rx::LotCode, Rx::SerialCode, Rx::RefCode, Rx::ExpiryCode})
        name.remove(rx(id));
    name = collapse(name);
    for (Rx id : {Rx::ImplantTrailingClause, Rx::UnclosedParen, Rx::TrailingConnector, Rx::ImplantLeadingJunk,
                  Rx::ImplantTrailingJunk})
        name.remove(rx(id));
    return name;
}

// The implants found so far, each name once (a name met again keeps the larger quantity and the
// first size given).
struct FoundImplants {
    // Holds the implants in the order they were found. byKey stores positions in this list, so
    // entries must not be removed or moved while add() is still being called.
    QList<ReportImplant> list;
    QHash<QString, qsizetype> byKey;

    // Cleans the name, refuses it when it is too short or matches one of the unwanted patterns,
    // and otherwise merges it or appends it. When merging, the first spelling and the first notes
    // stay and the new notes are dropped.
    void add(const QString &rawName, const QString &size, int quantity, const QString &notes = {})
    {
        const QString name = cleanImplantName(rawName);
        if (name.size() < 3 || has(Rx::StopWordName, name) || has(Rx::WebLink, name) || has(Rx::GenericMention, name))
            return;
        // Case is ignored and only the first 50 characters count, so two longer names that differ
        // after that point become one entry.
        const QString key = name.left(50).toLower();
        if (const auto found = byKey.constFind(key); found != byKey.constEnd()) {
            ReportImplant &existing = list[*found];
            // The larger count is taken, not the sum, because a report often names the same
            // implant several times: mentions with 2, 1 and 2 pieces stay 2.
            existing.quantity = std::max(existing.quantity, quantity);
            if (existing.size.isEmpty())
                existing.size = size;
            return;
        }
        // The size before appending is the index the new entry is about to get, so this has to
        // come before the append.
        byKey.insert(key, list.size());
        list.append({name, size, std::max(1, quantity), notes});
    }
    // Only the first kMaxDistinctItems different names take part in the de-duplication, so reading
    // stops once that many are gathered (a crafted text can mention thousands).
    bool full() const { return list.size() >= kMaxDistinctItems; }
};

// The items of the implants section, else of the body after an implants header.
void addSectionImplants(FoundImplants &found, const QString &text, const ReportSections &sections)
{
    QString section = sections.value(QStringLiteral("implants"));
    if (section.trimmed().isEmpty())
        section = sectionBody(text, rx(Rx::ImplantsHeader));
    if (section.trimmed().isEmpty())
        return;
    QStringList items;
    for (const QString &piece : section.split(rx(Rx::ImplantItemSplit)))
        if (!piece.trimmed().isEmpty())
            items << piece.trimmed();
    // One piece means the section was written as a single line, so it is split again with the
    // separators used inside a line. That is not done with several pieces, where such a separator
    // may be part of an item.
    if (items.size() == 1)
        items = items.first().split(rx(Rx::ImplantOneLineSplit));
    for (const QString &raw : items) {
        if (found.full())
            break;
        const QString item = raw.trimmed();
        if (item.size() < 3 || has(Rx::ImplantItemSkip, item))
            continue;
        // Only the name loses its sizes and lead. Size and quantity are read from the untouched
        // item, where those figures still stand.
        QString name = removeSizes(item);
        name.remove(rx(Rx::ImplantItemLead));
        name.remove(rx(Rx::TrailingAnd));
        name.replace(rx(Rx::SpaceBeforeComma), QStringLiteral(","));
        found.add(name, implantSizeText(item), implantQuantity(item));
    }
}

// Maker mentions: the words that follow the maker's name.
void addMakerImplants(FoundImplants &found, const QString &text)
{
    for (const Mention &m : mentions(manufacturerPatterns(), text)) {
        if (found.full())
            break;
        QString window = text.mid(m.pos, 90);
        // The window ends where the maker's phrase does, unless that point lies within 12
        // characters, which would leave little more than the maker's name. A cut at 30 gives 30
        // characters, while one at 5 is ignored and the full 90 remain.
        if (const auto cut = rx(Rx::MakerCut).match(window); cut.hasMatch() && cut.capturedStart() >= 12)
            window.truncate(cut.capturedStart());
        // Tested after the cut, so a trial word beyond the maker's phrase does not rule the
        // implant out.
        if (has(Rx::TrialWords, window))
            continue;
        // The window starts at the maker, so a count written ahead of it is looked for in the 25
        // characters before, within the same clause.
        found.add(removeSizes(window), implantSizeText(window), implantQuantity(clauseBefore(text, m.pos, 25)));
    }
}

// The matched words alone become the name. The window of up to 80 characters after them serves
// only to find the size.
void addComponentImplants(FoundImplants &found, const QString &text)
{
    for (const Mention &m : mentions(componentPatterns(), text)) {
        if (found.full())
            break;
        // Trial components are taken out again and are not implants, so a trial word from 16
        // characters before the mention to 10 after it discards it.
        if (has(Rx::TrialWords, around(text, m.pos, 16, m.length + 10)))
            continue;
        // A spacer counts only with a qualifying word within 40 characters on either side, as the
        // word alone need not mean an implant.
        if (has(Rx::SpacerWord, m.text) && !has(Rx::SpacerQualifier, around(text, m.pos, 40, m.length + 40)))
            continue;
        QString window = text.mid(m.pos, 80);
        if (const auto cut = rx(Rx::ComponentCut).match(window); cut.hasMatch())
            window.truncate(cut.capturedStart());
        const QString size = implantSizeText(window);
        // A generic word needs support: either a size in its window or a maker's name nearby, from
        // 60 characters before it to 40 after. With neither it is skipped.
        if (has(Rx::GenericComponent, m.text) && size.isEmpty()
            && !anyMatch(manufacturerPatterns(), around(text, m.pos, 60, m.length + 40)))
            continue;
        found.add(m.text, size, implantQuantity(clauseBefore(text, m.pos, 40)));
    }
}

// "<something> was placed / inserted / ..." naming an implant.
void addPlacedImplants(FoundImplants &found, const QString &text)
{
    auto placed = rx(Rx::WasPlaced).globalMatch(text);
    while (placed.hasNext() && !found.full()) {
        const auto m = placed.next();
        QString something = m.captured(1).trimmed();
        something.remove(rx(Rx::PlacedLead));
        something = something.trimmed();
        // Many things are "placed" in an operation, so the phrase must contain an implant noun,
        // and must not begin badly or speak of a trial.
        if (something.size() < 4 || has(Rx::PlacedBadStart, something) || has(Rx::TrialWords, something)
            || !has(Rx::ImplantNoun, something))
            continue;
        QString window = text.mid(m.capturedStart(), 90);
        // A cut at position 0 would empty the window and lose the size, so it is ignored.
        if (const auto cut = rx(Rx::MakerCut).match(window); cut.hasMatch() && cut.capturedStart() > 0)
            window.truncate(cut.capturedStart());
        found.add(something, implantSizeText(window), implantQuantity(clauseBefore(text, m.capturedStart(), 30)));
    }
}

void addGrafts(FoundImplants &found, const QString &text)
{
    // Keys of the grafts already handled, so that a graft described again in the same words and
    // sizes is passed over before add() is reached.
    QSet<QString> graftKeys;
    auto grafts = rx(Rx::GraftMention).globalMatch(text);
    while (grafts.hasNext() && !found.full()) {
        const auto m = grafts.next();
        // The source stands in one of two groups, depending on which wording matched. A source of
        // one character or none is refused below.
        const QString source = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
        if (source.size() <= 1)
            continue;
        QStringList sizes;
        // Measurements may stand before or after the graft's name, so they are collected from 30
        // characters before the match to 100 after its start.
        auto mm = rx(Rx::GraftMillimetres).globalMatch(around(text, m.capturedStart(), 30, 100));
        while (mm.hasNext())
            sizes << mm.next().captured(0);
        // With "8 mm" and "100 mm" found, the size reads "8 mm × 100 mm". It also goes into the
        // name, so grafts from one source with different sizes have different keys.
        const QString size = sizes.join(QStringLiteral(" \u00D7 "));
        // Whatever does not contain "allo" is taken as the patient's own tissue.
        const QString kind = m.captured(0).contains(QLatin1String("allo"), Qt::CaseInsensitive)
            ? QStringLiteral("Allograft")
            : QStringLiteral("Autograft");
        const QString name = source + u' ' + kind + (size.isEmpty() ? QString() : QStringLiteral(", ") + size);
        const QString key = name.left(50).toLower();
        if (graftKeys.contains(key))
            continue;
        graftKeys.insert(key);
        found.add(name, size, 1);
    }
}

void addWires(FoundImplants &found, const QString &text)
{
    auto wires = rx(Rx::Wire).globalMatch(text);
    while (wires.hasNext() && !found.full()) {
        const auto m = wires.next();
        const QString kind = m.captured(2).toLower();
        // Wires are reduced to three fixed names, with K-wire for whatever is neither of the
        // others. Mentions of one kind therefore merge in add(): two pieces and later three give a
        // quantity of 3 with the first size given.
        const QString name = kind.contains(QLatin1String("steinmann")) ? QStringLiteral("Steinmann pin")
            : kind.contains(QLatin1String("olive"))                     ? QStringLiteral("Olive wire")
                                                                        : QStringLiteral("K-wire");
        found.add(name, m.captured(1).trimmed(), implantQuantity(clauseBefore(text, m.capturedStart(), 30)));
    }
}

} // namespace

QList<ReportImplant> extractImplants(const QString &text, const ReportSections &sections)
{
    // The readers share this collection, and their order is their priority. The implants section
    // comes first, so its names and sizes win over those picked from running text, and the later
    // readers add less or nothing once full() is true.
    FoundImplants found;
    addSectionImplants(found, text, sections);
    addMakerImplants(found, text);
    addComponentImplants(found, text);
    addPlacedImplants(found, text);
    addGrafts(found, text);
    addWires(found, text);

    // Where one entry is dropped in favour of another, its details are handed over: a keeper with
    // quantity 1 and no size takes quantity 2 and "4.5 mm" from the dropped one. A size the keeper
    // already has stays.
    const QList<ReportImplant> kept = dropContained<ReportImplant>(
        found.list, [](const ReportImplant &i) { return i.implant_name; },
        [](ReportImplant &keeper, const ReportImplant &dropped) {
            keeper.quantity = std::max(keeper.quantity, dropped.quantity);
            if (keeper.size.isEmpty())
                keeper.size = dropped.size;
        });
    // Cutting to 20 comes after the merge, so dropped entries take no places and the earliest
    // sources are favoured.
    return kept.mid(0, 20);
}

// ---- post-operative plan

QMap<QString, QString> extractPostop(const QString &postopText, const QString &whole)
{
    // A box is present only when something was found for it. The keys are case-sensitive and not
    // uniform ("PT", "followup", "Wound Care"), so readers of the map must use them exactly.
    QMap<QString, QString> boxes;
    const QString &t = postopText;

    // The first matching pattern in the table decides. The duration is searched in the whole
    // post-operative text, not beside the match: a captured "6 weeks" gives the label followed by
    // " × 6 weeks".
    for (const LabelledRx &w : weightbearingPatterns()) {
        if (!w.re.match(t).hasMatch())
            continue;
        QString value = w.label;
        if (const auto d = rx(Rx::WeightbearingDuration).match(t); d.hasMatch())
            value += QStringLiteral(" \u00D7 ") + d.captured(1);
        boxes.insert(QStringLiteral("weightbearing"), value);
        break;
    }

    // A brace is often put on at the end of the operation and described there, so this box alone
    // falls back to the whole report.
    auto brace = rx(Rx::Brace).match(t);
    if (!brace.hasMatch())
        brace = rx(Rx::Brace).match(whole);
    if (brace.hasMatch())
        boxes.insert(QStringLiteral("brace"), clip(brace.captured(0), 80));

    if (const auto pt = rx(Rx::PhysicalTherapy).match(t); pt.hasMatch())
        boxes.insert(QStringLiteral("PT"), clip(pt.captured(0), 60));

    // Table order decides when several patterns match, and the text they matched is shown, cut to
    // 80 characters.
    for (const QRegularExpression &re : dvtPatterns()) {
        if (const auto m = re.match(t); m.hasMatch()) {
            boxes.insert(QStringLiteral("DVT"), clip(m.captured(0), 80));
            break;
        }
    }

    QStringList follow;
    for (const QRegularExpression &re : followupPatterns()) {
        auto it = re.globalMatch(t);
        while (it.hasNext()) {
            const auto m = it.next();
            // Patterns with a filled first group give just that part, the others their whole
            // match. Since results are gathered pattern by pattern, the four kept below need not
            // be the earliest in the text.
            const QString v = (m.captured(1).isEmpty() ? m.captured(0) : m.captured(1)).trimmed();
            if (!v.isEmpty() && !follow.contains(v))
                follow << v;
        }
    }
    if (!follow.isEmpty())
        boxes.insert(QStringLiteral("followup"), follow.mid(0, 4).join(QStringLiteral(", ")));

    if (const auto m = rx(Rx::WoundCare).match(t); m.hasMatch())
        boxes.insert(QStringLiteral("Wound Care"), clip(m.captured(0), 80));
    if (const auto m = rx(Rx::Medications).match(t); m.hasMatch())
        boxes.insert(QStringLiteral("Medications"), clip(m.captured(1), 80));

    QString dressing;
    if (const auto m = rx(Rx::Dressings).match(t); m.hasMatch())
        dressing = clip(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1), 100);
    // Cryotherapy has no box of its own. It follows the dressing after "; ", or fills the box
    // alone when no dressing was found.
    if (const auto c = rx(Rx::Cryotherapy).match(t); c.hasMatch()) {
        const QString cryo = clip(c.captured(0), 80);
        dressing = dressing.isEmpty() ? cryo : dressing + QStringLiteral("; ") + cryo;
    }
    if (!dressing.isEmpty())
        boxes.insert(QStringLiteral("Dressings"), dressing);
    return boxes;
}

} // namespace bc::opreport
