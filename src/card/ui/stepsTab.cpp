#include "card/ui/stepsTab.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/liveRow.h"

#include "card/stepPictures.h"
#include "card/stepPosition.h"
#include "card/tabs.h"
#include "card/ui/richTextArea.h"
#include "card/ui/sectionCard.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "core/theme.h"
#include "widgets/dialogShell.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace bc::card {

const QString StepsTab::kOperativeNotePlaceholder = QStringLiteral(
    "Document the operative note here — technique, findings, complications, closure. No patient identifiers.");
const QString StepsTab::kDragConflict =
    QStringLiteral("The steps changed on another device while you were dragging, so nothing was moved. Try again.");
const QString StepsTab::kNoteConflict =
    QStringLiteral("The operative note changed on another device while you were typing. Your text is still here. "
                   "Press Save Note again to replace it.");

namespace {

const char *kStepMime = "application/x-bramblecrest-step";

QToolButton *iconButton(const QString &text, const QString &title, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setText(text);
    b->setToolTip(title);
    b->setAccessibleName(title);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QWidget *lockChip(const QString &name, QWidget *parent)
{
    auto *chip = new QLabel(name, parent);
    chip->setToolTip(rowLockTitle(name));
    chip->setAccessibleName(rowLockTitle(name));
    chip->setStyleSheet(QStringLiteral("font-size: 11px; padding: 2px 6px; border-radius: 8px; background: %1; color: %2;")
                            .arg(tok("--neutral-chip-bg"), tok("--text-secondary")));
    return chip;
}

// Calls fn on Escape.
class EscapeFilter : public QObject {
public:
    EscapeFilter(QObject *parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape) {
            fn_();
            return true;
        }
        if (e->type() == QEvent::MouseButtonRelease) {
            // A click selects the whole position text.
            if (auto *box = qobject_cast<QLineEdit *>(o); box && box->property("selectOnClick").toBool())
                QTimer::singleShot(0, box, [box] { box->selectAll(); });
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> fn_;
};

} // namespace

const QEvent::Type StepsTab::MoreRowsEvent::kType = QEvent::Type(QEvent::registerEventType());

// What both forms of a step row do as drop targets while reordering is allowed.
struct StepDrop {
    static bool accepts(StepsTab *tab, const QMimeData *mime)
    {
        return mime->hasFormat(QString::fromLatin1(kStepMime)) && tab->drag_;
    }
    static void enter(StepsTab *tab, int index, QDragEnterEvent *e, const std::function<void(bool)> &outline)
    {
        if (accepts(tab, e->mimeData())) {
            e->acceptProposedAction();
            outline(true);
            tab->dropTarget_ = index;
        }
    }
    static void move(StepsTab *tab, QDragMoveEvent *e)
    {
        if (accepts(tab, e->mimeData()))
            e->acceptProposedAction();
    }
    static void drop(StepsTab *tab, int index, QDropEvent *e, const std::function<void(bool)> &outline)
    {
        outline(false);
        if (!accepts(tab, e->mimeData()))
            return;
        e->acceptProposedAction();
        QPointer<StepsTab> alive(tab);
        // The drop may rebuild the rows: run it after this event returns.
        QTimer::singleShot(0, tab, [alive, index] {
            if (alive)
                alive->dropStepOn(index);
        });
    }
};

// A step row built of widgets: the form of a row with an open editor, comment, add bar, pictures,
// a lock chip, or while it is dragged.
class StepRowFrame : public QFrame {
public:
    StepRowFrame(StepsTab *tab, int index) : tab_(tab), index_(index) { setAcceptDrops(true); }

protected:
    void dragEnterEvent(QDragEnterEvent *e) override { StepDrop::enter(tab_, index_, e, [this](bool on) { outline(on); }); }
    void dragMoveEvent(QDragMoveEvent *e) override { StepDrop::move(tab_, e); }
    void dragLeaveEvent(QDragLeaveEvent *) override { outline(false); }
    void dropEvent(QDropEvent *e) override { StepDrop::drop(tab_, index_, e, [this](bool on) { outline(on); }); }

private:
    void outline(bool on)
    {
        setProperty("dropTarget", on);
        style()->unpolish(this);
        style()->polish(this);
    }
    StepsTab *tab_;
    int index_;
};

// The sizes a drawn step row copies from the real controls, measured once per tab so both forms of
// a row line up and a row keeps its height when its controls appear.
struct StepRowMetrics {
    int boxHeight = 0;   // the position box
    int buttonHeight = 0;
    int buttonExtra = 0; // a tool button's width beyond its glyph
    int commentHeight = 0;
    int lineHeight = 0;
    int handleWidth = 0;
    QHash<QString, int> glyphWidth; // the action glyphs in the row's font
    QSize tag;                      // the "critical" tag
};

// A step row in its usual form: drawn in one widget; the handle, position box, comment button and
// action buttons are real controls only while the pointer or the focus is on the row.
class StepRowLight : public LiveRow {
public:
    StepRowLight(StepsTab *tab, int index, store::Rec<db::ProcedureStep> step, bool allowed, bool handle, int numberWidth,
                 const StepRowMetrics &metrics, QString lockHolder, QWidget *parent)
        : LiveRow(parent), tab_(tab), index_(index), step_(std::move(step)), allowed_(allowed), handle_(handle),
          numberWidth_(numberWidth), m_(metrics), lockHolder_(std::move(lockHolder))
    {
        setObjectName(QStringLiteral("stepRow"));
        setAcceptDrops(true);
        setAccessibleName(QStringLiteral("Step %1").arg(index + 1));
        QString description = step_->step_text;
        if (step_->is_critical)
            description += QStringLiteral(" (critical)");
        if (!step_->comment.isEmpty())
            description += QStringLiteral(". Comment: ") + step_->comment;
        setAccessibleDescription(description);
    }

protected:
    struct Geometry {
        QRect handle, number, text, tag, comment;
        QList<QRect> actions;
        int height = 0;
    };
    QStringList glyphs() const
    {
        QStringList out = {QStringLiteral("◆"), QStringLiteral("❝"), QStringLiteral("⊕"),
                           tab_->addingPicture_ == index_ ? QStringLiteral("…") : QStringLiteral("▣")};
        if (lockHolder_.isEmpty())
            out << QStringLiteral("✎") << QStringLiteral("×");
        return out;
    }
    // Laying out the wrapped text is the costly part; layouts ask for the same widths many times.
    Geometry geometryAt(int width) const
    {
        if (cachedWidth_ == width)
            return cached_;
        cached_ = computeGeometry(width);
        cachedWidth_ = width;
        return cached_;
    }
    Geometry computeGeometry(int width) const
    {
        Geometry g;
        const int top = 6;
        int x = 8;
        int right = width - 8;
        if (handle_) {
            g.handle = QRect(x, top, m_.handleWidth, m_.boxHeight);
            x += m_.handleWidth + 6;
        }
        g.number = QRect(x, top, numberWidth_, m_.boxHeight);
        x += numberWidth_ + 6;
        // Action buttons from the right edge.
        QList<QRect> actions;
        if (!lockHolder_.isEmpty()) {
            QFont small = font();
            small.setPixelSize(11);
            const int w = QFontMetrics(small).horizontalAdvance(lockHolder_) + 12;
            actions.prepend(QRect(right - w, top, w, m_.buttonHeight));
            right -= w + 6;
        }
        const QStringList gl = glyphs();
        for (int i = int(gl.size()) - 1; i >= 0; --i) {
            const int w = m_.glyphWidth.value(gl[i]) + m_.buttonExtra;
            actions.prepend(QRect(right - w, top, w, m_.buttonHeight));
            right -= w + 6;
        }
        g.actions = actions;
        const int textRight = right;
        int tagWidth = 0;
        if (step_->is_critical) {
            tagWidth = m_.tag.width();
            g.tag = QRect(textRight - tagWidth, top, tagWidth, m_.tag.height());
        }
        const int textWidth = std::max(20, textRight - x - (tagWidth ? tagWidth + 6 : 0));
        // The first line sits level with the number in its box.
        const int lead = std::max(0, (m_.boxHeight - m_.lineHeight) / 2);
        g.text = QRect(x, top + lead, textWidth, std::max(textHeight(textWidth), m_.lineHeight));
        if (step_->is_critical)
            g.tag.moveTop(top + lead + (m_.lineHeight - g.tag.height()) / 2);
        int middle = lead + g.text.height();
        if (!step_->comment.isEmpty()) {
            g.comment = QRect(x, top + middle + 2, textRight - x, m_.commentHeight);
            middle += 2 + m_.commentHeight;
        }
        const int line = std::max({m_.boxHeight, m_.buttonHeight, middle});
        g.height = top + line + 6;
        return g;
    }
    // The step text's height at a width. Shaping the text is what costs, and layouts ask about many
    // widths: the text is shaped once on one line of unlimited width, which answers every width from
    // its natural width up; a narrower width is laid out on its own and kept.
    int textHeight(int width) const
    {
        ensureOneLine();
        if (oneLineWidth_ >= 0 && width >= oneLineWidth_)
            return oneLineHeight_;
        return laidOutAt(width).height;
    }
    // The layout to draw at a width.
    const QTextLayout &layoutFor(int width) const
    {
        ensureOneLine();
        if (oneLineWidth_ >= 0 && width >= oneLineWidth_)
            return oneLine_;
        laidOutAt(width, true);
        return wrapped_;
    }
    void prepare(QTextLayout &layout) const
    {
        ensurePolished(); // the font of the style sheet
        layout.setText(step_->step_text);
        layout.setFont(font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
    }
    static int layOut(QTextLayout &layout, qreal width, int *lines = nullptr, qreal *natural = nullptr)
    {
        qreal y = 0;
        int n = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
            if (natural)
                *natural = line.naturalTextWidth();
            ++n;
        }
        layout.endLayout();
        if (lines)
            *lines = n;
        return int(std::ceil(y));
    }
    void ensureOneLine() const
    {
        if (oneLineHeight_ >= 0)
            return;
        prepare(oneLine_);
        int lines = 0;
        qreal natural = 0;
        oneLineHeight_ = layOut(oneLine_, 1e6, &lines, &natural);
        // A text that breaks on its own (a line separator) is laid out at every width instead.
        oneLineWidth_ = lines == 1 ? int(std::ceil(natural)) : -1;
    }
    struct Wrapped {
        int width = -1;
        int height = 0;
    };
    Wrapped laidOutAt(int width, bool toDraw = false) const
    {
        if (wrappedWidth_ == width)
            return {width, wrappedHeight_};
        // A known height; the layout itself is made again only to draw it.
        if (!toDraw)
            for (const Wrapped &w : std::as_const(heights_))
                if (w.width == width)
                    return w;
        if (wrappedWidth_ < 0)
            prepare(wrapped_);
        wrappedHeight_ = layOut(wrapped_, width);
        wrappedWidth_ = width;
        heights_.append({width, wrappedHeight_});
        if (heights_.size() > 4)
            heights_.removeFirst();
        return {width, wrappedHeight_};
    }
    // The layouts place the row by its height for the width they give it. The hint is the width that
    // shows the text on one line: a layout that asks for the height at the hint's width then needs no
    // other line breaking than the one at the real width.
    QSize sizeHint() const override
    {
        if (hintWidth_ < 0) {
            ensureOneLine();
            constexpr int kWide = 100000;
            hintWidth_ = oneLineWidth_ >= 0 ? kWide - computeGeometry(kWide).text.width() + oneLineWidth_ : 600;
        }
        return {hintWidth_, rowHeight(hintWidth_)};
    }
    // Before the layout has placed the row, a one-line guess: laying the text out at a width it will
    // never have shapes it once more for nothing. The layout asks for the height at the real width.
    QSize minimumSizeHint() const override
    {
        if (!testAttribute(Qt::WA_Resized))
            return {120, 6 + std::max({m_.boxHeight, m_.buttonHeight, m_.lineHeight}) + 6};
        return LiveRow::minimumSizeHint();
    }
    int rowHeight(int width) const override { return geometryAt(width).height; }

    QList<QWidget *> buildControls() override
    {
        QList<QWidget *> out;
        if (handle_)
            out << tab_->makeHandle(this, index_);
        if (allowed_)
            out << tab_->makePositionBox(this, index_, step_->is_highlighted, numberWidth_);
        if (!step_->comment.isEmpty())
            out << tab_->makeCommentButton(this, index_, step_->comment);
        out << tab_->makeActions(this, index_, *step_, lockHolder_);
        return out;
    }
    void placeControls() override
    {
        const Geometry g = geometryAt(width());
        int action = 0;
        for (QObject *o : children()) {
            auto *w = qobject_cast<QWidget *>(o);
            if (!w || w->isWindow())
                continue;
            const QString role = w->property("rowPart").toString();
            if (role == QLatin1String("handle"))
                w->setGeometry(g.handle);
            else if (role == QLatin1String("position"))
                w->setGeometry(g.number);
            else if (role == QLatin1String("comment"))
                w->setGeometry(g.comment);
            else if (role == QLatin1String("action") && action < g.actions.size())
                w->setGeometry(g.actions[action++]);
        }
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const Geometry g = geometryAt(width());
        const bool warn = step_->is_highlighted || step_->is_critical;
        const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor border = QColor(tok("--border-light"));
        if (warn)
            border = QColor(tok("--warn-border"));
        if (outlined_)
            border = QColor(tok("--accent"));
        QPen pen(border, outlined_ ? 2 : 1, outlined_ ? Qt::DashLine : Qt::SolidLine);
        p.setPen(pen);
        p.setBrush(warn ? QColor(tok("--warn-bg")) : QColor(Qt::transparent));
        p.drawRoundedRect(frame, 6, 6);
        if (step_->is_highlighted) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(QStringLiteral("#f59e0b")));
            p.drawRoundedRect(QRectF(0, 0, 3, height()), 1.5, 1.5);
        }
        p.setRenderHint(QPainter::Antialiasing, false);
        const QColor text = palette().color(QPalette::WindowText);
        const QColor amber(QStringLiteral("#f59e0b"));
        if (!controlsShown()) {
            if (handle_) {
                p.setPen(QColor(tok("--text-muted")));
                p.drawText(g.handle, Qt::AlignCenter, QStringLiteral("⠿"));
            }
            // The position box as it looks before it is focused, or the plain number badge.
            if (allowed_) {
                p.setPen(QColor(tok("--border")));
                p.setBrush(QColor(tok("--bg-white")));
                p.setRenderHint(QPainter::Antialiasing);
                p.drawRoundedRect(QRectF(g.number).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
                p.setRenderHint(QPainter::Antialiasing, false);
            }
            const QStringList gl = glyphs();
            for (int i = 0; i < gl.size() && i < g.actions.size(); ++i) {
                p.setPen(i == 0 && step_->is_highlighted ? amber : text);
                p.drawText(g.actions[i], Qt::AlignCenter, gl[i]);
            }
            if (!lockHolder_.isEmpty() && !g.actions.isEmpty()) {
                QFont small = font();
                small.setPixelSize(11);
                p.setFont(small);
                p.setPen(QColor(tok("--text-secondary")));
                p.drawText(g.actions.last(), Qt::AlignCenter, lockHolder_);
                p.setFont(font());
            }
            if (!step_->comment.isEmpty()) {
                QFont italic = font();
                italic.setItalic(true);
                p.setFont(italic);
                p.setPen(QColor(tok("--text-secondary")));
                const QString line = QStringLiteral("❝ ") + step_->comment;
                p.drawText(g.comment.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                           QFontMetrics(italic).elidedText(line, Qt::ElideRight, g.comment.width() - 2));
                p.setFont(font());
            }
        }
        // The number: drawn, unless the position box stands there now.
        if (!controlsShown() || !allowed_) {
            QFont numberFont = font();
            if (step_->is_highlighted)
                numberFont.setBold(true);
            p.setFont(numberFont);
            p.setPen(step_->is_highlighted ? amber : text);
            p.drawText(g.number, Qt::AlignCenter, QString::number(index_ + 1));
            p.setFont(font());
        }
        p.setPen(text);
        layoutFor(g.text.width()).draw(&p, g.text.topLeft());
        if (step_->is_critical) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(tok("--danger-bg")));
            p.drawRoundedRect(QRectF(g.tag), 4, 4);
            QFont f = font();
            f.setPixelSize(10);
            f.setBold(true);
            p.setFont(f);
            p.setPen(QColor(tok("--danger-text")));
            p.drawText(g.tag, Qt::AlignCenter, QStringLiteral("critical"));
        }
        if (hasFocus()) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(QColor(tok("--accent")), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        }
    }

    void dragEnterEvent(QDragEnterEvent *e) override { StepDrop::enter(tab_, index_, e, [this](bool on) { outline(on); }); }
    void dragMoveEvent(QDragMoveEvent *e) override { StepDrop::move(tab_, e); }
    void dragLeaveEvent(QDragLeaveEvent *) override { outline(false); }
    void dropEvent(QDropEvent *e) override { StepDrop::drop(tab_, index_, e, [this](bool on) { outline(on); }); }

private:
    void outline(bool on)
    {
        outlined_ = on;
        update();
    }
    StepsTab *tab_;
    int index_;
    store::Rec<db::ProcedureStep> step_;
    bool allowed_;
    bool handle_;
    int numberWidth_;
    StepRowMetrics m_;
    QString lockHolder_;
    bool outlined_ = false;
    mutable int cachedWidth_ = -1;
    mutable Geometry cached_;
    mutable QTextLayout oneLine_;   // the text on one line of unlimited width
    mutable int oneLineHeight_ = -1;
    mutable int oneLineWidth_ = -1; // its natural width: every width from here up shows one line
    mutable QTextLayout wrapped_;   // the text at the last narrower width laid out
    mutable int wrappedWidth_ = -1;
    mutable int wrappedHeight_ = 0;
    mutable QList<Wrapped> heights_; // heights at the last few narrower widths
    mutable int hintWidth_ = -1;
};

// ---- TXA ------------------------------------------------------------------------------------------

QString txaPrompt(const store::TxaData &txa, bool orView)
{
    if (!txa.used)
        return {};
    if (txa.preDose && txa.endDose)
        return QStringLiteral("✓ Both TXA doses recorded");
    if (txa.preDose)
        return orView ? QStringLiteral("Pre-op dose recorded — remember end of case dose")
                      : QStringLiteral("Pre-op recorded — mark end of case dose when given");
    if (txa.endDose)
        return {};
    return orView ? QStringLiteral("Confirm doses administered: tap Pre-op and End of case above")
                  : QStringLiteral("Confirm doses given: tap Pre-op and End of case above");
}

TxaTracker::TxaTracker(store::StoreServices &services, bool orView, QWidget *parent)
    : QWidget(parent), services_(services), orView_(orView)
{
    // One sheet for the tracker; the prompt's colour follows a property, not a sheet of its own.
    setStyleSheet(QStringLiteral("QLabel#txaLabel { font-weight: 600; }"
                                 "QLabel#txaPrompt { color: %1; font-size: 12px; }"
                                 "QLabel#txaPrompt[both=\"true\"] { color: %2; }")
                      .arg(tok("--text-muted"), tok("--success-text")));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    auto *label = new QLabel(QStringLiteral("TXA"), this);
    label->setObjectName(QStringLiteral("txaLabel"));
    row->addWidget(label);
    used_ = new QPushButton(this);
    pre_ = new QPushButton(this);
    end_ = new QPushButton(this);
    if (orView_) {
        pre_->setToolTip(QStringLiteral("Pre-operative dose given"));
        end_->setToolTip(QStringLiteral("End of case dose given"));
    }
    row->addWidget(used_);
    row->addWidget(pre_);
    row->addWidget(end_);
    row->addStretch();
    column->addLayout(row);
    prompt_ = new QLabel(this);
    prompt_->setObjectName(QStringLiteral("txaPrompt"));
    prompt_->setProperty("both", false);
    column->addWidget(prompt_);
    connect(used_, &QPushButton::clicked, this, [this] { services_.orSession.setTxaUsed(!services_.state().txaData.used); });
    connect(pre_, &QPushButton::clicked, this, [this] { services_.orSession.toggleTxaDose(QStringLiteral("preDose")); });
    connect(end_, &QPushButton::clicked, this, [this] { services_.orSession.toggleTxaDose(QStringLiteral("endDose")); });
    store::bindSelector(this, services_.store, [](const store::StoreState &s) { return s.txaData; },
                        [this](const store::TxaData &) { refresh(); });
}

void TxaTracker::refresh()
{
    const store::TxaData txa = services_.state().txaData;
    used_->setText(txa.used ? QStringLiteral("✓ Used") : QStringLiteral("Not Used"));
    used_->setAccessibleName(QStringLiteral("TXA ") + used_->text());
    pre_->setVisible(txa.used);
    end_->setVisible(txa.used);
    pre_->setText((txa.preDose ? QStringLiteral("✓ ") : QStringLiteral("○ ")) + QStringLiteral("Pre-op"));
    end_->setText((txa.endDose ? QStringLiteral("✓ ") : QStringLiteral("○ ")) + QStringLiteral("End of case"));
    const QString text = txaPrompt(txa, orView_);
    prompt_->setText(text);
    prompt_->setVisible(!text.isEmpty());
    const bool both = txa.used && txa.preDose && txa.endDose;
    if (prompt_->property("both").toBool() != both) {
        prompt_->setProperty("both", both);
        prompt_->style()->unpolish(prompt_);
        prompt_->style()->polish(prompt_);
    }
}

// ---- The tab --------------------------------------------------------------------------------------

QString stepsTabStyleSheet()
{
    return QStringLiteral(
        "QFrame#stepRow { border-radius: 6px; border: 1px solid %1; }"
        "QFrame#stepRow[warn=\"true\"] { background: %2; border-color: %3; }"
        "QFrame#stepRow[hl=\"true\"] { border-left: 3px solid #f59e0b; }"
        "QFrame#stepRow[dropTarget=\"true\"] { border: 2px dashed %4; }"
        "#stepNumber[hl=\"true\"], #highlightButton[hl=\"true\"] { color: #f59e0b; font-weight: 700; }"
        "QLabel#criticalTag { font-size: 10px; font-weight: 700; color: %5; background: %6; padding: 1px 5px; border-radius: 4px; }"
        "QPushButton#stepComment { text-align: left; color: %7; font-style: italic; border: none; background: transparent;"
        " padding: 0px 2px; }"
        "QLabel#noteSaved { color: %8; }"
        "QLabel#noteText[empty=\"true\"] { color: %9; font-style: italic; }")
        .arg(tok("--border-light"), tok("--warn-bg"), tok("--warn-border"), tok("--accent"), tok("--danger-text"),
             tok("--danger-bg"), tok("--text-secondary"), tok("--success-text"), tok("--text-muted"));
}

StepsTab::StepsTab(store::StoreServices &services, QWidget *parent)
    : CardBody(services, parent)
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    const QString procId = s.selectedProcId.value_or(QString());
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);
    // One style sheet for every row, so a row costs no style sheet of its own; the card screen keeps it
    // for every steps tab it shows.
    if (!hasCardSheet(parent))
        setStyleSheet(stepsTabStyleSheet());

    const auto sharedField = [&](const QString &title, const QString &field, const QString &placeholder,
                                 const QString &value) {
        auto *section = new SectionCard(title, QStringLiteral("SHARED"), SectionCard::Badge::Shared, true, this);
        auto *rich = new RichTextField(section->body());
        rich->setPlaceholder(placeholder);
        rich->setLockTarget(QStringLiteral("procedure"), procId, QStringLiteral("shared:") + field);
        rich->setValue(value);
        rich->setOnSave([this, field](const QString &html) {
            if (!live())
                return false;
            const store::ActionResult r = services_.save.trySaveSharedField(field, html);
            return r.ok() && r.value;
        });
        section->bodyLayout()->addWidget(rich);
        column->addWidget(section);
        return rich;
    };
    indications_ = sharedField(QStringLiteral("Indications"), QStringLiteral("indications"),
                               QStringLiteral("Enter surgical indications for this procedure..."),
                               s.sharedContent ? s.sharedContent->indications : QString());
    contraindications_ = sharedField(QStringLiteral("Contraindications"), QStringLiteral("contraindications"),
                                     QStringLiteral("Enter contraindications..."),
                                     s.sharedContent ? s.sharedContent->contraindications : QString());

    column->addWidget(new TxaTracker(services_, false, this));

    auto *stepsSection =
        new SectionCard(QStringLiteral("Surgical Steps"), QStringLiteral("SURGEON PREFERENCE"), SectionCard::Badge::Override, true, this);
    rowsHost_ = new QWidget(stepsSection->body());
    rowsLayout_ = new QVBoxLayout(rowsHost_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(6);
    stepsSection->bodyLayout()->addWidget(rowsHost_);
    looseHost_ = new QWidget(stepsSection->body());
    looseHost_->setLayout(new QVBoxLayout);
    looseHost_->layout()->setContentsMargins(0, 0, 0, 0);
    stepsSection->bodyLayout()->addWidget(looseHost_);
    auto *addRow = new QHBoxLayout;
    addBox_ = new QLineEdit(stepsSection->body());
    addBox_->setPlaceholderText(QStringLiteral("Add a step..."));
    addBox_->setAccessibleName(QStringLiteral("Add a step"));
    addButton_ = new QPushButton(QStringLiteral("+ Add"), stepsSection->body());
    addRow->addWidget(addBox_, 1);
    addRow->addWidget(addButton_);
    stepsSection->bodyLayout()->addLayout(addRow);
    connect(addBox_, &QLineEdit::returnPressed, this, &StepsTab::submitAdd);
    connect(addButton_, &QPushButton::clicked, this, &StepsTab::submitAdd);
    column->addWidget(stepsSection);

    auto *noteSection =
        new SectionCard(QStringLiteral("Procedure"), QStringLiteral("SURGEON PREFERENCE"), SectionCard::Badge::Override, true, this);
    buildNote(noteSection->bodyLayout());
    column->addWidget(noteSection);
    column->addStretch();

    pickPicture = [] {
        Host *host = Host::instance();
        return host ? host->openFiles(QStringLiteral("Add a picture"),
                                      {{QStringLiteral("Images"),
                                        {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                         QStringLiteral("webp"), QStringLiteral("gif")}}},
                                      false)
                          .value(0)
                    : QString();
    };
    stagePicture = [](const QString &path) {
        Host *host = Host::instance();
        if (!host)
            throw bc::Error(QStringLiteral("no file access"));
        const QString dir = QDir(host->appDataDir()).filePath(QStringLiteral("step_images"));
        host->makeDir(dir);
        static const QRegularExpression bad(QStringLiteral("[^A-Za-z0-9._ -]"));
        const QString name = QFileInfo(path).fileName().replace(bad, QStringLiteral("_"));
        const QString dest = QDir(dir).filePath(QStringLiteral("%1_%2").arg(bc::clock().nowMs()).arg(name));
        host->copyFile(path, dest);
        return dest;
    };
    shownSteps_ = s.steps;
    shownPresence_ = s.workspacePresence;
    buildRows();
    refreshNote();
    connect(&services_.store, &store::Store::changed, this, &StepsTab::onStoreChanged);
}

StepsTab::~StepsTab()
{
    tearDown();
    if (flashArmed_)
        bc::clock().cancel(flashTimer_);
}

QWidget *StepsTab::stepRow(int index) const
{
    return index >= 0 && index < rows_.size() ? rows_[index] : nullptr;
}

void StepsTab::onStoreChanged()
{
    if (tornDown())
        return;
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    if (s.steps != shownSteps_ || s.workspacePresence != shownPresence_ || s.media != shownMedia_)
        scheduleRows();
    if (s.sharedContent) {
        if (indications_->value() != s.sharedContent->indications)
            indications_->setValue(s.sharedContent->indications);
        if (contraindications_->value() != s.sharedContent->contraindications)
            contraindications_->setValue(s.sharedContent->contraindications);
    }
    refreshNote();
}

void StepsTab::scheduleRows()
{
    if (rowsScheduled_)
        return;
    rowsScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        rowsScheduled_ = false;
        if (!tornDown())
            buildRows();
    });
}

bool StepsTab::reorderAllowed() const
{
    return !edit_ && !insert_;
}

int StepsTab::relocate(int index, const db::ProcedureStep &step, const store::List<db::ProcedureStep> &seen) const
{
    return store::locateItemByContent(store::stepContentKeys(services_.state().steps), index, store::stepContentKey(step),
                                      store::stepContentKeys(seen));
}

void StepsTab::buildRows()
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    // Editors follow their step when the list changed under them.
    if (s.steps != shownSteps_) {
        if (edit_) {
            const int at = relocate(edit_->index, edit_->expect.step, edit_->expect.list);
            if (at >= 0)
                edit_->index = at;
        }
        if (comment_) {
            const int at = relocate(comment_->index, comment_->expect.step, comment_->expect.list);
            if (at >= 0)
                comment_->index = at;
        }
        if (addBarRow_ >= int(s.steps->size()))
            addBarRow_ = -1;
    }
    shownSteps_ = s.steps;
    shownPresence_ = s.workspacePresence;

    const bool hadFocus = (editorBox_ && editorBox_->hasFocus()) || (insertBox_ && insertBox_->hasFocus())
        || (commentBox_ && commentBox_->hasFocus());
    ++suppressCommits_;
    // Rows whose step and local state are unchanged are kept as they are (an editor in them keeps its
    // caret); the others are built again.
    for (QWidget *row : std::as_const(rows_))
        spareRows_.insert(row->property("rowSig").toString(), row);
    rows_.clear();
    while (QLayoutItem *item = rowsLayout_->takeAt(0))
        delete item;
    if (insertRow_) {
        insertRow_->hide();
        insertRow_->deleteLater();
        insertRow_ = nullptr;
    }
    const int count = int(s.steps->size());
    rowAllowed_ = reorderAllowed();
    const int digits = int(QString::number(count + (insert_ ? 1 : 0)).size());
    numberWidth_ = QFontMetrics(font()).horizontalAdvance(QString(digits, u'8')) + 16;
    restoreFocus_ = hadFocus || edit_ || insert_ || comment_;
    indexPictures();
    ++rowsGeneration_;
    --suppressCommits_;
    // The first rows fill the screen at once; the rest follow on the next turns of the event loop.
    buildRowRange(kFirstRows);
}

void StepsTab::buildRowRange(int howMany)
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    if (s.steps != shownSteps_)
        return; // a newer list is on its way: buildRows runs again
    const int count = int(s.steps->size());
    ++suppressCommits_;
    const int from = int(rows_.size());
    const int to = std::min(count, from + howMany);
    // One layout pass for the whole batch, not one per row shown.
    rowsLayout_->setEnabled(false);
    for (int i = from; i < to; ++i) {
        if (insert_ && insert_->at == i)
            rowsLayout_->addWidget(insertRow_ = buildInsertRow(numberWidth_));
        const store::Rec<db::ProcedureStep> &step = (*s.steps)[i];
        const QString sig = rowSignature(i, step);
        QWidget *row = spareRows_.take(sig);
        if (!row) {
            const QString holder = lockHolderOf(i, *step);
            if (drawnRow(i, holder)) {
                const bool handle = rowAllowed_ && window()->width() > 767;
                row = new StepRowLight(this, i, step, rowAllowed_, handle, numberWidth_, rowMetrics(), holder, rowsHost_);
            } else {
                row = buildRow(i, step, rowAllowed_, numberWidth_);
            }
            row->setProperty("rowSig", sig);
        }
        rows_ << row;
        rowsLayout_->addWidget(row);
        row->show();
    }
    rowsLayout_->setEnabled(true);
    // Before the list has been given its width (a new tab), the first layout pass places the rows;
    // laying them out now would size every row for a width it never has.
    if (rowsHost_->testAttribute(Qt::WA_Resized))
        rowsLayout_->activate();
    else
        rowsLayout_->update();
    const bool done = to >= count;
    if (done) {
        if (insert_ && insert_->at >= count)
            rowsLayout_->addWidget(insertRow_ = buildInsertRow(numberWidth_));
        for (QWidget *row : std::as_const(spareRows_)) {
            row->hide();
            row->deleteLater();
        }
        spareRows_.clear();
    }
    --suppressCommits_;
    if (restoreFocus_) {
        QLineEdit *line = editorBox_ ? editorBox_.data() : insertBox_.data();
        if (line && line->isVisibleTo(this) && !line->hasFocus())
            line->setFocus();
        else if (!line && commentBox_ && !commentBox_->hasFocus())
            commentBox_->setFocus();
    }
    if (!done) {
        // Posted below the window's update request: the rows built so far are painted first.
        QCoreApplication::postEvent(this, new MoreRowsEvent(rowsGeneration_), Qt::LowEventPriority - 1);
    }
}

bool StepsTab::event(QEvent *event)
{
    if (event->type() == MoreRowsEvent::kType) {
        if (!tornDown() && static_cast<MoreRowsEvent *>(event)->generation == rowsGeneration_)
            buildRowRange(kMoreRows);
        return true;
    }
    return CardBody::event(event);
}

QString StepsTab::picturesKey(int index) const
{
    QStringList ids;
    if (index < stepContexts_.size())
        for (const auto &m : picturesByContext_.value(stepContexts_[index]))
            ids << QString::number(quintptr(m.get()));
    return ids.join(u',');
}

// Step pictures: the open card's media in each step's context; the others of the card are loose.
void StepsTab::indexPictures()
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    shownMedia_ = s.media;
    stepContexts_ = stepPictureContexts(*s.steps);
    picturesByContext_.clear();
    QList<store::Rec<db::MediaItem>> loose;
    const QString procId = s.selectedProcId.value_or(QString());
    const QString surgeonId = s.activeSurgeonId.value_or(QString());
    for (const auto &m : *s.media) {
        if (m->procedure_id.value_or(QString()) != procId || m->surgeon_id.value_or(QString()) != surgeonId
            || !isStepPictureContext(m->context))
            continue;
        if (stepContexts_.contains(m->context))
            picturesByContext_[m->context] << m;
        else
            loose << m;
    }
    QLayout *layout = looseHost_->layout();
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    if (!loose.isEmpty()) {
        layout->addWidget(new QLabel(QStringLiteral("Pictures no longer attached to a step"), looseHost_));
        layout->addWidget(pictureStrip(loose, looseHost_));
    }
}

QWidget *StepsTab::pictureStrip(const QList<store::Rec<db::MediaItem>> &pictures, QWidget *parent)
{
    constexpr int kHeight = 72;
    auto *strip = new QWidget(parent);
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 2, 0, 2);
    for (const auto &m : pictures) {
        auto *cell = new QWidget(strip);
        auto *column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto *pic = new QLabel(cell);
        pic->setAccessibleName(m->file_name);
        const QPixmap pm = QFileInfo::exists(m->file_path) ? QPixmap(m->file_path) : QPixmap();
        if (pm.isNull()) {
            pic->setText(QStringLiteral("Unavailable"));
            pic->setStyleSheet(QStringLiteral("color: %1;").arg(tok("--danger-text")));
            pic->setFixedSize(70, kHeight);
            pic->setAlignment(Qt::AlignCenter);
        } else {
            const QPixmap scaled = pm.scaledToHeight(kHeight, Qt::SmoothTransformation);
            const int width = std::clamp(scaled.width(), 70, int(kHeight * 1.8));
            pic->setPixmap(scaled.copy(0, 0, width, kHeight));
            pic->setFixedSize(width, kHeight);
        }
        column->addWidget(pic);
        auto *remove = iconButton(QStringLiteral("×"), QStringLiteral("Remove picture"), cell);
        const qint64 id = m->id;
        connect(remove, &QToolButton::clicked, this, [this, id] {
            if (live() && store::confirmDialog(QStringLiteral("Remove this picture from the step?")))
                services_.settingsMedia.tryDeleteMedia(id);
        });
        column->addWidget(remove, 0, Qt::AlignLeft);
        row->addWidget(cell);
    }
    row->addStretch();
    return strip;
}

void StepsTab::addPictureTo(int index)
{
    if (!live() || addingPicture_ >= 0 || index < 0 || index >= stepContexts_.size())
        return;
    const QString context = stepContexts_[index];
    addingPicture_ = index;
    scheduleRows();
    const auto finish = [this] {
        addingPicture_ = -1;
        scheduleRows();
    };
    const QString path = pickPicture ? pickPicture() : QString();
    if (path.isEmpty() || tornDown())
        return finish();
    try {
        store::CardMediaInput input;
        input.filePath = stagePicture(path);
        input.fileName = QFileInfo(input.filePath).fileName();
        input.context = context;
        services_.settingsMedia.addMedia(input);
    } catch (const std::exception &e) {
        qWarning() << "[BrambleMedia] step picture could not be added:" << bc::errorText(e);
        services_.nav.setUploadNotice(QStringLiteral("That picture could not be added: ") + bc::errorText(e));
    }
    finish();
}

QString StepsTab::lockHolderOf(int index, const db::ProcedureStep &step) const
{
    const QString procId = services_.state().selectedProcId.value_or(QString());
    const QString lockField = QStringLiteral("step:") + (step.id ? QString::number(step.id) : QString::number(index));
    return lockHolderName(services_.state(), QStringLiteral("procedure"), procId, lockField).value_or(QString());
}

bool StepsTab::drawnRow(int index, const QString &lockHolder) const
{
    if ((edit_ && edit_->index == index) || (comment_ && comment_->index == index) || addBarRow_ == index
        || (drag_ && drag_->index == index) || !lockHolder.isEmpty())
        return false;
    return index >= stepContexts_.size() || picturesByContext_.value(stepContexts_[index]).isEmpty();
}

QString StepsTab::rowSignature(int index, const store::Rec<db::ProcedureStep> &step) const
{
    const QString procId = services_.state().selectedProcId.value_or(QString());
    const QString lockField = QStringLiteral("step:") + (step->id ? QString::number(step->id) : QString::number(index));
    const QString holder = lockHolderName(services_.state(), QStringLiteral("procedure"), procId, lockField).value_or(QString());
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
        .arg(quintptr(step.get()))
        .arg(index)
        .arg(rowAllowed_)
        .arg(numberWidth_)
        .arg(edit_ && edit_->index == index)
        .arg(comment_ && comment_->index == index)
        .arg(addBarRow_ == index)
        .arg(drag_ && drag_->index == index)
        .arg(holder)
        + QStringLiteral("|%1|%2").arg(addingPicture_ >= 0 ? (addingPicture_ == index ? 2 : 1) : 0).arg(picturesKey(index));
}

QWidget *StepsTab::buildRow(int index, const store::Rec<db::ProcedureStep> &stepRec, bool allowed, int numberWidth)
{
    const db::ProcedureStep &step = *stepRec;
    const int n = index + 1;
    auto *frame = new StepRowFrame(this, index);
    frame->setObjectName(QStringLiteral("stepRow"));
    frame->setAccessibleName(QStringLiteral("Step %1").arg(n));
    frame->setProperty("warn", step.is_highlighted || step.is_critical);
    frame->setProperty("hl", step.is_highlighted);
    if (drag_ && drag_->index == index) {
        auto *fade = new QGraphicsOpacityEffect(frame);
        fade->setOpacity(0.4);
        frame->setGraphicsEffect(fade);
    }
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(4);
    auto *line = new QHBoxLayout;
    line->setSpacing(6);
    column->addLayout(line);

    if (allowed && window()->width() > 767)
        line->addWidget(makeHandle(frame, index), 0, Qt::AlignTop);
    if (allowed) {
        line->addWidget(makePositionBox(frame, index, step.is_highlighted, numberWidth), 0, Qt::AlignTop);
    } else {
        auto *badge = new QLabel(QString::number(n), frame);
        badge->setFixedWidth(numberWidth);
        badge->setAlignment(Qt::AlignCenter);
        badge->setObjectName(QStringLiteral("stepNumber"));
        badge->setProperty("hl", step.is_highlighted);
        line->addWidget(badge, 0, Qt::AlignTop);
    }

    auto *middle = new QVBoxLayout;
    middle->setSpacing(2);
    line->addLayout(middle, 1);
    if (edit_ && edit_->index == index) {
        auto *editRow = new QHBoxLayout;
        auto *box = new QLineEdit(edit_->draft, frame);
        box->setAccessibleName(QStringLiteral("Step %1 text").arg(n));
        editorBox_ = box;
        auto *ok = iconButton(QStringLiteral("✓"), QStringLiteral("Save"), frame);
        auto *cancel = iconButton(QStringLiteral("✕"), QStringLiteral("Cancel"), frame);
        // The buttons never take focus, so pressing them is not taken for leaving the box.
        ok->setFocusPolicy(Qt::NoFocus);
        cancel->setFocusPolicy(Qt::NoFocus);
        editRow->addWidget(box, 1);
        editRow->addWidget(ok);
        editRow->addWidget(cancel);
        middle->addLayout(editRow);
        connect(box, &QLineEdit::textEdited, this, [this](const QString &t) {
            if (edit_)
                edit_->draft = t;
        });
        connect(box, &QLineEdit::returnPressed, this, [this] { commitStepEdit(); });
        connect(box, &QLineEdit::editingFinished, this, [this, box] {
            if (!suppressCommits_ && !box->hasFocus())
                commitStepEdit();
        });
        connect(ok, &QToolButton::clicked, this, [this] { commitStepEdit(); });
        connect(cancel, &QToolButton::clicked, this, &StepsTab::cancelStepEdit);
        box->installEventFilter(new EscapeFilter(box, [this] { cancelStepEdit(); }));
    } else {
        auto *textRow = new QHBoxLayout;
        auto *text = new QLabel(step.step_text, frame);
        text->setWordWrap(true);
        // Plain, not selectable: a selectable label lays its text out as a whole document on every
        // height-for-width query, which made a long list slow to open.
        text->setTextFormat(Qt::PlainText);
        textRow->addWidget(text, 1);
        if (step.is_critical) {
            auto *tag = new QLabel(QStringLiteral("critical"), frame);
            tag->setObjectName(QStringLiteral("criticalTag"));
            textRow->addWidget(tag, 0, Qt::AlignTop);
        }
        middle->addLayout(textRow);
    }
    if (!step.comment.isEmpty() && !(comment_ && comment_->index == index))
        middle->addWidget(makeCommentButton(frame, index, step.comment));

    if (index < stepContexts_.size()) {
        const auto pictures = picturesByContext_.value(stepContexts_[index]);
        if (!pictures.isEmpty())
            middle->addWidget(pictureStrip(pictures, frame));
    }

    // Actions.
    const bool commentOpen = comment_ && comment_->index == index;
    const QString procId = services_.state().selectedProcId.value_or(QString());
    const QString lockField = QStringLiteral("step:") + (step.id ? QString::number(step.id) : QString::number(index));
    const QString holder =
        lockHolderName(services_.state(), QStringLiteral("procedure"), procId, lockField).value_or(QString());
    for (QWidget *w : makeActions(frame, index, step, holder))
        line->addWidget(w, 0, Qt::AlignTop);

    if (commentOpen) {
        auto *box = new QPlainTextEdit(comment_->draft, frame);
        box->setPlaceholderText(QStringLiteral("Add a note for this step — technique tip, caution, instrument preference…"));
        box->setAccessibleName(QStringLiteral("Comment on step %1").arg(n));
        box->setFixedHeight(QFontMetrics(box->font()).lineSpacing() * 3 + 14);
        box->setTabChangesFocus(true);
        commentBox_ = box;
        column->addWidget(box);
        auto *buttons = new QHBoxLayout;
        buttons->addStretch();
        if (!step.comment.isEmpty()) {
            auto *remove = new QPushButton(QStringLiteral("Remove"), frame);
            remove->setFocusPolicy(Qt::NoFocus);
            connect(remove, &QPushButton::clicked, this, [this] {
                if (commitComment(QString()))
                    comment_.reset(), scheduleRows();
            });
            buttons->addWidget(remove);
        }
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), frame);
        auto *save = new QPushButton(QStringLiteral("Save"), frame);
        cancel->setFocusPolicy(Qt::NoFocus);
        save->setFocusPolicy(Qt::NoFocus);
        buttons->addWidget(cancel);
        buttons->addWidget(save);
        column->addLayout(buttons);
        connect(box, &QPlainTextEdit::textChanged, this, [this, box] {
            if (comment_)
                comment_->draft = box->toPlainText();
        });
        connect(cancel, &QPushButton::clicked, this, [this] {
            comment_.reset();
            scheduleRows();
        });
        connect(save, &QPushButton::clicked, this, [this] {
            if (comment_ && commitComment(comment_->draft))
                comment_.reset(), scheduleRows();
        });
        box->installEventFilter(new EscapeFilter(box, [this] {
            comment_.reset();
            scheduleRows();
        }));
    }

    if (addBarRow_ == index) {
        auto *barRow = new QHBoxLayout;
        barRow->addWidget(new QLabel(QStringLiteral("Add a new step"), frame));
        auto *above = new QPushButton(QStringLiteral("↑ Above step %1").arg(n), frame);
        auto *below = new QPushButton(QStringLiteral("↓ Below step %1").arg(n), frame);
        auto *close = iconButton(QStringLiteral("✕"), QStringLiteral("Close"), frame);
        barRow->addWidget(above);
        barRow->addWidget(below);
        barRow->addWidget(close);
        barRow->addStretch();
        column->addLayout(barRow);
        const auto openInsert = [this](int at) {
            addBarRow_ = -1;
            edit_.reset();
            insert_ = InsertRow{at, {}, false};
            scheduleRows();
        };
        connect(above, &QPushButton::clicked, this, [openInsert, index] { openInsert(index); });
        connect(below, &QPushButton::clicked, this, [openInsert, index] { openInsert(index + 1); });
        connect(close, &QToolButton::clicked, this, [this] {
            addBarRow_ = -1;
            scheduleRows();
        });
    }
    return frame;
}

// ---- Row controls, shared by both forms of a row ----------------------------------------------

QWidget *StepsTab::makeHandle(QWidget *row, int index)
{
    auto *handle = new QLabel(QStringLiteral("⠿"), row);
    handle->setCursor(Qt::OpenHandCursor);
    handle->setAlignment(Qt::AlignCenter);
    handle->setAccessibleName(QStringLiteral("Drag step %1").arg(index + 1));
    handle->setProperty("stepIndex", index);
    handle->setProperty("rowPart", QStringLiteral("handle"));
    handle->installEventFilter(this);
    return handle;
}

QLineEdit *StepsTab::makePositionBox(QWidget *row, int index, bool highlighted, int numberWidth)
{
    const int n = index + 1;
    auto *pos = new QLineEdit(QString::number(n), row);
    pos->setFixedWidth(numberWidth);
    pos->setAlignment(Qt::AlignCenter);
    pos->setToolTip(QStringLiteral("Type a new position and press Enter to reorder"));
    pos->setAccessibleName(QStringLiteral("Step %1 position").arg(n));
    pos->setProperty("selectOnClick", true);
    pos->setProperty("rowPart", QStringLiteral("position"));
    pos->installEventFilter(new EscapeFilter(pos, [pos, n] {
        pos->setText(QString::number(n));
        pos->clearFocus();
    }));
    pos->setObjectName(QStringLiteral("stepNumber"));
    pos->setProperty("hl", highlighted);
    connect(pos, &QLineEdit::editingFinished, this, [this, pos, index] {
        if (!suppressCommits_)
            commitPosition(index, pos);
    });
    return pos;
}

QPushButton *StepsTab::makeCommentButton(QWidget *row, int index, const QString &comment)
{
    auto *button = new QPushButton(QStringLiteral("❝ ") + comment, row);
    button->setFlat(true);
    button->setObjectName(QStringLiteral("stepComment"));
    button->setAccessibleName(QStringLiteral("Comment on step %1").arg(index + 1));
    button->setProperty("rowPart", QStringLiteral("comment"));
    connect(button, &QPushButton::clicked, this, [this, index] { openComment(index); });
    return button;
}

// Highlight, comment, add bar, picture, then Edit and Delete, or the chip of the member editing the row.
QList<QWidget *> StepsTab::makeActions(QWidget *row, int index, const db::ProcedureStep &step, const QString &lockHolder)
{
    const int n = index + 1;
    auto *hl = iconButton(QStringLiteral("◆"), step.is_highlighted ? QStringLiteral("Remove highlight") : QStringLiteral("Highlight step"), row);
    hl->setObjectName(QStringLiteral("highlightButton"));
    hl->setProperty("hl", step.is_highlighted);
    connect(hl, &QToolButton::clicked, this, [this, index] { toggleHighlight(index); });
    const bool commentOpen = comment_ && comment_->index == index;
    auto *cm = iconButton(QStringLiteral("❝"),
                          commentOpen ? QStringLiteral("Close comment")
                                      : (step.comment.isEmpty() ? QStringLiteral("Add comment") : QStringLiteral("Edit comment")),
                          row);
    connect(cm, &QToolButton::clicked, this, [this, index] {
        if (comment_ && comment_->index == index) {
            comment_.reset();
            scheduleRows();
        } else {
            openComment(index);
        }
    });
    auto *bar = iconButton(QStringLiteral("⊕"), QStringLiteral("Add a step above or below"), row);
    connect(bar, &QToolButton::clicked, this, [this, index] {
        addBarRow_ = addBarRow_ == index ? -1 : index;
        scheduleRows();
    });
    auto *picture = iconButton(addingPicture_ == index ? QStringLiteral("…") : QStringLiteral("▣"),
                               QStringLiteral("Add a picture to this step"), row);
    picture->setAccessibleName(QStringLiteral("Add a picture to step %1").arg(n));
    picture->setEnabled(addingPicture_ < 0);
    connect(picture, &QToolButton::clicked, this, [this, index] { addPictureTo(index); });
    QList<QWidget *> out = {hl, cm, bar, picture};
    if (!lockHolder.isEmpty()) {
        out << lockChip(lockHolder, row);
    } else {
        auto *edit = iconButton(QStringLiteral("✎"), QStringLiteral("Edit"), row);
        edit->setAccessibleName(QStringLiteral("Edit step %1").arg(n));
        auto *del = iconButton(QStringLiteral("×"), QStringLiteral("Delete"), row);
        del->setAccessibleName(QStringLiteral("Delete step %1").arg(n));
        connect(edit, &QToolButton::clicked, this, [this, index] { openStepEditor(index); });
        connect(del, &QToolButton::clicked, this, [this, index] { deleteStep(index); });
        out << edit << del;
    }
    for (QWidget *w : out)
        w->setProperty("rowPart", QStringLiteral("action"));
    return out;
}

// The metrics of the real controls, for the drawn rows: measured once for a theme, style and font,
// and shared by every steps tab built with the same ones.
const StepRowMetrics &StepsTab::rowMetrics()
{
    static QString sharedKey;
    static std::shared_ptr<StepRowMetrics> shared;
    const QString key = QString::number(int(theme::currentMode())) + u'|' + style()->name() + u'|' + rowsHost_->font().key()
        + u'|' + qApp->styleSheet();
    if (!metrics_ && shared && key == sharedKey)
        metrics_ = shared;
    if (!metrics_) {
        auto *box = new QLineEdit(QStringLiteral("88"), rowsHost_);
        box->setObjectName(QStringLiteral("stepNumber"));
        auto *button = iconButton(QStringLiteral("◆"), QString(), rowsHost_);
        auto *comment = new QPushButton(QStringLiteral("❝ x"), rowsHost_);
        comment->setObjectName(QStringLiteral("stepComment"));
        for (QWidget *w : std::initializer_list<QWidget *>{box, button, comment})
            w->ensurePolished();
        metrics_ = std::make_shared<StepRowMetrics>();
        metrics_->boxHeight = box->sizeHint().height();
        metrics_->buttonHeight = button->sizeHint().height();
        metrics_->buttonExtra = button->sizeHint().width() - button->fontMetrics().horizontalAdvance(QStringLiteral("◆"));
        metrics_->commentHeight = comment->sizeHint().height();
        const QFontMetrics fm = button->fontMetrics();
        metrics_->lineHeight = fm.height();
        metrics_->handleWidth = fm.horizontalAdvance(QStringLiteral("⠿"));
        for (const QString &glyph : {QStringLiteral("◆"), QStringLiteral("❝"), QStringLiteral("⊕"), QStringLiteral("▣"),
                                     QStringLiteral("…"), QStringLiteral("✎"), QStringLiteral("×")})
            metrics_->glyphWidth.insert(glyph, fm.horizontalAdvance(glyph));
        QFont tagFont = button->font();
        tagFont.setPixelSize(10);
        tagFont.setBold(true);
        const QFontMetrics tm(tagFont);
        metrics_->tag = QSize(tm.horizontalAdvance(QStringLiteral("critical")) + 10, tm.height() + 2);
        delete box;
        delete button;
        delete comment;
        sharedKey = key;
        shared = metrics_;
    }
    return *metrics_;
}

QWidget *StepsTab::buildInsertRow(int numberWidth)
{
    auto *row = new QFrame;
    row->setObjectName(QStringLiteral("insertRow"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(8, 4, 8, 4);
    const int n = insert_->at + 1;
    auto *number = new QLabel(QString::number(n), row);
    number->setFixedWidth(numberWidth);
    number->setAlignment(Qt::AlignCenter);
    auto *box = new QLineEdit(insert_->draft, row);
    box->setAccessibleName(QStringLiteral("New step %1").arg(n));
    box->setPlaceholderText(QStringLiteral("Type the new step, then press Enter"));
    insertBox_ = box;
    auto *ok = iconButton(QStringLiteral("✓"), QStringLiteral("Add step"), row);
    auto *cancel = iconButton(QStringLiteral("✕"), QStringLiteral("Cancel"), row);
    ok->setFocusPolicy(Qt::NoFocus);
    cancel->setFocusPolicy(Qt::NoFocus);
    line->addWidget(number);
    line->addWidget(box, 1);
    line->addWidget(ok);
    line->addWidget(cancel);
    const auto close = [this] {
        insert_.reset();
        scheduleRows();
    };
    connect(box, &QLineEdit::textEdited, this, [this](const QString &t) {
        if (insert_)
            insert_->draft = t;
    });
    connect(box, &QLineEdit::returnPressed, this, &StepsTab::submitInsert);
    connect(box, &QLineEdit::editingFinished, this, [this, box] {
        if (!suppressCommits_ && !box->hasFocus())
            submitInsert();
    });
    connect(ok, &QToolButton::clicked, this, &StepsTab::submitInsert);
    connect(cancel, &QToolButton::clicked, this, close);
    box->installEventFilter(new EscapeFilter(box, close));
    QTimer::singleShot(0, box, [box] { box->setFocus(); });
    return row;
}

// ---- Step text ------------------------------------------------------------------------------------

void StepsTab::openStepEditor(int index)
{
    if (!live())
        return;
    if (edit_ && edit_->index != index && !commitStepEdit())
        return;
    const auto held = services_.snapshot();
    if (index < 0 || index >= int(held->steps->size()))
        return;
    insert_.reset();
    edit_ = StepEditor{index, (*held->steps)[index]->step_text,
                       store::StepExpectation{*(*held->steps)[index], held->steps, services_.list.stepEditMark()}};
    buildRows();
    if (editorBox_)
        editorBox_->setFocus();
}

// True when the editor may close (saved, or nothing to save).
bool StepsTab::commitStepEdit()
{
    if (!edit_)
        return true;
    if (!live() || suppressCommits_)
        return false;
    const QString draft = edit_->draft.trimmed();
    if (draft.isEmpty()) {
        edit_.reset();
        scheduleRows();
        return true;
    }
    // Enter followed by the box losing focus: one store call.
    if (stepCommitInFlight_ && *stepCommitInFlight_ == draft)
        return false;
    stepCommitInFlight_ = draft;
    const int index = edit_->index;
    const store::StepExpectation expect = edit_->expect;
    const store::ActionResult r =
        services_.list.tryUpdateStep(index, QJsonObject{{QStringLiteral("step_text"), draft}}, expect);
    stepCommitInFlight_.reset();
    if (tornDown())
        return false;
    if (r.ok() && r.value) {
        if (edit_ && edit_->draft.trimmed() == draft) {
            edit_.reset();
            scheduleRows();
        }
        return true;
    }
    // Refused or failed: the editor stays with the typed text.
    if (!edit_)
        edit_ = StepEditor{index, draft, expect};
    return false;
}

void StepsTab::cancelStepEdit()
{
    edit_.reset();
    scheduleRows();
}

// ---- Comments -------------------------------------------------------------------------------------

void StepsTab::openComment(int index)
{
    if (!live())
        return;
    if (comment_ && comment_->index != index) {
        if (!commitComment(comment_->draft))
            return;
    }
    const auto held = services_.snapshot();
    if (index < 0 || index >= int(held->steps->size()))
        return;
    const db::ProcedureStep &step = *(*held->steps)[index];
    comment_ = CommentEditor{index, step.comment, store::StepExpectation{step, held->steps, services_.list.stepEditMark()}};
    buildRows();
    if (commentBox_)
        commentBox_->setFocus();
}

bool StepsTab::commitComment(const QString &text)
{
    if (!comment_)
        return true;
    if (!live())
        return false;
    const QString trimmed = text.trimmed();
    if (commentCommitInFlight_ && *commentCommitInFlight_ == trimmed)
        return false;
    if (trimmed == comment_->expect.step.comment)
        return true;
    commentCommitInFlight_ = trimmed;
    const store::ActionResult r =
        services_.list.tryUpdateStep(comment_->index, QJsonObject{{QStringLiteral("comment"), trimmed}}, comment_->expect);
    commentCommitInFlight_.reset();
    return r.ok() && r.value;
}

// ---- Position, highlight, delete ------------------------------------------------------------------

void StepsTab::commitPosition(int index, QLineEdit *box)
{
    if (!live())
        return;
    const auto held = services_.snapshot();
    const int count = int(held->steps->size());
    const std::optional<int> target = stepPositionTarget(box->text(), count);
    if (!target || *target == index || index >= count) {
        box->setText(QString::number(index + 1)); // the box shows its number again
        return;
    }
    std::vector<store::Rec<db::ProcedureStep>> items(held->steps->begin(), held->steps->end());
    const store::Rec<db::ProcedureStep> moved = items[index];
    items.erase(items.begin() + index);
    items.insert(items.begin() + *target, moved);
    services_.list.tryReorderSteps(store::makeList(std::move(items)));
    scheduleRows();
}

void StepsTab::toggleHighlight(int index)
{
    if (!live())
        return;
    const auto held = services_.snapshot();
    if (index < 0 || index >= int(held->steps->size()))
        return;
    const bool on = !(*held->steps)[index]->is_highlighted;
    services_.list.tryUpdateStep(index, QJsonObject{{QStringLiteral("is_highlighted"), on}, {QStringLiteral("is_critical"), on}});
}

void StepsTab::deleteStep(int index)
{
    if (!live())
        return;
    if (edit_ && edit_->index == index)
        edit_.reset();
    if (comment_ && comment_->index == index)
        comment_.reset();
    services_.list.tryDeleteStep(index);
    scheduleRows();
}

// ---- Drag and drop --------------------------------------------------------------------------------

void StepsTab::beginStepDrag(int index)
{
    const auto held = services_.snapshot();
    if (!reorderAllowed() || index < 0 || index >= int(held->steps->size()))
        return;
    drag_ = Drag{index, *(*held->steps)[index], held->steps};
}

void StepsTab::dropStepOn(int target)
{
    if (!drag_ || !live())
        return;
    const Drag drag = *drag_;
    drag_.reset();
    dropTarget_ = -1;
    const auto held = services_.snapshot();
    const int from = relocate(drag.index, drag.step, drag.list);
    if (from < 0) {
        services_.nav.setUploadNotice(kDragConflict);
        scheduleRows();
        return;
    }
    const int count = int(held->steps->size());
    const int to = std::clamp(target, 0, count - 1);
    if (from == to) {
        scheduleRows();
        return;
    }
    std::vector<store::Rec<db::ProcedureStep>> items(held->steps->begin(), held->steps->end());
    const store::Rec<db::ProcedureStep> moved = items[from];
    items.erase(items.begin() + from);
    items.insert(items.begin() + to, moved);
    services_.list.tryReorderSteps(store::makeList(std::move(items)));
    scheduleRows();
}

// ---- Adding ---------------------------------------------------------------------------------------

int StepsTab::countText(const QString &text) const
{
    const auto &steps = *services_.state().steps;
    return int(std::count_if(steps.begin(), steps.end(), [&](const auto &s) { return s->step_text == text; }));
}

void StepsTab::submitAdd()
{
    if (adding_ || !live())
        return;
    const QString text = addBox_->text().trimmed();
    if (text.isEmpty())
        return;
    adding_ = true;
    const int before = countText(text);
    const store::ActionResult r = services_.list.tryAddStep(text);
    adding_ = false;
    if (tornDown())
        return;
    // A failed call whose step landed anyway counts as done.
    const bool done = (r.ok() && r.value) || (!r.ok() && countText(text) > before);
    if (done && addBox_->text().trimmed() == text)
        addBox_->clear();
}

void StepsTab::submitInsert()
{
    if (!insert_ || insert_->submitting || !live() || suppressCommits_)
        return;
    const QString text = insert_->draft.trimmed();
    if (text.isEmpty()) {
        insert_.reset();
        scheduleRows();
        return;
    }
    insert_->submitting = true;
    const int at = insert_->at;
    const int before = countText(text);
    const store::ActionResult r = services_.list.tryInsertStep(at, text);
    if (tornDown() || !insert_)
        return;
    insert_->submitting = false;
    const bool done = (r.ok() && r.value) || (!r.ok() && countText(text) > before);
    if (done) {
        insert_.reset();
        scheduleRows();
    }
}

bool StepsTab::eventFilter(QObject *watched, QEvent *event)
{
    if (noteBox_ && watched == noteBox_ && event->type() == QEvent::FocusOut && !suppressCommits_) {
        saveNote(false);
        return false;
    }
    if (watched == noteText_ && event->type() == QEvent::Enter && noteText_->textInteractionFlags() == Qt::NoTextInteraction)
        noteText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const QVariant idx = watched->property("stepIndex");
    if (idx.isValid()) {
        if (event->type() == QEvent::MouseButtonPress) {
            beginStepDrag(idx.toInt());
            return true;
        }
        if (event->type() == QEvent::MouseMove && drag_ && (static_cast<QMouseEvent *>(event)->buttons() & Qt::LeftButton)) {
            auto *drag = new QDrag(watched);
            auto *mime = new QMimeData;
            mime->setData(QString::fromLatin1(kStepMime), QByteArray::number(drag_->index));
            drag->setMimeData(mime);
            scheduleRows(); // draws the dragged row faded
            drag->exec(Qt::MoveAction);
            return true;
        }
    }
    return CardBody::eventFilter(watched, event);
}

// ---- Operative note -------------------------------------------------------------------------------

void StepsTab::buildNote(QVBoxLayout *into)
{
    noteView_ = new QWidget(this);
    auto *viewColumn = new QVBoxLayout(noteView_);
    viewColumn->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QHBoxLayout;
    noteSaved_ = new QLabel(QStringLiteral("✓ Saved"), noteView_);
    noteSaved_->setObjectName(QStringLiteral("noteSaved"));
    noteSaved_->setVisible(false);
    bar->addWidget(noteSaved_);
    bar->addStretch();
    notePreview_ = new QPushButton(QStringLiteral("⤢ Preview"), noteView_);
    auto *editNote = new QPushButton(QStringLiteral("Edit Note"), noteView_);
    bar->addWidget(notePreview_);
    bar->addWidget(editNote);
    viewColumn->addLayout(bar);
    noteText_ = new WrapLabel(noteView_);
    noteText_->setObjectName(QStringLiteral("noteText"));
    noteText_->setTextFormat(Qt::PlainText);
    // Selectable by mouse from the moment the pointer reaches it: a selectable label lays its text out
    // as a whole document, which the card need not pay for when it opens.
    noteText_->installEventFilter(this);
    viewColumn->addWidget(noteText_);
    into->addWidget(noteView_);

    noteInto_ = into;

    connect(editNote, &QPushButton::clicked, this, &StepsTab::openNote);
    connect(notePreview_, &QPushButton::clicked, this, [this] {
        const auto held = services_.snapshot();
        auto *shell = new widgets::DialogShell(window(), {QStringLiteral("notePreviewTitle"), QStringLiteral("Procedure"), {}, {}, 760});
        auto *text = new QLabel(held->override ? held->override->operative_note : QString());
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setStyleSheet(QStringLiteral("font-family: Georgia, serif; font-size: 16px; line-height: 1.6;"));
        shell->setBody(text);
        auto *close = new QPushButton(QStringLiteral("✕"));
        close->setAccessibleName(QStringLiteral("Close"));
        connect(close, &QPushButton::clicked, shell, &QObject::deleteLater);
        shell->setFooter({close});
        shell->setOnEscape([shell] { shell->deleteLater(); });
        shell->show();
    });
}

// The note's editor is built the first time the note is opened.
void StepsTab::ensureNoteEditor()
{
    if (noteEdit_)
        return;
    noteEdit_ = new QWidget(this);
    auto *editColumn = new QVBoxLayout(noteEdit_);
    editColumn->setContentsMargins(0, 0, 0, 0);
    noteBox_ = new QPlainTextEdit(noteEdit_);
    noteBox_->setPlaceholderText(kOperativeNotePlaceholder);
    noteBox_->setAccessibleName(QStringLiteral("Operative note"));
    noteBox_->setMinimumHeight(QFontMetrics(noteBox_->font()).lineSpacing() * 14 + 14);
    noteBox_->setTabChangesFocus(true);
    editColumn->addWidget(noteBox_);
    noteNotice_ = new QLabel(kNoteConflict, noteEdit_);
    noteNotice_->setWordWrap(true);
    noteNotice_->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 6px;").arg(tok("--warn-text"), tok("--warn-bg")));
    noteNotice_->setVisible(false);
    editColumn->addWidget(noteNotice_);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), noteEdit_);
    auto *save = new QPushButton(QStringLiteral("Save Note"), noteEdit_);
    cancel->setFocusPolicy(Qt::NoFocus);
    save->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    editColumn->addLayout(buttons);
    noteEdit_->setVisible(false);
    noteInto_->addWidget(noteEdit_);

    connect(save, &QPushButton::clicked, this, [this] { saveNote(true); });
    connect(cancel, &QPushButton::clicked, this, [this] {
        noteOpen_ = false;
        noteNotice_->setVisible(false);
        refreshNote();
    });
    noteBox_->installEventFilter(this);
}

void StepsTab::refreshNote()
{
    const auto held = services_.snapshot();
    const QString note = held->override ? held->override->operative_note : QString();
    noteView_->setVisible(!noteOpen_);
    if (noteEdit_)
        noteEdit_->setVisible(noteOpen_);
    notePreview_->setVisible(!note.isEmpty());
    noteText_->setText(note.isEmpty() ? QStringLiteral("No operative note yet. Click \"Edit Note\" to add detailed surgical documentation.")
                                      : note);
    const QVariant empty = noteText_->property("empty");
    if (!empty.isValid() || empty.toBool() != note.isEmpty()) {
        noteText_->setProperty("empty", note.isEmpty());
        if (empty.isValid()) {
            noteText_->style()->unpolish(noteText_);
            noteText_->style()->polish(noteText_);
        }
    }
}

void StepsTab::openNote()
{
    if (!live())
        return;
    const auto held = services_.snapshot();
    noteBase_ = held->override ? held->override->operative_note : QString();
    noteWarnedRemote_.reset();
    ensureNoteEditor();
    noteOpen_ = true;
    noteNotice_->setVisible(false);
    noteBox_->setPlainText(noteBase_);
    refreshNote();
    noteBox_->setFocus();
}

void StepsTab::saveNote(bool explicitSave)
{
    if (!noteOpen_ || noteSaving_ || !live())
        return;
    const QString draft = noteBox_->toPlainText();
    if (draft == noteBase_) {
        if (explicitSave) {
            noteOpen_ = false;
            refreshNote();
        }
        return;
    }
    const auto held = services_.snapshot();
    const QString current = held->override ? held->override->operative_note : QString();
    if (current != noteBase_) {
        // Changed on another device: only a second explicit save over the same remote value replaces it.
        if (!(explicitSave && noteWarnedRemote_ && *noteWarnedRemote_ == current)) {
            if (explicitSave)
                noteWarnedRemote_ = current;
            noteNotice_->setVisible(true);
            return;
        }
    }
    noteSaving_ = true;
    bool saved = false;
    try {
        saved = services_.save.saveOverrideField(QStringLiteral("operative_note"), draft);
    } catch (const bc::Error &e) {
        if (e.code() != QStringLiteral("removed_elsewhere"))
            services_.card._reportSaveError(std::current_exception());
    } catch (...) {
        services_.card._reportSaveError(std::current_exception());
    }
    noteSaving_ = false;
    if (!saved || tornDown())
        return;
    noteBase_ = draft;
    noteWarnedRemote_.reset();
    noteNotice_->setVisible(false);
    if (explicitSave)
        noteOpen_ = false;
    refreshNote();
    flashSaved();
}

void StepsTab::flashSaved()
{
    noteSaved_->setVisible(true);
    if (flashArmed_)
        bc::clock().cancel(flashTimer_);
    QPointer<QLabel> mark(noteSaved_);
    flashArmed_ = true;
    flashTimer_ = bc::clock().after(2000, [this, mark] {
        if (mark) {
            flashArmed_ = false;
            mark->setVisible(false);
        }
    });
}

} // namespace bc::card
