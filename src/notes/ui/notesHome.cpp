/*
 * Shows the notebook's sections as a grid of cards with search, renaming and menus. A change in
 * the store, in the search text or in the number of columns that fit leads to rebuild, which puts
 * an empty grid in place of the old one and starts a new fill. The fill makes cards over
 * successive turns of the event loop, and a generation number stops fills that a newer one has
 * replaced. Clicks and menus act through the structure actions, using ids rather than kept
 * records. While a rename box is open, rebuild does nothing, so the box must be closed before the
 * grid can follow the store.
 */
#include "notes/ui/notesHome.h"

#include "notes/noteModel.h"
#include "notes/ui/keyFilters.h"
#include "notes/ui/sectionRename.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/structureActions.h"
#include "widgets/menuAccessible.h"
#include "widgets/themedStyle.h"

#include <QEvent>
#include <QIcon>
#include <QPixmap>
#include <QStyle>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::notes {

namespace {

// The minimum width and the gap decide the number of columns. resizeEvent and rebuild use the same
// formula and must stay in step, or a resize would compare against a count that rebuild does not
// produce.
constexpr int kCardMinWidth = 260;
constexpr int kCardGap = 16;
constexpr int kPagesShown = 5;
constexpr size_t kCardsPerSlice = 1;

// The part of the store state the cards are drawn from, comparable so that one selection can be
// told from the next.
struct Shown {
    store::List<db::NoteSection> sections;
    store::List<db::NotePage> pages;
    bool operator==(const Shown &) const = default;
};

// The text with its first match of the query marked.
QString marked(const QString &text, const QString &query)
{
    const auto match = firstMatch(text, query);
    if (!match)
        return text.toHtmlEscaped();
    // The match position counts characters of the raw text, so the text is cut first and each
    // piece escaped on its own. In "A & B" the B is at 4, but at 8 once the ampersand is escaped,
    // so escaping first would mark the wrong place.
    const auto [at, length] = *match;
    return text.left(at).toHtmlEscaped() + QStringLiteral("<span style=\"background-color: %1; color: %2;\">")
                                            .arg(widgets::themeToken("--warn-bg-strong"), widgets::themeToken("--warn-text-strong")) +
           text.mid(at, length).toHtmlEscaped() + QStringLiteral("</span>") + text.mid(at + length).toHtmlEscaped();
}

// Assistive tools see a card's header and a page row as a button with two actions: press opens, and
// the menu action opens the same menu a right click does.
// The page glyph of a row, drawn once (a colour emoji would be decoded again for every row).
QPixmap pageIcon(QWidget *w)
{
    // Drawn with the style of the first widget that asks; later calls get the same pixmap whatever
    // widget they pass.
    static QPixmap icon = w->style()->standardIcon(QStyle::SP_FileIcon).pixmap(14, 14);
    return icon;
}

// A flat button with a menu, marked before anything asks for its accessible interface.
QPushButton *menuButton(const QString &name, QWidget *parent, const QString &objectName)
{
    auto *button = new QPushButton(parent);
    widgets::offerMenuAsAccessibleAction(button);
    button->setObjectName(objectName);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(name);
    return button;
}

// A flat button whose face is a rich-text label (a match highlighted in it).
QPushButton *richButton(const QString &plain, const QString &html, QWidget *parent, const QString &objectName)
{
    auto *button = menuButton(plain, parent, objectName);
    auto *row = new QHBoxLayout(button);
    row->setContentsMargins(8, 5, 8, 5);
    auto *label = new QLabel(html, button);
    label->setTextFormat(Qt::RichText);
    // The label covers the button, so it lets mouse events through; otherwise hover, press and
    // right click would stop at the label.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setObjectName(objectName + QStringLiteral("Text"));
    row->addWidget(label, 1);
    // A push button takes its size hint from its own text, which is empty here, and not from the
    // layout inside it. The height is therefore set from the label plus the 5 pixel margins above
    // and below.
    button->setMinimumHeight(label->sizeHint().height() + 10);
    return button;
}

} // namespace

NotesHome::NotesHome(store::Store &store, store::StructureActions &structure, QWidget *parent)
    : QWidget(parent), store_(store), structure_(structure)
{
    setObjectName(QStringLiteral("notesHome"));
    widgets::setThemedStyle(this, QStringLiteral(
        "QScrollArea#notesHomeScroll, QWidget#notesHomeBody { background: {--bg-page}; }"
        "QLabel#notesTitle { color: {--text-primary}; font-size: 24px; font-weight: 700; }"
        "QLabel#notesSubtitle, QLabel#notesSummary { color: {--text-muted}; font-size: 13px; }"
        "QLineEdit#notesSearch { background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border}; border-radius: 8px; padding: 7px 10px; font-size: 13px; }"
        "QLineEdit#notesSearch:focus { border: 1px solid {--accent}; }"
        "QFrame#sectionCard { background: {--bg-white}; border: 1px solid {--border}; border-radius: 10px; }"
        "QPushButton#sectionHeader { background: transparent; border: none; border-bottom: 1px solid {--border-light}; border-radius: 0; text-align: left; }"
        "QPushButton#sectionHeader:hover { background: {--bg-hover}; }"
        "QLabel#sectionHeaderText { color: {--text-primary}; font-size: 15px; font-weight: 700; }"
        "QLabel#pagePill { background: {--neutral-chip-bg}; color: {--text-secondary}; border-radius: 9px; padding: 1px 8px; font-size: 11px; }"
        "QPushButton#pageRow { background: transparent; border: none; border-radius: 6px; text-align: left; color: {--text-primary}; font-size: 13px; padding: 5px 8px; }"
        "QPushButton#pageRow:hover { background: {--bg-hover}; }"
        "QLabel#pageRowText { color: {--text-primary}; font-size: 13px; }"
        "QLabel#noPages { color: {--text-muted}; font-size: 12px; padding: 4px 8px; }"
        "QPushButton#showMore, QPushButton#addPage { background: transparent; border: none; color: {--accent-text}; font-size: 12px; padding: 4px 8px; text-align: left; }"
        "QPushButton#showMore:hover, QPushButton#addPage:hover { text-decoration: underline; }"
        "QLineEdit#sectionRename { background: {--bg-white}; color: {--text-primary}; border: 1px solid {--accent}; border-radius: 6px; padding: 4px 6px; font-size: 14px; }"
        "QLabel#noResultsTitle { color: {--text-primary}; font-size: 15px; font-weight: 600; }"
        "QLabel#noResultsHint { color: {--text-muted}; font-size: 13px; }"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("notesHomeScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("notesHomeBody"));
    scroll->setWidget(body);
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(32, 24, 32, 24);
    col->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("Notes"), body);
    title->setObjectName(QStringLiteral("notesTitle"));
    col->addWidget(title);
    subtitle_ = new QLabel(body);
    subtitle_->setObjectName(QStringLiteral("notesSubtitle"));
    col->addWidget(subtitle_);
    search_ = new QLineEdit(body);
    search_->setObjectName(QStringLiteral("notesSearch"));
    search_->setPlaceholderText(QStringLiteral("Search sections and pages…"));
    search_->setAccessibleName(QStringLiteral("Search sections and pages"));
    search_->setClearButtonEnabled(true);
    search_->setMaximumWidth(520);
    shell::nameClearButton(search_, QStringLiteral("Clear search"));
    connect(search_, &QLineEdit::textChanged, this, &NotesHome::rebuild);
    col->addWidget(search_);
    summary_ = new QLabel(body);
    summary_->setObjectName(QStringLiteral("notesSummary"));
    col->addWidget(summary_);
    noResults_ = new QWidget(body);
    {
        auto *n = new QVBoxLayout(noResults_);
        n->setContentsMargins(0, 24, 0, 0);
        noResultsTitle_ = new QLabel(noResults_);
        noResultsTitle_->setObjectName(QStringLiteral("noResultsTitle"));
        noResultsTitle_->setTextFormat(Qt::PlainText);
        noResultsTitle_->setAlignment(Qt::AlignCenter);
        auto *hint = new QLabel(QStringLiteral("Try a different search term."), noResults_);
        hint->setObjectName(QStringLiteral("noResultsHint"));
        hint->setAlignment(Qt::AlignCenter);
        n->addWidget(noResultsTitle_);
        n->addWidget(hint);
    }
    col->addWidget(noResults_);
    bodyLayout_ = col;
    // An empty first grid, there so that rebuild has something in the layout to replace from its
    // first call on.
    grid_ = new QWidget(body);
    gridLayout_ = new QGridLayout(grid_);
    col->addWidget(grid_);
    col->addStretch(1);

    // Bound after the widgets above exist, because rebuild uses them without null checks.
    store::bindSelector(this, store_, [](const store::StoreState &s) { return Shown{s.noteSections, s.notePages}; },
                        [this](const Shown &) { rebuild(); });
}

void NotesHome::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The 64 pixels are the body's left and right margins, 32 each.
    const int usable = std::max(1, width() - 64);
    // One gap is added because the last column needs none after it. At a width of 900, 836 is
    // usable and (836 + 16) / 276 gives 3 columns, which take 3 × 260 + 2 × 16 = 812. A narrow
    // window still gets one column.
    const int columns = std::max(1, (usable + kCardGap) / (kCardMinWidth + kCardGap));
    // Cards stretch by themselves within the same number of columns, so only a new count needs a
    // rebuild. columns_ starts at 0, so the first resize differs as long as nothing has been
    // built.
    if (columns != columns_)
        rebuild();
}

// A theme switch gives the page its style sheet again: the marked matches take the new colours.
void NotesHome::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // search_ can still be null, as the constructor sets the style sheet before it makes the box.
    // Only a search has colours written into its labels, so without one there is nothing to redo.
    // The rebuild waits for the next turn, so that child widgets are not replaced while the style
    // change is being delivered.
    if (event->type() == QEvent::StyleChange && search_ && !search_->text().trimmed().isEmpty())
        QTimer::singleShot(0, this, &NotesHome::rebuild);
}

void NotesHome::rebuild()
{
    if (renameBox_)
        return; // an open rename keeps its card; the grid follows when it closes
    // One snapshot serves the whole rebuild, so the cards and the page totals describe the same
    // state.
    const auto held = store_.snapshot();
    const QString query = search_->text().trimmed();
    const bool wide = !window() || window()->width() > 767;
    subtitle_->setText(QStringLiteral("Select a page below to start editing.") + (wide ? QStringLiteral(" Right-click to delete.") : QString()));
    const std::vector<HomeSection> sections = homeSections(*held, query);
    // With a query, either the summary or the no-results notice shows, depending on whether a
    // section is left; without a query both are hidden.
    summary_->setVisible(!query.isEmpty() && !sections.empty());
    summary_->setText(homeSummary(sections));
    noResults_->setVisible(!query.isEmpty() && sections.empty());
    noResultsTitle_->setText(QStringLiteral("No results for \"%1\"").arg(query));

    // A new grid replaces the old one whole: one widget to hide instead of every card.
    auto *grid = new QWidget(grid_->parentWidget());
    gridLayout_ = new QGridLayout(grid);
    gridLayout_->setContentsMargins(0, 6, 0, 0);
    gridLayout_->setSpacing(kCardGap);
    delete bodyLayout_->replaceWidget(grid_, grid); // the old grid's layout item, which the caller owns
    grid_->hide();
    // Deleted later rather than now, because a rebuild may be set off from a button or box in the
    // old grid that is still handling its own event. Hiding it first takes it off the screen at
    // once.
    grid_->deleteLater();
    grid_ = grid;
    const int usable = std::max(1, width() - 64);
    columns_ = std::max(1, (usable + kCardGap) / (kCardMinWidth + kCardGap));
    // The used columns, up to the eighth, get equal stretch, so that cards share the width evenly
    // and a lone card in the last row does not widen.
    for (int c = 0; c < 8; ++c)
        gridLayout_->setColumnStretch(c, c < columns_ ? 1 : 0);
    // Counts all pages of a section, not only those a search leaves, so the number on a card stays
    // the same while searching.
    pageTotals_.clear();
    for (const auto &p : *held->notePages)
        ++pageTotals_[p->section_id];
    // The cards are made a few at a time, each slice a short stretch of the GUI thread; the first
    // slice (what the window shows first) at once, the rest on the following turns of the loop.
    pending_ = sections;
    pendingQuery_ = query;
    // Raising the generation makes slices still queued by an earlier fill return without doing
    // anything.
    fillSlice(++generation_, 0);
}

void NotesHome::fillSlice(int generation, size_t from)
{
    // pending_ and the grid belong to the newest fill, so an older slice going on with its own
    // index would add a card twice or out of turn.
    if (generation != generation_)
        return;
    const size_t to = std::min(pending_.size(), from + kCardsPerSlice);
    for (size_t i = from; i < to; ++i) {
        QWidget *card = makeCard(pending_[i], pendingQuery_);
        // Cards fill row by row: with 3 columns, index 4 goes to row 1, column 1, both counted
        // from 0.
        gridLayout_->addWidget(card, int(i) / columns_, int(i) % columns_, Qt::AlignTop);
        // A child made after its parent became visible starts hidden.
        card->show();
    }
    // The timer is tied to this widget, so a waiting slice is dropped if the widget is destroyed.
    if (to < pending_.size())
        QTimer::singleShot(0, this, [this, generation, to] { fillSlice(generation, to); });
}

bool NotesHome::filling() const
{
    // Each card adds exactly one item to the grid layout, so fewer items than pending sections
    // means slices are still to come.
    return gridLayout_->count() < int(pending_.size());
}

QWidget *NotesHome::makeCard(const HomeSection &shown, const QString &query)
{
    const auto &section = shown.section;
    const QString sectionId = section->id;
    auto *card = new QFrame(grid_);
    card->setObjectName(QStringLiteral("sectionCard"));
    card->setMinimumWidth(kCardMinWidth);
    card->setProperty("sectionId", sectionId);
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(0, 0, 0, 8);
    col->setSpacing(2);

    // A section without pages has no entry in the totals, and value() then gives 0.
    const qsizetype total = pageTotals_.value(sectionId);
    auto *header = richButton(section->name, marked(section->name, query), card, QStringLiteral("sectionHeader"));
    header->setProperty("sectionId", sectionId);
    header->setToolTip(QStringLiteral("Open the first page. Double-click to rename."));
    auto *pill = new QLabel(pageCountText(total), header);
    pill->setObjectName(QStringLiteral("pagePill"));
    pill->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The cast holds because richButton gives its button a QHBoxLayout; the pill goes after the
    // text, which takes the free width.
    static_cast<QHBoxLayout *>(header->layout())->addWidget(pill);
    header->layout()->setContentsMargins(12, 10, 12, 10);
    header->setMinimumHeight(44);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QPushButton::clicked, this, [this, sectionId] {
        // The sections are read afresh at the click and without the query, so the header opens the
        // section's first page even when a search shows other pages. With no pages, nothing
        // happens.
        const auto all = homeSections(*store_.snapshot(), QString());
        for (const HomeSection &s : all)
            if (s.section->id == sectionId && !s.pages.empty())
                openPage(sectionId, s.pages.front()->id);
    });
    connect(header, &QWidget::customContextMenuRequested, this,
            [this, header, sectionId](QPoint pos) { openSectionMenu(sectionId, header->mapToGlobal(pos)); });
    header->installEventFilter(new DoubleClickFilter(header, [this, sectionId] { startRename(sectionId); }));
    col->addWidget(header);

    if (shown.pages.empty()) {
        auto *none = new QLabel(QStringLiteral("No pages yet"), card);
        none->setObjectName(QStringLiteral("noPages"));
        col->addWidget(none);
    }
    // Long lists are cut only outside a search and only until the user expands them. A section
    // with 7 pages shows 5 and offers "… Show 2 more"; a search shows every page it was given.
    const bool cut = query.isEmpty() && !showAll_.contains(sectionId) && qsizetype(shown.pages.size()) > kPagesShown;
    qsizetype n = 0;
    auto *pages = new QVBoxLayout;
    pages->setContentsMargins(6, 4, 6, 0);
    pages->setSpacing(0);
    for (const auto &page : shown.pages) {
        if (cut && n >= kPagesShown)
            break;
        ++n;
        const QString title = shownPageTitle(*page);
        // Only a row with a match draws rich text (a label inside); the others are plain buttons.
        QPushButton *row = nullptr;
        if (firstMatch(title, query)) {
            row = richButton(title, marked(title, query), card, QStringLiteral("pageRow"));
            // In a rich row the face is a label inside the button, so the glyph is another label,
            // inserted before the text.
            auto *icon = new QLabel(row);
            icon->setPixmap(pageIcon(row));
            icon->setAttribute(Qt::WA_TransparentForMouseEvents);
            static_cast<QHBoxLayout *>(row->layout())->insertWidget(0, icon);
        } else {
            row = menuButton(title, card, QStringLiteral("pageRow"));
            row->setText(title);
            row->setIcon(QIcon(pageIcon(row)));
        }
        row->setProperty("pageId", page->id);
        row->setContextMenuPolicy(Qt::CustomContextMenu);
        // The handlers keep a copy of the id and not the record, which may have been replaced or
        // deleted by the time they run.
        const QString pageId = page->id;
        connect(row, &QPushButton::clicked, this, [this, sectionId, pageId] { openPage(sectionId, pageId); });
        connect(row, &QWidget::customContextMenuRequested, this,
                [this, row, pageId](QPoint pos) { openPageMenu(pageId, row->mapToGlobal(pos)); });
        pages->addWidget(row);
    }
    col->addLayout(pages);
    if (query.isEmpty() && qsizetype(shown.pages.size()) > kPagesShown) {
        const bool all = showAll_.contains(sectionId);
        auto *more = shell::flatButton(all ? QStringLiteral("Show less")
                                           : QStringLiteral("… Show %1 more").arg(qsizetype(shown.pages.size()) - kPagesShown),
                                       card, QStringLiteral("showMore"));
        connect(more, &QPushButton::clicked, this, [this, sectionId] {
            // remove() returns false when the section was not expanded, so these two lines flip
            // the state. It is kept by section id and so outlives the cards.
            if (!showAll_.remove(sectionId))
                showAll_.insert(sectionId);
            // Left to the next turn, so that the click is fully handled before the rebuild retires
            // the card this button sits on.
            QTimer::singleShot(0, this, &NotesHome::rebuild);
        });
        col->addWidget(more);
    }
    if (query.isEmpty()) {
        auto *add = shell::flatButton(QStringLiteral("+ Add Page"), card, QStringLiteral("addPage"));
        add->setToolTip(QStringLiteral("Add a new page to this section"));
        add->setAccessibleName(QStringLiteral("Add Page to %1").arg(section->name));
        connect(add, &QPushButton::clicked, this, [this, sectionId] {
            structure_.selectNoteSection(sectionId);
            structure_.attempt([&] { structure_.addNotePage(sectionId); });
        });
        col->addWidget(add);
    }
    return card;
}

QList<QPushButton *> NotesHome::pageRows() const
{
    QList<QPushButton *> rows;
    // isHidden() tells whether a widget was itself hidden, not whether it is on screen, so rows
    // count even if the window is not shown. Rows of cards the fill has not reached yet are
    // missing.
    for (QPushButton *b : grid_->findChildren<QPushButton *>(QStringLiteral("pageRow")))
        if (!b->isHidden() && b->parentWidget() && !b->parentWidget()->isHidden())
            rows << b;
    return rows;
}

// Finds a header only once its card has been made, and returns null before that. A header hidden
// behind its own rename box is still found, as only the card is tested for being hidden.
QPushButton *NotesHome::sectionHeader(const QString &sectionId) const
{
    for (QPushButton *b : grid_->findChildren<QPushButton *>(QStringLiteral("sectionHeader")))
        if (b->property("sectionId").toString() == sectionId && !b->parentWidget()->isHidden())
            return b;
    return nullptr;
}

void NotesHome::openPage(const QString &sectionId, const QString &pageId)
{
    structure_.selectNoteSection(sectionId);
    structure_.selectNotePage(pageId);
}

void NotesHome::startRename(const QString &sectionId)
{
    // Closes a rename already open without saving it. This can rebuild the grid, so the header is
    // looked up afterwards; a pointer taken earlier could belong to the old grid.
    finishRename(false);
    QPushButton *header = sectionHeader(sectionId);
    const auto section = shell::findById(store_.get().noteSections, sectionId);
    if (!header || !section)
        return;
    renaming_ = sectionId;
    renameBox_ = new QLineEdit(section->name, header->parentWidget());
    renameBox_->setObjectName(QStringLiteral("sectionRename"));
    renameBox_->setAccessibleName(QStringLiteral("Section name"));
    // The box takes the header's place at the top of the card, and the header is only hidden, not
    // removed.
    static_cast<QVBoxLayout *>(header->parentWidget()->layout())->insertWidget(0, renameBox_);
    header->hide();
    wireRenameBox(renameBox_, this, [this](bool save) { finishRename(save); });
    renameBox_->setFocus();
}

void NotesHome::finishRename(bool save)
{
    // rebuild returns early while renameBox_ is set, so the pointer must be null by the time this
    // call returns true, or the renamed card would stay as it is.
    if (endSectionRename(renameBox_, renaming_, save, store_, structure_))
        rebuild();
}

void NotesHome::openSectionMenu(const QString &sectionId, QPoint globalPos)
{
    // The section may have gone since its card was drawn; then no menu opens. The name is copied
    // below, so the handlers do not depend on the record.
    const auto section = shell::findById(store_.get().noteSections, sectionId);
    if (!section)
        return;
    const QString name = section->name;
    std::vector<shell::ContextMenuItem> items{
        shell::ContextMenuItem::row(QStringLiteral("Rename section"), [this, sectionId] { startRename(sectionId); }),
        shell::ContextMenuItem::row(QStringLiteral("Delete section \"%1\"").arg(name), [this, sectionId, name] {
            if (store::confirmDialog(QStringLiteral("Delete section \"%1\" and all its pages?").arg(name)))
                structure_.attempt([&] { structure_.deleteNoteSection(sectionId); });
        }, true)};
    // The menu is given the window as its parent, so the global position is turned into window
    // coordinates.
    shell::ContextMenu::open(window(), window()->mapFromGlobal(globalPos), std::move(items));
}

void NotesHome::openPageMenu(const QString &pageId, QPoint globalPos)
{
    const auto page = shell::findById(store_.get().notePages, pageId);
    if (!page)
        return;
    // The same title the row shows, so that the menu and the question name the page as the user
    // sees it.
    const QString title = shownPageTitle(*page);
    std::vector<shell::ContextMenuItem> items{
        shell::ContextMenuItem::row(QStringLiteral("Delete page \"%1\"").arg(title), [this, pageId, title] {
            if (store::confirmDialog(QStringLiteral("Delete page \"%1\"?").arg(title)))
                structure_.attempt([&] { structure_.deleteNotePage(pageId); });
        }, true)};
    shell::ContextMenu::open(window(), window()->mapFromGlobal(globalPos), std::move(items));
}

} // namespace bc::notes
