// How names become keys and ids, in one place: the name key that matches people and specialties by
// name, the step-text key that finds repeated steps, and the slug that procedure and surgeon ids are
// made from. Every caller that compares names or makes an id from one goes through these.
#pragma once

#include <QString>
#include <QStringList>

namespace bc::names {

// The text trimmed and lower-cased ("  Dr Smith " and "dr smith" share a key).
QString nameKey(const QString &text);
// Lower-cased, each run of white space one blank, trimmed: texts that differ only in case or spacing
// share a key.
QString spacingKey(const QString &text);
// The words of a typed text: split at runs of white space of any script (the no-break space, the em
// space and the ideographic space included), none empty.
QStringList spaceSeparatedWords(const QString &text);
// The reduction of a name used for ids: lower case, letters of every script kept without their
// accents (decomposed, combining marks dropped), each run of white space one "_", every other
// character that is not a letter, digit or "_" dropped. "Müller" gives "muller".
QString slug(const QString &name);
// True when the slug holds at least one letter or digit (not only underscores, not empty).
bool hasLetterOrDigit(const QString &slug);
// The ids made from names; empty when the name holds no letter or digit.
QString procedureIdFromName(const QString &name);
QString surgeonIdFromName(const QString &name);
// A stored file's name as the user gave it: the "<number>_" that keeps stored names apart removed.
QString storedFileDisplayName(const QString &fileName);

} // namespace bc::names
