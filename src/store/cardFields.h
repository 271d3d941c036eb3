// Card field helpers shared by the save pipeline and the pushes: the labels undo entries use for card
// fields, and post-op box patches (a patch names the boxes of the post-op grid it sets and removes,
// so that edits of different boxes on two devices both survive).
#pragma once

#include "db/records.h"
#include "store/state.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace bc::store {

// "setup", "post-op plan", "pearls & pitfalls", ...; any other field its name with blanks for underscores.
QString cardFieldLabel(const QString &field);

// Whether name is a field an edit may write: a column of the surgeon card (shared content) other than
// its keys and its time stamp.
bool isOverrideField(const QString &name);
bool isSharedField(const QString &name);
// Throws bc::Error naming the first name that is not such a field.
void requireOverrideFields(const QStringList &names);
void requireSharedFields(const QStringList &names);

// {"__postopBoxes": true, "set": {box: value}, "unset": [box, ...]}
QJsonObject postopBoxPatch(const QJsonObject &set, const QStringList &unset);
bool isPostopBoxPatch(const QJsonValue &value);
// A post-op value as an object: an object as it is, JSON text parsed, anything unreadable {}.
QJsonObject postopObject(const QJsonValue &value);
// The post-op value with the patch's boxes set and removed.
QJsonObject applyPostopBoxPatch(const QJsonValue &postop, const QJsonObject &patch);
// Box names whose values differ between two post-op values (sorted).
QStringList changedPostopBoxes(const QJsonValue &before, const QJsonValue &after);
// The patch for the given boxes: each taken from value when present there, unset when absent.
QJsonObject postopBoxPatchFor(const QJsonValue &value, const QStringList &boxes);
// Two field sets of a card merged: the second wins, except that a post-op box patch in the second is
// applied onto the first's post-op value.
QJsonObject mergeOverrideFields(const QJsonObject &first, const QJsonObject &second);
// The row with the fields set; a post-op box patch is applied to the row's post-op value. Names that
// are not fields of the row are ignored.
db::ProcedureOverride applyOverrideFields(db::ProcedureOverride row, const QJsonObject &fields);
db::SharedContent applySharedFields(db::SharedContent row, const QJsonObject &fields);

// OR checklist ticks carried to a re-read step list: a tick follows its step's text and comment to
// the same occurrence of that content in the new list, when the content occurs equally often in both.
QSet<int> carryCheckedSteps(const std::vector<Rec<db::ProcedureStep>> &before,
                            const std::vector<Rec<db::ProcedureStep>> &after, const QSet<int> &ticks);

} // namespace bc::store
