/*
 * Runs a modal photo picker over a window: a picture arrives by paste, drop or Browse, is
 * previewed, and its file path is handed to hooks.onSave. Pasted and dropped pictures are held in
 * memory as bytes until Save writes them, while a browsed file is copied first and held by path.
 * The slow steps are coroutines that resume after the dialog may be gone or a newer picture was
 * taken, so they check a QPointer and a shared generation counter before touching state. State
 * changes end in render(), which sets the buttons and emits changed(). Closing deletes the copies
 * that were not saved and schedules the dialog's own deletion.
 */
#include "catalogue/ui/surgeonPhotoDialog.h"

#include "catalogue/surgeonPhotoFiles.h"
#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "core/theme.h"
#include "media/fileLimits.h"
#include "media/mediaIntake.h"
#include "media/mediaSource.h"
#include "media/offThread.h"
#include "shell/keyRouter.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <optional>

namespace bc::catalogue {

namespace {

constexpr int kPreviewSide = 480;  // pictures are decoded for this box at most
// The limit is inclusive: a window 767 pixels wide gets the narrow wording, one of 768 the wide
// wording.
constexpr int kPhotoNarrowMaxWidth = 767;

} // namespace

namespace surgeonPhotoDetail {

// The picture in the drop zone, drawn whole inside its box; or nothing while there is none.
class PhotoPreview : public QWidget {
public:
    explicit PhotoPreview(QWidget *parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    // Takes ownership of the image by move and schedules a repaint. A null image empties the
    // preview, and render() then shows the prompt in its place.
    void setImage(QImage image)
    {
        image_ = std::move(image);
        update();
    }
    bool hasImage() const { return !image_.isNull(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (image_.isNull())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setRenderHint(QPainter::Antialiasing);
        // Fits the whole picture and centres it. A 480×240 image in a 300×200 widget scales to
        // 300×150 and is drawn at (0, 25). A picture smaller than the widget is enlarged the same
        // way.
        const QSize fit = image_.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect box(QPoint((width() - fit.width()) / 2, (height() - fit.height()) / 2), fit);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(box), 10, 10);
        // The clip has to be set before the draw, as it is what rounds the picture's corners.
        p.setClipPath(clip);
        p.drawImage(box, image_);
    }

private:
    QImage image_;
};

} // namespace surgeonPhotoDetail

using surgeonPhotoDetail::PhotoPreview;

namespace {

// The first clipboard or drag format that is a picture ("image/…").
QString firstImageFormat(const QMimeData &mime)
{
    for (const QString &f : mime.formats())
        if (f.startsWith(QLatin1String("image/")))
            return f;
    return {};
}

bool isImageFile(const QString &path)
{
    static const QMimeDatabase db;
    // Judges by the file name alone, so nothing is read from disk on the GUI thread. A name
    // without a known extension counts as no picture.
    return db.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().startsWith(QLatin1String("image/"));
}

} // namespace

// The dialog's state and the steps that change it. The dialog owns it through a unique_ptr, so a
// raw pointer to it is valid just as long as the dialog lives; the coroutines test their QPointer
// before using it.
class SurgeonPhotoDialogPrivate {
public:
    SurgeonPhotoDialogPrivate(SurgeonPhotoDialog *q, SurgeonPhotoDialogHooks hooks)
        : q(q), hooks(std::move(hooks)), source([this] { sourceChanged(); })
    {
    }

    SurgeonPhotoDialog *q;
    // Copied into the save coroutine, so that a save in progress can still report its result if
    // the dialog is destroyed meanwhile.
    SurgeonPhotoDialogHooks hooks;
    // A QPointer because close() still has to take its event filter off the window, if the window
    // exists.
    QPointer<QWidget> window;
    widgets::DialogShell *shell = nullptr;
    QWidget *zone = nullptr;
    PhotoPreview *preview = nullptr;
    QWidget *prompt = nullptr;
    QLabel *promptTop = nullptr;
    QLabel *promptBottom = nullptr;
    QLabel *hint = nullptr;
    QPushButton *close = nullptr;
    QPushButton *cancel = nullptr;
    QPushButton *clear = nullptr;
    QPushButton *browse = nullptr;
    QPushButton *save = nullptr;

    // What the dialog holds: the preview's file (the surgeon's photo or a picked copy), a pending
    // pasted or dropped picture, and the chosen path (a picked copy).
    QString previewPath;
    // Excludes the other two: takeBytes() clears chosen and previewPath when it sets this, and
    // showPath() resets this when it sets a path. It does not hold an empty array, since
    // takeBytes() refuses one.
    std::optional<QByteArray> pending;
    QString chosen;
    QStringList copies; // picked copies this dialog made; those not kept are removed when it closes
    // The path that save() settled on. close() spares the copy equal to it: after picking A, then
    // B, and saving, copies is [A, B], kept is B, and A is removed.
    QString kept;
    // While set, new pictures, Clear, Browse and the ways for the user to close the dialog are
    // ignored, so what is being saved does not change underneath the coroutine.
    bool saving = false;
    bool closed = false;
    bool narrow = false;
    int pictureGeneration = 0; // a decode or a read that finishes after a newer one is dropped
    media::MediaSource source;

    bool hasPreview() const { return !previewPath.isEmpty() || pending.has_value(); }
    // Called by source when its state changes. A late result for a path is ignored once a pasted
    // picture is pending or the dialog was cleared, since source itself is not reset in those
    // cases. Any status other than Ready blanks the preview.
    void sourceChanged()
    {
        if (!pending && !previewPath.isEmpty()) {
            preview->setImage(source.status() == media::MediaSource::Status::Ready ? source.image() : QImage());
            render();
        }
    }
    void showPath(const QString &path)
    {
        // Makes any decode, read or copy still running stale, so that it cannot overwrite the path
        // set here.
        ++pictureGeneration;
        // Both fields are set before setSource() because sourceChanged() tests them and would
        // discard the picture otherwise.
        previewPath = path;
        pending.reset();
        preview->setImage({});
        if (!path.isEmpty())
            source.setSource(path, std::nullopt, kPreviewSide);
        render();
    }
    void takeBytes(QByteArray bytes);
    void takeImage(const QImage &image);
    void takeDroppedFile(const QString &path);
    void render();
    void setNarrow(bool on);
};

// Derives the widgets' state from the fields, so it must be called after each change to them.
// Anything that listens to changed() reads the fields as they are at this moment.
void SurgeonPhotoDialogPrivate::render()
{
    const bool any = hasPreview();
    // Holding a picture and having it decoded are separate. While a 4000×3000 photo is still
    // decoding, the prompt stays visible, but Clear is already offered and Save already enabled.
    preview->setVisible(any && preview->hasImage());
    prompt->setVisible(!(any && preview->hasImage()));
    clear->setVisible(any);
    save->setText(saving ? QStringLiteral("Saving…") : QStringLiteral("Save Photo"));
    save->setEnabled(!saving && (pending.has_value() || !chosen.isEmpty() || !previewPath.isEmpty()));
    browse->setEnabled(!saving);
    // Showing or hiding widgets and changing the button text alter the size needed, so the frame
    // is fitted again.
    shell->refit();
    emit q->changed();
}

void SurgeonPhotoDialogPrivate::setNarrow(bool on)
{
    narrow = on;
    const QString key = shell::formatShortcut({QStringLiteral("Mod"), QStringLiteral("V")}, shell::isMacPlatform());
    if (on) {
        promptTop->setText(QStringLiteral("Tap Browse below to"));
        promptBottom->setText(QStringLiteral("choose a photo"));
        hint->setText(QStringLiteral("Use Browse to pick a photo from your camera roll"));
    } else {
        // The label is rich text, so the shortcut is escaped before it goes between the bold tags.
        promptTop->setText(QStringLiteral("Drop an image here, paste with <b>%1</b>,").arg(key.toHtmlEscaped()));
        promptBottom->setText(QStringLiteral("or browse below"));
        hint->setText(QStringLiteral("Paste an image with ⌘V (Mac) or Ctrl+V, drag & drop, or use Browse"));
    }
    // The accessible name is plain text, so the bold tags are taken out; a screen reader would
    // otherwise get the markup.
    promptTop->setAccessibleName(QString(promptTop->text()).remove(QStringLiteral("<b>")).remove(QStringLiteral("</b>")));
}

// A pasted or dropped picture becomes the pending one and the preview, decoded off the GUI thread.
void SurgeonPhotoDialogPrivate::takeBytes(QByteArray bytes)
{
    if (bytes.isEmpty() || saving)
        return;
    // Claims the newest generation. If picture 5 is still decoding when picture 6 is taken, the
    // result for 5 finds the counter at 6 and is dropped.
    const int generation = ++pictureGeneration;
    pending = bytes;
    chosen.clear();
    previewPath.clear();
    preview->setImage({});
    render();
    // The lambda captures nothing and gets everything as parameters: a coroutine copies its
    // parameters into its frame, while captures would die with the closure when this function
    // returns.
    auto decode = [](QPointer<SurgeonPhotoDialog> self, SurgeonPhotoDialogPrivate *d, int generation,
                     QByteArray bytes) -> QCoro::Task<> {
        QImage image;
        try {
            QCoro::Task<QImage> decoding =
                media::awaitOffThread<QImage>([bytes] { return media::decodePicture(bytes, kPreviewSide); });
            image = co_await decoding;
        } catch (...) {
            logCaught(QStringLiteral("Could not show the pasted photo"));
        }
        // The order of the tests matters: d is freed together with the dialog, so it may be read
        // only once self is known to be set.
        if (!self || generation != d->pictureGeneration)
            co_return;
        d->preview->setImage(image);
        d->render();
    };
    decode(QPointer<SurgeonPhotoDialog>(q), this, generation, std::move(bytes));
}

// A picture the clipboard holds only as an image: encoded as PNG off the GUI thread first.
void SurgeonPhotoDialogPrivate::takeImage(const QImage &image)
{
    if (image.isNull() || saving)
        return;
    // Claimed before the encoding starts, so that a picture taken during it wins. The current
    // preview stays up until takeBytes() receives the PNG and claims a further generation of its
    // own.
    const int generation = ++pictureGeneration;
    auto encode = [](QPointer<SurgeonPhotoDialog> self, SurgeonPhotoDialogPrivate *d, int generation,
                     QImage image) -> QCoro::Task<> {
        QByteArray png;
        try {
            QCoro::Task<QByteArray> encoding = media::awaitOffThread<QByteArray>([image] {
                QByteArray out;
                QBuffer buffer(&out);
                buffer.open(QIODevice::WriteOnly);
                if (!image.save(&buffer, "PNG"))
                    throw Error(QStringLiteral("That image could not be read."));
                return out;
            });
            png = co_await encoding;
        } catch (const std::exception &e) {
            if (self && d->hooks.onError)
                d->hooks.onError(errorText(e));
            co_return;
        }
        // takeBytes() checks saving again, so a picture that finishes encoding after Save was
        // pressed is ignored.
        if (self && generation == d->pictureGeneration)
            d->takeBytes(std::move(png));
    };
    encode(QPointer<SurgeonPhotoDialog>(q), this, generation, image);
}

// A dropped picture file, read by the host (which refuses what is over the single-file limit).
void SurgeonPhotoDialogPrivate::takeDroppedFile(const QString &path)
{
    if (saving)
        return;
    // The file's bytes end up as the pending picture, so a dropped file is written out at Save,
    // unlike a browsed one, which is copied at once and held by path.
    const int generation = ++pictureGeneration;
    auto read = [](QPointer<SurgeonPhotoDialog> self, SurgeonPhotoDialogPrivate *d, int generation,
                   QString path) -> QCoro::Task<> {
        QByteArray bytes;
        try {
            QCoro::Task<QByteArray> reading = media::readDroppedFile(path);
            bytes = co_await reading;
        } catch (const std::exception &e) {
            if (self && d->hooks.onError)
                d->hooks.onError(errorText(e));
            co_return;
        }
        if (self && generation == d->pictureGeneration)
            d->takeBytes(std::move(bytes));
    };
    read(QPointer<SurgeonPhotoDialog>(q), this, generation, path);
}

SurgeonPhotoDialog::SurgeonPhotoDialog(QWidget *window, const QString &photoPath, SurgeonPhotoDialogHooks hooks)
    : QObject(window), d(std::make_unique<SurgeonPhotoDialogPrivate>(this, std::move(hooks)))
{
    d->window = window;
    d->shell = new widgets::DialogShell(window, {QStringLiteral("surgeonPhotoTitle"), QStringLiteral("Surgeon Photo"), {},
                                                 [this] {
                                                     if (!d->saving)
                                                         close();
                                                 },
                                                 460});
    // Without this Qt sends the shell no drag or drop events, and the cases for them in
    // eventFilter() would not run.
    d->shell->setAcceptDrops(true);
    d->shell->installEventFilter(this);

    // ✕ in the card's top right corner.
    d->close = new QPushButton(QStringLiteral("✕"), d->shell->card());
    d->close->setObjectName(QStringLiteral("surgeonPhotoClose"));
    d->close->setAccessibleName(QStringLiteral("Close"));
    d->close->setToolTip(QStringLiteral("Close"));
    d->close->setCursor(Qt::PointingHandCursor);
    d->close->setFixedSize(30, 30);
    widgets::setThemedStyle(d->close, QStringLiteral("QPushButton { border: none; border-radius: 15px; background: transparent;"
                                                     " color: {--text-muted}; font-size: 15px; padding: 0; min-width: 0; }"
                                                     "QPushButton:hover { background: {--bg-hover}; color: {--text-primary}; }"));
    connect(d->close, &QPushButton::clicked, this, [this] {
        if (!d->saving)
            close();
    });
    d->close->show(); // the card is already on screen
    // The ✕ is in no layout. eventFilter() places it whenever the card is resized, which is why
    // the card is watched.
    d->shell->card()->installEventFilter(this);

    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    d->zone = new QFrame(body);
    d->zone->setObjectName(QStringLiteral("surgeonPhotoZone"));
    d->zone->setAccessibleName(QStringLiteral("Photo drop zone"));
    d->zone->setFixedHeight(220);
    widgets::setThemedStyle(d->zone, QStringLiteral("#surgeonPhotoZone { border: 2px dashed {--border}; border-radius: 12px;"
                                                    " background: {--bg-page}; }"));
    auto *zoneCol = new QVBoxLayout(d->zone);
    zoneCol->setContentsMargins(10, 10, 10, 10);
    d->preview = new PhotoPreview(d->zone);
    d->preview->setObjectName(QStringLiteral("surgeonPhotoPreview"));
    d->preview->setAccessibleName(QStringLiteral("Photo preview"));
    zoneCol->addWidget(d->preview);
    d->prompt = new QWidget(d->zone);
    auto *promptCol = new QVBoxLayout(d->prompt);
    promptCol->setSpacing(4);
    auto *icon = new QLabel(QStringLiteral("🖼"), d->prompt);
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(QStringLiteral("Picture"));
    widgets::setThemedStyle(icon, QStringLiteral("QLabel { font-size: 30px; color: {--text-muted}; }"));
    d->promptTop = new QLabel(d->prompt);
    d->promptTop->setObjectName(QStringLiteral("surgeonPhotoPrompt"));
    d->promptTop->setTextFormat(Qt::RichText);
    d->promptBottom = new QLabel(d->prompt);
    for (QLabel *l : {d->promptTop, d->promptBottom}) {
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        widgets::setThemedStyle(l, QStringLiteral("QLabel { font-size: 13px; color: {--text-secondary}; }"));
    }
    promptCol->addStretch(1);
    promptCol->addWidget(icon);
    promptCol->addWidget(d->promptTop);
    promptCol->addWidget(d->promptBottom);
    promptCol->addStretch(1);
    zoneCol->addWidget(d->prompt, 1);
    col->addWidget(d->zone);
    d->hint = new QLabel(body);
    d->hint->setObjectName(QStringLiteral("surgeonPhotoHint"));
    d->hint->setWordWrap(true);
    d->hint->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(d->hint, QStringLiteral("QLabel { font-size: 11.5px; color: {--text-muted}; }"));
    col->addWidget(d->hint);
    d->shell->setBody(body);

    auto button = [](const QString &text, int looks) {
        auto *b = new QPushButton(text);
        b->setAccessibleName(text);
        b->setCursor(Qt::PointingHandCursor);
        b->setAutoDefault(false);
        b->setStyleSheet(widgets::buttonStyle(looks));
        return b;
    };
    d->cancel = button(QStringLiteral("Cancel"), widgets::Ghost);
    d->clear = button(QStringLiteral("Clear"), widgets::Ghost);
    d->browse = button(QStringLiteral("Browse…"), widgets::Ghost);
    d->save = button(QStringLiteral("Save Photo"), widgets::Primary);
    d->save->setObjectName(QStringLiteral("surgeonPhotoSave"));
    // setStyleSheet() replaces the whole sheet that button() had set, so the Primary look is
    // repeated here with the disabled colours added.
    d->save->setStyleSheet(widgets::buttonStyle(widgets::Primary) +
                           QStringLiteral("QPushButton:disabled { background: %1; border-color: %2; color: %3; }")
                               .arg(widgets::themeToken("--bg-hover"), widgets::themeToken("--border"),
                                    widgets::themeToken("--text-muted")));
    connect(d->cancel, &QPushButton::clicked, this, [this] {
        if (!d->saving)
            close();
    });
    connect(d->clear, &QPushButton::clicked, this, &SurgeonPhotoDialog::clear);
    connect(d->browse, &QPushButton::clicked, this, &SurgeonPhotoDialog::browse);
    connect(d->save, &QPushButton::clicked, this, &SurgeonPhotoDialog::save);
    d->shell->setFooter({d->cancel, d->clear, d->browse, d->save});

    d->setNarrow(window && window->width() <= kPhotoNarrowMaxWidth);
    // Comes after the widgets are built because it ends in render(), which uses the preview, the
    // prompt, the buttons and the shell. An empty path starts the dialog with the prompt and Save
    // disabled.
    d->showPath(photoPath);
    // The paste key reaches the dialog from anywhere in the window while it is open.
    qApp->installEventFilter(this);
    if (window)
        window->installEventFilter(this);
    d->shell->refit();
}

SurgeonPhotoDialog::~SurgeonPhotoDialog()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

// Set first, the closed flag makes a second call do nothing and silences eventFilter() while the
// deletions are pending. It does not check saving itself; the buttons and the backdrop do that
// before they call it.
void SurgeonPhotoDialog::close()
{
    if (d->closed)
        return;
    d->closed = true;
    qApp->removeEventFilter(this);
    // A picked copy that was not kept is not left behind.
    for (const QString &copy : std::as_const(d->copies)) {
        // Deletes nothing outside the app's own data, whatever path the copy step returned. A
        // failed removal is logged and the loop goes on with the next copy.
        if (copy == d->kept || !isUnderAppData(copy))
            continue;
        try {
            fileHost().removePath(copy);
        } catch (...) {
            logCaught(QStringLiteral("Could not remove an unused surgeon photo copy"));
        }
    }
    if (d->window)
        d->window->removeEventFilter(this);
    d->shell->hide();
    d->shell->deleteLater();
    emit closed();
    // Deferred because close() runs inside the dialog's own click handlers, its event filter and
    // the save coroutine, which still have to return through it.
    deleteLater();
}

// Tries the sources in order: the first local file, then the bytes of an "image/…" format, then a
// bare QImage. A picture dragged from a web page with an https address has no local file, so it
// falls through to its bytes.
void SurgeonPhotoDialog::takePicture(const QMimeData &mime)
{
    if (d->closed || d->saving)
        return;
    if (mime.hasUrls()) {
        for (const QUrl &url : mime.urls()) {
            if (url.isLocalFile()) {
                const QString path = url.toLocalFile();
                if (isImageFile(path))
                    d->takeDroppedFile(path);
                return; // only the first dropped file counts
            }
        }
    }
    const QString format = firstImageFormat(mime);
    if (!format.isEmpty()) {
        QByteArray bytes = mime.data(format);
        // Limits what is kept in memory as the pending picture. A size exactly equal to the budget
        // is accepted.
        if (bytes.size() > media::PICTURE_BYTE_BUDGET) {
            if (d->hooks.onError)
                d->hooks.onError(QStringLiteral("That image is too large to use as a photo."));
            return;
        }
        // A format can be listed and still deliver no data; in that case the QImage below is
        // tried.
        if (!bytes.isEmpty()) {
            d->takeBytes(std::move(bytes));
            return;
        }
    }
    if (mime.hasImage())
        d->takeImage(qvariant_cast<QImage>(mime.imageData()));
}

void SurgeonPhotoDialog::browse()
{
    if (d->closed || d->saving)
        return;
    QString path;
    try {
        path = fileHost()
                   .openFiles(QStringLiteral("Choose a photo"), {FileFilter{QStringLiteral("Images"), SURGEON_PHOTO_EXTENSIONS}},
                              false)
                   .value(0);
    } catch (const std::exception &e) {
        if (d->hooks.onError)
            d->hooks.onError(errorText(e));
        return;
    }
    if (path.isEmpty())
        return;
    if (media::guardFileSize(media::getLocalFileSize(path), fileNameOf(path)))
        return;
    // Claimed after the file is chosen, so cancelling the file dialog leaves a decode in progress
    // valid.
    const int generation = ++d->pictureGeneration;
    auto copy = [](QPointer<SurgeonPhotoDialog> self, SurgeonPhotoDialogPrivate *d, int generation,
                   QString path) -> QCoro::Task<> {
        QString target;
        try {
            QCoro::Task<QString> copying = copySurgeonPicture(path);
            target = co_await copying;
        } catch (const std::exception &e) {
            if (self && d->hooks.onError)
                d->hooks.onError(errorText(e));
            co_return;
        }
        if (!self || generation != d->pictureGeneration || d->closed)
            co_return;
        d->copies << target;
        // Shows the copy instead of the original, so the preview and the later save no longer
        // depend on the picked file. chosen is set afterwards, and the second render() lets
        // listeners to changed() see it.
        d->showPath(target);
        d->chosen = target;
        d->render();
    };
    copy(QPointer<SurgeonPhotoDialog>(this), d.get(), generation, path);
}

// Empties what the dialog holds and calls no hook. A picked copy stays in copies, so close() still
// removes it. chosen is cleared before showPath() because that renders and emits changed().
void SurgeonPhotoDialog::clear()
{
    if (d->saving)
        return;
    d->chosen.clear();
    d->showPath({});
}

void SurgeonPhotoDialog::save()
{
    // The button's state is tested too, since save() can be called directly and not just by a
    // click.
    if (d->closed || d->saving || !d->save->isEnabled())
        return;
    d->saving = true;
    d->render();
    // Works on copies of the path, the bytes and the hooks, so that the picture is still written
    // and handed to onSave if the dialog is destroyed during the write. It touches d only behind a
    // check of self.
    auto run = [](QPointer<SurgeonPhotoDialog> self, SurgeonPhotoDialogPrivate *d, QString chosen,
                  std::optional<QByteArray> pending, SurgeonPhotoDialogHooks hooks) -> QCoro::Task<> {
        QString path = chosen;
        try {
            // A chosen path is already a copy and needs no writing. With neither a chosen path nor
            // pending bytes, as when the surgeon's current photo is merely shown, path stays
            // empty, onSave is not called and the dialog just closes.
            if (path.isEmpty() && pending) {
                QCoro::Task<QString> writing = writeSurgeonPicturePng(*pending);
                path = co_await writing;
            }
            // Set before onSave and close(), because close() deletes each copy that does not match
            // it. If the write throws, it stays empty and the picked copies are removed.
            if (self)
                d->kept = path;
            if (!path.isEmpty() && hooks.onSave)
                hooks.onSave(path);
        } catch (const std::exception &e) {
            log::warn("Bramblecrest", QStringLiteral("surgeon photo save failed: ") + errorText(e));
            if (hooks.onError)
                hooks.onError(errorText(e));
        }
        // Reached after success and failure alike: an error is reported through onError and the
        // dialog closes even so.
        if (self) {
            d->saving = false;
            self->close();
        }
    };
    run(QPointer<SurgeonPhotoDialog>(this), d.get(), d->chosen, d->pending, d->hooks);
}

widgets::DialogShell *SurgeonPhotoDialog::frame() const { return d->shell; }
QPushButton *SurgeonPhotoDialog::saveButton() const { return d->save; }
QPushButton *SurgeonPhotoDialog::browseButton() const { return d->browse; }
QPushButton *SurgeonPhotoDialog::clearButton() const { return d->clear; }
QLabel *SurgeonPhotoDialog::promptLabel() const { return d->promptTop; }
QLabel *SurgeonPhotoDialog::hintLabel() const { return d->hint; }
bool SurgeonPhotoDialog::hasPreview() const { return d->hasPreview(); }
bool SurgeonPhotoDialog::hasPendingPicture() const { return d->pending.has_value(); }
QString SurgeonPhotoDialog::chosenPath() const { return d->chosen; }
// Visibility is asked relative to the shell, so the answer does not depend on whether the window
// itself is on screen.
bool SurgeonPhotoDialog::previewShown() const { return d->preview->isVisibleTo(d->shell) && d->preview->hasImage(); }

// Sees the events of the whole application as well as those of the shell, the card and the window.
// Qt runs application filters first, so an event for the shell can arrive here twice; returning
// true stops the second pass, and with it a second take of the same drop.
bool SurgeonPhotoDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (d->closed)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        // The application filter also sees keys sent to objects that are not widgets, so the type
        // is tested before the cast. Comparing top-level windows leaves pasting in other windows
        // alone.
        if (key->matches(QKeySequence::Paste) && watched->isWidgetType() && d->window &&
            static_cast<QWidget *>(watched)->window() == d->window->window()) {
            if (const QMimeData *mime = QGuiApplication::clipboard()->mimeData())
                takePicture(*mime);
            // The key is consumed even when the clipboard holds no picture, so a text field behind
            // the dialog does not receive the paste.
            return true;
        }
        break;
    }
    // A press that a child of the card ignores is passed up to the shell, so watching the shell is
    // not enough; the position is compared with the card's rectangle as well.
    case QEvent::MouseButtonPress:
        // A click on the backdrop, outside the card, closes the dialog.
        if (watched == d->shell && !d->saving &&
            !d->shell->card()->geometry().contains(static_cast<QMouseEvent *>(event)->position().toPoint())) {
            close();
            return true;
        }
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove:
        if (watched == d->shell) {
            auto *drag = static_cast<QDragMoveEvent *>(event);
            // Accepts by the kind of data alone. Whether a dragged file is a picture is decided at
            // the drop, in takePicture().
            if (drag->mimeData()->hasUrls() || !firstImageFormat(*drag->mimeData()).isEmpty() || drag->mimeData()->hasImage())
                drag->acceptProposedAction();
            return true;
        }
        break;
    case QEvent::Drop:
        if (watched == d->shell) {
            auto *drop = static_cast<QDropEvent *>(event);
            takePicture(*drop->mimeData());
            drop->acceptProposedAction();
            return true;
        }
        break;
    case QEvent::Resize:
        if (watched == d->shell->card()) {
            // Keeps the ✕ 14 pixels from the right edge: with a card 460 wide and a button 30
            // wide, x is 416. It is raised so that the card's content does not cover it.
            d->close->move(d->shell->card()->width() - d->close->width() - 14, 16);
            d->close->raise();
        } else if (d->window && watched == d->window) {
            const bool narrow = d->window->width() <= kPhotoNarrowMaxWidth;
            // The texts are set again only when the width crosses the limit, not on each step of a
            // resize.
            if (narrow != d->narrow)
                d->setNarrow(narrow);
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace bc::catalogue
