/*
 * A box shows the current choice, and opening it shows a popup with a search field above a list
 * filtered as the user types. A click, Enter or an assistive tool's selection ends in choose(),
 * which stores the value, redraws the box and calls the listener if the value changed. refill()
 * rebuilds the rows from the options, the search text and the value; refreshBox() derives the
 * box's text and end button, so it must run after any change to those fields. An empty value means
 * nothing is chosen.
 */
#include "widgets/searchableSelect.h"

#include "core/theme.h"
#include "widgets/themedStyle.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::widgets {

namespace {

constexpr int kListMaxHeight = 220;

// The open list: a click picks a row, and a press never selects one by itself. A selection made
// from outside (an assistive tool's "toggle" on a row) picks that row.
class OptionList : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index, const QEvent *event) const override
    {
        // Mouse handling passes its event here, while a request made by code comes without one and
        // keeps the normal flags.
        if (event)
            return QItemSelectionModel::NoUpdate;
        return QListWidget::selectionCommand(index, event);
    }
};

// Draws the current row as the highlighted one.
class HighlightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // The delegate's parent must be the view it draws for; with another parent no row is
        // highlighted.
        const auto *view = qobject_cast<const QAbstractItemView *>(parent());
        // Marking the row as selected for drawing alone brings in the style sheet's item:selected
        // look without touching the real selection, which would pick the row.
        if (view && view->currentIndex() == index)
            option->state |= QStyle::State_Selected;
    }
};

// Read out as a drop-down named by its label, with its current choice as its value. Its list opens
// in a window of its own, which an assistive tool finds as the drop-down's last child, as it finds
// the list of a combo box.
class SelectAccessible : public QAccessibleWidget {
public:
    explicit SelectAccessible(SearchableSelect *select) : QAccessibleWidget(select, QAccessible::ComboBox) {}

    // The base class leaves out child windows, so the popup is added by hand, after the ordinary
    // children. If the base counts 2, the popup is index 2 and the total is 3; child() and
    // indexOfChild() must keep to the same numbering.
    int childCount() const override { return QAccessibleWidget::childCount() + (popup() ? 1 : 0); }
    QAccessibleInterface *child(int index) const override
    {
        if (QWidget *list = popup(); list && index == QAccessibleWidget::childCount())
            return QAccessible::queryAccessibleInterface(list);
        return QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (child && popup() && child->object() == popup())
            return QAccessibleWidget::childCount();
        return QAccessibleWidget::indexOfChild(child);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return select()->shownText();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override
    {
        // Both actions open the list; the choice itself is then made on a row.
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &name) override
    {
        if (name == showMenuAction() || name == pressAction()) {
            select()->open();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    SearchableSelect *select() const { return static_cast<SearchableSelect *>(widget()); }
    // Found by object name, so the name must match the one set in the constructor and tested in
    // the factory. Null until the constructor has named the popup.
    QWidget *popup() const { return select()->findChild<QWidget *>(QStringLiteral("searchableSelectPopup"), Qt::FindDirectChildrenOnly); }
};

// The open list's window answers the drop-down as its parent, not the window the drop-down is in.
class PopupAccessible : public QAccessibleWidget {
public:
    explicit PopupAccessible(QWidget *popup) : QAccessibleWidget(popup, QAccessible::Pane) {}
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(widget()->parentWidget()); }
};

QAccessibleInterface *selectAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String(SearchableSelect::staticMetaObject.className()))
        if (auto *select = qobject_cast<SearchableSelect *>(object))
            return new SelectAccessible(select);
    // Qt asks with the names of base classes too, and the popup is a plain QFrame, so its object
    // name and its parent's type tell it apart from other frames.
    if (className == QLatin1String("QFrame") && object && object->objectName() == QLatin1String("searchableSelectPopup") &&
        qobject_cast<SearchableSelect *>(object->parent()))
        return new PopupAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

// The popup is built once, hidden, and reused at each opening; only its rows are made anew. The
// box is brought in line with the empty state at the end, once all the parts refreshBox() touches
// exist.
SearchableSelect::SearchableSelect(QWidget *parent) : QFrame(parent)
{
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(selectAccessible);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    setObjectName(QStringLiteral("searchableSelect"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleDescription(QStringLiteral("Type to filter"));
    setThemedStyle(this, QStringLiteral("#searchableSelect { background: {--bg-white}; border: 1px solid {--border};"
                                        " border-radius: 6px; }"
                                        "#searchableSelect:focus { border-color: {--accent}; }"
                                        "#searchableSelect:disabled { background: {--bg-page}; }"
                                        "QLabel { color: {--text-primary}; background: transparent; border: none; }"
                                        "QLabel:disabled { color: {--text-muted}; }"
                                        "QToolButton { color: {--text-muted}; background: transparent; border: none;"
                                        " padding: 0 4px; }"
                                        "QToolButton:hover { color: {--text-primary}; }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 6, 6);
    row->setSpacing(4);
    text_ = new QLabel(this);
    // Labels are shown as written, even when they contain markup.
    text_->setTextFormat(Qt::PlainText);
    text_->setMinimumWidth(40);
    // The text's own width is ignored, so a long label is cut off instead of widening the box.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(text_, 1);
    end_ = new QToolButton(this);
    // Focus stays on the box, which makes the whole control a single tab stop.
    end_->setFocusPolicy(Qt::NoFocus);
    end_->setCursor(Qt::PointingHandCursor);
    row->addWidget(end_);
    connect(end_, &QToolButton::clicked, this, [this] {
        // One button has two roles: with nothing chosen it opens the list, otherwise it clears the
        // value through choose(), so the listener hears of it.
        if (value_.isEmpty()) {
            open();
            return;
        }
        choose(QString());
    });

    // As a Qt::Popup it is closed by Qt on a click outside, without close() being called; cleanup
    // therefore hangs on the Hide event in eventFilter().
    popup_ = new QFrame(this, Qt::Popup);
    popup_->setObjectName(QStringLiteral("searchableSelectPopup"));
    popup_->setAccessibleName(QStringLiteral("Choices"));
    setThemedStyle(popup_, QStringLiteral("#searchableSelectPopup { background: {--bg-white}; border: 1px solid {--border};"
                                          " border-radius: 6px; }"
                                          "QLineEdit { background: {--bg-white}; color: {--text-primary};"
                                          " border: 1px solid {--border}; border-radius: 4px; padding: 5px 8px; }"
                                          "QLineEdit:focus { border-color: {--accent}; }"
                                          "QListWidget { background: {--bg-white}; color: {--text-primary}; border: none;"
                                          " outline: none; }"
                                          "QListWidget::item { padding: 5px 8px; border-radius: 4px; }"
                                          "QListWidget::item:selected { background: {--bg-hover}; color: {--text-primary}; }"
                                          "QLabel { color: {--text-muted}; padding: 6px 8px; }"));
    auto *col = new QVBoxLayout(popup_);
    col->setContentsMargins(6, 6, 6, 6);
    col->setSpacing(4);
    search_ = new QLineEdit(popup_);
    search_->setPlaceholderText(QStringLiteral("Type to search…"));
    search_->setAccessibleName(QStringLiteral("Type to search…"));
    // The search field keeps the focus while the list is open, so the arrows, Enter and Escape are
    // caught here on the list's behalf.
    search_->installEventFilter(this);
    col->addWidget(search_);
    list_ = new OptionList(popup_);
    list_->setItemDelegate(new HighlightDelegate(list_));
    list_->setAccessibleName(QStringLiteral("Options"));
    list_->setFocusPolicy(Qt::NoFocus);
    // Besides being faster, this fits refill(), which works out the list's height from row 0
    // alone.
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    col->addWidget(list_);
    noMatches_ = new QLabel(QStringLiteral("No matches"), popup_);
    col->addWidget(noMatches_);
    connect(search_, &QLineEdit::textChanged, this, [this] { refill(); });
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { pickRow(list_->row(item)); });
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this](const QItemSelection &selected) {
        // Ignores changes made while refill() clears the list, and changes that only deselect.
        if (highlighting_ || selected.indexes().isEmpty())
            return;
        // Picked once the selection model is done with this change (the pick closes and clears the list).
        const QString value = selected.indexes().first().data(Qt::UserRole).toString();
        // The value is copied beforehand because its row may be gone when the timer fires. If the
        // list has been closed in the meantime the pick is dropped, and destroying this widget
        // cancels it.
        QTimer::singleShot(0, this, [this, value] {
            if (!isOpen())
                return;
            close();
            choose(value);
        });
    });
    popup_->installEventFilter(this);
    refreshBox();
}

SearchableSelect::~SearchableSelect() = default;

void SearchableSelect::setOptions(const QList<SelectOption> &options)
{
    options_ = options;
    refreshBox();
    // A closed list needs no work here, since open() refills it.
    if (isOpen())
        refill();
}

void SearchableSelect::setValue(const QString &value)
{
    // Unlike choose(), this does not call the listener, so a listener may set the value without
    // being called again.
    value_ = value;
    refreshBox();
    if (isOpen())
        refill();
}

void SearchableSelect::setPlaceholder(const QString &placeholder)
{
    placeholder_ = placeholder;
    refreshBox();
}

void SearchableSelect::setEmptyLabel(const std::optional<QString> &label)
{
    // With a label set, the list gets a first row that stands for the empty value; nullopt takes
    // that row away at the next refill().
    emptyLabel_ = label;
    refreshBox();
}

QString SearchableSelect::shownText() const
{
    // A value with no matching option falls through to the empty label or the placeholder. value_
    // itself is kept, so its label appears once setOptions() brings the option.
    if (!value_.isEmpty())
        for (const auto &o : options_)
            if (o.value == value_)
                return o.label;
    if (emptyLabel_)
        return *emptyLabel_;
    return placeholder_;
}

// The popup's visibility is the only record of being open, so it stays right when Qt closes the
// popup by itself.
bool SearchableSelect::isOpen() const { return popup_->isVisible(); }

void SearchableSelect::refreshBox()
{
    const QString shown = shownText();
    text_->setText(shown);
    text_->setToolTip(shown);
    const bool chosen = !value_.isEmpty();
    // A disabled label takes the muted colour, which is how a placeholder looks different from a
    // choice. An empty label counts as a choice: with "None" set and no value, the text is drawn
    // at full strength as long as the box is enabled.
    text_->setEnabled(chosen || emptyLabel_.has_value() ? isEnabled() : false);
    end_->setText(chosen ? QStringLiteral("×") : QStringLiteral("▾"));
    end_->setAccessibleName(chosen ? QStringLiteral("Clear") : QStringLiteral("Open"));
    setAccessibleDescription(shown);
}

void SearchableSelect::refill()
{
    const QString needle = search_->text();
    // Mutes the selectionChanged handler, so that clearing the rows cannot count as a pick.
    highlighting_ = true;
    list_->clear();
    highlighting_ = false;
    QFont bold = list_->font();
    bold.setBold(true);
    const QColor chosenBg = theme::color(QStringLiteral("--accent-light"), theme::currentMode());
    const auto add = [&](const QString &value, const QString &label) {
        auto *item = new QListWidgetItem(label, list_);
        item->setData(Qt::UserRole, value);
        // Also true for the empty row when nothing is chosen, as a null and an empty QString
        // compare equal.
        if (value == value_) {
            item->setFont(bold);
            item->setBackground(chosenBg);
        }
    };
    // Added whatever the search text is, so with an empty label set the list always has a row and
    // "No matches" stays hidden.
    if (emptyLabel_)
        add(QString(), *emptyLabel_);
    for (const auto &o : options_)
        if (needle.isEmpty() || o.label.contains(needle, Qt::CaseInsensitive))
            add(o.value, o.label);
    const bool none = list_->count() == 0;
    noMatches_->setVisible(none);
    list_->setVisible(!none);
    if (!none) {
        const int rowHeight = std::max(list_->sizeHintForRow(0), 1);
        // With 28-pixel rows, 3 rows give 3 * 28 + 4 = 88 pixels; 10 rows would give 284 and are
        // held to 220, and the list scrolls.
        list_->setFixedHeight(std::min(kListMaxHeight, rowHeight * list_->count() + 4));
        // A fresh list starts with a highlight, so Enter has a row to pick without an arrow key
        // first.
        highlightRow(0);
    }
    popup_->adjustSize();
    // Runs after the list and the message were shown or hidden, as the height depends on them; the
    // width follows the box.
    popup_->resize(width(), popup_->sizeHint().height());
}

void SearchableSelect::open()
{
    if (isOpen() || !isEnabled())
        return;
    search_->clear();
    // Called directly because clearing a field that is already empty sends no textChanged, and the
    // options or value may have changed since the last opening.
    refill();
    popup_->resize(width(), popup_->sizeHint().height());
    QPoint at = mapToGlobal(QPoint(0, height() + 2));
    if (const QScreen *screen = this->screen()) {
        const QRect room = screen->availableGeometry();
        // Opens upwards when there is no room below. A box 30 high at y 900 puts a 250-high popup
        // at 932, ending at 1182; on a screen ending at 1039 it moves to 900 - 250 - 2 = 648.
        if (at.y() + popup_->height() > room.bottom())
            at.setY(mapToGlobal(QPoint(0, 0)).y() - popup_->height() - 2);
    }
    popup_->move(at);
    popup_->show();
    search_->setFocus(Qt::PopupFocusReason);
}

void SearchableSelect::close()
{
    if (isOpen())
        popup_->hide();
}

void SearchableSelect::pickRow(int row)
{
    // With no matches the current row is -1, so Enter does nothing and the list stays open.
    if (row < 0 || row >= list_->count())
        return;
    // Read before close(): hiding the popup clears the search text, which can refill the list and
    // delete this item.
    const QString value = list_->item(row)->data(Qt::UserRole).toString();
    close();
    choose(value);
}

void SearchableSelect::choose(const QString &value)
{
    // Compared before value_ is overwritten. Picking the current row again closes the list without
    // a call to the listener.
    const bool changed = value != value_;
    value_ = value;
    refreshBox();
    setFocus(Qt::OtherFocusReason);
    if (changed && onChange_) {
        // The listener runs last, when the box already shows the new value. It is called through a
        // copy, so replacing onChange_ during the call does not destroy the running function.
        auto onChange = onChange_;
        onChange(value);
    }
}

// The highlight is the list's current row: the list's selection is left to assistive tools, whose
// selection of a row picks it.
void SearchableSelect::highlightRow(int row)
{
    list_->selectionModel()->setCurrentIndex(list_->model()->index(row, 0), QItemSelectionModel::NoUpdate);
}

void SearchableSelect::moveHighlight(int by)
{
    if (list_->count() == 0)
        return;
    // Stops at the ends instead of wrapping: in a list of 5, Down on row 4 stays at 4. The empty
    // check above matters, as std::clamp needs an upper bound not below the lower one.
    const int row = std::clamp(list_->currentRow() + by, 0, list_->count() - 1);
    highlightRow(row);
    list_->scrollToItem(list_->item(row));
}

void SearchableSelect::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        open();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void SearchableSelect::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_Down:
        open();
        event->accept();
        return;
    default:
        // Letters go to the base class too: filtering starts only once the list is open.
        QFrame::keyPressEvent(event);
    }
}

bool SearchableSelect::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true keeps these keys from the search field; others, such as Left, Right and
    // letters, still reach it for editing.
    if (watched == search_ && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Down:
            moveHighlight(1);
            return true;
        case Qt::Key_Up:
            moveHighlight(-1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            pickRow(list_->currentRow());
            return true;
        // Leaves the value as it was and hands the focus back to the box.
        case Qt::Key_Escape:
            close();
            setFocus(Qt::OtherFocusReason);
            return true;
        default:
            break;
        }
    }
    // Runs for every way of closing, so the next opening starts unfiltered.
    if (watched == popup_ && event->type() == QEvent::Hide)
        search_->clear();
    return QFrame::eventFilter(watched, event);
}

void SearchableSelect::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) {
        if (!isEnabled())
            close();
        // refreshBox() may have disabled the text label in its own right, and such a label does
        // not come back by itself when the box is enabled again.
        refreshBox();
    }
    QFrame::changeEvent(event);
}

} // namespace bc::widgets
