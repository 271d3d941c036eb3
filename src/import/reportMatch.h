// Which surgeon and which procedure of the vault a report names.
#pragma once

#include "db/records.h"

#include <QList>
#include <QStringList>
#include <optional>

namespace bc::opreport {

// The surgeon whose name best matches the detected one ("Dr. Jane Smith, MD"): 4 for the same name
// tokens, 3 for the same first and last token, 2 for the same last token, 1 for the same first
// token; an equal score keeps the earlier surgeon; none when nothing scores.
std::optional<db::Surgeon> matchSurgeonByName(const QList<db::Surgeon> &surgeons, const QString &detectedName);
// The name tokens the surgeon match compares (degree and "Dr" removed, lower case, 2+ letters).
QStringList surgeonNameTokens(const QString &name);

// The procedure a list of texts names, tried in order: first a procedure whose whole name equals a
// text (case and outer blanks ignored), then by shared words (at least 2, or all of a one-word
// name; the best share of the procedure's words at or above 0.6, the first text with a winner decides).
std::optional<db::Procedure> matchProcedureByName(const QList<db::Procedure> &procedures, const QStringList &texts);
// The word set the procedure match compares.
QStringList procedureMatchWords(const QString &text);

} // namespace bc::opreport
