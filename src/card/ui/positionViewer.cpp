/*
 * Draws a positioning picture and a full-window viewer around it. PositionPicture holds either a
 * shipped image or a media source, never both in use, and reports load changes through
 * statusChanged(). PositionViewer walks a sequence or shows a single slide: showPicture() hands
 * the slide to the picture, and fitPicture() then sizes the picture widget, since painting fits
 * the image to whatever size that widget has. Sizing runs again on a status change, a zoom switch
 * or a resize of the scroll area's viewport.
 */
#include "card/ui/positionViewer.h"

#include "card/ui/cardWidgets.h"
#include "core/assets.h"
#include "media/mediaSource.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace bc::card {

namespace {

// The shipped pictures, decoded once.
QImage assetImage(const QString &path)
{
    static QHash<QString, QImage> decoded;
    // An unreadable picture is kept as a null image too, so it is not tried again while the
    // program runs.
    const auto it = decoded.constFind(path);
    if (it != decoded.constEnd())
        return *it;
    QImage image;
    if (const std::optional<QByteArray> bytes = assets::read(path))
        image = QImage::fromData(*bytes);
    decoded.insert(path, image);
    return image;
}

} // namespace

// ---- PositionPicture ---------------------------------------------------------------------------------

PositionPicture::PositionPicture(QWidget *parent) : QWidget(parent) { setCursor(Qt::PointingHandCursor); }

PositionPicture::~PositionPicture() = default;

void PositionPicture::showAsset(const QString &assetPath)
{
    // image() and failed() go by source_ while it exists, so it must go or the last media picture
    // would stay.
    source_.reset();
    asset_ = assetImage(assetPath);
    assetFailed_ = asset_.isNull();
    update();
    emit statusChanged();
}

// The source is made on first use and kept for later media pictures; its callback repaints and
// passes the change on.
void PositionPicture::showMedia(const QString &filePath, const std::optional<QString> &storagePath, int shortSide)
{
    asset_ = QImage();
    assetFailed_ = false;
    if (!source_)
        source_ = std::make_unique<media::MediaSource>([this] {
            update();
            emit statusChanged();
        });
    source_->setSource(filePath, storagePath, shortSide);
    update();
}

const QImage &PositionPicture::image() const
{
    // The result is a reference, so the empty image must outlive the call. A source that is still
    // loading or has failed counts as empty.
    static const QImage none;
    if (source_)
        return source_->status() == media::MediaSource::Status::Ready ? source_->image() : none;
    return asset_;
}

bool PositionPicture::ready() const { return !image().isNull(); }

bool PositionPicture::failed() const
{
    return source_ ? source_->status() == media::MediaSource::Status::Failed : assetFailed_;
}

QSize PositionPicture::pictureSize() const { return image().size(); }

void PositionPicture::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage &img = image();
    if (img.isNull()) {
        // Loading or not yet set: left blank, so the frame below marks failures only.
        if (!failed())
            return;
        // A picture that did not load: a faint frame where it would be.
        p.setOpacity(0.3);
        p.setPen(QPen(QColor(tok("--text-muted")), 1, Qt::DashLine));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("🖼"));
        return;
    }
    // Fits the picture whole and centred: 1000 x 500 in a 400 x 400 widget becomes 400 x 200 at
    // (0, 100).
    const QSize fitted = img.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    p.drawImage(target, img);
}

void PositionPicture::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    QWidget::mouseReleaseEvent(event);
}

// ---- PositionViewer ----------------------------------------------------------------------------------

namespace {

QPushButton *viewerButton(const QString &text, const QString &title, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setToolTip(title);
    b->setAccessibleName(title);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { color: white; background: rgba(255,255,255,0.12); border: 1px solid "
                                    "rgba(255,255,255,0.25); border-radius: 6px; padding: 6px 12px; font-size: 13px; }"
                                    "QPushButton:hover { background: rgba(255,255,255,0.22); }"));
    return b;
}

} // namespace

// index_ becomes -1 for an index outside the sequence, and single is then shown without arrows.
// index_ reads sequence_, not the moved-from argument, so sequence_ must stay declared before it.
PositionViewer::PositionViewer(QWidget *window, QList<PositionSlide> sequence, int index, PositionSlide single)
    : QWidget(window), sequence_(std::move(sequence)), index_(index >= 0 && index < sequence_.size() ? index : -1)
{
    setObjectName(QStringLiteral("positionViewer"));
    // close(), from the button or Escape, therefore also destroys the viewer.
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(10);

    auto *head = new QHBoxLayout;
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: 600;"));
    zoom_ = viewerButton(QStringLiteral("Zoom in"), QStringLiteral("Zoom in"), this);
    close_ = viewerButton(QStringLiteral("✕"), QStringLiteral("Close (Esc)"), this);
    head->addWidget(title_, 1);
    head->addWidget(zoom_);
    head->addWidget(close_);
    column->addLayout(head);

    auto *middle = new QHBoxLayout;
    previous_ = viewerButton(QStringLiteral("‹"), QStringLiteral("Previous picture"), this);
    next_ = viewerButton(QStringLiteral("›"), QStringLiteral("Next picture"), this);
    for (QPushButton *arrow : {previous_, next_}) {
        arrow->setFixedSize(44, 64);
        arrow->setStyleSheet(arrow->styleSheet() + QStringLiteral("QPushButton { font-size: 26px; padding: 0; }"));
        arrow->setVisible(index_ >= 0 && sequence_.size() > 1);
    }
    frame_ = new QScrollArea(this);
    frame_->setFrameShape(QFrame::NoFrame);
    // fitPicture() sets the picture's size, which a resizable scroll area would overrule.
    frame_->setWidgetResizable(false);
    frame_->setAlignment(Qt::AlignCenter);
    frame_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    picture_ = new PositionPicture;
    frame_->setWidget(picture_);
    frame_->viewport()->installEventFilter(this);
    middle->addWidget(previous_, 0, Qt::AlignVCenter);
    middle->addWidget(frame_, 1);
    middle->addWidget(next_, 0, Qt::AlignVCenter);
    column->addLayout(middle, 1);

    connect(zoom_, &QPushButton::clicked, this, [this] { setZoomed(!zoomed_); });
    connect(close_, &QPushButton::clicked, this, &QWidget::close);
    connect(previous_, &QPushButton::clicked, this, [this] { step(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { step(1); });
    connect(picture_, &PositionPicture::clicked, this, [this] { setZoomed(!zoomed_); });
    connect(picture_, &PositionPicture::statusChanged, this, [this] { fitPicture(); });

    window->installEventFilter(this);
    setGeometry(window->rect());
    // The signals are connected by now, so a picture that settles during this call is fitted too.
    showPicture(index_ >= 0 ? sequence_[index_] : single);
    QWidget::show();
    raise();
    setFocus(Qt::OtherFocusReason);
}

QString PositionViewer::title() const { return title_->text(); }

void PositionViewer::showPicture(const PositionSlide &p)
{
    title_->setText(p.title);
    setAccessibleName(p.title);
    if (!p.assetPath.isEmpty())
        picture_->showAsset(p.assetPath);
    else
        picture_->showMedia(p.filePath, p.storagePath, 2048);
    // A new slide starts fitted, and this call also sizes the widget for it.
    setZoomed(false);
}

void PositionViewer::step(int delta)
{
    if (index_ < 0 || sequence_.isEmpty())
        return;
    const int n = int(sequence_.size());
    // Wraps both ways. Of 4 slides, stepping back from 0 gives -1 % 4 = -1, plus 4 is 3; stepping
    // on from 3 gives 4 % 4 = 0. Without adding n the first case would index with -1.
    index_ = ((index_ + delta) % n + n) % n;
    showPicture(sequence_[index_]);
}

void PositionViewer::setZoomed(bool zoomed)
{
    zoomed_ = zoomed;
    zoom_->setText(zoomed ? QStringLiteral("Fit") : QStringLiteral("Zoom in"));
    zoom_->setToolTip(zoomed ? QStringLiteral("Fit to screen") : QStringLiteral("Zoom in"));
    zoom_->setAccessibleName(zoom_->toolTip());
    picture_->setCursor(Qt::PointingHandCursor);
    fitPicture();
}

void PositionViewer::fitPicture()
{
    const QSize view = frame_->viewport()->size();
    // Scroll bars are switched off so that they take no room from the viewport, and the picture
    // gets the viewport's size; paintEvent() keeps its proportions.
    if (!zoomed_) {
        frame_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        frame_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        picture_->resize(view);
        return;
    }
    frame_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    frame_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Zoom goes by the viewport's width, not the picture's own pixels, and the height follows the
    // picture's proportions: with w = 1500, a 1000 x 800 picture gets 1500 * 800 / 1000 = 1200.
    // The product is taken in 64 bits so it cannot overflow an int. Until a size is known the
    // viewport's height stands in, and statusChanged() brings a second pass.
    const int w = int(view.width() * kZoom);
    const QSize own = picture_->pictureSize();
    const int h = own.isEmpty() ? int(view.height() * kZoom) : int(qint64(w) * own.height() / own.width());
    picture_->resize(w, h);
}

bool PositionViewer::eventFilter(QObject *watched, QEvent *event)
{
    // The overlay is in no layout of the window, so it follows the window's size by hand.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    else if (watched == frame_->viewport() && event->type() == QEvent::Resize)
        fitPicture();
    return QWidget::eventFilter(watched, event);
}

// The arrow keys do nothing for a single slide, as step() returns when index_ is -1.
void PositionViewer::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        close();
        return;
    case Qt::Key_Left:
        step(-1);
        return;
    case Qt::Key_Right:
        step(1);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void PositionViewer::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 235));
}

} // namespace bc::card
