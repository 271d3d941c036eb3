/*
 * Shows the technique guides of the selected procedure, lets the user add one, remove one or open
 * them in a preview. The rows are built from the store: an upload or removal goes to the media
 * actions, and when the store's media list changes the whole list is rebuilt. Dialogs and copies
 * during an upload go through a replaceable set of functions that by default ask the host. Rows
 * and preview share one filter, which is why a row's position can serve as the preview's start
 * position.
 */
#include "card/ui/techniqueGuides.h"

#include "core/error.h"
#include "card/ui/cardWidgets.h"

#include "card/guides.h"
#include "card/ui/documentPreview.h"
#include "core/log.h"
#include "media/mediaExport.h"
#include "core/host.h"
#include "core/idStamp.h"
#include "core/theme.h"
#include "widgets/dialogShell.h"
#include "store/dialogs.h"
#include "media/settingsMediaActions.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/literalText.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::card {

namespace {

// Reduces a name to its last path part, then turns each character outside ASCII letters, digits,
// dot, underscore, space and hyphen into an underscore. For example "plans/Knee (v2).pdf" becomes
// "Knee _v2_.pdf". A path ending in a slash has no last part and gives "file".
QString safeName(QString name)
{
    name = QFileInfo(name).fileName();
    static const QRegularExpression bad(QStringLiteral("[^A-Za-z0-9._ -]"));
    name.replace(bad, QStringLiteral("_"));
    return name.isEmpty() ? QStringLiteral("file") : name;
}

} // namespace

// Each function looks up the host when it is called, not when the set is built. Without a host,
// pick and saveAs answer an empty string, which callers treat as cancelled.
GuideFileOps hostGuideFileOps()
{
    GuideFileOps ops;
    ops.pick = [] {
        Host *host = Host::instance();
        if (!host)
            return QString();
        const QStringList picked = host->openFiles(
            QStringLiteral("Upload Technique Guide"),
            {{QStringLiteral("Technique Guides"),
              {QStringLiteral("pdf"), QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("png"),
               QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("webp")}}},
            false);
        // value(0) gives an empty string for an empty list, so a cancelled dialog needs no
        // separate check.
        return picked.value(0);
    };
    // No value means the size is unknown, which differs from zero: upload() then goes on without
    // the limit check.
    ops.size = [](const QString &path) -> std::optional<qint64> {
        const QFileInfo info(path);
        if (!info.exists()) {
            qWarning() << "[BrambleUpload] could not read file size, allowing upload:" << path;
            return std::nullopt;
        }
        return info.size();
    };
    ops.stage = [](const QString &path, const QString &name) {
        Host *host = Host::instance();
        const QString root = host ? host->appDataDir() : QString();
        const QString dir = QDir(root).filePath(QStringLiteral("bramblecrest_media"));
        if (host)
            host->makeDir(dir);
        // The stamp goes in front, so the name keeps its extension at the end: stamp 17 and "Knee
        // plan.pdf" give "17_Knee plan.pdf".
        const QString dest = QDir(dir).filePath(QStringLiteral("%1_%2").arg(bc::nextIdStamp()).arg(safeName(name)));
        if (host)
            host->copyFile(path, dest);
        return dest;
    };
    ops.saveAs = [](const QString &suggested) {
        Host *host = Host::instance();
        return host ? host->saveFile(QStringLiteral("Save"), suggested, {}) : QString();
    };
    ops.copy = [](const QString &from, const QString &to) {
        if (Host *host = Host::instance())
            host->copyFile(from, to);
    };
    return ops;
}

// Keeps the order of the media list, on which row positions and preview positions both rely. A
// missing id counts as empty on both sides, so with no procedure selected the result is the guides
// that belong to none.
std::vector<store::Rec<db::MediaItem>> techniqueGuidesOf(const store::StoreState &s)
{
    std::vector<store::Rec<db::MediaItem>> out;
    const QString procId = s.selectedProcId.value_or(QString());
    for (const auto &m : *s.media)
        if (m->context == QStringLiteral("technique_guide") && m->procedure_id.value_or(QString()) == procId)
            out.push_back(m);
    return out;
}

TechniqueGuides::TechniqueGuides(store::Store &store, media::SettingsMediaActions &media, store::NavigationActions &nav,
                                 std::shared_ptr<media::DocumentAnnotationActions> annotations, QWidget *parent)
    : QWidget(parent), store_(store), media_(media), nav_(nav), annotations_(std::move(annotations)), ops_(hostGuideFileOps())
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 0);
    upload_ = new QPushButton(QStringLiteral("Upload Technique Guide"), this);
    column->addWidget(upload_, 0, Qt::AlignLeft);
    list_ = new QWidget(this);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(list_);
    connect(upload_, &QPushButton::clicked, this, &TechniqueGuides::upload);
    store::bindSelector(
        this, store_, [](const store::StoreState &s) { return s.media; },
        [this](const store::List<db::MediaItem> &media) {
            // refresh() records the list it drew in shown_, so a notification carrying that same
            // list does not rebuild the rows.
            if (media != shown_)
                refresh();
        },
        false);
    refresh();
}

void TechniqueGuides::refresh()
{
    // One snapshot serves the whole rebuild, so shown_ and the rows describe the same state.
    const auto held = store_.snapshot();
    shown_ = held->media;
    while (QLayoutItem *item = listLayout_->takeAt(0)) {
        // A rebuild can follow from a click on a row's own Remove button, so the row is deleted
        // later, once that click has been handled.
        if (QWidget *w = item->widget())
            w->deleteLater();
        // takeAt() hands over the layout item, and deleting it does not delete the widget it held.
        delete item;
    }
    const auto guides = techniqueGuidesOf(*held);
    list_->setVisible(!guides.empty());
    if (guides.empty())
        return;
    auto *title = new QLabel(QStringLiteral("Technique Guides"), list_);
    title->setStyleSheet(QStringLiteral("font-weight: 600;"));
    listLayout_->addWidget(title);
    for (int i = 0; i < int(guides.size()); ++i) {
        const db::MediaItem &g = *guides[i];
        auto *row = new QWidget(list_);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        const GuideKind kind = guideKind(g.file_name);
        auto *icon = new QLabel(kind == GuideKind::Pdf ? QStringLiteral("PDF") : kind == GuideKind::Word ? QStringLiteral("DOC") : QStringLiteral("FILE"), row);
        icon->setStyleSheet(QStringLiteral("font-size: 10px; font-weight: 700; color: %1;").arg(tok("--accent")));
        line->addWidget(icon);
        const QString name = guideDisplayName(g.file_name);
        // Only a PDF or Word guide whose local copy exists gets a clickable name. An image, or a
        // PDF without its local file, gets a plain label but keeps its Preview button.
        const bool linked = (kind == GuideKind::Pdf || kind == GuideKind::Word) && QFileInfo::exists(g.file_path);
        if (linked) {
            auto *link = new QPushButton(widgets::literalText(name), row);
            link->setFlat(true);
            link->setToolTip(QStringLiteral("Click to preview and annotate"));
            connect(link, &QPushButton::clicked, this, [this, i] { openPreview(i); });
            line->addWidget(link);
        } else {
            auto *label = new QLabel(name, row);
            // By default a label may render text that looks like HTML, and a file name must appear
            // as typed.
            label->setTextFormat(Qt::PlainText);
            line->addWidget(label);
        }
        line->addStretch();
        auto *preview = new QToolButton(row);
        preview->setText(QStringLiteral("↗ Preview"));
        preview->setToolTip(QStringLiteral("Preview"));
        auto *remove = new QToolButton(row);
        remove->setText(QStringLiteral("×"));
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setAccessibleName(QStringLiteral("Remove ") + name);
        line->addWidget(preview);
        line->addWidget(remove);
        connect(preview, &QToolButton::clicked, this, [this, i] { openPreview(i); });
        // The handler outlives this loop, so it holds copies of the id and name, not the reference
        // g. The id also stays right if positions shift while the question is open.
        const qint64 id = g.id;
        connect(remove, &QToolButton::clicked, this, [this, id, name] {
            if (store::confirmDialog(QStringLiteral("Delete \"%1\"?").arg(name)))
                media_.tryDeleteMedia(id);
        });
        listLayout_->addWidget(row);
    }
}

void TechniqueGuides::upload()
{
    // Disabling the button stops clicks only. This flag also stops a direct call while an upload
    // is still in progress, for instance with its dialog open.
    if (running_)
        return;
    running_ = true;
    upload_->setText(QStringLiteral("…"));
    upload_->setEnabled(false);
    // Runs on every way out: cancelled, refused, added or failed. A new early return must call it
    // too, or the button stays disabled.
    const auto done = [this] {
        running_ = false;
        upload_->setText(QStringLiteral("Upload Technique Guide"));
        upload_->setEnabled(true);
    };
    // The picker, the size check and the copy can each fail: the user is told, and the button comes back.
    try {
        const QString path = ops_.pick ? ops_.pick() : QString();
        if (path.isEmpty())
            return done();
        const QString name = QFileInfo(path).fileName();
        if (const std::optional<qint64> size = ops_.size ? ops_.size(path) : std::nullopt) {
            if (const auto refusal = singleFileLimitError(*size, name)) {
                // Refused before anything is copied.
                store::messageDialog(*refusal, QStringLiteral("File too large"));
                return done();
            }
        }
        // Unlike pick and size, stage is called without a check, so it must be set. An empty one
        // throws, and the handler below reports it.
        const QString staged = ops_.stage(path, name);
        media::CardMediaInput input;
        input.filePath = staged;
        // The recorded name is that of the copy, stamp included; rows and the save dialog pass it
        // through guideDisplayName().
        input.fileName = QFileInfo(staged).fileName();
        input.context = QStringLiteral("technique_guide");
        media_.tryAddMedia(input);
    } catch (...) {
        const QString text = bc::errorText(std::current_exception());
        qWarning() << "[BrambleMedia] technique guide upload failed:" << text;
        nav_.setUploadNotice(QStringLiteral("That file could not be added: ") + text);
    }
    done();
}

// start is a position in techniqueGuidesOf(), which is read afresh here and matches the rows as
// long as they show the current media list.
void TechniqueGuides::openPreview(int start)
{
    const auto guides = techniqueGuidesOf(store_.get());
    if (guides.empty() || !window())
        return;
    QList<db::MediaItem> files;
    for (const auto &g : guides)
        files << *g;
    DocumentPreviewOps ops;
    // The callbacks hold pointers to the actions and a copy of ops_ instead of this widget,
    // because the preview opens on the window and may outlast the tab. The actions themselves must
    // outlive the preview.
    media::SettingsMediaActions *media = &media_;
    const std::function<void(const QString &)> notify = [nav = &nav_](const QString &text) { nav->setUploadNotice(text); };
    ops.bytes = [media](db::MediaItem item) { return media->fileBytes(std::move(item)); };
    ops.download = [fileOps = ops_, notify](const db::MediaItem &g) {
        // A guide on this device is copied; one only in the cloud is fetched through a signed address.
        if (QFileInfo::exists(g.file_path)) {
            const QString to = fileOps.saveAs ? fileOps.saveAs(guideDisplayName(g.file_name)) : QString();
            if (!to.isEmpty() && fileOps.copy)
                fileOps.copy(g.file_path, to);
            // Leaves even when the save dialog was cancelled, so a guide with a local copy is not
            // fetched as well.
            return;
        }
        media::saveMediaToDiskTold(g, "BrambleMedia", notify);
    };
    ops.notify = notify;
    ops.annotations = annotations_;
    DocumentPreview::open(window(), files, start, std::move(ops));
}

} // namespace bc::card
