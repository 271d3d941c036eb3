#include "media/ui/documentViewerParts.h"

#include "core/theme.h"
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

QSize DOCUMENT_MODAL_SIZE(QSize window) { return {window.width() * 95 / 100, window.height() * 95 / 100}; }

DocumentStatus::DocumentStatus(QWidget *parent) : QWidget(parent)
{
    auto *col = new QVBoxLayout(this);
    col->addStretch(1);
    col->addSpacing(56); // room for the arc
    title_ = new QLabel(this);
    title_->setAlignment(Qt::AlignCenter);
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
    const QPointF centre(width() / 2.0, title_->geometry().top() - 30);
    const QRectF ring(centre.x() - 14, centre.y() - 14, 28, 28);
    if (busy_) {
        p.setPen(QPen(theme::color(QStringLiteral("--border"), mode), 3));
        p.drawEllipse(ring);
        p.setPen(QPen(theme::color(QStringLiteral("--accent"), mode), 3, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(ring, -angle_ * 16, 90 * 16);
    } else {
        p.setPen(QPen(theme::color(QStringLiteral("--danger-text"), mode), 3, Qt::SolidLine, Qt::RoundCap));
        p.drawEllipse(ring);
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
    connect(save_, &QPushButton::clicked, this, [this] { emit saveRequested(id_, text()); });
    connect(cancel_, &QPushButton::clicked, this, [this] { emit cancelRequested(id_, text()); });
    connect(delete_, &QPushButton::clicked, this, [this] { emit deleteRequested(id_); });
    hide();
}

void NotePopover::openFor(qint64 id, const QString &text, QPoint at)
{
    id_ = id;
    field_->setPlainText(text);
    adjustSize();
    QPoint pos = at;
    if (parentWidget()) {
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

} // namespace bc::media
