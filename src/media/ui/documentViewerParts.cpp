/*
 * Supplies the widgets that document viewers share: a status panel that paints its own spinner or
 * warning sign, a note popover, and the markup toolbar. They hold no document state. The popover
 * reports the note's id and text through signals and leaves saving and hiding to its owner. The
 * toolbar builder hands back pointers to widgets that Qt parents own; its callbacks report the
 * chosen tool or colour, and the caller then sets which buttons are checked, shown or enabled.
 */
#include "media/ui/documentViewerParts.h"

#include "core/theme.h"
#include "media/documentAnnotations.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::media {

// Integer arithmetic rounds down: a window of 1000 × 801 gives 950 × 760.
QSize DOCUMENT_MODAL_SIZE(QSize window) { return {window.width() * 95 / 100, window.height() * 95 / 100}; }

DocumentStatus::DocumentStatus(QWidget *parent) : QWidget(parent)
{
    auto *col = new QVBoxLayout(this);
    col->addStretch(1);
    col->addSpacing(56); // room for the arc
    title_ = new QLabel(this);
    title_->setAlignment(Qt::AlignCenter);
    // Plain text keeps angle brackets in a title or reason from being read as markup.
    title_->setTextFormat(Qt::PlainText);
    reason_ = new QLabel(this);
    reason_->setAlignment(Qt::AlignCenter);
    reason_->setTextFormat(Qt::PlainText);
    reason_->setWordWrap(true);
    widgets::setThemedStyle(title_, QStringLiteral("QLabel { color: {--text-primary}; font-size: 15px; font-weight: 600; }"));
    widgets::setThemedStyle(reason_, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 13px; }"));
    col->addWidget(title_);
    col->addWidget(reason_);
    col->addStretch(1);
    turn_ = new QTimer(this);
    // Steps of 30° every 80 ms make a full turn in 12 steps, about 960 ms.
    turn_->setInterval(80);
    connect(turn_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void DocumentStatus::showBusy(const QString &text)
{
    busy_ = true;
    title_->setText(text);
    reason_->clear();
    // A hidden label takes no room in the layout, so the title stands centred by itself.
    reason_->hide();
    turn_->start();
    update();
}

void DocumentStatus::showFailure(const QString &title, const QString &reason)
{
    busy_ = false;
    turn_->stop();
    title_->setText(title);
    reason_->setText(reason);
    reason_->setVisible(!reason.isEmpty());
    update();
}

QString DocumentStatus::title() const { return title_->text(); }
QString DocumentStatus::reason() const { return reason_->text(); }

void DocumentStatus::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const theme::Mode mode = theme::currentMode();
    // The ring covers 16 to 44 px above the title, plus half the pen's width, which fits into the
    // 56 px the constructor reserves. Following the title's geometry keeps it in place when a long
    // reason wraps and pushes the title up.
    const QPointF centre(width() / 2.0, title_->geometry().top() - 30);
    const QRectF ring(centre.x() - 14, centre.y() - 14, 28, 28);
    if (busy_) {
        p.setPen(QPen(theme::color(QStringLiteral("--border"), mode), 3));
        p.drawEllipse(ring);
        p.setPen(QPen(theme::color(QStringLiteral("--accent"), mode), 3, Qt::SolidLine, Qt::RoundCap));
        // drawArc counts in sixteenths of a degree, counter-clockwise. The negated start therefore
        // turns the quarter arc clockwise as angle_ grows: at 30 it starts at -480.
        p.drawArc(ring, -angle_ * 16, 90 * 16);
    } else {
        p.setPen(QPen(theme::color(QStringLiteral("--danger-text"), mode), 3, Qt::SolidLine, Qt::RoundCap));
        p.drawEllipse(ring);
        // A 10 px stroke with a point below it forms an exclamation mark; the round cap gives the
        // point its shape.
        p.drawLine(centre + QPointF(0, -7), centre + QPointF(0, 3));
        p.drawPoint(centre + QPointF(0, 8));
    }
}

NotePopover::NotePopover(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("notePopover"));
    setAccessibleName(QStringLiteral("Note"));
    widgets::setThemedStyle(this, QStringLiteral("#notePopover { background: {--bg-white}; border: 1px solid {--border}; border-radius: 8px; }"
                                                 " QPlainTextEdit { border: 1px solid {--border}; border-radius: 6px;"
                                                 " background: {--bg-white}; color: {--text-primary}; }"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(10, 10, 10, 10);
    col->setSpacing(8);
    field_ = new QPlainTextEdit(this);
    field_->setPlaceholderText(QStringLiteral("Add a note…"));
    field_->setAccessibleName(QStringLiteral("Note text"));
    field_->setFixedSize(240, 90);
    // The filter sees a key before the field does, which is how eventFilter can take Escape and
    // Ctrl+Enter away from it.
    field_->installEventFilter(this);
    col->addWidget(field_);
    auto *row = new QHBoxLayout;
    delete_ = new QPushButton(QStringLiteral("🗑"), this);
    delete_->setToolTip(QStringLiteral("Delete note"));
    delete_->setAccessibleName(QStringLiteral("Delete note"));
    delete_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    save_ = new QPushButton(QStringLiteral("Save"), this);
    save_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Primary));
    row->addWidget(delete_);
    row->addStretch(1);
    row->addWidget(cancel_);
    row->addWidget(save_);
    col->addLayout(row);
    // The id and text are read at the time of the click, so one set of connections serves
    // whichever note is open.
    connect(save_, &QPushButton::clicked, this, [this] { emit saveRequested(id_, text()); });
    connect(cancel_, &QPushButton::clicked, this, [this] { emit cancelRequested(id_, text()); });
    connect(delete_, &QPushButton::clicked, this, [this] { emit deleteRequested(id_); });
    hide();
}

// Expects the point in the parent's coordinates. Opening a second note replaces the id and text of
// the first without a signal, so a caller that wants the typed text must read it before.
void NotePopover::openFor(qint64 id, const QString &text, QPoint at)
{
    id_ = id;
    field_->setPlainText(text);
    // The size must be settled first, because the clamping below uses width() and height().
    adjustSize();
    QPoint pos = at;
    if (parentWidget()) {
        // Keeps 4 px to the parent's edges: in a parent 800 px wide, a popover of 260 px asked for
        // at 700 lands at 536. The inner max holds the upper bound at 4 or more, since std::clamp
        // needs ordered bounds; a popover larger than its parent then sits at 4.
        pos.setX(std::clamp(pos.x(), 4, std::max(4, parentWidget()->width() - width() - 4)));
        pos.setY(std::clamp(pos.y(), 4, std::max(4, parentWidget()->height() - height() - 4)));
    }
    move(pos);
    show();
    raise();
    field_->setFocus(Qt::OtherFocusReason);
}

QString NotePopover::text() const { return field_->toPlainText(); }

bool NotePopover::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            // Returning true ends the key's journey here, so Escape does not also reach the
            // widgets around the popover.
            emit cancelRequested(id_, text());
            return true;
        }
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
            emit saveRequested(id_, text());
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

QPushButton *documentBarButton(const QString &text, const QString &name, QWidget *parent, bool checkable)
{
    auto *b = new QPushButton(text, parent);
    b->setAccessibleName(name);
    b->setToolTip(name);
    b->setAccessibleDescription(name);
    b->setCheckable(checkable);
    // Focus by Tab alone means that a click on the button leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::TabFocus);
    b->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost) +
                     QStringLiteral(" QPushButton { padding: 4px 8px; min-width: 14px; }"));
    return b;
}

MarkupToolbar buildMarkupToolbar(QWidget *parent, int leftMargin, const MarkupHints &hints,
                                 const std::function<void(const QString &tool)> &onTool,
                                 const std::function<void(const QString &color)> &onColor)
{
    MarkupToolbar t;
    t.bar = new QWidget(parent);
    t.row = new QHBoxLayout(t.bar);
    t.row->setContentsMargins(leftMargin, 0, 0, 0);
    t.row->setSpacing(4);
    const QList<std::tuple<QString, QString, QString>> toolList = {
        {QStringLiteral("cursor"), QStringLiteral("↖"), QStringLiteral("Cursor")},
        {QStringLiteral("highlight"), QStringLiteral("▮"), QStringLiteral("Highlight — ") + hints.select},
        {QStringLiteral("underline"), QStringLiteral("U̲"), QStringLiteral("Underline — ") + hints.select},
        {QStringLiteral("strikethrough"), QStringLiteral("S̶"), QStringLiteral("Strikethrough — ") + hints.select},
        {QStringLiteral("note"), QStringLiteral("✎"), hints.note},
    };
    for (const auto &[id, glyph, title] : toolList) {
        QPushButton *b = documentBarButton(glyph, title, t.bar, true);
        t.tools.insert(id, b);
        t.row->addWidget(b);
        // One click can call onTool more than once, so the callback must bear repetition. Clicking
        // the tool already chosen unchecks its button first; this call then lets the owner check
        // it again.
        QObject::connect(b, &QPushButton::clicked, t.bar, [onTool, id = id] { onTool(id); });
        // Assistive technology toggles a checkable button without a click: checking a tool chooses it.
        QObject::connect(b, &QPushButton::toggled, t.bar, [onTool, id = id](bool on) {
            // Unchecking is ignored, as it also happens when another tool takes over.
            if (on)
                onTool(id);
        });
    }
    t.palette = new QWidget(t.bar);
    auto *swatchRow = new QHBoxLayout(t.palette);
    swatchRow->setContentsMargins(4, 0, 4, 0);
    swatchRow->setSpacing(3);
    for (const QString &c : ANNOTATION_COLORS) {
        auto *s = new QPushButton(t.palette);
        s->setCheckable(true);
        // The owner compares this property with the current colour to decide which swatch is
        // checked.
        s->setProperty("color", c);
        s->setAccessibleName(QStringLiteral("Colour ") + c);
        s->setToolTip(c);
        s->setFixedSize(20, 20);
        s->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid rgba(0,0,0,0.25); border-radius: 10px; }"
                                        " QPushButton:checked { border: 2px solid #1e293b; }")
                             .arg(c));
        QObject::connect(s, &QPushButton::clicked, t.bar, [onColor, c] { onColor(c); });
        t.swatches << s;
        swatchRow->addWidget(s);
    }
    t.row->addWidget(t.palette);
    // Undo and redo come back unconnected; the caller wires them to its own history.
    t.undo = documentBarButton(QStringLiteral("↶"), QStringLiteral("Undo (Ctrl+Z)"), t.bar);
    t.redo = documentBarButton(QStringLiteral("↷"), QStringLiteral("Redo (Ctrl+R)"), t.bar);
    t.row->addWidget(t.undo);
    t.row->addWidget(t.redo);
    return t;
}

} // namespace bc::media
