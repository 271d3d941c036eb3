// The literature rail's work that grows with what NCBI or the AI sends back, at the largest reply the
// rail accepts: reading a 512 KiB efetch text for its three abstracts, reading a 512 KiB esummary, and
// showing the longest summary the rail shows (8,000 characters over about 160 lines) in a
// 400 px column, layout and paint included. All of it runs on the GUI thread when a reply lands.
#include "evidence/literature.h"
#include "evidence/literatureSearch.h"
#include "evidence/ui/evidenceSummaryView.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::evidence;

namespace {

const QStringList kIds{"101", "102", "103", "104", "105"};

QString bigEfetch()
{
    QString text;
    const QString line = QStringLiteral("Tranexamic acid reduced blood loss in total knee arthroplasty without raising VTE.\n");
    for (int r = 0; r < 3; ++r) {
        text += QStringLiteral("%1. J Arthroplasty. 2021.\n\nTitle.\n\nAbstract\n").arg(r + 1);
        while (text.size() < (r + 1) * kMaxPubmedReplyBytes / 3 - 200)
            text += line;
        text += QStringLiteral("\nPMID: %1\n\n\n").arg(kIds.at(r));
    }
    return text;
}

QByteArray bigEsummary()
{
    QJsonObject result;
    QJsonArray authors;
    for (int i = 0; authors.size() < 1000; ++i)
        authors.append(QJsonObject{{"name", QStringLiteral("Author%1 AB").arg(i)}});
    for (const QString &id : kIds)
        result.insert(id, QJsonObject{{"title", "A title"}, {"authors", authors}, {"source", "JBJS"}, {"pubdate", "2020"}});
    return QJsonDocument(QJsonObject{{"result", result}}).toJson(QJsonDocument::Compact).left(kMaxPubmedReplyBytes);
}

QString longSummary()
{
    QStringList lines{"**Summary**"};
    int n = 0;
    while (lines.join('\n').size() < kMaxShownSummaryChars - 100) {
        lines << (n % 3 == 0 ? QStringLiteral("• Finding %1 with **bold** study data and a cohort of patients.").arg(n)
                             : QStringLiteral("Paragraph %1 explaining the **evidence** for the operating surgeon.").arg(n));
        if (n % 10 == 0)
            lines << QString() << QStringLiteral("**Level of Evidence**: Level II");
        ++n;
    }
    return lines.join('\n');
}

void BM_ReadEfetchAtTheCap(benchmark::State &state)
{
    const QString text = bigEfetch();
    for (auto _ : state)
        benchmark::DoNotOptimize(parseEfetchAbstracts(text, kIds.mid(0, 3)));
}
BENCHMARK(BM_ReadEfetchAtTheCap)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ReadEsummaryAtTheCap(benchmark::State &state)
{
    const QByteArray body = bigEsummary();
    for (auto _ : state)
        benchmark::DoNotOptimize(parseEsummary(body, kIds));
}
BENCHMARK(BM_ReadEsummaryAtTheCap)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ShowLongestSummary(benchmark::State &state)
{
    const QString text = longSummary();
    QWidget window;
    window.resize(400, 700);
    window.show();
    auto *view = new EvidenceSummaryText(&window);
    view->setFixedWidth(376);
    for (auto _ : state) {
        view->setText(text);
        view->adjustSize();
        QApplication::processEvents();
        window.repaint();
    }
}
BENCHMARK(BM_ShowLongestSummary)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv, {true, {}}); }
