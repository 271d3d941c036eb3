/*
 * Builds the plain Qt widgets that the wizard's steps are put together from. Widgets are created
 * under the parent given, which then owns them. Colours are looked up by theme token when a style
 * string is made, so a widget keeps its colours until it is styled or built again. scrollPage()
 * makes an empty scroll area, and freshPage() gives it a page, again for each rebuild.
 */
#include "import/ui/wizardParts.h"

#include "core/theme.h"
#include "widgets/literalText.h"

#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::opreport::wizard {

QString tok(const char *name) { return theme::token(QString::fromLatin1(name), theme::currentMode()); }

QString grouped(qsizetype n) { return QLocale(QLocale::English).toString(qlonglong(n)); }

QLabel *label(const QString &text, QWidget *parent, const QString &style)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!style.isEmpty())
        l->setStyleSheet(style);
    return l;
}

QString mutedStyle() { return QStringLiteral("color: %1;").arg(tok("--text-muted")); }
QString boxStyle(const char *bg, const char *border, const char *text)
{
    return QStringLiteral("background: %1; border: 1px solid %2; color: %3; border-radius: 6px; padding: 8px;")
        .arg(tok(bg), tok(border), tok(text));
}

QFrame *group(const QString &title, QWidget *parent, QVBoxLayout **body)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("importGroup"));
    frame->setAccessibleName(title);
    // The selector keeps the border on this frame; without it the rule would reach the child
    // widgets too, labels included.
    frame->setStyleSheet(QStringLiteral("#importGroup { border: 1px solid %1; border-radius: 8px; }").arg(tok("--border")));
    auto *col = new QVBoxLayout(frame);
    col->setContentsMargins(12, 10, 12, 12);
    col->setSpacing(6);
    auto *t = label(title, frame, QStringLiteral("font-weight: 600; color: %1;").arg(tok("--text-primary")));
    col->addWidget(t);
    *body = col;
    return frame;
}

QPlainTextEdit *textArea(const QString &value, int rows, const QString &name, QWidget *parent)
{
    auto *e = new QPlainTextEdit(value, parent);
    e->setAccessibleName(name);
    e->setTabChangesFocus(true);
    const int line = e->fontMetrics().lineSpacing();
    // With a line spacing of 16 and 3 rows the height is 62; longer text scrolls inside it.
    e->setFixedHeight(line * rows + 14);
    return e;
}

QPushButton *button(const QString &text, QWidget *parent, bool primary)
{
    // "&" would be read as a shortcut mark.
    auto *b = new QPushButton(widgets::literalText(text), parent);
    b->setAccessibleName(text);
    if (primary)
        b->setProperty("primary", true);
    return b;
}

QVBoxLayout *freshPage(QScrollArea *area)
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("importPage"));
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(20, 14, 20, 14);
    col->setSpacing(12);
    // The old page and its controls are destroyed at once, so pointers to them dangle, and a
    // handler of one of those controls must not get here directly. takeWidget() gives null for an
    // empty area, which delete accepts.
    delete area->takeWidget();
    area->setWidget(page);
    return col;
}

QScrollArea *scrollPage(QWidget *parent)
{
    auto *area = new QScrollArea(parent);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    return area;
}

} // namespace bc::opreport::wizard
