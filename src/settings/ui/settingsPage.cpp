/*
 * Builds a page of framed sections with a row of jump buttons above them, and holds the small
 * label and button makers whose object names and "look" properties the page's style sheet matches.
 * The constructor lays out both rows and then feeds ready-made contents to addSection, which
 * records each frame and button under one id. The id order kept there drives the lists of shown
 * sections and jump labels, while jumpTo animates the scroll bar to a frame. A store selector
 * shows or hides the shared links section afterwards, and show and hide events are passed on as
 * signals.
 */
#include "settings/ui/settingsPage.h"

#include "settings/ui/pageSections.h"
#include "settings/ui/settingsSections.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"
#include "workspaces/shareStatus.h"
#include "widgets/literalText.h"

#include <QEasingCurve>
#include <algorithm>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

// Caps both the jump row and the section column; the two need the same limit and side margins to
// stay aligned.
constexpr int kColumnMaxWidth = 880;
constexpr int kScrollMs = 350;
// The column's top margin: a jump puts the section where the first one sits at the top.
constexpr int kColumnTop = 20;

// The {--name} parts are theme colours and not Qt style syntax, so this text has to go through
// widgets::setThemedStyle. Order matters between rules of equal weight: the [current="true"] rule
// stands after the look rules so that its colours win over theirs.
const char *kPageStyle =
    "QWidget#settingsColumn { background: {--bg-page}; }"
    "QScrollArea#settingsScroll { background: {--bg-page}; border: none; }"
    "QWidget#settingsJumpRow { background: {--bg-page}; border-bottom: 1px solid {--border}; }"
    "QFrame[settingsSection=\"true\"] { background: {--bg-white}; border: 1px solid {--border}; border-radius: 10px; }"
    "QLabel#settingsSectionTitle { color: {--text-primary}; font-size: 16px; font-weight: 700; background: transparent; }"
    "QLabel#settingsSectionText { color: {--text-secondary}; font-size: 13px; background: transparent; }"
    "QLabel { color: {--text-primary}; background: transparent; }"
    "QLabel[tone=\"muted\"] { color: {--text-muted}; font-size: 12px; }"
    "QLabel[tone=\"success\"] { color: {--success-text}; }"
    "QLabel[tone=\"danger\"] { color: {--danger-text}; }"
    "QLabel[tone=\"warn\"] { color: {--warn-text}; }"
    "QPushButton { padding: 7px 14px; border-radius: 8px; font-size: 13px; font-weight: 600;"
    " background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border}; }"
    "QPushButton:hover { background: {--bg-hover}; }"
    "QPushButton:disabled { color: {--text-muted}; }"
    "QPushButton[look=\"primary\"] { background: {--accent}; border-color: {--accent}; color: {--text-inverse}; }"
    "QPushButton[look=\"primary\"]:hover { background: {--accent-hover}; }"
    "QPushButton[look=\"primary\"]:disabled { background: {--bg-hover}; border-color: {--border}; color: {--text-muted}; }"
    "QPushButton[look=\"danger\"] { background: {--danger-bg}; color: {--danger-text}; border-color: {--danger-border}; }"
    "QPushButton[look=\"link\"] { background: transparent; border: none; color: {--accent-text}; padding: 4px 2px; }"
    "QPushButton[look=\"link\"]:hover { text-decoration: underline; }"
    "QPushButton[look=\"jump\"] { padding: 5px 12px; border-radius: 14px; font-weight: 500; font-size: 12.5px; }"
    "QPushButton[look=\"jump\"]:hover { border-color: {--accent-border}; color: {--accent-text}; }"
    "QPushButton[current=\"true\"] { background: {--accent-light}; border-color: {--accent}; color: {--accent-text}; }"
    "QLineEdit { background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border}; border-radius: 6px;"
    " padding: 6px 8px; font-family: monospace; }"
    "QLineEdit:focus { border-color: {--accent}; }";

// A section's frame takes the content's whole height: the page scrolls, not the section.
class SectionFrame : public QFrame {
public:
    // The class has no Q_OBJECT, so style sheets see it as a plain QFrame; the settingsSection
    // property is what sets it apart from other frames inside the sections.
    explicit SectionFrame(const QString &id)
    {
        setObjectName(QStringLiteral("settings-") + id);
        setProperty("settingsSection", true);
        setAttribute(Qt::WA_StyledBackground, true);
        setFrameShape(QFrame::NoFrame);
    }
};

} // namespace

QLabel *sectionTitle(const QString &text)
{
    // The title's leading blank stood before an icon; without one it would only shift the title.
    auto *l = new QLabel(text.trimmed());
    l->setObjectName(QStringLiteral("settingsSectionTitle"));
    l->setAccessibleName(text.trimmed());
    return l;
}

QLabel *sectionText(const QString &text)
{
    auto *l = new QLabel(text);
    l->setObjectName(QStringLiteral("settingsSectionText"));
    l->setWordWrap(true);
    return l;
}

// Qt does not re-evaluate property selectors when a dynamic property changes, so the style is
// taken off and put on again. An unchanged value returns early and spares that work.
void setLookProperty(QWidget *widget, const char *name, const QVariant &value)
{
    if (widget->property(name) == value)
        return;
    widget->setProperty(name, value);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

QString buttonText(const QString &text)
{
    return widgets::literalText(text);
}

// The look is set with plain setProperty because the new button has not been shown yet; a later
// change needs setLookProperty. The accessible name keeps the raw text, which jumpLabels reads
// back.
QPushButton *pageButton(const QString &text, const QString &look)
{
    auto *b = new QPushButton(buttonText(text));
    b->setProperty("look", look);
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(text);
    return b;
}

SettingsPage::SettingsPage(const shell::ScreenContext &context, SettingsGroups groups, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsPage"));
    setAccessibleName(QStringLiteral("Settings"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    jumpRow_ = new QWidget;
    jumpRow_->setObjectName(QStringLiteral("settingsJumpRow"));
    jumpRow_->setAttribute(Qt::WA_StyledBackground, true);
    jumpRow_->setAccessibleName(QStringLiteral("Settings sections"));
    // The buttons line up with the column of sections below them.
    auto *jumpCentre = new QHBoxLayout(jumpRow_);
    jumpCentre->setContentsMargins(28, 12, 28, 12);
    auto *jumpColumn = new QWidget;
    jumpColumn->setMaximumWidth(kColumnMaxWidth);
    jumps_row_ = new QHBoxLayout(jumpColumn);
    jumps_row_->setContentsMargins(0, 0, 0, 0);
    jumps_row_->setSpacing(6);
    // This stretch stays the last item of the row and keeps the buttons to the left; addSection
    // inserts in front of it.
    jumps_row_->addStretch(1);
    jumpCentre->addStretch(1);
    // The factor 100 against 1 gives the column nearly all the width until its maximum is reached,
    // and the side stretches share the rest. In a 1256 px row, the margins leave 1200, the column
    // takes 880 and each side gets 160.
    jumpCentre->addWidget(jumpColumn, 100);
    jumpCentre->addStretch(1);
    outer->addWidget(jumpRow_);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("settingsScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // Lets the holder follow the viewport's width, so the column can narrow and its texts can
    // wrap.
    scroll_->setWidgetResizable(true);
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("settingsColumn"));
    auto *centre = new QHBoxLayout(holder);
    centre->setContentsMargins(28, kColumnTop, 28, 40);
    auto *columnWidget = new QWidget;
    columnWidget->setMaximumWidth(kColumnMaxWidth);
    column_ = new QVBoxLayout(columnWidget);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(18);
    centre->addStretch(1);
    centre->addWidget(columnWidget, 100);
    centre->addStretch(1);
    scroll_->setWidget(holder);
    outer->addWidget(scroll_, 1);

    // The call order here is the order of the sections and of their jump buttons. Sections that
    // receive the page get it half built: the rows and scroll area exist, but later sections do
    // not.
    addSection(QStringLiteral("appearance"), QStringLiteral("Appearance"), createAppearanceSection(groups));
    addSection(QStringLiteral("backup"), QStringLiteral("Backup"), createBackupSection(groups));
    addSection(QStringLiteral("sync"), QStringLiteral("Cloud Sync"), createCloudSyncSection(groups, this));
    addSection(QStringLiteral("shared"), QStringLiteral("Shared links"), createSharedLinksSection(groups, this));
    addSection(QStringLiteral("media"), QStringLiteral("Media"), createMediaLibrarySection(context));
    addSection(QStringLiteral("keys"), QStringLiteral("API Keys"), createApiKeysSection(groups));
    addSection(QStringLiteral("help"), QStringLiteral("Help"), createHelpSection(context));
    addSection(QStringLiteral("about"), QStringLiteral("About"), createAboutSection(context));
    // Must follow the last addSection, which appends to the column; it takes up spare height so
    // that the frames are not stretched.
    column_->addStretch(1);

    widgets::setThemedStyle(this, QString::fromLatin1(kPageStyle));

    // "Shared links" is there only for an account that can share or has shared.
    store::bindSelector(this, groups.store,
                        [](const store::StoreState &s) {
                            // Either condition is enough: an account that may no longer create
                            // links but still counts as a sharer keeps the section.
                            const workspaces::ShareStatus st = workspaces::shareStatusOf(s);
                            return st.canCreate || st.sharer;
                        },
                        [this](bool shown) { setSectionShown(QStringLiteral("shared"), shown); });
}

SettingsPage::~SettingsPage() = default;

// Null content adds neither frame, button nor id. Each id in order_ therefore has an entry in both
// hashes, which shownSections and jumpLabels rely on when they dereference without a check.
void SettingsPage::addSection(const QString &id, const QString &label, QWidget *content)
{
    if (!content)
        return;
    auto *frame = new SectionFrame(id);
    frame->setAccessibleName(label);
    auto *l = new QVBoxLayout(frame);
    l->setContentsMargins(22, 18, 22, 20);
    l->addWidget(content);
    column_->addWidget(frame);
    frames_.insert(id, frame);
    order_ << id;

    auto *jump = pageButton(label, QStringLiteral("jump"));
    jump->setObjectName(QStringLiteral("settingsJump-") + id);
    // Inserts before the closing stretch: the first button finds a count of 1 and goes to index 0,
    // the second finds 2 and goes to index 1.
    jumps_row_->insertWidget(jumps_row_->count() - 1, jump);
    jumps_.insert(id, jump);
    connect(jump, &QPushButton::clicked, this, [this, id] { jumpTo(id); });
}

// Frame and button change together so that no button leads to a hidden section. An id that was
// never added finds null in both hashes and does nothing.
void SettingsPage::setSectionShown(const QString &id, bool shown)
{
    if (QFrame *f = frames_.value(id))
        f->setVisible(shown);
    if (QPushButton *b = jumps_.value(id))
        b->setVisible(shown);
}

// Tests isHidden and not isVisible, since isVisible is false for every section while the page
// itself is hidden.
QStringList SettingsPage::shownSections() const
{
    QStringList out;
    for (const QString &id : order_)
        if (!frames_.value(id)->isHidden())
            out << id;
    return out;
}

QStringList SettingsPage::jumpLabels() const
{
    QStringList out;
    for (const QString &id : order_)
        if (!jumps_.value(id)->isHidden())
            out << jumps_.value(id)->accessibleName();
    return out;
}

void SettingsPage::jumpTo(const QString &id)
{
    QFrame *frame = frames_.value(id);
    if (!frame || frame->isHidden())
        return;
    QScrollBar *bar = scroll_->verticalScrollBar();
    // The position is taken in the scrolled widget's coordinates, so it does not depend on the
    // current scroll. A frame at y 620 gives 600; if the bar ends at 540, the target is 540 and
    // the section stops lower in the view.
    const int target = std::clamp(frame->mapTo(scroll_->widget(), QPoint(0, 0)).y() - kColumnTop, bar->minimum(), bar->maximum());
    // Two running animations would both write the bar's value. The pointer is a QPointer because a
    // finished animation deletes itself, which leaves null here.
    if (scrolling_)
        scrolling_->stop();
    auto *anim = new QPropertyAnimation(bar, "value", this);
    anim->setDuration(kScrollMs);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    // Starting from the current value lets a jump made during another one carry on from where the
    // view is.
    anim->setStartValue(bar->value());
    anim->setEndValue(target);
    scrolling_ = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// Can run many times in the page's life, so whatever listens to pageShown must cope with repeats.
void SettingsPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    emit pageShown();
}

void SettingsPage::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    emit pageHidden();
}

} // namespace bc::settings
