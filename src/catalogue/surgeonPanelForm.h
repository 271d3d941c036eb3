// The surgeon panel's specialty choice: one primary and the secondary specialties, and the list of
// links that is written for them (the primary first).
#pragma once

#include "db/records.h"

#include <QString>
#include <QStringList>

namespace bc::catalogue {

struct SurgeonPanelSpecialties {
    QString primary;         // empty: none
    QStringList secondaries; // never holds the primary

    // The surgeon's primary specialty, and its links without the primary as the secondaries.
    static SurgeonPanelSpecialties of(const db::Surgeon &surgeon);

    // The links to write: the primary first (when there is one), then the secondaries.
    QStringList written() const;
    // A new primary (empty: none); it leaves the secondaries.
    void choosePrimary(const QString &id);
    // Checks or unchecks a secondary specialty (the primary is never one).
    void setSecondary(const QString &id, bool on);
    // The line under the secondary boxes.
    QString hint() const;

    bool operator==(const SurgeonPanelSpecialties &) const = default;
};

} // namespace bc::catalogue
