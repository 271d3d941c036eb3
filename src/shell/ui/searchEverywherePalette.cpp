/*
 * Shows a search panel over the window and turns a chosen row into a quick action or a move to the
 * found item. Typed text reaches runGlobalSearch after a delay; the store's search slice comes
 * back through follow, and refresh rebuilds the chips and the list's model from that slice and the
 * box's text. Opening and closing follow the store's globalSearchOpen flag: close merely asks for
 * the change, and follow carries it out. Clicks, Enter and assistive selections all end in choose,
 * which runs the row and then closes the panel.
 */
#include "shell/ui/searchEverywherePalette.h"

#include "catalogue/searchActions.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/theme.h"
#include "shell/ui/screenRegistry.h"
#include "store/cardActions.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/slice.h"
#include "store/startup.h"
#include "widgets/themedStyle.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QHeaderView>
#include <QTableView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>

namespace bc::shell {

using catalogue::SearchState;

// The list's model, drawing and view.
namespace palette {

// The offsets in PaletteDelegate::paint are worked out for this height, so changing it means
// laying out the title and subtitle again.
constexpr int kPaletteRowHeight = 44;

// Only Action and Result rows can be chosen: flags, actionAt and hitAt all decide by this kind.
enum class PaletteRow { ActionsHeader, Action, Message, GroupHeader, Result };

// Numbered after Qt::UserRole, clear of the roles Qt itself asks for. PaletteCountRole has a value
// on group headers only; elsewhere it is an invalid QVariant, which the delegate takes as "draw no
// count".
enum PaletteRole { PaletteKindRole = Qt::UserRole + 1, PaletteSubtitleRole, PaletteIconRole, PaletteCountRole };

// The list's rows: the quick actions, a message or the result groups. A result row's texts are made
// when the row is read; the model itself holds only where each run of rows starts.
class PaletteModel : public QAbstractListModel {
public:
    // Results must be set whenever groups is not empty, because hits are read through the pointer
    // without a null check. Sharing the pointer keeps the hits alive for the rows even after the
    // store has moved on to other results.
    struct Input {
        std::vector<QuickAction> actions;
        std::optional<QString> message;
        std::shared_ptr<const GlobalSearchResults> results;
        std::vector<SearchCategory> groups;
    };

    // Lays the rows out as consecutive runs. With two actions, no message and one group of three
    // hits, the runs start at 0 (header), 1 (actions), 3 (group header) and 4 (results), and rows_
    // ends at 7.
    void setInput(Input in)
    {
        // A full reset: the view drops its current row and selection, so no index from before this
        // call may be used after it.
        beginResetModel();
        in_ = std::move(in);
        runs_.clear();
        int at = 0;
        // Skips empty runs, so a group without hits keeps its header and gets no result rows. The
        // default category is only a filler for rows that have none; data reads the category for
        // group headers and results alone.
        auto run = [&](PaletteRow kind, int count, SearchCategory category = SearchCategory::Procedures) {
            if (count <= 0)
                return;
            runs_.push_back({kind, at, count, category});
            at += count;
        };
        if (!in_.actions.empty()) {
            run(PaletteRow::ActionsHeader, 1);
            run(PaletteRow::Action, int(in_.actions.size()));
        }
        if (in_.message)
            run(PaletteRow::Message, 1);
        for (SearchCategory c : in_.groups) {
            // A list longer than a view can hold is cut where an int ends; no query comes near it.
            const int n = int(std::min<size_t>(hitsOf(*in_.results, c).size(), size_t(std::numeric_limits<int>::max() / 8)));
            run(PaletteRow::GroupHeader, 1, c);
            run(PaletteRow::Result, n, c);
        }
        // Set inside the reset, together with runs_, so that rowCount and runAt agree by the time
        // the view asks again.
        rows_ = at;
        endResetModel();
    }

    // A flat list: a valid parent is a row, and rows have no children.
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : rows_; }

    // Headers and messages stay enabled but not selectable. The event filter relies on this to
    // find the first row worth moving to.
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        const Run *r = runAt(index.row());
        if (!r)
            return Qt::NoItemFlags;
        if (r->kind == PaletteRow::Action || r->kind == PaletteRow::Result)
            return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        return Qt::ItemIsEnabled;
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        const Run *r = runAt(index.row());
        if (!r)
            return {};
        // The row's place within its run, which is also its index in the actions or in the group's
        // hits.
        const int i = index.row() - r->first;
        if (role == PaletteKindRole)
            return int(r->kind);
        switch (r->kind) {
        case PaletteRow::ActionsHeader:
            return headerData(role, QStringLiteral("Quick Actions"), {}, {});
        case PaletteRow::Action: {
            const QuickAction &a = in_.actions[size_t(i)];
            return rowData(role, a.label, a.description, a.icon);
        }
        case PaletteRow::Message:
            return role == Qt::DisplayRole || role == Qt::AccessibleTextRole ? QVariant(*in_.message) : QVariant();
        case PaletteRow::GroupHeader: {
            // Indexing by the enum's value needs searchCategories() to list the categories in enum
            // order.
            const SearchCategoryInfo &info = searchCategories()[size_t(r->category)];
            // Counts all the group's hits, even if setInput cut the number of rows.
            return headerData(role, info.label, info.icon, qlonglong(hitsOf(*in_.results, r->category).size()));
        }
        case PaletteRow::Result: {
            // Turns away other roles before a hit is built. A view asks for font, alignment,
            // colours and more for each cell it draws, and none of those needs the hit.
            if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole && role != PaletteSubtitleRole
                && role != Qt::AccessibleDescriptionRole && role != PaletteIconRole)
                return {};
            const GlobalSearchHit hit = hitsOf(*in_.results, r->category)[size_t(i)];
            return rowData(role, hit.title, hit.subtitle, searchCategories()[size_t(r->category)].icon);
        }
        }
        return {};
    }

    // What a chosen row runs: a quick action or a result; none for the other rows.
    std::optional<QuickAction> actionAt(int row) const
    {
        const Run *r = runAt(row);
        if (!r || r->kind != PaletteRow::Action)
            return std::nullopt;
        return in_.actions[size_t(row - r->first)];
    }
    // Returns the hit by value, so the caller can keep it while the model is reset.
    std::optional<GlobalSearchHit> hitAt(int row) const
    {
        const Run *r = runAt(row);
        if (!r || r->kind != PaletteRow::Result)
            return std::nullopt;
        return hitsOf(*in_.results, r->category)[size_t(row - r->first)];
    }

private:
    // A stretch of neighbouring rows of one kind, covering first up to but not including first +
    // count. Runs do not overlap and leave no gaps.
    struct Run {
        PaletteRow kind;
        int first;
        int count;
        SearchCategory category;
    };

    // A linear search is enough, as there are only a few runs however many rows they cover. An
    // invalid index has row -1, matches no run and gives null. The pointer goes into runs_ and is
    // good only until the next setInput.
    const Run *runAt(int row) const
    {
        for (const Run &r : runs_)
            if (row >= r.first && row < r.first + r.count)
                return &r;
        return nullptr;
    }

    static QVariant headerData(int role, const QString &label, const QString &icon, const QVariant &count)
    {
        switch (role) {
        case Qt::DisplayRole:
            return label;
        case Qt::AccessibleTextRole:
            // A screen reader hears the count with the label: a label of "Notes" with 12 hits
            // reads "Notes, 12". The quick actions' header passes no count and reads as its label
            // alone.
            return count.isValid() ? QStringLiteral("%1, %2").arg(label).arg(count.toLongLong()) : label;
        case PaletteIconRole:
            return icon;
        case PaletteCountRole:
            return count;
        default:
            return {};
        }
    }

    // The subtitle doubles as the accessible description, so a screen reader gets both of the
    // lines that are drawn.
    static QVariant rowData(int role, const QString &title, const QString &subtitle, const QString &icon)
    {
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return title;
        case PaletteSubtitleRole:
        case Qt::AccessibleDescriptionRole:
            return subtitle;
        case PaletteIconRole:
            return icon;
        default:
            return {};
        }
    }

    Input in_;
    std::vector<Run> runs_;
    int rows_ = 0;
};

// Looks the token up in the current mode on each call, so a repaint after a theme change needs no
// cached colours cleared.
QColor tokenColour(const char *name) { return theme::color(QString::fromLatin1(name), theme::currentMode()); }

// Draws every kind of row at one height, in the current theme.
class PaletteDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Width 0 because the view's only column stretches to fill the list.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {0, kPaletteRowHeight}; }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // The kind picks the whole layout below; the model answers this role for every row it has.
        const auto kind = PaletteRow(index.data(PaletteKindRole).toInt());
        const QRect r = option.rect.adjusted(8, 0, -8, 0);
        const QString title = index.data(Qt::DisplayRole).toString();
        const QString icon = index.data(PaletteIconRole).toString();
        QFont font = option.font;
        switch (kind) {
        case PaletteRow::ActionsHeader:
        case PaletteRow::GroupHeader: {
            font.setPixelSize(11);
            font.setBold(true);
            font.setCapitalization(QFont::AllUppercase);
            p->setFont(font);
            p->setPen(tokenColour("--text-muted"));
            QString text = icon.isEmpty() ? title : icon + QStringLiteral("  ") + title;
            const QVariant count = index.data(PaletteCountRole);
            if (count.isValid())
                text += QStringLiteral("  ·  ") + QString::number(count.toLongLong());
            // Text sits at the bottom of the row, 6 px up, so a header stands closer to the rows
            // it heads than to those above.
            p->drawText(r.adjusted(4, 0, 0, -6), Qt::AlignLeft | Qt::AlignBottom, text);
            break;
        }
        case PaletteRow::Message: {
            font.setPixelSize(13);
            p->setFont(font);
            p->setPen(tokenColour("--text-muted"));
            p->drawText(r.adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextWordWrap, title);
            break;
        }
        case PaletteRow::Action:
        case PaletteRow::Result: {
            const bool hovered = option.state & QStyle::State_MouseOver;
            // The list keeps no selection, so the row the arrow keys are on shows up through
            // State_HasFocus, and only while the list has the focus. It wins over the hover
            // colour.
            const bool current = (option.state & QStyle::State_HasFocus) || (option.state & QStyle::State_Selected);
            if (hovered || current) {
                p->setPen(Qt::NoPen);
                p->setBrush(tokenColour(current ? "--accent-light" : "--bg-hover"));
                p->drawRoundedRect(r.adjusted(0, 2, 0, -2), 6, 6);
            }
            const bool action = kind == PaletteRow::Action;
            // In a row whose top is 0, center().y() is 21, so the 26 px box covers 8 to 33. It
            // ends 32 px from the left edge of r, and the text at 42 leaves a 10 px gap.
            const QRect iconBox(r.left() + 6, r.center().y() - 13, 26, 26);
            if (action) {
                p->setPen(Qt::NoPen);
                p->setBrush(tokenColour("--accent-light"));
                p->drawRoundedRect(iconBox, 6, 6);
            }
            QFont iconFont = option.font;
            iconFont.setPixelSize(action ? 15 : 14);
            p->setFont(iconFont);
            p->setPen(tokenColour(action ? "--accent-text" : "--text-secondary"));
            p->drawText(iconBox, Qt::AlignCenter, icon);

            const QString subtitle = index.data(PaletteSubtitleRole).toString();
            const QRect text = r.adjusted(42, 0, -6, 0);
            QFont titleFont = option.font;
            titleFont.setPixelSize(13);
            titleFont.setWeight(action ? QFont::DemiBold : QFont::Medium);
            p->setFont(titleFont);
            p->setPen(tokenColour("--text-primary"));
            const QFontMetrics tm(titleFont);
            if (subtitle.isEmpty()) {
                p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(title, Qt::ElideRight, text.width()));
                // Leaves the switch rather than the method, so that the restore() matching the
                // save() above still runs.
                break;
            }
            // In a 44 px row starting at 0, the title takes 5 to 22 and the subtitle 23 to 38,
            // which leaves 5 px free above and below.
            const QRect top(text.left(), text.top() + 5, text.width(), 18);
            p->drawText(top, Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(title, Qt::ElideRight, text.width()));
            QFont subFont = option.font;
            subFont.setPixelSize(12);
            p->setFont(subFont);
            p->setPen(tokenColour("--text-muted"));
            const QRect bottom(text.left(), top.bottom() + 1, text.width(), 16);
            p->drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter,
                        QFontMetrics(subFont).elidedText(subtitle, Qt::ElideRight, text.width()));
            break;
        }
        }
        p->restore();
    }
};

// The list of rows: a click, Enter or an assistive selection chooses a row; the arrow keys move
// through the rows without choosing. A one-column table with rows of one fixed height: its layout does
// not grow with the number of rows, as a list view's does.
class PaletteList : public QTableView {
public:
    // Called with the row number for any valid row, headers included; the receiver has to sort out
    // those that do nothing.
    std::function<void(int row)> chosen;

    explicit PaletteList(QWidget *parent = nullptr) : QTableView(parent)
    {
        setSelectionMode(QAbstractItemView::SingleSelection);
        setSelectionBehavior(QAbstractItemView::SelectRows);
        setFrameShape(QFrame::NoFrame);
        setShowGrid(false);
        setWordWrap(false);
        setMouseTracking(true);
        horizontalHeader()->hide();
        horizontalHeader()->setStretchLastSection(true);
        verticalHeader()->hide();
        // Fixed sections take the default size below without asking the delegate for each row's
        // height; this is what keeps a long result list cheap to lay out.
        verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        verticalHeader()->setMinimumSectionSize(kPaletteRowHeight);
        verticalHeader()->setDefaultSectionSize(kPaletteRowHeight);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        connect(this, &QTableView::clicked, this, [this](const QModelIndex &i) { choose(i); });
    }

    // Call this after setModel: the selection model does not exist before then, and a later
    // setModel would replace it and leave this connection behind. Clicks and keys never select
    // (see selectionCommand), so a selection here was made directly on the selection model, as
    // assistive tools do.
    void watchSelection()
    {
        connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this](const QItemSelection &selected) {
            const QModelIndexList picked = selected.indexes();
            // The clearSelection below fires this signal again with nothing newly selected; that
            // second call ends here.
            if (picked.isEmpty())
                return;
            const int row = picked.first().row();
            // After the selection model is done with this change; the selection itself is not kept.
            QTimer::singleShot(0, this, [this, row] {
                selectionModel()->clearSelection();
                // If the model has shrunk in the meantime, index() gives an invalid index and
                // choose ignores it.
                choose(model()->index(row, 0));
            });
        });
    }

protected:
    // Keeps mouse and keyboard from selecting while the current row still moves. If arrow keys
    // selected, watchSelection would run each row they passed.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &, const QEvent *) const override
    {
        return QItemSelectionModel::NoUpdate;
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        // Handled without the base class, so Enter does not also count as the view's own
        // activation.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
            choose(currentIndex());
            return;
        }
        QTableView::keyPressEvent(event);
    }

private:
    void choose(const QModelIndex &index)
    {
        // An empty std::function throws when called, so a list without a receiver ignores its
        // clicks.
        if (index.isValid() && chosen)
            chosen(index.row());
    }
};

} // namespace palette

namespace {

QPushButton *headerButton(const QString &text, const QString &name, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setAccessibleName(name);
    b->setToolTip(name);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    // Reached with Tab but not by clicking, so a press of the mouse leaves the focus where it was.
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

// The names in braces are theme tokens for setThemedStyle, not Qt style syntax. The selectors
// match object names and the searchChip property set in the constructor, so renaming one there
// silently drops its style.
const QString kPanelStyle = QStringLiteral(
    "QFrame#searchEverywherePanel { background: {--bg-white}; border-right: 1px solid {--border}; }"
    "QLabel#searchEverywhereTitle { font-size: 15px; font-weight: 700; color: {--text-primary}; }"
    "QPushButton#searchEverywhereClose { border: none; background: transparent; color: {--text-secondary};"
    " font-size: 15px; padding: 4px 8px; border-radius: 6px; }"
    "QPushButton#searchEverywhereClose:hover { background: {--bg-hover}; color: {--text-primary}; }"
    "QLineEdit#searchEverywhereBox { font-size: 14px; padding: 8px 10px; border: 1px solid {--border};"
    " border-radius: 8px; background: {--bg-page}; }"
    "QLineEdit#searchEverywhereBox:focus { border-color: {--accent}; background: {--bg-white}; }"
    "QPushButton[searchChip=\"true\"] { font-size: 12px; padding: 5px 11px; border-radius: 12px;"
    " border: 1px solid {--accent-border}; background: {--accent-light}; color: {--accent-text}; }"
    "QPushButton[searchChip=\"true\"]:!checked { border-color: {--border}; background: transparent; color: {--text-muted}; }"
    "QPushButton[searchChip=\"true\"]:hover { border-color: {--accent}; }"
    "QTableView#searchEverywhereResults { background: transparent; outline: none; border: none; }");

} // namespace

// ---- The panel -------------------------------------------------------------------------------------

using palette::PaletteList;
using palette::PaletteModel;

struct SearchEverywherePalette::Private {
    explicit Private(SearchEverywhereGroups g) : groups(std::move(g)) {}
    SearchEverywhereGroups groups;
    QFrame *panel = nullptr;
    QLineEdit *box = nullptr;
    QPushButton *close = nullptr;
    // Indexed by the value of SearchCategory, not by the order in which the chips are laid out.
    std::array<QPushButton *, 5> chips{};
    PaletteList *list = nullptr;
    PaletteModel model;
    // The panel's own record of the last flag it acted on. Only follow changes it, and comparing
    // it with the store's flag is how follow tells an opening or closing from other changes.
    bool open = false;
    // True while follow writes to the box, so that the textChanged handler does not take the
    // panel's own text for typing and start a search.
    bool settingText = false;
    // Holds a value only while the timer is pending: the callbacks reset it when they fire, so
    // cancelTimers does not cancel an id that has already run.
    std::optional<TimerId> searchTimer;
    std::optional<TimerId> focusTimer;
    // A life token. Timer callbacks hold it weakly and check it before they touch this object; it
    // expires together with Private.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    void cancelTimers()
    {
        for (std::optional<TimerId> *t : {&searchTimer, &focusTimer})
            if (*t) {
                clock().cancel(**t);
                t->reset();
            }
    }
};

// Leaves openCard or offered empty when the context has no lifecycle or no screens; the panel's
// openCard then falls back to the store. The lambdas keep plain pointers, so both objects must
// outlive the panel.
SearchEverywhereGroups searchEverywhereGroups(const ScreenContext &c, catalogue::SearchActions &search)
{
    store::StoreServices &s = c.services;
    SearchEverywhereGroups g{s.store, search, s.nav, s.structure, {}, {}};
    if (store::AppLifecycle *life = c.lifecycle)
        g.openCard = [life](const store::OptText &proc, const store::OptText &surgeon, const store::OptText &tab) {
            life->setSelectedProc(proc, surgeon, tab);
        };
    // Only "files" and "settings" depend on a registered page; any other target counts as offered.
    if (const ScreenRegistry *screens = c.screens)
        g.offered = [screens](const QString &nav) {
            if (nav == QLatin1String("files"))
                return bool(screens->page(ShellContent::Templates));
            if (nav == QLatin1String("settings"))
                return bool(screens->page(ShellContent::Settings));
            return true;
        };
    return g;
}

// The factory keeps a reference to search, which must live as long as the registry can still build
// the overlay.
void registerSearchEverywhere(ScreenRegistry &screens, catalogue::SearchActions &search)
{
    screens.addOverlay(QString::fromLatin1(overlayIds::searchEverywhere), [&search](const ScreenContext &c) -> QWidget * {
        return new SearchEverywherePalette(searchEverywhereGroups(c, search));
    });
}

SearchEverywherePalette::SearchEverywherePalette(SearchEverywhereGroups groups, QWidget *parent)
    : QWidget(parent), d_(std::make_unique<Private>(std::move(groups)))
{
    setObjectName(QStringLiteral("searchEverywhere"));
    // The scrim is painted in paintEvent, so the style sheet is not to draw a background for this
    // widget.
    setAttribute(Qt::WA_StyledBackground, false);

    d_->panel = new QFrame(this);
    d_->panel->setObjectName(QStringLiteral("searchEverywherePanel"));
    d_->panel->setAccessibleName(QStringLiteral("Search Everywhere"));
    auto *col = new QVBoxLayout(d_->panel);
    col->setContentsMargins(16, 14, 12, 10);
    col->setSpacing(10);

    auto *head = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("⌕  Search Bramblecrest"), d_->panel);
    title->setObjectName(QStringLiteral("searchEverywhereTitle"));
    d_->close = headerButton(QStringLiteral("✕"), QStringLiteral("Close search"), d_->panel);
    d_->close->setObjectName(QStringLiteral("searchEverywhereClose"));
    connect(d_->close, &QPushButton::clicked, this, &SearchEverywherePalette::close);
    head->addWidget(title, 1);
    head->addWidget(d_->close);
    col->addLayout(head);

    d_->box = new QLineEdit(d_->panel);
    d_->box->setObjectName(QStringLiteral("searchEverywhereBox"));
    d_->box->setPlaceholderText(QStringLiteral("Search or run a command…"));
    d_->box->setAccessibleName(QStringLiteral("Search or run a command"));
    // The key router's token: a second Ctrl+F selects this box's text.
    d_->box->setProperty("globalSearchInput", true);
    // Each change cancels the pending search and starts a new wait, so a burst of typing ends in
    // one search, for the last text. The text is captured by value and does not depend on the box
    // when the timer fires.
    connect(d_->box, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (d_->settingText || !d_->open)
            return;
        if (d_->searchTimer)
            clock().cancel(*d_->searchTimer);
        const std::weak_ptr<int> alive = d_->alive;
        d_->searchTimer = clock().after(kDebounceMs, [this, alive, text] {
            if (alive.expired())
                return;
            d_->searchTimer.reset();
            d_->groups.search.runGlobalSearch(text);
        });
        // Runs at once, not after the wait, so quick actions and messages keep up with the typing
        // while the store still holds the earlier results.
        refresh();
    });
    col->addWidget(d_->box);

    // Five chips with their counts do not fit one row of the panel: three, then two.
    auto *chipRows = new QVBoxLayout;
    chipRows->setSpacing(6);
    QHBoxLayout *chipRow = nullptr;
    for (const SearchCategoryInfo &info : searchCategories()) {
        // The row break is tied to Notes, so the order of searchCategories() decides how many
        // chips stand in each row.
        if (!chipRow || info.category == SearchCategory::Notes) {
            if (chipRow)
                chipRow->addStretch();
            chipRow = new QHBoxLayout;
            chipRow->setSpacing(6);
            chipRows->addLayout(chipRow);
        }
        auto *chip = new QPushButton(d_->panel);
        chip->setProperty("searchChip", true);
        chip->setObjectName(QStringLiteral("searchChip_") + info.key);
        chip->setCheckable(true);
        chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setAutoDefault(false);
        chip->setAccessibleName(info.label);
        chip->setToolTip(QStringLiteral("Show or hide ") + info.label.toLower());
        const QString key = info.key;
        // A click or a screen reader's toggle; the chip then shows the store's flag (refresh).
        connect(chip, &QPushButton::toggled, this, [this, key] { d_->groups.search.toggleGlobalSearchFilter(key); });
        d_->chips[size_t(info.category)] = chip;
        chipRow->addWidget(chip);
    }
    chipRow->addStretch();
    col->addLayout(chipRows);

    d_->list = new PaletteList(d_->panel);
    d_->list->setObjectName(QStringLiteral("searchEverywhereResults"));
    d_->list->setAccessibleName(QStringLiteral("Search results"));
    d_->list->setModel(&d_->model);
    d_->list->setItemDelegate(new palette::PaletteDelegate(d_->list));
    // Must come after setModel, which creates the selection model this connects to.
    d_->list->watchSelection();
    d_->list->chosen = [this](int row) { choose(row); };
    col->addWidget(d_->list, 1);

    widgets::setThemedStyle(this, kPanelStyle);

    // Bound last, because follow uses the box, the chips and the list, and all of them have to
    // exist by its first call.
    store::bindSelector(this, d_->groups.store, [](const store::StoreState &s) { return store::sliceOf<SearchState>(s); },
                        [this](const store::Rec<SearchState> &state) { follow(*state); });
    hide();
}

// Stops pending callbacks before Private goes. If the panel is destroyed while open, Qt itself
// takes it off the application's event filters.
SearchEverywherePalette::~SearchEverywherePalette() { d_->cancelTimers(); }

QLineEdit *SearchEverywherePalette::searchBox() const { return d_->box; }
QAbstractItemView *SearchEverywherePalette::resultList() const { return d_->list; }
QPushButton *SearchEverywherePalette::chip(SearchCategory category) const { return d_->chips[size_t(category)]; }
QPushButton *SearchEverywherePalette::closeButton() const { return d_->close; }
QWidget *SearchEverywherePalette::panel() const { return d_->panel; }

// Changes nothing on the widget directly. The close button, Escape, a press on the scrim and a
// chosen row all come through here, so the store and the panel cannot disagree about being open.
void SearchEverywherePalette::close() { d_->groups.search.setGlobalSearchOpen(false); }

// Acts on the change of the flag, not on its value: a state that is open while the panel is
// already open only refreshes the contents.
void SearchEverywherePalette::follow(const SearchState &state)
{
    if (state.globalSearchOpen && !d_->open) {
        d_->open = true;
        // The open flag is already true here, so without this guard setText would start a search
        // for a query that came from the store.
        d_->settingText = true;
        d_->box->setText(state.globalSearchQuery);
        d_->settingText = false;
        // Filters the whole application, because Escape must work wherever the focus is in the
        // window. It is installed only while the panel is open.
        qApp->installEventFilter(this);
        show();
        raise();
        const std::weak_ptr<int> alive = d_->alive;
        // Focus is given after a short wait once the panel is shown. Closing before then cancels
        // the timer, so a hidden box does not take the focus.
        d_->focusTimer = clock().after(kFocusDelayMs, [this, alive] {
            if (alive.expired())
                return;
            d_->focusTimer.reset();
            d_->box->setFocus(Qt::OtherFocusReason);
        });
    } else if (!state.globalSearchOpen && d_->open) {
        // Cleared before anything else: if clearGlobalSearch below changes the store and brings
        // follow back here, neither branch matches and nothing is refreshed.
        d_->open = false;
        qApp->removeEventFilter(this);
        d_->cancelTimers();
        d_->settingText = true;
        d_->box->clear();
        d_->settingText = false;
        hide();
        // Empties the list and lets go of the model's share of the results.
        d_->model.setInput({});
        d_->groups.search.clearGlobalSearch();
        return;
    }
    if (d_->open)
        refresh();
}

void SearchEverywherePalette::refresh()
{
    // Holds the slice for the whole method, since state and results below point into it.
    const auto held = store::sliceOf<SearchState>(d_->groups.store.get());
    const SearchState &state = *held;
    // Taken from the box, not from the slice's query, because the box runs ahead of the store
    // until the delayed search starts.
    const QString text = d_->box->text();
    const GlobalSearchResults *results = state.globalSearchResults.get();

    // May come back empty, in which case the chips show their labels without numbers.
    const auto counts = chipCounts(text, results);
    for (const SearchCategoryInfo &info : searchCategories()) {
        QPushButton *chip = d_->chips[size_t(info.category)];
        QString label = info.icon + QStringLiteral(" ") + info.label;
        if (counts)
            label += QStringLiteral("  ") + QString::number((*counts)[size_t(info.category)]);
        chip->setText(label);
        // Without the blocker, a chip the store had just switched off would emit toggled from
        // setChecked, and the handler would call toggleGlobalSearchFilter and switch the filter
        // back on.
        const QSignalBlocker quiet(chip);
        chip->setChecked(filterOn(state.globalSearchFilters, info.category));
        chip->setAccessibleDescription(counts ? QStringLiteral("%1 results").arg((*counts)[size_t(info.category)]) : QString());
    }

    PaletteModel::Input in;
    // Worked out before the body, because whether there are quick actions has a say in which body
    // is shown. Actions and a message can stand in the list together.
    in.actions = quickActionsFor(text, d_->groups.offered);
    switch (paletteBodyFor(text, state.globalSearchLoading, results, !in.actions.empty())) {
    case PaletteBody::StartText:
        in.message = kPaletteStartText;
        break;
    case PaletteBody::Searching:
        in.message = kPaletteSearchingText;
        break;
    case PaletteBody::NoResults:
        in.message = noResultsText(text);
        break;
    case PaletteBody::Groups:
        // Set together with groups, as the model needs. Copying the shared pointer does not copy
        // the hits.
        in.results = state.globalSearchResults;
        in.groups = shownCategories(results, state.globalSearchFilters);
        break;
    }
    d_->model.setInput(std::move(in));
}

// Headers and messages give neither an action nor a hit and leave the panel open. The open check
// also drops a delayed choice from watchSelection that arrives after closing.
void SearchEverywherePalette::choose(int row)
{
    if (!d_->open)
        return;
    // Both are copies. Running one can change the store, which leads to refresh and a reset of the
    // model, so a reference into the model could go stale halfway.
    const std::optional<QuickAction> action = d_->model.actionAt(row);
    const std::optional<GlobalSearchHit> hit = action ? std::nullopt : d_->model.hitAt(row);
    if (!action && !hit)
        return;
    SearchEverywhereGroups &g = d_->groups;
    g.structure.attempt([&] {
        if (action)
            runAction(*action);
        else
            openHit(*hit);
    });
    close();
}

void SearchEverywherePalette::runAction(const QuickAction &action)
{
    SearchEverywhereGroups &g = d_->groups;
    // Opens a blank card first; the action's own nav is set last and so decides which screen is
    // shown.
    if (action.id == QLatin1String("new-procedure"))
        openCard(std::nullopt, std::nullopt, std::nullopt);
    g.nav.setActiveNav(action.nav);
}

// Selects the item first and switches the screen after it, so the new screen starts on the right
// item. A hit of an unknown type does nothing.
void SearchEverywherePalette::openHit(const GlobalSearchHit &hit)
{
    SearchEverywhereGroups &g = d_->groups;
    if (hit.type == QLatin1String("procedure")) {
        // Falls back to the hit's own id: a hit with id "p7" and no procId opens p7, while one
        // with a procId opens that procedure. The switch of screen is left to openCard.
        openCard(hit.procId ? hit.procId : store::OptText(hit.id), hit.surgeonId, hit.tab);
    } else if (hit.type == QLatin1String("surgeon")) {
        g.nav.setViewedSurgeon(hit.surgeonId ? hit.surgeonId : store::OptText(hit.id));
        g.nav.setActiveNav(QStringLiteral("surgeons"));
    } else if (hit.type == QLatin1String("video")) {
        // A custom section goes before a procedure when the hit has both; the evidence branch
        // keeps the same order.
        if (hit.customSectionId)
            g.nav.setSelectedVideoCustomSection(hit.customSectionId);
        else
            g.nav.setSelectedVideoProc(hit.procId);
        g.nav.setActiveNav(QStringLiteral("videos"));
    } else if (hit.type == QLatin1String("note")) {
        g.structure.selectNoteSection(hit.sectionId);
        g.structure.selectNotePage(hit.pageId);
        g.nav.setActiveNav(QStringLiteral("notes"));
    } else if (hit.type == QLatin1String("evidence")) {
        if (hit.customSectionId)
            g.nav.setSelectedEvidenceCustomSection(hit.customSectionId);
        else
            g.nav.setSelectedEvidenceProc(hit.procId);
        g.nav.setActiveNav(QStringLiteral("evidence"));
    }
}

// An empty procId stands for a blank card, not for an error.
void SearchEverywherePalette::openCard(const store::OptText &procId, const store::OptText &surgeonId, const store::OptText &tab)
{
    SearchEverywhereGroups &g = d_->groups;
    if (g.openCard) {
        g.openCard(procId, surgeonId, tab);
        return;
    }
    // Without the start-up's selection (a panel built alone): the store's plain selection.
    g.store.set([&](store::StoreState &st) {
        if (!procId) {
            store::clearOpenCard(st);
        } else {
            // A missing surgeon leaves the active one as it is, but a missing tab goes back to
            // "Overview": opening p7 with neither changes the procedure and the tab only. All of
            // it happens in one set, together with the nav.
            st.selectedProcId = procId;
            if (surgeonId)
                st.activeSurgeonId = surgeonId;
            st.activeTab = tab.value_or(QStringLiteral("Overview"));
        }
        st.activeNav = QStringLiteral("procedures");
    });
}

// ---- Events ----------------------------------------------------------------------------------------

bool SearchEverywherePalette::eventFilter(QObject *watched, QEvent *event)
{
    // Sees events of every object in the application, so it first lets through all but key presses
    // while the panel is open.
    if (event->type() != QEvent::KeyPress || !d_->open)
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    // The widget test must come before the cast, since key events also pass through window objects
    // that are not widgets. An open popup, such as a menu, keeps Escape for itself, and so do
    // other windows.
    if (key->key() == Qt::Key_Escape && watched->isWidgetType() && !QApplication::activePopupWidget()
        && static_cast<QWidget *>(watched)->window() == window()) {
        close();
        return true;
    }
    // Down moves from the box into the list. With the quick actions' header in row 0, the first
    // selectable row is 1, and that becomes the current row; selectionCommand keeps this from
    // choosing it.
    if (watched == d_->box && key->key() == Qt::Key_Down && d_->model.rowCount() > 0) {
        d_->list->setFocus(Qt::TabFocusReason);
        for (int row = 0; row < d_->model.rowCount(); ++row)
            if (d_->model.flags(d_->model.index(row)) & Qt::ItemIsSelectable) {
                d_->list->setCurrentIndex(d_->model.index(row));
                break;
            }
        // Swallows the key, so the list does not get it as well and move one row further.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SearchEverywherePalette::mousePressEvent(QMouseEvent *event)
{
    // Presses that the panel's widgets do not accept travel up to this widget too, so the position
    // decides whether it was the scrim.
    if (!d_->panel->geometry().contains(event->position().toPoint()))
        close();
}

void SearchEverywherePalette::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), theme::color(QStringLiteral("--scrim"), theme::currentMode()));
}

void SearchEverywherePalette::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // At a width of 400 the limit is 360, unless kPanelWidth is smaller. At least about a tenth of
    // the width stays free as scrim to press for closing.
    const int w = std::min(kPanelWidth, int(width() * 0.9));
    // This widget has no layout of its own, so the panel gets its place and full height only here.
    d_->panel->setGeometry(0, 0, w, height());
}

} // namespace bc::shell
