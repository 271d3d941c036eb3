/*
 * Shows and edits the videos of one procedure or custom section: recommended videos (procedures),
 * uploaded files and links. The widget frame is built once; after that reload() reads the target's
 * stored content into shared state and redraws the upload and link rows from it. Adding or
 * removing a file or link goes through the library or media service first and then reloads, so the
 * rows follow the store and not the click. Recommendations arrive separately from a worker thread
 * when the procedure's name becomes known or changes. File picking and address lookup are
 * coroutines that check that the page still exists before touching its state.
 */
#include "evidence/ui/videoLibraryPage.h"

#include "evidence/ui/referenceCard.h"
#include "card/ui/cardWidgets.h"
#include "core/error.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "evidence/ui/evidenceBadges.h"
#include "evidence/ui/recommendedRow.h"
#include "evidence/ui/videoPlayer.h"
#include "evidence/videoActions.h"
#include "media/mediaStorage.h"
#include "media/settingsMediaActions.h"
#include "media/ui/dropZone.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace bc::evidence {

namespace {

// The {--name} placeholders are not Qt style sheet syntax, so this text has to go through
// widgets::setThemedStyle and not plain setStyleSheet. Selectors match the object names set in
// this file and by the shared row makers; renaming an object without its selector silently loses
// the styling. badgeSheet() is appended because badges take their look from an ancestor's sheet.
QString videoPageSheet()
{
    return QStringLiteral(
               "QWidget#videoLibraryPage, QScrollArea#libraryPageScroll, QWidget#libraryPageBody { background: {--bg-page}; }"
               "QLabel#libraryCrumb { color: {--text-primary}; font-size: 16px; font-weight: 600; }"
               "QPushButton#libraryBarButton { background: transparent; border: 1px solid {--border}; border-radius: 6px;"
               " color: {--text-secondary}; padding: 4px 10px; }"
               "QPushButton#libraryBarButton:hover { background: {--bg-hover}; }"
               "QFrame#videoSection { border: 1px solid {--border}; border-radius: 8px; background: {--bg-white}; }"
               "QFrame#videoSection QLabel { background: transparent; border: none; }"
               "QLabel#videoHeading { color: {--text-primary}; font-size: 15px; font-weight: 600; }"
               "QLabel#videoHint, QLabel#videoMeta, QLabel#videoEmpty, QLabel#videoUrl { color: {--text-muted}; font-size: 12px; }"
               "QLabel#videoRank { color: {--text-muted}; min-width: 18px; }"
               "QFrame#videoRow { border: 1px solid {--border-light}; border-radius: 6px; background: {--bg-white}; }"
               "QPushButton#recommendedRow { border: 1px solid {--border-light}; border-radius: 6px; background: {--bg-white}; text-align: left; }"
               "QPushButton#recommendedRow:hover { background: {--bg-hover}; }"
               "QLabel#videoProblem { color: {--danger-text}; font-size: 12px; }"
               "QLabel#recommendedTitle, QLabel#uploadName { color: {--text-primary}; font-weight: 600; }") +
           badgeSheet();
}

QLabel *videoLabel(const QString &text, const char *name, QWidget *parent, bool wrap = true)
{
    return textLabel(text, name, parent, wrap);
}

// The accessible name is separate from the text because symbols such as "×" or "↗" say nothing
// when read aloud; callers put the video's name in it. An empty tip leaves the button without a
// tooltip.
QPushButton *videoButton(const QString &text, const QString &accessibleName, const QString &tip, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setAccessibleName(accessibleName);
    if (!tip.isEmpty())
        b->setToolTip(tip);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Returns the bordered frame and hands its column layout back through body, which must not be
// null. The heading is already the column's first item, so callers append below it and keep
// changing rows in an inner widget of their own.
QFrame *videoSection(const QString &heading, QWidget *parent, QVBoxLayout **body)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("videoSection"));
    frame->setAccessibleName(heading);
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(8);
    column->addWidget(videoLabel(heading, "videoHeading", frame));
    *body = column;
    return frame;
}

// Empties a layout completely, deleting each direct widget, so anything that must survive has to
// be taken out beforehand (showUploads does this with the player). Widgets are hidden at once,
// since deleteLater would leave them visible until the event loop runs, and deleteLater keeps a
// button alive while its own signal is still being handled.
void clearVideoRows(QVBoxLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

} // namespace

// State and widgets behind the page, owned by it through a unique_ptr. Lambdas capture this object
// raw, so they use the page as connection context or test a QPointer to it before running.
class VideoLibraryPagePrivate {
public:
    VideoLibraryPagePrivate(VideoLibraryPage *q, LibraryGroups g, LibraryTarget target) : q(q), g(std::move(g)), target(std::move(target)) {}

    VideoLibraryPage *q;
    LibraryGroups g;
    LibraryTarget target;
    // Result of the last readPage. The rows are drawn from it, and the index given to removeLink
    // counts positions in its entries.
    LibraryPageContent content;
    std::vector<RecommendedVideo> recommended;
    bool expanded = false;
    // Procedure name the latest recommendation fetch was started for; it stops unrelated store
    // changes from starting the same fetch again.
    QString recommendedFor;

    QPushButton *back = nullptr, *upload = nullptr, *add = nullptr;
    QLabel *title = nullptr, *linkProblem = nullptr, *uploadsEmpty = nullptr, *linksEmpty = nullptr;
    // Stays null, like recommendedRows, when the target is a custom section.
    QFrame *recommendedFrame = nullptr;
    QVBoxLayout *recommendedRows = nullptr, *uploadRows = nullptr, *linkRows = nullptr;
    QLineEdit *linkUrl = nullptr, *linkTitle = nullptr;
    media::DropZone *dropZone = nullptr;
    media::DropOverlay *overlay = nullptr;
    // A QPointer, so it turns null by itself if the player is destroyed along with its parent
    // widget.
    QPointer<VideoPlayer> player;
    // Media id the player was opened for; 0 while nothing is open.
    qint64 playingId = 0;
    // Raised by each closePlayer(), so an address lookup begun for an earlier player can tell that
    // its answer is out of date.
    int playGeneration = 0;
    // True while the file picker is open; it blocks a second picker and dropped files.
    bool uploading = false;
    // Texts of the rows as last drawn, in row order, refilled with each redraw and returned by the
    // page's accessors.
    QStringList uploadNames, uploadMeta, linkNames, recommendedTitles;

    bool isSection() const { return target.isSection(); }
    // Looks the name up in a fresh store snapshot on each call, so a rename is picked up. Returns
    // an empty string when the id is not in the store.
    QString name() const
    {
        const auto held = g.store.snapshot();
        if (isSection()) {
            const auto s = shell::findById(held->customSections, target.sectionId);
            return s ? s->name : QString();
        }
        const auto p = shell::findById(held->procedures, target.procedureId);
        return p ? p->name : QString();
    }
    void build();
    void showRecommended();
    void startRecommended();
    void showUploads();
    void showLinks();
    void closePlayer();
    void setUploading(bool on);
    void addStaged(const media::StagedFile &staged);
    void pickAndUpload();
    void openLink(const QString &url);
    void notice(const QString &text) { g.nav.setUploadNotice(text); }
};

// Creates the fixed widgets and their connections, once, from the constructor. Rows are not made
// here; the show functions fill uploadRows, linkRows and recommendedRows later, so those layouts
// must exist before the first reload().
void VideoLibraryPagePrivate::build()
{
    auto *outer = new QVBoxLayout(q);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(q);
    scroll->setObjectName(QStringLiteral("libraryPageScroll"));
    // Lets the body follow the viewport's width; otherwise it would keep its own size and the
    // wrapped labels would not reflow with the window.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("libraryPageBody"));
    scroll->setWidget(body);
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(28, 18, 28, 24);
    col->setSpacing(14);

    auto *bar = new QHBoxLayout;
    back = shell::flatButton(QStringLiteral("← All Library"), body, QStringLiteral("libraryBarButton"));
    title = videoLabel(QString(), "libraryCrumb", body, false);
    upload = shell::flatButton(QStringLiteral("+ Upload Video"), body, QStringLiteral("libraryBarButton"));
    bar->addWidget(back);
    bar->addSpacing(8);
    bar->addWidget(title, 1);
    bar->addWidget(videoLabel(QStringLiteral("MP4, MOV, AVI, MKV"), "videoHint", body, false));
    bar->addWidget(upload);
    col->addLayout(bar);
    // Going back just clears the navigation selection that matches the target's kind.
    QObject::connect(back, &QPushButton::clicked, q, [this] {
        if (isSection())
            g.nav.setSelectedVideoCustomSection(std::nullopt);
        else
            g.nav.setSelectedVideoProc(std::nullopt);
    });
    QObject::connect(upload, &QPushButton::clicked, q, [this] { pickAndUpload(); });

    if (!isSection()) {
        QVBoxLayout *rb = nullptr;
        recommendedFrame = videoSection(QStringLiteral("Recommended Videos"), body, &rb);
        // The rows get a widget of their own so that clearVideoRows can empty their layout without
        // deleting the section heading. The upload and link sections are laid out the same way.
        auto *rows = new QWidget(recommendedFrame);
        recommendedRows = new QVBoxLayout(rows);
        recommendedRows->setContentsMargins(0, 0, 0, 0);
        recommendedRows->setSpacing(6);
        rb->addWidget(rows);
        // Hidden until showRecommended() has something to list, so a procedure without
        // recommendations shows no empty frame.
        recommendedFrame->hide();
        col->addWidget(recommendedFrame);
    }

    QVBoxLayout *ub = nullptr;
    auto *uploads = videoSection(QStringLiteral("Uploaded Videos"), body, &ub);
    auto *urows = new QWidget(uploads);
    uploadRows = new QVBoxLayout(urows);
    uploadRows->setContentsMargins(0, 0, 0, 0);
    uploadRows->setSpacing(6);
    ub->addWidget(urows);
    uploadsEmpty = videoLabel(QStringLiteral("No video files uploaded yet."), "videoEmpty", uploads);
    ub->addWidget(uploadsEmpty);
    col->addWidget(uploads);

    QVBoxLayout *lb = nullptr;
    auto *links = videoSection(QStringLiteral("Video Links"), body, &lb);
    auto *form = new QHBoxLayout;
    linkUrl = new QLineEdit(links);
    linkUrl->setPlaceholderText(QStringLiteral("https://www.youtube.com/watch?v=..."));
    linkUrl->setAccessibleName(QStringLiteral("Video URL"));
    linkTitle = new QLineEdit(links);
    linkTitle->setPlaceholderText(QStringLiteral("Title (optional)"));
    linkTitle->setAccessibleName(QStringLiteral("Video title"));
    add = videoButton(QStringLiteral("Add"), QStringLiteral("Add video link"), {}, links);
    form->addWidget(linkUrl, 3);
    form->addWidget(linkTitle, 2);
    form->addWidget(add);
    lb->addLayout(form);
    linkProblem = videoLabel(QString(), "videoProblem", links);
    linkProblem->setAccessibleName(QStringLiteral("Video link problem"));
    linkProblem->hide();
    lb->addWidget(linkProblem);
    auto *lrows = new QWidget(links);
    linkRows = new QVBoxLayout(lrows);
    linkRows->setContentsMargins(0, 0, 0, 0);
    linkRows->setSpacing(6);
    lb->addWidget(lrows);
    linksEmpty = videoLabel(QStringLiteral("No video links added yet."), "videoEmpty", links);
    lb->addWidget(linksEmpty);
    col->addWidget(links);
    // Takes up the spare height, which keeps the sections at the top of a tall window.
    col->addStretch(1);
    // textEdited fires for the user's typing but not for clear() or setText(), so an old problem
    // message disappears as soon as the address is being corrected.
    QObject::connect(linkUrl, &QLineEdit::textEdited, q, [this] { linkProblem->hide(); });
    QObject::connect(linkUrl, &QLineEdit::returnPressed, q, [this] { q->addLink(); });
    QObject::connect(linkTitle, &QLineEdit::returnPressed, q, [this] { q->addLink(); });
    QObject::connect(add, &QPushButton::clicked, q, [this] { q->addLink(); });

    overlay = new media::DropOverlay(q, QStringLiteral("Drop a video here"));
    media::DropZoneOptions options;
    options.accept = media::VIDEO_EXTENSIONS;
    options.multiple = true;
    // Dropped files take the addFiles path, which stages their bytes; the upload button goes
    // through pickAndUpload and a local path. Both end in addStaged.
    options.onFiles = [this](QList<media::DroppedFile> files) { q->addFiles(files); };
    options.onReject = [this](const QString &text) { notice(text + QStringLiteral(" This area accepts video files.")); };
    options.onOverChanged = [this](bool over) { overlay->setShown(over); };
    dropZone = new media::DropZone(q, std::move(options));
}

// ---- Recommended ---------------------------------------------------------------------------------

void VideoLibraryPagePrivate::startRecommended()
{
    // Runs on each change seen by the store selector, so most of the work is deciding not to
    // fetch: sections have no recommendations, the hook may be unset, the name may not be loaded
    // yet, and an unchanged name was already asked for. Renaming "A" to "B" starts a new fetch;
    // editing a surgeon does not.
    const QString procName = name();
    if (isSection() || !g.hooks.recommended || procName.isEmpty() || procName == recommendedFor)
        return;
    // Set before the fetch and not on success, so store changes during the run do not start it
    // twice. A failed fetch is therefore not repeated for the same name while this page lives.
    recommendedFor = procName;
    auto *watcher = new QFutureWatcher<std::vector<RecommendedVideo>>(q);
    // Connected before setFuture below, so a fetch that ends very quickly cannot finish unnoticed.
    // The slot runs on the page's thread, where widgets may be touched.
    QObject::connect(watcher, &QFutureWatcherBase::finished, q, [this, watcher] {
        watcher->deleteLater();
        try {
            // result() rethrows what the worker threw, which is why it sits in the try. A failure
            // leaves an empty list, and that hides the section.
            recommended = watcher->result();
        } catch (...) {
            bc::logCaught(QStringLiteral("[Videos] reading the recommended videos"));
            recommended.clear();
        }
        showRecommended();
        emit q->recommendedArrived();
    });
    // The hook runs on a thread-pool thread, so it must not touch widgets. It and the name are
    // captured by value because the page may be gone before the call returns.
    watcher->setFuture(QtConcurrent::run([source = g.hooks.recommended, procName] { return source(procName); }));
}

void VideoLibraryPagePrivate::showRecommended()
{
    // Custom sections have no recommended frame to fill.
    if (!recommendedFrame)
        return;
    const RecommendedView view = recommendedView(recommended, QString(), expanded);
    clearVideoRows(recommendedRows);
    recommendedTitles.clear();
    recommendedFrame->setVisible(!view.empty());
    QWidget *host = recommendedRows->parentWidget();
    // Adds one headed group and skips an empty one, heading included. Ranks restart at 1 in each
    // group, while recommendedTitles runs on through both.
    auto addGroup = [&](const QString &heading, const QList<RecommendedVideo> &rows) {
        if (rows.isEmpty())
            return;
        recommendedRows->addWidget(videoLabel(heading, "videoHint", host));
        for (int i = 0; i < rows.size(); ++i) {
            recommendedRows->addWidget(makeRecommendedRow(i + 1, rows[i], host, [this](const QString &url) { openLink(url); }));
            recommendedTitles << rows[i].title;
        }
    };
    addGroup(QStringLiteral("Surgical technique"), view.technique);
    // With moreTechnique at 4 the collapsed list offers "Show 4 more"; at 0 there is no button.
    // The toggle sits between the two groups because it acts on the technique rows.
    if (view.moreTechnique > 0) {
        auto *toggle = videoButton(expanded ? QStringLiteral("Show fewer") : QStringLiteral("Show %1 more").arg(view.moreTechnique), QString(), {}, host);
        toggle->setAccessibleName(toggle->text());
        toggle->setFlat(true);
        recommendedRows->addWidget(toggle, 0, Qt::AlignLeft);
        QObject::connect(toggle, &QPushButton::clicked, q, [this] {
            expanded = !expanded;
            // Deferred to the next event loop turn because the redraw removes the very button
            // whose click is being handled.
            QTimer::singleShot(0, q, [this] { showRecommended(); });
        });
    }
    addGroup(QStringLiteral("Top talks"), view.talks);
}

// ---- Uploads -------------------------------------------------------------------------------------

void VideoLibraryPagePrivate::showUploads()
{
    // The open player sits among the rows, and clearVideoRows would delete it with them. Taking it
    // out of the layout leaves it a child of the same host, so a reload does not interrupt
    // playback.
    if (player)
        uploadRows->removeWidget(player);
    // The player is kept as long as its file is still listed. If the file has gone, or no player
    // is open, closePlayer() resets the playing state before the rows are drawn.
    const bool keep = player && std::any_of(content.files.begin(), content.files.end(), [this](const db::MediaItem &m) { return m.id == playingId; });
    if (!keep)
        closePlayer();
    clearVideoRows(uploadRows);
    uploadNames.clear();
    uploadMeta.clear();
    // Surgeon names by id, gathered once per redraw instead of searching the surgeons for each
    // file.
    QHash<QString, QString> names;
    for (const auto &s : *g.store.get().surgeons)
        names.insert(s->id, s->name);
    QWidget *host = uploadRows->parentWidget();
    for (const db::MediaItem &m : std::as_const(content.files)) {
        auto *row = new QFrame(host);
        row->setObjectName(QStringLiteral("videoRow"));
        row->setAccessibleName(m.file_name);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 8, 10, 8);
        line->addWidget(glyphLabel(QStringLiteral("🎬"), "videoRank", row), 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(videoLabel(m.file_name, "uploadName", row));
        // Section rows show the date alone; procedure rows also name the uploader.
        const QString meta = isSection() ? usShortDate(m.created_at)
                                         : QStringLiteral("Uploaded by %1 · %2").arg(uploaderName(names, m.surgeon_id), usShortDate(m.created_at));
        texts->addWidget(videoLabel(meta, "videoMeta", row));
        line->addLayout(texts, 1);
        const bool playing = player && playingId == m.id;
        auto *play = videoButton(playing ? QStringLiteral("■ Close") : QStringLiteral("▶ Play"),
                            (playing ? QStringLiteral("Close ") : QStringLiteral("Play ")) + m.file_name, {}, row);
        auto *remove = videoButton(QStringLiteral("×"), QStringLiteral("Remove ") + m.file_name, QStringLiteral("Remove"), row);
        line->addWidget(play, 0, Qt::AlignVCenter);
        line->addWidget(remove, 0, Qt::AlignVCenter);
        // Copied because m refers into content.files, which a reload replaces while the button's
        // lambdas live on.
        const qint64 id = m.id;
        // Both actions redraw the rows, including the clicked button, so they wait until the click
        // has been fully delivered.
        QObject::connect(play, &QPushButton::clicked, q, [this, id] { QTimer::singleShot(0, q, [this, id] { q->playUpload(id); }); });
        QObject::connect(remove, &QPushButton::clicked, q, [this, id] { QTimer::singleShot(0, q, [this, id] { q->removeUpload(id); }); });
        uploadRows->addWidget(row);
        // Puts the surviving or newly made player back directly under the row of its file.
        if (playing)
            uploadRows->addWidget(player);
        uploadNames << m.file_name;
        uploadMeta << meta;
    }
    uploadsEmpty->setVisible(content.files.isEmpty());
}

// Safe to call with no player open; the generation still rises, so a pending address lookup is
// dropped. The pointer and id are reset at once, without waiting for deleteLater, so the next
// redraw already treats the player as closed.
void VideoLibraryPagePrivate::closePlayer()
{
    ++playGeneration;
    if (player) {
        player->hide();
        player->deleteLater();
    }
    player = nullptr;
    playingId = 0;
}

// Keeps the flag, the button and the drop zone in step, so neither way of adding a file is open
// while the picker is up.
void VideoLibraryPagePrivate::setUploading(bool on)
{
    uploading = on;
    upload->setText(on ? QStringLiteral("Uploading…") : QStringLiteral("+ Upload Video"));
    upload->setEnabled(!on);
    dropZone->setDisabled(on);
}

// Records one staged file under the target. The page reloads after a failure too, so the rows show
// what is really stored.
void VideoLibraryPagePrivate::addStaged(const media::StagedFile &staged)
{
    try {
        g.library.addFile(target, staged);
    } catch (...) {
        notice(QStringLiteral("That video could not be added: ") + bc::errorText(std::current_exception()));
    }
    q->reload();
}

void VideoLibraryPagePrivate::pickAndUpload()
{
    if (uploading)
        return;
    setUploading(true);
    // The lambda captures nothing and takes its values as parameters: these are copied into the
    // coroutine's frame, while captures would live in the lambda object, which is gone once this
    // function returns at the first suspension.
    auto run = [](QPointer<VideoLibraryPage> self, VideoLibraryPagePrivate *d) -> QCoro::Task<> {
        std::optional<media::PickedLocalFile> picked;
        QString failure;
        try {
            QCoro::Task<std::optional<media::PickedLocalFile>> picking = media::pickVideoFile();
            picked = co_await picking;
        } catch (...) {
            failure = bc::errorText(std::current_exception());
        }
        // The page may have been closed while the picker was open, and d dies with it, so this
        // test must come before any use of d.
        if (!self)
            co_return;
        d->setUploading(false);
        // A cancelled pick has neither a failure nor a file: the button is restored and nothing
        // else happens.
        if (!failure.isEmpty())
            d->notice(QStringLiteral("That video could not be added: ") + failure);
        else if (picked)
            d->addStaged({picked->filePath, picked->fileName, std::nullopt});
    };
    run(QPointer<VideoLibraryPage>(q), this);
}

// ---- Links ---------------------------------------------------------------------------------------

void VideoLibraryPagePrivate::openLink(const QString &url)
{
    // Shared by recommended rows and stored links. An address that is refused gives a notice to
    // the user and a log line that leaves the address itself out.
    if (!isOpenableVideoUrl(url)) {
        log::warn("BrambleEvidence", QStringLiteral("A stored video link that is not a web address was not opened"));
        notice(QStringLiteral("That link is not a web address, so it was not opened."));
        return;
    }
    store::openExternalLink(url.trimmed());
}

void VideoLibraryPagePrivate::showLinks()
{
    clearVideoRows(linkRows);
    linkNames.clear();
    QWidget *host = linkRows->parentWidget();
    // The loop index goes to removeLink, which uses it on content.entries, so this list has to
    // keep one link per entry in the same order. Filtering or sorting here would make "×" remove
    // the wrong link.
    const QList<VideoLink> links = videoLinksOf(content.entries);
    for (int i = 0; i < links.size(); ++i) {
        const VideoLink link = links[i];
        // A link without a title shows its address as the name; one with a title shows the title
        // and puts the address on a second line.
        const QString shown = link.title.isEmpty() ? link.url : link.title;
        auto *row = new QFrame(host);
        row->setObjectName(QStringLiteral("videoRow"));
        row->setAccessibleName(shown);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 8, 10, 8);
        const bool youtube = youtubeVideoId(link.url).has_value();
        line->addWidget(glyphLabel(youtube ? QStringLiteral("▶") : QStringLiteral("🔗"), "videoRank", row), 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(videoLabel(shown, "uploadName", row));
        if (!link.title.isEmpty())
            texts->addWidget(videoLabel(link.url, "videoUrl", row));
        line->addLayout(texts, 1);
        // In-app play needs both a recognised YouTube id and a window hook; other links can still
        // be opened in the browser.
        if (youtube && g.hooks.openVideoWindow) {
            auto *play = videoButton(QStringLiteral("▶ Play"), QStringLiteral("Play ") + shown, {}, row);
            QObject::connect(play, &QPushButton::clicked, q, [this, link] { g.hooks.openVideoWindow(link.url, link.title); });
            line->addWidget(play, 0, Qt::AlignVCenter);
        }
        auto *open = videoButton(QStringLiteral("↗"), QStringLiteral("Open in browser ") + shown, QStringLiteral("Open in browser"), row);
        auto *remove = videoButton(QStringLiteral("×"), QStringLiteral("Remove ") + shown, QStringLiteral("Remove"), row);
        QObject::connect(open, &QPushButton::clicked, q, [this, url = link.url] { openLink(url); });
        QObject::connect(remove, &QPushButton::clicked, q, [this, i] { QTimer::singleShot(0, q, [this, i] { q->removeLink(i); }); });
        line->addWidget(open, 0, Qt::AlignVCenter);
        line->addWidget(remove, 0, Qt::AlignVCenter);
        linkRows->addWidget(row);
        linkNames << shown;
    }
    linksEmpty->setVisible(links.isEmpty());
}

// ---- The page ------------------------------------------------------------------------------------

VideoLibraryPage::VideoLibraryPage(LibraryGroups groups, LibraryTarget target, QWidget *parent)
    : QWidget(parent), d(std::make_unique<VideoLibraryPagePrivate>(this, std::move(groups), std::move(target)))
{
    setObjectName(QStringLiteral("videoLibraryPage"));
    widgets::setThemedStyle(this, videoPageSheet());
    // Must precede the selector and reload(): the selector's callback writes to title, and the
    // redraws need the row layouts made here.
    d->build();
    store::bindSelector(
        this, d->g.store, [](const store::StoreState &s) { return std::make_tuple(s.procedures, s.customSections, s.surgeons); },
        [this](const auto &) {
            // Procedures or sections may load or be renamed after the page opens, so the heading
            // is refreshed from the store, with "Videos" standing in for an unknown name. A name
            // that has just appeared also starts the recommendation fetch.
            const QString n = d->name();
            d->title->setText(n.isEmpty() ? QStringLiteral("Videos") : n);
            d->title->setAccessibleName(d->title->text());
            d->startRecommended();
        });
    reload();
}

// Child widgets are destroyed by the base class after d is gone, and a signal sent on their way
// out could reach a lambda that uses d. Cutting the connections from all descendants to the page
// prevents that.
VideoLibraryPage::~VideoLibraryPage()
{
    d->closePlayer();
    const QList<QObject *> children = findChildren<QObject *>();
    for (QObject *child : children)
        disconnect(child, nullptr, this, nullptr);
}

const LibraryTarget &VideoLibraryPage::target() const { return d->target; }

// Reads the target again and redraws uploads and links; recommendations are left alone as they do
// not come from this read. A read error is reported, yet whatever was read is still shown.
void VideoLibraryPage::reload()
{
    d->content = d->g.library.readPage(d->target);
    if (!d->content.error.isEmpty())
        d->notice(QStringLiteral("This page could not be read in full: ") + d->content.error);
    d->showUploads();
    d->showLinks();
}

QLabel *VideoLibraryPage::heading() const { return d->title; }
QPushButton *VideoLibraryPage::backButton() const { return d->back; }
QPushButton *VideoLibraryPage::uploadButton() const { return d->upload; }
QLineEdit *VideoLibraryPage::linkUrlBox() const { return d->linkUrl; }
QLineEdit *VideoLibraryPage::linkTitleBox() const { return d->linkTitle; }
QPushButton *VideoLibraryPage::addLinkButton() const { return d->add; }
QLabel *VideoLibraryPage::linkProblem() const { return d->linkProblem; }
QStringList VideoLibraryPage::uploadNames() const { return d->uploadNames; }
QStringList VideoLibraryPage::uploadMeta() const { return d->uploadMeta; }
QStringList VideoLibraryPage::linkNames() const { return d->linkNames; }
QStringList VideoLibraryPage::recommendedTitles() const { return d->recommendedTitles; }
// isVisibleTo(this) tells whether the label would show with the page, so the answer does not
// depend on the page itself being on screen.
QString VideoLibraryPage::uploadsEmptyText() const { return d->uploadsEmpty->isVisibleTo(this) ? d->uploadsEmpty->text() : QString(); }
VideoPlayer *VideoLibraryPage::player() const { return d->player; }

// Checks the address, appends the link to the stored list and reloads. The boxes are cleared only
// after a successful save, so a refused or failed link stays there to be corrected or tried again.
void VideoLibraryPage::addLink()
{
    const QString typedUrl = d->linkUrl->text();
    const QString problem = videoUrlProblem(typedUrl);
    if (!problem.isEmpty()) {
        d->linkProblem->setText(problem);
        d->linkProblem->show();
        return;
    }
    d->linkProblem->hide();
    const VideoLink link{bc::nextIdStamp(), typedUrl.trimmed(), d->linkTitle->text().trimmed()};
    // The edit works on the list passed in as now, not on the copy this page last read, so entries
    // added elsewhere in the meantime are not overwritten.
    const LibraryEdit saved = d->g.library.editList(d->target, [link](const QJsonArray &now) -> std::optional<QJsonArray> {
        return withVideoLinkAdded(now, link);
    });
    if (!saved.ok()) {
        d->notice(QStringLiteral("The link could not be saved: ") + saved.error);
        return;
    }
    d->linkUrl->clear();
    d->linkTitle->clear();
    reload();
}

// Removes the link at a position in the entries last read. An index outside them is ignored.
void VideoLibraryPage::removeLink(int index)
{
    // Held as a copy because content may be replaced while the confirmation is open, and the index
    // has meaning only against this list.
    const QJsonArray seen = d->content.entries;
    if (index < 0 || index >= seen.size())
        return;
    const VideoLink link = videoLinkOf(seen.at(index));
    if (!store::confirmDialog(QStringLiteral("Delete video link \"%1\"?").arg(link.title.isEmpty() ? link.url : link.title)))
        return;
    // Finds the confirmed entry again in the current list: if another was inserted ahead of it,
    // index 2 in seen may be 3 in now. When it cannot be found, nullopt is returned and no list is
    // written in its place.
    const LibraryEdit saved = d->g.library.editList(d->target, [seen, index](const QJsonArray &now) -> std::optional<QJsonArray> {
        const int at = locateVideoLink(now, seen, index);
        if (at < 0)
            return std::nullopt;
        return withoutVideoLink(now, at);
    });
    // A list that changed underneath gets its own message, apart from a failed save. The reload
    // that follows runs in each case, so the page shows the current links.
    if (saved.result == LibraryEdit::Changed)
        d->notice(kChangedNotRemoved);
    else if (!saved.ok())
        d->notice(QStringLiteral("The link could not be removed: ") + saved.error);
    reload();
}

// Opens the file's player, or closes it if it is the one already open: with 7 playing, a click on
// 7 closes it, while a click on 9 closes 7 and opens 9.
void VideoLibraryPage::playUpload(qint64 mediaId)
{
    // Has to be read before closePlayer(), which resets playingId.
    const bool wasThis = d->player && d->playingId == mediaId;
    d->closePlayer();
    if (wasThis) {
        d->showUploads();
        return;
    }
    const auto it = std::find_if(d->content.files.begin(), d->content.files.end(), [mediaId](const db::MediaItem &m) { return m.id == mediaId; });
    if (it == d->content.files.end())
        return;
    // A copy, since content.files may be replaced by a reload while the address is being looked
    // up.
    const db::MediaItem row = *it;
    d->player = new VideoPlayer(row.file_name, d->uploadRows->parentWidget());
    d->player->setContextMenuPolicy(Qt::PreventContextMenu);
    // Set before showUploads(), which uses it to keep the new player, place it under its row and
    // label the button "■ Close".
    d->playingId = mediaId;
    d->showUploads();
    // Taken after the redraw, so it belongs to this player. If it is 5 and the user closes the
    // player, the counter becomes 6 and the late answer for 5 is dropped below.
    const int generation = d->playGeneration;
    auto run = [](QPointer<VideoLibraryPage> self, VideoLibraryPagePrivate *d, db::MediaItem row, int generation) -> QCoro::Task<> {
        QString src;
        try {
            QCoro::Task<QString> resolving = media::resolveVideoSrc(row);
            src = co_await resolving;
        } catch (...) {
            bc::logCaught(QStringLiteral("[Videos] finding a playable address"));
        }
        // The page is tested first because d belongs to it. The generation then rules out an
        // answer meant for a player that was closed or replaced during the wait.
        if (!self || d->playGeneration != generation || !d->player)
            co_return;
        // An empty address covers both a lookup that found nothing and one that threw, as the
        // catch above leaves src empty.
        if (src.isEmpty())
            d->player->showProblem(QStringLiteral("This video could not be played: its file is not on this device or in the cloud."));
        else
            d->player->play(QUrl(src));
    };
    run(QPointer<VideoLibraryPage>(this), d.get(), row, generation);
}

void VideoLibraryPage::removeUpload(qint64 mediaId)
{
    const auto it = std::find_if(d->content.files.begin(), d->content.files.end(), [mediaId](const db::MediaItem &m) { return m.id == mediaId; });
    if (it == d->content.files.end())
        return;
    // The iterator is not used after this dialog, since a reload meanwhile could replace the list
    // it points into; the rest works from mediaId.
    if (!store::confirmDialog(QStringLiteral("Delete video \"%1\"?").arg(it->file_name)))
        return;
    // Clears the playing state before the item goes, so the player is not left open on a deleted
    // video.
    if (d->playingId == mediaId)
        d->closePlayer();
    d->g.media.tryDeleteMedia(mediaId);
    reload();
}

// Stages and adds dropped files one by one. The try sits inside the loop, so a file that fails
// gives a notice and the others still go in; three added files mean three reloads. Drops are
// ignored while the picker is open.
void VideoLibraryPage::addFiles(const QList<media::DroppedFile> &files)
{
    if (d->uploading)
        return;
    for (const media::DroppedFile &f : files) {
        try {
            if (const std::optional<media::StagedFile> staged = media::stageBytesInMediaFolder(f.fileName, f.bytes))
                d->addStaged(*staged);
        } catch (...) {
            d->notice(QStringLiteral("That video could not be added: ") + bc::errorText(std::current_exception()));
        }
    }
}

} // namespace bc::evidence
