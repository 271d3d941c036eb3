/*
 * Builds the landing page from store state and keeps it current through three bindings. A change
 * to procedures, specialties or the search text rebuilds all sections, while new surgeons or fill
 * data update the existing rows in place. Section frames are made at once, but rows are built in
 * budgeted batches that continue through a zero-length timer. Surgeon choices live in a map apart
 * from the row widgets, so they outlast a collapse or a rebuild and end when the page hides.
 * Collapse states and scroll position sit in one process-wide object, which a new page picks up
 * again.
 */
#include "shell/ui/procedureLanding.h"

#include "shell/ui/sidebarParts.h"
#include "shell/ui/surgeonCombobox.h"
#include "store/fillIndex.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <limits>

namespace bc::shell {

namespace {

// Rows built at once when sections open; the rest follow in batches on later turns of the event loop,
// so a keystroke that opens many sections stays quick.
constexpr int kRowsNow = 40;
// Larger than the first batch because the page has already responded; still bounded, so input is
// handled between batches. With 200 open rows, 40 come at once, then 80 and 80.
constexpr int kRowsPerTurn = 80;

// The labels lie on top of a header button. Being transparent to the mouse, they let clicks and
// hover reach the button beneath.
QLabel *passiveLabel(const QString &text, const QString &style)
{
    auto *l = new QLabel(text);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    widgets::setThemedStyle(l, style);
    return l;
}

} // namespace

// A section header: a button reachable by Tab, Enter or Space clicking it.
class LandingSectionHeader : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent *e) override
    {
        // Return is the main key and Enter the one on the keypad. Both go through click(), so they
        // run the same handler as the mouse, and accepting the event keeps it from travelling on
        // to a parent.
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            click();
            e->accept();
            return;
        }
        QPushButton::keyPressEvent(e);
    }
};

// A function-local static is created on first use and shared by every landing page, so it outlives
// each of them.
LandingMemory &landingMemory()
{
    static LandingMemory memory;
    return memory;
}

// Pointers into one built row. They own nothing, so an entry has to leave the rows map before its
// widgets are deleted. A default RowView holds nulls, which the lookups by procedure id rely on.
struct RowView {
    QWidget *row = nullptr;
    SurgeonCombobox *chooser = nullptr;
    QLabel *mark = nullptr;
};

// One section on screen. The first "built" entries of section.procedures have row widgets, in that
// order, and the rest wait; a collapse sets the count back to 0.
struct SectionView {
    LandingSection section;
    QWidget *frame = nullptr;
    LandingSectionHeader *header = nullptr;
    QLabel *chevron = nullptr;
    QWidget *rowsBox = nullptr;
    QVBoxLayout *rowsCol = nullptr;
    size_t built = 0;
};

class ProcedureLanding::Private {
public:
    Private(ProcedureLanding *q, store::Store &store, store::NavigationActions &nav, LandingHooks hooks)
        : q(q), store(store), nav(nav), hooks(std::move(hooks)), fillSelector(store::mergedFillIndexSelector())
    {
    }

    ProcedureLanding *q;
    store::Store &store;
    store::NavigationActions &nav;
    LandingHooks hooks;
    std::function<store::Rec<store::FillIndex>(const store::StoreState &)> fillSelector;
    // Null until the fill binding first delivers an index; marked() counts that as no content.
    store::Rec<store::FillIndex> fill;
    std::vector<store::Rec<db::Surgeon>> surgeons;

    QLineEdit *search = nullptr;
    QScrollArea *scroll = nullptr;
    QWidget *content = nullptr;
    QVBoxLayout *contentCol = nullptr;
    QWidget *sectionsBox = nullptr;
    QWidget *empty = nullptr;
    std::vector<SectionView> sections;
    QHash<QString, RowView> rows;
    QHash<QString, store::OptText> choice; // per procedure, while the page is shown
    bool searching = false;
    // Set while sections are swapped, because the scroll bar moves as content goes and comes, and
    // those moves must not overwrite the remembered position.
    bool rebuilding = false;
    bool restoring = false; // until the remembered scroll position is reached
    int generation = 0;
    // True while a batch timer is pending, so at most one is queued at a time.
    bool batchQueued = false;

    void build();
    void rebuild();
    void showEmpty(bool searchingNow);
    void applySection(SectionView &s);
    void buildRows(int budget);
    void queueRows();
    RowView makeRow(const SectionView &s, const store::Rec<db::Procedure> &p);
    void refreshMarks();
    void refreshChoosers();
    // The answer depends on the surgeon chosen in the row as well as the procedure, so it has to
    // be asked again when either the choice or the index changes.
    bool marked(const QString &procId) const
    {
        return fill && store::hasCardContent(*fill, procId, choice.value(procId));
    }
    // The pointer leads into the sections vector and is valid only until the next rebuild, so
    // callers look it up afresh rather than keep it.
    SectionView *sectionById(const QString &id)
    {
        for (auto &s : sections)
            if (s.section.id == id)
                return &s;
        return nullptr;
    }
};

void ProcedureLanding::Private::build()
{
    q->setObjectName(QStringLiteral("procedureLanding"));
    q->setAccessibleName(QStringLiteral("Procedures"));
    auto *col = new QVBoxLayout(q);
    col->setContentsMargins(28, 22, 28, 0);
    col->setSpacing(12);
    auto *lead = new QLabel(QStringLiteral("Browse by subspecialty — choose a surgeon then open a procedure"));
    lead->setWordWrap(true);
    widgets::setThemedStyle(lead, QStringLiteral("color: {--text-secondary}; font-size: 14px;"));
    col->addWidget(lead);
    search = new QLineEdit;
    search->setObjectName(QStringLiteral("landingSearch"));
    search->setPlaceholderText(QStringLiteral("Search procedures..."));
    search->setAccessibleName(QStringLiteral("Search procedures"));
    search->setClearButtonEnabled(true);
    nameClearButton(search, QStringLiteral("Clear search"));
    search->setMaximumWidth(480);
    // Any change of the text (typed, cleared, or set by assistive technology) is the sidebar's search.
    QObject::connect(search, &QLineEdit::textChanged, q, [this](const QString &text) {
        // rebuild() also sets this text from the store. The comparison stops that change from
        // being sent back as a new search.
        if (text != store.get().sidebarSearch)
            nav.setSidebarSearch(text);
    });
    col->addWidget(search);

    scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content = new QWidget;
    content->setObjectName(QStringLiteral("landingContent"));
    contentCol = new QVBoxLayout(content);
    contentCol->setContentsMargins(0, 0, 8, 24);
    contentCol->setSpacing(10);
    contentCol->addStretch(1);
    scroll->setWidget(content);
    col->addWidget(scroll, 1);
    QObject::connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, q, [this](int v) {
        // Ends the restoring once the exact remembered value is reached. Until then the bar may
        // stop at lower values, which the next check keeps out of the memory.
        if (restoring && v == landingMemory().scroll)
            restoring = false;
        // The visibility test keeps moves of the bar on a hidden page from replacing the position
        // the user left.
        if (!rebuilding && !restoring && q->isVisible())
            landingMemory().scroll = v;
    });
    // A scroll by the user ends the restoring.
    QObject::connect(scroll->verticalScrollBar(), &QScrollBar::actionTriggered, q, [this] { restoring = false; });
    // The remembered position is restored as soon as the rows make room for it.
    QObject::connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, q, [this](int, int max) {
        // Rows arrive in batches, so the range grows in steps. With 900 remembered and a maximum
        // of 400, the bar goes to 400 and restoring stays on; when the maximum reaches 1200, it
        // goes to 900 and restoring ends.
        if (restoring)
            scroll->verticalScrollBar()->setValue(std::min(max, landingMemory().scroll));
    });

    // These three parts of the state decide which sections and rows exist, so a change in them
    // needs a full rebuild.
    store::bindSelector(
        q, store,
        [](const store::StoreState &s) { return std::tuple(s.procedures, s.subspecialties, s.sidebarSearch); },
        [this](const auto &) { rebuild(); });
    store::bindSelector(
        q, store, [](const store::StoreState &s) { return s.surgeons; },
        [this](const auto &list) {
            // A copy is kept because rows built later, when a section opens or a batch runs, need
            // the list as well.
            surgeons = *list;
            refreshChoosers();
        });
    store::bindSelector(
        q, store, [this](const store::StoreState &s) { return fillSelector(s); },
        [this](const store::Rec<store::FillIndex> &index) {
            fill = index;
            refreshMarks();
        });
}

void ProcedureLanding::Private::rebuild()
{
    const auto held = store.snapshot();
    if (search->text() != held->sidebarSearch)
        search->setText(held->sidebarSearch);
    // Text of spaces alone does not count as a search, so the sections then follow the rule for an
    // ordinary visit.
    searching = !held->sidebarSearch.trimmed().isEmpty();
    // Stays set until the new content is in place; the early return for an empty page has to reset
    // it too.
    rebuilding = true;
    ++generation;
    // Both containers hold raw pointers into the old widgets, so they are emptied before those
    // widgets go. A batch timer still pending is harmless, as it reads whatever sections exist
    // when it fires.
    rows.clear();
    sections.clear();
    if (sectionsBox) {
        sectionsBox->hide();
        // Deletion waits for the event loop, so a rebuild set off by a signal from one of these
        // widgets does not destroy the sender in the middle of its call. Hiding takes the old
        // content out of view meanwhile.
        sectionsBox->deleteLater();
        sectionsBox = nullptr;
    }
    if (empty) {
        empty->hide();
        empty->deleteLater();
        empty = nullptr;
    }
    std::vector<LandingSection> found = landingSections(*held->subspecialties, *held->procedures, held->sidebarSearch);
    if (found.empty()) {
        showEmpty(searching);
        rebuilding = false;
        return;
    }
    sectionsBox = new QWidget;
    sectionsBox->setMaximumWidth(1100);
    auto *boxCol = new QVBoxLayout(sectionsBox);
    boxCol->setContentsMargins(0, 0, 0, 0);
    boxCol->setSpacing(10);
    sections.reserve(found.size());
    for (LandingSection &section : found) {
        SectionView s;
        s.section = std::move(section);
        s.frame = new QFrame;
        s.frame->setObjectName(QStringLiteral("landingSection"));
        s.frame->setAttribute(Qt::WA_StyledBackground, true);
        widgets::setThemedStyle(s.frame, QStringLiteral("QFrame#landingSection { background: {--bg-white}; border: 1px solid {--border};"
                                                        " border-radius: 10px; }"));
        auto *frameCol = new QVBoxLayout(s.frame);
        frameCol->setContentsMargins(4, 4, 4, 4);
        frameCol->setSpacing(0);
        s.header = new LandingSectionHeader;
        s.header->setObjectName(QStringLiteral("sectionHeader"));
        s.header->setFlat(true);
        s.header->setCursor(Qt::PointingHandCursor);
        s.header->setMinimumHeight(40);
        const QString count = procedureCountText(int(s.section.procedures.size()));
        // The button has no text of its own, only labels laid over it, so name and count are
        // joined here for assistive technology.
        s.header->setAccessibleName(s.section.name.toUpper() + QStringLiteral(", ") + count);
        widgets::setThemedStyle(s.header, QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; }"
                                                         "QPushButton:hover { background: {--bg-hover}; }"
                                                         "QPushButton:focus { border: 2px solid {--focus-ring}; border-radius: 8px; }"));
        auto *headRow = new QHBoxLayout(s.header);
        headRow->setContentsMargins(10, 6, 12, 6);
        headRow->setSpacing(8);
        s.chevron = passiveLabel(QString(), QStringLiteral("color: {--text-muted}; font-size: 12px;"));
        headRow->addWidget(s.chevron);
        headRow->addWidget(passiveLabel(s.section.name.toUpper(),
                                        QStringLiteral("color: {--text-primary}; font-weight: 700; letter-spacing: 1px;")));
        headRow->addStretch(1);
        headRow->addWidget(passiveLabel(count, QStringLiteral("color: {--text-muted}; font-size: 12px;")));
        frameCol->addWidget(s.header);
        s.rowsBox = new QWidget;
        s.rowsCol = new QVBoxLayout(s.rowsBox);
        s.rowsCol->setContentsMargins(10, 0, 10, 6);
        s.rowsCol->setSpacing(0);
        frameCol->addWidget(s.rowsBox);
        // The click handler keeps the id rather than a pointer, because this local is moved into
        // the vector below.
        const QString id = s.section.id;
        QObject::connect(s.header, &QPushButton::clicked, q, [this, id] {
            // The memory is changed first, since applySection reads the new state from it. Rows
            // are built last, once the rows box is shown.
            toggleSection(landingMemory().collapsed, id, searching);
            if (SectionView *v = sectionById(id)) {
                applySection(*v);
                buildRows(kRowsNow);
            }
        });
        boxCol->addWidget(s.frame);
        sections.push_back(std::move(s));
    }
    // This must run before buildRows, which picks the open sections by whether their rows box is
    // hidden.
    for (SectionView &s : sections)
        applySection(s);
    // Index 0 puts the sections above the stretch added in build(), which takes up the spare
    // height below them.
    contentCol->insertWidget(0, sectionsBox);
    buildRows(kRowsNow);
    rebuilding = false;
}

// An unmatched search gets only a hint, while a page without procedures offers ways to add one.
// The widget is kept in "empty" so that the next rebuild can remove it.
void ProcedureLanding::Private::showEmpty(bool searchingNow)
{
    empty = new QWidget;
    empty->setObjectName(QStringLiteral("landingEmpty"));
    auto *col = new QVBoxLayout(empty);
    col->setContentsMargins(0, 48, 0, 0);
    col->setSpacing(8);
    auto *title = new QLabel(searchingNow ? QStringLiteral("No matching procedures") : QStringLiteral("No procedures yet"));
    title->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(title, QStringLiteral("color: {--text-primary}; font-size: 18px; font-weight: 700;"));
    col->addWidget(title);
    if (searchingNow) {
        auto *text = new QLabel(QStringLiteral("Try a different search term."));
        text->setAlignment(Qt::AlignCenter);
        widgets::setThemedStyle(text, QStringLiteral("color: {--text-muted};"));
        col->addWidget(text);
    } else {
        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto *add = new QPushButton(QStringLiteral("Add your first procedure"));
        add->setProperty("primary", true);
        QObject::connect(add, &QPushButton::clicked, q, [this] {
            if (hooks.addFirstProcedure)
                hooks.addFirstProcedure();
        });
        buttons->addWidget(add);
        // The hook is tested when the page is built, so the button exists only with a hook and its
        // handler can call it directly. The add button is always made here and tests its hook on
        // the click.
        if (hooks.importOpReport) {
            auto *import = new QPushButton(QStringLiteral("Import an op report"));
            QObject::connect(import, &QPushButton::clicked, q, [this] { hooks.importOpReport(); });
            buttons->addWidget(import);
        }
        buttons->addStretch(1);
        col->addLayout(buttons);
    }
    contentCol->insertWidget(0, empty);
}

// Brings a section in line with the remembered state. Collapsing frees its rows; opening only
// shows the empty or partly filled box, so the caller must follow with buildRows.
void ProcedureLanding::Private::applySection(SectionView &s)
{
    const bool collapsed = sectionCollapsed(landingMemory().collapsed, s.section.id, searching);
    s.chevron->setText(collapsed ? QStringLiteral("▸") : QStringLiteral("▾"));
    s.header->setProperty("expanded", !collapsed);
    s.rowsBox->setVisible(!collapsed);
    if (collapsed && s.built > 0) {
        // The map entries go first, so that no lookup or refresh can reach a deleted chooser or
        // mark.
        for (const auto &p : s.section.procedures)
            rows.remove(p->id);
        // takeAt hands over the layout item but not its widget, so both are deleted here.
        while (QLayoutItem *item = s.rowsCol->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        // Reopening starts again from the first procedure; surgeon choices come back from the
        // choice map.
        s.built = 0;
    }
}

// Builds up to budget rows of the open sections, top to bottom; the rest on later turns.
void ProcedureLanding::Private::buildRows(int budget)
{
    for (SectionView &s : sections) {
        // isHidden() looks at the box's own state, not its ancestors', so rows are built even
        // while the page itself is not on screen.
        if (s.rowsBox->isHidden())
            continue;
        while (s.built < s.section.procedures.size()) {
            // Tested before each row, so a timer is queued only if a row is really left. With a
            // budget of 40 and open sections of 30 and 25 rows, this pass builds 30 and 10, and
            // the next turn builds the other 15. Exactly 40 rows queue nothing.
            if (budget-- <= 0) {
                queueRows();
                return;
            }
            const auto &p = s.section.procedures[s.built++];
            RowView r = makeRow(s, p);
            s.rowsCol->addWidget(r.row);
            rows.insert(p->id, r);
        }
    }
}

void ProcedureLanding::Private::queueRows()
{
    if (batchQueued)
        return;
    batchQueued = true;
    // A zero timeout runs once control is back in the event loop. With q as its context the call
    // is dropped if the page is destroyed first, and buildRows looks again at which sections are
    // open.
    QTimer::singleShot(0, q, [this] {
        batchQueued = false;
        buildRows(kRowsPerTurn);
    });
}

// The row comes back without a parent; buildRows adds it to the section's layout, which takes it
// over, and enters it in the map.
RowView ProcedureLanding::Private::makeRow(const SectionView &s, const store::Rec<db::Procedure> &p)
{
    RowView r;
    r.row = new QWidget;
    r.row->setObjectName(QStringLiteral("landingRow"));
    r.row->setAccessibleName(p->name);
    auto *line = new QHBoxLayout(r.row);
    line->setContentsMargins(8, 4, 4, 4);
    line->setSpacing(8);
    auto *name = new QPushButton(widgets::literalText(p->name));
    name->setObjectName(QStringLiteral("procedureName"));
    name->setFlat(true);
    name->setToolTip(QStringLiteral("Open procedure"));
    name->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(name, QStringLiteral("QPushButton { border: none; background: transparent; text-align: left;"
                                                 " color: {--text-primary}; padding: 4px 2px; }"
                                                 "QPushButton:hover { color: {--accent-text}; text-decoration: underline; }"));
    line->addWidget(name);
    r.mark = new QLabel(QStringLiteral("*"));
    r.mark->setToolTip(QStringLiteral("Has information filled in"));
    r.mark->setAccessibleName(QStringLiteral("Has information filled in"));
    widgets::setThemedStyle(r.mark, QStringLiteral("color: {--accent}; font-weight: 700;"));
    r.mark->setVisible(marked(p->id));
    line->addWidget(r.mark);
    line->addStretch(1);
    r.chooser = new SurgeonCombobox;
    r.chooser->setAccessibleName(QStringLiteral("Surgeon for ") + p->name);
    r.chooser->setSurgeons(surgeonsForSection(surgeons, s.section.id));
    // Brings back a choice made before the row was removed by a collapse or a rebuild.
    r.chooser->setChosen(choice.value(p->id));
    r.chooser->setMaximumWidth(240);
    line->addWidget(r.chooser);
    auto *open = new QPushButton(QStringLiteral("Open →"));
    // The visible text is the same in each row, so the description tells assistive technology
    // which procedure the button opens.
    open->setAccessibleDescription(p->name);
    line->addWidget(open);
    const QString procId = p->id;
    // The choice is looked up on the click, so the hook gets the surgeon chosen at that moment, or
    // none if the map has no entry.
    auto openIt = [this, procId] {
        if (hooks.open)
            hooks.open(procId, choice.value(procId));
    };
    QObject::connect(name, &QPushButton::clicked, q, openIt);
    QObject::connect(open, &QPushButton::clicked, q, openIt);
    // Connected after setChosen above, so putting back a remembered choice does not run this
    // handler.
    QObject::connect(r.chooser, &SurgeonCombobox::chosenChanged, q, [this, procId](const QString &id) {
        // "No surgeon" is stored as an empty value rather than removed; value() gives the same
        // result for that and for a missing entry.
        choice.insert(procId, id.isEmpty() ? store::OptText() : store::OptText(id));
        // The mark is found through the map because this runs long after the local RowView is
        // gone.
        if (const auto it = rows.constFind(procId); it != rows.cend())
            it->mark->setVisible(marked(procId));
    });
    return r;
}

void ProcedureLanding::Private::refreshMarks()
{
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        it->mark->setVisible(marked(it.key()));
}

// Only rows already built need the new list; the others read it from "surgeons" in makeRow. The
// offered list is worked out once per section, not once per row.
void ProcedureLanding::Private::refreshChoosers()
{
    for (const SectionView &s : sections) {
        if (s.built == 0)
            continue;
        const auto offered = surgeonsForSection(surgeons, s.section.id);
        for (size_t i = 0; i < s.built; ++i)
            if (const auto it = rows.constFind(s.section.procedures[i]->id); it != rows.cend())
                it->chooser->setSurgeons(offered);
    }
}

ProcedureLanding::ProcedureLanding(store::Store &store, store::NavigationActions &nav, LandingHooks hooks, QWidget *parent)
    : QWidget(parent), d_(std::make_unique<Private>(this, store, nav, std::move(hooks)))
{
    d_->build();
}

// Defined here because unique_ptr needs the complete Private type to delete it, and the header
// only declares that type.
ProcedureLanding::~ProcedureLanding() = default;

QLineEdit *ProcedureLanding::searchBox() const { return d_->search; }

QPushButton *ProcedureLanding::sectionHeader(const QString &sectionId) const
{
    SectionView *s = d_->sectionById(sectionId);
    return s ? s->header : nullptr;
}

bool ProcedureLanding::sectionOpen(const QString &sectionId) const
{
    SectionView *s = d_->sectionById(sectionId);
    // Tests the box's own hidden state, so the answer is the same while the page is not on screen.
    return s && !s->rowsBox->isHidden();
}

QStringList ProcedureLanding::shownSections() const
{
    QStringList out;
    for (const SectionView &s : d_->sections)
        out << s.section.id;
    return out;
}

// A missing key yields a default RowView, so both lookups return null for a closed section and
// also for a row still waiting for its batch.
QWidget *ProcedureLanding::row(const QString &procId) const { return d_->rows.value(procId).row; }
SurgeonCombobox *ProcedureLanding::surgeonChooser(const QString &procId) const { return d_->rows.value(procId).chooser; }

bool ProcedureLanding::rowMarked(const QString &procId) const
{
    const auto it = d_->rows.constFind(procId);
    return it != d_->rows.cend() && !it->mark->isHidden();
}

// The budget is too large to run out, so no further timer is queued. One already pending finds
// nothing left to build.
void ProcedureLanding::finishRows() { d_->buildRows(std::numeric_limits<int>::max()); }

void ProcedureLanding::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Set before the bar is moved: if the rows built so far allow only a smaller value, the
    // valueChanged handler must not store it over the remembered one. A remembered 0 needs no
    // restoring.
    d_->restoring = landingMemory().scroll > 0;
    if (d_->restoring)
        d_->scroll->verticalScrollBar()->setValue(landingMemory().scroll);
    d_->search->setFocus(Qt::OtherFocusReason);
}

void ProcedureLanding::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The per-row surgeon choices last only while the page is shown.
    if (d_->choice.isEmpty())
        return;
    // Emptied before the loop, so that marked() judges each row without a surgeon.
    d_->choice.clear();
    for (auto it = d_->rows.cbegin(); it != d_->rows.cend(); ++it) {
        it->chooser->setChosen(std::nullopt);
        it->mark->setVisible(d_->marked(it.key()));
    }
}

} // namespace bc::shell
