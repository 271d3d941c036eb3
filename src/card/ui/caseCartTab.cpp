#include "card/ui/caseCartTab.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/liveRow.h"

#include "card/ui/sectionCard.h"
#include "core/theme.h"
#include "store/dialogs.h"
#include "store/services.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace bc::card {

const QString CaseCartTab::kChangedWhileTyping =
    QStringLiteral("This item changed on another device while you were typing. Your text is still here.");

namespace {

class KeyFilter : public QObject {
public:
    KeyFilter(QObject *parent, std::function<void()> onEscape) : QObject(parent), onEscape_(std::move(onEscape)) {}
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape) {
            onEscape_();
            return true;
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> onEscape_;
};

} // namespace

// An instrument row in its usual form, drawn in one widget: the dot, the name (cut with an
// ellipsis), the category line, the "custom" tag, and Edit and Delete, which are real buttons while
// the pointer or the focus is on the row.
class InstrumentRowLight : public LiveRow {
public:
    InstrumentRowLight(CaseCartTab *tab, int index, store::Rec<db::CardInstrument> ins, const InstrumentRowMetrics &m,
                       QWidget *parent)
        : LiveRow(parent), tab_(tab), index_(index), ins_(std::move(ins)), m_(m), button_(m.button)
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
    Geometry geometryAt(int width) const
    {
        if (cachedWidth_ != width) {
            cached_ = computeGeometry(width);
            cachedWidth_ = width;
        }
        return cached_;
    }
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
        const int inner = std::max(textHeight, button_.height());
        g.height = inner + 12;
        const int mid = 6 + inner / 2;
        g.dot = QRect(x, mid - m_.lineHeight / 2, m_.dotWidth, m_.lineHeight);
        x += m_.dotWidth + 6;
        g.name = QRect(x, mid - textHeight / 2, std::max(10, right - x), m_.lineHeight);
        if (hasCategory())
            g.category = QRect(x, g.name.bottom() + 1, g.name.width(), m_.smallLineHeight);
        for (QRect *r : {&g.del, &g.edit, &g.tag})
            if (!r->isNull())
                r->moveTop(mid - r->height() / 2);
        return g;
    }
    int rowHeight(int width) const override { return geometryAt(width).height; }

    QList<QWidget *> buildControls() override { return tab_->makeRowButtons(this, index_, *ins_); }
    void placeControls() override
    {
        const Geometry g = geometryAt(width());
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
        if (!controlsShown()) {
            p.setFont(font());
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(g.edit, Qt::AlignCenter, QStringLiteral("✎"));
            p.drawText(g.del, Qt::AlignCenter, QStringLiteral("×"));
        }
    }

private:
    CaseCartTab *tab_;
    int index_;
    store::Rec<db::CardInstrument> ins_;
    InstrumentRowMetrics m_;
    QSize button_;
    mutable int cachedWidth_ = -1;
    mutable Geometry cached_;
};

QString categoryLabel(const QString &category)
{
    QString out = category;
    out.replace(u'_', u' ');
    if (!out.isEmpty())
        out[0] = out[0].toUpper();
    return out;
}

CaseCartTab::CaseCartTab(store::StoreServices &services, QWidget *parent)
    : CardBody(services, parent)
{
    auto *column = new QVBoxLayout(this);
    setStyleSheet(QStringLiteral("QFrame#instrumentRow { border: 1px solid %1; border-radius: 6px; }"
                                 "QLabel#instrumentDot { color: %2; font-size: 8px; }"
                                 "QLabel#instrumentCategory { color: %3; font-size: 11px; }"
                                 "QLabel#customTag { font-size: 10px; color: %4; background: %5; padding: 1px 5px; border-radius: 4px; }")
                      .arg(tok("--border-light"), tok("--accent"), tok("--text-muted"), tok("--text-secondary"),
                           tok("--neutral-chip-bg")));
    auto *section = new SectionCard(QStringLiteral("Case Cart / Instruments"), QStringLiteral("SURGEON PREFERENCE"),
                                    SectionCard::Badge::Override, true, this);
    notice_ = new QLabel(kChangedWhileTyping, section->body());
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 6px;").arg(tok("--warn-text"), tok("--warn-bg")));
    notice_->setVisible(false);
    section->bodyLayout()->addWidget(notice_);
    grid_ = new QWidget(section->body());
    gridLayout_ = new QGridLayout(grid_);
    gridLayout_->setContentsMargins(0, 0, 0, 0);
    gridLayout_->setHorizontalSpacing(12);
    section->bodyLayout()->addWidget(grid_);
    auto *addRow = new QHBoxLayout;
    addBox_ = new QLineEdit(section->body());
    addBox_->setPlaceholderText(QStringLiteral("Add instrument or supply..."));
    addBox_->setAccessibleName(QStringLiteral("Add instrument or supply"));
    auto *add = new QPushButton(QStringLiteral("+ Add"), section->body());
    addRow->addWidget(addBox_, 1);
    addRow->addWidget(add);
    section->bodyLayout()->addLayout(addRow);
    connect(addBox_, &QLineEdit::returnPressed, this, &CaseCartTab::submitAdd);
    connect(add, &QPushButton::clicked, this, &CaseCartTab::submitAdd);
    column->addWidget(section);
    column->addStretch();
    buildRows();
    connect(&services_.store, &store::Store::changed, this, [this] {
        const auto held = services_.snapshot();
        if (held->instruments != shown_ || held->workspacePresence != shownPresence_)
            scheduleRows();
    });
}

void CaseCartTab::scheduleRows()
{
    if (scheduled_)
        return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        scheduled_ = false;
        if (!tornDown())
            buildRows();
    });
}

void CaseCartTab::buildRows()
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    shown_ = s.instruments;
    shownPresence_ = s.workspacePresence;
    const bool hadFocus = renameBox_ && renameBox_->hasFocus();
    ++suppress_;
    while (QLayoutItem *item = gridLayout_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The row being renamed follows its instrument.
    if (rename_) {
        for (int i = 0; i < int(s.instruments->size()); ++i)
            if ((*s.instruments)[i]->id == rename_->id && rename_->id != 0)
                rename_->index = i;
    }
    --suppress_;
    ++generation_;
    built_ = 0;
    restoreFocus_ = hadFocus;
    // The first rows fill the screen at once; the rest follow on the next turns of the event loop.
    addRows(kFirstRows);
}

void CaseCartTab::addRows(int howMany)
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    if (s.instruments != shown_)
        return;
    ++suppress_;
    const int columns = window()->width() > 0 && window()->width() <= 767 ? 1 : 2;
    const QString procId = s.selectedProcId.value_or(QString());
    const QString surgeonId = s.activeSurgeonId.value_or(QString());
    const int count = int(s.instruments->size());
    const int from = built_;
    const int to = std::min(count, from + howMany);
    built_ = to;
    for (int i = from; i < to; ++i) {
        const db::CardInstrument &ins = *(*s.instruments)[i];
        const QString lockField =
            surgeonId + QStringLiteral(":instrument:") + (ins.id ? QString::number(ins.id) : QString::number(i));
        const auto holder = lockHolderName(s, QStringLiteral("procedure"), procId, lockField);
        if (!(rename_ && rename_->index == i) && !holder) {
            gridLayout_->addWidget(new InstrumentRowLight(this, i, (*s.instruments)[i], rowMetrics(), grid_), i / columns,
                                   i % columns);
            continue;
        }
        auto *row = new QFrame(grid_);
        row->setObjectName(QStringLiteral("instrumentRow"));
        row->setAccessibleName(ins.name);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(8, 6, 8, 6);
        auto *dot = new QLabel(QStringLiteral("●"), row);
        dot->setObjectName(QStringLiteral("instrumentDot"));
        line->addWidget(dot);
        if (rename_ && rename_->index == i) {
            auto *box = new QLineEdit(rename_->draft, row);
            box->setAccessibleName(QStringLiteral("Instrument name"));
            renameBox_ = box;
            auto *ok = smallButton(QStringLiteral("✓"), QStringLiteral("Save"), row);
            auto *cancel = smallButton(QStringLiteral("✕"), QStringLiteral("Cancel"), row);
            ok->setFocusPolicy(Qt::NoFocus);
            cancel->setFocusPolicy(Qt::NoFocus);
            line->addWidget(box, 1);
            line->addWidget(ok);
            line->addWidget(cancel);
            connect(box, &QLineEdit::textEdited, this, [this](const QString &t) {
                if (rename_)
                    rename_->draft = t;
            });
            connect(box, &QLineEdit::returnPressed, this, [this] { saveRename(); });
            connect(box, &QLineEdit::editingFinished, this, [this, box] {
                if (!suppress_ && !box->hasFocus())
                    saveRename();
            });
            connect(ok, &QToolButton::clicked, this, [this] { saveRename(); });
            connect(cancel, &QToolButton::clicked, this, &CaseCartTab::cancelRename);
            box->installEventFilter(new KeyFilter(box, [this] { cancelRename(); }));
        } else {
            auto *text = new QVBoxLayout;
            text->setSpacing(0);
            auto *name = new QLabel(row);
            name->setTextFormat(Qt::PlainText);
            name->setText(ins.name);
            name->setToolTip(ins.name);
            name->setMinimumWidth(40);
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
            if (holder) {
                auto *chip = new QLabel(*holder, row);
                chip->setToolTip(rowLockTitle(*holder));
                chip->setAccessibleName(rowLockTitle(*holder));
                line->addWidget(chip);
            } else {
                for (QWidget *button : makeRowButtons(row, i, ins))
                    line->addWidget(button);
            }
        }
        gridLayout_->addWidget(row, i / columns, i % columns);
    }
    --suppress_;
    if (restoreFocus_ && renameBox_ && !renameBox_->hasFocus())
        renameBox_->setFocus();
    if (to < count) {
        const int generation = generation_;
        afterPaint(this, [this, generation] {
            if (!tornDown() && generation == generation_)
                addRows(kMoreRows);
        });
    }
}

// Edit and Delete of a row, for both forms of the row.
QList<QWidget *> CaseCartTab::makeRowButtons(QWidget *row, int index, const db::CardInstrument &ins)
{
    auto *edit = smallButton(QStringLiteral("✎"), QStringLiteral("Edit instrument"), row);
    auto *del = smallButton(QStringLiteral("×"), QStringLiteral("Delete"), row);
    del->setAccessibleName(QStringLiteral("Delete ") + ins.name);
    edit->setProperty("rowPart", QStringLiteral("edit"));
    del->setProperty("rowPart", QStringLiteral("delete"));
    connect(edit, &QToolButton::clicked, this, [this, index] { startRename(index); });
    const qint64 id = ins.id;
    const QString nameText = ins.name;
    connect(del, &QToolButton::clicked, this, [this, id, nameText] {
        if (!live() || !store::confirmDialog(QStringLiteral("Delete \"%1\"?").arg(nameText)))
            return;
        services_.list.tryDeleteInstrument(id);
    });
    return {edit, del};
}

// The sizes a drawn row copies from the real controls, measured once, so a drawn row matches the
// row built of widgets.
const InstrumentRowMetrics &CaseCartTab::rowMetrics()
{
    if (!metrics_.button.isValid()) {
        QToolButton *probe = smallButton(QStringLiteral("✎"), QString(), grid_);
        probe->ensurePolished();
        metrics_.button = probe->sizeHint();
        QFont f = probe->font();
        metrics_.lineHeight = QFontMetrics(f).height();
        f.setPixelSize(11);
        metrics_.smallLineHeight = QFontMetrics(f).height();
        f.setPixelSize(10);
        metrics_.tag = QSize(QFontMetrics(f).horizontalAdvance(QStringLiteral("custom")) + 10, QFontMetrics(f).height() + 2);
        f.setPixelSize(8);
        metrics_.dotWidth = QFontMetrics(f).horizontalAdvance(QStringLiteral("●"));
        delete probe;
    }
    return metrics_;
}

void CaseCartTab::startRename(int index)
{
    if (!live())
        return;
    if (rename_ && rename_->index != index && !saveRename())
        return;
    const auto held = services_.snapshot();
    if (index < 0 || index >= int(held->instruments->size()))
        return;
    const db::CardInstrument &ins = *(*held->instruments)[index];
    rename_ = Rename{ins.id, index, ins.name, ins.name};
    notice_->setVisible(false);
    buildRows();
    if (renameBox_) {
        renameBox_->setFocus();
        renameBox_->selectAll();
    }
}

void CaseCartTab::cancelRename()
{
    rename_.reset();
    notice_->setVisible(false);
    scheduleRows();
}

// True when editing ended.
bool CaseCartTab::saveRename()
{
    if (!rename_)
        return true;
    if (!live() || saving_)
        return false;
    const QString name = rename_->draft.trimmed();
    if (name.isEmpty() || name == rename_->remembered.trimmed()) {
        cancelRename();
        return true;
    }
    const auto held = services_.snapshot();
    const db::CardInstrument *current = nullptr;
    for (const auto &ins : *held->instruments)
        if (ins->id == rename_->id)
            current = ins.get();
    if (!current || current->name != rename_->remembered) {
        notice_->setVisible(true);
        return false;
    }
    saving_ = true;
    const store::ActionResult r = services_.list.tryUpdateInstrument(rename_->id, QJsonObject{{QStringLiteral("name"), name}});
    saving_ = false;
    if (tornDown() || !(r.ok() && r.value))
        return false;
    cancelRename();
    return true;
}

void CaseCartTab::submitAdd()
{
    if (!live() || saving_)
        return;
    const QString text = addBox_->text().trimmed();
    if (text.isEmpty())
        return;
    saving_ = true;
    const store::ActionResult r = services_.list.tryAddInstrument(text);
    saving_ = false;
    if (!tornDown() && r.ok() && r.value && addBox_->text().trimmed() == text)
        addBox_->clear();
}

} // namespace bc::card
