/*
 * Finds the stored surgeon and procedure a report means by comparing normalised words. Each
 * matcher puts the stored names and the report's text through the same splitter, so case,
 * punctuation and filler drop out on both sides alike. Surgeons are then ranked by which tokens
 * agree at the first and last position, procedures by how many words they share in whatever order.
 * The answer is a copy of the winning record, or nothing when no candidate qualifies.
 */
#include "import/reportMatch.h"

#include <QRegularExpression>
#include <QSet>

namespace bc::opreport {

QStringList surgeonNameTokens(const QString &name)
{
    static const QRegularExpression degree(
        QStringLiteral("(?:,\\s*)?\\b(?:MD|DO|DDS|DPM|MBBS|PhD|FAAOS|FACS|PA-?C|NP|MS\\d?)\\.?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression title(QStringLiteral("\\bdr\\.?\\s+"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression other(QStringLiteral("[^a-z\\s'\\-]"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString s = name;
    s.remove(degree);
    if (const auto m = title.match(s); m.hasMatch())
        s.remove(m.capturedStart(), m.capturedLength());
    s = s.toLower();
    // Runs after the lower-casing, because the pattern keeps only a-z and would blank out
    // capitals. A blank is put in rather than nothing, so "Smith,Jane" still splits into two
    // tokens.
    s.replace(other, QStringLiteral(" "));
    QStringList out;
    // One-letter tokens go, so "Jane A. Smith" and "Jane Smith" give the same list and score 4.
    for (const QString &t : s.split(blanks, Qt::SkipEmptyParts))
        if (t.size() > 1)
            out << t;
    return out;
}

std::optional<db::Surgeon> matchSurgeonByName(const QList<db::Surgeon> &surgeons, const QString &detectedName)
{
    const QStringList wanted = surgeonNameTokens(detectedName);
    if (wanted.isEmpty())
        return std::nullopt;
    int bestScore = 0;
    const db::Surgeon *best = nullptr;
    for (const db::Surgeon &s : surgeons) {
        const QStringList tokens = surgeonNameTokens(s.name);
        if (tokens.isEmpty())
            continue;
        int score = 0;
        if (tokens == wanted)
            score = 4;
        else if (tokens.front() == wanted.front() && tokens.back() == wanted.back())
            score = 3;
        else if (tokens.back() == wanted.back())
            score = 2;
        else if (tokens.front() == wanted.front())
            score = 1;
        if (score > bestScore) {
            bestScore = score;
            best = &s;
        }
    }
    if (!best)
        return std::nullopt;
    return *best;
}

QStringList procedureMatchWords(const QString &text)
{
    static const QSet<QString> stop = {
        QStringLiteral("left"),      QStringLiteral("right"),     QStringLiteral("bilateral"),
        QStringLiteral("the"),       QStringLiteral("and"),       QStringLiteral("with"),
        QStringLiteral("for"),       QStringLiteral("attempted"), QStringLiteral("displaced"),
        QStringLiteral("nondisplaced"), QStringLiteral("acute"),  QStringLiteral("chronic"),
    };
    static const QRegularExpression other(QStringLiteral("[^a-z0-9\\s]"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString s = text.toLower();
    s.replace(other, QStringLiteral(" "));
    QStringList out;
    for (QString w : s.split(blanks, Qt::SkipEmptyParts)) {
        // The plural s is cut before the length and stop-word tests, so "fractures" meets
        // "fracture" and "hips" stays as "hip". Repeats are dropped to count a word once in the
        // ratio.
        if (w.endsWith(u's'))
            w.chop(1);
        if (w.size() >= 3 && !stop.contains(w) && !out.contains(w))
            out << w;
    }
    return out;
}

std::optional<db::Procedure> matchProcedureByName(const QList<db::Procedure> &procedures, const QStringList &texts)
{
    // The whole-name pass covers all texts before words are compared, so an exact name in a later
    // text beats a partial overlap in an earlier one.
    for (const QString &text : texts) {
        const QString wanted = text.trimmed().toLower();
        if (wanted.isEmpty())
            continue;
        for (const db::Procedure &p : procedures)
            if (p.name.trimmed().toLower() == wanted)
                return p;
    }
    // Kept index for index with procedures; the winner below is an index into both.
    QList<QStringList> procWords;
    procWords.reserve(procedures.size());
    for (const db::Procedure &p : procedures)
        procWords << procedureMatchWords(p.name);
    for (const QString &text : texts) {
        const QStringList words = procedureMatchWords(text);
        if (words.isEmpty())
            continue;
        const QSet<QString> set(words.begin(), words.end());
        double bestRatio = 0;
        qsizetype best = -1;
        for (qsizetype i = 0; i < procedures.size(); ++i) {
            const QStringList &pw = procWords[i];
            if (pw.isEmpty())
                continue;
            int hits = 0;
            for (const QString &w : pw)
                if (set.contains(w))
                    ++hits;
            const bool qualifies = pw.size() == 1 ? hits == 1 : hits >= 2;
            if (!qualifies)
                continue;
            // The share is of the procedure's words, so extra words in the report cost nothing.
            // Two hits on a three-word name give 0.67 and pass; two on a four-word name give 0.5
            // and fail.
            const double ratio = double(hits) / double(pw.size());
            if (ratio >= 0.6 && ratio > bestRatio) {
                bestRatio = ratio;
                best = i;
            }
        }
        if (best >= 0)
            return procedures[best];
    }
    return std::nullopt;
}

} // namespace bc::opreport
