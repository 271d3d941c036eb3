// A long notebook page in the page editor: 2,000 paragraphs (marks, links, tabs) with 20 tables of
// 6 × 4 cells among them. Measured: converting the stored document into the editor (open), the
// editor's document back into the stored JSON (save), both through the widget, and one typed
// character (the key event handled and the page laid out again). Times in ms, medians.
#include "support/storePorts.h"
#include "benchStats.h"
#include "widgetBenchMain.h"

#include "media/settingsMediaActions.h"
#include "notes/noteDocument.h"
#include "notes/ui/noteEditor.h"
#include "store/services.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace bc;
using bc::bench::percentile;

namespace {

// Builds one long notebook page as JSON and times its way into the editor and back out, then
// single keystrokes in the middle of it; a second run times the two converters without a widget.
// Both runs take their page from longPage(). The widget run also compares the saved document with
// the one it loaded, so the generated JSON has to be in exactly the form that saving yields. Each
// step is timed by hand and reported as a counter, because the benchmark's own time covers a whole
// iteration, window building included.
QJsonObject text(const QString &t, const QJsonArray &marks = {})
{
    QJsonObject n{{"type", "text"}, {"text", t}};
    // The key is left out when there are no marks, since an empty array would count as a
    // difference in the comparison after saving.
    if (!marks.isEmpty())
        n["marks"] = marks;
    return n;
}

QJsonObject longPage()
{
    QJsonArray content;
    const QJsonArray bold{QJsonObject{{"type", "bold"}}};
    // The null attributes are spelled out because a JSON object with a null value is not equal to
    // one lacking the key.
    const QJsonArray link{QJsonObject{{"type", "link"}, {"attrs", QJsonObject{{"href", "https://example.org/ref"}, {"target", "_blank"},
                                                                               {"rel", "noopener noreferrer nofollow"}, {"class", QJsonValue::Null},
                                                                               {"title", QJsonValue::Null}}}}};
    for (int i = 0; i < 2000; ++i) {
        content.append(QJsonObject{{"type", "paragraph"},
                                   {"content", QJsonArray{text(QStringLiteral("Step %1:\tplace the retractor ").arg(i)),
                                                          text(QStringLiteral("carefully"), bold),
                                                          text(QStringLiteral(" and check the femoral tunnel before drilling; see ")),
                                                          text(QStringLiteral("the technique guide"), link), text(QStringLiteral("."))}}});
        // True for i = 50, 150 ... 1950, which gives 20 tables, each following an ordinary
        // paragraph.
        if (i % 100 == 50) {
            QJsonArray rows;
            for (int r = 0; r < 6; ++r) {
                QJsonArray cells;
                for (int c = 0; c < 4; ++c)
                    cells.append(QJsonObject{{"type", r == 0 ? "tableHeader" : "tableCell"},
                                             {"attrs", QJsonObject{{"colspan", 1}, {"rowspan", 1}, {"colwidth", QJsonValue::Null}}},
                                             {"content", QJsonArray{QJsonObject{{"type", "paragraph"},
                                                                                {"content", QJsonArray{text(QStringLiteral("cell %1.%2").arg(r).arg(c))}}}}}});
                rows.append(QJsonObject{{"type", "tableRow"}, {"content", cells}});
            }
            content.append(QJsonObject{{"type", "table"}, {"content", rows}});
        }
    }
    // The page ends in a paragraph without a content key, so the round trip covers an empty
    // paragraph too.
    content.append(QJsonObject{{"type", "paragraph"}});
    return QJsonObject{{"type", "doc"}, {"content", content}};
}

void BM_LongPage(benchmark::State &state)
{
    const QJsonObject page = longPage();
    // Shared by all iterations and declared outside the loop, so they outlive each editor that
    // refers to them.
    store::StoreServices services(bc::test::testStorePorts(), store::StoreState{});
    media::SettingsMediaActions actions(services);
    std::vector<double> open, save, key;
    for (auto _ : state) {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // The window owns the editor and deletes it at the end of the iteration, so each round
        // opens the page in a fresh one.
        auto *editor = new notes::NoteEditor(services.store, actions, &window);
        layout->addWidget(editor);
        window.resize(1280, 900);
        window.show();
        // Shows and lays out the empty editor first, so that this is not counted as opening the
        // page.
        QApplication::processEvents();

        QElapsedTimer t;
        t.start();
        editor->setDocument(page);
        QApplication::processEvents(); // the first layout and paint of what shows
        open.push_back(double(t.nsecsElapsed()) / 1e6);

        t.restart();
        const QJsonObject back = editor->document();
        save.push_back(double(t.nsecsElapsed()) / 1e6);
        // Compared after the save time is taken, so the check costs nothing in the figures; a
        // mismatch marks the run as failed.
        if (back != page)
            state.SkipWithError("the page did not save back unchanged");

        editor->textArea()->setFocus();
        QTextCursor c(editor->textArea()->document());
        // Half the character count puts the cursor mid-page, so that typing has text both before
        // and after it.
        c.setPosition(editor->textArea()->document()->characterCount() / 2);
        editor->textArea()->setTextCursor(c);
        // Handles whatever focusing and moving the cursor posted before the first key is timed.
        QApplication::processEvents();
        // 20 keys in each of 3 iterations give 60 samples, while opening and saving have 3 each,
        // whose median is the middle one.
        for (int i = 0; i < 20; ++i) {
            t.restart();
            QTest::keyClick(editor->textArea(), Qt::Key_A);
            // keyClick() delivers the key directly; layout or painting it posted runs here and
            // belongs to the keystroke's time.
            QApplication::processEvents();
            key.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }
    state.counters["open_ms"] = percentile(open, 0.5);
    state.counters["save_ms"] = percentile(save, 0.5);
    state.counters["keystroke_ms"] = percentile(key, 0.5);
    state.counters["keystroke_p99_ms"] = percentile(key, 0.99);
}
BENCHMARK(BM_LongPage)->Iterations(3)->Unit(benchmark::kMillisecond);

// The converters alone, on a text document with no view.
void BM_LongPageConverters(benchmark::State &state)
{
    const QJsonObject page = longPage();
    std::vector<double> open, save;
    for (auto _ : state) {
        // A new document each time, so the conversion starts from an empty one; it is destroyed
        // after both times are taken.
        QTextDocument doc;
        QElapsedTimer t;
        t.start();
        notes::noteDocToTextDocument(page, &doc);
        open.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        benchmark::DoNotOptimize(notes::textDocumentToNoteDoc(&doc));
        save.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    // Set against the same counters of the widget run, these show how much of opening and saving
    // is conversion.
    state.counters["open_ms"] = percentile(open, 0.5);
    state.counters["save_ms"] = percentile(save, 0.5);
}
BENCHMARK(BM_LongPageConverters)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv, {true, {}}); }
