// Small made-up researched cards: one bundle per card, a procedure with a card for "Generic".
#pragma once

#include "demo/researchedCatalog.h"

#include <QJsonArray>
#include <QJsonObject>

namespace bc::test {

// Gives the tests a complete researched bundle without a real catalogue. The bundle holds one
// procedure with one "Generic" card, and its texts are made from the procedure name.
// MadeUpCatalogue wraps such bundles in a transport that turns requested ids into a successful
// reply and records the ids of each call.
inline QJsonObject researchedBundle(const QString &procedureName, int steps = 12)
{
    QJsonArray rows;
    // Step numbers start at 1 and each fourth step is critical: 12 steps mark 4, 8 and 12, while 3
    // steps mark none.
    for (int i = 1; i <= steps; ++i)
        rows.append(QJsonObject{{"step_number", i}, {"step_text", QStringLiteral("Step %1 of %2.").arg(i).arg(procedureName)},
                                {"is_critical", i % 4 == 0}});
    const QJsonObject card{{"surgeon_name", "Generic"},
                           {"override", QJsonObject{{"setup", "Supine."}, {"draping", "Standard drape."}}},
                           {"steps", rows},
                           {"instruments", QJsonArray()},
                           {"implants", QJsonArray()}};
    const QJsonObject proc{{"name", procedureName},
                           {"subspecialty_name", "Sports Medicine"},
                           {"shared_content", QJsonObject{{"overview", "Overview of " + procedureName + "."}}},
                           {"surgeon_data", QJsonArray{card}}};
    return QJsonObject{{"version", "1.0"}, {"app", "Bramblecrest"}, {"procedures", QJsonArray{proc}}};
}

// A catalogue serving "Card <n>" for the id "rc-<n>", counting its fetches.
struct MadeUpCatalogue {
    QList<QStringList> fetches;
    demo::LibraryTransport transport()
    {
        // The lambda keeps a pointer to this object, so the catalogue must outlive the transport.
        return [this](QJsonObject body) -> QCoro::Task<demo::LibraryReply> {
            QJsonArray bundles;
            QStringList ids;
            for (const QJsonValue &v : body.value("ids").toArray()) {
                const QString id = v.toString();
                ids << id;
                // mid(3) cuts off "rc-", so "rc-7" becomes "Card 7".
                bundles.append(QJsonObject{{"id", id}, {"bundle", researchedBundle("Card " + id.mid(3))}});
            }
            fetches << ids;
            co_return demo::LibraryReply{true, QJsonObject{{"bundles", bundles}}, {}};
        };
    }
};

} // namespace bc::test
