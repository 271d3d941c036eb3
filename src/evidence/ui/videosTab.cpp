/*
 * Shows a procedure's videos as three searchable lists and carries out the user's changes to them.
 * VideosTab is a thin front; VideosTabPrivate holds the widgets, the lists last shown and the
 * running work. Store selectors and the search box trigger the show functions, which throw the old
 * rows away and build new ones. Link changes write the whole list back through saveLinks, while
 * picked and dropped files both go through addStaged. Work that finishes later, such as row
 * batches, the file picker and address lookups, first checks that the tab and its own request
 * still stand.
 */
#include "evidence/ui/videosTab.h"

#include "evidence/ui/referenceCard.h"
#include "evidence/ui/evidenceBadges.h"

#include "card/tabs.h"
#include "core/error.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "evidence/ui/recommendedRow.h"
#include "evidence/ui/videoPlayer.h"
#include "evidence/videoActions.h"
#include "media/mediaStorage.h"
#include "media/settingsMediaActions.h"
#include "media/ui/dropZone.h"
#include "store/cardActions.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/saveActions.h"
#include "store/selectors.h"
#include "widgets/themedStyle.h"

#include <QFrame>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <algorithm>

namespace bc::evidence {

// Shown by commitEdit when the edited link can no longer be located in the current list; the
// editor stays open with what was typed.
const QString VideosTab::kChangedWhileEditing =
    QStringLiteral("This item changed on another device while you were editing. Your text is still here.");
// Shown by removeLink when the confirmed link can no longer be located in the current list.
const QString VideosTab::kChangedNotRemoved =
    QStringLiteral("This item changed on another device, so nothing was saved. Check it and try again.");

namespace {

// The shared field that saveLinks writes; currentLinks reads the list of the same name back from
// the store's snapshot.
const QString kLinksField = QStringLiteral("video_links");

// The selectors go by object name, so a name given to label() or setObjectName must match one here
// or the widget loses its look.
QString videosSheet()
{
    return QStringLiteral(
               "QFrame#videoSection { border: 1px solid {--border}; border-radius: 8px; background: {--bg-white}; }"
               "QFrame#videoSection QLabel { background: transparent; border: none; }"
               "QLabel#videoHeading { color: {--text-primary}; font-size: 15px; font-weight: 600; }"
               "QLabel#videoHint, QLabel#videoMeta, QLabel#videoEmpty, QLabel#videoUrl { color: {--text-muted}; font-size: 12px; }"
               "QLabel#videoGroup { color: {--text-secondary}; font-size: 12px; font-weight: 600; }"
               "QLabel#videoRank { color: {--text-muted}; min-width: 18px; }"
               "QFrame#videoRow { border: 1px solid {--border-light}; border-radius: 6px; background: {--bg-white}; }"
               "QPushButton#recommendedRow { border: 1px solid {--border-light}; border-radius: 6px; background: {--bg-white}; text-align: left; }"
               "QPushButton#recommendedRow:hover { background: {--bg-hover}; }"
               "QPushButton#linkTitle { border: none; background: transparent; color: {--accent}; text-align: left; "
               "  font-weight: 600; padding: 0; }"
               "QPushButton#linkTitle:hover { text-decoration: underline; }"
               "QLabel#videoProblem { color: {--danger-text}; font-size: 12px; }"
               "QFrame#emptyState { border: 1px dashed {--border}; border-radius: 8px; background: {--bg-white}; }"
               "QLabel#recommendedTitle, QLabel#uploadName { color: {--text-primary}; font-weight: 600; }") +
           // Badges: the access tone, the kind (neutral) and "Industry" (warning), drawn by the evidence
           // badges' one sheet.
           badgeSheet();
}

// The temporary byte array lives until textLabel returns, so the pointer is good for that call.
// The names used are plain ASCII, which Latin-1 holds without loss.
QLabel *label(const QString &text, const QString &name, QWidget *parent)
{
    return textLabel(text, name.toLatin1().constData(), parent);
}

QPushButton *smallButton(const QString &text, const QString &accessibleName, const QString &tip, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setAccessibleName(accessibleName);
    if (!tip.isEmpty())
        b->setToolTip(tip);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Makes a framed box and hands its column back through body, which must not be null. The heading
// takes all the stretch of the top line, so a button the caller adds to head ends up at the right
// edge. An empty hint adds no label.
QFrame *section(const QString &heading, const QString &hint, QWidget *parent, QVBoxLayout **body, QHBoxLayout **head = nullptr)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("videoSection"));
    frame->setAccessibleName(heading);
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(8);
    auto *top = new QHBoxLayout;
    top->addWidget(label(heading, QStringLiteral("videoHeading"), frame), 1);
    column->addLayout(top);
    if (!hint.isEmpty())
        column->addWidget(label(hint, QStringLiteral("videoHint"), frame));
    *body = column;
    if (head)
        *head = top;
    return frame;
}

// Empties a list before it is rebuilt. Only widgets placed directly in the layout are removed,
// which is all the lists put in. A widget that must survive, as the player does in showUploads,
// has to be taken out of the layout first.
void clearLayout(QVBoxLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            // Deleted from the event loop rather than here, because this can run while one of the
            // row's own signals is still being handled.
            w->deleteLater();
        }
        // takeAt gives up ownership of the item, so it has to be deleted here; the item does not
        // own the widget.
        delete item;
    }
}

} // namespace

// The tab's state and behaviour. It is a QObject so that it can be the event filter of the link
// editor's fields, while its signal connections use the tab as context. videos is held by
// reference and must outlive the tab.
class VideosTabPrivate : public QObject {
public:
    VideosTabPrivate(VideosTab *tab, const card::CardGroups &services, VideoActions &videos, VideosTabHooks hooks)
        : q(tab), services(services), videos(videos), hooks(std::move(hooks))
    {
    }

    // The link editor while it is open. index counts in seen, the list as the rows showed it when
    // editing began; commitEdit needs both to find the same link in a list that has changed since.
    // The widgets belong to frame and go with it.
    struct Editing {
        int index = 0;
        QJsonArray seen;
        QFrame *frame = nullptr;
        QLineEdit *title = nullptr;
        QLineEdit *url = nullptr;
        QLabel *problem = nullptr;
        QPushButton *save = nullptr;
        QPushButton *cancel = nullptr;
    };

    VideosTab *q;
    card::CardGroups services;
    VideoActions &videos;
    VideosTabHooks hooks;

    QLineEdit *search = nullptr;
    QToolButton *clearSearch = nullptr;
    QFrame *emptyState = nullptr;

    QFrame *recommendedFrame = nullptr;
    QVBoxLayout *recommendedRows = nullptr;
    QPushButton *toggle = nullptr;
    // Filled from the background read and left empty when that read fails.
    std::vector<RecommendedVideo> recommended;
    // Means that the read is over, not that it found something: it is also set when there is no
    // source, no procedure name or an error.
    bool recommendedLoaded = false;
    bool expanded = false;
    QStringList shownRecommended;

    QPushButton *upload = nullptr;
    QVBoxLayout *uploadRows = nullptr;
    QLabel *uploadsEmpty = nullptr;
    // The last list read from videos, before the search is applied.
    QList<db::MediaItem> uploads;
    // A fingerprint of the rows on screen: the query first, then one entry for each file. Clearing
    // it forces the next showUploads to rebuild.
    QStringList shownUploads;
    // True from opening the picker until it answers; a second pick and dropped files are refused
    // meanwhile.
    bool uploading = false;
    QPointer<VideoPlayer> player;
    // Raised at each rebuild of the upload rows, so batches of an older build stop.
    int uploadsGeneration = 0;
    // Means something only while player is set; closePlayer puts it back to 0.
    qint64 playingId = 0;
    // Raised by closePlayer, so an address that was being looked up for a closed player is dropped
    // when it arrives.
    int playGeneration = 0;
    media::DropZone *dropZone = nullptr;
    media::DropOverlay *overlay = nullptr;

    QLineEdit *linkUrl = nullptr;
    QLineEdit *linkTitle = nullptr;
    QPushButton *add = nullptr;
    QLabel *linkProblem = nullptr;
    QVBoxLayout *linkRows = nullptr;
    QLabel *linksEmpty = nullptr;
    QJsonArray shownLinks; // the list as the rows show it
    // The names of all links that match the search, including rows whose batch is still to be
    // built.
    QStringList shownLinkNames;
    // True while saveLinks is writing; adding, editing and removing refuse to start a second save
    // meanwhile.
    bool saving = false;
    // Set when the list changed while an editor was open and the rows could not be rebuilt.
    bool linksPending = false;
    // Null when no link is being edited. While it is set, showLinks leaves the rows alone.
    std::unique_ptr<Editing> edit;

    QString query() const { return search->text().trimmed(); }
    QString procId() const { return services.state().selectedProcId.value_or(QString()); }
    // Gives an empty list when the store holds no shared content, so callers need no check of
    // their own.
    QJsonArray currentLinks() const
    {
        const auto held = services.snapshot();
        return held->sharedContent ? held->sharedContent->video_links : QJsonArray();
    }

    void build(QVBoxLayout *column);
    void buildSearch(QVBoxLayout *column);
    void buildRecommended(QVBoxLayout *column);
    void buildUploads(QVBoxLayout *column);
    void buildLinks(QVBoxLayout *column);
    void buildEmptyState(QVBoxLayout *column);
    void startRecommended();
    void showRecommended();
    void readUploads();
    void showUploads();
    void showLinks();
    void updateEmptyState();
    void openLink(const QString &url);

    void pickAndUpload();
    void addStaged(const media::StagedFile &staged);
    void setUploading(bool on);
    void playUpload(qint64 id);
    void closePlayer();
    void removeUpload(qint64 id);

    void addLink();
    bool saveLinks(const QJsonArray &list);
    void startEdit(int index);
    void commitEdit();
    void endEdit();
    void removeLink(int index);
    QWidget *linkRow(int index, const VideoLink &link);
    QWidget *uploadRow(const db::MediaItem &row, const QHash<QString, QString> &names);
    QWidget *recommendedRow(int rank, const RecommendedVideo &video);

    // Builds rows [from, count) of a list: one batch now, the rest batch by batch from the event
    // loop, so a long list never holds the GUI thread; a newer build (generation) stops an older one.
    void buildRows(QVBoxLayout *layout, const int *generation, int count, std::function<QWidget *(int)> make, int from = 0);
    void finishLinkRows();
    int linksGeneration = 0;
    // The next batch of link rows, or null once the list is complete.
    std::function<void()> pendingLinkRows;

    bool eventFilter(QObject *watched, QEvent *event) override;
};

namespace {
constexpr int kRowBatch = 3; // rows per turn of the event loop (each list builds its own)
}

// With 8 rows and from 0, this call builds rows 0 to 2, and later turns build 3 to 5 and then 6
// and 7. With no rows, or with from already at count, it adds nothing. Rows are appended, so
// anything that belongs above them must be in the layout before the call.
void VideosTabPrivate::buildRows(QVBoxLayout *layout, const int *generation, int count, std::function<QWidget *(int)> make, int from)
{
    const int gen = *generation;
    const int end = std::min(count, from + kRowBatch);
    for (int i = from; i < end; ++i)
        layout->addWidget(make(i));
    if (end >= count) {
        if (layout == linkRows)
            pendingLinkRows = nullptr;
        return;
    }
    // gen is the counter's value when this build began and generation points at the live counter,
    // so the comparison tells whether a newer build has started. make is copied because the
    // caller's own function is gone by then.
    auto next = [this, layout, generation, gen, count, make, end] {
        if (*generation == gen && !q->tornDown())
            buildRows(layout, generation, count, make, end);
    };
    if (layout == linkRows)
        pendingLinkRows = next;
    // After the window has painted what is there, so every batch is a turn of the event loop of its own.
    card::afterPaint(q, next);
}

// The rows still to come, built now (an editor takes a row's place).
void VideosTabPrivate::finishLinkRows()
{
    // Each step stores the batch after it in pendingLinkRows, so the slot is emptied before the
    // step runs. The loop ends when the last batch leaves it null.
    while (pendingLinkRows) {
        const auto step = std::exchange(pendingLinkRows, nullptr);
        step();
    }
}

// ---- Building ------------------------------------------------------------------------------------

void VideosTabPrivate::build(QVBoxLayout *column)
{
    buildSearch(column);
    buildEmptyState(column);
    buildRecommended(column);
    buildUploads(column);
    buildLinks(column);
}

void VideosTabPrivate::buildSearch(QVBoxLayout *column)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    search = new QLineEdit(q);
    search->setPlaceholderText(QStringLiteral("Search video titles and links…"));
    search->setAccessibleName(QStringLiteral("Search video titles and links"));
    search->setClearButtonEnabled(false);
    clearSearch = new QToolButton(q);
    clearSearch->setText(QStringLiteral("✕"));
    clearSearch->setAccessibleName(QStringLiteral("Clear search"));
    clearSearch->setToolTip(QStringLiteral("Clear search"));
    clearSearch->setAutoRaise(true);
    clearSearch->hide();
    row->addWidget(search, 1);
    row->addWidget(clearSearch);
    column->addLayout(row);
    // textChanged also fires for changes made by code, so the clear button below only empties the
    // box and the lists follow from here. The empty state is not touched, since it does not depend
    // on the search.
    QObject::connect(search, &QLineEdit::textChanged, q, [this](const QString &text) {
        clearSearch->setVisible(!text.isEmpty());
        showRecommended();
        showUploads();
        showLinks();
    });
    QObject::connect(clearSearch, &QToolButton::clicked, q, [this] {
        search->clear();
        search->setFocus();
    });
}

void VideosTabPrivate::buildEmptyState(QVBoxLayout *column)
{
    emptyState = new QFrame(q);
    emptyState->setObjectName(QStringLiteral("emptyState"));
    emptyState->setAccessibleName(QStringLiteral("No videos yet"));
    auto *layout = new QVBoxLayout(emptyState);
    layout->setContentsMargins(24, 24, 24, 24);
    auto *title = label(QStringLiteral("No videos yet"), QStringLiteral("videoHeading"), emptyState);
    title->setAlignment(Qt::AlignCenter);
    auto *text = label(QStringLiteral("Upload video files or add YouTube links — visible to all surgeon profiles for this procedure"),
                       QStringLiteral("videoHint"), emptyState);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addWidget(text);
    // Hidden until updateEmptyState has looked at all three lists.
    emptyState->hide();
    column->addWidget(emptyState);
}

void VideosTabPrivate::buildRecommended(QVBoxLayout *column)
{
    QVBoxLayout *body = nullptr;
    recommendedFrame = section(QStringLiteral("Recommended videos"),
                               QStringLiteral("Hand-picked from the technique journals, VuMedi, Orthobullets, ASSH, AAOS, OTA, "
                                              "AO, OrthOracle and academic YouTube channels. They open on the source site."),
                               q, &body);
    // The rows get a widget and layout of their own, so clearing them leaves the heading and the
    // hint in place.
    auto *rows = new QWidget(recommendedFrame);
    recommendedRows = new QVBoxLayout(rows);
    recommendedRows->setContentsMargins(0, 0, 0, 0);
    recommendedRows->setSpacing(6);
    body->addWidget(rows);
    // The whole section stays out of sight until showRecommended has something to list.
    recommendedFrame->hide();
    column->addWidget(recommendedFrame);
}

void VideosTabPrivate::buildUploads(QVBoxLayout *column)
{
    QVBoxLayout *body = nullptr;
    QHBoxLayout *head = nullptr;
    auto *frame = section(QStringLiteral("Uploaded Videos"), QStringLiteral("MP4, MOV, AVI, MKV — shared across all surgeon profiles"),
                          q, &body, &head);
    upload = smallButton(QStringLiteral("+ Upload Video"), QStringLiteral("Upload Video"), {}, frame);
    head->addWidget(upload);
    auto *rows = new QWidget(frame);
    uploadRows = new QVBoxLayout(rows);
    uploadRows->setContentsMargins(0, 0, 0, 0);
    uploadRows->setSpacing(6);
    body->addWidget(rows);
    uploadsEmpty = label(QString(), QStringLiteral("videoEmpty"), frame);
    body->addWidget(uploadsEmpty);
    column->addWidget(frame);
    QObject::connect(upload, &QPushButton::clicked, q, [this] { pickAndUpload(); });
}

void VideosTabPrivate::buildLinks(QVBoxLayout *column)
{
    QVBoxLayout *body = nullptr;
    auto *frame = section(QStringLiteral("Video Links"), QString(), q, &body);
    body->addWidget(label(QStringLiteral("Add YouTube video or any video URL"), QStringLiteral("videoGroup"), frame));
    auto *form = new QHBoxLayout;
    form->setSpacing(8);
    linkUrl = new QLineEdit(frame);
    linkUrl->setPlaceholderText(QStringLiteral("https://www.youtube.com/watch?v=… or any video URL"));
    linkUrl->setAccessibleName(QStringLiteral("Video URL"));
    linkTitle = new QLineEdit(frame);
    linkTitle->setPlaceholderText(QStringLiteral("Title (optional)"));
    linkTitle->setAccessibleName(QStringLiteral("Video title"));
    add = smallButton(QStringLiteral("Add"), QStringLiteral("Add video link"), {}, frame);
    // Nothing is typed yet; the textChanged handler below enables the button.
    add->setEnabled(false);
    form->addWidget(linkUrl, 3);
    form->addWidget(linkTitle, 2);
    form->addWidget(add);
    body->addLayout(form);
    linkProblem = label(QString(), QStringLiteral("videoProblem"), frame);
    linkProblem->setAccessibleName(QStringLiteral("Video link problem"));
    linkProblem->hide();
    body->addWidget(linkProblem);
    auto *rows = new QWidget(frame);
    linkRows = new QVBoxLayout(rows);
    linkRows->setContentsMargins(0, 4, 0, 0);
    linkRows->setSpacing(6);
    body->addWidget(rows);
    linksEmpty = label(QString(), QStringLiteral("videoEmpty"), frame);
    body->addWidget(linksEmpty);
    column->addWidget(frame);

    // Any text enables the button, even blanks; addLink does the real check. During a save it
    // stays off, and saveLinks sets it again from the box afterwards.
    QObject::connect(linkUrl, &QLineEdit::textChanged, q, [this](const QString &text) { add->setEnabled(!text.isEmpty() && !saving); });
    // textEdited comes from typing only, so the message goes once the user starts to correct the
    // address.
    QObject::connect(linkUrl, &QLineEdit::textEdited, q, [this] { linkProblem->hide(); });
    QObject::connect(linkUrl, &QLineEdit::returnPressed, q, [this] { addLink(); });
    QObject::connect(linkTitle, &QLineEdit::returnPressed, q, [this] { addLink(); });
    QObject::connect(add, &QPushButton::clicked, q, [this] { addLink(); });
}

// ---- Recommended -----------------------------------------------------------------------------------

void VideosTabPrivate::startRecommended()
{
    const auto proc = store::selectCurrentProcedure(services.state());
    const QString name = proc ? proc->name : QString();
    // Without a source or a procedure name there is nothing to wait for. The read counts as done,
    // but recommendedArrived is not emitted.
    if (!hooks.recommended || name.isEmpty()) {
        recommendedLoaded = true;
        return;
    }
    // The reference data is loaded and indexed on first use: off the GUI thread.
    auto *watcher = new QFutureWatcher<std::vector<RecommendedVideo>>(q);
    QObject::connect(watcher, &QFutureWatcherBase::finished, q, [this, watcher] {
        watcher->deleteLater();
        // result() throws again here whatever the worker threw, so a failed read ends as an empty
        // list on the GUI thread.
        try {
            recommended = watcher->result();
        } catch (...) {
            bc::logCaught(QStringLiteral("[Videos] reading the recommended videos"));
            recommended.clear();
        }
        recommendedLoaded = true;
        showRecommended();
        updateEmptyState();
        // Emitted after the rows and the empty state are up to date, and after a failed read as
        // well.
        emit q->recommendedArrived();
    });
    // The worker gets copies of the source function and the name and touches nothing of the tab,
    // so the tab may close while it runs.
    watcher->setFuture(QtConcurrent::run([source = hooks.recommended, name] { return source(name); }));
}

void VideosTabPrivate::showRecommended()
{
    const RecommendedView view = recommendedView(recommended, query(), expanded);
    clearLayout(recommendedRows);
    // The old button was deleted with the rows; recommendedToggle() must not hand it out any more.
    toggle = nullptr;
    shownRecommended.clear();
    recommendedFrame->setVisible(!view.empty());
    if (view.empty())
        return;
    QWidget *host = recommendedRows->parentWidget();
    // Ranks start at 1 again in each group, while shownRecommended runs on through both. A group
    // without rows gets no heading either.
    auto addGroup = [&](const QString &heading, const QList<RecommendedVideo> &rows) {
        if (rows.isEmpty())
            return;
        recommendedRows->addWidget(label(heading, QStringLiteral("videoGroup"), host));
        for (int i = 0; i < rows.size(); ++i) {
            recommendedRows->addWidget(recommendedRow(i + 1, rows[i]));
            shownRecommended << rows[i].title;
        }
    };
    addGroup(QStringLiteral("Surgical technique"), view.technique);
    // Without a positive count there is no button, so toggle stays null.
    if (view.moreTechnique > 0) {
        toggle = smallButton(expanded ? QStringLiteral("Show fewer") : QStringLiteral("Show %1 more").arg(view.moreTechnique),
                             QString(), {}, host);
        toggle->setAccessibleName(toggle->text());
        toggle->setFlat(true);
        recommendedRows->addWidget(toggle, 0, Qt::AlignLeft);
        QObject::connect(toggle, &QPushButton::clicked, q, [this] {
            expanded = !expanded;
            // Rebuilt from the event loop: the button that was clicked goes with the rows.
            QMetaObject::invokeMethod(q, [this] { showRecommended(); }, Qt::QueuedConnection);
        });
    }
    addGroup(QStringLiteral("Top talks"), view.talks);
}

QWidget *VideosTabPrivate::recommendedRow(int rank, const RecommendedVideo &video)
{
    return makeRecommendedRow(rank, video, recommendedRows->parentWidget(), [this](const QString &url) { openLink(url); });
}

// ---- Uploaded files --------------------------------------------------------------------------------

void VideosTabPrivate::readUploads()
{
    // A failed read tells the user and goes on with an empty list, so rows from an earlier read do
    // not stay on screen.
    try {
        uploads = videos.uploadedVideos(procId());
    } catch (...) {
        bc::logCaught(QStringLiteral("[Videos] reading the uploaded videos"));
        services.nav.setUploadNotice(QStringLiteral("The uploaded videos could not be read: ") + bc::errorText(std::current_exception()));
        uploads.clear();
    }
    showUploads();
    updateEmptyState();
}

void VideosTabPrivate::showUploads()
{
    QHash<QString, QString> names;
    // The uploader's name is part of the fingerprint, so renaming a surgeon rebuilds the rows too.
    for (const auto &s : *services.state().surgeons)
        names.insert(s->id, s->name);
    QList<db::MediaItem> rows;
    // What the rows show, with the query first (the empty line's text follows it).
    QStringList key{QStringLiteral("query:") + query()};
    for (const db::MediaItem &m : std::as_const(uploads))
        if (videoSearchMatches(query(), {m.file_name})) {
            rows << m;
            // The three texts go in with one arg call, which fills them in a single pass; a file
            // name containing %1 is therefore not taken for a placeholder.
            key << QStringLiteral("%1|%2|%3|%4").arg(m.id).arg(m.file_name, uploaderName(names, m.surgeon_id), m.created_at);
        }
    // Nothing visible changed, so the rows stay. An emptied shownUploads cannot match, because key
    // holds at least its query entry.
    if (key == shownUploads)
        return;
    shownUploads = key;
    // The player survives the rebuild when its file is still listed.
    const bool keepPlayer = player && std::any_of(rows.begin(), rows.end(), [this](const db::MediaItem &m) { return m.id == playingId; });
    // The player leaves the layout before clearLayout runs, which would otherwise delete it. If
    // its row is gone or filtered out, it is closed instead.
    if (player) {
        uploadRows->removeWidget(player);
        if (!keepPlayer)
            closePlayer();
    }
    clearLayout(uploadRows);
    // Raised before any new row is added, so a batch left over from the old list cannot append to
    // this one.
    ++uploadsGeneration;
    // The player sits under its row: rows up to it are built at once, the rest in batches.
    int now = 0;
    // With five rows and the third playing, rows 0 and 1 are built here, then row 2 and the player
    // below, and buildRows goes on from row 3.
    if (keepPlayer)
        while (now < rows.size() && rows[now].id != playingId)
            uploadRows->addWidget(uploadRow(rows[now++], names));
    if (keepPlayer && now < rows.size()) {
        uploadRows->addWidget(uploadRow(rows[now++], names));
        uploadRows->addWidget(player);
    }
    // rows and names are copied into the function, because later batches run after this call has
    // returned.
    buildRows(uploadRows, &uploadsGeneration, int(rows.size()), [this, rows, names](int n) { return uploadRow(rows[n], names); }, now);
    if (!rows.isEmpty())
        uploadsEmpty->clear();
    else if (uploads.isEmpty())
        uploadsEmpty->setText(QStringLiteral("No video files uploaded yet."));
    else
        uploadsEmpty->setText(QStringLiteral("No videos match \"%1\"").arg(query()));
    uploadsEmpty->setVisible(rows.isEmpty());
}

QWidget *VideosTabPrivate::uploadRow(const db::MediaItem &m, const QHash<QString, QString> &names)
{
    auto *row = new QFrame(uploadRows->parentWidget());
    row->setObjectName(QStringLiteral("videoRow"));
    row->setAccessibleName(m.file_name);
    // Ties the row widget to its file, since file names need not be unique.
    row->setProperty("mediaId", m.id);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(10, 8, 10, 8);
    line->setSpacing(8);
    line->addWidget(glyphLabel(QStringLiteral("🎬"), "videoRank", row), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *name = label(m.file_name, QStringLiteral("uploadName"), row);
    texts->addWidget(name);
    texts->addWidget(label(QStringLiteral("Uploaded by %1 · %2").arg(uploaderName(names, m.surgeon_id), localDateOf(m.created_at)),
                           QStringLiteral("videoMeta"), row));
    line->addLayout(texts, 1);
    // Decides between Play and Close when the row is built, so starting or closing a player calls
    // for a rebuild.
    const bool playing = player && playingId == m.id;
    auto *play = smallButton(playing ? QStringLiteral("■ Close") : QStringLiteral("▶ Play"),
                             (playing ? QStringLiteral("Close ") : QStringLiteral("Play ")) + m.file_name, {}, row);
    play->setObjectName(QStringLiteral("uploadPlay"));
    auto *remove = smallButton(QStringLiteral("×"), QStringLiteral("Remove ") + m.file_name, QStringLiteral("Remove"), row);
    line->addWidget(play, 0, Qt::AlignVCenter);
    line->addWidget(remove, 0, Qt::AlignVCenter);
    const qint64 id = m.id;
    // Queued, because playUpload rebuilds the rows and this button is in one of them; the click is
    // finished first. The id is captured by value, as m is only a reference.
    QObject::connect(play, &QPushButton::clicked, q, [this, id] {
        QMetaObject::invokeMethod(q, [this, id] { playUpload(id); }, Qt::QueuedConnection);
    });
    QObject::connect(remove, &QPushButton::clicked, q, [this, id] {
        QMetaObject::invokeMethod(q, [this, id] { removeUpload(id); }, Qt::QueuedConnection);
    });
    return row;
}

// Safe to call without a player: it then only makes a running address lookup stale. The pointer is
// nulled at once, as deleteLater alone would leave it set until the event loop runs.
void VideosTabPrivate::closePlayer()
{
    ++playGeneration;
    if (player) {
        player->hide();
        player->deleteLater();
    }
    player = nullptr;
    playingId = 0;
}

// Works as a switch: the file that is playing gets closed, another one replaces it. There is one
// player at most.
void VideosTabPrivate::playUpload(qint64 id)
{
    if (!q->live())
        return;
    // Must be read before closePlayer, which resets both values.
    const bool wasThis = player && playingId == id;
    closePlayer();
    // The fingerprint does not say which row is playing, so it is cleared to make showUploads
    // redraw the Play and Close labels.
    shownUploads.clear();
    if (wasThis) { // "■ Close"
        showUploads();
        return;
    }
    const auto it = std::find_if(uploads.begin(), uploads.end(), [id](const db::MediaItem &m) { return m.id == id; });
    if (it == uploads.end())
        return;
    // A copy, because uploads can be read anew while the address is being looked up.
    const db::MediaItem row = *it;
    player = new VideoPlayer(row.file_name, uploadRows->parentWidget());
    // Set before showUploads, which places the player under the row with this id.
    playingId = id;
    showUploads();
    // Read after showUploads, which closes the new player again if the search hides its row. The
    // coroutine then finds no player and stops.
    const int generation = playGeneration;
    // The lambda captures nothing and gets everything as parameters: those are copied into the
    // coroutine, while captures would be gone with the lambda once this function returns.
    auto run = [](QPointer<VideosTab> self, VideosTabPrivate *d, db::MediaItem row, int generation) -> QCoro::Task<> {
        QString src;
        try {
            QCoro::Task<QString> resolving = media::resolveVideoSrc(row);
            src = co_await resolving;
        } catch (...) {
            bc::logCaught(QStringLiteral("[Videos] finding a playable address"));
        }
        // self comes first, since d exists only as long as the tab does. A different generation
        // means the player was closed or replaced during the wait.
        if (!self || d->playGeneration != generation || !d->player)
            co_return;
        // src is empty both when no address was found and when the lookup threw, so both cases
        // show the same message.
        if (src.isEmpty())
            d->player->showProblem(QStringLiteral("This video could not be played: its file is not on this device or in the cloud."));
        else
            d->player->play(QUrl(src));
    };
    run(QPointer<VideosTab>(q), this, row, generation);
}

void VideosTabPrivate::removeUpload(qint64 id)
{
    const auto it = std::find_if(uploads.begin(), uploads.end(), [id](const db::MediaItem &m) { return m.id == id; });
    if (it == uploads.end() || !q->live())
        return;
    // Copied before the question is asked, since the iterator is worthless once uploads is
    // replaced.
    const QString name = it->file_name;
    // The tab can stop being live while the question is open, so that is checked again after the
    // answer.
    if (!store::confirmDialog(QStringLiteral("Delete video \"%1\"?").arg(name)) || !q->live())
        return;
    // The player lets go of the file before its entry is deleted.
    if (playingId == id)
        closePlayer();
    // The result is not looked at here; the read that follows shows what the store holds
    // afterwards.
    services.media.tryDeleteMedia(id);
    shownUploads.clear();
    readUploads();
}

// Switches the button and the drop zone together, so neither way of adding files is open while the
// other waits. It needs dropZone, which the tab's constructor makes after build().
void VideosTabPrivate::setUploading(bool on)
{
    uploading = on;
    upload->setText(on ? QStringLiteral("Uploading…") : QStringLiteral("+ Upload Video"));
    upload->setEnabled(!on);
    dropZone->setDisabled(on);
}

// The way in for picked and dropped files alike. The entry is added and shown first, and the
// upload starts afterwards, so the row is there while the file is still being sent.
void VideosTabPrivate::addStaged(const media::StagedFile &staged)
{
    qint64 id = 0;
    const QString proc = procId();
    const store::ActionResult added = services.media.tryAddMedia({staged.filePath, staged.fileName, kVideoContext}, &id);
    readUploads();
    // Without a stored entry there is no id to upload under. The list has been read again all the
    // same.
    if (!added.ok() || !id)
        return;
    const store::StoreState &s = services.state();
    media::UploadSession session;
    // Left empty when nobody is signed in.
    session.userId = s.isAuthenticated && s.authUser ? s.authUser->id : QString();
    // The callbacks below hold pointers to the action objects and not to this, so they do not
    // depend on the tab staying open. Those objects must outlive the upload.
    media::SettingsMediaActions *mediaActions = &services.media;
    store::NavigationActions *nav = &services.nav;
    session.updateMediaMeta = [mediaActions](qint64 rowId, QJsonObject fields) { mediaActions->tryUpdateMediaMeta(rowId, fields); };
    session.notify = [nav](QString text) { nav->setUploadNotice(text); };
    media::startMediaUpload(id, staged, proc, kVideoContext, session);
}

void VideosTabPrivate::pickAndUpload()
{
    if (uploading || procId().isEmpty() || !q->live())
        return;
    // Set before the picker opens, so a second click while it is open is refused.
    setUploading(true);
    // No captures, as in playUpload: the coroutine outlives this lambda and keeps its parameters.
    auto run = [](QPointer<VideosTab> self, VideosTabPrivate *d) -> QCoro::Task<> {
        std::optional<media::PickedLocalFile> picked;
        QString failure;
        try {
            // A picker handed in through the hooks takes the place of the media module's own.
            QCoro::Task<std::optional<media::PickedLocalFile>> picking = d->hooks.pickVideo ? d->hooks.pickVideo() : media::pickVideoFile();
            picked = co_await picking;
        } catch (...) {
            failure = bc::errorText(std::current_exception());
        }
        // The tab may have been closed while the picker was open, and d went with it.
        if (!self)
            co_return;
        // Runs for a pick, a cancel and an error alike, so the button comes back in each case.
        // With neither a file nor a failure nothing more happens.
        d->setUploading(false);
        if (!failure.isEmpty())
            d->services.nav.setUploadNotice(QStringLiteral("That video could not be added: ") + failure);
        else if (picked && self->live())
            d->addStaged({picked->filePath, picked->fileName, std::nullopt});
    };
    run(QPointer<VideosTab>(q), this);
}

// ---- Links ---------------------------------------------------------------------------------------

void VideosTabPrivate::openLink(const QString &url)
{
    // Stored links are checked when opened as well as when typed, since the list can hold entries
    // that did not come through addLink.
    if (!isOpenableVideoUrl(url)) {
        qWarning("[Videos] a link that is not a web address was not opened");
        services.nav.setUploadNotice(QStringLiteral("That link is not a web address, so it was not opened."));
        return;
    }
    store::openExternalLink(url.trimmed());
}

// Writes the whole list as one field and answers whether that worked. Callers build the list from
// currentLinks just before, so that changes made elsewhere are kept.
bool VideosTabPrivate::saveLinks(const QJsonArray &list)
{
    saving = true;
    add->setEnabled(false);
    const bool done = card::runIgnoringRemovedElsewhere([&] { return services.save.saveSharedField(kLinksField, list); },
                                                        [this](std::exception_ptr error) { services.card.reportSaveError(error); });
    saving = false;
    // The tab can be torn down during the save, and then its widgets are left alone.
    if (!q->tornDown()) {
        add->setEnabled(!linkUrl->text().isEmpty());
        // Catches up on a change that showLinks had to put off. With an editor still open it waits
        // for endEdit.
        if (linksPending && !edit)
            showLinks();
    }
    return done;
}

void VideosTabPrivate::addLink()
{
    if (saving || !q->live())
        return;
    // Kept as typed, to tell after the save whether the user has changed the boxes meanwhile.
    const QString typedUrl = linkUrl->text();
    const QString typedTitle = linkTitle->text();
    const QString problem = videoUrlProblem(typedUrl);
    if (!problem.isEmpty()) {
        linkProblem->setText(problem);
        linkProblem->show();
        return;
    }
    linkProblem->hide();
    const VideoLink link{bc::nextIdStamp(), typedUrl.trimmed(), typedTitle.trimmed()};
    // Added to the list as the store holds it now, so a link added elsewhere meanwhile stays.
    if (!saveLinks(withVideoLinkAdded(currentLinks(), link)) || q->tornDown())
        return;
    // Each box is emptied only if it still holds what was saved. After a failed save neither is,
    // so the user can try again.
    if (linkUrl->text() == typedUrl)
        linkUrl->clear();
    if (linkTitle->text() == typedTitle)
        linkTitle->clear();
}

void VideosTabPrivate::showLinks()
{
    // A rebuild now would leave the open editor without its place among the rows. endEdit calls
    // this again.
    if (edit) {
        linksPending = true;
        return;
    }
    linksPending = false;
    const QJsonArray list = currentLinks();
    const QList<VideoLink> links = videoLinksOf(list);
    QStringList names;
    // Positions in the whole list, not on screen: if a search matches links 1 and 3 of four, rows
    // 0 and 1 carry the indexes 1 and 3. Editing and removing work with these.
    QList<int> shownIndexes;
    for (int i = 0; i < links.size(); ++i)
        if (videoSearchMatches(query(), {links[i].title, links[i].url})) {
            shownIndexes << i;
            names << (links[i].title.isEmpty() ? links[i].url : links[i].title);
        }
    // The unfiltered list, so that the rows' indexes fit it. It relies on videoLinksOf keeping one
    // entry for each element, in order.
    shownLinks = list;
    clearLayout(linkRows);
    ++linksGeneration;
    pendingLinkRows = nullptr;
    // The indexes and links are copied, so later batches show the same list as the first one.
    buildRows(linkRows, &linksGeneration, int(shownIndexes.size()),
              [this, shownIndexes, links](int n) { return linkRow(shownIndexes[n], links[shownIndexes[n]]); });
    shownLinkNames = names;
    if (!shownIndexes.isEmpty())
        linksEmpty->clear();
    else if (links.isEmpty())
        linksEmpty->setText(QStringLiteral("No video links added yet."));
    else
        linksEmpty->setText(QStringLiteral("No links match \"%1\"").arg(query()));
    linksEmpty->setVisible(shownIndexes.isEmpty());
}

// index is the link's position in the whole list and goes into the edit and remove buttons.
QWidget *VideosTabPrivate::linkRow(int index, const VideoLink &link)
{
    auto *row = new QFrame(linkRows->parentWidget());
    row->setObjectName(QStringLiteral("videoRow"));
    const QString name = link.title.isEmpty() ? link.url : link.title;
    row->setAccessibleName(name);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(10, 8, 10, 8);
    line->setSpacing(8);
    const bool youtube = youtubeVideoId(link.url).has_value();
    line->addWidget(glyphLabel(youtube ? QStringLiteral("▶") : QStringLiteral("🔗"), "videoRank", row), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new QPushButton(name, row);
    title->setObjectName(QStringLiteral("linkTitle"));
    title->setAccessibleName(name);
    title->setToolTip(link.url);
    title->setCursor(Qt::PointingHandCursor);
    texts->addWidget(title, 0, Qt::AlignLeft);
    // Without a title the button above already shows the address, so it is not repeated.
    if (!link.title.isEmpty()) {
        auto *url = label(link.url, QStringLiteral("videoUrl"), row);
        url->setWordWrap(false);
        url->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(url);
    }
    line->addLayout(texts, 1);
    // Only YouTube links get Play, and only if the program supplied a window to play them in; the
    // browser button is there for all links.
    if (youtube && hooks.openVideoWindow) {
        auto *play = smallButton(QStringLiteral("▶ Play"), QStringLiteral("Play ") + name, {}, row);
        play->setObjectName(QStringLiteral("linkPlay"));
        line->addWidget(play, 0, Qt::AlignVCenter);
        QObject::connect(play, &QPushButton::clicked, q, [this, link] { hooks.openVideoWindow(link.url, link.title); });
    }
    auto *open = smallButton(QStringLiteral("↗"), QStringLiteral("Open in browser ") + name, QStringLiteral("Open in browser"), row);
    auto *editButton = smallButton(QStringLiteral("✎"), QStringLiteral("Edit ") + name, QStringLiteral("Edit"), row);
    auto *remove = smallButton(QStringLiteral("×"), QStringLiteral("Remove ") + name, QStringLiteral("Remove"), row);
    line->addWidget(open, 0, Qt::AlignVCenter);
    line->addWidget(editButton, 0, Qt::AlignVCenter);
    line->addWidget(remove, 0, Qt::AlignVCenter);
    QObject::connect(title, &QPushButton::clicked, q, [this, url = link.url] { openLink(url); });
    QObject::connect(open, &QPushButton::clicked, q, [this, url = link.url] { openLink(url); });
    // Queued, because startEdit replaces the row this button sits in.
    QObject::connect(editButton, &QPushButton::clicked, q, [this, index] {
        QMetaObject::invokeMethod(q, [this, index] { startEdit(index); }, Qt::QueuedConnection);
    });
    // Queued so that the question and the save run after the click has been handled.
    QObject::connect(remove, &QPushButton::clicked, q, [this, index] {
        QMetaObject::invokeMethod(q, [this, index] { removeLink(index); }, Qt::QueuedConnection);
    });
    return row;
}

void VideosTabPrivate::startEdit(int index)
{
    if (!q->live() || index < 0 || index >= shownLinks.size())
        return;
    if (edit)
        endEdit();
    finishLinkRows();
    const VideoLink link = videoLinkOf(shownLinks.at(index));
    auto e = std::make_unique<Editing>();
    e->index = index;
    // Kept as it is now, because shownLinks can differ by the time the user saves.
    e->seen = shownLinks;
    e->frame = new QFrame(linkRows->parentWidget());
    e->frame->setObjectName(QStringLiteral("videoRow"));
    e->frame->setAccessibleName(QStringLiteral("Edit video link"));
    auto *column = new QVBoxLayout(e->frame);
    column->setContentsMargins(10, 8, 10, 8);
    e->title = new QLineEdit(link.title, e->frame);
    e->title->setPlaceholderText(QStringLiteral("Title (optional)"));
    e->title->setAccessibleName(QStringLiteral("Edit title"));
    e->url = new QLineEdit(link.url, e->frame);
    e->url->setPlaceholderText(QStringLiteral("URL"));
    e->url->setAccessibleName(QStringLiteral("Edit URL"));
    e->problem = label(QString(), QStringLiteral("videoProblem"), e->frame);
    e->problem->hide();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    e->cancel = smallButton(QStringLiteral("Cancel"), QStringLiteral("Cancel"), {}, e->frame);
    e->save = smallButton(QStringLiteral("Save"), QStringLiteral("Save"), {}, e->frame);
    buttons->addWidget(e->cancel);
    buttons->addWidget(e->save);
    column->addWidget(e->title);
    column->addWidget(e->url);
    column->addWidget(e->problem);
    column->addLayout(buttons);
    QObject::connect(e->save, &QPushButton::clicked, q, [this] { commitEdit(); });
    // Cancel drops the editor's state, so it waits until the button's click is over.
    QObject::connect(e->cancel, &QPushButton::clicked, q, [this] {
        QMetaObject::invokeMethod(q, [this] { endEdit(); }, Qt::QueuedConnection);
    });
    QObject::connect(e->url, &QLineEdit::returnPressed, q, [this] { commitEdit(); });
    QObject::connect(e->title, &QLineEdit::returnPressed, q, [this] { commitEdit(); });
    QObject::connect(e->url, &QLineEdit::textEdited, q, [this] { edit->problem->hide(); });
    // Both fields are watched for Escape, see eventFilter.
    e->url->installEventFilter(this);
    e->title->installEventFilter(this);

    // The editor takes the row's place.
    QList<int> order;
    const QList<VideoLink> links = videoLinksOf(shownLinks);
    for (int i = 0; i < links.size(); ++i)
        if (videoSearchMatches(query(), {links[i].title, links[i].url}))
            order << i;
    // Turns the list index into a row position: if the search shows links 1 and 3, editing link 3
    // gives 1. A link the search hides gives -1, and its editor goes to the end of the rows.
    const int at = int(order.indexOf(index));
    if (at >= 0 && at < linkRows->count()) {
        QWidget *old = linkRows->itemAt(at)->widget();
        // Put in before the old row is taken out, so at means the same position for both.
        linkRows->insertWidget(at, e->frame);
        linkRows->removeWidget(old);
        old->hide();
        old->deleteLater();
    } else {
        linkRows->addWidget(e->frame);
    }
    // Set last; from here on showLinks only notes that the list has changed.
    edit = std::move(e);
    edit->title->setFocus();
}

bool VideosTabPrivate::eventFilter(QObject *watched, QEvent *event)
{
    if (edit && (watched == edit->url || watched == edit->title) && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        // Queued, because endEdit takes this filter off the very field whose key press is being
        // handled.
        QMetaObject::invokeMethod(q, [this] { endEdit(); }, Qt::QueuedConnection);
        // The key counts as handled, so the field itself does not get it.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void VideosTabPrivate::commitEdit()
{
    if (!edit || saving || !q->live())
        return;
    const QString url = edit->url->text().trimmed();
    const QString problem = videoUrlProblem(url);
    if (!problem.isEmpty()) {
        edit->problem->setText(problem);
        edit->problem->show();
        return;
    }
    // The current list is the base of the save and not the one the editor started from, which
    // would undo changes made elsewhere.
    QJsonArray list = currentLinks();
    const int at = locateVideoLink(list, edit->seen, edit->index);
    if (at < 0) {
        services.nav.setUploadNotice(VideosTab::kChangedWhileEditing);
        return;
    }
    // The editor closes only after a successful save, so a failure keeps the typed text.
    if (saveLinks(withVideoLinkReplaced(list, at, url, edit->title->text().trimmed())) && !q->tornDown())
        endEdit();
}

// Closes the editor without saving; commitEdit calls it after its own save. Without an open editor
// it does nothing.
void VideosTabPrivate::endEdit()
{
    if (!edit)
        return;
    edit->url->removeEventFilter(this);
    edit->title->removeEventFilter(this);
    edit->frame->hide();
    edit->frame->deleteLater();
    // Must come before showLinks, which returns early while an editor is set.
    edit.reset();
    if (!q->tornDown())
        showLinks();
}

void VideosTabPrivate::removeLink(int index)
{
    if (saving || !q->live() || index < 0 || index >= shownLinks.size())
        return;
    // The list the index belongs to, copied before the question because shownLinks can be replaced
    // while it is open.
    const QJsonArray seen = shownLinks;
    const VideoLink link = videoLinkOf(seen.at(index));
    if (!store::confirmDialog(QStringLiteral("Delete video link \"%1\"?").arg(link.title.isEmpty() ? link.url : link.title)))
        return;
    // Both conditions can have changed while the user was deciding.
    if (saving || !q->live())
        return;
    // Read only after the answer. If a link was put in ahead of this one meanwhile,
    // locateVideoLink looks for its new position, and the save keeps the other link.
    const QJsonArray list = currentLinks();
    const int at = locateVideoLink(list, seen, index);
    if (at < 0) {
        services.nav.setUploadNotice(VideosTab::kChangedNotRemoved);
        return;
    }
    // The rows are not touched here: the changed list comes back through the store selector, which
    // calls showLinks.
    saveLinks(withoutVideoLink(list, at));
}

// Looks at the full lists, so a search without matches does not bring up the empty state.
// Recommended videos still being read count as none; startRecommended calls this again when they
// arrive.
void VideosTabPrivate::updateEmptyState()
{
    const bool none = uploads.isEmpty() && currentLinks().isEmpty() && recommended.empty();
    emptyState->setVisible(none);
}

// ---- The tab -------------------------------------------------------------------------------------

VideosTab::VideosTab(const card::CardGroups &services, VideoActions &videos, VideosTabHooks hooks, QWidget *parent)
    : CardBody(services, parent), d(std::make_unique<VideosTabPrivate>(this, services, videos, std::move(hooks)))
{
    widgets::setThemedStyle(this, videosSheet());
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);
    // Before the drop zone and the selectors, whose callbacks use the widgets made here.
    d->build(column);
    column->addStretch();

    d->overlay = new media::DropOverlay(this, QStringLiteral("Drop a video here"));
    media::DropZoneOptions options;
    options.accept = media::VIDEO_EXTENSIONS;
    options.multiple = true;
    options.onFiles = [this](QList<media::DroppedFile> files) { addFiles(files); };
    options.onReject = [this](const QString &text) {
        services_.nav.setUploadNotice(text + QStringLiteral(" This area accepts video files."));
    };
    options.onOverChanged = [this](bool over) { d->overlay->setShown(over); };
    d->dropZone = new media::DropZone(this, std::move(options));

    // Missing shared content gives an empty list, the same answer as currentLinks.
    store::bindSelector(
        this, services_.store, [](const store::StoreState &s) { return s.sharedContent ? s.sharedContent->video_links : QJsonArray(); },
        [this](const QJsonArray &) {
            d->showLinks();
            d->updateEmptyState();
        });
    // The card's media is read again after every add, delete and upload: the tab reads its list then.
    store::bindSelector(
        this, services_.store, [](const store::StoreState &s) { return std::make_pair(s.media, s.surgeons); },
        [this](const auto &) {
            // Cleared so that the rows are rebuilt even if their texts are the same as before.
            d->shownUploads.clear();
            d->readUploads();
        });
    d->startRecommended();
}

VideosTab::~VideosTab()
{
    tearDown();
    // Done while d and the widgets still exist; it also makes a running address lookup stale.
    d->closePlayer();
    // The children are destroyed by the base class, after d is gone. Their handlers capture d's
    // object, so each connection to the tab is cut here; a signal sent during destruction would
    // otherwise reach freed memory.
    const QList<QObject *> children = findChildren<QObject *>();
    for (QObject *child : children)
        disconnect(child, nullptr, this, nullptr);
    d->edit.reset();
}

QLineEdit *VideosTab::searchBox() const { return d->search; }
QLineEdit *VideosTab::linkUrlBox() const { return d->linkUrl; }
QLineEdit *VideosTab::linkTitleBox() const { return d->linkTitle; }
QPushButton *VideosTab::addLinkButton() const { return d->add; }
QLabel *VideosTab::linkProblem() const { return d->linkProblem; }
QPushButton *VideosTab::uploadButton() const { return d->upload; }
// Null while there is no such button. Each showRecommended makes a new one, so the pointer should
// not be kept.
QPushButton *VideosTab::recommendedToggle() const { return d->toggle; }
QWidget *VideosTab::recommendedSection() const { return d->recommendedFrame; }
QWidget *VideosTab::emptyState() const { return d->emptyState; }
QStringList VideosTab::recommendedTitles() const { return d->shownRecommended; }
QStringList VideosTab::uploadNames() const
{
    QStringList out;
    // The first entry is the query and not a file, so it is skipped. With a cleared fingerprint
    // the result is empty.
    for (const QString &key : d->shownUploads.mid(1))
        out << key.section(u'|', 1, 1);
    return out;
}
// Empty while an editor is open, since the rows are then not a plain list of names.
QStringList VideosTab::linkNames() const { return d->edit ? QStringList() : d->shownLinkNames; }
// isVisibleTo asks whether the line would show if the tab did, so the answer is right even while
// the tab itself is hidden.
QString VideosTab::uploadsEmptyText() const { return d->uploadsEmpty->isVisibleTo(this) ? d->uploadsEmpty->text() : QString(); }
QString VideosTab::linksEmptyText() const { return d->linksEmpty->isVisibleTo(this) ? d->linksEmpty->text() : QString(); }
VideoPlayer *VideosTab::player() const { return d->player; }
qint64 VideosTab::playingId() const { return d->player ? d->playingId : 0; }
void VideosTab::playUpload(qint64 mediaId) { d->playUpload(mediaId); }
void VideosTab::removeUpload(qint64 mediaId) { d->removeUpload(mediaId); }
void VideosTab::addLink() { d->addLink(); }
void VideosTab::startEdit(int index) { d->startEdit(index); }
void VideosTab::removeLink(int index) { d->removeLink(index); }
// This and the three accessors below give null while no link is being edited.
QLineEdit *VideosTab::editTitleBox() const { return d->edit ? d->edit->title : nullptr; }
QLineEdit *VideosTab::editUrlBox() const { return d->edit ? d->edit->url : nullptr; }
QPushButton *VideosTab::editSaveButton() const { return d->edit ? d->edit->save : nullptr; }
QPushButton *VideosTab::editCancelButton() const { return d->edit ? d->edit->cancel : nullptr; }
bool VideosTab::recommendedLoaded() const { return d->recommendedLoaded; }

void VideosTab::addFiles(const QList<media::DroppedFile> &files)
{
    if (d->uploading || !live())
        return;
    // One after the other, in drop order.
    for (const media::DroppedFile &f : files) {
        // Caught for each file, so one that fails does not keep the rest from being added. A file
        // that yields no staged copy is passed over.
        try {
            if (const std::optional<media::StagedFile> staged = media::stageBytesInMediaFolder(f.fileName, f.bytes))
                d->addStaged(*staged);
        } catch (...) {
            services_.nav.setUploadNotice(QStringLiteral("That video could not be added: ") + bc::errorText(std::current_exception()));
        }
    }
}

} // namespace bc::evidence
