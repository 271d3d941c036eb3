// Comparing and merging two surgeons' versions of one card: which fields conflict, and the "add mine
// under theirs" merge used when a card is appended to an existing one.
#pragma once

#include <QJsonObject>
#include <QStringList>
#include <optional>

namespace bc::formats {

// The card's long text fields and its short (scalar) fields, in the order conflicts are listed.
extern const QStringList kOverrideTextFields;
extern const QStringList kOverrideScalarFields;

// Names of the card fields where both sides hold a non-blank value and the values differ, then
// "pearls" and "postop". Either side may be absent (read as {}); stored texts of pearls and postop
// are parsed first (unreadable reads as empty).
QStringList overrideConflictFields(const std::optional<QJsonObject> &mine, const std::optional<QJsonObject> &theirs);

// The existing card with the incoming one added under it: blank fields take the incoming value,
// differing texts are joined under a separator, scalars as "a / b", flags only when absent, new
// pearls and CPT codes appended, post-op boxes merged. pearls and custom_cpt stay lists, postop an
// object.
QJsonObject mergeOverrideAppend(const std::optional<QJsonObject> &existing, const QJsonObject &incoming);

// A value that counts as blank: missing, null, a text empty after trimming, or an empty list.
bool isBlankValue(const QJsonValue &v);

} // namespace bc::formats
