/*
 * Passes outside HTML through the sanitiser, with inlinePicture() deciding the fate of each
 * picture address. Labels get the result from setRichText(); tooltips get it from an
 * application-wide filter that steps in before Qt shows its own.
 */
#include "widgets/richLabel.h"

#include "core/richTextResources.h"
#include "text/sanitizeHtml.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QHelpEvent>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>

namespace bc::widgets {

namespace {

// An inline picture stays as written; a store address becomes inline data when the store answers
// with a picture, else the picture goes.
QString inlinePicture(const QString &src)
{
    if (src.startsWith(QLatin1String("data:")))
        return src;
    const auto bytes = richTextPictureBytes(QUrl(src));
    if (!bytes)
        return {};
    QBuffer buffer;
    buffer.setData(*bytes);
    buffer.open(QIODevice::ReadOnly);
    // The format is read from the bytes, not from the address. Data that is not a known picture
    // gives an empty format, which the list below does not hold, so it is dropped too.
    const QByteArray format = QImageReader::imageFormat(&buffer).toLower();
    static const QByteArrayList shown = {"png", "jpeg", "jpg", "gif", "webp", "bmp"};
    if (!shown.contains(format))
        return {};
    return QStringLiteral("data:image/%1;base64,%2").arg(QString::fromLatin1(format), QString::fromLatin1(bytes->toBase64()));
}

class ToolTipGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The application filter also sees events of objects that are not widgets, which the cast
        // below could not take.
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        const auto *help = static_cast<QHelpEvent *>(event);
        QString tip = w->toolTip();
        // A list or table shows the tooltip of the row under the pointer (often an outside title).
        if (auto *view = qobject_cast<QAbstractItemView *>(w->parentWidget()); view && view->viewport() == w) {
            // The event goes to the view's viewport, so its position is already in the coordinates
            // indexAt() expects.
            const QModelIndex index = view->indexAt(help->pos());
            tip = index.isValid() ? index.data(Qt::ToolTipRole).toString() : QString();
        }
        // Plain text, and a point with no row under it, are left to Qt's own handling.
        if (tip.isEmpty() || !Qt::mightBeRichText(tip))
            return false;
        const QString safe = labelHtml(tip);
        // When sanitising leaves nothing, a tip still on screen from elsewhere is taken down.
        if (safe.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), safe, w, QRect(), w->toolTipDuration());
        // Claiming the event keeps the widget from showing the raw tip itself.
        return true;
    }
};

} // namespace

QString labelHtml(const QString &html) { return text::sanitizeHtml(html, inlinePicture); }

void setRichText(QLabel *label, const QString &html)
{
    label->setTextFormat(Qt::RichText);
    label->setText(labelHtml(html));
}

void guardRichToolTips()
{
    static QPointer<ToolTipGuard> guard;
    // Before the application exists this does nothing, and a later call can still install the
    // guard. The QPointer turns null if the application deletes the guard.
    if (guard || !qApp)
        return;
    guard = new ToolTipGuard(qApp);
    qApp->installEventFilter(guard);
}

} // namespace bc::widgets
