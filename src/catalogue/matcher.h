// Procedure-name matching: the text normaliser and the score of a typed query against a procedure name.
#pragma once

#include <QString>

namespace bc::catalogue {

// Accents and apostrophes dropped, "&" read as "and", lower case, every other run of non-alphanumerics one blank.
QString normalizeText(const QString &text);
// 0 (no match) to 3 (best).
int procedureMatchScore(const QString &name, const QString &query);
// True when the query normalises to empty text or scores above 0.
bool procedureNameMatches(const QString &name, const QString &query);

} // namespace bc::catalogue
