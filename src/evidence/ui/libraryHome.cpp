/*
 * Builds the home page of the evidence or the video library: counters, a search box, procedure
 * cards grouped by specialty, and the cards of the custom sections. Showing the page calls
 * reload(), which asks the library actions for an index read; the result is kept and draw()
 * combines it with the store's state, the search text and the reference counts into one view. Each
 * draw builds a new content widget, whose cards are made in small slices while the replaced widget
 * is deleted in slices too. An open rename holds drawing back until finishRename() ends it.
 * Changes go out through the navigation, structure and library action groups, and the page then
 * follows the store or reads the index again.
 */
#include "evidence/ui/libraryHome.h"

#include "core/log.h"
#include "evidence/ui/evidenceBadges.h"
#include "media/ui/flowLayout.h"
#include "notes/ui/keyFilters.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/structureActions.h"
#include "widgets/menuAccessible.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFutureWatcher>
#include <QMouseEvent>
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

// The selectors work by object name, so a name set further down (libraryCard, libraryMore,
// libraryCountOn and so on) has to match its rule here, or the widget silently loses its look. The
// {--name} marks are theme tokens rather than valid style sheet syntax, so the text has to pass
// through setThemedStyle, as the constructor does.
QString libraryHomeSheet()
{
    return QStringLiteral(
               "QScrollArea#libraryScroll, QWidget#libraryBody { background: {--bg-page}; }"
               "QLabel#libraryLine, QLabel#libraryMuted { color: {--text-muted}; font-size: 13px; }"
               "QFrame#libraryCounter { background: {--bg-white}; border: 1px solid {--border}; border-radius: 10px; }"
               "QLabel#libraryCounterValue { color: {--text-primary}; font-size: 22px; font-weight: 700; }"
               "QLabel#libraryCounterLabel { color: {--text-muted}; font-size: 12px; }"
               "QLineEdit#librarySearch, QLineEdit#libraryNewSection, QLineEdit#libraryRename { background: {--bg-white}; color: {--text-primary};"
               " border: 1px solid {--border}; border-radius: 8px; padding: 6px 10px; font-size: 13px; }"
               "QLineEdit#librarySearch:focus, QLineEdit#libraryNewSection:focus, QLineEdit#libraryRename:focus { border: 1px solid {--accent}; }"
               "QPushButton#libraryGroupHeader { background: transparent; border: none; text-align: left; padding: 6px 2px;"
               " color: {--text-primary}; font-size: 15px; font-weight: 600; }"
               "QPushButton#libraryGroupHeader:hover { color: {--accent-text}; }"
               "QPushButton#libraryCard { background: {--bg-white}; border: 1px solid {--border}; border-radius: 10px; text-align: left; }"
               "QPushButton#libraryCard:hover, QPushButton#libraryCard:focus { border: 1px solid {--accent}; }"
               "QLabel#libraryCardName { color: {--text-primary}; font-size: 14px; font-weight: 600; }"
               "QLabel#libraryCount { color: {--text-muted}; font-size: 12px; }"
               "QLabel#libraryCountOn { color: {--accent-text}; font-size: 12px; font-weight: 600; }"
               "QLabel#libraryOpen { color: {--accent-text}; font-size: 12px; }"
               "QLabel#librarySectionsTitle { color: {--text-primary}; font-size: 15px; font-weight: 600; }"
               "QLabel#libraryEmptyTitle { color: {--text-primary}; font-size: 15px; font-weight: 600; }"
               "QPushButton#libraryMore { background: transparent; border: 1px solid {--border}; border-radius: 6px;"
               " color: {--text-secondary}; padding: 2px 8px; }"
               "QPushButton#libraryMore:hover { background: {--bg-hover}; }") +
           badgeSheet();
}

// Plain text format is set explicitly because QLabel otherwise guesses: a section name that looks
// like markup would be rendered as rich text instead of being shown as typed.
QLabel *homeLabel(const QString &text, const char *name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A card that is one button: a click opens it (a little later for a card that renames on a double
// click, so that the double click can still stop it); its labels are laid out inside.
// A card's text fills the card, whose size is fixed: its size hints are the room it has, not QLabel's
// trial layouts of the rich text (most of a large index's layout time).
class CardText : public QLabel {
public:
    // The room is the card's size less its layout margins. It is fixed at construction, so a card
    // whose size or margins changed later would need a new CardText.
    CardText(QSize room, QWidget *parent) : QLabel(parent), room_(room) {}
    QSize sizeHint() const override { return room_; }
    QSize minimumSizeHint() const override { return room_; }

private:
    QSize room_;
};

// QPushButton measures its own text and icon, not a layout placed inside it, so the size functions
// here ask the layout instead. A card with a fixed width and a free height, such as a section
// card, gets its height from its wrapped name that way; a card fixed in both directions answers
// without any layout work.
class ClickCard : public QPushButton {
public:
    ClickCard(QWidget *parent, std::function<void()> open, std::function<void()> rename = {})
        : QPushButton(parent), open_(std::move(open)), rename_(std::move(rename))
    {
        setObjectName(QStringLiteral("libraryCard"));
        setCursor(Qt::PointingHandCursor);
        setAutoDefault(false);
        pending_.setSingleShot(true);
        // Without a rename the interval is 0, so open_ still runs from the event loop, after the
        // button has finished handling its click. With one, the wait is the system's double-click
        // time. The timer is a member, so a card deleted during the wait never opens.
        pending_.setInterval(rename_ ? QApplication::doubleClickInterval() : 0);
        QObject::connect(&pending_, &QTimer::timeout, this, [this] { open_(); });
        QObject::connect(this, &QPushButton::clicked, this, [this] { pending_.start(); });
    }
    // A card of fixed size never asks its text's height (a large index would lay every text out again).
    bool hasHeightForWidth() const override { return minimumHeight() != maximumHeight() && layout() && layout()->hasHeightForWidth(); }
    int heightForWidth(int w) const override { return layout() ? layout()->totalHeightForWidth(w) : QPushButton::heightForWidth(w); }
    QSize sizeHint() const override
    {
        // Equal minimum and maximum sizes mean setFixedSize was used, as on procedure cards.
        // setFixedWidth leaves the height range open, so the two differ and the layout is asked.
        if (minimumSize() == maximumSize())
            return minimumSize();
        return layout() ? layout()->totalSizeHint() : QPushButton::sizeHint();
    }
    QSize minimumSizeHint() const override
    {
        if (minimumSize() == maximumSize())
            return minimumSize();
        return layout() ? layout()->totalMinimumSize() : QPushButton::minimumSizeHint();
    }

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        // Qt's default treats the second press of a double click as an ordinary press, which suits
        // a card without a rename.
        if (!rename_)
            return QPushButton::mouseDoubleClickEvent(event);
        // The first click has already started the timer, so it must be stopped or the section
        // would open under the rename box. The base class is not called: the button never counts
        // as pressed, and the second release therefore sends no further click.
        pending_.stop();
        rename_();
    }

private:
    std::function<void()> open_;
    std::function<void()> rename_;
    QTimer pending_;
};

} // namespace

// State and workings of the page, used from the GUI thread. The widgets created by build() stay
// for the page's lifetime, except content, which draw() replaces.
class LibraryHomePrivate {
public:
    LibraryHomePrivate(LibraryHome *q, LibraryKind kind, LibraryGroups g) : q(q), kind(kind), g(std::move(g)) {}

    LibraryHome *q;
    LibraryKind kind;
    // Holds references to the store and the action groups, so those must outlive the page.
    LibraryGroups g;
    LibraryIndexRead read;
    // Set by the first finished read, even one that reported an error, and not reset afterwards:
    // later reads leave the current view on screen instead of bringing the loading line back.
    bool loaded = false;
    bool reading = false;
    // Remembers that reload() was called during a read, whose result may already be out of date.
    bool readAgain = false;
    // Counts already looked up, by procedure name, so that typing in the search box does not
    // repeat the table look-ups on every draw.
    QHash<QString, ReferenceCounts> countsByName;
    // Empty until the tables are there; draw() then hands the view an empty function instead.
    ReferenceCountsFor tableCounts;

    QPushButton *newSection = nullptr;
    QWidget *newForm = nullptr;
    QLineEdit *newBox = nullptr;
    // The video page makes two counters and leaves the third null, so users of this array check
    // for null.
    QLabel *counters[3] = {};
    QLineEdit *search = nullptr;
    QLabel *loadingLine = nullptr;
    QWidget *content = nullptr;
    QVBoxLayout *contentLayout = nullptr;
    QWidget *empty = nullptr;
    QLabel *emptyTitle = nullptr;
    QLabel *emptyText = nullptr;
    // Names of the expanded specialties. It is kept outside the view so that expansion survives a
    // redraw; it begins empty, so the groups begin collapsed.
    QSet<QString> openGroups;
    // Not null exactly while a rename is open. The box is a child of a section card, which is why
    // draw() must not replace the cards in the meantime.
    QLineEdit *renameBox = nullptr;
    QString renaming;
    // What the last completed draw showed. groupNames() and sectionNames() answer from it, not
    // from the widgets.
    LibraryIndexView view;
    // Cards still to be made for the drawn view, a few per turn of the event loop.
    std::vector<std::function<void()>> pending;
    // Index of the next entry of pending to run; the cards are complete when it reaches the size
    // of pending.
    size_t made = 0;
    // Raised by each draw, so that a slice scheduled for an earlier view can tell that it is out
    // of date.
    int generation = 0;

    bool video() const { return kind == LibraryKind::Video; }
    void build();
    void draw();
    void fillSlice(int generation);
    void retire(QWidget *old);
    void retireSlice();
    QList<QPointer<QWidget>> retiring; // views drawn before, deleted a slice at a time
    QWidget *procedureCard(QWidget *parent, const LibraryProcedureCard &c);
    QWidget *sectionCard(QWidget *parent, const LibrarySectionCard &c);
    void openProcedure(const QString &id);
    void openSection(const QString &id);
    void finishRename(bool save);
    void loadTables();
};

// Runs once, from the constructor. The later functions use these widgets without checking them for
// null, apart from the counters, so this has to come before anything that can draw.
void LibraryHomePrivate::build()
{
    auto *outer = new QVBoxLayout(q);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(q);
    scroll->setObjectName(QStringLiteral("libraryScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("libraryBody"));
    scroll->setWidget(body);
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(32, 24, 32, 24);
    col->setSpacing(12);

    // Header: the line and "+ New Section" with its inline box.
    auto *head = new QHBoxLayout;
    auto *line = homeLabel(video() ? QStringLiteral("All videos organized by procedure — select from the sidebar or below")
                               : QStringLiteral("All research organized by procedure — select a procedure from the sidebar or below"),
                       "libraryLine", body);
    line->setWordWrap(true);
    head->addWidget(line, 1);
    newSection = shell::flatButton(QStringLiteral("+ New Section"), body, QStringLiteral("libraryMore"));
    head->addWidget(newSection, 0, Qt::AlignTop);
    col->addLayout(head);
    newForm = new QWidget(body);
    auto *form = new QHBoxLayout(newForm);
    form->setContentsMargins(0, 0, 0, 0);
    newBox = new QLineEdit(newForm);
    newBox->setObjectName(QStringLiteral("libraryNewSection"));
    newBox->setPlaceholderText(QStringLiteral("Section name..."));
    newBox->setAccessibleName(QStringLiteral("Section name"));
    auto *add = shell::flatButton(QStringLiteral("Add"), newForm, QStringLiteral("libraryMore"));
    auto *close = shell::flatButton(QStringLiteral("✕"), newForm, QStringLiteral("libraryMore"));
    close->setAccessibleName(QStringLiteral("Close new section"));
    form->addWidget(newBox, 1);
    form->addWidget(add);
    form->addWidget(close);
    newForm->setMaximumWidth(520);
    newForm->hide();
    col->addWidget(newForm);
    QObject::connect(newSection, &QPushButton::clicked, q, [this] {
        newForm->show();
        newBox->setFocus();
    });
    QObject::connect(newBox, &QLineEdit::returnPressed, q, [this] { q->submitNewSection(); });
    QObject::connect(add, &QPushButton::clicked, q, [this] { q->submitNewSection(); });
    // Closing with the button or with Escape discards the typed name. A failed submit does not
    // come through here and keeps the text.
    auto closeForm = [this] {
        newBox->clear();
        newForm->hide();
    };
    QObject::connect(close, &QPushButton::clicked, q, closeForm);
    newBox->installEventFilter(new notes::EscapeFilter(newBox, closeForm));

    // Counters.
    auto *counterRow = new QHBoxLayout;
    counterRow->setSpacing(12);
    const QStringList labels = video() ? QStringList{QStringLiteral("Video Links"), QStringLiteral("Uploaded Files"), QStringLiteral("Procedures")}
                                       : QStringList{QStringLiteral("References"), QStringLiteral("Uploaded Files"), QStringLiteral("Procedures")};
    const int shown = video() ? 2 : 3;
    for (int i = 0; i < shown; ++i) {
        auto *box = new QFrame(body);
        box->setObjectName(QStringLiteral("libraryCounter"));
        box->setMaximumWidth(280);
        auto *bc = new QVBoxLayout(box);
        bc->setContentsMargins(16, 10, 16, 10);
        counters[i] = homeLabel(QStringLiteral("0"), "libraryCounterValue", box);
        // The plain label is stored on the widget because draw() rebuilds the accessible name from
        // it with each new number, for example "References: 12".
        counters[i]->setProperty("counterLabel", labels[i]);
        counters[i]->setAccessibleName(labels[i] + QStringLiteral(": 0"));
        bc->addWidget(counters[i]);
        bc->addWidget(homeLabel(labels[i], "libraryCounterLabel", box));
        counterRow->addWidget(box, 1);
    }
    counterRow->addStretch(1);
    col->addLayout(counterRow);

    search = new QLineEdit(body);
    search->setObjectName(QStringLiteral("librarySearch"));
    search->setPlaceholderText(video() ? QStringLiteral("Search procedures or sections...")
                                       : QStringLiteral("Search procedures in library..."));
    search->setAccessibleName(video() ? QStringLiteral("Search procedures or sections") : QStringLiteral("Search procedures in library"));
    search->setClearButtonEnabled(true);
    search->setMaximumWidth(520);
    shell::nameClearButton(search, QStringLiteral("Clear search"));
    // Every change of the text redraws the whole list. Cards of the previous view that were not
    // made yet are dropped, so fast typing does not pile up work.
    QObject::connect(search, &QLineEdit::textChanged, q, [this] { draw(); });
    col->addWidget(search);

    loadingLine = homeLabel(QStringLiteral("Loading library…"), "libraryMuted", body);
    col->addWidget(loadingLine);

    empty = new QWidget(body);
    auto *ec = new QVBoxLayout(empty);
    ec->setContentsMargins(0, 24, 0, 24);
    emptyTitle = homeLabel(QString(), "libraryEmptyTitle", empty);
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyText = homeLabel(QString(), "libraryMuted", empty);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    ec->addWidget(emptyTitle);
    ec->addWidget(emptyText);
    empty->hide();
    col->addWidget(empty);

    // An empty placeholder that fixes where the list stands in the column; the first draw puts the
    // real list in its place.
    content = new QWidget(body);
    contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    col->addWidget(content);
    col->addStretch(1);
}

void LibraryHomePrivate::loadTables()
{
    // With the hook set, the counts are ready before the first draw and no background work is
    // started.
    if (g.hooks.referenceCounts) {
        tableCounts = g.hooks.referenceCounts;
        return;
    }
    // The shipped tables are parsed and indexed on first use: off the GUI thread.
    struct Tables {
        // The function stored in tableCounts keeps a copy of this struct, and with it shared
        // ownership, so the raw pointers it passes to referenceCounts stay valid for as long as
        // the function exists.
        std::shared_ptr<const PaperIndex> papers;
        std::shared_ptr<const TextbookIndex> readings;
        std::shared_ptr<const VideoIndex> videos;
    };
    // The watcher is a child of the page, so the result is simply not delivered if the page goes
    // first. The worker captures nothing from the page and can finish on its own.
    auto *watcher = new QFutureWatcher<Tables>(q);
    QObject::connect(watcher, &QFutureWatcher<Tables>::finished, q, [this, watcher] {
        const Tables t = watcher->result();
        watcher->deleteLater();
        tableCounts = [t](const QString &name) { return referenceCounts(t.papers.get(), t.readings.get(), t.videos.get(), name); };
        countsByName.clear();
        // If the index is still being read there is nothing to redraw: the draw that follows the
        // read picks the counts up.
        if (loaded)
            draw();
    });
    // The future is set after the finished handler is connected, so that a very quick load cannot
    // finish unnoticed.
    watcher->setFuture(QtConcurrent::run([] { return Tables{loadFoundationalPapers(), loadTextbookReadings(), loadCuratedVideos()}; }));
}

// Rebuilds the list from scratch and is called for every kind of change: a finished read, the
// store, the search text, a toggled group, a theme switch, the arrival of the tables and the end
// of a rename. Before the first read it only shows the loading line.
void LibraryHomePrivate::draw()
{
    if (renameBox)
        return; // an open rename keeps its card; the view follows when it closes
    loadingLine->setVisible(!loaded);
    if (!loaded)
        return;
    // The snapshot is held in a local for the whole function, so the view is worked out from a
    // single state of the store.
    const auto held = g.store.snapshot();
    const QString query = search->text().trimmed();
    // Stays empty while the tables are loading. Once they are there, it answers from countsByName
    // and runs the real look-up once per name.
    ReferenceCountsFor counts;
    if (tableCounts)
        counts = [this](const QString &name) {
            auto it = countsByName.constFind(name);
            if (it == countsByName.constEnd())
                it = countsByName.insert(name, tableCounts(name));
            return *it;
        };
    view = libraryIndexView(kind, *held, read, query, counts);
    // A screen reader reads the label with its number.
    const qint64 totals[3] = {qint64(view.entries), qint64(view.files), qint64(view.procedures)};
    for (int i = 0; i < 3; ++i) {
        if (!counters[i])
            continue;
        counters[i]->setText(QString::number(totals[i]));
        counters[i]->setAccessibleName(counters[i]->property("counterLabel").toString() + QStringLiteral(": ") + counters[i]->text());
    }

    // A new content widget replaces the old one whole: one widget to hide instead of every card.
    pending.clear();
    made = 0;
    // The queue is emptied before the old view is retired because its entries hold raw pointers to
    // that view's holders and layouts. Raising the generation stops a slice already scheduled for
    // that view from working on the new queue.
    const int drawn = ++generation;
    auto *fresh = new QWidget(content->parentWidget());
    auto *col = new QVBoxLayout(fresh);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    for (const LibrarySpecialtyGroup &group : view.groups) {
        const bool open = openGroups.contains(group.name);
        auto *header = shell::flatButton(QString(), fresh, QStringLiteral("libraryGroupHeader"));
        // The three values go in with one arg() call, so a specialty name that itself contains
        // "%3" is not filled in by mistake. A closed group reads like "▶  Spine   4 procedures".
        const QString text = QStringLiteral("%1  %2   %3")
                                 .arg(open ? QStringLiteral("▼") : QStringLiteral("▶"), group.name,
                                      countText(qint64(group.procedures.size()), QStringLiteral("procedure"), QStringLiteral("procedures")));
        // A button takes "&" in its text as a shortcut mark, so the text goes through literalText
        // first. The accessible name and the "group" property keep the name unchanged, and
        // groupToggle() compares with the latter.
        header->setText(widgets::literalText(text));
        header->setAccessibleName(group.name);
        header->setProperty("group", group.name);
        header->setToolTip(open ? QStringLiteral("Collapse") : QStringLiteral("Expand"));
        const QString name = group.name;
        QObject::connect(header, &QPushButton::clicked, q, [this, name] {
            // remove() returns false when the name was not in the set, so this one test switches
            // between open and closed.
            if (!openGroups.remove(name))
                openGroups.insert(name);
            // Deferred because draw() takes away the very header whose click is being handled.
            QTimer::singleShot(0, q, [this] { draw(); });
        });
        col->addWidget(header);
        if (open) {
            auto *cards = new QWidget(fresh);
            auto *flow = new media::FlowLayout(cards, 10);
            flow->setContentsMargins(0, 0, 0, 6);
            // Only open groups queue cards; a closed one costs just its header. The card data is
            // copied into the entry, since it may run turns later, while cards and flow are plain
            // pointers that stay good until the next draw clears the queue.
            for (const LibraryProcedureCard &c : group.procedures)
                pending.push_back([this, cards, flow, c] {
                    QWidget *card = procedureCard(cards, c);
                    flow->addWidget(card);
                    // A child created after its parent is already on screen stays hidden until it
                    // is shown explicitly, and that is the case for the later slices.
                    card->show();
                });
            col->addWidget(cards);
        }
    }
    // Custom sections have no collapsing header, so their cards are queued on every draw, after
    // those of the open groups.
    if (!view.sections.empty()) {
        col->addSpacing(8);
        col->addWidget(homeLabel(QStringLiteral("Custom Sections"), "librarySectionsTitle", fresh));
        auto *cards = new QWidget(fresh);
        auto *flow = new media::FlowLayout(cards, 10);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const LibrarySectionCard &c : view.sections)
            pending.push_back([this, cards, flow, c] {
                QWidget *card = sectionCard(cards, c);
                flow->addWidget(card);
                card->show();
            });
        col->addWidget(cards);
    }
    // replaceWidget gives the old layout item back to the caller, and that item is what is deleted
    // here. The old widget itself is still a child of the page body, so it has to be hidden and
    // then retired separately.
    delete content->parentWidget()->layout()->replaceWidget(content, fresh);
    content->hide();
    retire(content);
    content = fresh;
    contentLayout = col;
    fillSlice(drawn);

    const bool searching = !query.isEmpty();
    // Sections count as content on the video page only. On the evidence page the notice depends on
    // the procedure groups alone: with no group but two sections it appears above the two section
    // cards.
    const bool none = video() ? view.groups.empty() && view.sections.empty() : view.groups.empty();
    empty->setVisible(none);
    if (video()) {
        emptyTitle->setText(searching ? QStringLiteral("No matching results") : QStringLiteral("No videos added yet"));
        emptyText->setText(searching ? QStringLiteral("Try a different search term.")
                                     : QStringLiteral("Select a procedure from the sidebar to add videos, or create a custom section."));
    } else {
        emptyTitle->setText(searching ? QStringLiteral("No matching procedures") : QStringLiteral("No evidence added yet"));
        emptyText->setText(searching ? QStringLiteral("Try a different search term.")
                                     : QStringLiteral("Select a procedure from the sidebar to add references and upload papers."));
    }
    // Sent after the first slice, so cards may still be missing when it arrives; filling() tells
    // whether more are to come.
    emit q->refreshed();
}

// An old view goes a slice at a time as well: hundreds of cards deleted in one turn would hold the
// GUI thread as long as making them.
void LibraryHomePrivate::retire(QWidget *old)
{
    // A queue that is not empty already has a timer running, and that chain goes on until the
    // queue is empty. Starting another would delete two slices per turn.
    const bool idle = retiring.isEmpty();
    // The cards are queued ahead of their holder, so that when the holder's turn comes little is
    // left for its destructor to delete.
    for (QWidget *card : old->findChildren<QWidget *>(QStringLiteral("libraryCard")))
        retiring << card;
    retiring << old;
    if (idle)
        QTimer::singleShot(0, q, [this] { retireSlice(); });
}

void LibraryHomePrivate::retireSlice()
{
    // Eight entries go per turn: a view of 20 cards plus its holder makes 21 entries and is gone
    // after turns of 8, 8 and 5.
    for (int i = 0; i < 8 && !retiring.isEmpty(); ++i)
        delete retiring.takeFirst().data(); // a card before its holder; null once gone with it
    if (!retiring.isEmpty())
        QTimer::singleShot(0, q, [this] { retireSlice(); });
}

void LibraryHomePrivate::fillSlice(int drawn)
{
    // The cards are made a screenful at a time: each slice is a short stretch of the GUI thread, the
    // first (what the window shows first) at once, the rest on the following turns of the loop.
    constexpr size_t kCardsPerSlice = 4;
    // A newer draw has replaced the queue and started its own chain, so this one ends without
    // scheduling anything.
    if (drawn != generation)
        return;
    // With 10 cards queued, made goes from 0 to 4, then 8, then 10: one slice at once and two on
    // later turns.
    const size_t to = std::min(pending.size(), made + kCardsPerSlice);
    for (; made < to; ++made)
        pending[made]();
    if (made < pending.size())
        QTimer::singleShot(0, q, [this, drawn] { fillSlice(drawn); });
}

// A procedure card is a button with one rich-text label (a large index makes hundreds of them, and
// each further widget costs its creation and its style), drawn with the current theme's tokens.
QWidget *LibraryHomePrivate::procedureCard(QWidget *parent, const LibraryProcedureCard &c)
{
    // The id is copied for the click handler, because c belongs to the queue entry, which the next
    // draw destroys while the card may still exist.
    const QString id = c.id;
    auto *card = new ClickCard(parent, [this, id] { openProcedure(id); });
    card->setToolTip(QStringLiteral("Open"));
    // Fixed in both directions, which is what lets ClickCard and CardText answer size questions
    // without laying the text out.
    card->setFixedSize(260, 128);
    card->setAccessibleName(c.name);
    card->setProperty("procedureId", c.id);
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(14, 12, 14, 12);
    const auto tok = [](const char *name) { return widgets::themeToken(name); };
    // The name on one line (cut with "…" when too long; the whole name is the card's accessible name
    // and its tooltip): a text that never wraps is laid out once.
    QFont nameFont = card->font();
    // Same size and weight as in the HTML below (14 px, and DemiBold is 600), or the measured
    // width would not match the drawn one. The card is 260 wide with margins of 14 on both sides,
    // which leaves 232; cutting at 228 keeps 4 pixels spare.
    nameFont.setPixelSize(14);
    nameFont.setWeight(QFont::DemiBold);
    const QString name = QFontMetrics(nameFont).elidedText(c.name, Qt::ElideRight, 228);
    if (name != c.name)
        card->setToolTip(c.name);
    // The name is shortened before it is escaped: cutting the escaped text could split an entity
    // such as "&amp;" and show its remains.
    QString html = QStringLiteral("<div style=\"font-size:14px; font-weight:600; color:%1;\">%2</div>")
                       .arg(tok("--text-primary"), name.toHtmlEscaped());
    if (!c.levels.isEmpty()) {
        QStringList chips;
        for (const QString &level : c.levels) {
            // The badge tone selects a pair of theme tokens: Success gives "--success-text" on
            // "--success-bg", and a tone other than Success or Info keeps "warn".
            const char *family = "warn";
            switch (evidenceLevelTone(level)) {
            case BadgeTone::Success: family = "success"; break;
            case BadgeTone::Info: family = "info"; break;
            default: break;
            }
            const QByteArray text = QByteArray("--") + family + "-text";
            const QByteArray bg = QByteArray("--") + family + "-bg";
            chips << QStringLiteral("<span style=\"color:%1; background-color:%2; font-size:11px; font-weight:600;\">&nbsp;%3&nbsp;</span>")
                         .arg(tok(text.constData()), tok(bg.constData()), level.toHtmlEscaped());
        }
        html += QStringLiteral("<div style=\"margin-top:6px;\">%1</div>").arg(chips.join(QStringLiteral(" ")));
    }
    QStringList own, data;
    // With always set, a zero is still shown, in the muted colour; without it, a count of zero or
    // less is left out. A procedure with no refs, no files and 2 key papers thus gets a muted
    // first row and a second row naming only the papers.
    auto count = [&](QStringList &into, qint64 n, const QString &one, const QString &many, bool always) {
        if (!always && n <= 0)
            return;
        into << QStringLiteral("<span style=\"color:%1;%2\">%3</span>")
                    .arg(n > 0 ? tok("--accent-text") : tok("--text-muted"), n > 0 ? QStringLiteral(" font-weight:600;") : QString(),
                         countText(n, one, many));
    };
    if (video()) {
        count(own, c.entries, QStringLiteral("link"), QStringLiteral("links"), true);
        count(own, c.files, QStringLiteral("file"), QStringLiteral("files"), true);
        count(data, c.reference.videos, QStringLiteral("recommended video"), QStringLiteral("recommended videos"), false);
    } else {
        count(own, c.entries, QStringLiteral("ref"), QStringLiteral("refs"), true);
        count(own, c.files, QStringLiteral("file"), QStringLiteral("files"), true);
        count(data, c.reference.papers, QStringLiteral("key paper"), QStringLiteral("key papers"), false);
        count(data, c.reference.readings, QStringLiteral("textbook reading"), QStringLiteral("textbook readings"), false);
    }
    html += QStringLiteral("<div style=\"margin-top:6px; font-size:12px;\">%1</div>").arg(own.join(QStringLiteral(" &nbsp;·&nbsp; ")));
    if (!data.isEmpty())
        html += QStringLiteral("<div style=\"margin-top:2px; font-size:12px;\">%1</div>").arg(data.join(QStringLiteral(" &nbsp;·&nbsp; ")));
    html += QStringLiteral("<div align=\"right\" style=\"margin-top:6px; font-size:12px; color:%1;\">Open →</div>").arg(tok("--accent-text"));
    // The text gets 260 - 28 = 232 by 128 - 24 = 104 pixels.
    auto *text = new CardText(card->size().shrunkBy(col->contentsMargins()), card);
    text->setTextFormat(Qt::RichText);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setText(html);
    // Lets clicks and hovering pass through the label to the button behind it.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    col->addWidget(text);
    return card;
}

// Built from separate labels, unlike a procedure card, because startRename() swaps the name label
// for an edit box in place. Only the width is fixed, so a long name wraps and the card grows in
// height.
QWidget *LibraryHomePrivate::sectionCard(QWidget *parent, const LibrarySectionCard &c)
{
    const QString id = c.id;
    // The rename is put off to the next turn because it is asked for from inside the card's own
    // mouse event, and starting one can redraw the cards if another rename is still open.
    auto *card = new ClickCard(parent, [this, id] { openSection(id); },
                               [this, id] { QTimer::singleShot(0, q, [this, id] { q->startRename(id); }); });
    widgets::offerMenuAsAccessibleAction(card);
    card->setFixedWidth(260);
    card->setAccessibleName(c.name);
    card->setProperty("sectionId", c.id);
    card->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(card, &QWidget::customContextMenuRequested, q,
                     [this, card, id](QPoint pos) { q->openSectionMenu(id, card->mapToGlobal(pos)); });
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(14, 12, 14, 12);
    col->setSpacing(6);
    auto *top = new QHBoxLayout;
    auto *name = homeLabel(c.name, "libraryCardName", card);
    name->setObjectName(QStringLiteral("libraryCardName"));
    // The mark by which startRename() tells the name from the card's other labels.
    name->setProperty("sectionName", true);
    name->setWordWrap(true);
    card->setToolTip(video() ? QStringLiteral("Rename — double-click, or use the ⋯ menu") : QStringLiteral("Double-click to rename"));
    top->addWidget(name, 1);
    if (video()) {
        auto *more = new QPushButton(QStringLiteral("⋯"), card);
        more->setObjectName(QStringLiteral("libraryMore"));
        more->setToolTip(QStringLiteral("Options"));
        more->setAccessibleName(QStringLiteral("Options for %1").arg(c.name));
        more->setCursor(Qt::PointingHandCursor);
        QObject::connect(more, &QPushButton::clicked, q,
                         [this, more, id] { q->openSectionMenu(id, more->mapToGlobal(QPoint(0, more->height()))); });
        top->addWidget(more, 0, Qt::AlignTop);
    }
    // This row must stay the first item of the column: startRename() casts the first item to a
    // horizontal layout and inserts its box there.
    col->addLayout(top);
    col->addWidget(homeLabel(countText(c.files, QStringLiteral("file"), QStringLiteral("files")), c.files > 0 ? "libraryCountOn" : "libraryCount", card));
    col->addWidget(homeLabel(QStringLiteral("Open →"), "libraryOpen", card), 0, Qt::AlignRight);
    // Only the labels let the mouse through. The "⋯" button keeps its own clicks, so using it does
    // not open the section as well.
    for (QLabel *l : card->findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return card;
}

void LibraryHomePrivate::openProcedure(const QString &id)
{
    if (video())
        g.nav.setSelectedVideoProc(id);
    else
        g.nav.setSelectedEvidenceProc(id);
}

void LibraryHomePrivate::openSection(const QString &id)
{
    if (video())
        g.nav.setSelectedVideoCustomSection(id);
    else
        g.nav.setSelectedEvidenceCustomSection(id);
}

// Ends an open rename, saving or not. Return, Escape and loss of focus can all lead here for the
// same box; the first call clears renameBox, so later ones return at once.
void LibraryHomePrivate::finishRename(bool save)
{
    if (!renameBox)
        return;
    const QString text = renameBox->text().trimmed();
    const QString id = renaming;
    QLineEdit *ended = renameBox;
    renameBox = nullptr;
    renaming.clear();
    // Blocked before hiding, because hiding takes the focus away and would make the box report
    // editingFinished once more. That late cancel could then hit a rename opened in the meantime.
    ended->blockSignals(true);
    ended->hide();
    // Deleted later, since this may be running inside one of the box's own signals.
    ended->deleteLater();
    // Looked up again, because the section may have disappeared from the store while the box was
    // open. An empty or unchanged name is not written either.
    const auto section = shell::findById(g.store.get().customSections, id);
    if (save && section && !text.isEmpty() && text != section->name)
        g.structure.attempt([&] { g.structure.renameCustomSection(id, text); });
    q->reload();
    // Nothing brings the hidden name label back by hand: this draw makes new cards, and it also
    // catches up on any draws skipped while the box was open.
    draw();
}

// ---- The widget ----------------------------------------------------------------------------------

LibraryHome::LibraryHome(LibraryKind kind, LibraryGroups groups, QWidget *parent)
    : QWidget(parent), d(std::make_unique<LibraryHomePrivate>(this, kind, std::move(groups)))
{
    setObjectName(kind == LibraryKind::Video ? QStringLiteral("videoLibraryHome") : QStringLiteral("evidenceLibraryHome"));
    widgets::setThemedStyle(this, libraryHomeSheet());
    // The widgets have to exist before the tables or the store binding can ask for a draw. No list
    // appears yet, since loaded is still false; the first read starts when the page is shown.
    d->build();
    d->loadTables();
    // The names and order of procedures, specialties and sections come from the store.
    store::bindSelector(
        this, d->g.store,
        [](const store::StoreState &s) { return std::make_tuple(s.procedures, s.subspecialties, s.customSections); },
        [this](const auto &) { d->draw(); }, false);
}

// Defined here because LibraryHomePrivate must be a complete type where the owning pointer deletes
// it.
LibraryHome::~LibraryHome() = default;

// Reads again on each show, so returning to the page picks up changes made elsewhere while it was
// hidden.
void LibraryHome::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    reload();
}

// A theme switch gives the page its style sheet again: the cards take the new colours.
void LibraryHome::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Procedure cards carry their colours as values written into their HTML, which a new style
    // sheet cannot change, so they have to be made again. The redraw waits until the style event
    // has been dealt with.
    if (event->type() == QEvent::StyleChange && d->loaded)
        QTimer::singleShot(0, this, [this] { d->draw(); });
}

// Allows one read at a time. Calls made during a read merge into a single follow-up: three calls
// lead to one more read, not three.
void LibraryHome::reload()
{
    if (d->reading) {
        d->readAgain = true;
        return;
    }
    d->reading = true;
    // The answer can arrive after the page has been closed, so the callback checks this pointer
    // before it touches anything.
    QPointer<LibraryHome> self(this);
    d->g.library.readIndex(d->kind, this, [self](LibraryIndexRead read) {
        if (!self)
            return;
        LibraryHomePrivate *d = self->d.get();
        d->reading = false;
        // An error is logged but the read is still used, so the page shows whatever part of the
        // index came through.
        if (!read.error.isEmpty())
            log::warn("BrambleEvidence", QStringLiteral("The library index is incomplete: ") + read.error);
        d->read = std::move(read);
        d->loaded = true;
        // The result just received is still drawn below, and the follow-up read begins on the next
        // turn. The flag is cleared first, or each read would order another.
        if (d->readAgain) {
            d->readAgain = false;
            QTimer::singleShot(0, self, [self] {
                if (self)
                    self->reload();
            });
        }
        // Does nothing while a rename is open; the result is kept in read, and the draw at the end
        // of the rename uses it.
        d->draw();
    });
}

bool LibraryHome::loading() const { return d->reading || !d->loaded; }
bool LibraryHome::filling() const { return d->made < d->pending.size(); }
QLineEdit *LibraryHome::searchBox() const { return d->search; }
QPushButton *LibraryHome::newSectionButton() const { return d->newSection; }
// isVisibleTo(this) tells whether the form is open within the page, even when the page itself is
// not on screen.
QLineEdit *LibraryHome::newSectionBox() const { return d->newForm->isVisibleTo(this) ? d->newBox : nullptr; }
QLabel *LibraryHome::counter(int index) const { return index >= 0 && index < 3 ? d->counters[index] : nullptr; }
QLabel *LibraryHome::emptyTitle() const { return d->empty->isVisibleTo(this) ? d->emptyTitle : nullptr; }
QLineEdit *LibraryHome::renameBox() const { return d->renameBox; }

QStringList LibraryHome::groupNames() const
{
    QStringList out;
    for (const auto &g : d->view.groups)
        out << g.name;
    return out;
}

// Looks only inside the current content, so headers of a replaced view that still await deletion
// are not found.
QPushButton *LibraryHome::groupToggle(const QString &specialtyName) const
{
    for (QPushButton *b : d->content->findChildren<QPushButton *>(QStringLiteral("libraryGroupHeader")))
        if (b->property("group").toString() == specialtyName)
            return b;
    return nullptr;
}

bool LibraryHome::groupOpen(const QString &specialtyName) const { return d->openGroups.contains(specialtyName); }

// Lists the cards that exist at this moment: procedures in collapsed groups and cards still queued
// are missing. Section cards share the object name and are told apart by having no "procedureId"
// property.
QStringList LibraryHome::procedureNames() const
{
    QStringList out;
    for (QWidget *w : d->content->findChildren<QWidget *>(QStringLiteral("libraryCard")))
        if (w->property("procedureId").isValid())
            out << w->accessibleName();
    return out;
}

// Comes from the view, so it includes sections whose cards are not made yet.
QStringList LibraryHome::sectionNames() const
{
    QStringList out;
    for (const auto &s : d->view.sections)
        out << s.name;
    return out;
}

// Null for an unknown id and also while the section's card is still queued.
QWidget *LibraryHome::sectionCard(const QString &sectionId) const
{
    for (QWidget *w : d->content->findChildren<QWidget *>(QStringLiteral("libraryCard")))
        if (w->property("sectionId").toString() == sectionId)
            return w;
    return nullptr;
}

void LibraryHome::startRename(const QString &sectionId)
{
    // Any rename already open is cancelled first. That redraws the list, so the card must be
    // looked up after this call and not before.
    d->finishRename(false);
    QWidget *card = sectionCard(sectionId);
    const auto section = shell::findById(d->g.store.get().customSections, sectionId);
    if (!card || !section)
        return;
    QLabel *name = nullptr;
    for (QLabel *l : card->findChildren<QLabel *>())
        if (l->property("sectionName").toBool())
            name = l;
    if (!name)
        return;
    d->renaming = sectionId;
    // From here until finishRename(), draw() leaves the cards alone, which keeps the box and its
    // card alive.
    d->renameBox = new QLineEdit(section->name, card);
    d->renameBox->setObjectName(QStringLiteral("libraryRename"));
    d->renameBox->setAccessibleName(QStringLiteral("Section name"));
    // Relies on the layout made by the private sectionCard(): a vertical layout whose first item
    // is the row with the name. The casts are unchecked, so a change there has to be matched here.
    auto *row = static_cast<QHBoxLayout *>(static_cast<QVBoxLayout *>(card->layout())->itemAt(0)->layout());
    row->insertWidget(0, d->renameBox, 1);
    name->hide();
    d->renameBox->selectAll();
    // Saves at once, while leaving the box cancels only on a later turn, so pressing Return is not
    // overtaken by the cancel.
    QObject::connect(d->renameBox, &QLineEdit::returnPressed, this, [this] { d->finishRename(true); });
    // Leaving the box cancels (deferred: the box goes while it reports).
    QObject::connect(d->renameBox, &QLineEdit::editingFinished, this, [this] {
        QTimer::singleShot(0, this, [this] { d->finishRename(false); });
    });
    d->renameBox->installEventFilter(new notes::EscapeFilter(d->renameBox, [this] { d->finishRename(false); }));
    d->renameBox->setFocus();
}

// Acts on the id, and returns without a menu if the section is no longer in the store. The name
// shown in the header and in the delete question is the one at the time of opening.
void LibraryHome::openSectionMenu(const QString &sectionId, QPoint globalPos)
{
    const auto section = shell::findById(d->g.store.get().customSections, sectionId);
    if (!section || !window())
        return;
    const QString name = section->name;
    const bool video = d->video();
    std::vector<shell::ContextMenuItem> items{
        shell::ContextMenuItem::header(name),
        shell::ContextMenuItem::row(QStringLiteral("Rename"), [this, sectionId] {
            // Starts once the menu's own handler has returned.
            QTimer::singleShot(0, this, [this, sectionId] { startRename(sectionId); });
        }),
        shell::ContextMenuItem::separator()};
    // Both the hook and its answer are optional; without either, the delete row follows the
    // separator directly.
    if (d->g.hooks.sectionMenuRow)
        if (const auto entry = d->g.hooks.sectionMenuRow(sectionId, name))
            items.push_back(shell::ContextMenuItem::row(entry->label, entry->run));
    items.push_back(shell::ContextMenuItem::row(QStringLiteral("Delete Section"), [this, sectionId, name, video] {
        const QString question = video ? QStringLiteral("Delete section \"%1\" and all its videos?").arg(name)
                                       : QStringLiteral("Delete section \"%1\" and all its evidence?").arg(name);
        if (!store::confirmDialog(question))
            return;
        // The index is read again whatever the outcome of the attempt, so the page shows what is
        // really left.
        d->g.structure.attempt([&] { d->g.library.deleteSection(sectionId, d->g.media); });
        reload();
    }, true));
    // The menu is placed in the window's own coordinates, while both callers give a screen
    // position.
    shell::ContextMenu::open(window(), window()->mapFromGlobal(globalPos), std::move(items));
}

// A name of nothing but spaces is ignored. If the store refuses the section, the form stays open
// with its text, so the user can try again.
void LibraryHome::submitNewSection()
{
    const QString name = d->newBox->text().trimmed();
    if (name.isEmpty())
        return;
    const LibraryKind kind = d->kind;
    // The section type follows from the page's kind.
    const bool added = d->g.structure.attempt([&] { d->g.structure.addCustomSection(name, librarySectionType(kind)); }).ok();
    if (!added)
        return;
    d->newBox->clear();
    d->newForm->hide();
    reload();
}

} // namespace bc::evidence
