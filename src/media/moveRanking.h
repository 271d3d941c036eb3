// The rules of the move dialog, apart from its widgets: the procedure list grouped under the chosen
// surgeon and ranked by the shorthand-aware score, the best match, the lines that tell apart rows of
// the same name, the place a picture really lands in, when "Move" may be pressed, and its texts.
#pragma once

#include "catalogue/matcher.h"
#include "db/records.h"
#include "store/state.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace bc::media {

// "picture" for pictures (by media type or extension), else "file".
QString mediaNoun(const db::MediaItem &item);
// The noun with "s" unless count is 1.
QString nounFor(int count, const QString &noun);

// The specialties a surgeon is listed under: the link list, else the primary specialty.
QStringList surgeonSpecialtyIds(const db::Surgeon &surgeon);

// ---- The procedure list ---------------------------------------------------------------------------

struct RankedRow {
    QString procId;
    QString name;
    int score = 0;
    QString sameNameLine;  // set when another row of the group has the same normalised name
    QString notYetLine;    // "Not yet under <surgeon>" (rows elsewhere)
    QString addsSpecialty; // "Adds <specialty> to <surgeon>" when the move would add it
    bool best = false;
};

struct RankedGroup {
    QString title;
    QString emptyText;
    std::vector<RankedRow> rows;
};

struct RankContext {
    QString query;
    store::OptText surgeonId;              // none: no surgeon chosen
    store::Rec<store::FillIndex> fill;     // which surgeons have content where
    store::CardKey itemCard;               // the moved item's own card (no "Adds" line there)
};

// The procedures of a vault prepared once for scoring; ranking then costs one query preparation and
// one score per procedure.
class ProcedureRanker {
public:
    ProcedureRanker(const store::List<db::Procedure> &procedures, const store::List<db::Subspecialty> &specialties,
                    const store::List<db::Surgeon> &surgeons);

    std::vector<RankedGroup> rank(const RankContext &context) const;

private:
    struct Entry {
        store::Rec<db::Procedure> procedure;
        catalogue::PreparedName prepared;
        QString normalized;
    };
    std::vector<Entry> entries_;
    QHash<QString, QString> specialtyNames_;
    QHash<QString, store::Rec<db::Surgeon>> surgeons_;
};

// The best match of ranked groups: the one top-scoring row (score at least 2) of the first group
// that has one; a tie gives none. Marks it and answers its procedure.
std::optional<QString> markBestMatch(std::vector<RankedGroup> &groups);

// ---- The move -------------------------------------------------------------------------------------

// Where the picture lands: the chosen place while the destination's steps load or when the
// destination offers it; else "Step Reference Images" for a step place and "Additional
// Positioning Diagrams" for anything else.
QString effectivePlace(const QString &chosen, bool stepsLoading, const QStringList &destinationPlaces);

struct MoveTarget {
    QString procedureId;
    store::OptText surgeonId; // none: shared
    QString place;            // the effective place
};
// Whether moving the items (ids picked by the user) to target changes a procedure, a filed surgeon
// or a place of any of them.
bool moveChangesSomething(const QList<db::MediaItem> &items, const QList<qint64> &ids, const MoveTarget &target,
                          const QStringList &listedSurgeonIds);

struct MoveReadiness {
    bool running = false;
    bool stepsKnown = true;
    bool procedureChosen = false;
    bool surgeonChosen = false;
    bool itemShared = false;
    bool changes = false;
};
bool moveEnabled(const MoveReadiness &r);

// The specialty the surgeon would gain by a procedure of specialtyId (none when already listed).
std::optional<QString> specialtyToAdd(const QString &specialtyId, const db::Surgeon &surgeon);
QString addsSpecialtyText(const QString &specialtyName, const QString &surgeonName);

// "<surgeon> → <procedure> → <place>", "Shared" for no surgeon, "…" for a missing part.
QString destinationLine(const store::OptText &surgeonName, const QString &procedureName, const QString &placeLabel);
// Procedure, surgeon (or "All surgeons") and place, joined by " · ", empty parts left out.
QString moveNoticeLabel(const QString &procedureName, const store::OptText &surgeonName, const QString &placeLabel);
QString moveAnnouncement(int count, const QString &noun, const QString &label);

} // namespace bc::media
