// One literature reference of a procedure (or of a custom evidence section), the ten evidence levels
// with their badge tones, and the JSON form in which a list of references is stored.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace bc::evidence {

struct EvidenceReference {
    std::optional<qint64> id; // ms since the epoch when added; older rows may lack it
    QString title;            // required, never empty after trimming
    QString authors;
    QString journal;
    QString year; // free text, normally four digits
    QString level; // one of evidenceLevels() or ""
    QString url;
    QString notes;
    bool operator==(const EvidenceReference &) const = default;
};

// The colour family of a badge; the widgets turn it into the current theme's tokens.
enum class BadgeTone { Success, Info, Warning, Danger, Purple, Neutral };

// "Level I" … "Cohort Study", in the order the level picker lists them.
const QStringList &evidenceLevels();
// Level I, Meta-Analysis, Systematic Review and RCT: Success; Level II and Cohort Study: Info; any
// other level: Warning.
BadgeTone evidenceLevelTone(const QString &level);

// One stored object to a reference: missing or non-text fields read as "", a numeric id is kept, an id
// of another type is dropped. A stored object is never refused here: the list shows what the vault holds.
EvidenceReference referenceFromJson(const QJsonObject &o);
// The stored object: every text field, and "id" only when the reference has one.
QJsonObject referenceToJson(const EvidenceReference &r);

// A stored list (non-object entries are skipped).
std::vector<EvidenceReference> referencesFromJson(const QJsonArray &a);
QJsonArray referencesToJson(const std::vector<EvidenceReference> &refs);
// The same for the stored JSON text of a custom section's list; text that is not a JSON array reads as
// an empty list.
std::vector<EvidenceReference> referencesFromJsonText(const QString &text);
QString referencesToJsonText(const std::vector<EvidenceReference> &refs);

// Ids of references, video links and user-made sections: the clock's ms, never the same or smaller
// than the one handed out before in this process (two adds in one millisecond get different ids).
qint64 nextEntryId();

} // namespace bc::evidence
