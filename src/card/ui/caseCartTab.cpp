/*
 * Fills in ListTab's hooks for the surgeon's instruments: reading a record from the store state,
 * building and placing its row, and sending adds, changes and deletes to the list service. A row
 * takes one of three forms: a single painted widget when nobody holds it, a frame with a lock chip
 * while another member edits it, or a frame with an input while it is renamed here. The painted
 * form lays itself out by hand from sizes that rowMetrics measures once, so those sizes have to
 * agree with the style sheet set in the constructor.
 */
#include "card/ui/caseCartTab.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/liveRow.h"
#include "media/ui/mediaGallery.h"
#include "widgets/themedStyle.h"

#include "core/theme.h"
#include "store/services.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

namespace bc::card {

const QString CaseCartTab::kChangedWhileTyping =
    QStringLiteral("This item changed on another device while you were typing. Your text is still here.");

namespace {

// Turns Escape in an input into a callback. QLineEdit has no signal for Escape, hence the event
// filter.
class KeyFilter : public QObject {
public:
    KeyFilter(QObject *parent, std::function<void()> onEscape) : QObject(parent), onEscape_(std::move(onEscape)) {}
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape) {
            onEscape_();
            // Consuming the key keeps Escape from going on to the input and its parent widgets,
            // which could act on it a second time.
            return true;
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> onEscape_;
};

ListDescription caseCartList()
{
    ListDescription list;
    list.title = QStringLiteral("Case Cart / Instruments");
    list.changedWhileTyping = CaseCartTab::kChangedWhileTyping;
    list.addButton = QStringLiteral("+ Add");
    // The single field makes index 0 the name; record, addRecord and the editInput call in
    // makeEditRow rely on that position.
    list.fields = {{QStringLiteral("name"), QStringLiteral("Add instrument or supply..."),
                    QStringLiteral("Add instrument or supply"), 1, true}};
    list.deleteQuestion = QStringLiteral("Delete \"%1\"?");
    // The first rows fill the screen at once; the rest follow on the next turns of the event loop.
    list.firstRows = 16;
    list.moreRows = 48;
    return list;
}

} // namespace

// An instrument row in its usual form, drawn in one widget: the dot, the name (cut with an
// ellipsis), the category line, the "custom" tag, and Edit and Delete, which are real buttons while
// the pointer or the focus is on the row.
class InstrumentRowLight : public LiveRow {
public:
    // controls builds Edit and Delete for the row.
    using Controls = std::function<QList<QWidget *>(QWidget *row)>;
    // The row paints its text, so there are no child labels for assistive tools to read, and the
    // accessible texts stand in for them. A custom instrument of category "hand_tools" is
    // described as "Hand tools, custom"; with neither part, no description is set.
    InstrumentRowLight(Controls controls, store::Rec<db::CardInstrument> ins, const InstrumentRowMetrics &m, QWidget *parent)
        : LiveRow(parent), controls_(std::move(controls)), ins_(std::move(ins)), m_(m), button_(m.button)
    {
        setObjectName(QStringLiteral("instrumentRow"));
        setAccessibleName(ins_->name);
        if (ins_->category && !ins_->category->isEmpty())
            setAccessibleDescription(categoryLabel(*ins_->category) + (ins_->is_custom ? QStringLiteral(", custom") : QString()));
        else if (ins_->is_custom)
            setAccessibleDescription(QStringLiteral("custom"));
        setToolTip(ins_->name);
    }

protected:
    struct Geometry {
        QRect dot, name, category, tag, edit, del;
        int height = 0;
    };
    static QFont sized(QFont f, int px, bool bold = false)
    {
        f.setPixelSize(px);
        f.setBold(bold);
        return f;
    }
    bool hasCategory() const { return ins_->category && !ins_->category->isEmpty(); }
    // Keeps the result for the last width. The other inputs, the instrument and the metrics, are
    // set in the constructor; code that changed either on a live row would also have to reset
    // cachedWidth_ to -1.
    Geometry geometryAt(int width) const
    {
        if (cachedWidth_ != width) {
            cached_ = computeGeometry(width);
            cachedWidth_ = width;
        }
        return cached_;
    }
    // Works in from both ends: Delete, Edit and the tag from the right, then the dot and the text
    // from the left in what remains. With width 400, buttons 24 wide, a tag of 46 and a dot of 6,
    // Delete starts at 368, Edit at 338 and the tag at 286, and the name starts at 20 and is 260
    // wide.
    Geometry computeGeometry(int width) const
    {
        Geometry g;
        int x = 8;
        int right = width - 8;
        g.del = QRect(right - button_.width(), 0, button_.width(), button_.height());
        right -= button_.width() + 6;
        g.edit = QRect(right - button_.width(), 0, button_.width(), button_.height());
        right -= button_.width() + 6;
        if (ins_->is_custom) {
            g.tag = QRect(right - m_.tag.width(), 0, m_.tag.width(), m_.tag.height());
            right -= m_.tag.width() + 6;
        }
        const int textHeight = m_.lineHeight + (hasCategory() ? m_.smallLineHeight : 0);
        // The taller of text and button sets the height, with 6 pixels above and below. Text lines
        // of 16 and 14 beside a button 22 high give inner 30, height 42 and a middle at 21.
        const int inner = std::max(textHeight, button_.height());
        g.height = inner + 12;
        const int mid = 6 + inner / 2;
        g.dot = QRect(x, mid - m_.lineHeight / 2, m_.dotWidth, m_.lineHeight);
        x += m_.dotWidth + 6;
        // The floor of 10 keeps the width positive on a very narrow row, where right can fall
        // below x.
        g.name = QRect(x, mid - textHeight / 2, std::max(10, right - x), m_.lineHeight);
        // QRect::bottom() is the last pixel row inside the rectangle, hence the + 1: a name at 6
        // with height 16 ends at 21 and the category starts at 22.
        if (hasCategory())
            g.category = QRect(x, g.name.bottom() + 1, g.name.width(), m_.smallLineHeight);
        // These were created at top 0 because the middle was not known yet. The tag of an
        // instrument that is not custom is a null rectangle and is left alone.
        for (QRect *r : {&g.del, &g.edit, &g.tag})
            if (!r->isNull())
                r->moveTop(mid - r->height() / 2);
        return g;
    }
    int rowHeight(int width) const override { return geometryAt(width).height; }

    QList<QWidget *> buildControls() override { return controls_(this); }
    void placeControls() override
    {
        const Geometry g = geometryAt(width());
        // The buttons are told apart by the rowPart property that makeRowButtons sets; a child
        // without "delete" there gets the Edit place. Child windows are skipped, since their
        // geometry is not relative to the row.
        for (QObject *o : children())
            if (auto *w = qobject_cast<QWidget *>(o); w && !w->isWindow())
                w->setGeometry(w->property("rowPart").toString() == QLatin1String("delete") ? g.del : g.edit);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const Geometry g = geometryAt(width());
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(tok("--border-light")), 1));
        p.setBrush(Qt::NoBrush);
        // The half-pixel inset puts the 1 pixel pen on the outermost pixels. The 2 pixel focus
        // ring below is inset by 1 for the same reason: without it the widget's edge would cut off
        // half the line.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        if (hasFocus()) {
            p.setPen(QPen(QColor(tok("--accent")), 2));
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        }
        if (ins_->is_custom) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(tok("--neutral-chip-bg")));
            p.drawRoundedRect(QRectF(g.tag), 4, 4);
        }
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setFont(sized(font(), 8));
        p.setPen(QColor(tok("--accent")));
        p.drawText(g.dot, Qt::AlignCenter, QStringLiteral("●"));
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(ins_->name, Qt::ElideRight, g.name.width()));
        if (hasCategory()) {
            p.setFont(sized(font(), 11));
            p.setPen(QColor(tok("--text-muted")));
            p.drawText(g.category, Qt::AlignLeft | Qt::AlignVCenter, categoryLabel(*ins_->category));
        }
        if (ins_->is_custom) {
            p.setFont(sized(font(), 10));
            p.setPen(QColor(tok("--text-secondary")));
            p.drawText(g.tag, Qt::AlignCenter, QStringLiteral("custom"));
        }
        // The real buttons take these same two places, so the glyphs are left out while the
        // buttons are shown.
        if (!controlsShown()) {
            p.setFont(font());
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(g.edit, Qt::AlignCenter, QStringLiteral("✎"));
            p.drawText(g.del, Qt::AlignCenter, QStringLiteral("×"));
        }
    }

private:
    Controls controls_;
    store::Rec<db::CardInstrument> ins_;
    InstrumentRowMetrics m_;
    QSize button_;
    mutable int cachedWidth_ = -1;
    mutable Geometry cached_;
};

// Underscores become spaces, but just the first letter is raised: "power_tools_small" gives "Power
// tools small". The test for empty guards out[0], since an empty string has no first character to
// change.
QString categoryLabel(const QString &category)
{
    QString out = category;
    out.replace(u'_', u' ');
    if (!out.isEmpty())
        out[0] = out[0].toUpper();
    return out;
}

CaseCartTab::CaseCartTab(const CardGroups &services, QWidget *parent)
    : ListTab(services, caseCartList(), parent)
{
    // The selectors match the object names given in lockedRow and makeEditRow. The font sizes, the
    // colours and the tag's padding are repeated in rowMetrics and in the painted row, so a change
    // here has to be made there too.
    setStyleSheet(QStringLiteral("QFrame#instrumentRow { border: 1px solid %1; border-radius: 6px; }"
                                 "QLabel#instrumentDot { color: %2; font-size: 8px; }"
                                 "QLabel#instrumentCategory { color: %3; font-size: 11px; }"
                                 "QLabel#customTag { font-size: 10px; color: %4; background: %5; padding: 1px 5px; border-radius: 4px; }")
                      .arg(tok("--border-light"), tok("--accent"), tok("--text-muted"), tok("--text-secondary"),
                           tok("--neutral-chip-bg")));
    // build has to run from this constructor: during ListTab's own, virtual calls would not yet
    // reach the overrides below. It follows the style sheet so that the rows are created under it.
    build();
}

// Below a divider, the photos of the case cart.
void CaseCartTab::buildExtras(QVBoxLayout *section)
{
    auto *divider = new QFrame(sectionBody());
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    widgets::setThemedStyle(divider, QStringLiteral("color: {--border-light};"));
    section->addWidget(divider);
    section->addWidget(new media::MediaGallery(
        {services_.store, services_.nav, services_.media},
        {media::contexts::caseCart, media::galleryLabel(media::contexts::caseCart), media::MediaAccept::Image},
        services_.galleryHooks, sectionBody()));
}

ListRecord CaseCartTab::record(const store::StoreState &s, int index) const
{
    const db::CardInstrument &ins = *(*s.instruments)[index];
    return {ins.id, {ins.name}};
}

QLayout *CaseCartTab::makeRowsLayout(QWidget *host)
{
    auto *grid = new QGridLayout(host);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    return grid;
}

// Two columns, one on a narrow window.
void CaseCartTab::placeRow(QWidget *row, int index)
{
    // Index 5 lands in row 2, column 1 with two columns, and in row 5, column 0 with one. A window
    // that reports no width yet counts as wide.
    const int columns = window()->width() > 0 && window()->width() <= 767 ? 1 : 2;
    static_cast<QGridLayout *>(rowsLayout())->addWidget(row, index / columns, index % columns);
}

// The row being renamed follows its instrument; one without an id stays where it was.
int CaseCartTab::editedRow(const store::StoreState &s, qint64 id, int lastIndex) const
{
    // An id that is no longer in the list also leaves lastIndex as the answer.
    int at = lastIndex;
    for (int i = 0; i < int(s.instruments->size()); ++i)
        if ((*s.instruments)[i]->id == id && id != 0)
            at = i;
    return at;
}

QWidget *CaseCartTab::makeRow(const store::StoreState &s, int index, const QString &holder)
{
    const store::Rec<db::CardInstrument> &ins = (*s.instruments)[index];
    // The callback holds its own copies of index and ins, because the row asks for its buttons
    // after this call has returned, when s may be gone.
    if (holder.isEmpty())
        return new InstrumentRowLight([this, index, ins](QWidget *row) { return makeRowButtons(row, index, *ins); }, ins,
                                      rowMetrics(), rowsHost());
    return lockedRow(*ins, holder);
}

// A row that another member is editing: the name and category with their chip instead of the buttons.
QWidget *CaseCartTab::lockedRow(const db::CardInstrument &ins, const QString &holder)
{
    auto *row = new QFrame(rowsHost());
    row->setObjectName(QStringLiteral("instrumentRow"));
    row->setAccessibleName(ins.name);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(8, 6, 8, 6);
    auto *dot = new QLabel(QStringLiteral("●"), row);
    dot->setObjectName(QStringLiteral("instrumentDot"));
    line->addWidget(dot);
    auto *text = new QVBoxLayout;
    text->setSpacing(0);
    auto *name = new QLabel(row);
    // Plain text, so that a name containing markup characters is shown as it was typed.
    name->setTextFormat(Qt::PlainText);
    name->setText(ins.name);
    name->setToolTip(ins.name);
    name->setMinimumWidth(40);
    // With the Ignored policy a long name does not widen its column; the label shrinks down to its
    // minimum of 40 and the tooltip still gives the whole name.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text->addWidget(name);
    if (ins.category && !ins.category->isEmpty()) {
        auto *cat = new QLabel(categoryLabel(*ins.category), row);
        cat->setObjectName(QStringLiteral("instrumentCategory"));
        text->addWidget(cat);
    }
    line->addLayout(text, 1);
    if (ins.is_custom) {
        auto *tag = new QLabel(QStringLiteral("custom"), row);
        tag->setObjectName(QStringLiteral("customTag"));
        line->addWidget(tag);
    }
    line->addWidget(lockChip(row, holder));
    return row;
}

QWidget *CaseCartTab::makeEditRow(const store::StoreState &s, int index)
{
    auto *row = new QFrame(rowsHost());
    row->setObjectName(QStringLiteral("instrumentRow"));
    row->setAccessibleName((*s.instruments)[index]->name);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(8, 6, 8, 6);
    auto *dot = new QLabel(QStringLiteral("●"), row);
    dot->setObjectName(QStringLiteral("instrumentDot"));
    line->addWidget(dot);
    QLineEdit *box = editInput(row, 0);
    box->setAccessibleName(QStringLiteral("Instrument name"));
    line->addWidget(box, 1);
    for (QToolButton *button : editButtons(row))
        line->addWidget(button);
    connect(box, &QLineEdit::returnPressed, this, [this] { saveEdit(); });
    // QLineEdit emits editingFinished on Return as well as on loss of focus. The focus test leaves
    // Return to the handler above, so one key press does not save twice.
    connect(box, &QLineEdit::editingFinished, this, [this, box] {
        if (!suppressed() && !box->hasFocus())
            saveEdit();
    });
    // The filter is a child of the box and is deleted with it.
    box->installEventFilter(new KeyFilter(box, [this] { cancelEdit(); }));
    return row;
}

// Edit and Delete of a row, for both forms of the row.
QList<QWidget *> CaseCartTab::makeRowButtons(QWidget *row, int index, const db::CardInstrument &ins)
{
    QToolButton *edit = editButton(row, index, QStringLiteral("Edit instrument"));
    QToolButton *del = deleteButton(row, ins.id, ins.name);
    edit->setProperty("rowPart", QStringLiteral("edit"));
    del->setProperty("rowPart", QStringLiteral("delete"));
    return {edit, del};
}

// The sizes a drawn row copies from the real controls, measured once, so a drawn row matches the
// row built of widgets.
const InstrumentRowMetrics &CaseCartTab::rowMetrics()
{
    // A default QSize is invalid, which marks the metrics as not measured yet. The button size
    // therefore doubles as the flag for the whole struct.
    if (!metrics_.button.isValid()) {
        QToolButton *probe = smallButton(QStringLiteral("✎"), QString(), rowsHost());
        // The probe sits under rowsHost to take on the same style as the real buttons, and is
        // polished first because the font and the size hint depend on that style.
        probe->ensurePolished();
        metrics_.button = probe->sizeHint();
        QFont f = probe->font();
        metrics_.lineHeight = QFontMetrics(f).height();
        f.setPixelSize(11);
        metrics_.smallLineHeight = QFontMetrics(f).height();
        f.setPixelSize(10);
        // The 10 and the 2 are the tag's style sheet padding, 5 pixels on each side and 1 above
        // and below. A text 36 wide and 13 high gives a tag of 46 by 15.
        metrics_.tag = QSize(QFontMetrics(f).horizontalAdvance(QStringLiteral("custom")) + 10, QFontMetrics(f).height() + 2);
        f.setPixelSize(8);
        metrics_.dotWidth = QFontMetrics(f).horizontalAdvance(QStringLiteral("●"));
        delete probe;
    }
    return metrics_;
}

void CaseCartTab::startRename(int index)
{
    // Selecting the whole name lets the first typed letter replace it. If the edit does not start,
    // nothing is selected.
    if (startEdit(index) && renameBox())
        renameBox()->selectAll();
}

store::ActionResult CaseCartTab::addRecord(const QStringList &values)
{
    // value(0) yields an empty string for an empty list, where at(0) would be out of range.
    return services_.list.tryAddInstrument(values.value(0));
}

store::ActionResult CaseCartTab::updateRecord(qint64 id, const QJsonObject &changed)
{
    return services_.list.tryUpdateInstrument(id, changed);
}

void CaseCartTab::removeRecord(qint64 id) { services_.list.tryDeleteInstrument(id); }

} // namespace bc::card
