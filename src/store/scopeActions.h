// Scope switching and list loading: the request of a vault switch, what a list re-read applied, and
// the choice of the surgeon whose card opens with a procedure.
#pragma once

#include "store/state.h"

#include <QStringList>

namespace bc::store {

// A vault to open: kind "workspace" (with its id and name) or anything else for the personal vault.
// silent keeps the loading screen away; transient opens it only for a copy (no change feed, no pull,
// card writes refused until the next switch).
struct ScopeRequest {
    QString kind = QStringLiteral("personal");
    OptText workspaceId;
    QString name;
    bool silent = false;
    bool transient = false;
};

// The six lists of a vault, by their state names.
inline const QStringList kScopeLists = {QStringLiteral("subspecialties"), QStringLiteral("procedures"),
                                        QStringLiteral("surgeons"),       QStringLiteral("customSections"),
                                        QStringLiteral("noteSections"),   QStringLiteral("notePages")};

// What a re-read of lists did: applied (read and newer than the last applied read of that list),
// failed (with errors, by list name), read (every successful read, applied or not).
struct ReadListsResult {
    QStringList applied;
    QStringList failed;
    QStringList read;
    QHash<QString, QString> errors;
};

// The surgeons that may hold a card of the procedure: those without specialties, or whose
// specialties hold the procedure's subspecialty.
std::vector<Rec<db::Surgeon>> surgeonsForProcedure(const std::vector<Rec<db::Surgeon>> &surgeons,
                                                   const db::Procedure &procedure);

// The surgeon whose card opens with the procedure: a requested surgeon that exists (eligible or not);
// else the first eligible surgeon with own card content for the procedure; else the current surgeon
// when eligible; else the first eligible. With none eligible: the requested, else the current one.
OptText pickCardSurgeon(const std::vector<Rec<db::Surgeon>> &surgeons, const db::Procedure &procedure,
                        const FillIndex &filled, const OptText &current, const OptText &requested);

} // namespace bc::store
