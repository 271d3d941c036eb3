/*
 * Shows the card of the selected procedure and active surgeon and keeps it in step with the store.
 * The constructor builds the rows once; after that refresh() decides what fills the screen: the
 * active tab's body, the OR view, or the panel that adds a surgeon. User actions go to the store's
 * action groups, and the screen follows when refresh() reads the new state. The flag updating_
 * keeps these two directions from setting each other off. A body is rebuilt only when its card or
 * tab changes, and is torn down first so that its editors stop saving.
 */
#include "card/ui/cardScreen.h"

#include "card/tabs.h"
#include "card/ui/cardBody.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/caseCartTab.h"
#include "card/ui/implantsTab.h"
#include "demo/demoMode.h"
#include "card/ui/positioningTab.h"
#include "card/ui/planTabs.h"
#include "card/ui/overviewTab.h"
#include "card/ui/orView.h"
#include "card/ui/sectionCard.h"
#include "card/ui/stepsTab.h"
#include "core/theme.h"
#include "core/fieldLimits.h"
#include "store/derived.h"
#include "store/fillIndex.h"
#include "store/selectors.h"
#include "store/services.h"
#include "core/error.h"
#include "store/structureActions.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QKeyEvent>
#include <QShortcut>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace bc::card {

namespace {

// One table shared by the card screens of the program. Living inside a function, it is created at
// the first call, so setTabBodyFactory() can be used before a screen exists.
QHash<QString, CardScreen::BodyFactory> &extraFactories()
{
    static QHash<QString, CardScreen::BodyFactory> factories;
    return factories;
}

// The circle is 6 px wide in an 8 px transparent pixmap; the free pixel on each side leaves room
// for the smoothed edge and the 1.2 px outline of the hollow dot.
QIcon drawDotIcon(bool filled)
{
    const QColor accent = theme::color(QStringLiteral("--accent"), theme::currentMode());
    const QColor muted = theme::color(QStringLiteral("--text-muted"), theme::currentMode());
    QPixmap pm(8, 8);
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
    p.drawEllipse(QRectF(1, 1, 6, 6));
    return QIcon(pm);
}

// The two dots of the current theme, drawn once per theme.
QIcon dotIcon(bool filled)
{
    // The first index is 1 for the dark theme and 0 otherwise, the second is 1 for the filled dot
    // and 0 for the hollow one.
    static QIcon icons[2][2];
    static QString accentFor[2];
    const theme::Mode mode = theme::currentMode();
    const int m = mode == theme::Mode::Dark ? 1 : 0;
    const QString colours = theme::token(QStringLiteral("--accent"), mode) + theme::token(QStringLiteral("--text-muted"), mode);
    // The two colour tokens joined together act as a stamp: a mode's icons are drawn at first use
    // and again only when one of the colours has changed. Handing out the same icons in between
    // matters to paintDots(), which compares cache keys to see whether a tab already shows the
    // right one.
    if (accentFor[m] != colours) {
        accentFor[m] = colours;
        icons[m][0] = drawDotIcon(false);
        icons[m][1] = drawDotIcon(true);
    }
    return icons[m][filled ? 1 : 0];
}

} // namespace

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
    // An empty path, a missing file and a file that Qt cannot decode all end as a null pixmap, and
    // so in the drawn person.
    const QPixmap photo = path.isEmpty() || !QFileInfo::exists(path) ? QPixmap() : QPixmap(path);
    if (!photo.isNull()) {
        // The photo is scaled until it covers the circle, and its longer side runs over: 108 by
        // 216 at size 54 becomes 54 by 108, of which the upper half shows because it is drawn from
        // the top left.
        p.drawPixmap(0, 0, photo.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
        return out;
    }
    const theme::Mode mode = theme::currentMode();
    p.fillRect(0, 0, size, size, theme::color(QStringLiteral("--bg-hover"), mode));
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color(QStringLiteral("--text-muted"), mode));
    // The head, then the shoulders, as fractions of the size. The lower circle reaches from 0.56
    // to 1.16 of the height, and the clip path set above cuts off what lies outside the round
    // picture.
    p.drawEllipse(QRectF(size * 0.34, size * 0.18, size * 0.32, size * 0.32));
    p.drawEllipse(QRectF(size * 0.18, size * 0.56, size * 0.64, size * 0.6));
    return out;
}

// Registering a tab id again replaces its earlier factory. A body already on screen stays as it
// is; the factory is used the next time rebuildBody() builds that tab, and it wins over the
// built-in body.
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

    // The order of these calls is the order on screen from top to bottom. showOrView() later puts
    // the OR view in the place of the body area.
    addSurgeonRow(column);
    addStatusLine(column);
    addTabBar(column);
    addBodyArea(column);
    addNoSurgeonPanel(column);

    // Connected only after the tabs were added: the first tab added to an empty bar becomes the
    // current one and emits currentChanged, which would otherwise be taken for the user's choice
    // and written to the store.
    connectControls();
    // The screen reads much of the state, and the share hooks read what they need of it.
    store::bindSelector(this, services_.store, store::selectWholeState, [this](const auto &) { refresh(); }, false);
    refresh();
}

// "← Procedures", the surgeon's photo and picker, and Share.
void CardScreen::addSurgeonRow(QVBoxLayout *column)
{
    auto *row = new QWidget(content_);
    surgeonRow_ = row;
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
    // The same size is passed to surgeonPhoto() in refreshPhoto(); the two numbers have to change
    // together.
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
    // Stays hidden until refreshShare() has worked out from the state and the share hooks whether
    // the button applies.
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

// The tab bar and the rule under it. Every tab fits the default window; on a narrower one the bar
// slides sideways and "n more ▾" at its end lists the tabs out of view.
void CardScreen::addTabBar(QVBoxLayout *column)
{
    auto *row = new QWidget(content_);
    tabRow_ = row;
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(12, 0, 12, 0);
    rowLayout->setSpacing(4);
    tabScroll_ = new QScrollArea(row);
    tabScroll_->setFrameShape(QFrame::NoFrame);
    // The bar keeps its full width inside the strip instead of being squeezed to it. The value of
    // the undrawn horizontal scroll bar then tells how far the bar has slid, which tabsOutside()
    // reads.
    tabScroll_->setWidgetResizable(false);
    tabScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // eventFilter() watches the strip for size changes, and the tab bar itself for Home, End and
    // gaining focus.
    tabScroll_->viewport()->installEventFilter(this);
    // The keyboard goes to the tabs themselves, not to the strip that slides them.
    tabScroll_->setFocusPolicy(Qt::NoFocus);
    tabBar_ = new QTabBar;
    tabBar_->setFocusPolicy(Qt::StrongFocus);
    tabBar_->installEventFilter(this);
    tabBar_->setAccessibleName(tr("Card sections"));
    tabBar_->setDrawBase(false);
    tabBar_->setExpanding(false);
    tabBar_->setUsesScrollButtons(false);
    tabBar_->setElideMode(Qt::ElideNone);
    tabBar_->setIconSize(QSize(8, 8));
    widgets::setThemedStyle(tabBar_, QStringLiteral("QTabBar::tab { padding: 10px 8px; border: none;"
                                                    " border-bottom: 2px solid transparent; background: transparent; }"
                                                    "QTabBar::tab:selected { color: {--accent}; border-bottom: 2px solid {--accent};"
                                                    " font-weight: 600; }"
                                                    "QTabBar::tab:selected:focus { background: {--accent-light}; border-radius: 4px; }"));
    for (const ProcedureTab &tab : procedureTabs()) {
        // "&" would mark a shortcut letter in a tab text.
        const int i = tabBar_->addTab(dotIcon(false), widgets::literalText(tab.label));
        // The accessible name keeps the plain label, while the tab text went through
        // literalText(). tabsOutside() and the "more" menu identify tabs by this name, so two tabs
        // must not share one.
        tabBar_->setAccessibleTabName(i, tab.label);
        // The id travels with the tab; the currentChanged handler and paintDots() read it from
        // here rather than from the tab's text.
        tabBar_->setTabData(i, tab.id);
    }
    // The padding from the style sheet counts in the size hint only after polishing, and the fixed
    // sizes below are taken from that hint.
    tabBar_->ensurePolished();
    tabBar_->setFixedSize(tabBar_->sizeHint());
    tabScroll_->setWidget(tabBar_);
    tabScroll_->setFixedHeight(tabBar_->sizeHint().height());
    rowLayout->addWidget(tabScroll_, 1);

    moreTabs_ = new QToolButton(row);
    moreTabs_->setPopupMode(QToolButton::InstantPopup);
    moreTabs_->setCursor(Qt::PointingHandCursor);
    moreTabs_->setMenu(new QMenu(moreTabs_));
    widgets::styleMenu(moreTabs_->menu());
    widgets::setThemedStyle(moreTabs_, QStringLiteral("QToolButton { color: {--accent-text}; font-weight: 600; padding: 4px 10px;"
                                                      " border: 1px solid {--border}; border-radius: 6px; background: {--bg-white}; }"
                                                      "QToolButton:hover { background: {--bg-hover}; }"
                                                      "QToolButton::menu-indicator { image: none; width: 0px; }"));
    moreTabs_->setVisible(false);
    rowLayout->addWidget(moreTabs_, 0, Qt::AlignVCenter);
    // Sliding the bar and a change of its sliding range can both alter which tabs are cut off, so
    // either one updates the control.
    connect(tabScroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this, &CardScreen::refreshMoreTabs);
    connect(tabScroll_->horizontalScrollBar(), &QScrollBar::rangeChanged, this, &CardScreen::refreshMoreTabs);
    column->addWidget(row);
    auto *rule = new QFrame(content_);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    widgets::setThemedStyle(rule, QStringLiteral("color: {--border};"));
    column->addWidget(rule);
    tabRule_ = rule;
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
    // On a wide window the column stops growing, so a step's text stays near its buttons.
    bodyHost_->setMaximumWidth(kReadingWidth);
    bodyScroll_->setWidget(bodyHost_);
    column->addWidget(bodyScroll_, 1);
}

// In place of the body while the card has no surgeon to belong to: what is missing, and the form
// that adds the first surgeon (who then opens this card).
void CardScreen::addNoSurgeonPanel(QVBoxLayout *column)
{
    noSurgeon_ = new QWidget(content_);
    noSurgeon_->setObjectName(QStringLiteral("noSurgeonPanel"));
    noSurgeon_->setAccessibleName(QStringLiteral("No surgeon"));
    auto *outer = new QVBoxLayout(noSurgeon_);
    outer->setContentsMargins(24, 32, 24, 24);
    auto *panel = new QFrame(noSurgeon_);
    // The style sheet below selects by this name. QLabel is itself a QFrame, so a plain QFrame
    // rule would draw the border and background around the labels in the panel as well.
    panel->setObjectName(QStringLiteral("noSurgeonCard"));
    panel->setMaximumWidth(560);
    widgets::setThemedStyle(panel, QStringLiteral("QFrame#noSurgeonCard { background: {--bg-white}; border: 1px solid {--border};"
                                                  " border-radius: 10px; }"));
    auto *box = new QVBoxLayout(panel);
    box->setContentsMargins(24, 20, 24, 20);
    box->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("No surgeon yet"), panel);
    widgets::setThemedStyle(title, QStringLiteral("font-size: 16px; font-weight: 600; color: {--text-primary};"));
    noSurgeonText_ = new QLabel(panel);
    noSurgeonText_->setWordWrap(true);
    widgets::setThemedStyle(noSurgeonText_, QStringLiteral("color: {--text-secondary};"));
    auto *form = new QHBoxLayout;
    form->setSpacing(8);
    surgeonName_ = new QLineEdit(panel);
    surgeonName_->setMaxLength(limits::kNameChars);
    surgeonName_->setPlaceholderText(QStringLiteral("Surgeon's name, e.g. Dr. Jane Smith"));
    surgeonName_->setAccessibleName(QStringLiteral("Surgeon name"));
    addSurgeon_ = new QPushButton(QStringLiteral("Add a surgeon"), panel);
    addSurgeon_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Primary));
    addSurgeon_->setAccessibleName(QStringLiteral("Add a surgeon"));
    addSurgeon_->setCursor(Qt::PointingHandCursor);
    form->addWidget(surgeonName_, 1);
    form->addWidget(addSurgeon_);
    addSurgeonError_ = new QLabel(panel);
    addSurgeonError_->setWordWrap(true);
    widgets::setThemedStyle(addSurgeonError_, QStringLiteral("color: {--danger-text};"));
    addSurgeonError_->setVisible(false);
    box->addWidget(title);
    box->addWidget(noSurgeonText_);
    box->addLayout(form);
    box->addWidget(addSurgeonError_);
    outer->addWidget(panel);
    outer->addStretch();
    noSurgeon_->setVisible(false);
    column->addWidget(noSurgeon_, 1);
    connect(addSurgeon_, &QPushButton::clicked, this, &CardScreen::addFirstSurgeon);
    connect(surgeonName_, &QLineEdit::returnPressed, this, &CardScreen::addFirstSurgeon);
    // An error message goes away as soon as the user types again; textEdited is not emitted for
    // changes made by the program.
    connect(surgeonName_, &QLineEdit::textEdited, addSurgeonError_, &QLabel::hide);
}

void CardScreen::refreshNoSurgeon(const store::StoreState &s)
{
    // The panel serves two cases: a vault without any surgeon, and one that has surgeons of whom
    // none is active. The second also points to the picker above, which has entries to choose from
    // only then.
    const bool none = s.surgeons->empty();
    noSurgeonText_->setText(none ? QStringLiteral("Each card belongs to a surgeon, and this vault has none yet. Add the "
                                                  "operating surgeon to start writing this card.")
                                 : QStringLiteral("Choose the operating surgeon above to open their card, or add "
                                                  "another surgeon here."));
    // The placeholder shows when refreshPicker() finds no active surgeon and sets the index to -1.
    picker_->setPlaceholderText(none ? QStringLiteral("No surgeon yet") : QStringLiteral("Choose a surgeon"));
}

void CardScreen::addFirstSurgeon()
{
    const QString name = surgeonName_->text().trimmed();
    // A name of blanks only is empty after trimming and never reaches the store; the focus returns
    // to the box so that the user can go on typing.
    if (name.isEmpty()) {
        addSurgeonError_->setText(QStringLiteral("Type the surgeon's name first."));
        addSurgeonError_->show();
        surgeonName_->setFocus();
        return;
    }
    const auto proc = store::selectCurrentProcedure(services_.state());
    try {
        // Eligible for this procedure's specialty, so the new surgeon's card opens here.
        services_.structure.addSurgeon(name, proc ? std::optional<QString>(proc->subspecialty_id) : std::nullopt);
        // The box is cleared only when the add went through. After a failure the handler below
        // leaves the typed name in place, so the user can try again without typing it anew.
        surgeonName_->clear();
        addSurgeonError_->hide();
        // The form goes with the new card: the keyboard stays on the card, at its tabs.
        QTimer::singleShot(0, this, [this] {
            if (tabBar_->isVisible())
                tabBar_->setFocus(Qt::OtherFocusReason);
        });
    } catch (...) {
        addSurgeonError_->setText(bc::errorText(std::current_exception()));
        addSurgeonError_->show();
    }
}

void CardScreen::connectControls()
{
    // The card's tabs from anywhere on the card, as in any tabbed window.
    const std::pair<QKeySequence, int> steps[] = {{QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
                                                  {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
                                                  {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1},
                                                  {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1},
                                                  {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1}};
    // Qt reports Shift+Tab as Backtab, so the step backwards is registered under both spellings.
    for (const auto &[keys, by] : steps) {
        auto *shortcut = new QShortcut(keys, this);
        // The shortcuts act only while the focus is on this screen or in one of its child widgets,
        // so they leave the same keys free in the rest of the window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, by = by] { stepTab(by); });
    }
    connect(back_, &QPushButton::clicked, this, [this] {
        // The handler is looked up at the click, so setOnBack() may be called at any time after
        // construction. Without one, the button clears the selected procedure in the store.
        if (onBack_)
            onBack_();
        else
            services_.store.set([](store::StoreState &s) { s.selectedProcId.reset(); });
    });
    // activated is emitted for the user's choices only, not when refreshPicker() sets the index.
    connect(picker_, &QComboBox::activated, this, &CardScreen::chooseSurgeon);
    connect(tabBar_, &QTabBar::currentChanged, this, [this](int index) {
        // refresh() moves the bar to the stored tab with updating_ set. Such a change must not be
        // written back to the store, and an index of -1 means that no tab is current.
        if (updating_ || index < 0)
            return;
        const QString tab = tabBar_->tabData(index).toString();
        // An editor of the body left for another tab commits first, into this card, as leaving it for
        // any other control does (a tab takes no focus of its own).
        updating_ = true;
        // A commit made here can change the store while its active tab is still the old one.
        // Without the flag, refresh() would run at that moment and move the bar back to the tab
        // being left.
        leaveBodyEditors();
        updating_ = false;
        // The flag is down again by now, so the store change made here can reach refresh(), which
        // builds the body of the new tab.
        services_.nav.setTab(tab);
        // A tab chosen from "n more ▾", or one partly out of view, slides into view.
        QTimer::singleShot(0, this, [this] {
            if (hiddenTabs().contains(tabBar_->accessibleTabName(tabBar_->currentIndex())))
                centreActiveTab();
        });
    });
    connect(share_, &QPushButton::clicked, this, [this] {
        // Holding the snapshot keeps this state alive while the hook runs, even if the hook
        // changes the store.
        const auto held = services_.snapshot();
        const auto proc = store::selectCurrentProcedure(*held);
        const auto surgeon = store::selectActiveSurgeon(*held);
        if (shareHooks_.open && proc && surgeon)
            shareHooks_.open(proc->id, proc->name, surgeon->id, surgeon->name);
    });
}

CardScreen::~CardScreen()
{
    // Qt deletes the child widgets after this destructor has run. Blocking saves here keeps an
    // editor that loses focus during that clean-up from writing to the store.
    if (body_)
        body_->tearDown();
}

void CardScreen::setShareHooks(ShareHooks hooks)
{
    shareHooks_ = std::move(hooks);
    // The hooks decide whether Share is visible and enabled, so the button is worked out again at
    // once instead of at the next store change.
    refresh();
}

void CardScreen::setOnBack(std::function<void()> onBack)
{
    onBack_ = std::move(onBack);
}

void CardScreen::leaveBodyEditors()
{
    // Only a focus inside the body is moved. The editor then gets its focus-out and can commit
    // while the body is still live, which is why this has to happen before tearDown().
    QWidget *focus = QApplication::focusWidget();
    if (body_ && focus && body_->isAncestorOf(focus))
        tabBar_->setFocus(Qt::OtherFocusReason);
}

bool CardScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Put off to the next turn of the event loop, so that the row's layout has settled before the
    // widths are measured.
    if (watched == tabScroll_->viewport() && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, &CardScreen::refreshMoreTabs);
    if (watched == tabBar_ && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const int last = tabBar_->count() - 1;
        int to = -1;
        if (key->key() == Qt::Key_Home)
            to = 0;
        else if (key->key() == Qt::Key_End)
            to = last;
        // Other keys leave the target at -1 and go on to the bar's own handling. Home and End are
        // consumed here, and setCurrentIndex() makes them act like a click on the tab.
        if (to >= 0) {
            tabBar_->setCurrentIndex(to);
            return true;
        }
    }
    if (watched == tabBar_ && event->type() == QEvent::FocusIn)
        QTimer::singleShot(0, this, &CardScreen::centreActiveTab);
    return QWidget::eventFilter(watched, event);
}

void CardScreen::stepTab(int by)
{
    const int n = tabBar_->count();
    // Adding n before the remainder lets both ends wrap: with ten tabs, a step back from 0 gives
    // (0 - 1 + 10) % 10 = 9, and a step on from 9 gives 20 % 10 = 0. In the OR view the tab row is
    // hidden and the keys do nothing.
    if (n > 0 && tabRow_->isVisible())
        tabBar_->setCurrentIndex((tabBar_->currentIndex() + by + n) % n);
}

QStringList CardScreen::hiddenTabs() const { return tabsOutside(tabScroll_->viewport()->width()); }

// The width is a parameter because refreshMoreTabs() asks about the width the strip will have once
// the control stands beside it, which can differ from its present width.
QStringList CardScreen::tabsOutside(int width) const
{
    QStringList out;
    const int left = tabScroll_->horizontalScrollBar()->value();
    const int right = left + width;
    for (int i = 0; i < tabBar_->count(); ++i) {
        // The last tab's rectangle may reach a pixel past the bar.
        const QRect r = tabBar_->tabRect(i) & tabBar_->rect();
        // A tab that is only partly cut off counts as out of view. QRect::right() is the last
        // pixel inside, while right is the first one outside: with the bar unmoved and a width of
        // 300, a tab ending at pixel 299 is in view and one ending at 300 is not.
        if (r.left() < left || r.right() >= right)
            out << tabBar_->accessibleTabName(i);
    }
    return out;
}

// "n more ▾" lists the tabs out of view; choosing one opens it, and the bar slides to it.
void CardScreen::refreshMoreTabs()
{
    // The row's room for the bar and the control together, whichever is shown now: the layout may
    // not have moved the bar yet after the control came or went.
    const QMargins margins = tabRow_->layout()->contentsMargins();
    const int room = tabRow_->width() - margins.left() - margins.right();
    // When the whole bar fits, the control goes and the strip gets its room. This test comes
    // first, because taking off the control's width beforehand could hide tabs that fit without
    // it.
    if (tabBar_->width() <= room) {
        moreTabs_->setVisible(false);
        return;
    }
    // The text is first set with the count of all tabs, the largest number it can show, so that
    // the width measured next is enough for the real count set further down.
    moreTabs_->setText(QStringLiteral("%1 more ▾").arg(tabBar_->count()));
    // For a row 700 px wide with margins of 12 on each side, room is 676; a control 90 px wide and
    // the spacing of 4 leave 582 for the tabs.
    const int barWidth = room - moreTabs_->sizeHint().width() - tabRow_->layout()->spacing();
    const QStringList hidden = tabsOutside(barWidth);
    moreTabs_->setVisible(!hidden.isEmpty());
    if (hidden.isEmpty())
        return;
    moreTabs_->setText(QStringLiteral("%1 more ▾").arg(hidden.size()));
    moreTabs_->setAccessibleName(QStringLiteral("%1 more tabs: %2").arg(hidden.size()).arg(hidden.join(QStringLiteral(", "))));
    moreTabs_->setToolTip(hidden.join(QStringLiteral(", ")));
    QMenu *menu = moreTabs_->menu();
    // The menu is filled anew each time, since sliding the bar changes which tabs belong in it.
    // QMenu::clear() also deletes the old actions and their connections, as the menu owns them.
    menu->clear();
    for (int i = 0; i < tabBar_->count(); ++i) {
        const QString name = tabBar_->accessibleTabName(i);
        if (!hidden.contains(name))
            continue;
        // "&" would mark a shortcut letter in a menu text.
        QAction *open = menu->addAction(widgets::literalText(name));
        open->setProperty("tabIndex", i);
        // Goes through currentChanged like a click on the tab, so the body's editors commit first
        // and the bar slides afterwards.
        connect(open, &QAction::triggered, this, [this, i] { tabBar_->setCurrentIndex(i); });
    }
}

void CardScreen::refresh()
{
    // Steps below can change the store or the tab bar and lead back here. The outer run finishes
    // alone, so each way out of this function has to clear the flag again.
    if (updating_)
        return;
    updating_ = true;
    // One snapshot serves the whole run: the parts of the screen agree with each other, and the
    // reference s stays valid even if the store moves on meanwhile.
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
    // These follow the check for a procedure because refreshPicker() reads the current procedure
    // without testing it. They also run when no body is shown, so the picker works beside the
    // panel that adds a surgeon.
    refreshPicker(s);
    refreshPhoto(s);
    refreshShare(s);
    refreshDots(s);
    refreshNoSurgeon(s);

    // Without a surgeon there is no card to edit: the panel that adds one stands in for the body.
    const bool noSurgeon = !s.loading && !store::selectActiveSurgeon(s);
    // A surgeon missing while the state is still loading does not count, so the panel waits until
    // loading has ended.
    noSurgeon_->setVisible(noSurgeon);
    // In OR mode the OR view stands in for the tab bar and the body.
    showOrView(!noSurgeon && s.mode == QLatin1String("or"));
    bodyScroll_->setVisible(!noSurgeon && !orView_);
    const bool paused = !store::cardPausedSlices(s).empty();
    status_->setVisible(!noSurgeon && !orView_ && paused);
    // No body is kept behind the panel or the OR view. dropBody() also clears bodyKey_, so the tab
    // is built afresh once it is shown again.
    if (noSurgeon || orView_) {
        dropBody();
        updating_ = false;
        return;
    }

    // Inert while paused: visible, but no pointer, keyboard or focus reaches it.
    bodyScroll_->setEnabled(!paused);

    const QString tabId = shownTabId(s.activeTab);
    const int tabIndex = cardTabKeys().indexOf(tabId);
    // The store decides which tab is active and the bar follows. As updating_ is set, the
    // currentChanged handler ignores this move.
    if (tabBar_->currentIndex() != tabIndex) {
        tabBar_->setCurrentIndex(tabIndex);
        QTimer::singleShot(0, this, &CardScreen::centreActiveTab);
    }
    // For example "personal||p1|s1#Steps".
    const QString key = cardBodyKey(s) + u'#' + tabId;
    // Changes to the card's data leave the key as it is, so a save made by an editor does not
    // replace the body around it. Another scope, workspace, procedure, surgeon or tab does.
    if (key != bodyKey_) {
        bodyKey_ = key;
        rebuildBody(tabId);
    }
    updating_ = false;
}

void CardScreen::refreshPicker(const store::StoreState &s)
{
    // The caller must have made sure that there is a current procedure, as it is read below
    // without a check.
    const auto proc = store::selectCurrentProcedure(s);
    const store::Rec<store::FillIndex> fill = fillIndex_(s);
    QStringList ids;
    QStringList labels;
    const QString active = s.activeSurgeonId.value_or(QString());
    store::Rec<db::Surgeon> activeSurgeon;
    for (const auto &sg : *s.surgeons) {
        if (sg->id == active)
            activeSurgeon = sg;
        // A surgeon without any specialty is offered for each procedure. For a procedure of
        // specialty A, surgeons with none, with A and with B give a list of the first two.
        const bool eligible = sg->subspecialty_ids.isEmpty() || sg->subspecialty_ids.contains(proc->subspecialty_id);
        if (!eligible)
            continue;
        ids << sg->id;
        labels << sg->name;
    }
    // The active surgeon is listed last even when not eligible, since otherwise the picker could
    // not show whose card is open.
    if (activeSurgeon && !ids.contains(active)) {
        ids << activeSurgeon->id;
        labels << activeSurgeon->name;
    }
    // The star marks surgeons who have a card for this procedure. It is part of the label only;
    // the id stays in the item data, so chooseSurgeon() is not affected by it.
    for (int i = 0; i < ids.size(); ++i)
        if (store::surgeonHasCard(*fill, proc->id, ids[i]))
            labels[i] += QStringLiteral(" *");
    // The items are replaced only when an id or a label differs. Refreshes come with many
    // unrelated store changes, and refilling the box each time would disturb a user who is
    // choosing from it.
    if (ids != pickerIds_ || labels != pickerLabels_) {
        pickerIds_ = ids;
        pickerLabels_ = labels;
        const QSignalBlocker block(picker_);
        picker_->clear();
        for (int i = 0; i < ids.size(); ++i)
            picker_->addItem(labels[i], ids[i]);
    }
    const QSignalBlocker block(picker_);
    // Set on each refresh, even with unchanged items, so the picker returns to the open card after
    // a choice that failed. Without an active surgeon, indexOf() gives -1 and the placeholder
    // shows.
    picker_->setCurrentIndex(int(ids.indexOf(active)));
}

void CardScreen::refreshPhoto(const store::StoreState &s)
{
    const auto surgeon = store::selectActiveSurgeon(s);
    const QString path = surgeon ? surgeon->photo_path : QString();
    const QString key = (surgeon ? surgeon->id : QString()) + u'|' + path;
    // Reading and scaling the photo is skipped while the surgeon and the path stay the same. A
    // cache key of 0 means that the label holds no picture yet, so the first one is always drawn.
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
    // A hook that was not set counts as a no: without canCreateLinks the button stays hidden, and
    // without hasShareableContent it stays disabled.
    in.canCreateLinks = shareHooks_.canCreateLinks && shareHooks_.canCreateLinks(s);
    in.demoMode = demo::isDemoMode() || (shareHooks_.demoMode && shareHooks_.demoMode());
    in.personalScope = s.activeScope == QStringLiteral("personal");
    in.librarySurgeon = surgeon && shareHooks_.isLibrarySurgeon && shareHooks_.isLibrarySurgeon(surgeon->name);
    // Both halves of the loaded key must match the selection. Just after a change of surgeon or
    // procedure the state may still hold the former card's content, which must not be shared under
    // the new names.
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
    // Only the addresses are compared, so a changed record or list has to arrive as a new object
    // to be noticed. The last entry tells merely whether a procedure is selected; which one it is
    // stands in the "dotsFor" property.
    const void *inputs[7] = {s.override.get(), s.sharedContent.get(), s.steps.get(), s.instruments.get(),
                             s.implants.get(), s.media.get(), s.selectedProcId ? nullptr : this};
    const bool same = std::equal(std::begin(inputs), std::end(inputs), std::begin(dotInputs_)) && !dots_.isEmpty()
        && tabBar_->property("dotsFor").toString() == s.selectedProcId.value_or(QString())
        && dotsMode_ == theme::currentMode();
    if (same)
        return;
    std::copy(std::begin(inputs), std::end(inputs), std::begin(dotInputs_));
    tabBar_->setProperty("dotsFor", s.selectedProcId.value_or(QString()));
    // The values are matched to the fields of CardContent by position, so their order here has to
    // follow the order of that struct.
    dots_ = tabsWithContent({s.override, s.sharedContent, s.steps, s.instruments, s.implants, s.media,
                             s.selectedProcId.value_or(QString())});
    paintDots();
}

void CardScreen::paintDots()
{
    dotsMode_ = theme::currentMode();
    const QColor primary = theme::color(QStringLiteral("--text-primary"), dotsMode_);
    const QColor muted = theme::color(QStringLiteral("--text-muted"), dotsMode_);
    bool changed = false;
    for (int i = 0; i < tabBar_->count(); ++i) {
        // An id without an entry reads as false and gets the hollow dot.
        const bool filled = dots_.value(tabBar_->tabData(i).toString());
        // Only the tabs whose dot changes are touched: each change lays the bar out again.
        const QColor colour = filled ? primary : muted;
        const QIcon icon = dotIcon(filled);
        // dotIcon() returns the same icons until the theme colours change, so equal cache keys
        // mean that the tab already shows this dot. After a theme switch the colours differ and
        // the tabs are painted again.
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

void CardScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The tab colours are the theme's: a live theme switch repaints them once the new palette and
    // style sheet are both in place.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) && dotsMode_ != theme::currentMode()
        && !dotsRepaintQueued_) {
        // A theme switch sends several palette and style events; the flag lets them share one
        // repaint.
        dotsRepaintQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            dotsRepaintQueued_ = false;
            // Checked again because refreshDots() may have painted the new theme's dots before
            // this call came round.
            if (dotsMode_ != theme::currentMode())
                paintDots();
        });
    }
}

void CardScreen::centreActiveTab()
{
    const int i = tabBar_->currentIndex();
    if (i < 0)
        return;
    QScrollBar *bar = tabScroll_->horizontalScrollBar();
    // The scroll value that puts the middle of the tab in the middle of the strip: a tab centred
    // at 640 in a strip 600 wide gives 640 - 300 = 340. The clamp keeps the first and last tabs
    // from pulling the bar past its ends, so with a maximum of 250 it stops there.
    const int target = tabBar_->tabRect(i).center().x() - tabScroll_->viewport()->width() / 2;
    bar->setValue(std::clamp(target, bar->minimum(), bar->maximum()));
    // Called directly because the scroll bar emits no signal when its value stays the same.
    refreshMoreTabs();
}

void CardScreen::showOrView(bool on)
{
    // The OR view is the whole screen: no surgeon row, share button, status line or tab bar.
    surgeonRow_->setVisible(!on);
    tabRow_->setVisible(!on);
    tabRule_->setVisible(!on);
    // The rows above are set on each refresh, while the view is built or removed only when the
    // mode has changed. orView_ doubles as the record of the present mode.
    if (on == bool(orView_))
        return;
    if (on) {
        // An editor of the body commits before the body goes.
        leaveBodyEditors();
        orScroll_ = new QScrollArea(content_);
        orScroll_->setFrameShape(QFrame::NoFrame);
        orScroll_->setWidgetResizable(true);
        orView_ = new OrView(services_);
        orScroll_->setWidget(orView_);
        // The view goes in directly before the body's scroll area with the same stretch. The two
        // are never shown together, so it takes over that space. The cast holds because the
        // constructor gives content_ a QVBoxLayout.
        static_cast<QVBoxLayout *>(content_->layout())->insertWidget(content_->layout()->indexOf(bodyScroll_), orScroll_, 1);
        return;
    }
    // The scroll area owns the view, so its deletion frees both. The pointer is cleared first,
    // because refresh() reads orView_ straight after this call to decide whether the body shows.
    orView_ = nullptr;
    orScroll_->hide();
    orScroll_->deleteLater();
    orScroll_ = nullptr;
}

void CardScreen::dropBody()
{
    if (!body_)
        return;
    // Blocked before anything moves focus out of its editors.
    body_->tearDown();
    CardBody *old = body_;
    body_ = nullptr;
    // With an empty key the next refresh that wants a body finds a difference and builds one, even
    // for the same card and tab.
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
        // Deletion waits for the event loop, so a call that began in one of the old body's own
        // widgets can still return through it.
        old->deleteLater();
    }
    // The sheet every body's sections and rows share, parsed once per theme instead of once per body.
    if (!hasCardSheet(bodyHost_)) {
        bodyHost_->setStyleSheet(sectionCardStyleSheet() + stepsTabStyleSheet());
        markCardSheet(bodyHost_);
    }
    CardBody *body = nullptr;
    // Registered factories are asked first and so can replace a built-in tab. A tab that nothing
    // here knows gets a plain CardBody, which keeps the code below free of null checks.
    if (extraFactories().contains(tabId))
        body = extraFactories().value(tabId)(services_, bodyHost_);
    else if (tabId == QStringLiteral("Overview"))
        body = new OverviewTab(services_, bodyHost_);
    else if (tabId == QStringLiteral("Steps"))
        body = new StepsTab(services_, bodyHost_);
    else if (tabId == QStringLiteral("Instruments"))
        body = new CaseCartTab(services_, bodyHost_);
    else if (tabId == QStringLiteral("Implants"))
        body = new ImplantsTab(services_, bodyHost_);
    else if (tabId == QStringLiteral("Setup"))
        body = new PositioningTab(services_, bodyHost_);
    else if (isPlanTab(tabId))
        body = makePlanTab(tabId, services_, bodyHost_);
    else
        body = new CardBody(services_, bodyHost_);
    body->setObjectName(QStringLiteral("cardBody_") + tabId);
    // Looks the label up by the tab's place in the list, so the body for "Instruments" is
    // announced as "Case Cart".
    body->setAccessibleName(procedureTabs().value(int(cardTabKeys().indexOf(tabId))).label);
    body->setContentsMargins(24, 24, 24, 24);
    body_ = body;
    bodyHostLayout_->addWidget(body);
    // Shown now, so the next paint of the window has it (a layout would show it a turn later).
    if (bodyHost_->isVisible())
        body->show();
    // The scroll area outlives its bodies, so without this a new tab would open at the depth to
    // which the last one was scrolled.
    bodyScroll_->verticalScrollBar()->setValue(0);
}

void CardScreen::chooseSurgeon(int index)
{
    const QString id = picker_->itemData(index).toString();
    // Choosing the surgeon whose card is already open does nothing, and neither does an index
    // without an id.
    if (id.isEmpty() || id == services_.state().activeSurgeonId.value_or(QString()))
        return;
    try {
        // On success nothing is updated here: the new active surgeon changes the body key, and
        // refresh() then replaces the body.
        services_.card.chooseSurgeon(id);
    } catch (...) {
        // The card could not be read: the user is told, and the picker shows the card still open.
        services_.nav.setUploadNotice(QStringLiteral("That surgeon's card could not be opened: ") +
                                      bc::errorText(std::current_exception()));
        refresh();
    }
}

} // namespace bc::card
