#include "card/ui/implantsTab.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/liveRow.h"

#include "card/ui/sectionCard.h"
#include "card/ui/techniqueGuides.h"
#include "core/theme.h"
#include "store/dialogs.h"
#include "store/services.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

namespace bc::card {

const QString ImplantsTab::kChangedWhileTyping =
    QStringLiteral("This implant changed on another device while you were typing. Your text is still here.");

namespace {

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

} // namespace

// The table's columns at a width: Implant, Size and Detail share what the action column leaves, 2:1:2.
std::array<QRect, 4> implantColumns(int width, int height, int actionWidth)
{
    constexpr int kGap = 8;
    const int avail = std::max(30, width - actionWidth - 3 * kGap);
    const int w0 = avail * 2 / 5;
    const int w1 = avail / 5;
    const int w2 = avail - w0 - w1;
    std::array<QRect, 4> out;
    out[0] = QRect(0, 0, w0, height);
    out[1] = QRect(w0 + kGap, 0, w1, height);
    out[2] = QRect(out[1].right() + 1 + kGap, 0, w2, height);
    out[3] = QRect(out[2].right() + 1 + kGap, 0, actionWidth, height);
    return out;
}

namespace {

QFont sized(QFont f, int px, int weight = -1)
{
    f.setPixelSize(px);
    if (weight > 0)
        f.setWeight(QFont::Weight(weight));
    return f;
}

// The table head: "Implant", "Size", "Detail" over the columns.
class ImplantHeadRow : public QWidget {
public:
    ImplantHeadRow(int actionWidth, QWidget *parent) : QWidget(parent), actionWidth_(actionWidth)
    {
        setAccessibleName(QStringLiteral("Implant, Size, Detail"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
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
    ImplantRowLight(ImplantsTab *tab, int index, store::Rec<db::Implant> imp, QString lockHolder, QSize button,
                    QWidget *parent)
        : LiveRow(parent), tab_(tab), index_(index), imp_(std::move(imp)), holder_(std::move(lockHolder)), button_(button)
    {
        setObjectName(QStringLiteral("implantRow"));
        setAccessibleName(imp_->implant_name);
        setAccessibleDescription(QStringLiteral("Size: %1, Detail: %2")
                                     .arg(imp_->size.value_or(QString()), imp_->detail.value_or(QString())));
    }

protected:
    int actionWidth() const { return 2 * button_.width() + 4; }
    int rowHeight(int width) const override
    {
        if (cachedWidth_ != width) {
            cachedHeight_ = computeHeight(width);
            cachedWidth_ = width;
        }
        return cachedHeight_;
    }
    int computeHeight(int width) const
    {
        ensurePolished(); // the font of the style sheet
        const auto cols = implantColumns(width, 0, actionWidth());
        const QRect detail = fontMetrics().boundingRect(QRect(0, 0, std::max(10, cols[2].width()), 100000), Qt::TextWordWrap,
                                                        imp_->detail.value_or(QString()));
        QFont bold = font();
        bold.setWeight(QFont::DemiBold);
        const int name = QFontMetrics(bold).height();
        return std::max({detail.height(), name, button_.height()}) + 8;
    }
    QList<QWidget *> buildControls() override { return tab_->makeRowControls(this, index_, *imp_, holder_); }
    void placeControls() override
    {
        const QRect action = implantColumns(width(), height(), actionWidth())[3];
        int x = action.left();
        for (QObject *o : children()) {
            auto *w = qobject_cast<QWidget *>(o);
            if (!w || w->isWindow())
                continue;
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
        p.drawText(cell(2), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, imp_->detail.value_or(QString()));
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
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
    }

private:
    ImplantsTab *tab_;
    int index_;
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
            const QSize size = b->sizeHint();
            b->setGeometry(x, (height() - size.height()) / 2, size.width(), size.height());
            x += size.width() + 4;
        }
    }

private:
    int actionWidth_;
};

} // namespace

ImplantValues normaliseImplant(const db::Implant &implant)
{
    return {implant.implant_name, implant.size.value_or(QString()), implant.detail.value_or(QString())};
}

QJsonObject changedImplantFields(const ImplantValues &remembered, const ImplantValues &typed)
{
    QJsonObject out;
    if (typed.implant_name != remembered.implant_name)
        out.insert(QStringLiteral("implant_name"), typed.implant_name);
    if (typed.size != remembered.size)
        out.insert(QStringLiteral("size"), typed.size);
    if (typed.detail != remembered.detail)
        out.insert(QStringLiteral("detail"), typed.detail);
    return out;
}

ImplantsTab::ImplantsTab(store::StoreServices &services, QWidget *parent)
    : CardBody(services, parent)
{
    auto *column = new QVBoxLayout(this);
    auto *section = new SectionCard(QStringLiteral("Implants & Sizes"), QStringLiteral("SURGEON PREFERENCE"),
                                    SectionCard::Badge::Override, true, this);
    sectionLayout_ = section->bodyLayout();
    notice_ = new QLabel(kChangedWhileTyping, section->body());
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 6px;").arg(tok("--warn-text"), tok("--warn-bg")));
    notice_->setVisible(false);
    sectionLayout_->addWidget(notice_);
    table_ = new QWidget(section->body());
    tableLayout_ = new QVBoxLayout(table_);
    tableLayout_->setContentsMargins(0, 0, 0, 0);
    tableLayout_->setSpacing(2);
    sectionLayout_->addWidget(table_);

    auto *addRow = new QHBoxLayout;
    addName_ = new QLineEdit(section->body());
    addName_->setPlaceholderText(QStringLiteral("Implant name..."));
    addName_->setAccessibleName(QStringLiteral("Implant name"));
    addSize_ = new QLineEdit(section->body());
    addSize_->setPlaceholderText(QStringLiteral("Size..."));
    addSize_->setAccessibleName(QStringLiteral("Size"));
    addDetail_ = new QLineEdit(section->body());
    addDetail_->setPlaceholderText(QStringLiteral("Detail..."));
    addDetail_->setAccessibleName(QStringLiteral("Detail"));
    auto *add = new QPushButton(QStringLiteral("+ Add Implant"), section->body());
    addRow->addWidget(addName_, 2);
    addRow->addWidget(addSize_, 1);
    addRow->addWidget(addDetail_, 1);
    addRow->addWidget(add);
    sectionLayout_->addLayout(addRow);
    for (QLineEdit *box : {addName_, addSize_, addDetail_})
        connect(box, &QLineEdit::returnPressed, this, &ImplantsTab::submitAdd);
    connect(add, &QPushButton::clicked, this, &ImplantsTab::submitAdd);

    sectionLayout_->addWidget(new TechniqueGuides(services_, section->body()));
    column->addWidget(section);
    column->addStretch();

    buildRows();
    connect(&services_.store, &store::Store::changed, this, [this] {
        const auto held = services_.snapshot();
        if (held->implants != shown_ || held->workspacePresence != shownPresence_)
            scheduleRows();
    });
    connect(qApp, &QApplication::focusChanged, this, &ImplantsTab::onFocusChanged);
}

ImplantsTab::~ImplantsTab()
{
    tearDown();
    // Deleting the children moves focus; nothing of this tab may hear it any more.
    disconnect(qApp, nullptr, this, nullptr);
}

QList<QLineEdit *> ImplantsTab::rowInputs() const
{
    QList<QLineEdit *> out;
    for (const auto &p : editInputs_)
        if (p)
            out << p.data();
    return out;
}

void ImplantsTab::scheduleRows()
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

void ImplantsTab::buildRows()
{
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    shown_ = s.implants;
    shownPresence_ = s.workspacePresence;
    QWidget *focused = QApplication::focusWidget();
    int focusedInput = -1;
    for (int i = 0; i < editInputs_.size(); ++i)
        if (editInputs_[i] && editInputs_[i] == focused)
            focusedInput = i;
    ++suppress_;
    editInputs_.clear();
    while (QLayoutItem *item = tableLayout_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    table_->setVisible(!s.implants->empty());
    const QSize button = buttonSize();
    const int actionWidth = 2 * button.width() + 4;
    tableLayout_->addWidget(new ImplantHeadRow(actionWidth, table_));
    const QString procId = s.selectedProcId.value_or(QString());
    const QString surgeonId = s.activeSurgeonId.value_or(QString());
    for (int i = 0; i < int(s.implants->size()); ++i) {
        const db::Implant &imp = *(*s.implants)[i];
        if (!(edit_ && edit_->id == imp.id)) {
            const QString lockField = surgeonId + QStringLiteral(":implant:") + QString::number(imp.id);
            const QString holder = lockHolderName(s, QStringLiteral("procedure"), procId, lockField).value_or(QString());
            tableLayout_->addWidget(new ImplantRowLight(this, i, (*s.implants)[i], holder, button, table_));
            continue;
        }
        auto *row = new ImplantEditRow(actionWidth, table_);
        const QStringList placeholders = {QStringLiteral("Implant name"), QStringLiteral("size"), QStringLiteral("detail")};
        const QStringList values = {edit_->typed.implant_name, edit_->typed.size, edit_->typed.detail};
        for (int c = 0; c < 3; ++c) {
            auto *box = new QLineEdit(values[c], row);
            box->setPlaceholderText(placeholders[c]);
            box->setAccessibleName(placeholders[c]);
            box->installEventFilter(new RowKeys(box, [this] { saveEdit(); }, [this] { cancelEdit(); }));
            connect(box, &QLineEdit::textEdited, this, [this, c](const QString &t) {
                if (!edit_)
                    return;
                (c == 0 ? edit_->typed.implant_name : c == 1 ? edit_->typed.size : edit_->typed.detail) = t;
            });
            editInputs_ << box;
            row->cells << box;
        }
        auto *ok = smallButton(QStringLiteral("✓"), QStringLiteral("Save"), row);
        auto *cancel = smallButton(QStringLiteral("✕"), QStringLiteral("Cancel"), row);
        ok->setFocusPolicy(Qt::NoFocus);
        cancel->setFocusPolicy(Qt::NoFocus);
        row->buttons << ok << cancel;
        connect(ok, &QToolButton::clicked, this, [this] { saveEdit(); });
        connect(cancel, &QToolButton::clicked, this, &ImplantsTab::cancelEdit);
        tableLayout_->addWidget(row);
        row->show(); // shown now, so its inputs can take focus at once
    }
    --suppress_;
    if (focusedInput >= 0 && focusedInput < editInputs_.size() && editInputs_[focusedInput])
        editInputs_[focusedInput]->setFocus();
}

// Edit and Delete of a row, or the chip of the member editing it.
QList<QWidget *> ImplantsTab::makeRowControls(QWidget *row, int index, const db::Implant &imp, const QString &holder)
{
    if (!holder.isEmpty()) {
        auto *chip = new QLabel(holder, row);
        chip->setToolTip(rowLockTitle(holder));
        chip->setAccessibleName(rowLockTitle(holder));
        return {chip};
    }
    auto *edit = smallButton(QStringLiteral("✎"), QStringLiteral("Edit"), row);
    edit->setAccessibleName(QStringLiteral("Edit ") + imp.implant_name);
    auto *del = smallButton(QStringLiteral("×"), QStringLiteral("Delete"), row);
    del->setAccessibleName(QStringLiteral("Delete ") + imp.implant_name);
    connect(edit, &QToolButton::clicked, this, [this, index] { startEdit(index); });
    const qint64 id = imp.id;
    const QString implantName = imp.implant_name;
    connect(del, &QToolButton::clicked, this, [this, id, implantName] {
        if (!live() || !store::confirmDialog(QStringLiteral("Delete implant \"%1\"?").arg(implantName)))
            return;
        services_.list.tryDeleteImplant(id);
    });
    return {edit, del};
}

// The size of a row button, measured once, so drawn rows and the row being edited line up.
QSize ImplantsTab::buttonSize()
{
    if (!buttonSize_.isValid()) {
        QToolButton *probe = smallButton(QStringLiteral("✎"), QString(), table_);
        probe->ensurePolished();
        buttonSize_ = probe->sizeHint();
        delete probe;
    }
    return buttonSize_;
}

void ImplantsTab::startEdit(int index)
{
    if (!live())
        return;
    if (edit_ && !saveEdit())
        return;
    const auto held = services_.snapshot();
    if (index < 0 || index >= int(held->implants->size()))
        return;
    const db::Implant &imp = *(*held->implants)[index];
    edit_ = Edit{imp.id, normaliseImplant(imp), normaliseImplant(imp)};
    notice_->setVisible(false);
    buildRows();
    if (!editInputs_.isEmpty() && editInputs_.first())
        editInputs_.first()->setFocus();
}

void ImplantsTab::cancelEdit()
{
    edit_.reset();
    notice_->setVisible(false);
    scheduleRows();
}

// True when editing ended.
bool ImplantsTab::saveEdit()
{
    if (!edit_)
        return true;
    if (!live() || saving_)
        return false;
    const QJsonObject changed = changedImplantFields(edit_->remembered, edit_->typed);
    if (changed.isEmpty() || edit_->typed.implant_name.trimmed().isEmpty()) {
        cancelEdit();
        return true;
    }
    const auto held = services_.snapshot();
    std::optional<ImplantValues> current;
    for (const auto &imp : *held->implants)
        if (imp->id == edit_->id)
            current = normaliseImplant(*imp);
    const bool conflict = !current || (changed.contains(QStringLiteral("implant_name")) && current->implant_name != edit_->remembered.implant_name)
        || (changed.contains(QStringLiteral("size")) && current->size != edit_->remembered.size)
        || (changed.contains(QStringLiteral("detail")) && current->detail != edit_->remembered.detail);
    if (conflict) {
        notice_->setVisible(true);
        return false;
    }
    saving_ = true;
    const store::ActionResult r = services_.list.tryUpdateImplant(edit_->id, changed);
    saving_ = false;
    if (tornDown() || !(r.ok() && r.value))
        return false;
    cancelEdit();
    return true;
}

void ImplantsTab::onFocusChanged(QWidget *old, QWidget *now)
{
    if (!edit_ || suppress_ || tornDown())
        return;
    const QList<QLineEdit *> inputs = rowInputs();
    const bool wasInRow = std::any_of(inputs.begin(), inputs.end(), [old](QLineEdit *e) { return e == old; });
    const bool nowInRow = std::any_of(inputs.begin(), inputs.end(), [now](QLineEdit *e) { return e == now; });
    if (wasInRow && !nowInRow) {
        // Leaving the row, not moving between its own inputs.
        QPointer<ImplantsTab> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self)
                return;
            const QList<QLineEdit *> now = self->rowInputs();
            if (!now.contains(qobject_cast<QLineEdit *>(QApplication::focusWidget())))
                self->saveEdit();
        });
    }
}

void ImplantsTab::submitAdd()
{
    if (!live() || saving_)
        return;
    const QString name = addName_->text();
    const QString size = addSize_->text();
    const QString detail = addDetail_->text();
    if (name.trimmed().isEmpty())
        return;
    saving_ = true;
    const store::ActionResult r = services_.list.tryAddImplant(
        QJsonObject{{QStringLiteral("implant_name"), name}, {QStringLiteral("size"), size}, {QStringLiteral("detail"), detail}});
    saving_ = false;
    if (tornDown() || !(r.ok() && r.value))
        return;
    if (addName_->text() == name && addSize_->text() == size && addDetail_->text() == detail) {
        addName_->clear();
        addSize_->clear();
        addDetail_->clear();
    }
}

} // namespace bc::card
