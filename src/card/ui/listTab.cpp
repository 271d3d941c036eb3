/*
 * The common part of the card's list tabs: it builds the section, draws one row per record in
 * batches, and runs the single row editor and the add row. Store or lock changes schedule a
 * rebuild, which starts again from the current snapshot and has the subclass make each row. The
 * text being typed lives in the edit state and not in the inputs, so a rebuild can replace the
 * widgets without losing it. A subclass must call build() from its own constructor, since building
 * calls its overrides. Saving sends the changed fields alone, after checking that they still hold
 * in the store what they held when the editor opened.
 */
#include "card/ui/listTab.h"
#include "card/ui/cardWidgets.h"

#include "card/ui/sectionCard.h"
#include "core/clock.h"
#include "core/fieldLimits.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "workspaces/workspacesState.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::card {

namespace {

// Used on both sides of a comparison and on adding, so one rule decides what counts as the same
// text.
QString typedValue(const ListField &field, const QString &text) { return field.trimmed ? text.trimmed() : text; }

// The first field names the record (an instrument, an implant); the others are one-line details.
int maxCharsOf(int field) { return field == 0 ? limits::kNameChars : limits::kLineChars; }

} // namespace

QJsonObject changedListFields(const QList<ListField> &fields, const QStringList &remembered, const QStringList &typed)
{
    QJsonObject out;
    for (int f = 0; f < fields.size(); ++f) {
        // For a trimmed field, " 5 " against "5" is no change; for an untrimmed one it is, and the
        // spaces are stored. Entries missing from a shorter list count as empty.
        const QString now = typedValue(fields[f], typed.value(f));
        if (now != typedValue(fields[f], remembered.value(f)))
            out.insert(fields[f].key, now);
    }
    return out;
}

ListTab::ListTab(const CardGroups &services, ListDescription list, QWidget *parent)
    : CardBody(services, parent), list_(std::move(list))
{
}

void ListTab::build()
{
    auto *column = new QVBoxLayout(this);
    auto *section = new SectionCard(list_.title, QStringLiteral("SURGEON PREFERENCE"), SectionCard::Badge::Override, true, this);
    sectionBody_ = section->body();
    sectionLayout_ = section->bodyLayout();
    notice_ = new QLabel(list_.changedWhileTyping, sectionBody_);
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 6px;").arg(tok("--warn-text"), tok("--warn-bg")));
    notice_->setVisible(false);
    sectionLayout_->addWidget(notice_);
    rowsHost_ = new QWidget(sectionBody_);
    rowsLayout_ = makeRowsLayout(rowsHost_);
    sectionLayout_->addWidget(rowsHost_);

    auto *addRow = new QHBoxLayout;
    for (const ListField &field : list_.fields) {
        auto *box = new QLineEdit(sectionBody_);
        // The size before the append is the number of this field, so the first box gets the limit
        // for names and the rest the one for lines.
        box->setMaxLength(maxCharsOf(int(addInputs_.size())));
        box->setPlaceholderText(field.addPlaceholder);
        box->setAccessibleName(field.addName);
        addInputs_ << box;
    }
    auto *add = new QPushButton(list_.addButton, sectionBody_);
    for (int f = 0; f < addInputs_.size(); ++f)
        addRow->addWidget(addInputs_[f], list_.fields[f].addStretch);
    addRow->addWidget(add);
    sectionLayout_->addLayout(addRow);
    for (QLineEdit *box : std::as_const(addInputs_))
        connect(box, &QLineEdit::returnPressed, this, &ListTab::submitAdd);
    connect(add, &QPushButton::clicked, this, &ListTab::submitAdd);

    buildExtras(sectionLayout_);
    column->addWidget(section);
    column->addStretch();
    // Made before the first buildRows(), which tells the watch which holders it drew.
    lockWatch_ = new LockClockWatch(this, [this] { return holdersNow(); }, [this] { scheduleRows(); });
    buildRows();
    store::bindSelector(
        this, services_.store,
        [this](const store::StoreState &s) { return std::pair(listIn(s), workspaces::presenceOf(s)); },
        [this](const auto &in) {
            // Lists are compared by pointer, not by content. The test skips a rebuild when
            // buildRows() has already drawn this state, as it may when startEdit() calls it
            // directly.
            if (in.first != shown_ || in.second != shownPresence_)
                scheduleRows();
        },
        false);
}

QLayout *ListTab::makeRowsLayout(QWidget *host)
{
    auto *layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    return layout;
}

void ListTab::placeRow(QWidget *row, int) { rowsLayout_->addWidget(row); }

void ListTab::beginRows(const store::StoreState &) {}

void ListTab::buildExtras(QVBoxLayout *) {}

// The record is looked up by id because others may be added or removed above it during an edit. A
// result of -1 matches no row in addRows().
int ListTab::editedRow(const store::StoreState &s, qint64 id, int) const
{
    const int count = recordCount(s);
    for (int i = 0; i < count; ++i)
        if (record(s, i).id == id)
            return i;
    return -1;
}

QList<QLineEdit *> ListTab::rowInputs() const
{
    QList<QLineEdit *> out;
    for (const auto &p : editInputs_)
        if (p)
            out << p.data();
    return out;
}

QString ListTab::lockFieldOf(const store::StoreState &s, int index) const
{
    return workspaces::rowLockField(s, lockedList(), index);
}

QStringList ListTab::holderNames(const store::StoreState &s) const
{
    QStringList out;
    // Rows without a holder keep an empty entry, so a position in this list is the row's index.
    for (const auto &holder : workspaces::rowHolders(s, lockedList(), bc::clock().nowMs()))
        out << (holder ? holder->name : QString());
    return out;
}

// One string makes all holders comparable at once: of three rows with the middle one held, it is
// an empty line, the name, and an empty line.
QString ListTab::holdersNow() const { return holderNames(*services_.snapshot()).join(u'\n'); }

void ListTab::scheduleRows()
{
    // Several changes in one turn of the event loop end in one rebuild. The delay also lets a
    // signal handler of a row finish before that row is replaced.
    if (scheduled_)
        return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        scheduled_ = false;
        if (!tornDown())
            buildRows();
    });
}

void ListTab::clearRows()
{
    editInputs_.clear();
    while (QLayoutItem *item = rowsLayout_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            // Deleted later because this can run inside a click on a button of the same row, by
            // way of startEdit(). The layout items are no longer owned by the layout after
            // takeAt() and are deleted at once.
            w->deleteLater();
        }
        delete item;
    }
}

void ListTab::buildRows()
{
    // Keeps the snapshot alive for as long as s refers into it.
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    shown_ = listIn(s);
    shownPresence_ = workspaces::presenceOf(s);
    if (!edit_)
        rowLock_.release();
    if (lockWatch_)
        lockWatch_->shown(holdersNow());
    // Must be read before clearRows(), which forgets the inputs and takes the focus away from
    // them.
    QWidget *focused = QApplication::focusWidget();
    focusedInput_ = -1;
    for (int i = 0; i < editInputs_.size(); ++i)
        if (editInputs_[i] && editInputs_[i] == focused)
            focusedInput_ = i;
    ++suppress_;
    clearRows();
    // The row being edited follows its record.
    if (edit_)
        edit_->index = editedRow(s, edit_->id, edit_->index);
    beginRows(s);
    --suppress_;
    // A batch still waiting from the previous build sees a different number and stops, so it
    // cannot append its rows to this one.
    ++generation_;
    built_ = 0;
    addRows(list_.firstRows);
}

void ListTab::addRows(int howMany)
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    if (listIn(s) != shown_)
        return; // a newer list is on its way: buildRows runs again
    ++suppress_;
    const QStringList holders = holderNames(s);
    const int count = recordCount(s);
    const int from = built_;
    // The sum is made in 64 bits so that a very large batch size cannot overflow. With 45 records
    // and batches of 20, the ends are 20, 40 and 45.
    const int to = int(std::min<qint64>(count, qint64(from) + howMany));
    built_ = to;
    for (int i = from; i < to; ++i) {
        if (edit_ && edit_->index == i) {
            placeRow(makeEditRow(s, i), i);
            continue;
        }
        placeRow(makeRow(s, i, holders.value(i)), i);
    }
    --suppress_;
    // The edited row may come in a later batch, so restoring the focus is tried after each one.
    if (focusedInput_ >= 0 && focusedInput_ < editInputs_.size() && editInputs_[focusedInput_]
        && !editInputs_[focusedInput_]->hasFocus())
        editInputs_[focusedInput_]->setFocus();
    if (to < count) {
        const int generation = generation_;
        afterPaint(this, [this, generation] {
            if (!tornDown() && generation == generation_)
                addRows(list_.moreRows);
        });
    }
}

QLineEdit *ListTab::editInput(QWidget *row, int field)
{
    // Starts from the typed text, not the record, so a rebuild during an edit brings back what the
    // user wrote. textEdited fires for user input alone, so neither filling the box nor cutting it
    // to the maximum length alters edit_->typed.
    auto *box = new QLineEdit(edit_ ? edit_->typed.value(field) : QString(), row);
    box->setMaxLength(maxCharsOf(field));
    connect(box, &QLineEdit::textEdited, this, [this, field](const QString &t) {
        if (edit_ && field < edit_->typed.size())
            edit_->typed[field] = t;
    });
    editInputs_ << box;
    return box;
}

QList<QToolButton *> ListTab::editButtons(QWidget *row)
{
    auto *ok = smallButton(QStringLiteral("✓"), QStringLiteral("Save"), row);
    auto *cancel = smallButton(QStringLiteral("✕"), QStringLiteral("Cancel"), row);
    // If the buttons took the focus, a click on Cancel would first move it out of the inputs, and
    // a tab that saves on leaving the row would save what was to be dropped.
    ok->setFocusPolicy(Qt::NoFocus);
    cancel->setFocusPolicy(Qt::NoFocus);
    connect(ok, &QToolButton::clicked, this, [this] { saveEdit(); });
    connect(cancel, &QToolButton::clicked, this, &ListTab::cancelEdit);
    return {ok, cancel};
}

QToolButton *ListTab::editButton(QWidget *row, int index, const QString &title)
{
    auto *edit = smallButton(QStringLiteral("✎"), title, row);
    connect(edit, &QToolButton::clicked, this, [this, index] { startEdit(index); });
    return edit;
}

QToolButton *ListTab::deleteButton(QWidget *row, qint64 id, const QString &label)
{
    auto *del = smallButton(QStringLiteral("×"), QStringLiteral("Delete"), row);
    del->setAccessibleName(QStringLiteral("Delete ") + label);
    connect(del, &QToolButton::clicked, this, [this, id, label] {
        if (!live() || !store::confirmDialog(list_.deleteQuestion.arg(label)))
            return;
        removeRecord(id);
    });
    return del;
}

QLabel *ListTab::lockChip(QWidget *row, const QString &holder)
{
    auto *chip = new QLabel(holder, row);
    chip->setToolTip(rowLockTitle(holder));
    chip->setAccessibleName(rowLockTitle(holder));
    return chip;
}

QSize ListTab::buttonSize()
{
    // Measured once with a throwaway button in the rows' host, so that it has the same styling as
    // the real ones.
    if (!buttonSize_.isValid()) {
        QToolButton *probe = smallButton(QStringLiteral("✎"), QString(), rowsHost_);
        probe->ensurePolished();
        buttonSize_ = probe->sizeHint();
        delete probe;
    }
    return buttonSize_;
}

bool ListTab::startEdit(int index)
{
    if (!live())
        return false;
    // The open editor has to be saved or closed first; if its save is refused, it stays and the
    // new row does not open.
    if (edit_ && (list_.reopenSaves || edit_->index != index) && !saveEdit())
        return false;
    // Taken after the save above, which may have changed the list; the index is checked against
    // this newer one.
    const auto held = services_.snapshot();
    if (index < 0 || index >= recordCount(*held))
        return false;
    const ListRecord r = record(*held, index);
    // Another member on this row keeps it closed; this member's claim holds it while the editor is open.
    if (!rowLock_.claim(held->selectedProcId.value_or(QString()), lockFieldOf(*held, index)))
        return false;
    edit_ = RowEdit{r.id, index, r.values, r.values};
    notice_->setVisible(false);
    // Called directly and not scheduled, because the inputs must exist for the focus set below.
    buildRows();
    if (!editInputs_.isEmpty() && editInputs_.first())
        editInputs_.first()->setFocus();
    return true;
}

void ListTab::cancelEdit()
{
    // Also the last step of a successful save: it ends the edit, whatever its outcome was.
    edit_.reset();
    rowLock_.release();
    notice_->setVisible(false);
    scheduleRows();
}

// Another device changed a field being saved since the editor opened (or removed the record).
bool ListTab::changedElsewhere(const QJsonObject &changed) const
{
    const auto held = services_.snapshot();
    const int count = recordCount(*held);
    for (int i = 0; i < count; ++i) {
        const ListRecord current = record(*held, i);
        if (current.id != edit_->id)
            continue;
        // Fields the user did not change are left out: with size edited here and detail changed
        // elsewhere, the save goes on, and both changes survive.
        for (int f = 0; f < list_.fields.size(); ++f)
            if (changed.contains(list_.fields[f].key) && current.values.value(f) != edit_->remembered.value(f))
                return true;
        return false;
    }
    return true;
}

bool ListTab::saveEdit()
{
    if (!edit_)
        return true;
    if (!live() || saving_)
        return false;
    const QJsonObject changed = changedListFields(list_.fields, edit_->remembered, edit_->typed);
    // Nothing to save, or a blank name, closes the editor without a store call and counts as
    // success, so startEdit() may go on to the next row.
    if (changed.isEmpty() || edit_->typed.value(0).trimmed().isEmpty()) {
        cancelEdit();
        return true;
    }
    if (changedElsewhere(changed)) {
        notice_->setVisible(true);
        return false;
    }
    // If the update leads back here, for instance through a focus change, the second saveEdit() or
    // submitAdd() returns early instead of sending again.
    saving_ = true;
    const store::ActionResult r = updateRecord(edit_->id, changed);
    saving_ = false;
    // A failed update leaves the edit state and the row lock as they were, so the text stays in
    // the open row for another try.
    if (tornDown() || !(r.ok() && r.value))
        return false;
    cancelEdit();
    return true;
}

void ListTab::submitAdd()
{
    if (!live() || saving_)
        return;
    QStringList values;
    for (int f = 0; f < addInputs_.size(); ++f)
        values << typedValue(list_.fields[f], addInputs_[f]->text());
    // The first field names the record, so a blank one adds nothing and the other inputs keep
    // their text.
    if (values.value(0).trimmed().isEmpty())
        return;
    saving_ = true;
    const store::ActionResult r = addRecord(values);
    saving_ = false;
    if (tornDown() || !(r.ok() && r.value))
        return;
    // The inputs are cleared only while they still hold what was added; text typed in the meantime
    // is kept.
    for (int f = 0; f < addInputs_.size(); ++f)
        if (typedValue(list_.fields[f], addInputs_[f]->text()) != values[f])
            return;
    for (QLineEdit *box : std::as_const(addInputs_))
        box->clear();
}

} // namespace bc::card
