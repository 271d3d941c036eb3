// Operative-report import speed: reports per second over the test corpus, and one 100 KB report.
#include "import/opReportParser.h"

#include <QDir>
#include <QFile>
#include <benchmark/benchmark.h>

namespace {

// Times the redaction and parsing of operative reports, first over the fixture files one by one
// and then on a single long text joined from them. The files are read once, in name order, so each
// benchmark works on the same input. A file that cannot be opened is left out.
QStringList corpus()
{
    static const QStringList reports = [] {
        QStringList out;
        const QDir dir(QStringLiteral(BC_IMPORT_FIXTURES));
        for (const QString &name : dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                out << QString::fromUtf8(f.readAll());
        }
        return out;
    }();
    return reports;
}

// One long report: the corpus repeated until it reaches 100 KB.
QString longReport()
{
    // The limit counts QString characters, 102400 of them, and the final cut may fall in the
    // middle of a report.
    QString text;
    while (text.size() < 100 * 1024)
        text += corpus().join(QStringLiteral("\n\n"));
    return text.left(100 * 1024);
}

void BM_CorpusRedactAndParse(benchmark::State &state)
{
    const QStringList reports = corpus();
    if (reports.isEmpty()) {
        state.SkipWithError("no corpus");
        return;
    }
    bc::opreport::parseOperativeReport(reports.first()); // compile the patterns outside the timing
    for (auto _ : state) {
        for (const QString &report : reports) {
            // When redaction gives no value, an empty string is parsed instead, so each report
            // still counts as one item.
            auto parsed = bc::opreport::parseOperativeReport(bc::opreport::redactIdentifiers(report).value_or(QString()));
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.SetItemsProcessed(state.iterations() * reports.size());
    state.counters["reports/s"] = benchmark::Counter(double(state.iterations() * reports.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CorpusRedactAndParse)->Unit(benchmark::kMillisecond);

void BM_Redact100KB(benchmark::State &state)
{
    const QString text = longReport();
    for (auto _ : state) {
        auto r = bc::opreport::redactIdentifiers(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Redact100KB)->Unit(benchmark::kMillisecond);

void BM_Parse100KB(benchmark::State &state)
{
    // Redaction is done before the loop, so only parsing is timed. It can change the length, which
    // is why the throughput uses the size of the redacted text.
    const QString text = bc::opreport::redactIdentifiers(longReport()).value_or(QString());
    for (auto _ : state) {
        auto parsed = bc::opreport::parseOperativeReport(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Parse100KB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
