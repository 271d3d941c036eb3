/*
 * Shows an overlay over the host window in which lines, text, implants and cut-out fragments are
 * planned on top of a picture. Pointer events go from the canvas through the gesture handler to
 * the current tool, which changes the object list; finished changes put the earlier list into the
 * history, and the side panel is rebuilt from the new one. Plan and picture load separately, and
 * drawing waits for the plan. Slow drawing, scaling and flattening run on workers that get copies,
 * while the editor's state is changed on the GUI thread.
 */
#include "media/ui/xrayPlanEditor.h"

#include "core/error.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "media/mediaRecords.h"
#include "media/mediaSource.h"
#include "media/offThread.h"
#include "media/planGestures.h"
#include "media/planGlyphs.h"
#include "media/settingsMediaActions.h"
#include "media/ui/mediaGallery.h"
#include "shell/keyRouter.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHash>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <qcoro/qcorotask.h>

namespace bc::media {

namespace {

// Size assumed until the picture arrives. A plan can be loaded and shown at this size, but saving
// one that has objects needs the real picture.
constexpr double kFallbackW = 1000;
constexpr double kFallbackH = 700;
// Longest side of the reduced copy: a 4096 by 3000 picture becomes 2048 by 1500, and one that
// already fits is used as it is.
constexpr int kReducedSide = 2048;

const QString kSelect = QStringLiteral("select");

QString typeOf(const QJsonObject &o) { return o.value(QStringLiteral("type")).toString(); }
QString idOf(const QJsonObject &o) { return o.value(QStringLiteral("id")).toString(); }

// The plan drawn at a view into an image of the canvas: on the GUI thread or a worker.
QImage drawPlanImage(const PlanScene &s, const QTransform &t, QSize canvasSize, qreal ratio, bool pictureReady)
{
    // Everything needed comes in as arguments, since this may run on a worker while the editor
    // goes on changing. The image is made in device pixels: a canvas of 800 by 600 at ratio 2
    // gives 1600 by 1200, and the ratio set below lets the painter keep working in canvas
    // coordinates.
    QImage image(canvasSize * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(QColor(0x0b, 0x12, 0x20));
    QPainter q(&image);
    q.setTransform(t);
    // The transform is set before the clip, so the clip is in picture coordinates and objects that
    // reach past the picture's edge are cut there.
    q.setClipRect(QRectF(QPointF(0, 0), s.size));
    if (!pictureReady)
        q.fillRect(QRectF(QPointF(0, 0), s.size), QColor(0x1f, 0x29, 0x37));
    renderPlan(q, s);
    q.end();
    return image;
}

bool statusIsBad(const QString &s)
{
    // The wording alone decides the colour of a status: "Save failed — …" and "Not saved — …"
    // count as bad, "Saved" does not. A new failure text needs one of these two phrases to be
    // shown in the danger colour.
    return s.contains(QStringLiteral("fail"), Qt::CaseInsensitive) || s.contains(QStringLiteral("not saved"), Qt::CaseInsensitive);
}

} // namespace

// The drawing area: paints through the editor and hands it every pointer event.
class PlanCanvas : public QWidget {
public:
    // Both callbacks are set while the editor is built. With no paint callback nothing is drawn,
    // and with no input callback events take QWidget's normal way.
    std::function<void(QPainter &)> paint;
    std::function<bool(QEvent *)> input;
    explicit PlanCanvas(QWidget *parent) : QWidget(parent)
    {
        // Without this attribute Qt sends a widget no touch events, and the touch cases in event()
        // would not be reached.
        setAttribute(Qt::WA_AcceptTouchEvents);
        // Qt no longer clears the background, so each repaint has to cover the whole canvas. The
        // plan painting does so, either with a canvas-sized image or by filling the canvas before
        // drawing the moved one.
        setAttribute(Qt::WA_OpaquePaintEvent);
        // Moves arrive only while a button is held, so there is no hover traffic to handle.
        setMouseTracking(false);
        setAccessibleName(QStringLiteral("X-ray canvas"));
        setFocusPolicy(Qt::ClickFocus);
        setMinimumSize(200, 200);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        if (paint)
            paint(p);
    }
    bool event(QEvent *e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::Wheel:
        case QEvent::NativeGesture:
            // An event that the callback takes ends here. One it refuses goes on to QWidget, which
            // may pass it up to the parent.
            if (input && input(e)) {
                e->accept();
                return true;
            }
            break;
        default:
            break;
        }
        return QWidget::event(e);
    }
};

namespace {

// A stamp button: the kind's glyph over its label.
class StampButton : public QToolButton {
public:
    StampButton(const ImplantKind &kind, QWidget *parent) : QToolButton(parent), kind_(kind.id)
    {
        setAccessibleName(QStringLiteral("Place %1").arg(kind.label));
        setToolTip(QStringLiteral("Place %1").arg(kind.label));
        setText(kind.label);
        setFixedSize(84, 112);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool hover = underMouse();
        p.setPen(QColor(widgets::themeToken("--border")));
        p.setBrush(hover ? QColor(0x33, 0x41, 0x55) : QColor(0x1e, 0x29, 0x3b));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.save();
        // The button is 84 wide, so the glyph is drawn with its origin at (42, 42). The label box
        // runs from y 80 to 110 and stays inside the height of 112.
        p.translate(width() / 2.0, 42);
        implantGlyph(p, kind_, 70, 3.4, QColor(QStringLiteral("#e2e8f0")));
        p.restore();
        p.setPen(QColor(QStringLiteral("#e2e8f0")));
        QFont f = font();
        f.setPixelSize(10);
        p.setFont(f);
        p.drawText(QRectF(2, 80, width() - 4, 30), Qt::AlignCenter | Qt::TextWordWrap, text());
    }

private:
    QString kind_;
};

QPushButton *smallButton(const QString &text, QWidget *parent, int looks = widgets::Base)
{
    auto *b = new QPushButton(text, parent);
    // The visible text doubles as the accessible name. Callers whose text holds a doubled
    // ampersand or a symbol set a plain name afterwards.
    b->setAccessibleName(text);
    b->setStyleSheet(widgets::buttonStyle(looks));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// The panel's small buttons.
QPushButton *compactButton(const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(b, QStringLiteral("QPushButton { background: {--bg-page}; color: {--text-primary}; border: 1px solid {--border};"
                                              " border-radius: 6px; padding: 4px 8px; font-size: 12px; font-weight: 600; }"
                                              "QPushButton:hover { background: {--bg-hover}; }"
                                              "QPushButton:pressed { background: {--accent-light}; }"
                                              "QPushButton:disabled { color: {--text-muted}; background: transparent; }"));
    return b;
}

QLabel *groupTitle(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    widgets::setThemedStyle(l, QStringLiteral("QLabel { color: {--text-muted}; font-size: 11px; font-weight: 700;"
                                              " text-transform: uppercase; letter-spacing: 0.5px; }"));
    return l;
}

} // namespace

class XrayPlanEditorPrivate {
public:
    // The picture source reports each change through pictureChanged(), which reads the source's
    // status to learn what happened.
    XrayPlanEditorPrivate(XrayPlanEditor *q, SettingsMediaActions &media, db::MediaItem item, PlanEditorHooks hooks)
        : q(q), media(media), item(std::move(item)), hooks(std::move(hooks)), source([this] { pictureChanged(); })
    {
    }

    XrayPlanEditor *q;
    SettingsMediaActions &media;
    db::MediaItem item;
    PlanEditorHooks hooks;
    MediaSource source;
    shell::KeyOwnershipToken undoKeys{shell::KeyScope::Undo};

    // The picture: full size, a reduced copy for drawing whole-picture views, the natural size.
    QImage picture;
    QImage reduced;
    // Picture coordinates are the units of all stored points and widths. This stays at the
    // fallback size until a picture is ready.
    QSizeF size{kFallbackW, kFallbackH};
    bool pictureReady = false;
    bool pictureFailed = false;

    // The plan.
    PlanObjects objects;
    // Id of the selected object, empty for none. An id that is no longer in the list counts as no
    // selection, because lookups go through indexOf().
    QString selected;
    QString tool = kSelect;
    QString colour = PLAN_COLORS().front();
    double width = 4;
    // Set once the user moves the stroke slider. Until then the width is worked out from the
    // picture's size when that arrives.
    bool widthChosen = false;
    PlanHistory history;
    // Saved with the plan and counted as an unsaved change, but not part of the undo history,
    // which holds object lists.
    bool ghost = true;
    // True while the injury view is held. It affects the screen alone: saved and exported pictures
    // ignore it, and moving, turning and nudging are off meanwhile.
    bool holding = false;
    // Id that the picture-saving hook returned last. It is handed back to the hook on the next
    // save and written into the layer, and is reset when an empty plan is saved.
    std::optional<qint64> planMediaId;
    // Read from the stored layer and written back unchanged on save, so editing does not lose it.
    QJsonValue calib = QJsonValue::Null;
    XrayPlanEditor::LoadState load = XrayPlanEditor::LoadState::Loading;
    // The list and ghost setting as last loaded or saved. dirty() compares against them by value,
    // so undoing back to the saved state leaves nothing unsaved.
    PlanObjects baseObjects;
    bool baseGhost = true;
    bool saving = false;
    // Raised by each load and by closing. A queued read keeps the number it started with and does
    // nothing if the two differ.
    int generation = 0;

    // Work in progress on the canvas.
    PlanViewBox view{QSizeF(kFallbackW, kFallbackH)};
    std::unique_ptr<PlanGestures> gestures;
    // The stroke or line under the pointer. It stays out of the object list until the button is
    // released, so a cancelled one leaves no trace in the history.
    std::optional<QJsonObject> drawing;
    // Points of a cut being dragged. traceArmed turns true once the pointer has gone far enough
    // for it to be a drag and not a click.
    Polygon trace;
    bool traceArmed = false;
    // Corners of a cut made click by click. They outlive the single gesture and wait here until
    // the shape is closed, dropped or the tool changes.
    Polygon pendingCut;
    qint64 lastCutClick = 0;
    bool spaceHeld = false;
    // Distance and angle text shown beside a fragment while it is moved or turned; unset at other
    // times.
    std::optional<QString> readout;
    QString lastArrowKey;

    // Widgets.
    QWidget *panel = nullptr;
    PlanCanvas *canvas = nullptr;
    QWidget *cover = nullptr;
    QLabel *coverText = nullptr;
    QPushButton *retry = nullptr;
    QLabel *zoomText = nullptr;
    QPushButton *fitButton = nullptr;
    QLabel *title = nullptr;
    QLabel *statusLabel = nullptr;
    QString statusText;
    QTimer statusTimer;
    QPushButton *exportButton = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *saveCloseButton = nullptr;
    QPushButton *closeButton = nullptr;
    QHash<QString, QToolButton *> toolButtons;
    QSlider *strokeSlider = nullptr;
    QLabel *strokeLabel = nullptr;
    QWidget *side = nullptr;
    QVBoxLayout *sideLayout = nullptr;
    QWidget *question = nullptr;
    QPushButton *questionKeep = nullptr;
    // The plan of this device that a newer one from another device replaced, offered back.
    QWidget *replacedBar = nullptr;
    std::optional<PlanObjects> replaced;
    // Set when the kept plan was put back. The next successful save then drops the kept copy.
    bool restored = false;

    // ---- Helpers over the state ------------------------------------------------------------------------

    double longSide() const { return std::max(size.width(), size.height()); }
    bool loaded() const { return load == XrayPlanEditor::LoadState::Loaded; }
    // Picture units covered by one canvas pixel. At 0.5 pixels per unit this is 2, so 8 * unit()
    // is a length of 8 pixels on the canvas at any zoom. The floor avoids dividing by zero.
    double unit() const { return 1.0 / std::max(1e-9, view.screenPerUnit()); }
    int indexOf(const QString &id) const
    {
        // An empty id means nothing is selected, so it must not match an object that has no id.
        if (id.isEmpty())
            return -1;
        for (qsizetype i = 0; i < objects.size(); ++i)
            if (idOf(objects[i]) == id)
                return int(i);
        return -1;
    }
    std::optional<QJsonObject> selectedObject() const
    {
        // The result is a copy. To change the object, write to objects at its index.
        const int i = indexOf(selected);
        return i < 0 ? std::nullopt : std::optional<QJsonObject>(objects[i]);
    }
    // Compares whole lists by value, so moving an object away and back to the same numbers does
    // not count as a change.
    bool dirty() const { return objects != baseObjects || ghost != baseGhost; }
    QString newId() const { return newPlanObjectId(bc::nextIdStamp()); }
    QPointF toPicture(QPointF canvasPoint) const { return view.toPicture(canvasPoint, canvas->size()); }

    void commit(const PlanObjects &before)
    {
        // Callers copy the list, change objects in place and then pass the copy here. Equal lists
        // record nothing, which is why a plain click that starts and ends a move adds no undo
        // step.
        if (before == objects)
            return;
        history.record(before);
        changed(true);
    }

    // Something changed: redraw, and with structure, rebuild the side panel.
    void changed(bool rebuild)
    {
        canvas->update();
        if (rebuild)
            buildSide();
    }

    void setStatus(const QString &text, int ms = 0)
    {
        statusText = text;
        statusLabel->setText(text);
        widgets::setThemedStyle(statusLabel, statusIsBad(text) ? QStringLiteral("QLabel { color: {--danger-text}; font-size: 12px; }")
                                                               : QStringLiteral("QLabel { color: {--success-text}; font-size: 12px; }"));
        // An older countdown is stopped first, or it would clear the newer text too early. With 0
        // ms the text stays until something replaces it.
        statusTimer.stop();
        if (ms > 0)
            statusTimer.start(ms);
    }

    void refreshHeader()
    {
        // Saving and exporting are blocked until the stored plan has been read, so that an empty
        // list that merely stands for "not loaded yet" cannot overwrite it.
        const bool off = saving || !loaded();
        exportButton->setEnabled(!off);
        saveButton->setEnabled(!off);
        saveCloseButton->setEnabled(!off);
        cover->setVisible(!loaded());
        if (load == XrayPlanEditor::LoadState::Loading) {
            coverText->setText(QStringLiteral("Loading the saved plan…"));
            retry->hide();
        } else {
            coverText->setText(QStringLiteral("Could not load the saved plan. Nothing can be drawn or saved until it loads."));
            retry->show();
        }
        zoomText->setText(QStringLiteral("%1%").arg(view.zoomPercent()));
    }

    // ---- Loading ---------------------------------------------------------------------------------------

    void startLoad()
    {
        ++generation;
        load = XrayPlanEditor::LoadState::Loading;
        refreshHeader();
        if (!pictureReady) {
            // A row with neither a file nor a storage path has nothing to load. It is marked as
            // failed at once, so that the loaded signal does not wait for a picture that cannot
            // come.
            if (item.file_path.isEmpty() && !item.storage_path)
                pictureFailed = true;
            else
                source.setSource(item.file_path, item.storage_path, 0);
        }
        // The layer is one row of the vault, read after the first paint so the editor shows at once.
        const int gen = generation;
        QTimer::singleShot(0, q, [this, gen] {
            // A retry or a close in the meantime has raised the number, and this read is then out
            // of date.
            if (gen != generation)
                return;
            try {
                const std::optional<QJsonObject> stored = media.getImageAnnotationForEditing(item.id);
                if (stored) {
                    PlanLayer layer = parsePlanLayer(*stored);
                    // Selection, lookup and the live drawing all go by id, so objects stored
                    // without one get one here, before the list becomes the baseline and the new
                    // ids could count as edits.
                    for (QJsonObject &o : layer.objects)
                        if (idOf(o).isEmpty())
                            o.insert(QStringLiteral("id"), newId());
                    objects = layer.objects;
                    planMediaId = layer.planMediaId;
                    calib = layer.calib;
                    ghost = layer.ghost;
                } else {
                    objects.clear();
                }
                // Loading starts a fresh baseline. The old history is cleared because its lists
                // belong to the plan shown before.
                baseObjects = objects;
                baseGhost = ghost;
                history.clear();
                selected.clear();
                load = XrayPlanEditor::LoadState::Loaded;
            } catch (...) {
                logCaught(QStringLiteral("Could not read the plan layer of a picture"));
                load = XrayPlanEditor::LoadState::Failed;
            }
            readReplaced();
            refreshHeader();
            changed(true);
            // Plan and picture finish in either order, and the one that settles second sends the
            // signal. A failure counts as settled, so listeners have to ask for the state.
            if (pictureReady || pictureFailed)
                emit q->loaded();
        });
    }

    // A kept plan of this device, replaced by a newer one from another device: offered back.
    void readReplaced()
    {
        replaced.reset();
        try {
            if (const std::optional<QJsonObject> kept = media.getReplacedPlan(item.id)) {
                PlanObjects mine = parsePlanLayer(*kept).objects;
                for (QJsonObject &o : mine)
                    if (idOf(o).isEmpty())
                        o.insert(QStringLiteral("id"), newId());
                // A kept plan equal to the one shown has nothing to offer, so the bar stays
                // hidden.
                if (mine != objects)
                    replaced = mine;
            }
        } catch (...) {
            logCaught(QStringLiteral("Could not read the kept plan of a picture"));
        }
        // The bar also stays hidden after a failed load, since there is then no shown plan to
        // replace.
        replacedBar->setVisible(replaced.has_value() && loaded());
    }

    // The kept plan replaces the one shown, as one step the history can undo; saving keeps it.
    void restoreReplaced()
    {
        if (!replaced || !loaded())
            return;
        // Taken before the swap, so that one undo brings back the plan from the other device.
        const PlanObjects before = objects;
        objects = *replaced;
        selected.clear();
        restored = true;
        commit(before);
        replacedBar->hide();
        setStatus(QStringLiteral("Your plan is back — save to keep it"), 4000);
    }

    void discardReplaced()
    {
        try {
            media.dropReplacedPlan(item.id);
            // Forgotten only after the stored copy is gone. If dropping it throws, the offer and
            // its bar stay.
            replaced.reset();
            replacedBar->hide();
        } catch (const std::exception &e) {
            setStatus(QStringLiteral("Not discarded — %1").arg(errorText(e).left(80)));
        }
    }

    void pictureChanged()
    {
        const MediaSource::Status st = source.status();
        if (st == MediaSource::Status::Ready && !source.image().isNull()) {
            picture = source.image();
            size = picture.size();
            pictureReady = true;
            // QImage shares its pixels, so the copies handed to the coroutine and the worker are
            // cheap until somebody writes to them.
            const QImage full = picture;
            // The lambda captures nothing and takes its values as parameters. Parameters are
            // copied into the coroutine's own frame, while captures would die with the lambda
            // object at the end of this function, before the coroutine resumes.
            auto run = [](QPointer<XrayPlanEditor> self, XrayPlanEditorPrivate *d, QImage full) -> QCoro::Task<> {
                QImage small;
                try {
                    QCoro::Task<QImage> scaling = awaitOffThread<QImage>([full] {
                        if (std::max(full.width(), full.height()) <= kReducedSide)
                            return full;
                        return full.scaled(kReducedSide, kReducedSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                    });
                    small = co_await scaling;
                } catch (...) {
                    logCaught(QStringLiteral("Could not scale the plan picture"));
                }
                // The editor may have been deleted during the wait, and d goes with it. The
                // guarded pointer has to be tested before d is touched.
                if (!self)
                    co_return;
                // After a failed scaling this is a null image, and scene() then falls back to the
                // full picture.
                d->reduced = small;
                d->canvas->update();
            };
            run(QPointer<XrayPlanEditor>(q), this, full);
        } else if (st == MediaSource::Status::Failed) {
            pictureFailed = true;
        } else {
            return;
        }
        view.setPictureSize(size);
        // Without a choice by the user the stroke follows the picture: a long side of 3200 gives
        // 10, one of 400 gives the minimum of 2.
        if (!widthChosen)
            width = std::max(2.0, std::round(longSide() / 320));
        refreshHeader();
        buildToolbarStroke();
        changed(true);
        if (load != XrayPlanEditor::LoadState::Loading)
            emit q->loaded();
    }

    // ---- Drawing ---------------------------------------------------------------------------------------

    PlanScene scene(bool forScreen) const
    {
        PlanScene s;
        s.size = size;
        s.objects = objects;
        s.ghost = ghost;
        // Holding the injury view applies to the screen alone. Flattening calls this with false
        // and gets the plan as it is set.
        s.holdInjury = forScreen && holding;
        s.outlineWidth = width * 0.5;
        // The reduced copy is used while it has at least as many pixels across as are shown. For a
        // picture 4096 wide with a copy of 2048, a zoom of 0.4 needs 1638 and uses the copy, and
        // 0.6 needs 2458 and takes the full picture. Flattening always takes the full picture.
        if (forScreen && !reduced.isNull() && view.screenPerUnit() * size.width() <= reduced.width())
            s.picture = reduced;
        else
            s.picture = picture;
        return s;
    }

    // The plan as last drawn: repaints that change only what lies on top (the stroke being drawn, a
    // trace, the selection's handles) reuse it. The object list is shared with it, so any change to
    // the plan detaches the list and shows as a new data pointer.
    struct DrawnPlan {
        QImage image;
        // Keeping this reference is what makes the pointer comparison valid: the old list's memory
        // cannot be freed and reused while it is held here, and a write to the editor's list has
        // to detach.
        PlanObjects objects;
        QRectF view;
        QSize canvas;
        qreal ratio = 0;
        bool ghost = true;
        bool holding = false;
        double width = 0;
        const void *picture = nullptr;
    };
    DrawnPlan drawn;
    // While the view moves, the drawing is redrawn exactly once it has rested for a moment.
    QTimer settleView;
    // Set by the settle timer and cleared by the repaint it triggers. It makes that repaint skip
    // the moved copy and ask for an exact drawing.
    bool exactNext = false;
    // A plan whose last drawing took longer than this is drawn on a worker (one at a time).
    static constexpr double kDrawOnTheSpotMs = 8;
    // Milliseconds of the last drawing, written by the worker and read on the GUI thread, hence
    // atomic. It is shared so that a worker that outlives the editor still has somewhere to write.
    std::shared_ptr<std::atomic<double>> drawingCost = std::make_shared<std::atomic<double>>(0);
    // True from the start of a worker drawing until its result lands on the GUI thread.
    bool drawingAhead = false;

    // Picture to canvas for a view of the current canvas.
    QTransform transformFor(const QRectF &v) const
    {
        // An empty view gives the identity transform, which avoids a division by zero below.
        if (v.width() <= 0 || v.height() <= 0)
            return {};
        const QSizeF c = canvas->size();
        // The smaller scale fits the whole view, and the rest is split evenly at both sides. A
        // view of 1000 by 700 at the origin on a canvas of 800 by 800 gives scale 0.8 and a height
        // of 560, so it is shifted down by 120.
        const double sc = std::min(c.width() / v.width(), c.height() / v.height());
        return QTransform(sc, 0, 0, sc, (c.width() - v.width() * sc) / 2 - v.x() * sc, (c.height() - v.height() * sc) / 2 - v.y() * sc);
    }

    // While an object other than a fragment is dragged or turned, the rest of the plan stays drawn and
    // only that object is drawn again on top.
    PlanObjects liveBase;
    QString liveId;

    void startLive(const QJsonObject &o)
    {
        // Fragments are left out because the extra pass that draws the live object gets just the
        // picture's size and the object, without the picture itself. They are redrawn with the
        // whole plan.
        if (isFragment(o))
            return;
        liveId = idOf(o);
        // Built once at the start of the drag and not touched until its end, so its data pointer
        // stays the same and the cached drawing is reused on each move.
        liveBase.clear();
        for (const QJsonObject &other : objects)
            if (idOf(other) != liveId)
                liveBase.push_back(other);
    }

    void stopLive()
    {
        liveId.clear();
        liveBase.clear();
    }

    // The exact drawing of the plan at the current view: painted on the spot while that stays quick,
    // else made on a worker while the canvas shows the last drawing moved to the view, with what
    // changed since drawn on top.
    DrawnPlan drawingMeta(const PlanScene &s, const PlanObjects &key) const
    {
        // Describes the state a drawing is made from, with the image still to be filled in. The
        // picture is noted by address, which tells the reduced copy from the full one.
        return DrawnPlan{QImage(), key, view.view(), canvas->size(), canvas->devicePixelRatioF(), ghost, holding, width, s.picture.constBits()};
    }

    void startDrawing(const PlanScene &s, const PlanObjects &key, const QTransform &t)
    {
        if (drawingAhead)
            return; // one at a time: when it lands, the next repaint asks for the newest state
        drawingAhead = true;
        // Noted before the worker starts. If the plan changes while it draws, the landed result
        // carries the old state, and the next repaint sees that it does not match.
        const DrawnPlan meta = drawingMeta(s, key);
        // Owned by the editor, which is also the context of the connection, so nothing is called
        // back once the editor is gone. The connection is made before the future is set, so an
        // early finish is not missed.
        auto *watch = new QFutureWatcher<QImage>(q);
        QObject::connect(watch, &QFutureWatcher<QImage>::finished, q, [this, watch, meta] {
            watch->deleteLater();
            drawingAhead = false;
            DrawnPlan done = meta;
            done.image = watch->result();
            drawn = std::move(done);
            canvas->update();
        });
        // The worker captures copies and no pointer to the editor, so it can run to its end after
        // the editor was closed.
        watch->setFuture(QtConcurrent::run([s, t, canvasSize = meta.canvas, ratio = meta.ratio, ready = pictureReady, cost = drawingCost] {
            QElapsedTimer clock;
            clock.start();
            QImage image = drawPlanImage(s, t, canvasSize, ratio, ready);
            cost->store(double(clock.nsecsElapsed()) / 1e6);
            return image;
        }));
    }

    void paintPlan(QPainter &p, const QTransform &t)
    {
        // No live object, or one that has left the list, gives -1, and the plan is then drawn
        // whole.
        const int liveIndex = indexOf(liveId);
        const bool live = liveIndex >= 0;
        PlanScene s = scene(true);
        if (live)
            s.objects = liveBase;
        // During a live drag the cache is judged by the list without the dragged object, which
        // does not change while the object moves.
        const PlanObjects &key = live ? liveBase : objects;
        const qreal ratio = canvas->devicePixelRatioF();
        // True when nothing but the view or the picture copy differs, so the last drawing still
        // shows the right objects and can be moved into place.
        const bool sameObjects = !drawn.image.isNull() && drawn.objects.constData() == key.constData() &&
                                 drawn.objects.size() == key.size() && drawn.canvas == canvas->size() && drawn.ratio == ratio &&
                                 drawn.ghost == ghost && drawn.holding == holding && drawn.width == width;
        const bool same = sameObjects && drawn.view == view.view() && drawn.picture == s.picture.constBits();
        const auto paintMoved = [&] {
            p.fillRect(canvas->rect(), QColor(0x0b, 0x12, 0x20));
            p.save();
            // Maps a canvas point of the old drawing back to the picture with the old view and
            // from there to the canvas with the current one. Qt applies the left factor first.
            p.setTransform(transformFor(drawn.view).inverted() * t);
            p.drawImage(QPointF(0, 0), drawn.image);
            p.restore();
        };
        if (sameObjects && !same && !exactNext) {
            // Zooming or panning: the last drawing moved and scaled at once, the exact one when the view rests.
            paintMoved();
            // Starting a running timer begins its wait again, so the exact drawing comes after the
            // last movement and not in the middle of it.
            settleView.start();
        } else if (same) {
            exactNext = false;
            p.drawImage(QPointF(0, 0), drawn.image);
        } else if (drawn.image.isNull() || drawingCost->load() < kDrawOnTheSpotMs) {
            // Reached with no earlier drawing, or when the last one was quick. A first drawing is
            // made here whatever it costs, as there is nothing to show in its place.
            exactNext = false;
            QElapsedTimer clock;
            clock.start();
            drawn = drawingMeta(s, key);
            drawn.image = drawPlanImage(s, t, drawn.canvas, drawn.ratio, pictureReady);
            drawingCost->store(double(clock.nsecsElapsed()) / 1e6);
            p.drawImage(QPointF(0, 0), drawn.image);
        } else {
            exactNext = false;
            // Does nothing when a worker is already busy. The moved copy below is shown in both
            // cases.
            startDrawing(s, key, t);
            paintMoved();
            // What was added or changed since the last drawing goes on top until the exact one lands.
            QHash<QString, QJsonObject> kept;
            // Objects by id as the old drawing shows them. One that is new or differs from its
            // entry is drawn on top.
            for (const QJsonObject &o : drawn.objects)
                kept.insert(idOf(o), o);
            PlanScene changed;
            changed.size = size;
            changed.outlineWidth = s.outlineWidth;
            // Fragments are skipped because this pass has no picture to give them. They change on
            // the canvas when the worker's drawing lands.
            for (const QJsonObject &o : key)
                if (!isFragment(o) && kept.value(idOf(o)) != o)
                    changed.objects.push_back(o);
            if (!changed.objects.isEmpty()) {
                p.save();
                p.setTransform(t);
                p.setClipRect(QRectF(QPointF(0, 0), size));
                renderPlan(p, changed);
                p.restore();
            }
        }
        if (live) {
            // The dragged object goes on last, over the cached rest, at its newest position. It
            // therefore shows above all others until the drag ends.
            PlanScene one;
            one.size = size;
            one.objects = {objects[liveIndex]};
            p.save();
            p.setTransform(t);
            p.setClipRect(QRectF(QPointF(0, 0), size));
            renderPlan(p, one);
            p.restore();
        }
    }

    void paintCanvas(QPainter &p)
    {
        view.markDrawn(canvas->size());
        const QTransform t = view.transform(canvas->size());
        paintPlan(p, t);
        p.setTransform(t);
        p.setClipRect(QRectF(QPointF(0, 0), size));
        // The unfinished stroke goes straight onto the canvas, still clipped to the picture, and
        // the cached plan below it is not redrawn.
        if (drawing) {
            PlanScene s;
            s.size = size;
            s.objects = {*drawing};
            renderPlan(p, s);
        }
        // Handles, frames and cut lines may lie outside the picture, so the clip ends here. The
        // picture transform stays in force for them.
        p.setClipping(false);
        // Multiplying by this gives the marks below a fixed size on the screen whatever the zoom.
        const double u = unit();
        p.setRenderHint(QPainter::Antialiasing);
        const QColor halo(PLAN_HALO_COLOR);
        // An unarmed trace may still turn out to be a click, so no line is shown for it.
        if (trace.size() > 1 && traceArmed) {
            // Coloured by the number that the next fragment gets, the same number cutOut() uses.
            p.setPen(QPen(QColor(fragmentColor(nextFragmentNumber(objects))), width * 0.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPolyline(QPolygonF(QList<QPointF>(trace.begin(), trace.end())));
        }
        if (!pendingCut.isEmpty()) {
            p.setPen(QPen(QColor(fragmentColor(nextFragmentNumber(objects))), width * 0.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPolyline(QPolygonF(QList<QPointF>(pendingCut.begin(), pendingCut.end())));
            // Marks the spot that closes the shape. Its radius of 8 pixels is the distance
            // cutClick() accepts for a closing click.
            p.drawEllipse(pendingCut.front(), 8 * u, 8 * u);
        }
        const auto sel = selectedObject();
        if (!sel)
            return;
        QPen haloPen(halo, 1.5 * u);
        p.setPen(haloPen);
        p.setBrush(Qt::NoBrush);
        if (const auto box = planObjectBox(*sel)) {
            p.save();
            // The box is in the object's own coordinates, so the frame is drawn through the
            // object's transform first and turns with it.
            p.setTransform(box->toPicture * t);
            p.drawRect(box->rect.adjusted(-4 * u, -4 * u, 4 * u, 4 * u));
            p.restore();
        } else if (const auto pts = planPoints(*sel); pts && !pts->isEmpty()) {
            p.drawRect(polygonBounds(*pts).adjusted(-6 * u, -6 * u, 6 * u, 6 * u));
        } else if (typeOf(*sel) == u"line") {
            const QRectF r = QRectF(QPointF(sel->value("x1").toDouble(), sel->value("y1").toDouble()),
                                    QPointF(sel->value("x2").toDouble(), sel->value("y2").toDouble()))
                                 .normalized();
            p.drawRect(r.adjusted(-6 * u, -6 * u, 6 * u, 6 * u));
        }
        // The same conditions as in selectDown(), so a handle is shown just when it can be
        // grabbed. A change to one needs the same change to the other.
        if (!holding && planRotatable(*sel) && !sel->value(QStringLiteral("locked")).toBool()) {
            const auto handle = planRotateHandle(*sel, u);
            const auto box = planObjectBox(*sel);
            if (handle && box) {
                p.setPen(QPen(halo, 1.5 * u));
                p.drawLine(box->toPicture.map(QPointF(box->rect.center().x(), box->rect.top())), *handle);
                p.setBrush(QColor(Qt::white));
                p.drawEllipse(*handle, 7 * u, 7 * u);
                p.setBrush(Qt::NoBrush);
            }
            // A fragment also shows the point it turns about, as a ring with a cross, which can be
            // dragged to another place.
            if (isFragment(*sel)) {
                const auto pivot = planRotationCentre(*sel);
                p.setPen(QPen(halo, 1.8 * u));
                p.drawEllipse(*pivot, 8 * u, 8 * u);
                p.drawLine(*pivot - QPointF(12 * u, 0), *pivot + QPointF(12 * u, 0));
                p.drawLine(*pivot - QPointF(0, 12 * u), *pivot + QPointF(0, 12 * u));
            }
        }
        if (readout && isFragment(*sel)) {
            const QPointF at = *planRotationCentre(*sel) + QPointF(16 * u, -16 * u);
            // The font size is in picture units, so 13 * u comes out as 13 pixels on the canvas at
            // any zoom.
            QFont f = planLabelFont(13 * u);
            p.setFont(f);
            const QRectF r = QFontMetricsF(f).boundingRect(*readout).translated(at).adjusted(-6 * u, -3 * u, 6 * u, 3 * u);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(15, 23, 42, 220));
            p.drawRoundedRect(r, 4 * u, 4 * u);
            p.setPen(QColor(Qt::white));
            p.drawText(at, *readout);
        }
    }

    // ---- Gestures --------------------------------------------------------------------------------------

    bool isPanIntent(const PlanPointer &p) const
    {
        // The middle button pans with any tool. The left one pans with the pan tool or while Space
        // is held, and otherwise goes to the tool.
        return p.button == Qt::MiddleButton || (p.button == Qt::LeftButton && (tool == u"pan" || spaceHeld));
    }

    void backgroundDown(QPointF at, const PlanPointer &pointer)
    {
        // The cover already lies over the canvas until the plan is loaded. This check keeps the
        // rule for any other way in.
        if (!loaded())
            return;
        if (tool == kSelect) {
            selectDown(at, pointer);
        } else if (tool == u"pen" || tool == u"outline") {
            // A pen stroke and an outline differ in nothing but their type, and both collect
            // points the same way.
            drawing = QJsonObject{{QStringLiteral("id"), newId()}, {QStringLiteral("type"), tool}, {QStringLiteral("color"), colour},
                                  {QStringLiteral("w"), width}, {QStringLiteral("pts"), pointsJson({at})}};
            // Shared between the move and release callbacks, which are separate copies and outlive
            // this function.
            auto pts = std::make_shared<Polygon>(Polygon{at});
            gestures->begin(PlanGestureMode{QStringLiteral("draw"),
                                            [this, pts](QPointF p, const PlanPointer &) {
                                                const QPointF d = p - pts->back();
                                                // Points closer than 0.6 of the stroke width to the
                                                // last one are dropped. At width 10 the pointer has
                                                // to go 6 picture units before another point is
                                                // kept, which limits the number of points.
                                                if (std::hypot(d.x(), d.y()) < 0.6 * width)
                                                    return;
                                                pts->push_back(p);
                                                drawing->insert(QStringLiteral("pts"), pointsJson(*pts));
                                                canvas->update();
                                            },
                                            [this, pts](QPointF, const PlanPointer &) {
                                                // Copied before the reset, since the finished object
                                                // is added after the work in progress is cleared.
                                                QJsonObject o = *drawing;
                                                drawing.reset();
                                                // A click without a drag has a single point and
                                                // leaves no object.
                                                if (pts->size() >= 2)
                                                    addObject(o);
                                                canvas->update();
                                            },
                                            [this] {
                                                drawing.reset();
                                                canvas->update();
                                            }},
                            pointer);
        } else if (tool == u"arrow" || tool == u"line") {
            // Arrow and line are one type with a flag, so the arrowhead can be switched later in
            // the side panel.
            drawing = QJsonObject{{QStringLiteral("id"), newId()}, {QStringLiteral("type"), QStringLiteral("line")},
                                  {QStringLiteral("color"), colour}, {QStringLiteral("w"), width},
                                  {QStringLiteral("x1"), at.x()}, {QStringLiteral("y1"), at.y()},
                                  {QStringLiteral("x2"), at.x()}, {QStringLiteral("y2"), at.y()},
                                  {QStringLiteral("arrow"), tool == u"arrow"}};
            gestures->begin(PlanGestureMode{QStringLiteral("line"),
                                            [this](QPointF p, const PlanPointer &) {
                                                drawing->insert(QStringLiteral("x2"), p.x());
                                                drawing->insert(QStringLiteral("y2"), p.y());
                                                canvas->update();
                                            },
                                            [this, at](QPointF, const PlanPointer &) {
                                                QJsonObject o = *drawing;
                                                drawing.reset();
                                                const QPointF end(o.value("x2").toDouble(), o.value("y2").toDouble());
                                                // The ends must be more than 4 picture units apart,
                                                // or the gesture counts as a stray click and adds
                                                // nothing.
                                                if (std::hypot(end.x() - at.x(), end.y() - at.y()) > 4)
                                                    addObject(o);
                                                canvas->update();
                                            },
                                            [this] {
                                                drawing.reset();
                                                canvas->update();
                                            }},
                            pointer);
        } else if (tool == u"text") {
            // Five per cent of the long side with a minimum of 12: a side of 3200 gives 160, one
            // of 200 gives 12. Without a picture it is 28.
            const double fontSize = pictureReady ? std::max(12.0, std::round(longSide() * 0.05)) : 28;
            addObject(QJsonObject{{QStringLiteral("id"), newId()}, {QStringLiteral("type"), QStringLiteral("text")},
                                  {QStringLiteral("color"), colour}, {QStringLiteral("x"), at.x()}, {QStringLiteral("y"), at.y()},
                                  {QStringLiteral("text"), QStringLiteral("Label")}, {QStringLiteral("size"), fontSize},
                                  {QStringLiteral("rot"), 0}});
            // Back to selecting, so the new label, already selected by addObject(), can be moved
            // next and another click does not add a second one.
            q->setTool(kSelect);
        } else if (tool == u"lasso") {
            lassoDown(at, pointer);
        }
    }

    void addObject(const QJsonObject &o)
    {
        const PlanObjects before = objects;
        objects.push_back(o);
        // Selected before the commit, because the commit rebuilds the side panel for whatever is
        // selected at that moment.
        selected = idOf(o);
        commit(before);
    }

    void selectDown(QPointF at, const PlanPointer &pointer)
    {
        const double u = unit();
        // The handles of the selection first.
        if (const auto sel = selectedObject(); sel && !holding && planRotatable(*sel) && !sel->value("locked").toBool()) {
            // Handles are tested before the objects: they can lie over or outside the object they
            // belong to, and the hit test would pick something else there.
            const auto handle = planRotateHandle(*sel, u);
            // The grab distance of 12 pixels is wider than the drawn radius of 7, which makes the
            // handle easier to hit.
            if (handle && std::hypot(at.x() - handle->x(), at.y() - handle->y()) <= 12 * u) {
                beginRotate(*sel, at, pointer);
                return;
            }
            if (isFragment(*sel)) {
                const QPointF pivot = *planRotationCentre(*sel);
                if (std::hypot(at.x() - pivot.x(), at.y() - pivot.y()) <= 12 * u) {
                    beginPivot(*sel, pointer);
                    return;
                }
            }
        }
        const int hit = planHitIndex(objects, at, holding);
        if (hit < 0) {
            const QPointF start = pointer.pos;
            // A press on empty ground deselects at the release, and just when the pointer stayed
            // within 4 canvas pixels, so a drag across the background keeps the selection.
            gestures->begin(PlanGestureMode{QStringLiteral("deselect"), {},
                                            [this, start](QPointF, const PlanPointer &up) {
                                                if (std::hypot(up.pos.x() - start.x(), up.pos.y() - start.y()) <= 4)
                                                    selectId({});
                                            },
                                            {}},
                            pointer);
            return;
        }
        const QJsonObject obj = objects[hit];
        selectId(idOf(obj));
        // A locked object can be selected, so it can be unlocked in the side panel, but no move
        // starts for it.
        if (obj.value(QStringLiteral("locked")).toBool() || holding)
            return;
        // The list as it was at the press: recorded by a finished move and put back by a cancelled
        // one.
        const PlanObjects before = objects;
        const QString id = idOf(obj);
        // Has to come before the first move, so that the rest of the plan is drawn once and then
        // reused.
        startLive(obj);
        gestures->begin(PlanGestureMode{QStringLiteral("move"),
                                        [this, before, obj, id, at](QPointF p, const PlanPointer &) {
                                            const int i = indexOf(id);
                                            if (i < 0)
                                                return;
                                            // Each step moves the object as it was at the press by
                                            // the whole distance so far. Adding up small steps
                                            // would gather rounding errors.
                                            objects[i] = planMoved(obj, p.x() - at.x(), p.y() - at.y());
                                            updateReadout(objects[i]);
                                            canvas->update();
                                        },
                                        [this, before](QPointF, const PlanPointer &) {
                                            stopLive();
                                            readout.reset();
                                            // The drag becomes one undo step, however many moves
                                            // it had.
                                            commit(before);
                                            canvas->update();
                                        },
                                        [this, before] {
                                            stopLive();
                                            readout.reset();
                                            // Objects were changed in place during the drag, so
                                            // cancelling has to put the whole list back. Nothing
                                            // was recorded, so the history stays as it was.
                                            objects = before;
                                            canvas->update();
                                        }},
                        pointer);
    }

    void updateReadout(const QJsonObject &o)
    {
        if (!isFragment(o))
            return;
        const auto pose = fragmentPose(o);
        const auto pts = planPoints(o);
        // Fewer than three points enclose no area and have no useful centroid.
        if (!pose || !pts || pts->size() < 3)
            return;
        // Measures how far the centroid now is from its place in the traced outline, in picture
        // pixels. A shift of 30 across and 40 down with a turn of 12 degrees reads "↔ 50 px ·
        // 12°".
        const QPointF c = polygonCentroid(*pts);
        const QPointF moved = fragmentPoint(*pose, c) - c;
        readout = QStringLiteral("↔ %1 px · %2°").arg(std::lround(std::hypot(moved.x(), moved.y()))).arg(std::lround(pose->rot));
    }

    static double rotationOf(const QJsonObject &o)
    {
        // Objects without a stored angle count as not turned.
        return planNumber(o, QStringLiteral("rot")).value_or(0);
    }

    static QJsonObject withRotation(QJsonObject o, double rot)
    {
        // A fragment keeps its angle inside its pose, while text and implants have it as a field
        // of their own. One without a readable pose comes back unchanged.
        if (isFragment(o)) {
            auto pose = fragmentPose(o);
            if (!pose)
                return o;
            pose->rot = rot;
            setFragmentPose(o, *pose);
        } else {
            o.insert(QStringLiteral("rot"), rot);
        }
        return o;
    }

    void beginRotate(const QJsonObject &obj, QPointF at, const PlanPointer &pointer)
    {
        // The object must have a rotation centre. The caller has checked that it can be rotated.
        const QPointF centre = *planRotationCentre(obj);
        const double startAngle = qRadiansToDegrees(std::atan2(at.y() - centre.y(), at.x() - centre.x()));
        const double startRot = rotationOf(obj);
        const PlanObjects before = objects;
        const QString id = idOf(obj);
        startLive(obj);
        gestures->begin(PlanGestureMode{QStringLiteral("rotate"),
                                        [this, centre, startAngle, startRot, id, obj](QPointF p, const PlanPointer &pt) {
                                            const int i = indexOf(id);
                                            if (i < 0)
                                                return;
                                            const double angle = qRadiansToDegrees(std::atan2(p.y() - centre.y(), p.x() - centre.x()));
                                            // The turn is relative to where the handle was
                                            // grabbed, so the object does not jump at the start.
                                            // Grabbed at 90 degrees and dragged to 120, an object
                                            // that stood at 10 comes to 40.
                                            double rot = startRot + (angle - startAngle);
                                            if (pt.modifiers & Qt::ShiftModifier)
                                                rot = snapAngle(rot);
                                            // Applied to the copy from the press and not to the
                                            // last step. The angle is normalised because atan2
                                            // jumps by 360 degrees when the pointer crosses the
                                            // left side of the centre.
                                            objects[i] = withRotation(obj, normaliseAngle(rot));
                                            updateReadout(objects[i]);
                                            canvas->update();
                                        },
                                        [this, before](QPointF, const PlanPointer &) {
                                            stopLive();
                                            readout.reset();
                                            commit(before);
                                            canvas->update();
                                        },
                                        [this, before] {
                                            stopLive();
                                            readout.reset();
                                            objects = before;
                                            canvas->update();
                                        }},
                        pointer);
    }

    void beginPivot(const QJsonObject &obj, const PlanPointer &pointer)
    {
        const PlanObjects before = objects;
        const QString id = idOf(obj);
        gestures->begin(PlanGestureMode{QStringLiteral("pivot"),
                                        [this, id](QPointF p, const PlanPointer &) {
                                            const int i = indexOf(id);
                                            const auto pose = i < 0 ? std::nullopt : fragmentPose(objects[i]);
                                            if (!pose)
                                                return;
                                            // Works from the current pose at each step, since just
                                            // the pivot's place under the pointer matters and not
                                            // the distance it has gone.
                                            setFragmentPose(objects[i], moveFragmentPivot(*pose, p));
                                            canvas->update();
                                        },
                                        [this, before](QPointF, const PlanPointer &) { commit(before); },
                                        [this, before] {
                                            objects = before;
                                            canvas->update();
                                        }},
                        pointer);
    }

    void lassoDown(QPointF at, const PlanPointer &pointer)
    {
        // One gesture serves two ways of cutting: a drag traces the outline freehand, and a click
        // without a drag adds a corner.
        trace = {at};
        traceArmed = false;
        gestures->begin(PlanGestureMode{QStringLiteral("lasso"),
                                        [this, at](QPointF p, const PlanPointer &) {
                                            const QPointF d = p - trace.back();
                                            if (std::hypot(d.x(), d.y()) >= 0.5)
                                                trace.push_back(p);
                                            // Armed once the pointer is further from the press
                                            // than the stroke width or 4 canvas pixels, whichever
                                            // is more. With width 10 and 2 units per pixel that is
                                            // 10 units. It stays armed when the trace comes back
                                            // to its start, as a closed loop does.
                                            if (std::hypot(p.x() - at.x(), p.y() - at.y()) > std::max(width, 4 * unit()))
                                                traceArmed = true;
                                            canvas->update();
                                        },
                                        [this](QPointF p, const PlanPointer &) {
                                            // Both values are copied out before the reset, so the
                                            // repaints that cutOut() causes no longer show the
                                            // trace.
                                            Polygon traced = trace;
                                            const bool armed = traceArmed;
                                            trace.clear();
                                            traceArmed = false;
                                            if (armed)
                                                q->cutOut(traced);
                                            else
                                                cutClick(p);
                                            canvas->update();
                                        },
                                        [this] {
                                            trace.clear();
                                            traceArmed = false;
                                            canvas->update();
                                        }},
                        pointer);
    }

    void cutClick(QPointF p)
    {
        const double u = unit();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Distance in canvas pixels: at 2 picture units per pixel a click within 16 units counts
        // as near.
        auto near = [&](QPointF a) { return std::hypot(p.x() - a.x(), p.y() - a.y()) <= 8 * u; };
        // Clicking the first corner closes the shape, and it takes three corners before there is
        // an area to close. With fewer, such a click goes on to the checks below.
        if (pendingCut.size() >= 3 && near(pendingCut.front())) {
            finishPendingCut();
            return;
        }
        // A second click at the last corner within 400 ms is a double click and finishes the cut
        // without adding that corner twice.
        if (!pendingCut.isEmpty() && near(pendingCut.back()) && now - lastCutClick < 400) {
            finishPendingCut();
            return;
        }
        pendingCut.push_back(p);
        lastCutClick = now;
        canvas->update();
    }

    void finishPendingCut()
    {
        // Copied and cleared first, because cutOut() may switch the tool, which empties the
        // pending corners too.
        const Polygon pts = pendingCut;
        pendingCut.clear();
        q->cutOut(pts);
        canvas->update();
    }

    void selectId(const QString &id)
    {
        // Clicking the selected object again leaves the side panel alone, so its fields are not
        // rebuilt for nothing.
        if (selected == id)
            return;
        selected = id;
        changed(true);
    }

    // ---- Keys ------------------------------------------------------------------------------------------

    bool nudge(QKeyEvent *e)
    {
        const auto sel = selectedObject();
        // Arrows and brackets act on an unlocked, movable selection with the select tool, and not
        // during a drag, whose next step would overwrite the change.
        if (tool != kSelect || !sel || gestures->active() || !planRotatable(*sel) || sel->value("locked").toBool() || holding)
            return false;
        // The keypad flag is ignored, since arrow keys can carry it, and Shift is read below as
        // the larger step. Any other modifier leaves the key to somebody else.
        const Qt::KeyboardModifiers mods = e->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
        if (mods != Qt::NoModifier)
            return false;
        const double step = e->modifiers() & Qt::ShiftModifier ? 10 : 1;
        QJsonObject next;
        switch (e->key()) {
        case Qt::Key_Left:
            next = planMoved(*sel, -step, 0);
            break;
        case Qt::Key_Right:
            next = planMoved(*sel, step, 0);
            break;
        case Qt::Key_Up:
            next = planMoved(*sel, 0, -step);
            break;
        case Qt::Key_Down:
            next = planMoved(*sel, 0, step);
            break;
        case Qt::Key_BracketLeft:
            next = withRotation(*sel, normaliseAngle(rotationOf(*sel) - 1));
            break;
        case Qt::Key_BracketRight:
            next = withRotation(*sel, normaliseAngle(rotationOf(*sel) + 1));
            break;
        default:
            return false;
        }
        // This copy goes straight into the history on the first press. Auto-repeats skip it, so
        // holding a key for thirty steps is undone at once.
        const PlanObjects before = objects;
        objects[indexOf(selected)] = next;
        // A held key records only its first press.
        if (!e->isAutoRepeat())
            history.record(before);
        // Just a repaint: the side panel would otherwise be rebuilt at each repeat. The key
        // release does that once.
        canvas->update();
        return true;
    }

    void deleteSelected()
    {
        const int i = indexOf(selected);
        if (i < 0)
            return;
        const PlanObjects before = objects;
        objects.removeAt(i);
        // Cleared before the commit, so the rebuilt panel does not look for the deleted object.
        selected.clear();
        commit(before);
    }

    void escape()
    {
        // Each press takes back one thing, the innermost first: the question, a running gesture,
        // the corners of a cut, the injury view, the selection, and finally the editor itself.
        if (question && question->isVisible()) {
            question->hide();
            return;
        }
        // With no plan loaded there is nothing to take back, so Escape leaves at once.
        if (!loaded()) {
            q->requestClose();
            return;
        }
        if (gestures->active()) {
            gestures->cancel();
            return;
        }
        if (!pendingCut.isEmpty()) {
            pendingCut.clear();
            canvas->update();
            return;
        }
        if (holding) {
            setHolding(false);
            return;
        }
        if (!selected.isEmpty()) {
            selectId({});
            return;
        }
        q->requestClose();
    }

    void setHolding(bool on)
    {
        if (holding == on)
            return;
        // A drag in progress is rolled back first, so the injury view does not show a half-moved
        // plan and the drag cannot go on beneath it.
        if (on)
            gestures->cancel();
        holding = on;
        canvas->update();
    }

    // ---- Building the parts ----------------------------------------------------------------------------

    void build();
    QWidget *buildHeader();
    QWidget *buildReplacedBar();
    QWidget *buildToolbar();
    void buildToolbarStroke();
    void buildSide();
    void addFragmentsGroup(QVBoxLayout *col);
    void addSelectedGroup(QVBoxLayout *col, const QJsonObject &sel);
    void addSlider(QVBoxLayout *col, const QString &label, double min, double max, double value, double step,
                   const std::function<QJsonObject(QJsonObject, double)> &apply, const std::function<QString(double)> &text = {});
    void showQuestion();
    QCoro::Task<bool> doSave();
    void finishClose();
    QWidget *toolbar = nullptr;
};

// ---- Construction --------------------------------------------------------------------------------------

void XrayPlanEditorPrivate::build()
{
    panel = new QFrame(q);
    panel->setObjectName(QStringLiteral("planEditorPanel"));
    widgets::setThemedStyle(panel, QStringLiteral("#planEditorPanel { background: {--bg-white}; border: 1px solid {--border};"
                                                  " border-radius: 12px; }"));
    auto *col = new QVBoxLayout(panel);
    col->setContentsMargins(12, 10, 12, 12);
    col->setSpacing(8);
    // Header and bar are built before the canvas and the side panel. Nothing here may call
    // refreshHeader() until all of these parts exist, as it uses most of them without a check.
    col->addWidget(buildHeader());
    col->addWidget(buildReplacedBar());

    auto *body = new QHBoxLayout;
    body->setSpacing(10);
    toolbar = buildToolbar();
    body->addWidget(toolbar);

    auto *canvasBox = new QWidget(panel);
    auto *canvasLayout = new QGridLayout(canvasBox);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    canvas = new PlanCanvas(canvasBox);
    canvas->paint = [this](QPainter &p) { paintCanvas(p); };
    canvasLayout->addWidget(canvas, 0, 0);

    // The zoom bar over the canvas's top right corner.
    auto *zoomBar = new QWidget(canvasBox);
    zoomBar->setObjectName(QStringLiteral("planZoomBar"));
    zoomBar->setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(zoomBar, QStringLiteral("#planZoomBar { background: {--bg-white}; border: 1px solid {--border}; border-radius: 8px; }"));
    auto *zoomRow = new QHBoxLayout(zoomBar);
    zoomRow->setContentsMargins(8, 3, 3, 3);
    zoomRow->setSpacing(6);
    zoomText = new QLabel(QStringLiteral("100%"), zoomBar);
    zoomText->setToolTip(QStringLiteral("Wheel or pinch to zoom, Space+drag to pan"));
    zoomText->setAccessibleName(QStringLiteral("Zoom"));
    zoomText->setMinimumWidth(44);
    widgets::setThemedStyle(zoomText, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; font-weight: 600; }"));
    fitButton = compactButton(QStringLiteral("Fit"), zoomBar);
    fitButton->setToolTip(QStringLiteral("Show the whole image (0)"));
    QObject::connect(fitButton, &QPushButton::clicked, q, [this] {
        view.fit();
        refreshHeader();
        canvas->update();
    });
    zoomRow->addWidget(zoomText);
    zoomRow->addWidget(fitButton);
    // Zoom bar, canvas and cover share one grid cell, and widgets made later lie on top.
    canvasLayout->addWidget(zoomBar, 0, 0, Qt::AlignTop | Qt::AlignRight);

    cover = new QWidget(canvasBox);
    cover->setObjectName(QStringLiteral("planCover"));
    cover->setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(cover, QStringLiteral("#planCover { background: {--scrim-strong}; }"));
    auto *coverCol = new QVBoxLayout(cover);
    coverCol->addStretch(1);
    coverText = new QLabel(cover);
    coverText->setAlignment(Qt::AlignCenter);
    coverText->setWordWrap(true);
    coverText->setStyleSheet(QStringLiteral("QLabel { color: white; font-size: 14px; }"));
    coverCol->addWidget(coverText);
    retry = smallButton(QStringLiteral("Retry"), cover, widgets::Base | widgets::Primary);
    QObject::connect(retry, &QPushButton::clicked, q, [this] { q->retryLoad(); });
    auto *retryRow = new QHBoxLayout;
    retryRow->addStretch(1);
    retryRow->addWidget(retry);
    retryRow->addStretch(1);
    coverCol->addLayout(retryRow);
    coverCol->addStretch(1);
    // Added last, the cover lies over the canvas and the zoom bar and takes the pointer events
    // meant for them while it is visible.
    canvasLayout->addWidget(cover, 0, 0);
    body->addWidget(canvasBox, 1);

    auto *sideScroll = new QScrollArea(panel);
    sideScroll->setWidgetResizable(true);
    sideScroll->setFrameShape(QFrame::NoFrame);
    sideScroll->setFixedWidth(272);
    sideScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    side = new QWidget(sideScroll);
    sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(4, 0, 8, 0);
    sideLayout->setSpacing(8);
    sideScroll->setWidget(side);
    body->addWidget(sideScroll);
    col->addLayout(body, 1);

    // The gestures keep a pointer to the view. It is declared before them in the class, and
    // members are destroyed in reverse order, so it outlives them.
    gestures = std::make_unique<PlanGestures>(PlanGestureConfig{
        &view, [this](QPointF c) { return toPicture(c); }, [this](const PlanPointer &p) { return isPanIntent(p); },
        [this](QPointF at, const PlanPointer &p) { backgroundDown(at, p); },
        [this] {
            zoomText->setText(QStringLiteral("%1%").arg(view.zoomPercent()));
            canvas->update();
        }});
    canvas->input = [this](QEvent *e) -> bool {
        // With the close question open the canvas swallows its input, so the plan cannot be
        // changed behind it.
        if (question && question->isVisible())
            return true;
        switch (e->type()) {
        case QEvent::Wheel:
            return gestures->wheelEvent(static_cast<QWheelEvent *>(e));
        case QEvent::NativeGesture:
            return gestures->nativeGesture(static_cast<QNativeGestureEvent *>(e));
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
            return gestures->touchEvent(static_cast<QTouchEvent *>(e));
        // Everything else the canvas passes on is a mouse event, which the cast below relies on. A
        // new type in PlanCanvas::event() needs a case here too.
        default:
            if (e->type() == QEvent::MouseButtonPress)
                canvas->setFocus(Qt::MouseFocusReason);
            return gestures->mouseEvent(static_cast<QMouseEvent *>(e));
        }
    };

    // A child of the editor and not of the panel, so it can be centred over the whole overlay and
    // lies above the panel.
    question = new QFrame(q);
    question->setObjectName(QStringLiteral("planCloseQuestion"));
    question->setAccessibleName(QStringLiteral("Unsaved changes"));
    widgets::setThemedStyle(question, QStringLiteral("#planCloseQuestion { background: {--bg-white}; border: 1px solid {--border};"
                                                     " border-radius: 12px; }"));
    auto *qCol = new QVBoxLayout(question);
    qCol->setContentsMargins(20, 18, 20, 16);
    qCol->setSpacing(14);
    auto *qText = new QLabel(QStringLiteral("You have unsaved changes to this plan."), question);
    widgets::setThemedStyle(qText, QStringLiteral("QLabel { color: {--text-primary}; font-size: 14px; font-weight: 600; }"));
    qCol->addWidget(qText);
    auto *qRow = new QHBoxLayout;
    qRow->addStretch(1);
    auto *qSave = smallButton(QStringLiteral("Save && close"), question, widgets::Base | widgets::Primary);
    // In button text "&&" draws one ampersand. The accessible name is not text with shortcuts, so
    // it gets a single one.
    qSave->setAccessibleName(QStringLiteral("Save & close"));
    auto *qDiscard = smallButton(QStringLiteral("Discard"), question);
    questionKeep = smallButton(QStringLiteral("Keep editing"), question);
    QObject::connect(qSave, &QPushButton::clicked, q, [this] {
        question->hide();
        q->save(true);
    });
    // Discard closes straight away. Going through requestClose() would find the same changes and
    // ask again.
    QObject::connect(qDiscard, &QPushButton::clicked, q, [this] { finishClose(); });
    QObject::connect(questionKeep, &QPushButton::clicked, q, [this] { question->hide(); });
    for (QPushButton *b : {qSave, qDiscard, questionKeep}) {
        // The property tells the event filter which buttons keep Tab to themselves.
        b->setProperty("planQuestion", true);
        b->installEventFilter(q);
    }
    qRow->addWidget(qSave);
    qRow->addWidget(qDiscard);
    qRow->addWidget(questionKeep);
    qCol->addLayout(qRow);
    question->hide();

    settleView.setSingleShot(true);
    // Each moved repaint restarts this wait, so zooming without a pause triggers no exact drawing
    // until 120 ms after the last step.
    settleView.setInterval(120);
    QObject::connect(&settleView, &QTimer::timeout, q, [this] {
        exactNext = true;
        canvas->update();
    });

    statusTimer.setSingleShot(true);
    QObject::connect(&statusTimer, &QTimer::timeout, q, [this] {
        statusText.clear();
        statusLabel->clear();
    });
}

QWidget *XrayPlanEditorPrivate::buildHeader()
{
    auto *head = new QWidget(panel);
    auto *row = new QHBoxLayout(head);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto *icon = new QLabel(QStringLiteral("🩻"), head);
    icon->setStyleSheet(QStringLiteral("QLabel { font-size: 18px; }"));
    title = new QLabel(QStringLiteral("Pre-op planning — %1").arg(displayName(item.file_name)), head);
    // File names are shown as typed. With automatic detection a name that looks like markup would
    // be formatted.
    title->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(title, QStringLiteral("QLabel { color: {--text-primary}; font-size: 15px; font-weight: 700; }"));
    statusLabel = new QLabel(head);
    statusLabel->setAccessibleName(QStringLiteral("Plan status"));
    exportButton = smallButton(QStringLiteral("⤓ Export copy"), head);
    exportButton->setAccessibleName(QStringLiteral("Export copy"));
    exportButton->setToolTip(QStringLiteral("Flatten annotations onto a copy of the image"));
    exportButton->setVisible(bool(hooks.exportPlanCopy));
    saveButton = smallButton(QStringLiteral("Save"), head);
    saveCloseButton = smallButton(QStringLiteral("Save && Close"), head, widgets::Base | widgets::Primary);
    saveCloseButton->setAccessibleName(QStringLiteral("Save & Close"));
    closeButton = smallButton(QStringLiteral("✕"), head, widgets::Base | widgets::Ghost);
    closeButton->setAccessibleName(QStringLiteral("Close planning editor"));
    QObject::connect(exportButton, &QPushButton::clicked, q, [this] { q->exportCopy(); });
    QObject::connect(saveButton, &QPushButton::clicked, q, [this] { q->save(false); });
    QObject::connect(saveCloseButton, &QPushButton::clicked, q, [this] { q->save(true); });
    QObject::connect(closeButton, &QPushButton::clicked, q, [this] { q->requestClose(); });
    row->addWidget(icon);
    row->addWidget(title);
    row->addSpacing(6);
    row->addWidget(statusLabel, 1);
    row->addWidget(exportButton);
    row->addWidget(saveButton);
    row->addWidget(saveCloseButton);
    row->addWidget(closeButton);
    return head;
}

QWidget *XrayPlanEditorPrivate::buildReplacedBar()
{
    replacedBar = new QWidget(panel);
    replacedBar->setObjectName(QStringLiteral("planReplacedBar"));
    replacedBar->setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(replacedBar, QStringLiteral("#planReplacedBar { background: {--warn-bg}; border: 1px solid {--warn-border};"
                                                        " border-radius: 8px; }"));
    auto *row = new QHBoxLayout(replacedBar);
    row->setContentsMargins(10, 4, 4, 4);
    row->setSpacing(8);
    auto *text = new QLabel(QStringLiteral("A newer plan from another device replaced the one you made on this device."), replacedBar);
    text->setWordWrap(true);
    widgets::setThemedStyle(text, QStringLiteral("QLabel { color: {--warn-text}; font-size: 13px; }"));
    auto *restore = smallButton(QStringLiteral("Restore my plan"), replacedBar, widgets::Base | widgets::Primary);
    restore->setToolTip(QStringLiteral("Show your plan in place of this one; Undo brings this one back"));
    restore->setAccessibleName(QStringLiteral("Restore my plan"));
    auto *discard = smallButton(QStringLiteral("Discard my plan"), replacedBar);
    discard->setAccessibleName(QStringLiteral("Discard my plan"));
    QObject::connect(restore, &QPushButton::clicked, q, [this] { restoreReplaced(); });
    QObject::connect(discard, &QPushButton::clicked, q, [this] { discardReplaced(); });
    row->addWidget(text, 1);
    row->addWidget(restore);
    row->addWidget(discard);
    // Stays hidden until a load finds a kept plan that differs from the stored one.
    replacedBar->hide();
    return replacedBar;
}

QWidget *XrayPlanEditorPrivate::buildToolbar()
{
    auto *scroll = new QScrollArea(panel);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFixedWidth(206);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *bar = new QWidget(scroll);
    auto *col = new QVBoxLayout(bar);
    col->setContentsMargins(0, 0, 8, 0);
    col->setSpacing(6);
    col->addWidget(groupTitle(QStringLiteral("Tools"), bar));
    auto *tools = new QGridLayout;
    tools->setSpacing(4);
    int n = 0;
    for (const PlanTool &t : PLAN_TOOLS()) {
        auto *b = new QToolButton(bar);
        b->setText(t.label);
        b->setToolTip(t.hint);
        b->setAccessibleName(t.label);
        b->setAccessibleDescription(t.hint);
        b->setCheckable(true);
        b->setAutoExclusive(false);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setMinimumHeight(30);
        b->setCursor(Qt::PointingHandCursor);
        widgets::setThemedStyle(b, QStringLiteral("QToolButton { background: {--bg-page}; color: {--text-primary}; border: 1px solid {--border};"
                                                  " border-radius: 6px; font-size: 12px; padding: 4px; }"
                                                  "QToolButton:hover { background: {--bg-hover}; }"
                                                  "QToolButton:checked { background: {--accent}; color: {--text-inverse}; border-color: {--accent}; }"));
        // A copy for the handler, which is called long after the loop variable is gone.
        const QString id = t.id;
        QObject::connect(b, &QToolButton::clicked, q, [this, id] { q->setTool(id); });
        toolButtons.insert(t.id, b);
        // Two columns filled row by row: the fourth tool, n = 3, lands in row 1, column 1.
        tools->addWidget(b, n / 2, n % 2);
        ++n;
    }
    col->addLayout(tools);

    col->addSpacing(4);
    col->addWidget(groupTitle(QStringLiteral("Color"), bar));
    auto *swatches = new QGridLayout;
    swatches->setSpacing(4);
    n = 0;
    for (const QString &c : PLAN_COLORS()) {
        auto *s = new QToolButton(bar);
        s->setAccessibleName(QStringLiteral("Color %1").arg(c));
        s->setToolTip(c);
        s->setFixedSize(30, 24);
        s->setCursor(Qt::PointingHandCursor);
        s->setObjectName(QStringLiteral("swatch"));
        s->setProperty("colour", c);
        widgets::setThemedStyle(s, QStringLiteral("QToolButton { background: %1; border: 1px solid {--border}; border-radius: 5px; }").arg(c));
        QObject::connect(s, &QToolButton::clicked, q, [this, c] {
            // The colour is kept for the next objects and also given to the selected one, as one
            // undo step. Choosing the colour it already has records nothing.
            colour = c;
            const int i = indexOf(selected);
            if (i >= 0) {
                const PlanObjects before = objects;
                objects[i].insert(QStringLiteral("color"), c);
                commit(before);
            }
            buildToolbarStroke();
        });
        swatches->addWidget(s, n / 5, n % 5);
        ++n;
    }
    col->addLayout(swatches);

    col->addSpacing(4);
    strokeLabel = groupTitle(QStringLiteral("Stroke"), bar);
    col->addWidget(strokeLabel);
    strokeSlider = new QSlider(Qt::Horizontal, bar);
    strokeSlider->setAccessibleName(QStringLiteral("Stroke"));
    QObject::connect(strokeSlider, &QSlider::valueChanged, q, [this](int v) {
        // The first move counts as a choice even when it gives the same whole number as the
        // automatic width.
        if (v == int(width) && widthChosen)
            return;
        width = v;
        widthChosen = true;
        strokeLabel->setText(QStringLiteral("Stroke · %1").arg(v));
        const int i = indexOf(selected);
        const QString type = i >= 0 ? typeOf(objects[i]) : QString();
        // The slider changes the stroke of drawn lines alone. Implants have a line weight of their
        // own in the side panel, and text has none.
        if (type == u"pen" || type == u"outline" || type == u"line") {
            const PlanObjects before = objects;
            objects[i].insert(QStringLiteral("w"), v);
            commit(before);
        }
    });
    col->addWidget(strokeSlider);

    col->addSpacing(4);
    col->addWidget(groupTitle(QStringLiteral("Implants & clamps"), bar));
    auto *stamps = new QGridLayout;
    stamps->setSpacing(6);
    n = 0;
    for (const ImplantKind &k : IMPLANT_KINDS()) {
        auto *b = new StampButton(k, bar);
        const QString id = k.id;
        QObject::connect(b, &QToolButton::clicked, q, [this, id] { q->placeImplant(id); });
        stamps->addWidget(b, n / 2, n % 2);
        ++n;
    }
    col->addLayout(stamps);
    col->addStretch(1);
    scroll->setWidget(bar);
    return scroll;
}

void XrayPlanEditorPrivate::buildToolbarStroke()
{
    if (!strokeSlider)
        return;
    // Setting the range and value would otherwise run the slider's handler, which would mark the
    // width as chosen by the user and write it to the selected object.
    const QSignalBlocker block(strokeSlider);
    // The upper end grows with the picture: a long side of 3200 gives 1 to 53, and small pictures
    // still get 1 to 8.
    strokeSlider->setRange(1, std::max(8, int(std::lround(longSide() / 60))));
    strokeSlider->setValue(int(std::lround(width)));
    strokeLabel->setText(QStringLiteral("Stroke · %1").arg(std::lround(width)));
    for (auto it = toolButtons.begin(); it != toolButtons.end(); ++it)
        it.value()->setChecked(it.key() == tool);
}

void XrayPlanEditorPrivate::addSlider(QVBoxLayout *col, const QString &label, double min, double max, double value, double step,
                                      const std::function<QJsonObject(QJsonObject, double)> &apply,
                                      const std::function<QString(double)> &text)
{
    auto *name = new QLabel(text ? text(value) : label, side);
    widgets::setThemedStyle(name, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; }"));
    auto *slider = new QSlider(Qt::Horizontal, side);
    slider->setAccessibleName(label);
    // QSlider holds whole numbers, so values are stored in steps. With a step of 0.5 the scale is
    // 2: a weight of 2.5 sits at position 5, and the handler divides it back.
    const double scale = 1.0 / step;
    // The upper end can fall below the lower one on tiny pictures. With a minimum of 20 and a long
    // side of 10, the length limit is 11, and the range becomes 20 to 20.
    slider->setRange(int(std::lround(min * scale)), int(std::lround(std::max(min, max) * scale)));
    // Set before the handler is connected, so showing a value that had to be clamped does not
    // change the object.
    slider->setValue(int(std::lround(std::clamp(value, min, std::max(min, max)) * scale)));
    // The slider belongs to the object it was built for, so it finds that one by id and not
    // through the current selection.
    const QString id = selected;
    // A slider drag is one history step: the list before it is kept from the press.
    auto before = std::make_shared<std::optional<PlanObjects>>();
    QObject::connect(slider, &QSlider::sliderPressed, q, [this, before] { *before = objects; });
    QObject::connect(slider, &QSlider::valueChanged, q, [this, id, apply, scale, name, text, before, slider](int v) {
        const int i = indexOf(id);
        if (i < 0)
            return;
        const PlanObjects was = objects;
        // Applied to the object as it is now and not to a copy from when the panel was built, so
        // other changes made since are kept.
        objects[i] = apply(objects[i], v / scale);
        if (text)
            name->setText(text(v / scale));
        // A change by key or wheel is a step of its own. While the handle is held the canvas just
        // repaints, because a commit would rebuild the panel and remove the slider under the
        // pointer.
        if (!slider->isSliderDown())
            commit(was);
        else
            canvas->update();
    });
    QObject::connect(slider, &QSlider::sliderReleased, q, [this, before] {
        // Compares with the list from the press, so the whole drag becomes one undo step, and a
        // drag that ends where it began records nothing.
        if (*before)
            commit(**before);
        before->reset();
    });
    col->addWidget(name);
    col->addWidget(slider);
}

void XrayPlanEditorPrivate::addFragmentsGroup(QVBoxLayout *col)
{
    col->addWidget(groupTitle(QStringLiteral("Fragments"), side));
    // Later objects are drawn over earlier ones, so going backwards lists the topmost fragment
    // first.
    for (qsizetype i = objects.size() - 1; i >= 0; --i) {
        const QJsonObject f = objects[i];
        if (!isFragment(f))
            continue;
        const QString id = idOf(f);
        auto *row = new QHBoxLayout;
        row->setSpacing(4);
        auto *swatch = new QLabel(side);
        swatch->setFixedSize(12, 12);
        // Passing the stored text through QColor gives the form #rrggbb whatever was stored. Text
        // that is no colour becomes black and does not get into the style sheet.
        swatch->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 3px; }").arg(QColor(f.value("color").toString()).name()));
        auto *name = new QLineEdit(f.value(QStringLiteral("name")).toString(), side);
        name->setAccessibleName(QStringLiteral("Fragment name"));
        widgets::setThemedStyle(name, QStringLiteral("QLineEdit { background: {--bg-page}; color: {--text-primary}; border: 1px solid {--border};"
                                                     " border-radius: 5px; padding: 2px 4px; font-size: 12px; }"));
        auto save = [this, id, name] {
            // Looked up again at each use, as the fragment may have moved in the list or been
            // deleted since the row was built.
            const int k = indexOf(id);
            const QString text = name->text().trimmed();
            if (k < 0)
                return;
            // An empty name is refused and the stored one shown again. An unchanged one ends here
            // too, since leaving the field also counts as finishing it.
            if (text.isEmpty() || text == objects[k].value("name").toString()) {
                name->setText(objects[k].value("name").toString());
                return;
            }
            const PlanObjects before = objects;
            objects[k].insert(QStringLiteral("name"), text);
            // Recorded without commit(), which would rebuild the panel and remove the field while
            // it still handles the end of editing.
            history.record(before);
            canvas->update();
        };
        QObject::connect(name, &QLineEdit::editingFinished, q, save);
        // The filter gives these name fields their own Escape, which puts the stored name back.
        name->installEventFilter(q);
        const bool hidden = f.value(QStringLiteral("hidden")).toBool();
        const bool locked = f.value(QStringLiteral("locked")).toBool();
        auto *hide = compactButton(hidden ? QStringLiteral("Show") : QStringLiteral("Hide"), side);
        auto *lock = compactButton(locked ? QStringLiteral("Unlock") : QStringLiteral("Lock"), side);
        auto *reset = compactButton(QStringLiteral("↺"), side);
        reset->setAccessibleName(QStringLiteral("Back to the injury position"));
        reset->setToolTip(QStringLiteral("Back to the injury position"));
        reset->setEnabled(!locked);
        auto toggle = [this, id](const QString &key) {
            const int k = indexOf(id);
            if (k < 0)
                return;
            const PlanObjects before = objects;
            // A missing key reads as false, so the first click on a fragment without it stores
            // true.
            objects[k].insert(key, !objects[k].value(key).toBool());
            commit(before);
        };
        QObject::connect(hide, &QPushButton::clicked, q, [toggle] { toggle(QStringLiteral("hidden")); });
        QObject::connect(lock, &QPushButton::clicked, q, [toggle] { toggle(QStringLiteral("locked")); });
        QObject::connect(reset, &QPushButton::clicked, q, [this, id] {
            const int k = indexOf(id);
            const auto pts = k < 0 ? std::nullopt : planPoints(objects[k]);
            if (!pts)
                return;
            const PlanObjects before = objects;
            // Goes back to the pose made from the traced outline. The points themselves do not
            // change when a fragment is moved, just its pose.
            setFragmentPose(objects[k], resetFragment(*pts));
            commit(before);
        });
        row->addWidget(swatch);
        row->addWidget(name, 1);
        row->addWidget(hide);
        row->addWidget(lock);
        row->addWidget(reset);
        col->addLayout(row);
    }
    const int sel = indexOf(selected);
    if (sel >= 0 && isFragment(objects[sel])) {
        // Neighbours in drawing order among the fragments.
        int prev = -1, next = -1;
        // Other objects in between are skipped, so "forward" means past the next fragment and not
        // past a line that happens to lie between the two.
        for (int k = sel - 1; k >= 0 && prev < 0; --k)
            if (isFragment(objects[k]))
                prev = k;
        for (int k = sel + 1; k < objects.size() && next < 0; ++k)
            if (isFragment(objects[k]))
                next = k;
        auto *order = new QHBoxLayout;
        auto *forward = compactButton(QStringLiteral("Bring forward"), side);
        auto *back = compactButton(QStringLiteral("Send back"), side);
        forward->setEnabled(next >= 0);
        back->setEnabled(prev >= 0);
        // The captured positions stay right because each change of the list order or selection
        // rebuilds this panel and its buttons. With fragments at 0 and 2 and a line at 1, bringing
        // the first forward swaps 0 and 2 and leaves the line in place.
        QObject::connect(forward, &QPushButton::clicked, q, [this, sel, next] {
            const PlanObjects before = objects;
            objects.swapItemsAt(sel, next);
            commit(before);
        });
        QObject::connect(back, &QPushButton::clicked, q, [this, sel, prev] {
            const PlanObjects before = objects;
            objects.swapItemsAt(sel, prev);
            commit(before);
        });
        order->addWidget(forward);
        order->addWidget(back);
        col->addLayout(order);
    }
    auto *resetAll = compactButton(QStringLiteral("Reset all to injury"), side);
    QObject::connect(resetAll, &QPushButton::clicked, q, [this] {
        // All resets together are one undo step. Locked fragments stay where they are, as do
        // outlines with fewer than three points.
        const PlanObjects before = objects;
        for (QJsonObject &o : objects)
            if (isFragment(o) && !o.value(QStringLiteral("locked")).toBool())
                if (const auto pts = planPoints(o); pts && pts->size() >= 3)
                    setFragmentPose(o, resetFragment(*pts));
        commit(before);
    });
    col->addWidget(resetAll);
    auto *ghostBox = new QCheckBox(QStringLiteral("Show injury"), side);
    ghostBox->setChecked(ghost);
    widgets::setThemedStyle(ghostBox, QStringLiteral("QCheckBox { color: {--text-primary}; font-size: 12px; }"));
    QObject::connect(ghostBox, &QCheckBox::toggled, q, [this](bool on) {
        // Goes past the history, so Undo does not switch it back. It still counts as unsaved and
        // is written with the plan.
        ghost = on;
        canvas->update();
    });
    col->addWidget(ghostBox);
    auto *hold = compactButton(QStringLiteral("Hold to see injury"), side);
    hold->setToolTip(QStringLiteral("Press and hold: every fragment shows where it was"));
    hold->setAutoRepeat(false);
    // The view lasts from press to release. The event filter does the same for Enter, which a
    // button does not treat as a hold.
    QObject::connect(hold, &QPushButton::pressed, q, [this] { setHolding(true); });
    QObject::connect(hold, &QPushButton::released, q, [this] { setHolding(false); });
    hold->setObjectName(QStringLiteral("planHoldInjury"));
    hold->installEventFilter(q); // Enter held on it works like Space
    col->addWidget(hold);
}

void XrayPlanEditorPrivate::addSelectedGroup(QVBoxLayout *col, const QJsonObject &sel)
{
    col->addWidget(groupTitle(QStringLiteral("Selected object"), side));
    auto *kind = new QLabel(planObjectLabel(sel), side);
    kind->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(kind, QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; font-weight: 700; }"));
    col->addWidget(kind);
    const QString type = typeOf(sel);
    // Slider limits follow the picture once it is ready. Before that fixed limits are used, as the
    // fallback size says nothing about the real one.
    const bool ready = pictureReady;
    const double L = longSide();
    const double w = size.width();
    if (type == u"text") {
        auto *label = new QLabel(QStringLiteral("Text"), side);
        widgets::setThemedStyle(label, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; }"));
        auto *edit = new QLineEdit(sel.value(QStringLiteral("text")).toString(), side);
        edit->setAccessibleName(QStringLiteral("Text"));
        widgets::setThemedStyle(edit, QStringLiteral("QLineEdit { background: {--bg-page}; color: {--text-primary}; border: 1px solid {--border};"
                                                     " border-radius: 5px; padding: 3px 6px; }"));
        const QString id = selected;
        // Holds the list from before the first keystroke, shared by the typing handler and the
        // finishing one.
        auto before = std::make_shared<std::optional<PlanObjects>>();
        QObject::connect(edit, &QLineEdit::textEdited, q, [this, id, before](const QString &t) {
            const int i = indexOf(id);
            if (i < 0)
                return;
            if (!*before)
                *before = objects;
            objects[i].insert(QStringLiteral("text"), t);
            // Typing repaints without a commit. A rebuild of the panel would take the field and
            // its cursor away after each letter.
            canvas->update();
        });
        QObject::connect(edit, &QLineEdit::editingFinished, q, [this, before] {
            // Leaving the field or pressing Enter turns all the typing into one undo step. With
            // nothing typed there is no list here and nothing is recorded.
            if (*before) {
                history.record(**before);
                before->reset();
            }
        });
        col->addWidget(label);
        col->addWidget(edit);
    }
    if (type == u"text" || type == u"implant") {
        addSlider(col, QStringLiteral("Rotation"), -180, 180, rotationOf(sel), 1,
                  [](QJsonObject o, double v) { return withRotation(o, v); },
                  [](double v) { return QStringLiteral("Rotation · %1°").arg(std::lround(v)); });
    }
    if (type == u"implant") {
        const auto k = implantKind(sel.value(QStringLiteral("kind")).toString());
        // A kind that is not in the table still gets its slider, under a general name.
        const QString slider = k ? k->slider : QStringLiteral("Length");
        // For a square picture with a side of 3200 the length runs from 96 to 3520, so an implant
        // can reach a little beyond the picture.
        addSlider(col, slider, ready ? std::max(20.0, w * 0.03) : 20, ready ? L * 1.1 : 800,
                  planNumber(sel, QStringLiteral("len")).value_or(100), 1,
                  [](QJsonObject o, double v) {
                      o.insert(QStringLiteral("len"), v);
                      return o;
                  });
        // Works in half steps, finer than the other sliders. The upper end is a hundredth of the
        // long side and at least 6.
        addSlider(col, QStringLiteral("Line weight"), 1, ready ? std::max(6.0, L / 100) : 12, planNumber(sel, QStringLiteral("w")).value_or(2), 0.5,
                  [](QJsonObject o, double v) {
                      o.insert(QStringLiteral("w"), v);
                      return o;
                  });
    }
    if (type == u"text") {
        // Limits come from the width and not the long side: a picture 2000 wide allows 30 to 280.
        addSlider(col, QStringLiteral("Font size"), ready ? std::max(10.0, w * 0.015) : 12, ready ? w * 0.14 : 120,
                  planNumber(sel, QStringLiteral("size")).value_or(28), 1, [](QJsonObject o, double v) {
                      o.insert(QStringLiteral("size"), v);
                      return o;
                  });
    }
    if (type == u"pen" || type == u"outline" || type == u"line") {
        addSlider(col, QStringLiteral("Line weight"), 1, ready ? std::max(8.0, L / 60) : 20, planNumber(sel, QStringLiteral("w")).value_or(2), 1,
                  [](QJsonObject o, double v) {
                      o.insert(QStringLiteral("w"), v);
                      return o;
                  });
    }
    if (type == u"line") {
        auto *arrow = new QCheckBox(QStringLiteral("Arrowhead"), side);
        arrow->setChecked(sel.value(QStringLiteral("arrow")).toBool());
        widgets::setThemedStyle(arrow, QStringLiteral("QCheckBox { color: {--text-primary}; font-size: 12px; }"));
        const QString id = selected;
        QObject::connect(arrow, &QCheckBox::toggled, q, [this, id](bool on) {
            const int i = indexOf(id);
            if (i < 0)
                return;
            const PlanObjects before = objects;
            objects[i].insert(QStringLiteral("arrow"), on);
            commit(before);
        });
        col->addWidget(arrow);
    }
    if (type == u"outline") {
        const auto pts = planPoints(sel);
        if (pts && pts->size() >= 3) {
            auto *movable = compactButton(QStringLiteral("Make movable"), side);
            movable->setToolTip(QStringLiteral("Turn this outline into a fragment you can move and rotate"));
            const QString id = selected;
            QObject::connect(movable, &QPushButton::clicked, q, [this, id] {
                // Checked again on the click, since the outline may have changed after the button
                // was made.
                const int i = indexOf(id);
                const auto pts = i < 0 ? std::nullopt : planPoints(objects[i]);
                if (!pts || pts->size() < 3)
                    return;
                const PlanObjects before = objects;
                const QJsonObject f = makeFragment(*pts, nextFragmentNumber(objects), newId());
                // The fragment takes the outline's place in the list, so the drawing order stays
                // the same.
                objects[i] = f;
                // The fragment has a new id. With the old one still selected, the rebuilt panel
                // would find no object and show the general hint.
                selected = idOf(f);
                commit(before);
            });
            col->addWidget(movable);
        }
    }
    auto *row = new QHBoxLayout;
    if (type != u"fragment") {
        auto *dup = compactButton(QStringLiteral("Duplicate"), side);
        QObject::connect(dup, &QPushButton::clicked, q, [this] {
            const int i = indexOf(selected);
            if (i < 0)
                return;
            // The copy is shifted by three per cent of the long side so it does not hide the
            // original: 96 units at 3200.
            const double off = pictureReady ? longSide() * 0.03 : 20;
            QJsonObject copy = planMoved(objects[i], off, off);
            // Lookups take the first object with an id, so a copy with the same one could be
            // neither selected nor changed.
            copy.insert(QStringLiteral("id"), newId());
            addObject(copy);
        });
        row->addWidget(dup);
    }
    auto *del = compactButton(QStringLiteral("Delete"), side);
    QObject::connect(del, &QPushButton::clicked, q, [this] { deleteSelected(); });
    row->addWidget(del);
    col->addLayout(row);
}

void XrayPlanEditorPrivate::buildSide()
{
    if (!side)
        return;
    // Fields are rebuilt after the event that asked for it has finished with them.
    const QList<QWidget *> old = side->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *w : old) {
        // Deletion waits for the event loop, so the old widgets are hidden now, or they would show
        // together with the new ones. A field may be among them whose signal led here.
        w->hide();
        w->deleteLater();
    }
    // takeAt() hands the item over, so it is deleted here. Widgets are not owned by their layout
    // items and were dealt with above.
    while (QLayoutItem *it = sideLayout->takeAt(0)) {
        if (QLayout *l = it->layout())
            l->deleteLater();
        delete it;
    }
    const bool anyFragment = std::any_of(objects.begin(), objects.end(), isFragment);
    if (anyFragment)
        addFragmentsGroup(sideLayout);
    if (const auto sel = selectedObject()) {
        addSelectedGroup(sideLayout, *sel);
    } else {
        sideLayout->addWidget(groupTitle(QStringLiteral("History"), side));
        auto *hint = new QLabel(QStringLiteral("Pick a tool and draw on the X-ray, or place an implant/clamp. Click an object with the "
                                               "<b>Select</b> tool to move or edit it. Use Cut out to rebuild a fracture."),
                                side);
        hint->setTextFormat(Qt::RichText);
        hint->setWordWrap(true);
        widgets::setThemedStyle(hint, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; }"));
        sideLayout->addWidget(hint);
    }
    sideLayout->addStretch(1);
    auto *bottom = new QHBoxLayout;
    auto *undoB = compactButton(QStringLiteral("↶ Undo"), side);
    undoB->setAccessibleName(QStringLiteral("Undo"));
    // The buttons show the history as it is at this moment. They are renewed with each rebuild of
    // the panel.
    undoB->setEnabled(history.canUndo());
    auto *redoB = compactButton(QStringLiteral("↷ Redo"), side);
    redoB->setAccessibleName(QStringLiteral("Redo"));
    redoB->setEnabled(history.canRedo());
    auto *clear = compactButton(QStringLiteral("Clear all"), side);
    clear->setEnabled(!objects.isEmpty() && loaded());
    QObject::connect(undoB, &QPushButton::clicked, q, [this] { q->undo(); });
    QObject::connect(redoB, &QPushButton::clicked, q, [this] { q->redo(); });
    QObject::connect(clear, &QPushButton::clicked, q, [this] {
        // Removes locked objects too, as one undo step. The stored plan stays until the next save.
        const PlanObjects before = objects;
        objects.clear();
        selected.clear();
        commit(before);
    });
    bottom->addWidget(undoB);
    bottom->addWidget(redoB);
    bottom->addWidget(clear);
    sideLayout->addLayout(bottom);
    const qsizetype n = objects.size();
    auto *count = new QLabel(QStringLiteral("%1%2 · Original image is never modified.")
                                 .arg(n)
                                 .arg(n == 1 ? QStringLiteral(" object") : QStringLiteral(" objects")),
                             side);
    count->setWordWrap(true);
    widgets::setThemedStyle(count, QStringLiteral("QLabel { color: {--text-muted}; font-size: 11px; }"));
    sideLayout->addWidget(count);
    // The new widgets get their themed styles filled in here, as the pass over the whole editor
    // ran when it was opened.
    widgets::restyleThemed(side);
}

void XrayPlanEditorPrivate::showQuestion()
{
    question->adjustSize();
    // Centred by the editor's current size, so a resize calls this again while the question is
    // open.
    question->move((q->width() - question->width()) / 2, (q->height() - question->height()) / 2);
    question->show();
    question->raise();
    // Focus begins on the choice that changes nothing, and Tab then stays among the question's
    // buttons.
    questionKeep->setFocus(Qt::OtherFocusReason);
}

void XrayPlanEditorPrivate::finishClose()
{
    // A hidden editor is already closing, so a second call cannot send the signal twice.
    if (!q->isVisible())
        return;
    // A plan read that is still queued finds another number and leaves the closing editor alone.
    ++generation;
    gestures->cancel();
    q->hide();
    emit q->closed();
    // Deleted later and not here, as this can run inside a handler of one of the editor's own
    // buttons.
    q->deleteLater();
}

// Saves the plan as it stands: the flattened plan picture, then the layer; an empty plan removes both.
QCoro::Task<bool> XrayPlanEditorPrivate::doSave()
{
    if (!loaded()) {
        setStatus(QStringLiteral("Not saved — the saved plan has not loaded"));
        co_return false;
    }
    // The injury view and any running drag end first. A cancelled drag puts its list back, so
    // half-made changes are not saved.
    setHolding(false);
    gestures->cancel();
    saving = true;
    refreshHeader();
    // Says after the wait whether the editor still exists. This state goes with it, so members may
    // be touched only after the test.
    QPointer<XrayPlanEditor> self(q);
    // The user can go on editing while the picture is flattened. Saving from this copy keeps
    // picture, layer and baseline in step, and later edits still count as unsaved.
    const PlanObjects snapshot = objects;
    const bool ghostNow = ghost;
    try {
        if (snapshot.isEmpty()) {
            // The layer goes first, then the hook gets no picture together with the old id, which
            // asks it to remove the plan picture.
            media.deleteImageAnnotation(item.id);
            if (hooks.savePlanPicture)
                hooks.savePlanPicture(item, std::nullopt, planMediaId);
            planMediaId.reset();
        } else {
            // The flattened picture needs the real one beneath it. The handler below turns this
            // into a status text.
            if (!pictureReady)
                throw Error(QStringLiteral("image not ready"));
            // Taken with the full picture and without the injury view, whatever the screen shows.
            PlanScene flat = scene(false);
            flat.objects = snapshot;
            QCoro::Task<QByteArray> flattening = awaitOffThread<QByteArray>([flat] { return flattenPlan(flat); });
            const QByteArray png = co_await flattening;
            if (!self)
                co_return false;
            // The picture goes before the layer because the hook answers with the id that the
            // layer has to store.
            if (hooks.savePlanPicture)
                planMediaId = hooks.savePlanPicture(item, png, planMediaId);
            PlanLayer layer;
            layer.w = pictureReady ? std::optional<double>(size.width()) : std::nullopt;
            layer.h = pictureReady ? std::optional<double>(size.height()) : std::nullopt;
            layer.objects = snapshot;
            layer.planMediaId = planMediaId;
            layer.calib = calib;
            layer.ghost = ghostNow;
            media.saveImageAnnotation(item.id, planLayerJson(layer));
        }
        // The baseline is the saved copy and not the current list, so closing still asks about
        // edits made during the save.
        baseObjects = snapshot;
        baseGhost = ghostNow;
        saving = false;
        if (restored) {
            // Saved as this device's plan again: the kept copy has done its work.
            try {
                // If dropping the kept copy fails, the flag stays set and the next save tries
                // again. The save itself still counts as done.
                media.dropReplacedPlan(item.id);
                replaced.reset();
                restored = false;
            } catch (...) {
                logCaught(QStringLiteral("Could not drop the kept plan of a picture"));
            }
        }
        refreshHeader();
        setStatus(QStringLiteral("Saved"), 1600);
        emit q->saved();
        co_return true;
    } catch (const std::exception &e) {
        // The flattening may also fail after the editor was closed. There is then no status line
        // left to write to.
        if (!self)
            co_return false;
        const QString why = errorText(e, QString());
        saving = false;
        refreshHeader();
        // Long reasons are cut to 80 characters to fit the header.
        setStatus(why.isEmpty() ? QStringLiteral("Save failed") : QStringLiteral("Save failed — %1").arg(why.left(80)));
        // Sent after a failed save as well, so a listener learns that the attempt is over and has
        // to look at the status for the result.
        emit q->saved();
        co_return false;
    }
}

// ---- The editor --------------------------------------------------------------------------------------

XrayPlanEditor::XrayPlanEditor(QWidget *anchor, SettingsMediaActions &media, db::MediaItem item, PlanEditorHooks hooks)
    : QWidget(anchor->window()), d(std::make_unique<XrayPlanEditorPrivate>(this, media, std::move(item), std::move(hooks)))
{
    setObjectName(QStringLiteral("planEditorBackdrop"));
    setAccessibleName(QStringLiteral("X-ray planning editor"));
    // Without this, presses on the backdrop would go on to the window underneath.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    d->build();
    // The overlay is no part of the window's layout, so it follows the window's size through this
    // filter.
    parentWidget()->installEventFilter(this);
    setGeometry(parentWidget()->rect());
    d->panel->setGeometry(rect().adjusted(16, 16, -16, -16));
    QWidget::show();
    raise();
    setFocus(Qt::OtherFocusReason);
    widgets::restyleThemed(this);
    d->buildToolbarStroke();
    d->buildSide();
    // Comes last, as it refreshes the header and cover that the steps above have built.
    d->startLoad();
}

XrayPlanEditor::~XrayPlanEditor()
{
    // The parts go first: their handlers reach the state, which goes after them.
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
    // Needs the canvas: the cancel handlers of a gesture ask it to repaint, so this has to come
    // before the parts are deleted.
    d->gestures->cancel();
    // Left to the QWidget destructor, the children would go only after d was destroyed, because
    // members go before the base class. The list is a copy, as each deletion changes the real one.
    const QList<QWidget *> parts = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *w : parts)
        delete w;
}

XrayPlanEditor::LoadState XrayPlanEditor::loadState() const { return d->load; }
const PlanObjects &XrayPlanEditor::objects() const { return d->objects; }
QString XrayPlanEditor::selectedId() const { return d->selected; }
QString XrayPlanEditor::tool() const { return d->tool; }
QString XrayPlanEditor::status() const { return d->statusText; }
// The fallback of 1000 by 700 until the picture is ready.
QSizeF XrayPlanEditor::pictureSize() const { return d->size; }
bool XrayPlanEditor::pictureReady() const { return d->pictureReady; }
bool XrayPlanEditor::drawingPending() const { return d->drawingAhead; }
bool XrayPlanEditor::closeQuestionShown() const { return d->question->isVisible(); }
QWidget *XrayPlanEditor::canvas() const { return d->canvas; }

void XrayPlanEditor::setTool(const QString &id)
{
    if (d->tool == id)
        return;
    // A gesture and the corners of a cut belong to the tool that began them, so both are dropped.
    // Choosing the same tool again returns above and keeps them.
    d->gestures->cancel();
    d->pendingCut.clear();
    d->tool = id;
    d->buildToolbarStroke();
    d->canvas->setCursor(id == u"pan" ? Qt::OpenHandCursor : id == kSelect ? Qt::ArrowCursor : Qt::CrossCursor);
    d->canvas->update();
}

void XrayPlanEditor::placeImplant(const QString &kind)
{
    if (!d->loaded())
        return;
    // An unknown kind is still placed, with a general length factor. A long side of 3000 then
    // gives a length of 720 and a line weight of about 7.9.
    const auto k = implantKind(kind);
    const double L = d->longSide();
    d->addObject(QJsonObject{{QStringLiteral("id"), d->newId()}, {QStringLiteral("type"), QStringLiteral("implant")},
                             {QStringLiteral("kind"), kind}, {QStringLiteral("color"), d->colour},
                             {QStringLiteral("x"), d->size.width() / 2}, {QStringLiteral("y"), d->size.height() / 2},
                             {QStringLiteral("rot"), 0}, {QStringLiteral("len"), L * (k ? k->factor : 0.24)},
                             {QStringLiteral("w"), std::max(2.0, L / 380)}});
    setTool(kSelect);
}

void XrayPlanEditor::cutOut(const Polygon &traced)
{
    if (!d->loaded())
        return;
    const double w = d->width;
    // Both limits grow with the stroke: at width 10 the helper gets 5 and 1600, the square of four
    // stroke widths. When it returns no polygon nothing is cut and the tool stays, so the user can
    // trace again.
    const auto polygon = makeFragmentPolygon(traced, w * 0.5, (w * 4) * (w * 4));
    if (!polygon)
        return;
    const QJsonObject f = makeFragment(*polygon, nextFragmentNumber(d->objects), d->newId());
    // Adding selects the fragment, and the select tool set next lets it be moved at once.
    d->addObject(f);
    setTool(kSelect);
}

void XrayPlanEditor::selectObject(const QString &id) { d->selectId(id); }

void XrayPlanEditor::undo()
{
    // Refused during a drag, which holds its own copy of the list and would write it back over the
    // undone state when cancelled.
    if (d->gestures->active())
        return;
    if (d->history.undo(d->objects)) {
        // The selected object may not exist in the restored list, so the selection is dropped.
        d->selected.clear();
        d->changed(true);
    }
}

void XrayPlanEditor::redo()
{
    if (d->gestures->active())
        return;
    if (d->history.redo(d->objects)) {
        d->selected.clear();
        d->changed(true);
    }
}

void XrayPlanEditor::save(bool thenClose)
{
    // One save at a time. The buttons are disabled meanwhile, but the close question can ask for a
    // save too.
    if (d->saving)
        return;
    // Captures nothing, so that the values live in the coroutine's frame and not in this
    // short-lived lambda.
    auto run = [](QPointer<XrayPlanEditor> self, XrayPlanEditorPrivate *d, bool thenClose) -> QCoro::Task<> {
        QCoro::Task<bool> saving = d->doSave();
        const bool ok = co_await saving;
        // The editor is tested first, because d may be used only while it exists. A failed save
        // keeps the editor open with its changes.
        if (self && ok && thenClose)
            d->finishClose();
    };
    run(QPointer<XrayPlanEditor>(this), d.get(), thenClose);
}

void XrayPlanEditor::exportCopy()
{
    if (!d->loaded()) {
        d->setStatus(QStringLiteral("Not saved — the saved plan has not loaded"));
        return;
    }
    if (d->saving)
        return;
    auto run = [](QPointer<XrayPlanEditor> self, XrayPlanEditorPrivate *d) -> QCoro::Task<> {
        d->setStatus(QStringLiteral("Exporting…"));
        // The injury view ends on the screen as well, although the exported scene would leave it
        // out anyway.
        d->setHolding(false);
        QString base = displayName(d->item.file_name);
        // Only the last extension goes: "scan.jpg" gives "scan_planned.png" and "a.b.png" gives
        // "a.b_planned.png". A name that begins with its only dot is kept whole.
        if (const qsizetype dot = base.lastIndexOf(u'.'); dot > 0)
            base.truncate(dot);
        const QString name = base + QStringLiteral("_planned.png");
        try {
            if (!d->pictureReady)
                throw Error(QStringLiteral("image not ready"));
            // The scene is copied before the wait, so edits made meanwhile do not get into the
            // exported picture.
            const PlanScene flat = d->scene(false);
            QCoro::Task<QByteArray> flattening = awaitOffThread<QByteArray>([flat] { return flattenPlan(flat); });
            const QByteArray png = co_await flattening;
            if (!self)
                co_return;
            // A plan with objects is saved along with the export. An empty one is not, as saving
            // it would delete the stored layer.
            if (!d->objects.isEmpty()) {
                QCoro::Task<bool> saving = d->doSave();
                co_await saving;
                if (!self)
                    co_return;
            }
            if (d->hooks.exportPlanCopy)
                d->hooks.exportPlanCopy(png, name);
            d->setStatus(QStringLiteral("Exported flattened copy ✓"), 2400);
        } catch (...) {
            logCaught(QStringLiteral("Could not export a plan copy"));
            if (self)
                d->setStatus(QStringLiteral("Export failed"));
        }
        // Sent whether or not the export worked, so it marks the end of the attempt.
        if (self)
            emit self->saved();
    };
    run(QPointer<XrayPlanEditor>(this), d.get());
}

void XrayPlanEditor::requestClose()
{
    // A plan that has not loaded cannot have changes worth asking about, so the editor then closes
    // directly.
    if (d->dirty() && d->loaded())
        d->showQuestion();
    else
        d->finishClose();
}

void XrayPlanEditor::retryLoad()
{
    // The picture is asked for again only when it had failed. The plan is read anew in any case.
    if (d->pictureFailed) {
        d->pictureFailed = false;
        d->source.retry();
    }
    d->startLoad();
}

bool XrayPlanEditor::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // The editor's own keys are never taken by window shortcuts while it is shown.
        auto *k = static_cast<QKeyEvent *>(event);
        if (k->matches(QKeySequence::Undo) || k->matches(QKeySequence::Redo) || k->key() == Qt::Key_Delete ||
            k->key() == Qt::Key_Escape || (k->modifiers() & Qt::ControlModifier && k->key() == Qt::Key_Y)) {
            // Accepting the override makes Qt deliver the key as a normal key press, to the
            // focused field or to the editor, and not to a shortcut of the window.
            event->accept();
            return true;
        }
    }
    // When the window loses focus the release of Space may go elsewhere. Dropping the flag keeps
    // later left drags from panning.
    if (event->type() == QEvent::WindowDeactivate || event->type() == QEvent::Leave)
        d->spaceHeld = false;
    return QWidget::event(event);
}

bool XrayPlanEditor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        // The same 16 pixel margin as at the start: a window of 1200 by 800 gives a panel of 1168
        // by 768.
        setGeometry(parentWidget()->rect());
        d->panel->setGeometry(rect().adjusted(16, 16, -16, -16));
        if (d->question->isVisible())
            d->showQuestion();
    }
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto *key = static_cast<QKeyEvent *>(event);
        auto *button = qobject_cast<QPushButton *>(watched);
        // The close question keeps Tab among its own enabled buttons.
        if (button && button->property("planQuestion").toBool() && event->type() == QEvent::KeyPress &&
            (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
            QList<QPushButton *> buttons;
            for (QPushButton *b : d->question->findChildren<QPushButton *>())
                if (b->isEnabled() && b->isVisible())
                    buttons.push_back(b);
            const qsizetype at = buttons.indexOf(button);
            if (!buttons.isEmpty()) {
                // Steps through the buttons as a ring; adding the size keeps the sum from going
                // negative. With three buttons, Tab from the last gives (2 + 1 + 3) % 3 = 0 and
                // Backtab from the first gives (0 - 1 + 3) % 3 = 2.
                const qsizetype step = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier) ? 1 : -1;
                buttons[(at + step + buttons.size()) % buttons.size()]->setFocus(Qt::TabFocusReason);
            }
            // Swallowed even when no button could take the focus, so Tab does not get out to the
            // editor behind.
            return true;
        }
        // Enter held on "Hold to see injury" holds it as Space does.
        if (button && button->objectName() == u"planHoldInjury" && !key->isAutoRepeat() &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            // Press turns the view on and release turns it off. Auto-repeats are left out above.
            d->setHolding(event->type() == QEvent::KeyPress);
            return true;
        }
    }
    // Escape in a fragment's name field puts the stored name back.
    if (auto *edit = qobject_cast<QLineEdit *>(watched); edit && event->type() == QEvent::KeyPress &&
                                                       static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        // The rebuild hides the field, which then loses focus and would report that editing had
        // finished, storing the half-typed name. Blocking its signals prevents that.
        const QSignalBlocker block(edit);
        d->buildSide();
        // Taken here, or the same Escape would go on to the editor and clear the selection or
        // close it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void XrayPlanEditor::keyPressEvent(QKeyEvent *e)
{
    const bool mod = e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    if (e->key() == Qt::Key_Escape) {
        // Handled before everything else, so it also works with the question open and before the
        // plan has loaded.
        d->escape();
        return;
    }
    if (d->question->isVisible()) {
        // With the question open the editor's other keys are off, so nothing is undone or deleted
        // behind it.
        QWidget::keyPressEvent(e);
        return;
    }
    if (e->key() == Qt::Key_Space) {
        // Buttons, text fields and sliders keep Space for themselves. Elsewhere it turns a left
        // drag into a pan until it is released.
        QWidget *f = QApplication::focusWidget();
        const bool onControl = qobject_cast<QAbstractButton *>(f) || qobject_cast<QLineEdit *>(f) || qobject_cast<QSlider *>(f);
        if (!onControl) {
            d->spaceHeld = true;
            return;
        }
    }
    if (mod && e->key() == Qt::Key_Z) {
        shift ? redo() : undo();
        return;
    }
    if (mod && e->key() == Qt::Key_Y) {
        redo();
        return;
    }
    if (!d->loaded()) {
        QWidget::keyPressEvent(e);
        return;
    }
    // Comes before the delete keys below: while corners are pending, Backspace takes back a corner
    // and must not delete the selected object.
    if (!d->pendingCut.isEmpty()) {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            d->finishPendingCut();
            return;
        }
        if (e->key() == Qt::Key_Backspace) {
            d->pendingCut.removeLast();
            // A single leftover corner is dropped too, so with two corners one Backspace ends the
            // cut.
            if (d->pendingCut.size() <= 1)
                d->pendingCut.clear();
            d->canvas->update();
            return;
        }
    }
    if ((e->key() == Qt::Key_Delete || e->key() == Qt::Key_Backspace) && !mod) {
        // Ignored during a drag, whose handlers still expect the object. The key counts as handled
        // either way.
        if (!d->gestures->active())
            d->deleteSelected();
        return;
    }
    if (e->key() == Qt::Key_0 && !mod) {
        d->view.fit();
        // Also renews the zoom text, which does not follow the view by itself.
        d->refreshHeader();
        d->canvas->update();
        return;
    }
    // Tried last, since it takes plain arrows and brackets and refuses everything else.
    if (d->nudge(e))
        return;
    QWidget::keyPressEvent(e);
}

void XrayPlanEditor::keyReleaseEvent(QKeyEvent *e)
{
    // An auto-repeated release comes while the key is still down and must not end the pan.
    if (e->key() == Qt::Key_Space && !e->isAutoRepeat())
        d->spaceHeld = false;
    // The rotation shown in the panel follows the keys once they are let go.
    static const QList<int> nudges{Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down, Qt::Key_BracketLeft, Qt::Key_BracketRight};
    if (!e->isAutoRepeat() && nudges.contains(e->key()) && !d->selected.isEmpty())
        d->buildSide();
    QWidget::keyReleaseEvent(e);
}

void XrayPlanEditor::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(widgets::themeToken("--scrim-strong")));
}

void XrayPlanEditor::mousePressEvent(QMouseEvent *e)
{
    // A click on the backdrop closes (asking first when there are unsaved changes).
    if (!d->panel->geometry().contains(e->position().toPoint()) && !d->question->isVisible())
        requestClose();
}

XrayPlanEditor *showPlanEditor(QWidget *anchor, SettingsMediaActions &media, db::MediaItem item, PlanEditorHooks hooks)
{
    // Hooks that the caller has set are kept, and just the missing ones come from the nearest
    // gallery above the anchor. With no gallery they stay unset: no plan picture is written and
    // the export button is hidden.
    if (!hooks.savePlanPicture || !hooks.exportPlanCopy) {
        // Opened from a gallery: its own plan picture and export writers.
        for (QWidget *w = anchor; w; w = w->parentWidget())
            if (auto *gallery = qobject_cast<MediaGallery *>(w)) {
                // The gallery can be destroyed while the editor is open, so the hooks hold a
                // guarded pointer and test it on each call.
                QPointer<MediaGallery> g(gallery);
                if (!hooks.savePlanPicture)
                    hooks.savePlanPicture = [g](const db::MediaItem &it, const std::optional<QByteArray> &png,
                                                std::optional<qint64> planId) -> std::optional<qint64> {
                        // Thrown into the running save, which shows it as the reason of the
                        // failure and keeps the changes unsaved.
                        if (!g)
                            throw Error(QStringLiteral("the gallery was closed"));
                        return g->savePlanPicture(it, png, planId);
                    };
                if (!hooks.exportPlanCopy)
                    hooks.exportPlanCopy = [g](const QByteArray &png, const QString &name) {
                        if (!g)
                            throw Error(QStringLiteral("the gallery was closed"));
                        g->exportPlanCopy(png, name);
                    };
                break;
            }
    }
    // The editor is a child of the anchor's window and deletes itself after closing, so a caller
    // that keeps this pointer should guard it.
    return new XrayPlanEditor(anchor, media, std::move(item), std::move(hooks));
}

} // namespace bc::media
