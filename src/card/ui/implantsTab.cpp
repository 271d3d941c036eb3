/*
 * Fills the shared list tab with implants: it supplies the columns, the row widgets and the store
 * calls, while the base class decides when rows are built, edited and saved. A normal row is
 * painted in one widget and gets real controls from a callback when they are wanted; the edited
 * row holds three line edits placed over the same columns. Both row kinds and the table head take
 * their geometry from one column function, so they stay aligned. Enter, or focus leaving the three
 * inputs, saves the edit, and Escape drops it.
 */
#include "card/ui/implantsTab.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/liveRow.h"
#include "media/ui/mediaGallery.h"

#include "card/ui/techniqueGuides.h"
#include "core/theme.h"
#include "store/services.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <functional>

namespace bc::card {

const QString ImplantsTab::kChangedWhileTyping =
    QStringLiteral("This implant changed on another device while you were typing. Your text is still here.");

namespace {

// Gives one input its Enter and Escape. Both keys are consumed whatever the callback does, so
// neither the line edit nor a parent widget acts on them as well. The callback may end the edit;
// the rows are then replaced from a timer and deleted later, so the input and this filter still
// exist when it returns.
class RowKeys : public QObject {
public:
    RowKeys(QObject *parent, std::function<void()> onEnter, std::function<void()> onEscape)
        : QObject(parent), onEnter_(std::move(onEnter)), onEscape_(std::move(onEscape)) {}
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(e)->key();
            if (key == Qt::Key_Escape) {
                onEscape_();
                return true;
            }
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                onEnter_();
                return true;
            }
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> onEnter_;
    std::function<void()> onEscape_;
};

ListDescription implantsList()
{
    ListDescription list;
    list.title = QStringLiteral("Implants & Sizes");
    list.changedWhileTyping = ImplantsTab::kChangedWhileTyping;
    list.addButton = QStringLiteral("+ Add Implant");
    // The order name, size, detail is relied on by position in record(), makeEditRow(),
    // changedImplantFields() and addRecord(); a new or moved field has to be changed in all of
    // them. The first field must stay the name, because the base class refuses a blank one.
    list.fields = {{QStringLiteral("implant_name"), QStringLiteral("Implant name..."), QStringLiteral("Implant name"), 2, false},
                   {QStringLiteral("size"), QStringLiteral("Size..."), QStringLiteral("Size"), 1, false},
                   {QStringLiteral("detail"), QStringLiteral("Detail..."), QStringLiteral("Detail"), 1, false}};
    list.deleteQuestion = QStringLiteral("Delete implant \"%1\"?");
    // With this set, startEdit() first saves an open editor even when the same row is opened
    // again, not only when another row is.
    list.reopenSaves = true;
    return list;
}

} // namespace

// The table's columns at a width: Implant, Size and Detail share what the action column leaves, 2:1:2.
std::array<QRect, 4> implantColumns(int width, int height, int actionWidth)
{
    constexpr int kGap = 8;
    // Three gaps lie between four columns. Width 400 with actions of 52 leaves 400 - 52 - 24 =
    // 324, split into 129, 64 and 131; the columns then start at 0, 137, 209 and 348, and the last
    // one ends at 400. Below the minimum of 30 the columns run past the right edge instead of
    // getting negative widths.
    const int avail = std::max(30, width - actionWidth - 3 * kGap);
    const int w0 = avail * 2 / 5;
    const int w1 = avail / 5;
    // Detail takes the remainder, so the pixels lost by the two integer divisions are not left as
    // a hole before the actions.
    const int w2 = avail - w0 - w1;
    std::array<QRect, 4> out;
    out[0] = QRect(0, 0, w0, height);
    out[1] = QRect(w0 + kGap, 0, w1, height);
    // QRect::right() is the last pixel inside the rectangle, one less than left plus width, hence
    // the + 1 before the gap.
    out[2] = QRect(out[1].right() + 1 + kGap, 0, w2, height);
    out[3] = QRect(out[2].right() + 1 + kGap, 0, actionWidth, height);
    return out;
}

namespace {

QFont sized(QFont f, int px, int weight = -1)
{
    f.setPixelSize(px);
    // The default of -1 leaves the weight the font already has.
    if (weight > 0)
        f.setWeight(QFont::Weight(weight));
    return f;
}

// The table head: "Implant", "Size", "Detail" over the columns.
class ImplantHeadRow : public QWidget {
public:
    ImplantHeadRow(int actionWidth, QWidget *parent) : QWidget(parent), actionWidth_(actionWidth)
    {
        // The heads are painted, not labels, so assistive tools would find no text here without
        // this name.
        setAccessibleName(QStringLiteral("Implant, Size, Detail"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        // Before polishing, font() may not yet be the style sheet's font, and the height would be
        // measured with the wrong one.
        ensurePolished();
        return {300, QFontMetrics(sized(font(), 11, 600)).height() + 4};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setFont(sized(font(), 11, 600));
        p.setPen(QColor(tok("--text-muted")));
        const auto cols = implantColumns(width(), height(), actionWidth_);
        const QStringList heads = {QStringLiteral("Implant"), QStringLiteral("Size"), QStringLiteral("Detail")};
        for (int c = 0; c < 3; ++c)
            p.drawText(cols[c], Qt::AlignLeft | Qt::AlignVCenter, heads[c]);
    }

private:
    int actionWidth_;
};

} // namespace

// An implant row in its usual form, drawn in one widget; Edit and Delete (or the chip of the member
// editing the row) are real controls while the pointer or the focus is on the row.
class ImplantRowLight : public LiveRow {
public:
    // controls builds Edit and Delete, or the chip, for the row.
    using Controls = std::function<QList<QWidget *>(QWidget *row)>;
    ImplantRowLight(Controls controls, store::Rec<db::Implant> imp, QString lockHolder, QSize button, QWidget *parent)
        : LiveRow(parent), controls_(std::move(controls)), imp_(std::move(imp)), holder_(std::move(lockHolder)), button_(button)
    {
        setObjectName(QStringLiteral("implantRow"));
        // Name, size and detail are only painted, so they are repeated as accessible texts.
        setAccessibleName(imp_->implant_name);
        setAccessibleDescription(QStringLiteral("Size: %1, Detail: %2")
                                     .arg(imp_->size.value_or(QString()), imp_->detail.value_or(QString())));
    }

protected:
    int actionWidth() const { return 2 * button_.width() + 4; }
    int rowHeight(int width) const override
    {
        // The record and the button size are fixed for the life of a row, so the width is enough
        // as a key; the start value of -1 forces the first computation. This saves wrapping the
        // detail text again each time the height is asked for.
        if (cachedWidth_ != width) {
            cachedHeight_ = computeHeight(width);
            cachedWidth_ = width;
        }
        return cachedHeight_;
    }
    int computeHeight(int width) const
    {
        ensurePolished(); // the font of the style sheet
        // The height of 0 does not matter, since just the width of the detail column is read.
        const auto cols = implantColumns(width, 0, actionWidth());
        const QRect detail = fontMetrics().boundingRect(QRect(0, 0, std::max(10, cols[2].width()), 100000), Qt::TextWordWrap,
                                                        imp_->detail.value_or(QString()));
        QFont bold = font();
        bold.setWeight(QFont::DemiBold);
        const int name = QFontMetrics(bold).height();
        // The tallest of the three sets the height. A detail wrapped to 48 pixels beside a 17
        // pixel name and a 24 pixel button gives 48 + 8 = 56; the 8 is the margin of 4 above and
        // below that paintEvent() takes off again.
        return std::max({detail.height(), name, button_.height()}) + 8;
    }
    QList<QWidget *> buildControls() override { return controls_(this); }
    void placeControls() override
    {
        const QRect action = implantColumns(width(), height(), actionWidth())[3];
        int x = action.left();
        // Controls are placed from left to right in child order, which is the order
        // makeRowControls() creates them in: Edit, then Delete. Child windows are skipped because
        // they are not part of the row.
        for (QObject *o : children()) {
            auto *w = qobject_cast<QWidget *>(o);
            if (!w || w->isWindow())
                continue;
            // Edit and Delete share the measured button size that actionWidth() is based on; a
            // holder's chip is as wide as its name needs.
            const QSize size = holder_.isEmpty() ? button_ : w->sizeHint();
            w->setGeometry(x, 4, size.width(), button_.height());
            x += size.width() + 4;
        }
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const auto cols = implantColumns(width(), height(), actionWidth());
        const QColor text = palette().color(QPalette::WindowText);
        const QRect inner = rect().adjusted(0, 4, 0, -4);
        auto cell = [&](int c) { return QRect(cols[c].left(), inner.top(), cols[c].width(), inner.height()); };
        QFont bold = font();
        bold.setWeight(QFont::DemiBold);
        p.setFont(bold);
        p.setPen(text);
        p.drawText(cell(0), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(bold).elidedText(imp_->implant_name, Qt::ElideRight, cols[0].width()));
        p.setFont(font());
        p.drawText(cell(1), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(imp_->size.value_or(QString()), Qt::ElideRight, cols[1].width()));
        // Detail wraps where the other two are cut with an ellipsis, because computeHeight() made
        // room for all its lines.
        p.drawText(cell(2), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, imp_->detail.value_or(QString()));
        // Without real controls the action column is painted, with the same horizontal steps as
        // placeControls(), so the symbols do not jump sideways when the controls appear. A row
        // held by another member shows the holder's name instead.
        if (!controlsShown()) {
            const QRect a = cell(3);
            if (holder_.isEmpty()) {
                p.drawText(QRect(a.left(), a.center().y() - button_.height() / 2, button_.width(), button_.height()),
                           Qt::AlignCenter, QStringLiteral("✎"));
                p.drawText(QRect(a.left() + button_.width() + 4, a.center().y() - button_.height() / 2, button_.width(),
                                 button_.height()),
                           Qt::AlignCenter, QStringLiteral("×"));
            } else {
                p.setPen(QColor(tok("--text-secondary")));
                p.drawText(a, Qt::AlignLeft | Qt::AlignVCenter, holder_);
            }
        }
        if (hasFocus()) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(QColor(tok("--accent")), 2));
            p.setBrush(Qt::NoBrush);
            // The inset of 1 keeps the 2 pixel pen inside the widget, where its outer half would
            // otherwise be clipped.
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
    }

private:
    Controls controls_;
    store::Rec<db::Implant> imp_;
    QString holder_;
    QSize button_;
    mutable int cachedWidth_ = -1;
    mutable int cachedHeight_ = 0;
};

namespace {

// The row being edited: three inputs over the columns, then "✓" and "✕".
class ImplantEditRow : public QWidget {
public:
    ImplantEditRow(int actionWidth, QWidget *parent) : QWidget(parent), actionWidth_(actionWidth)
    {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // There is no layout in this row: resizeEvent() places what these two lists hold, and
    // sizeHint() measures the cells. Both lists must therefore be filled before the row gets its
    // size. The widgets belong to the row as its children; the lists just point at them.
    QList<QWidget *> cells;
    QList<QWidget *> buttons;
    QSize sizeHint() const override
    {
        int h = 0;
        for (QWidget *w : cells)
            h = std::max(h, w->sizeHint().height());
        return {300, h + 8};
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        const auto cols = implantColumns(width(), height(), actionWidth_);
        for (int c = 0; c < cells.size() && c < 3; ++c)
            cells[c]->setGeometry(cols[c].left(), 4, cols[c].width(), height() - 8);
        int x = cols[3].left();
        for (QWidget *b : buttons) {
            // Buttons keep their own size and are centred, while the inputs above stretch to the
            // row's height less the margins.
            const QSize size = b->sizeHint();
            b->setGeometry(x, (height() - size.height()) / 2, size.width(), size.height());
            x += size.width() + 4;
        }
    }

private:
    int actionWidth_;
};

} // namespace

// A missing size or detail becomes an empty text, so an untouched empty input does not count as a
// change against a missing value.
ImplantValues normaliseImplant(const db::Implant &implant)
{
    return {implant.implant_name, implant.size.value_or(QString()), implant.detail.value_or(QString())};
}

// Both value sets are passed in the order of the field list. Remembered "Plate", "3.5", "" against
// typed "Plate", "4.0", "" gives an object with size "4.0" alone, so a save leaves the other
// fields as they are in the store.
QJsonObject changedImplantFields(const ImplantValues &remembered, const ImplantValues &typed)
{
    return changedListFields(implantsList().fields, {remembered.implant_name, remembered.size, remembered.detail},
                             {typed.implant_name, typed.size, typed.detail});
}

ImplantsTab::ImplantsTab(const CardGroups &services, QWidget *parent)
    : ListTab(services, implantsList(), parent)
{
    // Called here and not in the base constructor: build() uses listIn(), makeRow() and other
    // virtuals, which reach this class's versions only once the base part is complete.
    build();
    // Focus can leave the row for a widget anywhere in the application, so the application's
    // signal is used rather than events of the inputs.
    connect(qApp, &QApplication::focusChanged, this, &ImplantsTab::onFocusChanged);
}

ImplantsTab::~ImplantsTab()
{
    tearDown();
    // Deleting the children moves focus; nothing of this tab may hear it any more.
    disconnect(qApp, nullptr, this, nullptr);
}

void ImplantsTab::buildExtras(QVBoxLayout *section)
{
    section->addWidget(new TechniqueGuides(services_.store, services_.media, services_.nav, services_.annotations, sectionBody()));
    section->addWidget(new media::MediaGallery(
        {services_.store, services_.nav, services_.media},
        {media::contexts::implant, media::galleryLabel(media::contexts::implant), media::MediaAccept::Image},
        services_.galleryHooks, sectionBody()));
}

ListRecord ImplantsTab::record(const store::StoreState &s, int index) const
{
    // The index is not checked: callers keep it below recordCount() of the same snapshot.
    const db::Implant &imp = *(*s.implants)[index];
    const ImplantValues values = normaliseImplant(imp);
    return {imp.id, {values.implant_name, values.size, values.detail}};
}

// The table hides while it is empty; the head goes over the rows.
void ImplantsTab::beginRows(const store::StoreState &s)
{
    rowsHost()->setVisible(!s.implants->empty());
    // buildRows() empties the layout each time, so the head has to be made anew here, before the
    // first row is placed.
    rowsLayout()->addWidget(new ImplantHeadRow(actionWidth(), rowsHost()));
}

QWidget *ImplantsTab::makeRow(const store::StoreState &s, int index, const QString &holder)
{
    const store::Rec<db::Implant> &imp = (*s.implants)[index];
    // The record is captured by value: the controls are built later, when the list that imp refers
    // into may already have been replaced.
    return new ImplantRowLight([this, index, imp, holder](QWidget *row) { return makeRowControls(row, index, *imp, holder); },
                               imp, holder, buttonSize(), rowsHost());
}

// The row being edited: three inputs over the columns, then "✓" and "✕".
QWidget *ImplantsTab::makeEditRow(const store::StoreState &, int)
{
    auto *row = new ImplantEditRow(actionWidth(), rowsHost());
    const QStringList placeholders = {QStringLiteral("Implant name"), QStringLiteral("size"), QStringLiteral("detail")};
    for (int c = 0; c < 3; ++c) {
        QLineEdit *box = editInput(row, c);
        box->setPlaceholderText(placeholders[c]);
        box->setAccessibleName(placeholders[c]);
        // The filter is a child of its input and goes with it. Enter takes the same path as
        // leaving the row, so a refused save keeps the editor open with the typed text.
        box->installEventFilter(new RowKeys(box, [this] { saveEdit(); }, [this] { cancelEdit(); }));
        row->cells << box;
    }
    for (QToolButton *button : editButtons(row))
        row->buttons << button;
    return row;
}

void ImplantsTab::placeRow(QWidget *row, int index)
{
    ListTab::placeRow(row, index);
    // The row class has no Q_OBJECT, so qobject_cast cannot tell it from other widgets;
    // dynamic_cast can.
    if (dynamic_cast<ImplantEditRow *>(row))
        row->show(); // shown now, so its inputs can take focus at once
}

// Edit and Delete of a row, or the chip of the member editing it.
QList<QWidget *> ImplantsTab::makeRowControls(QWidget *row, int index, const db::Implant &imp, const QString &holder)
{
    // A row held by another member gets neither button, so it offers no way to start an edit or a
    // delete.
    if (!holder.isEmpty())
        return {lockChip(row, holder)};
    QToolButton *edit = editButton(row, index, QStringLiteral("Edit"));
    edit->setAccessibleName(QStringLiteral("Edit ") + imp.implant_name);
    QToolButton *del = deleteButton(row, imp.id, imp.implant_name);
    return {edit, del};
}

void ImplantsTab::onFocusChanged(QWidget *old, QWidget *now)
{
    // While rows are being replaced, hiding the focused input moves the focus too; without the
    // suppressed() test that would look like the user leaving the row and would save.
    if (!editing() || suppressed() || tornDown())
        return;
    const QList<QLineEdit *> inputs = rowInputs();
    const bool wasInRow = std::any_of(inputs.begin(), inputs.end(), [old](QLineEdit *e) { return e == old; });
    // When no widget has the focus, now is null and matches no input, so that counts as leaving. A
    // click on "✓" or "✕" does not arrive here from an input, because those buttons take no focus.
    const bool nowInRow = std::any_of(inputs.begin(), inputs.end(), [now](QLineEdit *e) { return e == now; });
    // Leaving the row, not moving between its own inputs, saves it at once: a click on another tab or
    // card moves the focus before it changes anything, so the row is still of the open card.
    if (wasInRow && !nowInRow)
        saveEdit();
}

store::ActionResult ImplantsTab::addRecord(const QStringList &values)
{
    // values follows the field order; value() gives an empty text for an entry that is not there.
    return services_.list.tryAddImplant(QJsonObject{{QStringLiteral("implant_name"), values.value(0)},
                                                    {QStringLiteral("size"), values.value(1)},
                                                    {QStringLiteral("detail"), values.value(2)}});
}

store::ActionResult ImplantsTab::updateRecord(qint64 id, const QJsonObject &changed)
{
    return services_.list.tryUpdateImplant(id, changed);
}

// No row is taken out here: the table is redrawn from the store's list when that changes.
void ImplantsTab::removeRecord(qint64 id) { services_.list.tryDeleteImplant(id); }

} // namespace bc::card
