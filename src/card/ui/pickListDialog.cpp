/*
 * Edits the positioning option lists on a working copy, options_, taken when the dialog opens. An
 * add, a removal or a reset changes one list in that copy, saves the whole copy through changed()
 * and rebuilds that list's rows with refreshEntries(). A list's widgets are found by its key in
 * the hashes that buildList() fills, so a list must be built before it can be edited. Closing has
 * two paths: requestClose() looks for typed text and may raise the guard, while closeNow() just
 * hides and deletes the dialog.
 */
#include "card/ui/pickListDialog.h"

#include "card/ui/cardWidgets.h"
#include "import/ui/leaveGuardOverlay.h"
#include "widgets/themedStyle.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::card {

namespace {

QString dialogTitle(const QString &key)
{
    return key.isEmpty() ? QStringLiteral("Positioning Details") : QStringLiteral("Edit %1 Options").arg(pickList(key).label);
}

QString dialogLine(const QString &key)
{
    return key.isEmpty() ? QStringLiteral("Edit the options available in each positioning dropdown.")
                         : QStringLiteral("Manage the reusable %1 choices for this dropdown.").arg(pickList(key).label.toLower());
}

} // namespace

PickListDialog::PickListDialog(QWidget *window, const QString &key)
    : widgets::DialogShell(window, {QStringLiteral("pickListDialogTitle"), dialogTitle(key), dialogLine(key), {}, 520}),
      options_(PositioningOptionsSource::instance().current())
{
    // Escape while "Leave without saving?" is up answers it as "Keep editing".
    setOnEscape([this] {
        // The handler is set before guard_ exists, hence the null test.
        if (guard_ && guard_->isVisible())
            guard_->hide();
        else
            requestClose();
    });
    // Keeps the order of pickLists(). A key that matches no list leaves keys_ empty, which is why
    // the focus step at the end tests for that before calling first().
    for (const PickList &l : pickLists())
        if (key.isEmpty() || l.key == key)
            keys_ << l.key;

    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    for (const QString &k : std::as_const(keys_))
        column->addWidget(buildList(pickList(k), body));
    setBody(body);

    done_ = new QPushButton(QStringLiteral("Done"));
    done_->setAccessibleName(QStringLiteral("Done"));
    done_->setStyleSheet(widgets::buttonStyle(widgets::Primary));
    // Done has nothing left to save, as edits are stored when made, and goes straight to
    // closeNow() without looking at the inputs.
    connect(done_, &QPushButton::clicked, this, [this] { closeNow(); });
    setFooter({done_});

    // The close button is added to no layout, so it is placed by hand below, and again in
    // eventFilter() when the card is shown or resized: a 520 wide card and a 28 wide button give x
    // = 520 - 28 - 10 = 482.
    close_ = smallButton(QStringLiteral("✕"), QStringLiteral("Close"), card());
    close_->setCursor(Qt::PointingHandCursor);
    connect(close_, &QToolButton::clicked, this, [this] { requestClose(); });
    card()->installEventFilter(this);

    guard_ = new opreport::LeaveGuardOverlay(this);
    connect(guard_, &opreport::LeaveGuardOverlay::stayRequested, guard_, &QWidget::hide);
    connect(guard_, &opreport::LeaveGuardOverlay::leaveRequested, this, [this] { closeNow(); });
    refit();
    close_->adjustSize();
    close_->move(card()->width() - close_->width() - 10, 10);
    close_->show();
    close_->raise();
    if (!keys_.isEmpty())
        inputs_.value(keys_.first())->setFocus(Qt::OtherFocusReason);
}

QWidget *PickListDialog::buildList(const PickList &list, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setAccessibleName(list.label);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto *head = new QHBoxLayout;
    auto *label = new QLabel(list.label, box);
    widgets::setThemedStyle(label, QStringLiteral("font-weight: 700; font-size: 13px; color: {--text-primary};"));
    auto *resetBtn = new QPushButton(QStringLiteral("Reset to defaults"), box);
    resetBtn->setToolTip(QStringLiteral("Restore defaults"));
    resetBtn->setAccessibleName(QStringLiteral("Reset %1 to defaults").arg(list.label));
    resetBtn->setCursor(Qt::PointingHandCursor);
    resetBtn->setStyleSheet(widgets::buttonStyle(widgets::Link));
    head->addWidget(label, 1);
    head->addWidget(resetBtn);
    column->addLayout(head);

    auto *entries = new QVBoxLayout;
    entries->setSpacing(4);
    column->addLayout(entries);

    auto *addRow = new QHBoxLayout;
    auto *input = new QLineEdit(box);
    input->setPlaceholderText(QStringLiteral("Add %1 option…").arg(list.label.toLower()));
    input->setAccessibleName(input->placeholderText());
    auto *addBtn = new QPushButton(QStringLiteral("+ Add"), box);
    addBtn->setAccessibleName(QStringLiteral("Add %1 option").arg(list.label.toLower()));
    addBtn->setEnabled(false);
    addBtn->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
    addRow->addWidget(input, 1);
    addRow->addWidget(addBtn);
    column->addLayout(addRow);

    // A copy, because the lambdas below outlive the list reference. The hashes are filled before
    // refreshEntries() runs, since it returns at once when it finds no layout for the key and
    // takes the rows' parent from the input.
    const QString key = list.key;
    inputs_.insert(key, input);
    adds_.insert(key, addBtn);
    resets_.insert(key, resetBtn);
    entryLayouts_.insert(key, entries);
    connect(input, &QLineEdit::textChanged, addBtn, [addBtn](const QString &t) { addBtn->setEnabled(!t.isEmpty()); });
    connect(input, &QLineEdit::returnPressed, this, [this, key] { this->add(key); });
    connect(addBtn, &QPushButton::clicked, this, [this, key] { this->add(key); });
    connect(resetBtn, &QPushButton::clicked, this, [this, key] { this->reset(key); });
    refreshEntries(key);
    return box;
}

void PickListDialog::refreshEntries(const QString &key)
{
    QVBoxLayout *layout = entryLayouts_.value(key);
    if (!layout)
        return;
    while (QLayoutItem *item = layout->takeAt(0)) {
        // Deletion is deferred because the call may come from the click of a remove button inside
        // the very row being dropped. takeAt() hands over the layout item, so that one is deleted
        // here.
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    QWidget *owner = inputs_.value(key)->parentWidget();
    const QStringList &list = options_.list(key);
    if (list.isEmpty()) {
        auto *empty = new QLabel(QStringLiteral("No items. Add one below."), owner);
        widgets::setThemedStyle(empty, QStringLiteral("color: {--text-muted}; font-size: 12px; font-style: italic;"));
        layout->addWidget(empty);
    }
    for (int i = 0; i < list.size(); ++i) {
        auto *row = new QFrame(owner);
        row->setObjectName(QStringLiteral("pickEntry"));
        row->setAccessibleName(list[i]);
        widgets::setThemedStyle(row, QStringLiteral("QFrame#pickEntry { background: {--bg-page}; border: 1px solid {--border-light};"
                                                    " border-radius: 6px; }"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(10, 4, 4, 4);
        auto *text = new QLabel(list[i], row);
        // Options can be typed by the user, so plain text keeps something like "<b>" from being
        // read as markup.
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        auto *remove = smallButton(QStringLiteral("×"), QStringLiteral("Remove"), row);
        remove->setAccessibleName(QStringLiteral("Remove %1").arg(list[i]));
        remove->setCursor(Qt::PointingHandCursor);
        line->addWidget(text, 1);
        line->addWidget(remove);
        // The index is fixed when the row is built and stays right because a changed list gets all
        // its rows rebuilt: after removing 1 of 0, 1, 2 the old row 2 comes back with index 1.
        connect(remove, &QToolButton::clicked, this, [this, key, i] { this->remove(key, i); });
        layout->addWidget(row);
    }
    refit();
}

void PickListDialog::changed()
{
    PositioningOptionsSource::instance().save(options_);
}

// Takes the text as typed, without trimming. When addPickOption() returns false nothing is saved
// or redrawn, yet the input is cleared either way, which also disables the add button through
// textChanged.
void PickListDialog::add(const QString &key)
{
    QLineEdit *input = inputs_.value(key);
    if (!input || input->text().isEmpty())
        return;
    if (addPickOption(options_.list(key), input->text())) {
        changed();
        refreshEntries(key);
    }
    input->clear();
}

void PickListDialog::remove(const QString &key, int index)
{
    QStringList &list = options_.list(key);
    if (index < 0 || index >= list.size())
        return;
    list.removeAt(index);
    changed();
    refreshEntries(key);
}

void PickListDialog::reset(const QString &key)
{
    // Replaces this list alone; the other lists and any text typed in the input stay.
    options_.list(key) = defaultPositioningOptions().list(key);
    changed();
    refreshEntries(key);
}

// One input with text is enough to ask, even a single space. Focus goes to the stay button, so the
// keyboard starts on the choice that keeps the text.
void PickListDialog::requestClose()
{
    for (const QLineEdit *input : std::as_const(inputs_))
        if (!input->text().isEmpty()) {
            guard_->show();
            guard_->raise();
            guard_->stayButton()->setFocus(Qt::OtherFocusReason);
            return;
        }
    closeNow();
}

// Deletion waits for the event loop, since this runs inside click handlers of the dialog's own
// buttons.
void PickListDialog::closeNow()
{
    hide();
    deleteLater();
}

bool PickListDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (close_ && watched == card() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        close_->adjustSize();
        close_->move(card()->width() - close_->width() - 10, 10);
        close_->raise();
    }
    return widgets::DialogShell::eventFilter(watched, event);
}

// Accepting the press keeps it from passing to the window behind. While the guard is up, a press
// outside the card does nothing more.
void PickListDialog::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (guard_ && !guard_->isVisible() && !card()->geometry().contains(event->position().toPoint()))
        requestClose();
}

} // namespace bc::card
