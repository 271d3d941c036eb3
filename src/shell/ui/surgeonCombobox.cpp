/*
 * Uses one line edit both to show the chosen surgeon and to filter the list. While the list is
 * closed the text is the chosen name; while it is open the text is the filter, and closeList puts
 * the name back. Opening installs event filters on the application and on the box's ancestors, and
 * closing removes them, so the list must be opened and closed through openList and closeList.
 * Pointer and keyboard choices both end in choose, which stores the id, closes the list and emits
 * chosenChanged.
 */
#include "shell/ui/surgeonCombobox.h"

#include "core/theme.h"
#include "shell/landingRules.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QPointer>

namespace bc::shell {

namespace {
constexpr int kIdRole = Qt::UserRole;
constexpr int kChoosableRole = Qt::UserRole + 1;
const QString kAnySurgeon = QStringLiteral("— Any surgeon —");
} // namespace

SurgeonCombobox::SurgeonCombobox(QWidget *parent) : QLineEdit(parent)
{
    setPlaceholderText(kAnySurgeon);
    setAccessibleName(QStringLiteral("Surgeon"));
    setMinimumWidth(170);
    // textEdited fires for the user's edits only, so the setText in showChosen does not open the
    // list.
    connect(this, &QLineEdit::textEdited, this, [this] {
        if (!listOpen())
            openList();
        else
            fillList();
    });
}

SurgeonCombobox::~SurgeonCombobox()
{
    watchAncestors(false);
    // The list is a child of the window, not of the box, so it would otherwise outlive the box.
    delete list_;
}

void SurgeonCombobox::setSurgeons(std::vector<store::Rec<db::Surgeon>> surgeons)
{
    surgeons_ = std::move(surgeons);
    if (listOpen())
        fillList();
    else
        showChosen();
}

// While the list is open the text is the user's filter and is left alone; closeList shows the new
// name later. No signal is emitted here.
void SurgeonCombobox::setChosen(const store::OptText &surgeonId)
{
    chosen_ = surgeonId;
    if (!listOpen())
        showChosen();
}

// With no choice, or an id that is not among surgeons_, the text becomes empty and the placeholder
// shows. setText also resets the modified flag, by which openList tells a shown name from typed
// text.
void SurgeonCombobox::showChosen()
{
    QString name;
    for (const auto &s : surgeons_)
        if (chosen_ && s->id == *chosen_)
            name = s->name;
    setText(name);
}

bool SurgeonCombobox::listOpen() const { return list_ && list_->isVisible(); }

// An unmodified text is the chosen name and is cleared, so that the list starts unfiltered. A
// modified one is what the user just typed to open the list, and stays as the filter.
void SurgeonCombobox::openList()
{
    if (listOpen() || !window())
        return;
    if (!list_) {
        list_ = new QListWidget(window());
        list_->setObjectName(QStringLiteral("surgeonList"));
        list_->setAccessibleName(QStringLiteral("Surgeons"));
        // The box keeps the focus (and the typing) while the list is used with the pointer.
        list_->setFocusPolicy(Qt::NoFocus);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        widgets::setThemedStyle(list_, QStringLiteral("QListWidget { background: {--bg-white}; border: 1px solid {--border};"
                                                      " border-radius: 6px; padding: 2px; }"
                                                      "QListWidget::item { padding: 5px 8px; }"
                                                      "QListWidget::item:hover { background: {--bg-hover}; }"));
        connect(list_, &QListWidget::itemPressed, this, [this](QListWidgetItem *item) {
            if (!item->data(kChoosableRole).toBool())
                return;
            const QString id = item->data(kIdRole).toString();
            choose(id.isEmpty() ? store::OptText() : store::OptText(id));
        });
    } else if (list_->parentWidget() != window()) {
        // The box has moved to another window since the list was made, so the list follows it
        // there.
        list_->setParent(window());
    }
    // While open, the box holds the filter text.
    if (text() != QString() && !isModified())
        clear();
    setModified(false);
    fillList();
    list_->show();
    placeList();
    list_->raise();
    // Sees presses anywhere in the application, which is how a press outside closes the list.
    qApp->installEventFilter(this);
    watchAncestors(true);
}

void SurgeonCombobox::closeList()
{
    if (!list_ || !list_->isVisible())
        return;
    list_->hide();
    qApp->removeEventFilter(this);
    watchAncestors(false);
    showChosen();
}

void SurgeonCombobox::fillList()
{
    if (!list_)
        return;
    list_->clear();
    auto add = [this](const QString &label, const QString &id, bool choosable) {
        auto *item = new QListWidgetItem(label, list_);
        item->setData(kIdRole, id);
        item->setData(kChoosableRole, choosable);
        if (!choosable)
            item->setFlags(Qt::ItemIsEnabled);
        return item;
    };
    add(kAnySurgeon, QString(), true);
    const auto matches = filterSurgeons(surgeons_, text());
    if (matches.empty()) {
        QListWidgetItem *none = add(QStringLiteral("No surgeons found"), QString(), false);
        none->setForeground(theme::color(QStringLiteral("--text-muted"), theme::currentMode()));
    }
    for (const auto &s : matches) {
        QListWidgetItem *item = add(s->name, s->id, true);
        if (chosen_ && *chosen_ == s->id) {
            QFont f = item->font();
            f.setBold(true);
            item->setFont(f);
            item->setForeground(theme::color(QStringLiteral("--accent"), theme::currentMode()));
        }
    }
    // No row is current after a refill, so Enter chooses nothing until an arrow key has picked a
    // row.
    list_->setCurrentRow(-1);
    if (list_->isVisible())
        placeList();
}

void SurgeonCombobox::placeList()
{
    QWidget *win = window();
    if (!list_ || !win)
        return;
    const QPoint top = mapTo(win, QPoint(0, 0));
    const int below = win->height() - (top.y() + height());
    const ListPlacement p = surgeonListPlacement(below, top.y());
    // As tall as its rows, up to the height the placement allows.
    int rows = 2 * list_->frameWidth() + 6;
    for (int i = 0; i < list_->count(); ++i)
        rows += list_->sizeHintForRow(i);
    const int h = std::min(rows, p.height);
    // Above the box, the list's bottom edge meets the box's top: with the box at y = 400 and a
    // height of 150, the list starts at 250.
    const int y = p.above ? top.y() - h : top.y() + height();
    list_->setGeometry(top.x(), y, std::max(width(), 200), h);
}

void SurgeonCombobox::choose(const store::OptText &surgeonId)
{
    chosen_ = surgeonId;
    // The list closes before the signal goes out, so listeners find the box already showing the
    // new name.
    closeList();
    emit chosenChanged(surgeonId.value_or(QString()));
}

void SurgeonCombobox::watchAncestors(bool on)
{
    // Old filters are removed first, even when turning on, so watched_ matches the present chain
    // of parents. The QPointers skip ancestors that were destroyed meanwhile.
    for (const QPointer<QObject> &o : watched_)
        if (o)
            o->removeEventFilter(this);
    watched_.clear();
    if (!on)
        return;
    // A scroll moves an ancestor; a resize changes the room: the list follows the box.
    for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        w->installEventFilter(this);
        watched_.emplace_back(w);
    }
}

bool SurgeonCombobox::eventFilter(QObject *watched, QEvent *event)
{
    if (!listOpen())
        return QLineEdit::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
        if (std::any_of(watched_.begin(), watched_.end(), [watched](const QPointer<QObject> &o) { return o == watched; }))
            placeList();
        break;
    case QEvent::MouseButtonPress: {
        auto *w = qobject_cast<QWidget *>(watched);
        // The list's inner widgets, such as its viewport, receive the presses on rows, hence the
        // isAncestorOf test. The press is not consumed and still reaches its target.
        if (w && w != this && w != list_ && !list_->isAncestorOf(w))
            closeList();
        break;
    }
    default:
        break;
    }
    return QLineEdit::eventFilter(watched, event);
}

void SurgeonCombobox::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    openList();
}

void SurgeonCombobox::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    // Focus lost to a popup, such as the box's own context menu, leaves the list open.
    if (event->reason() != Qt::PopupFocusReason)
        closeList();
}

void SurgeonCombobox::mousePressEvent(QMouseEvent *event)
{
    QLineEdit::mousePressEvent(event);
    // Reopens the list when the box already has the focus, for example after Escape, since no
    // focus event comes then.
    openList();
}

void SurgeonCombobox::keyPressEvent(QKeyEvent *event)
{
    if (listOpen()) {
        const int rows = list_->count();
        switch (event->key()) {
        case Qt::Key_Escape:
            closeList();
            // Accepting the key keeps it from reaching a parent, where Escape could close a
            // dialog.
            event->accept();
            return;
        case Qt::Key_Down:
        case Qt::Key_Up: {
            int row = list_->currentRow();
            // Steps past rows that cannot be chosen, but stops at the first or last row whatever
            // it is. From no current row (-1), Down gives row 0, and so does Up.
            do {
                row = event->key() == Qt::Key_Down ? std::min(rows - 1, row + 1) : std::max(0, row - 1);
            } while (row > 0 && row < rows - 1 && !list_->item(row)->data(kChoosableRole).toBool());
            list_->setCurrentRow(row);
            event->accept();
            return;
        }
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The "No surgeons found" row can be current but not chosen; Enter then falls through
            // to the line edit's own handling.
            if (QListWidgetItem *item = list_->currentItem(); item && item->data(kChoosableRole).toBool()) {
                const QString id = item->data(kIdRole).toString();
                choose(id.isEmpty() ? store::OptText() : store::OptText(id));
                event->accept();
                return;
            }
            break;
        default:
            break;
        }
    }
    QLineEdit::keyPressEvent(event);
}

} // namespace bc::shell
