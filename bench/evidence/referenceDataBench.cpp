// Reading and indexing the three reference tables at their full size (238 procedures; 2,194 curated
// videos, 1,199 foundational papers and 462 + 261 textbook readings, names with parenthesised parts
// and spaced dashes so the base groups form), then one lookup by a name that only its base group
// matches. Each table is generated once; the timed part is the parse, the checks and the index.
#include "coreBenchMain.h"
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>

#include "evidence/referenceData.h"

using namespace bc::evidence;

namespace {

// Builds three JSON tables in memory, hands them to the evidence parsers and times the result. The
// table builders walk the same procedure numbers and key their rows by the slug of the same
// generated name, so a procedure's videos, papers and readings meet under one key. The parsed
// tables are then passed together to a lookup whose name is not among the generated ones. Changing
// this count changes the size of every table and the split of rows between procedures.
constexpr int kProcedures = 238;

// The remainder of i by four picks the form and i / 4 the shared base: 28 gives "Generated
// Procedure 7", 29 adds "(Variant 29)", 30 adds "— Revision 30" and 31 adds "- Staged 31". The
// last group holds just 236 and 237.
QString nameOf(int i)
{
    // Every third name has a parenthesised part and every fourth a spaced dash; groups of up to four
    // share a base name.
    const QString base = QStringLiteral("Generated Procedure %1").arg(i / 4);
    if (i % 4 == 1)
        return base + QStringLiteral(" (Variant %1)").arg(i);
    if (i % 4 == 2)
        return base + QStringLiteral(" — Revision %1").arg(i);
    if (i % 4 == 3)
        return base + QStringLiteral(" - Staged %1").arg(i);
    return base;
}

// The header fields shared by the three tables. The keys in names must come from the same slug
// call as the keys in procedures, or rows and names would no longer match.
QJsonObject common(int version)
{
    QJsonObject names;
    for (int i = 0; i < kProcedures; ++i)
        names.insert(referenceSlug(nameOf(i)), nameOf(i));
    return {{"version", version}, {"updated", "2026-01-01"}, {"note", "Generated rows."}, {"names", names},
            {"aliases", QJsonObject{{"generated-alias", referenceSlug(nameOf(0))}}}};
}

// n entries spread over the procedures, at least one each.
int share(int total, int i) { return total / kProcedures + (i < total % kProcedures ? 1 : 0); }

QByteArray videos()
{
    QJsonObject t = common(3);
    QJsonObject procs;
    static const char *access[] = {"free", "free login", "member", "paid"};
    for (int i = 0; i < kProcedures; ++i) {
        QJsonArray list;
        // 2,194 over 238 is 9 with 52 left over, so procedures 0 to 51 get ten videos and the
        // others nine.
        for (int k = 0; k < share(2194, i); ++k)
            list.append(QJsonObject{{"title", QStringLiteral("Video %1.%2").arg(i).arg(k)},
                                    {"url", QStringLiteral("https://example.org/v/%1/%2").arg(i / 4).arg(k)},
                                    {"source", "Example Society"}, {"presenter", "Presenter"},
                                    {"year", k % 2 ? "2019" : ""}, {"access", access[k % 4]},
                                    {"kind", k % 3 ? "surgical technique" : "lecture"}, {"manufacturer", k % 7 == 0},
                                    {"group", k % 3 ? "technique" : "talk"}});
        procs.insert(referenceSlug(nameOf(i)), list);
    }
    t["procedures"] = procs;
    return QJsonDocument(t).toJson(QJsonDocument::Compact);
}

QByteArray papers()
{
    QJsonObject t = common(1);
    QJsonObject procs;
    static const char *types[] = {"Original technique", "Landmark trial", "Classification", "Outcomes", "Review"};
    for (int i = 0; i < kProcedures; ++i) {
        QJsonArray list;
        // 1,199 over 238 is 5 with 9 left over: six papers for procedures 0 to 8, five for the
        // others.
        for (int k = 0; k < share(1199, i); ++k) {
            // Procedures with one base name share their PMIDs: 28 to 31 all start at 10000070. k
            // stays below 10, so neighbouring groups never overlap.
            QJsonObject p{{"pmid", QString::number(10000000 + (i / 4) * 10 + k)},
                          {"title", QStringLiteral("Paper %1.%2 on a generated operation").arg(i).arg(k)},
                          {"authors", "Doe J, Roe K, Poe L"}, {"journal", "Example Journal"}, {"year", 1990 + k},
                          {"type", types[k % 5]}, {"why", "Why this paper matters, in one line."}};
            if (k == 0 && i % 3 == 0)
                p["pmc"] = QStringLiteral("PMC%1").arg(i);
            list.append(p);
        }
        procs.insert(referenceSlug(nameOf(i)), list);
    }
    t["procedures"] = procs;
    return QJsonDocument(t).toJson(QJsonDocument::Compact);
}

QByteArray textbooks()
{
    QJsonObject t = common(1);
    QJsonObject books;
    for (int b = 0; b < 9; ++b) {
        QJsonObject chapters;
        for (int c = 1; c <= 38; ++c)
            chapters.insert(QString::number(c), QStringLiteral("Chapter %1").arg(c));
        books.insert(QStringLiteral("BK%1").arg(b + 1),
                     QJsonObject{{"title", QStringLiteral("Book %1").arg(b + 1)}, {"full", "A generated book"}, {"year", 2020},
                                 {"url", QStringLiteral("https://example.org/book/%1").arg(b)}, {"tocSource", "generated"},
                                 {"chapters", chapters}});
    }
    t["books"] = books;
    QJsonObject procs;
    int oku = 0, free = 0;
    for (int i = 0; i < kProcedures; ++i) {
        QJsonArray o, f;
        // Two readings per procedure use up the 462 at procedure 230; the last seven get an empty
        // list. The running number picks book and chapter: 100 gives BK2, chapter 25. Pairs repeat
        // after 9 × 38 = 342 readings.
        for (int k = 0; k < 2 && oku < 462; ++k, ++oku)
            o.append(QJsonArray{QStringLiteral("BK%1").arg(oku % 9 + 1), QString::number(oku % 38 + 1)});
        for (int k = 0; k < 2 && free < 261 && (i + k) % 2 == 0; ++k, ++free)
            f.append(QJsonObject{{"title", QStringLiteral("Free chapter %1").arg(free)},
                                 {"url", QStringLiteral("https://example.org/free/%1").arg(free)}});
        procs.insert(referenceSlug(nameOf(i)), QJsonObject{{"oku", o}, {"free", f}});
    }
    t["procedures"] = procs;
    return QJsonDocument(t).toJson(QJsonDocument::Compact);
}

void BM_LoadAndIndexAllTables(benchmark::State &state)
{
    // Generated before the loop, so building the JSON stays out of the measured time.
    const QByteArray v = videos(), p = papers(), b = textbooks();
    size_t videoCount = 0, found = 0;
    for (auto _ : state) {
        const auto vi = parseCuratedVideos(v);
        const auto pi = parseFoundationalPapers(p);
        const auto bi = parseTextbookReadings(b);
        if (!vi || !pi || !bi) {
            state.SkipWithError("a generated table was refused");
            return;
        }
        // Reset on each pass, so the counter reports one load rather than the sum of all
        // iterations.
        videoCount = 0;
        for (const auto &list : vi->procs)
            videoCount += list.size();
        // One lookup by a name only the base group matches.
        const ReferenceCounts c = referenceCounts(&*pi, &*bi, &*vi, QStringLiteral("Generated Procedure 7 (Bilateral)"));
        found = size_t(c.papers + c.readings + c.videos);
        benchmark::DoNotOptimize(found);
    }
    state.counters["videos"] = double(videoCount);
    state.counters["lookup_entries"] = double(found);
    state.counters["bytes"] = double(v.size() + p.size() + b.size());
}
BENCHMARK(BM_LoadAndIndexAllTables)->Unit(benchmark::kMillisecond)->Iterations(20);

// Parsing happens once before the loop, which leaves just the lookup in the measured time. No
// generated name ends in "— Left"; the part before the dash is the base name of procedures 28 to
// 31.
void BM_OneLookup(benchmark::State &state)
{
    const auto vi = parseCuratedVideos(videos());
    const auto pi = parseFoundationalPapers(papers());
    const auto bi = parseTextbookReadings(textbooks());
    for (auto _ : state)
        benchmark::DoNotOptimize(referenceCounts(&*pi, &*bi, &*vi, QStringLiteral("Generated Procedure 7 — Left")));
}
// With no fixed iteration count, the benchmark library chooses enough passes to time so short a
// call.
BENCHMARK(BM_OneLookup)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) { return bc::bench::runCoreBenchmarks(argc, argv); }
