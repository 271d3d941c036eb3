// One keystroke in a rich-text field to its display: the key event into the editable region, the
// document edit, the stored fragment written again and reported (the area reports it after every
// input), and the region repainted. The field holds about 3 KB of formatted notes (40 lines with
// bold, colours, highlights, sizes and tabs). Each keystroke is timed on its own; the counters give
// the median, the 99th percentile and the slowest in milliseconds.
#include "card/richTextFragment.h"
#include "card/ui/richTextArea.h"
#include "shell/sanitizer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <benchmark/benchmark.h>

namespace {

QString notes()
{
    QString html;
    for (int i = 0; i < 40; ++i)
        html += QStringLiteral("<div><b>Step %1</b>\tposition the <font color=\"#dc2626\">arm</font> on the board, "
                               "<span style=\"background-color: #fef08a\">check pads</span> and "
                               "<span style=\"font-size: 17px\">confirm</span> with the team</div>")
                    .arg(i + 1);
    return html;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Types one character at a time in the middle of the text and lets the region paint the change.
void typeInto(benchmark::State &state, QWidget *window, QTextEdit *editor, int &reports)
{
    QTextCursor c = editor->textCursor();
    c.setPosition(editor->document()->characterCount() / 2);
    editor->setTextCursor(c);
    std::vector<double> ms;
    ms.reserve(size_t(state.max_iterations));
    const QString letters = QStringLiteral("abcdefghij ");
    int n = 0;
    for (auto _ : state) {
        const QChar ch = letters.at(n++ % letters.size());
        QElapsedTimer t;
        t.start();
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(editor, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(editor, &release);
        // The region paints what changed (the update the key posted) into the window's backing store.
        QApplication::processEvents();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        // Backspace every 200 keys so the text does not keep growing (outside the timed part).
        if (n % 200 == 0) {
            QTextCursor back = editor->textCursor();
            back.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, 200);
            back.removeSelectedText();
            editor->setTextCursor(back);
        }
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["reports_per_key"] = double(reports) / double(std::max(1, n));
    Q_UNUSED(window);
}

void BM_KeystrokeInRichTextArea(benchmark::State &state)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *area = new bc::card::RichTextArea(&window);
    layout->addWidget(area);
    window.resize(900, 700);
    window.show();
    area->setHtml(notes());
    int reports = 0;
    QString last;
    QObject::connect(area, &bc::card::RichTextArea::htmlChanged, area, [&](const QString &html) {
        ++reports;
        last = html;
        area->setHtml(html); // the parent echoes the value back, as a bound field does
    });
    QApplication::processEvents();
    area->editor()->setFocus();
    typeInto(state, &window, area->editor(), reports);
}

void BM_KeystrokeInRichTextFieldEditor(benchmark::State &state)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *field = new bc::card::RichTextField(&window);
    layout->addWidget(field);
    field->setValue(notes());
    field->setOnSave([](const QString &) { return true; });
    window.resize(900, 700);
    window.show();
    QApplication::processEvents();
    field->startEditing();
    int reports = 0;
    typeInto(state, &window, field->editor(), reports);
    field->cancelEditing();
}

// The writer alone over the same notes: what each keystroke in the area adds to the editor's own work.
void BM_WriteFragment(benchmark::State &state)
{
    bc::card::RichTextEditor editor;
    editor.loadFragment(notes());
    for (auto _ : state)
        benchmark::DoNotOptimize(editor.fragment());
}

// The sanitiser pass the written fragment takes on its way out.
void BM_SanitizeWritten(benchmark::State &state)
{
    bc::card::RichTextEditor editor;
    editor.loadFragment(notes());
    const QString written = bc::card::writeFragment(*editor.document());
    for (auto _ : state)
        benchmark::DoNotOptimize(bc::shell::sanitizeHtml(written));
}

BENCHMARK(BM_WriteFragment)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SanitizeWritten)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeInRichTextArea)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeInRichTextFieldEditor)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
