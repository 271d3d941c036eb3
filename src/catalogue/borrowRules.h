// What borrowing from another surgeon's card compares and shows: the sections it copies, the labels of
// the fields it may ask about, the value tests (has data, comparison form, true flag), the section
// previews, the conflicts between the open card and the source, and the "keep both" merge.
#pragma once

#include "db/records.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::catalogue {

struct BorrowSection {
    QString key;
    QString label;
};
// The twelve sections, in the order they are offered.
const QList<BorrowSection> &borrowSections();

// The card a copy is taken from: its surgeon card fields (toJson of the row; empty when it has none),
// lists and media (the source surgeon's rows, without evidence and surgeon photos).
struct BorrowSource {
    QJsonObject override;
    QList<db::ProcedureStep> steps;
    QList<db::CardInstrument> instruments;
    QList<db::Implant> implants;
    QList<db::MediaItem> media;
};
// Keeps the rows of the surgeon outside the contexts a card copy never takes.
QList<db::MediaItem> borrowableMedia(const QList<db::MediaItem> &rows, const QString &surgeonId);

// ---- Value tests ---------------------------------------------------------------------------------

// Set, and its plain text is not blank.
bool hasData(const QJsonValue &value);
// Plain text, lower-cased, white space collapsed, trimmed.
QString comparisonForm(const QJsonValue &value);
// true, 1, "1" or "true".
bool isTrueFlag(const QJsonValue &value);
// A list stored as a list or as JSON text of one (unreadable text: empty).
QJsonArray listValue(const QJsonValue &value);
// An object stored as one or as JSON text of one (unreadable text: empty).
QJsonObject objectValue(const QJsonValue &value);
// The code of a custom CPT entry and the text of a pearl (objects, or bare texts in older rows).
QString borrowCptCode(const QJsonValue &entry);
QString borrowPearlText(const QJsonValue &entry);
// text cut to max characters followed by "…" when longer.
QString cutText(const QString &text, int max);

// ---- Fields --------------------------------------------------------------------------------------

inline const QStringList kSetupShortFields = {QStringLiteral("table_type"), QStringLiteral("bump_type"),
                                               QStringLiteral("positioning_extras"), QStringLiteral("fluoroscopy")};
inline const QStringList kImagingFields = {QStringLiteral("xray_preop_notes"), QStringLiteral("xray_intraop_notes"),
                                            QStringLiteral("xray_postop_notes"), QStringLiteral("imaging_notes")};
inline const QStringList kNotesFields = {QStringLiteral("operative_note"), QStringLiteral("general_notes")};

bool isShortField(const QString &field);
// Fields whose two values cannot both be kept.
bool isSingleChoiceField(const QString &field);
QString fieldLabel(const QString &field);
// The label of a post-op box (the key itself when it has none).
QString postopBoxLabel(const QString &box);
// The text fields a section asks about, in order (setup: setup, the short fields, the sterile
// tourniquet and the position).
QStringList conflictFieldsOf(const QString &section);

// ---- Sections ------------------------------------------------------------------------------------

bool sectionHasData(const QString &section, const BorrowSource &source);
// The section card's preview, cut to 130 characters.
QString sectionPreview(const QString &section, const BorrowSource &source);

// ---- Conflicts -----------------------------------------------------------------------------------

struct BorrowConflict {
    QString key; // the field, or "postop:<box>"
    QString label;
    QString current;
    QString incoming;
    bool canKeepBoth = true;
};
// Fields and post-op boxes of the selected sections that both cards fill differently; with only, kept
// to those keys.
QList<BorrowConflict> listConflicts(const QStringList &sections, const QJsonObject &current, const QJsonObject &source,
                                    const std::optional<QSet<QString>> &only = std::nullopt);

// "Keep both" of a card field: short fields joined by " / "; rich text (either side holding a tag) as
// escaped plain sides joined by <br>; otherwise a blank line between.
QString mergeKeepBoth(const QString &field, const QString &current, const QString &incoming);
// Escapes &, < and > and turns line breaks into <br>.
QString escapeAsRichText(const QString &plain);

// The key of a post-op box conflict.
QString postopKey(const QString &box);

} // namespace bc::catalogue
