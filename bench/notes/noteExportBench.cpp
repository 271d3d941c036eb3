// Building the Word document of notes (body conversion and the stored ZIP package), which runs on a
// worker thread: one page of 2,000 paragraphs with 20 tables, and a notebook of 20 sections of 25
// such pages of 100 paragraphs; the print page of the large page.
#include "coreBenchMain.h"
#include "notes/noteExport.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <benchmark/benchmark.h>

using namespace bc;

namespace {

// Times turning notes into a Word package and into a print page, on generated pages whose content
// is JSON text as the page record holds it. The small builders nest: text runs go into paragraphs,
// paragraphs into table cells, and pageContent() joins them into one document string. Input is
// made before the loops, so the figures cover conversion and packaging only. The same fixed value
// is passed to each conversion, so repeated runs work on equal input.
constexpr qint64 kAt = 1'772'712'000'000;

QJsonObject textNode(const QString &text, const QStringList &marks = {})
{
    QJsonObject t{{"type", "text"}, {"text", text}};
    if (!marks.isEmpty()) {
        QJsonArray m;
        for (const QString &mark : marks)
            m.append(QJsonObject{{"type", mark}});
        t.insert("marks", m);
    }
    return t;
}

QJsonObject paragraph(int i)
{
    // Three runs with no mark, one mark and two marks at once; the & and < in the last cannot
    // stand unescaped in XML.
    return QJsonObject{{"type", "paragraph"},
                       {"content", QJsonArray{textNode(QStringLiteral("Paragraph %1 of the operative note, ").arg(i)),
                                              textNode(QStringLiteral("with bold"), {"bold"}),
                                              textNode(QStringLiteral(" and italic text & symbols <>."), {"italic", "strike"})}}};
}

QJsonObject table(int i)
{
    QJsonArray rows;
    for (int r = 0; r < 5; ++r) {
        QJsonArray cells;
        // Cell numbers stay distinct within and between tables: i = 99 gives 9900 to 9919, and the
        // next table starts at least 100 higher.
        for (int c = 0; c < 4; ++c)
            cells.append(QJsonObject{{"type", r == 0 ? "tableHeader" : "tableCell"},
                                     {"content", QJsonArray{paragraph(i * 100 + r * 4 + c)}}});
        rows.append(QJsonObject{{"type", "tableRow"}, {"content", cells}});
    }
    return QJsonObject{{"type", "table"}, {"content", rows}};
}

QString pageContent(int paragraphs, int tables)
{
    QJsonArray content;
    // tables must not exceed paragraphs, or the division gives 0 and the remainder below is
    // undefined. For 2000 and 20 it gives 100, so tables follow paragraphs 99, 199 ... 1999. An
    // uneven split can give more tables than asked: 100 and 30 give 33.
    const int every = tables > 0 ? paragraphs / tables : paragraphs + 1;
    for (int i = 0; i < paragraphs; ++i) {
        content.append(paragraph(i));
        if (tables > 0 && i % every == every - 1)
            content.append(table(i));
    }
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", "doc"}, {"content", content}}).toJson(QJsonDocument::Compact));
}

db::NotePage bigPage()
{
    db::NotePage p;
    p.id = "p";
    p.section_id = "s";
    p.title = "Big page";
    p.content = pageContent(2000, 20);
    return p;
}

void BM_OnePageDocx(benchmark::State &state)
{
    // With the 20 paragraphs in each table this page holds 2,400 paragraphs.
    const db::NotePage page = bigPage();
    qint64 bytes = 0;
    for (auto _ : state) {
        // Both stages are timed together: the body conversion, then the package built around it.
        const QByteArray docx = notes::buildDocxPackage(notes::notePageBodyWordml(page, kAt));
        bytes = docx.size();
        benchmark::DoNotOptimize(docx.constData());
    }
    state.counters["package_kb"] = double(bytes) / 1024;
}
BENCHMARK(BM_OnePageDocx)->Unit(benchmark::kMillisecond);

void BM_WholeNotebookDocx(benchmark::State &state)
{
    QList<db::NoteSection> sections;
    QList<db::NotePage> pages;
    // One text serves all 500 pages; QString shares it, so the setup stays small while the export
    // is handed 60,000 paragraphs, counting those in tables.
    const QString content = pageContent(100, 1);
    for (int s = 0; s < 20; ++s) {
        sections.append(db::NoteSection{QStringLiteral("s%1").arg(s), QStringLiteral("Section %1").arg(s), s, {}});
        for (int p = 0; p < 25; ++p) {
            db::NotePage page;
            page.id = QStringLiteral("p%1_%2").arg(s).arg(p);
            // Ties the page to the section just appended, so the section must be added before its
            // pages.
            page.section_id = sections.last().id;
            page.title = QStringLiteral("Page %1").arg(p);
            page.content = content;
            pages.append(page);
        }
    }
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray docx = notes::buildDocxPackage(notes::notesBodyWordml(sections, pages, kAt));
        bytes = docx.size();
        benchmark::DoNotOptimize(docx.constData());
    }
    state.counters["package_kb"] = double(bytes) / 1024;
}
BENCHMARK(BM_WholeNotebookDocx)->Unit(benchmark::kMillisecond);

void BM_PrintPage(benchmark::State &state)
{
    // The loop below also counts encoding the HTML as UTF-8, and keeps only its size.
    const db::NotePage page = bigPage();
    for (auto _ : state)
        benchmark::DoNotOptimize(notes::notePrintHtml(page, kAt).toUtf8().size());
}
BENCHMARK(BM_PrintPage)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bc::bench::runCoreBenchmarks(argc, argv); }
