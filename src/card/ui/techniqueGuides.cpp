#include "card/ui/techniqueGuides.h"

#include "core/error.h"
#include "card/ui/cardWidgets.h"

#include "card/guides.h"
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
#include <QPdfDocument>
#include <QPdfView>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::card {

namespace {

QString safeName(QString name)
{
    name = QFileInfo(name).fileName();
    static const QRegularExpression bad(QStringLiteral("[^A-Za-z0-9._ -]"));
    name.replace(bad, QStringLiteral("_"));
    return name.isEmpty() ? QStringLiteral("file") : name;
}

// The full-window preview of the guides: one file at a time, with its download, paged with ‹ › and,
// while a picture or an "other" file is shown, with the arrow keys (the viewers use them).
class GuidePreview : public QObject {
public:
    GuidePreview(widgets::DialogShell *shell, QWidget *window, std::vector<store::Rec<db::MediaItem>> guides, int index,
                 GuideFileOps ops, store::NavigationActions &nav);
    // Shows the current file in place of the one shown before.
    void showCurrent();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildBody();
    QWidget *pictureView(const db::MediaItem &g, QSize area);
    QWidget *pdfView(const db::MediaItem &g, QSize area);
    QWidget *noPreview();
    void page(int step);
    void download();
    bool arrowsPage() const;

    widgets::DialogShell *shell_;
    QPointer<QWidget> window_;
    std::vector<store::Rec<db::MediaItem>> guides_;
    int index_;
    GuideFileOps ops_;
    store::NavigationActions &nav_;
    QLabel *title_ = nullptr;
    QPushButton *download_ = nullptr;
    QPushButton *close_ = nullptr;
    QPushButton *prev_ = nullptr;
    QPushButton *next_ = nullptr;
    QLabel *counter_ = nullptr;
    QWidget *content_ = nullptr;
    QVBoxLayout *contentLayout_ = nullptr;
};

GuidePreview::GuidePreview(widgets::DialogShell *shell, QWidget *window, std::vector<store::Rec<db::MediaItem>> guides,
                           int index, GuideFileOps ops, store::NavigationActions &nav)
    : QObject(shell), shell_(shell), window_(window), guides_(std::move(guides)), index_(index), ops_(std::move(ops)),
      nav_(nav)
{
    shell_->setBody(buildBody());
    shell_->setFooter({});
    connect(prev_, &QPushButton::clicked, this, [this] { page(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { page(1); });
    connect(download_, &QPushButton::clicked, this, [this] { download(); });
    connect(close_, &QPushButton::clicked, shell_, &QObject::deleteLater);
    shell_->setOnEscape([shell = shell_] { shell->deleteLater(); });
    shell_->installEventFilter(this);
}

void GuidePreview::showCurrent()
{
    while (QLayoutItem *item = contentLayout_->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    const db::MediaItem &g = *guides_[index_];
    title_->setText(guideDisplayName(g.file_name));
    counter_->setText(QStringLiteral("%1 of %2").arg(index_ + 1).arg(guides_.size()));
    prev_->setVisible(guides_.size() > 1);
    next_->setVisible(guides_.size() > 1);
    const GuideKind kind = guideKind(g.file_name);
    const QSize area = window_ ? window_->size() : QSize(1200, 800);
    const bool local = QFileInfo::exists(g.file_path);
    if (kind == GuideKind::Picture && local)
        contentLayout_->addWidget(pictureView(g, area));
    else if (kind == GuideKind::Pdf && local)
        contentLayout_->addWidget(pdfView(g, area));
    else
        contentLayout_->addWidget(noPreview());
}

bool GuidePreview::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && arrowsPage()) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Left || key == Qt::Key_Right) {
            page(key == Qt::Key_Left ? -1 : 1);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// The title with Download and ✕, the file, and ‹ "n of m" › under it.
QWidget *GuidePreview::buildBody()
{
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    auto *head = new QHBoxLayout;
    title_ = new QLabel(body);
    download_ = new QPushButton(QStringLiteral("⬇ Download"), body);
    close_ = new QPushButton(QStringLiteral("✕"), body);
    close_->setAccessibleName(QStringLiteral("Close"));
    head->addWidget(title_, 1);
    head->addWidget(download_);
    head->addWidget(close_);
    column->addLayout(head);
    auto *nav = new QHBoxLayout;
    prev_ = new QPushButton(QStringLiteral("‹"), body);
    prev_->setAccessibleName(QStringLiteral("Previous file"));
    prev_->setToolTip(QStringLiteral("Previous file"));
    counter_ = new QLabel(body);
    next_ = new QPushButton(QStringLiteral("›"), body);
    next_->setAccessibleName(QStringLiteral("Next file"));
    next_->setToolTip(QStringLiteral("Next file"));
    nav->addWidget(prev_);
    nav->addStretch();
    nav->addWidget(counter_);
    nav->addStretch();
    nav->addWidget(next_);
    content_ = new QWidget(body);
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(content_, 1);
    column->addLayout(nav);
    return body;
}

QWidget *GuidePreview::pictureView(const db::MediaItem &g, QSize area)
{
    auto *pic = new QLabel(content_);
    pic->setAlignment(Qt::AlignCenter);
    const QSize box(std::min(int(area.width() * 0.92), 900), int(area.height() * 0.92) - 120);
    pic->setPixmap(QPixmap(g.file_path).scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return pic;
}

QWidget *GuidePreview::pdfView(const db::MediaItem &g, QSize area)
{
    auto *doc = new QPdfDocument(content_);
    doc->load(g.file_path);
    auto *view = new QPdfView(content_);
    view->setDocument(doc);
    view->setPageMode(QPdfView::PageMode::MultiPage);
    view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    view->setMinimumSize(int(area.width() * 0.95) - 60, int(area.height() * 0.95) - 160);
    return view;
}

// "Preview not available", with a download in its place.
QWidget *GuidePreview::noPreview()
{
    auto *none = new QWidget(content_);
    auto *v = new QVBoxLayout(none);
    auto *text = new QLabel(QStringLiteral("Preview not available"), none);
    text->setAlignment(Qt::AlignCenter);
    auto *open = new QPushButton(QStringLiteral("⬇ Download to Open"), none);
    QObject::connect(open, &QPushButton::clicked, none, [this] { download(); });
    v->addStretch();
    v->addWidget(text);
    v->addWidget(open, 0, Qt::AlignCenter);
    v->addStretch();
    return none;
}

void GuidePreview::page(int step)
{
    index_ = (index_ + step + int(guides_.size())) % int(guides_.size());
    showCurrent();
}

// Saves a copy where the user chooses; a file not on this device opens from its address instead. A
// dialog or copy that fails is told to the user; the preview stays open.
void GuidePreview::download()
{
    const db::MediaItem &g = *guides_[index_];
    try {
        if (!QFileInfo::exists(g.file_path)) {
            store::openExternalLink(g.storage_path.value_or(g.file_path));
            return;
        }
        const QString to = ops_.saveAs ? ops_.saveAs(guideDisplayName(g.file_name)) : QString();
        if (to.isEmpty() || !ops_.copy)
            return;
        ops_.copy(g.file_path, to);
    } catch (...) {
        const QString text = bc::errorText(std::current_exception());
        qWarning() << "[BrambleMedia] technique guide download failed:" << text;
        nav_.setUploadNotice(QStringLiteral("\"%1\" could not be saved: %2").arg(guideDisplayName(g.file_name), text));
    }
}

bool GuidePreview::arrowsPage() const
{
    const GuideKind k = guideKind(guides_[index_]->file_name);
    return k == GuideKind::Picture || k == GuideKind::Other;
}

} // namespace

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
        return picked.value(0);
    };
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
                                 QWidget *parent)
    : QWidget(parent), store_(store), media_(media), nav_(nav), ops_(hostGuideFileOps())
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
            if (media != shown_)
                refresh();
        },
        false);
    refresh();
}

void TechniqueGuides::refresh()
{
    const auto held = store_.snapshot();
    shown_ = held->media;
    while (QLayoutItem *item = listLayout_->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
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
        const bool linked = (kind == GuideKind::Pdf || kind == GuideKind::Word) && QFileInfo::exists(g.file_path);
        if (linked) {
            auto *link = new QPushButton(widgets::literalText(name), row);
            link->setFlat(true);
            link->setToolTip(QStringLiteral("Click to preview and annotate"));
            connect(link, &QPushButton::clicked, this, [this, i] { openPreview(i); });
            line->addWidget(link);
        } else {
            auto *label = new QLabel(name, row);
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
    if (running_)
        return;
    running_ = true;
    upload_->setText(QStringLiteral("…"));
    upload_->setEnabled(false);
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
        const QString staged = ops_.stage(path, name);
        media::CardMediaInput input;
        input.filePath = staged;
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

void TechniqueGuides::openPreview(int start)
{
    const auto guides = techniqueGuidesOf(store_.get());
    if (guides.empty() || !window())
        return;
    auto *shell = new widgets::DialogShell(window(), {QStringLiteral("guidePreviewTitle"), QString(), {}, {}, 4000});
    auto *preview = new GuidePreview(shell, window(), guides, std::clamp(start, 0, int(guides.size()) - 1), ops_, nav_);
    preview->showCurrent();
    shell->show();
}

} // namespace bc::card
