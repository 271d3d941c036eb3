// Saving the whole library from the Templates page: a bundle of 100 procedures with 5 cards each and
// a 300 KB picture per procedure (about 40 MB of file text) written through the page's save, whose
// text is made and written on a worker. Measured: the wall time of the save, and the longest stretch
// the GUI thread worked in one go meanwhile (a 1 ms timer samples the thread's CPU time), against the
// same save made on the GUI thread.
#include "vaultBenchMain.h"

#include "benchStats.h"
#include "formats/templateFiles.h"
#include "formats/templatesTransfer.h"
#include "store/fakeHost.h"
#include "support/testUtil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::formats;

namespace {

QTemporaryDir &dataDir()
{
    static QTemporaryDir dir;
    return dir;
}

class SaveHost : public test::FakeHost {
public:
    QString path;
    QString saveFile(const QString &, const QString &, const QList<FileFilter> &) override { return path; }
};

const TemplateBundle &library()
{
    static const TemplateBundle b = [] {
        TemplateBundle out;
        out.exported_at = isoTimeUtc(1797431833123);
        const QString sentence = QStringLiteral("Supine on a radiolucent table, bump under the ipsilateral hip; ");
        const QString png = QString::fromLatin1((QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(300000, 'x')).toBase64());
        for (int p = 0; p < 100; ++p) {
            BundleProcedure proc;
            proc.id = QStringLiteral("proc_%1").arg(p);
            proc.name = QStringLiteral("Procedure %1").arg(p);
            Json shared = Json::object();
            shared.insert(QStringLiteral("overview"), Json(sentence.repeated(4)));
            proc.shared_content = shared;
            for (int s = 0; s < 5; ++s) {
                BundleSurgeonCard card;
                card.surgeon_id = QStringLiteral("dr_%1").arg(s);
                card.surgeon_name = QStringLiteral("Surgeon %1").arg(s);
                for (int i = 0; i < 12; ++i) {
                    Json step = Json::object();
                    step.insert(QStringLiteral("step_number"), Json(i + 1));
                    step.insert(QStringLiteral("step_text"), Json(sentence));
                    card.steps.append(step);
                }
                proc.surgeon_data.push_back(card);
            }
            TemplateMedia m;
            m.export_key = p + 1;
            m.file_name = QStringLiteral("picture_%1.png").arg(p);
            m.context = QStringLiteral("procedure");
            m.data = png;
            proc.media.push_back(m);
            out.procedures.push_back(std::move(proc));
        }
        return out;
    }();
    return b;
}

// Runs save while a 1 ms timer samples the GUI thread; the longest CPU stretch between two samples.
template <class Save> double longestStretchMs(Save save)
{
    double last = bench::threadCpuMs();
    double longest = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double now = bench::threadCpuMs();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start();
    save();
    longest = std::max(longest, bench::threadCpuMs() - last);
    return longest;
}

void BM_SaveLibraryOnAWorker(benchmark::State &state)
{
    (void)library(); // built before anything is measured
    SaveHost host;
    Host::setInstance(&host);
    host.path = QDir(dataDir().path()).filePath(QStringLiteral("all.brcr"));
    double longest = 0;
    for (auto _ : state) {
        longest = std::max(longest, longestStretchMs([&] {
            if (!test::runTask(saveTemplateFileOffThread(library(), QStringLiteral("all.brcr"))))
                state.SkipWithError("not written");
        }));
    }
    state.counters["gui_longest_ms"] = longest;
    state.counters["file_mb"] = double(QFile(host.path).size()) / 1e6;
    Host::setInstance(nullptr);
}
BENCHMARK(BM_SaveLibraryOnAWorker)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveLibraryOnTheGuiThread(benchmark::State &state)
{
    (void)library(); // built before anything is measured
    SaveHost host;
    Host::setInstance(&host);
    host.path = QDir(dataDir().path()).filePath(QStringLiteral("all-gui.brcr"));
    double longest = 0;
    for (auto _ : state)
        longest = std::max(longest, longestStretchMs([&] { saveTemplateFile(library(), QStringLiteral("all.brcr")); }));
    state.counters["gui_longest_ms"] = longest;
    Host::setInstance(nullptr);
}
BENCHMARK(BM_SaveLibraryOnTheGuiThread)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv) { return bench::runVaultBenchmarks(argc, argv, dataDir().path()); }
