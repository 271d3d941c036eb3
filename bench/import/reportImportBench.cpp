// A 100 KB operative report from its file to the wizard's review step: the file read with its
// de-identification, the extraction (redaction again, parse, matching) and the editable copy; then the
// same path through the wizard's widgets, ending with the review step built.
#include "support/storePorts.h"
#include "import/opReportParser.h"
#include "import/reportFiles.h"
#include "import/reportImport.h"
#include "import/reportMatch.h"
#include "import/ui/importWizard.h"
#include "store/services.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// The caller owns dir and must keep it alive while the path is in use, since its destructor
// deletes the file.
QString reportFile(QTemporaryDir &dir)
{
    QString text;
    const QDir fixtures(QStringLiteral(BC_IMPORT_FIXTURES));
    QStringList reports;
    // Sorted by name, so the joined text has the same order on every run.
    for (const QString &name : fixtures.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
        QFile f(fixtures.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            reports << QString::fromUtf8(f.readAll());
    }
    // Without fixtures the text could never grow, so the emptiness check keeps the loop from
    // running forever; the report is then empty.
    while (!reports.isEmpty() && text.size() < 100 * 1024)
        text += reports.join(QStringLiteral("\n\n"));
    const QString path = dir.filePath(QStringLiteral("report.txt"));
    QFile out(path);
    // The cut is at 102,400 characters, so text outside ASCII makes the UTF-8 file somewhat
    // larger. The file is closed when out goes out of scope, before the caller reads it.
    if (out.open(QIODevice::WriteOnly))
        out.write(text.left(100 * 1024).toUtf8());
    return path;
}

// Fills the store with 201 procedures, 30 surgeons (s0 to s29) and the one subspecialty the
// procedures point to by id. The widget benchmark selects "tka" and "s1", so both ids must stay
// here.
bc::store::StoreState seededState()
{
    using namespace bc::store;
    StoreState st;
    std::vector<Rec<bc::db::Procedure>> procs;
    std::vector<Rec<bc::db::Surgeon>> surgeons;
    auto procedure = [](const QString &id, const QString &name) {
        bc::db::Procedure p;
        p.id = id;
        p.subspecialty_id = QStringLiteral("knee");
        p.name = name;
        return makeRec(p);
    };
    // Near-identical names give the matcher many candidates to compare before the one real
    // procedure added after them.
    for (int i = 0; i < 200; ++i)
        procs.push_back(procedure(QStringLiteral("p%1").arg(i), QStringLiteral("Procedure number %1 of the knee").arg(i)));
    procs.push_back(procedure(QStringLiteral("tka"), QStringLiteral("Total Knee Arthroplasty")));
    for (int i = 0; i < 30; ++i) {
        bc::db::Surgeon s;
        s.id = QStringLiteral("s%1").arg(i);
        s.name = QStringLiteral("Surgeon Number%1").arg(i);
        surgeons.push_back(makeRec(s));
    }
    st.procedures = makeList(std::move(procs));
    st.surgeons = makeList(std::move(surgeons));
    bc::db::Subspecialty knee;
    knee.id = QStringLiteral("knee");
    knee.name = QStringLiteral("Knee");
    st.subspecialties = makeList(std::vector<Rec<bc::db::Subspecialty>>{makeRec(knee)});
    return st;
}

void BM_FileToReviewCopy(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = reportFile(dir);
    const auto st = seededState();
    QList<bc::db::Procedure> procedures;
    // The store holds records behind pointers while the matchers take plain lists, so the values
    // are copied once, outside the timing.
    for (const auto &p : *st.procedures)
        procedures << *p;
    QList<bc::db::Surgeon> surgeons;
    for (const auto &s : *st.surgeons)
        surgeons << *s;
    for (auto _ : state) {
        const auto file = bc::opreport::readReportFile(path, {QStringLiteral(BC_EXTRACTOR_BIN)});
        // A failed read passes on an empty text here rather than stopping the round.
        const auto redacted = bc::opreport::redactIdentifiers(file.text.value_or(QString()));
        const auto parsed = bc::opreport::parseOperativeReport(redacted.value_or(QString()));
        // The indications stand in when no primary diagnosis was found. The same text goes with
        // each detected name, so the matching cost grows with the number of names times the 201
        // procedures.
        const QString diagnosis = parsed->diagnoses.primary.isEmpty() ? parsed->indications : parsed->diagnoses.primary;
        for (const QString &name : parsed->detectedProcedures)
            benchmark::DoNotOptimize(bc::opreport::matchProcedureByName(procedures, {name, diagnosis}));
        benchmark::DoNotOptimize(bc::opreport::matchSurgeonByName(surgeons, parsed->detectedSurgeon));
        // The copy is made and then handed to DoNotOptimize, so the compiler cannot drop the work
        // as unused.
        auto edits = bc::opreport::editableCopy(*parsed);
        benchmark::DoNotOptimize(edits);
    }
}
BENCHMARK(BM_FileToReviewCopy)->Unit(benchmark::kMillisecond);

void BM_FileToReviewStepWidgets(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = reportFile(dir);
    bc::store::StorePorts ports = bc::test::testStorePorts();
    // Cloud sync reads as off, and a write just returns the requested value without storing it.
    ports.readCloudSyncSwitch = [] { return false; };
    ports.writeCloudSyncSwitch = [](bool on) { return on; };
    bc::store::StoreServices services(ports, seededState());
    // Selected before any wizard exists, so each one is built on a store that already has a
    // procedure and a surgeon.
    services.store.set([](bc::store::StoreState &s) {
        s.selectedProcId = QStringLiteral("tka");
        s.activeSurgeonId = QStringLiteral("s1");
    });
    for (auto _ : state) {
        // A new wizard each round, so no text, choice or edit carries over; building and
        // destroying it is part of the measured time.
        bc::opreport::ImportWizard wizard(services.store, services.structure,
                                          std::make_unique<bc::opreport::ReportSaver>(services));
        wizard.setReadBudget({QStringLiteral(BC_EXTRACTOR_BIN)});
        wizard.loadFile(path);
        // loadFile() can return before the read is over, so events are handled until it is.
        // WaitForMoreEvents sleeps between events instead of spinning, and extraction starts only
        // afterwards.
        while (wizard.readingFile())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        wizard.extractNow();
        // This choice and the two below are made only where the wizard has none of its own, so
        // what it found in the report is kept.
        if (wizard.mode().isEmpty())
            wizard.chooseMode(QStringLiteral("combined"));
        // The joined reports name surgeons the seeded vault does not have.
        if (wizard.surgeonId().isEmpty())
            wizard.chooseSurgeon(QStringLiteral("s1"));
        if (wizard.procedureId().isEmpty())
            wizard.chooseProcedure(QStringLiteral("tka"));
        // SkipWithError does not leave a range-for loop by itself, so the break is needed to keep
        // the counter below from reading a review that never opened.
        if (!wizard.review()) {
            state.SkipWithError("the review step did not open");
            break;
        }
        // Overwritten each round, so the last round's count is reported; it shows that the review
        // really held steps.
        state.counters["steps"] = double(wizard.edits().steps.size());
    }
}
BENCHMARK(BM_FileToReviewStepWidgets)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need a QApplication that outlives the benchmarks, which is why this program has its
    // own main. Qt takes its options out of argv first, and the library then reads the rest.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
