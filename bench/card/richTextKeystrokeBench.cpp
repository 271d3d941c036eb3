// One keystroke in a rich-text field to its display: the key event into the editable region, the
// document edit, and the region repainted into the window's backing store. Two times per keystroke:
// to the end of that paint ("display"), and to the end of the event loop pass that follows it ("idle":
// the stored fragment written again and reported, and the parent's echo). The field holds about 3 KB
// of formatted notes (40 lines with bold, colours, highlights, sizes and tabs). A plain QTextEdit on
// the same text, timed the same way, is the baseline for the load of the moment. Counters give the
// median, the 99th percentile and the slowest in milliseconds.
#include "benchStats.h"
#include "card/richTextFragment.h"
#include "card/ui/richTextArea.h"
#include "text/sanitizeHtml.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPointer>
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

using bc::bench::percentile;

// Notes the moment the window has finished painting what an update asked for: the window's update
// request is delivered again from inside the filter, so the time is taken after the paint and its
// flush into the backing store.
class PaintClock : public QObject {
public:
    explicit PaintClock(QWidget *window) : window_(window) { window->installEventFilter(this); }
    qint64 paintedAt = -1;
    QElapsedTimer clock;

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (o != window_ || e->type() != QEvent::UpdateRequest || inside_)
            return false;
        inside_ = true;
        QCoreApplication::sendEvent(window_, e);
        inside_ = false;
        paintedAt = clock.nsecsElapsed();
        return true;
    }

private:
    QPointer<QWidget> window_;
    bool inside_ = false;
};

// Types one character at a time in the middle of the text and lets the region paint the change.
void typeInto(benchmark::State &state, QWidget *window, QTextEdit *editor, int &reports)
{
    QTextCursor c = editor->textCursor();
    c.setPosition(editor->document()->characterCount() / 2);
    editor->setTextCursor(c);
    PaintClock paint(window);
    std::vector<double> shown;
    std::vector<double> idle;
    shown.reserve(size_t(state.max_iterations));
    idle.reserve(size_t(state.max_iterations));
    const QString letters = QStringLiteral("abcdefghij ");
    int n = 0;
    for (auto _ : state) {
        const QChar ch = letters.at(n++ % letters.size());
        paint.paintedAt = -1;
        paint.clock.start();
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(editor, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(editor, &release);
        // The region paints what changed (the update the key posted), then whatever waits for the loop.
        QApplication::processEvents();
        const qint64 end = paint.clock.nsecsElapsed();
        shown.push_back(double(paint.paintedAt >= 0 ? paint.paintedAt : end) / 1e6);
        idle.push_back(double(end) / 1e6);
        // Backspace every 200 keys so the text does not keep growing (outside the timed part).
        if (n % 200 == 0) {
            state.PauseTiming();
            QTextCursor back = editor->textCursor();
            back.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, 200);
            back.removeSelectedText();
            editor->setTextCursor(back);
            QApplication::processEvents();
            state.ResumeTiming();
        }
    }
    state.counters["median_ms"] = percentile(shown, 0.5);
    state.counters["p99_ms"] = percentile(shown, 0.99);
    state.counters["max_ms"] = percentile(shown, 1.0);
    state.counters["idle_median_ms"] = percentile(idle, 0.5);
    state.counters["idle_p99_ms"] = percentile(idle, 0.99);
    state.counters["reports_per_key"] = double(reports) / double(std::max(1, n));
}

// The baseline: Qt's own editor on the same text, nothing connected to it.
void BM_KeystrokeInPlainTextEdit(benchmark::State &state)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *editor = new QTextEdit(&window);
    layout->addWidget(editor);
    window.resize(900, 700);
    window.show();
    editor->setHtml(notes());
    QApplication::processEvents();
    editor->setFocus();
    int reports = 0;
    typeInto(state, &window, editor, reports);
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
        benchmark::DoNotOptimize(bc::text::sanitizeHtml(written));
}

BENCHMARK(BM_WriteFragment)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SanitizeWritten)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeInPlainTextEdit)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeInRichTextArea)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeInRichTextFieldEditor)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv); }
