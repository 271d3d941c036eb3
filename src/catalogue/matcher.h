// Procedure-name matching: the text normaliser, the shorthand tokeniser and the score of a typed query
// against a procedure name. A name and a query can be prepared once and scored many times (the
// sidebar filter and the global search score every procedure on each keystroke).
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <vector>

namespace bc::catalogue {

// Accents and apostrophes dropped, "&" read as "and", lower case, every other run of non-alphanumerics one blank.
QString normalizeText(const QString &text);
// 0 (no match) to 3 (best).
int procedureMatchScore(const QString &name, const QString &query);
// True when the query normalises to empty text or scores above 0.
bool procedureNameMatches(const QString &name, const QString &query);

// One token of a normalised text: a shorthand group (group >= 0, text the phrase it was written
// with) or a word no phrase took (group -1).
struct MatchToken {
    int group = -1;
    QString text;
    bool operator==(const MatchToken &) const = default;
};

// The tokens of a normalised text, in text order.
std::vector<MatchToken> tokenize(const QString &normalized);
// The text's tokens joined by blanks, each group written as its key ("total knee arthroplasty
// revision" gives "tka revision"). Takes any text; it is normalised first.
QString canonicalForm(const QString &text);

// A procedure name ready to be scored.
struct PreparedName {
    QString normalized;
    QString canonical;
    QSet<QString> words; // its own words and the full-name words of its groups
    QSet<int> keys;      // its groups, those including them, and the fracture groups they make
};
PreparedName prepareName(const QString &name);

// A query ready to be scored.
struct PreparedQuery {
    QString normalized;
    QString canonical;
    std::vector<MatchToken> tokens;
};
PreparedQuery prepareQuery(const QString &query);

int procedureMatchScore(const PreparedName &name, const PreparedQuery &query);

// The keys of the groups a name holds after expansion, in table order (for inspection and tests).
QStringList expandedKeys(const QString &name);

} // namespace bc::catalogue
