// The demo's sample library, shipped as one data file: the specialties, the procedures within them,
// three surgeons, shared content for three procedures and four sample cards. It is read and checked
// once, then written into the demo's in-memory vault through the repositories, so every rule of the
// vault holds for it.
#pragma once

#include "db/records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>

namespace bc::demo {

inline constexpr char kDemoDatasetPath[] = "/assets/demo/demoDataset.json";

struct DemoInstrument {
    qint64 id = 0;
    QString name;
    QString category;
};

struct DemoCard {
    QString procedureId;
    QString surgeonId;
    db::ProcedureOverride fields; // setup, draping, postop, pearls
    QList<db::ProcedureStep> steps;
    QList<DemoInstrument> instruments;
    QList<db::Implant> implants; // id, implant_name, size, detail
};

struct DemoDataset {
    QList<db::Subspecialty> subspecialties;
    QList<db::Procedure> procedures; // in the file's order; sort_order is the place within its specialty
    QList<db::Surgeon> surgeons;
    QList<db::SharedContent> shared;
    QList<DemoCard> cards;
};

// The shipped dataset, read once. Throws bc::Error when the file is missing or fails its checks.
const DemoDataset &demoDataset();
// Reads and checks a dataset: every id present and unique within its kind, every procedure in a
// listed specialty, every card and shared entry on a listed procedure and surgeon, step numbers 1..n.
// Throws bc::Error naming the first fault.
DemoDataset parseDemoDataset(const QByteArray &json);

// Empties the open vault's library: specialties, procedures (with everything of theirs), surgeons,
// instruments. What the vault's own preparation put there goes too.
void clearLibrary();
// Writes the dataset into the open vault (expected empty): specialties, procedures with their order
// and body parts, surgeons, shared content, then each card's fields, steps, instruments and implants.
void seedVault(const DemoDataset &data);

} // namespace bc::demo
