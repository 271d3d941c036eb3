/*
 * Lets the user choose a surgeon, a procedure and a place for a media item, or for all items of
 * its box, and passes the move on to g.move. MoveItemDialog is a thin QObject around
 * MoveItemDialogPrivate, which holds the widgets, the choices and a snapshot of the store. A
 * choice or a store change updates those fields, refreshSteps brings in the steps of the
 * destination card when it changes, and the render methods draw the widgets from the fields again.
 * The place the user wants is kept apart from the one in force, which effective() works out on
 * demand. build() has to run first, as it creates the widgets the rest relies on.
 */
#include "media/ui/moveItemDialog.h"

#include "core/theme.h"
#include "media/mediaPlaces.h"
#include "media/moveActions.h"
#include "media/moveRanking.h"
#include "store/fillIndex.h"
#include "store/selectors.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"
#include "widgets/clearLayout.h"
#include "widgets/literalText.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractListModel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::media {

using store::OptText;

namespace {

const QString kTitleId = QStringLiteral("move-item-title");

// The model answers these roles and the delegate reads them; they start past Qt::UserRole to keep
// clear of Qt's own.
enum Role { KindRole = Qt::UserRole + 1, IdRole, LinesRole, BestRole };
enum Kind { HeaderKind, RowKind, EmptyKind };

// The rows of the procedure list: group headings, procedures (name, the lines under it, the best
// match outlined with its badge) and the text of an empty group.
class ProcedureRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Has to agree with paint(). A procedure with two lines and the best-match badge gets 34 + 3 *
    // 17 = 85 pixels; paint starts 8 down, takes 20 for the name and 17 for each of the three,
    // ending at 79, which leaves 6 below.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const int kind = index.data(KindRole).toInt();
        // The option may arrive without a width, in which case a fixed one stands in so the hint
        // is still usable.
        const int width = option.rect.width() > 0 ? option.rect.width() : 300;
        if (kind == HeaderKind)
            return {width, 30};
        if (kind == EmptyKind)
            return {width, 30};
        const int lines = int(index.data(LinesRole).toStringList().size()) + (index.data(BestRole).toBool() ? 1 : 0);
        return {width, 34 + lines * 17};
    }

    // Headings and empty-group texts are drawn and left early. Each way out calls restore(),
    // because the painter is shared with the other rows and must not keep this row's font and pen.
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const theme::Mode mode = theme::currentMode();
        auto color = [mode](const char *token) { return theme::color(QString::fromLatin1(token), mode); };
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect;
        const int kind = index.data(KindRole).toInt();
        QFont f = option.font;
        if (kind == HeaderKind) {
            f.setPixelSize(11);
            f.setBold(true);
            f.setCapitalization(QFont::AllUppercase);
            p->setFont(f);
            p->setPen(color("--text-muted"));
            // The top is moved down by 10, which sets a heading apart from the group above it.
            p->drawText(r.adjusted(4, 10, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
            p->restore();
            return;
        }
        if (kind == EmptyKind) {
            f.setPixelSize(12);
            f.setItalic(true);
            p->setFont(f);
            p->setPen(color("--text-muted"));
            p->drawText(r.adjusted(10, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
            p->restore();
            return;
        }
        const bool selected = option.state & QStyle::State_Selected;
        const bool hovered = option.state & QStyle::State_MouseOver;
        const bool best = index.data(BestRole).toBool();
        // Drawn a little inside the row, so that an outline 1.5 wide is not clipped at the edge
        // and neighbouring boxes do not touch.
        const QRectF box = QRectF(r).adjusted(1.5, 2, -1.5, -2);
        if (selected || hovered || best) {
            // Outline and fill are decided separately: being the best match wins the outline,
            // selection wins the fill. A selected best match therefore shows the accent outline
            // with the selected fill.
            p->setPen(best ? QPen(color("--accent"), 1.5) : (selected ? QPen(color("--accent-border"), 1) : Qt::NoPen));
            p->setBrush(selected ? color("--accent-light") : (hovered ? color("--bg-hover") : Qt::transparent));
            p->drawRoundedRect(box, 8, 8);
        }
        int y = r.top() + 8;
        f.setPixelSize(13);
        f.setBold(true);
        p->setFont(f);
        p->setPen(selected ? color("--accent-text") : color("--text-primary"));
        const QRect nameRect(r.left() + 10, y, r.width() - 20, 18);
        p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(f).elidedText(index.data().toString(), Qt::ElideRight, nameRect.width()));
        y += 20;
        f.setPixelSize(12);
        f.setBold(false);
        p->setFont(f);
        for (const QString &line : index.data(LinesRole).toStringList()) {
            // The colour hangs on the "+ " prefix that renderList puts before a specialty the move
            // would add, so the two have to stay the same.
            p->setPen(line.startsWith(QStringLiteral("+ ")) ? color("--warn-text") : color("--text-secondary"));
            p->drawText(QRect(r.left() + 10, y, r.width() - 20, 16), Qt::AlignLeft | Qt::AlignVCenter,
                        QFontMetrics(f).elidedText(line, Qt::ElideRight, r.width() - 20));
            y += 17;
        }
        // The badge sits below the lines, at the y they left behind. It is the extra line that
        // sizeHint counts.
        if (best) {
            f.setBold(true);
            f.setPixelSize(11);
            p->setFont(f);
            p->setPen(color("--accent-text"));
            p->drawText(QRect(r.left() + 10, y, r.width() - 20, 16), Qt::AlignLeft | Qt::AlignVCenter,
                        QStringLiteral("Best match — tap to use"));
        }
        p->restore();
    }
};

QLabel *sectionLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    widgets::setThemedStyle(l, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; font-weight: 700; }"));
    return l;
}

// A choice button: a bordered pill, filled with the accent when checked. Its choice follows toggled,
// so a screen reader's toggle chooses as a click does.
// A choice fits half the dialog's width: a long step text is cut with "…" and shown whole as the
// tooltip and the accessible name.
constexpr int kChoiceTextWidth = 230;

// The button comes back unchecked and unconnected. Callers set the checked state first and connect
// toggled afterwards, so that drawing a choice is not taken for making one.
QPushButton *choiceButton(const QString &text, QWidget *parent)
{
    QFont bold = parent ? parent->font() : QFont();
    bold.setPixelSize(13);
    bold.setWeight(QFont::DemiBold); // a chosen place is drawn bold: cut for that width
    const QString shown = QFontMetrics(bold).elidedText(text, Qt::ElideRight, kChoiceTextWidth);
    auto *b = new QPushButton(widgets::literalText(shown), parent);
    b->setToolTip(text);
    b->setCheckable(true);
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(b, QStringLiteral(
        "QPushButton { text-align: left; padding: 7px 10px; border-radius: 8px; font-size: 13px;"
        " background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border}; }"
        " QPushButton:hover { background: {--bg-hover}; }"
        " QPushButton:checked { background: {--accent-light}; color: {--accent-text}; border-color: {--accent}; font-weight: 600; }"
        " QPushButton:disabled { color: {--text-muted}; background: {--bg-page}; }"));
    return b;
}

} // namespace

// The rows of the list as plain records, handed to the view in one reset per keystroke.
struct MoveListRow {
    // The default 1 is RowKind. Headings and empty-group texts leave id and lines empty.
    int kind = 1; // a Kind
    QString text;
    QString id;
    QStringList lines;
    bool best = false;
};

// A flat list that is replaced as a whole. A reset makes the view forget its current row, so
// renderList sets it again after setRows.
class MoveProcedureListModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    void setRows(std::vector<MoveListRow> rows)
    {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    // Gives -1 when the procedure is not in the list, for example because the search filtered it
    // out. The test of kind matters for an empty id, which would otherwise match the first
    // heading.
    int rowOf(const QString &id) const
    {
        for (size_t i = 0; i < rows_.size(); ++i)
            if (rows_[i].kind == RowKind && rows_[i].id == id)
                return int(i);
        return -1;
    }
    // Items have no children, so a valid parent has no rows.
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || size_t(index.row()) >= rows_.size())
            return {};
        const MoveListRow &r = rows_[size_t(index.row())];
        switch (role) {
        case Qt::DisplayRole:
            return r.text;
        // The lines and the badge are painted by the delegate, where a screen reader cannot find
        // them, so they are joined to the name here: name, then lines, then the badge.
        case Qt::AccessibleTextRole: {
            QStringList spoken{r.text};
            spoken << r.lines;
            if (r.best)
                spoken << QStringLiteral("Best match — tap to use");
            return spoken.join(QStringLiteral(", "));
        }
        case KindRole:
            return r.kind;
        case IdRole:
            return r.id;
        case LinesRole:
            return r.lines;
        case BestRole:
            return r.best;
        default:
            return {};
        }
    }
    // Headings and empty-group texts are enabled but cannot be selected. Procedures lose both
    // flags while enabled is false.
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        if (!index.isValid() || size_t(index.row()) >= rows_.size())
            return Qt::NoItemFlags;
        if (rows_[size_t(index.row())].kind != RowKind)
            return Qt::ItemIsEnabled;
        return enabled ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }
    // Setting this does not notify the view. renderList sets it just before setRows, whose reset
    // makes the view ask for the flags again.
    bool enabled = true;

private:
    std::vector<MoveListRow> rows_;
};

// The state and logic behind the dialog. The connections made in build() use q as their context,
// so they end with the dialog that owns this object.
class MoveItemDialogPrivate {
public:
    MoveItemDialogPrivate(MoveItemDialog *q, MoveDialogGroups g, db::MediaItem item, QList<db::MediaItem> box)
        : q(q), g(g), item(std::move(item)), box(std::move(box))
    {
    }

    MoveItemDialog *q;
    MoveDialogGroups g;
    db::MediaItem item;
    // The items that "all" stands for. That choice moves this list alone, so it has to contain
    // item as well.
    QList<db::MediaItem> box;
    QString noun;

    // The frame belongs to the window and may go before the dialog does; the pointer then turns
    // null, which render() and close() test for.
    QPointer<widgets::DialogShell> shell;
    // The frame's address, compared only: while the frame is being destroyed it is no longer a
    // DialogShell, and events it still sends must not go through the typed pointer.
    const QObject *shellObject = nullptr;
    QLabel *going = nullptr;
    // Both radio buttons stay null unless the box holds more than one item.
    QRadioButton *one = nullptr;
    QRadioButton *all = nullptr;
    QGridLayout *surgeonGrid = nullptr;
    // Null unless the item is shared.
    QLabel *sharedHint = nullptr;
    QLineEdit *search = nullptr;
    QListView *list = nullptr;
    MoveProcedureListModel *rows = nullptr;
    QVBoxLayout *placesBox = nullptr;
    QLabel *stepsLoading = nullptr;
    QLabel *notice = nullptr;
    QLabel *error = nullptr;
    QPushButton *cancel = nullptr;
    QPushButton *moveButton = nullptr;

    // The choices.
    bool allItems = false;
    OptText surgeon; // none: shared
    // Empty when no procedure is chosen, which keeps changes() false.
    QString procId;
    // The place last asked for, not necessarily the one in force: read effective() for that.
    QString place;
    // Set on the click, before the move itself runs, and cleared only when the move fails. It
    // locks the choices and the ways of closing.
    bool running = false;
    // Shared by failed step reads and failed moves; pressing Move clears it.
    QString errorLine;

    // The destination card's steps.
    struct Steps {
        // The card that texts belongs to, as the procedure id, a newline and the surgeon id.
        QString key;
        bool loading = false;
        QStringList texts;
        // The number of the newest read. An answer that carries an older one is dropped.
        int request = 0;
    } steps;

    // The snapshot everything is drawn from, replaced whole in onState so that one redraw does not
    // mix two states of the store.
    std::shared_ptr<const store::StoreState> st;
    // Built from the three lists below, which are kept to tell when it has to be built again.
    std::unique_ptr<ProcedureRanker> ranker;
    store::List<db::Procedure> rankedProcedures;
    store::List<db::Subspecialty> rankedSpecialties;
    store::List<db::Surgeon> rankedSurgeons;
    store::Rec<store::FillIndex> fill;
    // True while the code itself moves the current row, so that the currentChanged handler does
    // not take this for a choice.
    bool fillingList = false;

    // Asks about the item as it is now, not about the surgeon chosen in the dialog.
    bool shared() const { return !item.surgeon_id || item.surgeon_id->isEmpty(); }

    // Null both for no surgeon and for an id that the store does not list.
    store::Rec<db::Surgeon> surgeonRec(const OptText &id) const
    {
        if (!id)
            return nullptr;
        for (const auto &s : *st->surgeons)
            if (s->id == *id)
                return s;
        return nullptr;
    }
    store::Rec<db::Procedure> procedure(const QString &id) const
    {
        for (const auto &p : *st->procedures)
            if (p->id == id)
                return p;
        return nullptr;
    }
    // None for a shared destination; a surgeon who is not listed is shown by id, so the
    // destination does not look shared.
    OptText surgeonName() const
    {
        if (!surgeon)
            return std::nullopt;
        const auto s = surgeonRec(surgeon);
        return s ? s->name : *surgeon;
    }
    QString procedureName() const
    {
        const auto p = procedure(procId);
        return p ? p->name : QString();
    }

    QStringList offeredPlaces() const
    {
        QStringList out;
        for (const PicturePlace &p : picturePlacesFor(steps.texts))
            out << p.context;
        return out;
    }
    // Worked out anew at each call and not written back to place. A change of destination
    // therefore leaves the user's own wish intact.
    QString effective() const { return media::effectivePlace(place, steps.loading, offeredPlaces()); }
    // A step place without a label in the current steps gives an empty text; other contexts fall
    // back to their gallery's label.
    QString placeLabel(const QString &context) const
    {
        if (const auto l = picturePlaceLabel(context, steps.texts))
            return *l;
        return isStepPictureContext(context) ? QString() : galleryLabel(context);
    }

    QList<db::MediaItem> movingItems() const { return allItems ? box : QList<db::MediaItem>{item}; }
    QList<qint64> movingIds() const
    {
        QList<qint64> ids;
        for (const db::MediaItem &m : movingItems())
            ids << m.id;
        return ids;
    }
    // The test for a procedure comes first, so without one the comparison is not made at all. The
    // listed surgeon ids go along with the destination.
    bool changes() const
    {
        QStringList listed;
        for (const auto &s : *st->surgeons)
            listed << s->id;
        return !procId.isEmpty() && moveChangesSomething(movingItems(), movingIds(), {procId, surgeon, effective()}, listed);
    }
    // None for a shared destination, for a surgeon or procedure that is not in the store, and for
    // a move that would change nothing. The footer's notice and the move itself both ask here, so
    // they agree on the specialty.
    std::optional<QString> specialtyAdded() const
    {
        const auto s = surgeonRec(surgeon);
        const auto p = procedure(procId);
        if (!s || !p || !changes())
            return std::nullopt;
        return specialtyToAdd(p->subspecialty_id, *s);
    }
    // Falls back to the id, so the notice still has something to show.
    QString specialtyName(const QString &id) const
    {
        for (const auto &s : *st->subspecialties)
            if (s->id == id)
                return s->name;
        return id;
    }

    void build();
    void onState();
    void refreshSteps();
    void render();
    void renderSurgeons();
    void renderList();
    void renderPlaces();
    void renderFooter();
    void refitFrame();
    void chooseProcedure(const QString &id);
    void runMove();
};

// Creates the widgets, then takes the initial choices, then binds to the store, because onState
// draws into the widgets and reads the choices. Filling the frame comes last.
void MoveItemDialogPrivate::build()
{
    noun = mediaNoun(item);
    // The constructor passes anchor's window as the parent, which is what makes this cast valid.
    QWidget *window = q->parent() ? static_cast<QWidget *>(q->parent()) : nullptr;
    // The frame's callback goes back one stage at a time. With the focus in the search field it
    // first clears the text, then, when that is empty, moves the focus to the list; from elsewhere
    // it closes the dialog, unless a move is running.
    shell = new widgets::DialogShell(window, {kTitleId, QStringLiteral("Move %1").arg(noun), {}, [this] {
                                                  if (search->hasFocus() && !search->text().isEmpty()) {
                                                      search->clear();
                                                      return;
                                                  }
                                                  if (search->hasFocus()) {
                                                      list->setFocus(Qt::OtherFocusReason);
                                                      return;
                                                  }
                                                  if (!running)
                                                      q->close();
                                              },
                                              620});
    // Lets eventFilter see presses on the backdrop.
    shell->installEventFilter(q);
    shellObject = shell;

    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);

    going = new QLabel(body);
    going->setObjectName(QStringLiteral("move-going-to"));
    going->setWordWrap(true);
    // Surgeon and procedure names are shown literally, not read as markup.
    going->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(going, QStringLiteral("QLabel { color: {--text-primary}; font-size: 13px; background: {--bg-page};"
                                                  " border: 1px solid {--border-light}; border-radius: 8px; padding: 8px 10px; }"));
    col->addWidget(going);

    if (box.size() > 1) {
        col->addWidget(sectionLabel(QStringLiteral("Which"), body));
        one = new QRadioButton(QStringLiteral(" This %1").arg(noun), body);
        all = new QRadioButton(QStringLiteral(" All %1 %2s in this box").arg(box.size()).arg(noun), body);
        one->setAccessibleName(one->text().trimmed());
        all->setAccessibleName(all->text().trimmed());
        // Checked before the connection below, so building the dialog does not trigger a redraw.
        one->setChecked(true);
        for (QRadioButton *b : {one, all})
            widgets::setThemedStyle(b, QStringLiteral("QRadioButton { color: {--text-primary}; font-size: 13px; }"));
        auto *row = new QHBoxLayout;
        row->addWidget(one);
        row->addWidget(all);
        row->addStretch(1);
        col->addLayout(row);
        // One connection covers both buttons: they exclude each other, so choosing "one" switches
        // "all" off and arrives here with false.
        QObject::connect(all, &QRadioButton::toggled, q, [this](bool on) {
            allItems = on;
            render();
        });
    }

    col->addWidget(sectionLabel(QStringLiteral("Surgeon"), body));
    surgeonGrid = new QGridLayout;
    surgeonGrid->setSpacing(6);
    col->addLayout(surgeonGrid);
    if (shared()) {
        sharedHint = new QLabel(QStringLiteral("Shared: shows for every surgeon"), body);
        widgets::setThemedStyle(sharedHint, QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; }"));
        col->addWidget(sharedHint);
    }

    col->addWidget(sectionLabel(QStringLiteral("Procedure"), body));
    search = new QLineEdit(body);
    search->setPlaceholderText(QStringLiteral("Search: name or shorthand (TKA, IMN…)"));
    search->setAccessibleName(QStringLiteral("Search procedures"));
    search->setClearButtonEnabled(true);
    widgets::setThemedStyle(search, QStringLiteral("QLineEdit { padding: 7px 10px; border-radius: 8px; font-size: 13px;"
                                                   " background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border}; }"
                                                   " QLineEdit:focus { border-color: {--accent}; }"));
    col->addWidget(search);
    QObject::connect(search, &QLineEdit::textChanged, q, [this] { renderList(); });
    // Return takes the row marked as the best match and does nothing if there is none.
    // chooseProcedure does not replace the rows, so the loop can go on over them.
    QObject::connect(search, &QLineEdit::returnPressed, q, [this] {
        for (int i = 0; i < rows->rowCount(); ++i)
            if (rows->index(i).data(BestRole).toBool())
                chooseProcedure(rows->index(i).data(IdRole).toString());
    });

    list = new QListView(body);
    rows = new MoveProcedureListModel(list);
    list->setModel(rows);
    list->setAccessibleName(QStringLiteral("Procedures"));
    list->setItemDelegate(new ProcedureRowDelegate(list));
    // Without tracking, the view would hear of mouse moves only with a button down, and the hover
    // fill would lag behind.
    list->setMouseTracking(true);
    // Heights differ by kind and by number of lines, so the view must not take the first row's
    // height for the others.
    list->setUniformItemSizes(false);
    // Rows are laid out a batch at a time: a keystroke that leaves thousands of rows costs the
    // rows in view, not all of them.
    list->setLayoutMode(QListView::Batched);
    list->setBatchSize(60);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setMinimumHeight(200);
    list->setMaximumHeight(260);
    widgets::setThemedStyle(list, QStringLiteral("QListView { background: {--bg-white}; border: 1px solid {--border};"
                                                 " border-radius: 8px; padding: 4px; outline: none; }"));
    col->addWidget(list);
    // Covers arrow keys as well as clicks, since both move the current row. Rows set by the code
    // and those that are not procedures are passed over.
    QObject::connect(list->selectionModel(), &QItemSelectionModel::currentChanged, q, [this](const QModelIndex &now) {
        if (fillingList || !now.isValid() || now.data(KindRole).toInt() != RowKind)
            return;
        chooseProcedure(now.data(IdRole).toString());
    });

    col->addWidget(sectionLabel(QStringLiteral("Place"), body));
    stepsLoading = new QLabel(QStringLiteral("Loading steps…"), body);
    widgets::setThemedStyle(stepsLoading, QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; font-style: italic; }"));
    col->addWidget(stepsLoading);
    placesBox = new QVBoxLayout;
    placesBox->setSpacing(6);
    col->addLayout(placesBox);

    notice = new QLabel;
    notice->setObjectName(QStringLiteral("move-specialty-notice"));
    notice->setWordWrap(true);
    widgets::setThemedStyle(notice, QStringLiteral("QLabel { color: {--warn-text}; font-size: 13px; font-weight: 600; }"));
    error = new QLabel;
    error->setObjectName(QStringLiteral("move-error"));
    error->setWordWrap(true);
    error->setMaximumWidth(540);
    widgets::setThemedStyle(error, QStringLiteral("QLabel { color: {--danger-text}; font-size: 13px; }"));
    cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    cancel->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Link));
    moveButton = new QPushButton(QStringLiteral("Move"));
    moveButton->setAccessibleName(QStringLiteral("Move"));
    moveButton->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Primary) +
                              QStringLiteral("QPushButton:disabled { background: %1; border-color: %1; color: %2; }")
                                  .arg(theme::token(QStringLiteral("--neutral-chip-bg"), theme::currentMode()),
                                       theme::token(QStringLiteral("--text-muted"), theme::currentMode())));
    QObject::connect(cancel, &QPushButton::clicked, q, [this] {
        if (!running)
            q->close();
    });
    // The test of running stops a second click that arrives before the first one's move has
    // started.
    QObject::connect(moveButton, &QPushButton::clicked, q, [this] {
        if (!moveButton->isEnabled() || running)
            return;
        running = true;
        errorLine.clear();
        renderFooter();
        // The move runs once "Moving…" has been drawn.
        QTimer::singleShot(0, q, [this] { runMove(); });
    });

    // The initial choices: the item's own surgeon (or shared), procedure (else the open one) and place.
    const auto now = g.store.snapshot();
    // Set before the binding, so the helpers that read st have a snapshot from the start.
    st = now;
    surgeon = shared() ? OptText() : item.surgeon_id;
    procId = item.procedure_id.value_or(now->selectedProcId.value_or(QString()));
    // value_or above covers a missing id only; an id that is present but empty also falls back to
    // the open procedure.
    if (procId.isEmpty())
        procId = now->selectedProcId.value_or(QString());
    place = item.context;

    // The selector is held through a shared pointer, so copies of the lambda below use the same
    // one instead of a copy each.
    auto fillSelector = std::make_shared<std::function<store::Rec<store::FillIndex>(const store::StoreState &)>>(
        store::mergedFillIndexSelector());
    // The tuple names the parts of the state that the dialog draws from. When a render method
    // starts to read something else from st, it belongs here too, or its change would go
    // unnoticed.
    store::bindSelector(
        q, g.store,
        [fillSelector](const store::StoreState &s) {
            return std::make_tuple(s.procedures, s.subspecialties, s.surgeons, (*fillSelector)(s), s.steps, s.selectedProcId,
                                   s.activeSurgeonId);
        },
        [this](const auto &) { onState(); });
    // The frame sizes its card to what the body holds: filled first.
    shell->setBody(body);
    shell->setFooter({notice, error, cancel, moveButton});
    search->setFocus(Qt::OtherFocusReason);
}

// The ranker is built again only when one of its three lists differs, so a change of steps or of
// the open card reuses it. refreshSteps runs before render, as the places and the footer depend on
// the steps.
void MoveItemDialogPrivate::onState()
{
    st = g.store.snapshot();
    if (!ranker || rankedProcedures != st->procedures || rankedSpecialties != st->subspecialties ||
        rankedSurgeons != st->surgeons) {
        rankedProcedures = st->procedures;
        rankedSpecialties = st->subspecialties;
        rankedSurgeons = st->surgeons;
        ranker = std::make_unique<ProcedureRanker>(st->procedures, st->subspecialties, st->surgeons);
    }
    fill = store::mergedFillIndexSelector()(*st);
    refreshSteps();
    render();
}

// Ends in one of three ways: the steps are known at once, the card is the same as before, or a new
// read starts. Callers have set procId and surgeon beforehand and draw afterwards; the read draws
// again when it answers.
void MoveItemDialogPrivate::refreshSteps()
{
    // The newline keeps the two ids apart: "a" with "bc" and "ab" with "c" would otherwise give
    // the same key.
    const QString key = procId + QLatin1Char('\n') + surgeon.value_or(QString());
    const bool openCard = surgeon && st->selectedProcId == procId && st->activeSurgeonId == surgeon;
    if (!surgeon || procId.isEmpty() || openCard) {
        // A shared destination has no step places; the open card's steps are in the store.
        ++steps.request;
        // Raising request just above also discards a read still under way for the former
        // destination.
        steps.key = key;
        steps.loading = false;
        steps.texts = openCard ? stepTexts(*st->steps) : QStringList();
        return;
    }
    // onState comes through here on store changes that leave the destination alone. Without this
    // test each would start the same read again.
    if (steps.key == key)
        return;
    steps.key = key;
    steps.loading = true;
    // Cleared at once, so the step places of the former card are not offered while the new one
    // loads.
    steps.texts.clear();
    const int request = ++steps.request;
    g.move.readCardSteps(procId, *surgeon, q, [this, request](StepsRead read) {
        if (request != steps.request)
            return; // another destination was chosen meanwhile
        steps.loading = false;
        // Taken over even when the read reports an error, so the places are drawn from whatever
        // steps came with it; loading is already false and the buttons can be used again.
        steps.texts = stepTexts(read.steps);
        if (read.error)
            errorLine = QStringLiteral("The steps of that card could not be read: %1").arg(*read.error);
        render();
    });
}

// Draws everything from the fields. A late answer or store change may arrive after the frame is
// gone, and then there is nothing to draw on.
void MoveItemDialogPrivate::render()
{
    if (!shell)
        return;
    renderSurgeons();
    renderList();
    renderPlaces();
    renderFooter();
    refitFrame();
}

// The places and the footer lines change the content's height: the card fits it again.
void MoveItemDialogPrivate::refitFrame()
{
    // Skipped while the card has no width yet.
    if (shell->card()->width() > 0)
        shell->refit();
}

// Builds the buttons anew. This also runs inside the toggled signal of one of the buttons it
// clears, so clearLayout must not destroy them on the spot.
void MoveItemDialogPrivate::renderSurgeons()
{
    widgets::clearLayout(surgeonGrid);
    int n = 0;
    auto add = [&](const QString &text, const OptText &id) {
        QPushButton *b = choiceButton(text, surgeonGrid->parentWidget());
        // The checked state comes before the connection; the other way round, drawing the chosen
        // surgeon would set off the handler and another redraw.
        b->setChecked(surgeon == id);
        b->setEnabled(!running);
        // The handler ignores whether the button went on or off. Pressing the chosen button again
        // switches it off, but the same id is chosen and the redraw checks it again, so one choice
        // stays in force.
        QObject::connect(b, &QPushButton::toggled, q, [this, id] {
            surgeon = id;
            refreshSteps();
            render();
        });
        // Three to a row: the fifth button, with n = 4, lands in row 1, column 1, counted from 0.
        surgeonGrid->addWidget(b, n / 3, n % 3);
        ++n;
    };
    // Only an item that is already shared can be given a shared destination.
    if (shared())
        add(QStringLiteral("All surgeons"), std::nullopt);
    for (const auto &s : *st->surgeons)
        add(s->name, s->id);
    for (int c = 0; c < 3; ++c)
        surgeonGrid->setColumnStretch(c, 1);
}

// Ranks for the typed text, the chosen surgeon and the item's present home, and flattens the
// groups into rows: a heading, then its procedures, or the group's own text when it has none.
void MoveItemDialogPrivate::renderList()
{
    if (!ranker)
        return;
    std::vector<RankedGroup> groups =
        ranker->rank({search->text(), surgeon, fill, {item.procedure_id.value_or(QString()), item.surgeon_id}});
    std::vector<MoveListRow> out;
    for (const RankedGroup &grp : groups) {
        out.push_back({HeaderKind, grp.title, {}, {}, false});
        if (grp.rows.empty())
            out.push_back({EmptyKind, grp.emptyText, {}, {}, false});
        for (const RankedRow &r : grp.rows) {
            QStringList lines;
            for (const QString &l : {r.sameNameLine, r.notYetLine})
                if (!l.isEmpty())
                    lines << l;
            // The prefix is what makes the delegate draw this line in the warning colour.
            if (!r.addsSpecialty.isEmpty())
                lines << QStringLiteral("+ ") + r.addsSpecialty;
            out.push_back({RowKind, r.name, r.procId, lines, r.best});
        }
    }
    // Setting the current row emits currentChanged; the flag keeps that from coming back as a
    // choice by the user.
    fillingList = true;
    rows->enabled = !running;
    rows->setRows(std::move(out));
    // When the search hides the chosen procedure no row is made current, yet procId stays, so
    // typing alone does not change the destination.
    const int current = rows->rowOf(procId);
    if (current >= 0)
        list->setCurrentIndex(rows->index(current));
    fillingList = false;
}

// Draws the places the destination card offers under headings, one for each run of places with the
// same tab. The places have to arrive grouped by tab: one that came back later would get a second
// heading.
void MoveItemDialogPrivate::renderPlaces()
{
    widgets::clearLayout(placesBox);
    stepsLoading->setVisible(steps.loading);
    const QString landing = effective();
    QWidget *parent = placesBox->parentWidget();
    QString tab;
    QGridLayout *grid = nullptr;
    int n = 0;
    for (const PicturePlace &p : picturePlacesFor(steps.texts)) {
        if (p.tab != tab || !grid) {
            tab = p.tab;
            auto *label = new QLabel(tab, parent);
            widgets::setThemedStyle(label, QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; }"));
            placesBox->addWidget(label);
            grid = new QGridLayout;
            grid->setSpacing(6);
            grid->setColumnStretch(0, 1);
            grid->setColumnStretch(1, 1);
            placesBox->addLayout(grid);
            // Counting starts afresh in each grid, so its first button goes to the top left.
            n = 0;
        }
        QPushButton *b = choiceButton(p.label, parent);
        // Marks the place in force, which may differ from the one last clicked.
        b->setChecked(p.context == landing);
        // Locked while the steps load, because the list may still gain places.
        b->setEnabled(!steps.loading && !running);
        // A copy for the handler, which runs long after p, a reference into this loop's list, has
        // gone.
        const QString context = p.context;
        QObject::connect(b, &QPushButton::toggled, q, [this, context] {
            place = context;
            render();
        });
        // Two to a row: the fourth button, with n = 3, goes to row 1, column 1.
        grid->addWidget(b, n / 2, n % 2);
        ++n;
    }
}

// Brings the destination line, the notice, the error and the buttons in line with the choices. It
// changes no choice itself, so it can be called at any time after build().
void MoveItemDialogPrivate::renderFooter()
{
    const QString landing = effective();
    going->setText(QStringLiteral("Going to: ") + destinationLine(surgeonName(), procedureName(), placeLabel(landing)));
    const auto added = specialtyAdded();
    notice->setText(added ? QStringLiteral("+ ") + addsSpecialtyText(specialtyName(*added), surgeonName().value_or(QString()))
                          : QString());
    // The notice and the error are hidden when empty, so they take no room in the footer.
    notice->setVisible(added.has_value());
    error->setText(errorLine);
    error->setVisible(!errorLine.isEmpty());
    cancel->setEnabled(!running);
    moveButton->setText(running ? QStringLiteral("Moving…") : QStringLiteral("Move"));
    // The facts are passed by position: running, steps ready, procedure chosen, surgeon chosen,
    // item shared, something changes. Their order has to match what moveEnabled expects.
    moveButton->setEnabled(moveEnabled({running, !steps.loading, !procId.isEmpty(), surgeon.has_value(), shared(), changes()}));
}

// Redraws the places and the footer but not the list, so the rows and the scroll position stay put
// while the user moves through them.
void MoveItemDialogPrivate::chooseProcedure(const QString &id)
{
    // The same procedure again is no change, and during a move the destination is fixed.
    if (id == procId || running)
        return;
    procId = id;
    refreshSteps();
    renderPlaces();
    renderFooter();
    const int row = rows->rowOf(id);
    // Needed when the choice came from Return in the search field; a choice made in the list has
    // its row current already. A row that is filtered out is left alone.
    if (row >= 0 && list->currentIndex().row() != row) {
        fillingList = true;
        list->setCurrentIndex(rows->index(row));
        fillingList = false;
    }
}

// Runs from the timer set by the Move button, with running already true, and has its outcome when
// move() returns.
void MoveItemDialogPrivate::runMove()
{
    // The place and its label are taken before the move, so the announcement names the destination
    // as it was chosen.
    const QString landing = effective();
    const QString label = moveNoticeLabel(procedureName(), surgeonName(), placeLabel(landing));
    // The announcement lambda gets its own copies of noun and label and does not reach back into
    // the dialog.
    const QString n = noun;
    const MoveOutcome outcome =
        g.move.move(movingIds(), MediaDestination{procId, surgeon, landing}, specialtyAdded(),
                    [n, label](int count) { return moveAnnouncement(count, n, label); });
    if (outcome.error) {
        // After a failure the dialog stays open with its choices intact; the redraw unlocks them
        // and shows the reason, so the user can try again.
        running = false;
        errorLine = QStringLiteral("That %1 could not be moved: %2").arg(noun, *outcome.error);
        render();
        return;
    }
    // running stays true here, as the dialog is finished. Closing deletes the dialog only later,
    // so returning from this method is still valid.
    q->close();
}

// As a child of the window the dialog is deleted with it if nobody closes it first. anchor must
// not be null.
MoveItemDialog::MoveItemDialog(QWidget *anchor, MoveDialogGroups groups, db::MediaItem item, QList<db::MediaItem> box)
    : QObject(anchor->window()), d(std::make_unique<MoveItemDialogPrivate>(this, groups, std::move(item), std::move(box)))
{
    d->build();
}

// The frame is a child of the window, not of the dialog, so it has to be deleted here; after
// close() the pointer is null and this does nothing. d is destroyed only after this body, so
// events the frame sends while going can still be filtered.
MoveItemDialog::~MoveItemDialog() { delete d->shell.data(); }

// Deleting the frame makes its pointer null, so a second call returns at the top and closed() is
// not emitted twice.
void MoveItemDialog::close()
{
    if (!d->shell)
        return;
    delete d->shell.data();
    emit closed();
    // The dialog itself outlives the call, because callers such as runMove are still inside its
    // private object.
    deleteLater();
}

// Null once the dialog is closed. The widget accessors below, and destinationText, use children of
// the frame, so they must not be called after closed().
widgets::DialogShell *MoveItemDialog::frame() const { return d->shell; }
QPushButton *MoveItemDialog::moveButton() const { return d->moveButton; }
QLineEdit *MoveItemDialog::searchField() const { return d->search; }
QListView *MoveItemDialog::procedureList() const { return d->list; }
QString MoveItemDialog::destinationText() const { return d->going->text(); }
QString MoveItemDialog::effectivePlace() const { return d->effective(); }
QString MoveItemDialog::errorText() const { return d->errorLine; }
bool MoveItemDialog::stepsLoading() const { return d->steps.loading; }

bool MoveItemDialog::eventFilter(QObject *watched, QEvent *event)
{
    // A click on the backdrop, outside the card, closes the dialog.
    if (event->type() == QEvent::MouseButtonPress && watched == d->shellObject && d->shell) {
        const auto *e = static_cast<QMouseEvent *>(event);
        // Presses inside the card are passed on, and while a move runs the backdrop does not close
        // the dialog.
        if (!d->shell->card()->geometry().contains(e->position().toPoint()) && !d->running) {
            close();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// The window owns the result, which deletes itself after closed(); callers that keep the pointer
// longer should guard it.
MoveItemDialog *showMoveItemDialog(QWidget *anchor, MoveDialogGroups groups, db::MediaItem item, QList<db::MediaItem> box)
{
    return new MoveItemDialog(anchor, groups, std::move(item), std::move(box));
}

} // namespace bc::media
