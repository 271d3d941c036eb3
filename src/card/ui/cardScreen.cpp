#include "card/ui/cardScreen.h"

#include "card/tabs.h"
#include "card/ui/cardBody.h"
#include "card/ui/caseCartTab.h"
#include "card/ui/implantsTab.h"
#include "card/ui/sectionCard.h"
#include "card/ui/stepsTab.h"
#include "core/theme.h"
#include "store/derived.h"
#include "store/fillIndex.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace bc::card {

namespace {

QHash<QString, CardScreen::BodyFactory> &extraFactories()
{
    static QHash<QString, CardScreen::BodyFactory> factories;
    return factories;
}

QIcon drawDotIcon(bool filled)
{
    const QColor accent = theme::color(QStringLiteral("--accent"), theme::currentMode());
    const QColor muted = theme::color(QStringLiteral("--text-muted"), theme::currentMode());
    QPixmap pm(12, 12);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
    } else {
        p.setPen(QPen(muted, 1.2));
        p.setBrush(Qt::NoBrush);
    }
    p.drawEllipse(QRectF(3, 3, 6, 6));
    return QIcon(pm);
}

// The two dots of the current theme, drawn once per theme.
QIcon dotIcon(bool filled)
{
    static QIcon icons[2][2];
    static QString accentFor[2];
    const theme::Mode mode = theme::currentMode();
    const int m = mode == theme::Mode::Dark ? 1 : 0;
    const QString colours = theme::token(QStringLiteral("--accent"), mode) + theme::token(QStringLiteral("--text-muted"), mode);
    if (accentFor[m] != colours) {
        accentFor[m] = colours;
        icons[m][0] = drawDotIcon(false);
        icons[m][1] = drawDotIcon(true);
    }
    return icons[m][filled ? 1 : 0];
}

// The round surgeon photo: the local photo when there is one, else a drawn person.
QPixmap surgeonPhoto(const QString &path, int size)
{
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(0, 0, size, size);
    p.setClipPath(circle);
    const QPixmap photo = path.isEmpty() || !QFileInfo::exists(path) ? QPixmap() : QPixmap(path);
    if (!photo.isNull()) {
        p.drawPixmap(0, 0, photo.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
        return out;
    }
    const theme::Mode mode = theme::currentMode();
    p.fillRect(0, 0, size, size, theme::color(QStringLiteral("--bg-hover"), mode));
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color(QStringLiteral("--text-muted"), mode));
    p.drawEllipse(QRectF(size * 0.34, size * 0.18, size * 0.32, size * 0.32));
    p.drawEllipse(QRectF(size * 0.18, size * 0.56, size * 0.64, size * 0.6));
    return out;
}

} // namespace

void CardScreen::setTabBodyFactory(const QString &tabId, BodyFactory factory)
{
    extraFactories().insert(tabId, std::move(factory));
}

CardScreen::CardScreen(const CardGroups &services, QWidget *parent)
    : QWidget(parent), services_(services), fillIndex_(store::mergedFillIndexSelector())
{
    setAccessibleName(tr("Procedure card"));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    notFound_ = new QLabel(QStringLiteral("Procedure not found"), this);
    static_cast<QLabel *>(notFound_)->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(notFound_, QStringLiteral("color: {--text-muted}; font-size: 15px;"));
    outer->addWidget(notFound_);

    content_ = new QWidget(this);
    auto *column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    outer->addWidget(content_);

    addSurgeonRow(column);
    addStatusLine(column);
    addTabBar(column);
    addBodyArea(column);

    connectControls();
    // The screen reads much of the state, and the share hooks read what they need of it.
    store::bindSelector(this, services_.store, store::selectWholeState, [this](const auto &) { refresh(); }, false);
    refresh();
}

// "← Procedures", the surgeon's photo and picker, and Share.
void CardScreen::addSurgeonRow(QVBoxLayout *column)
{
    auto *row = new QWidget(content_);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(24, 12, 24, 12);
    rowLayout->setSpacing(12);
    back_ = new QPushButton(QStringLiteral("← Procedures"), row);
    back_->setFlat(true);
    back_->setCursor(Qt::PointingHandCursor);
    rowLayout->addWidget(back_);
    auto *divider = new QFrame(row);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    widgets::setThemedStyle(divider, QStringLiteral("color: {--border};"));
    rowLayout->addWidget(divider);
    photo_ = new QLabel(row);
    photo_->setFixedSize(54, 54);
    photo_->setAccessibleName(tr("Surgeon photo"));
    rowLayout->addWidget(photo_);
    auto *pickerColumn = new QVBoxLayout;
    pickerColumn->setSpacing(2);
    auto *pickerLabel = new QLabel(QStringLiteral("Operating Surgeon"), row);
    widgets::setThemedStyle(pickerLabel, QStringLiteral("color: {--text-muted}; font-size: 12px;"));
    picker_ = new QComboBox(row);
    picker_->setAccessibleName(QStringLiteral("Operating Surgeon"));
    picker_->setMinimumWidth(220);
    pickerLabel->setBuddy(picker_);
    pickerColumn->addWidget(pickerLabel);
    pickerColumn->addWidget(picker_);
    rowLayout->addLayout(pickerColumn);
    rowLayout->addStretch();
    share_ = new QPushButton(QStringLiteral("Share"), row);
    share_->setAccessibleName(QStringLiteral("Share this card"));
    share_->setVisible(false);
    rowLayout->addWidget(share_);
    column->addWidget(row);
}

void CardScreen::addStatusLine(QVBoxLayout *column)
{
    status_ = new QLabel(QStringLiteral("Part of this card didn't load, so editing is paused. Retrying…"), content_);
    widgets::setThemedStyle(status_, QStringLiteral("color: {--warn-text}; background: {--warn-bg}; padding: 6px 24px;"));
    status_->setVisible(false);
    column->addWidget(status_);
}

// The tab bar, scrolling sideways when wider than the window, and the rule under it.
void CardScreen::addTabBar(QVBoxLayout *column)
{
    tabScroll_ = new QScrollArea(content_);
    tabScroll_->setFrameShape(QFrame::NoFrame);
    tabScroll_->setWidgetResizable(false);
    tabScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tabBar_ = new QTabBar;
    tabBar_->setAccessibleName(tr("Card sections"));
    tabBar_->setDrawBase(false);
    tabBar_->setExpanding(false);
    tabBar_->setUsesScrollButtons(false);
    tabBar_->setElideMode(Qt::ElideNone);
    tabBar_->setIconSize(QSize(12, 12));
    widgets::setThemedStyle(tabBar_, QStringLiteral("QTabBar::tab { padding: 10px 14px; border: none;"
                                                    " border-bottom: 2px solid transparent; background: transparent; }"
                                                    "QTabBar::tab:selected { color: {--accent}; border-bottom: 2px solid {--accent};"
                                                    " font-weight: 600; }"));
    for (const ProcedureTab &tab : procedureTabs()) {
        // "&" would mark a shortcut letter in a tab text.
        const int i = tabBar_->addTab(dotIcon(false), QString(tab.label).replace(u'&', QStringLiteral("&&")));
        tabBar_->setAccessibleTabName(i, tab.label);
        tabBar_->setTabData(i, tab.id);
    }
    tabBar_->ensurePolished();
    tabBar_->setFixedSize(tabBar_->sizeHint());
    tabScroll_->setWidget(tabBar_);
    tabScroll_->setFixedHeight(tabBar_->sizeHint().height() + 14);
    column->addWidget(tabScroll_);
    auto *rule = new QFrame(content_);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    widgets::setThemedStyle(rule, QStringLiteral("color: {--border};"));
    column->addWidget(rule);
}

void CardScreen::addBodyArea(QVBoxLayout *column)
{
    bodyScroll_ = new QScrollArea(content_);
    bodyScroll_->setFrameShape(QFrame::NoFrame);
    bodyScroll_->setWidgetResizable(true);
    // Bodies are built straight into this holder and never moved: moving a built body between
    // parents makes every widget in it resolve its font, palette and style again.
    bodyHost_ = new QWidget;
    bodyHostLayout_ = new QVBoxLayout(bodyHost_);
    bodyHostLayout_->setContentsMargins(0, 0, 0, 0);
    bodyHostLayout_->setSpacing(0);
    bodyScroll_->setWidget(bodyHost_);
    column->addWidget(bodyScroll_, 1);
}

void CardScreen::connectControls()
{
    connect(back_, &QPushButton::clicked, this, [this] {
        if (onBack_)
            onBack_();
        else
            services_.store.set([](store::StoreState &s) { s.selectedProcId.reset(); });
    });
    connect(picker_, &QComboBox::activated, this, &CardScreen::chooseSurgeon);
    connect(tabBar_, &QTabBar::currentChanged, this, [this](int index) {
        if (updating_ || index < 0)
            return;
        services_.nav.setTab(tabBar_->tabData(index).toString());
    });
    connect(share_, &QPushButton::clicked, this, [this] {
        const auto held = services_.snapshot();
        const auto proc = store::selectCurrentProcedure(*held);
        const auto surgeon = store::selectActiveSurgeon(*held);
        if (shareHooks_.open && proc && surgeon)
            shareHooks_.open(proc->id, proc->name, surgeon->id, surgeon->name);
    });
}

CardScreen::~CardScreen()
{
    if (body_)
        body_->tearDown();
}

void CardScreen::setShareHooks(ShareHooks hooks)
{
    shareHooks_ = std::move(hooks);
    refresh();
}

void CardScreen::setOnBack(std::function<void()> onBack)
{
    onBack_ = std::move(onBack);
}

void CardScreen::refresh()
{
    if (updating_)
        return;
    updating_ = true;
    const auto held = services_.snapshot();
    const store::StoreState &s = *held;
    const auto proc = store::selectCurrentProcedure(s);
    notFound_->setVisible(!proc);
    content_->setVisible(bool(proc));
    if (!proc) {
        dropBody();
        updating_ = false;
        return;
    }
    refreshPicker(s);
    refreshPhoto(s);
    refreshShare(s);
    refreshDots(s);

    const bool paused = !store::cardPausedSlices(s).empty();
    status_->setVisible(paused);
    // Inert while paused: visible, but no pointer, keyboard or focus reaches it.
    bodyScroll_->setEnabled(!paused);

    const QString tabId = shownTabId(s.activeTab);
    const int tabIndex = cardTabKeys().indexOf(tabId);
    if (tabBar_->currentIndex() != tabIndex) {
        tabBar_->setCurrentIndex(tabIndex);
        QTimer::singleShot(0, this, &CardScreen::centreActiveTab);
    }
    const QString key = cardBodyKey(s) + u'#' + tabId;
    if (key != bodyKey_) {
        bodyKey_ = key;
        rebuildBody(tabId);
    }
    updating_ = false;
}

void CardScreen::refreshPicker(const store::StoreState &s)
{
    const auto proc = store::selectCurrentProcedure(s);
    const store::Rec<store::FillIndex> fill = fillIndex_(s);
    QStringList ids;
    QStringList labels;
    const QString active = s.activeSurgeonId.value_or(QString());
    store::Rec<db::Surgeon> activeSurgeon;
    for (const auto &sg : *s.surgeons) {
        if (sg->id == active)
            activeSurgeon = sg;
        const bool eligible = sg->subspecialty_ids.isEmpty() || sg->subspecialty_ids.contains(proc->subspecialty_id);
        if (!eligible)
            continue;
        ids << sg->id;
        labels << sg->name;
    }
    if (activeSurgeon && !ids.contains(active)) {
        ids << activeSurgeon->id;
        labels << activeSurgeon->name;
    }
    for (int i = 0; i < ids.size(); ++i)
        if (store::surgeonHasCard(*fill, proc->id, ids[i]))
            labels[i] += QStringLiteral(" *");
    if (ids != pickerIds_ || labels != pickerLabels_) {
        pickerIds_ = ids;
        pickerLabels_ = labels;
        const QSignalBlocker block(picker_);
        picker_->clear();
        for (int i = 0; i < ids.size(); ++i)
            picker_->addItem(labels[i], ids[i]);
    }
    const QSignalBlocker block(picker_);
    picker_->setCurrentIndex(int(ids.indexOf(active)));
}

void CardScreen::refreshPhoto(const store::StoreState &s)
{
    const auto surgeon = store::selectActiveSurgeon(s);
    const QString path = surgeon ? surgeon->photo_path : QString();
    const QString key = (surgeon ? surgeon->id : QString()) + u'|' + path;
    if (key == photoKey_ && photo_->pixmap().cacheKey() != 0)
        return;
    photoKey_ = key;
    photo_->setPixmap(surgeonPhoto(path, 54));
}

void CardScreen::refreshShare(const store::StoreState &s)
{
    const auto proc = store::selectCurrentProcedure(s);
    const auto surgeon = store::selectActiveSurgeon(s);
    ShareInputs in;
    in.canCreateLinks = shareHooks_.canCreateLinks && shareHooks_.canCreateLinks(s);
    in.demoMode = shareHooks_.demoMode && shareHooks_.demoMode();
    in.personalScope = s.activeScope == QStringLiteral("personal");
    in.librarySurgeon = surgeon && shareHooks_.isLibrarySurgeon && shareHooks_.isLibrarySurgeon(surgeon->name);
    in.loadedIsThisCard = s.loadedProcKey && proc && surgeon && s.loadedProcKey->procId == proc->id
        && s.loadedProcKey->surgeonId == surgeon->id;
    in.slicePaused = !store::cardPausedSlices(s).empty();
    in.hasShareableContent = shareHooks_.hasShareableContent && shareHooks_.hasShareableContent(s);
    const ShareButtonState st = shareButtonState(in);
    share_->setVisible(st.visible);
    share_->setEnabled(st.enabled);
    share_->setToolTip(st.title);
}

void CardScreen::refreshDots(const store::StoreState &s)
{
    const void *inputs[7] = {s.override.get(), s.sharedContent.get(), s.steps.get(), s.instruments.get(),
                             s.implants.get(), s.media.get(), s.selectedProcId ? nullptr : this};
    const bool same = std::equal(std::begin(inputs), std::end(inputs), std::begin(dotInputs_)) && !dots_.isEmpty()
        && tabBar_->property("dotsFor").toString() == s.selectedProcId.value_or(QString());
    if (same)
        return;
    std::copy(std::begin(inputs), std::end(inputs), std::begin(dotInputs_));
    tabBar_->setProperty("dotsFor", s.selectedProcId.value_or(QString()));
    dots_ = tabsWithContent({s.override, s.sharedContent, s.steps, s.instruments, s.implants, s.media,
                             s.selectedProcId.value_or(QString())});
    const theme::Mode mode = theme::currentMode();
    const QColor primary = theme::color(QStringLiteral("--text-primary"), mode);
    const QColor muted = theme::color(QStringLiteral("--text-muted"), mode);
    bool changed = false;
    for (int i = 0; i < tabBar_->count(); ++i) {
        const bool filled = dots_.value(tabBar_->tabData(i).toString());
        // Only the tabs whose dot changes are touched: each change lays the bar out again.
        const QColor colour = filled ? primary : muted;
        const QIcon icon = dotIcon(filled);
        if (tabBar_->tabTextColor(i) == colour && tabBar_->tabIcon(i).cacheKey() == icon.cacheKey())
            continue;
        tabBar_->setTabIcon(i, icon);
        tabBar_->setTabTextColor(i, colour);
        changed = true;
    }
    // Filled dots change the tab widths a little.
    if (changed)
        tabBar_->setFixedSize(tabBar_->sizeHint());
}

void CardScreen::centreActiveTab()
{
    const int i = tabBar_->currentIndex();
    if (i < 0)
        return;
    QScrollBar *bar = tabScroll_->horizontalScrollBar();
    const int target = tabBar_->tabRect(i).center().x() - tabScroll_->viewport()->width() / 2;
    bar->setValue(std::clamp(target, bar->minimum(), bar->maximum()));
}

void CardScreen::dropBody()
{
    if (!body_)
        return;
    // Blocked before anything moves focus out of its editors.
    body_->tearDown();
    CardBody *old = body_;
    body_ = nullptr;
    bodyKey_.clear();
    old->hide();
    bodyHostLayout_->removeWidget(old);
    delete old;
}

void CardScreen::rebuildBody(const QString &tabId)
{
    if (body_) {
        // Torn down first, so nothing in it saves while it goes; freed on the next turn of the event loop.
        body_->tearDown();
        CardBody *old = body_;
        body_ = nullptr;
        old->hide();
        bodyHostLayout_->removeWidget(old);
        old->deleteLater();
    }
    // The sheet every body's sections and rows share, parsed once per theme instead of once per body.
    if (!hasCardSheet(bodyHost_)) {
        bodyHost_->setStyleSheet(sectionCardStyleSheet() + stepsTabStyleSheet());
        markCardSheet(bodyHost_);
    }
    CardBody *body = nullptr;
    if (extraFactories().contains(tabId))
        body = extraFactories().value(tabId)(services_, bodyHost_);
    else if (tabId == QStringLiteral("Steps"))
        body = new StepsTab(services_, bodyHost_);
    else if (tabId == QStringLiteral("Instruments"))
        body = new CaseCartTab(services_, bodyHost_);
    else if (tabId == QStringLiteral("Implants"))
        body = new ImplantsTab(services_, bodyHost_);
    else
        body = new CardBody(services_, bodyHost_);
    body->setObjectName(QStringLiteral("cardBody_") + tabId);
    body->setAccessibleName(procedureTabs().value(int(cardTabKeys().indexOf(tabId))).label);
    body->setContentsMargins(24, 24, 24, 24);
    body_ = body;
    bodyHostLayout_->addWidget(body);
    // Shown now, so the next paint of the window has it (a layout would show it a turn later).
    if (bodyHost_->isVisible())
        body->show();
    bodyScroll_->verticalScrollBar()->setValue(0);
}

void CardScreen::chooseSurgeon(int index)
{
    const QString id = picker_->itemData(index).toString();
    if (id.isEmpty() || id == services_.state().activeSurgeonId.value_or(QString()))
        return;
    services_.card.chooseSurgeon(id);
}

} // namespace bc::card
