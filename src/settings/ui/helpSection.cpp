/*
 * Builds the Help part of the settings as one widget: a heading, a button for the guided tour, a
 * button for the web guide, and an accordion with one row for each entry of HELP_TOPICS(). A row
 * only knows how to show or hide its own body. The rule that at most one topic is open lives in
 * createHelpSection, whose click handlers close every row through a shared list before opening the
 * pressed one. The tour button asks the screen registry for the dialog first and opens it directly
 * only if the registry does not.
 */
#include "settings/ui/settingsSections.h"

#include "core/config.h"
#include "core/theme.h"
#include "settings/guidedTour.h"
#include "settings/ui/guidedTourDialog.h"
#include "shell/ui/screenRegistry.h"
#include "store/dialogs.h"
#include "widgets/dialogShell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

// Looks the token up in the theme mode of the moment, so the string it returns is a plain value
// that does not follow a later change of mode.
QString helpTok(const char *name) { return theme::token(QString::fromLatin1(name), theme::currentMode()); }

// One row of the accordion: the topic's icon, title and arrow; its body shows under it while open.
class HelpTopicRow final : public QFrame {
public:
    // Builds the row closed: the body is hidden here and the arrow points down, the same state
    // setOpen(false) gives.
    HelpTopicRow(const HelpTopic &topic, QWidget *parent) : QFrame(parent)
    {
        setObjectName(QStringLiteral("helpTopic"));
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        header_ = new QPushButton(this);
        header_->setObjectName(QStringLiteral("helpTopicHeader"));
        header_->setCheckable(true);
        header_->setAccessibleName(topic.title);
        header_->setCursor(Qt::PointingHandCursor);
        // A push button takes its size from its own text and icon, not from a layout set on it.
        // This button has neither, so the minimum height is what makes room for the labels laid
        // over it.
        header_->setMinimumHeight(42);
        auto *row = new QHBoxLayout(header_);
        row->setContentsMargins(14, 8, 14, 8);
        row->setSpacing(10);
        auto *icon = new QLabel(topic.icon, header_);
        icon->setObjectName(QStringLiteral("helpTopicIcon"));
        // The icon, title and arrow lie on top of the button. Letting the mouse through them makes
        // a press anywhere on the header reach the button.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        icon->setFixedWidth(24);
        row->addWidget(icon);
        auto *title = new QLabel(topic.title, header_);
        title->setObjectName(QStringLiteral("helpTopicTitle"));
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(title, 1);
        arrow_ = new QLabel(QStringLiteral("▼"), header_);
        arrow_->setObjectName(QStringLiteral("helpTopicArrow"));
        arrow_->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(arrow_);
        col->addWidget(header_);
        body_ = new QLabel(topic.body, this);
        body_->setObjectName(QStringLiteral("helpTopicBody"));
        body_->setTextFormat(Qt::PlainText);
        body_->setWordWrap(true);
        body_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        body_->setAccessibleName(topic.body);
        body_->hide();
        col->addWidget(body_);
        setStyleSheet(QStringLiteral(
                          "#helpTopic { background: %1; border: 1px solid %2; border-radius: 8px; }"
                          "#helpTopicHeader { background: transparent; border: none; border-radius: 8px; text-align: left; }"
                          "#helpTopicHeader:hover { background: %3; }"
                          "#helpTopicTitle { font-size: 14px; font-weight: 600; color: %4; background: transparent; }"
                          "#helpTopicIcon { font-size: 16px; background: transparent; }"
                          "#helpTopicArrow { font-size: 10px; color: %5; background: transparent; }"
                          "#helpTopicBody { font-size: 13.5px; color: %6; padding: 2px 16px 14px 48px; background: transparent; }")
                          .arg(helpTok("--bg-white"), helpTok("--border"), helpTok("--bg-hover"), helpTok("--text-primary"), helpTok("--text-muted"),
                               helpTok("--text-secondary")));
    }
    QPushButton *header() const { return header_; }
    // Sets the checked state, the body and the arrow together, so they cannot disagree. Setting
    // the check here also overrides the toggle a checkable button makes by itself on a click.
    void setOpen(bool open)
    {
        header_->setChecked(open);
        body_->setVisible(open);
        arrow_->setText(open ? QStringLiteral("▲") : QStringLiteral("▼"));
    }
    // Asks whether the body would show if the row did, so the answer is right even while the whole
    // section is off screen. A plain isVisible() would then report an open row as closed.
    bool isOpen() const { return body_->isVisibleTo(this); }

private:
    QPushButton *header_ = nullptr;
    QLabel *arrow_ = nullptr;
    QLabel *body_ = nullptr;
};

} // namespace

// Returns a section without a parent, so the caller has to take ownership. The widgets, rows and
// connections made here belong to it and go with it.
QWidget *createHelpSection(const shell::ScreenContext &context)
{
    auto *section = new QWidget;
    section->setObjectName(QStringLiteral("helpSection"));
    section->setAccessibleName(QStringLiteral("Help"));
    auto *col = new QVBoxLayout(section);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);

    auto *title = new QLabel(QStringLiteral("📖 How to Use Bramblecrest"), section);
    title->setObjectName(QStringLiteral("settingsSectionTitle"));
    title->setAccessibleName(QStringLiteral("How to Use Bramblecrest"));
    col->addWidget(title);
    auto *text = new QLabel(QStringLiteral("A complete guide to every feature in the app. Click any topic to expand it."), section);
    text->setObjectName(QStringLiteral("settingsSectionText"));
    text->setWordWrap(true);
    col->addWidget(text);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto *tour = new QPushButton(QStringLiteral("🧭 Guided Tour"), section);
    tour->setObjectName(QStringLiteral("helpGuidedTour"));
    tour->setAccessibleName(QStringLiteral("Guided Tour"));
    tour->setStyleSheet(widgets::buttonStyle(widgets::Primary));
    tour->setCursor(Qt::PointingHandCursor);
    // Kept as a bare pointer and used at click time, so the registry has to outlive the section.
    const shell::ScreenRegistry *screens = context.screens;
    // The click handler runs long after this function has returned, so it holds a copy of the
    // context and not the reference.
    const shell::ScreenContext held = context;
    QObject::connect(tour, &QPushButton::clicked, section, [section, screens, held] {
        if (screens && screens->openDialog(QString::fromLatin1(shell::dialogIds::guidedTour), held))
            return;
        // The tour covers a top-level widget, hence window() on either choice. It is asked at
        // click time because the section has no parent yet while it is being built and would name
        // itself.
        GuidedTour::open(held.window ? held.window->window() : section->window());
    });
    buttons->addWidget(tour);
    auto *web = new QPushButton(QStringLiteral("Open on the web ↗"), section);
    web->setObjectName(QStringLiteral("helpOpenOnWeb"));
    web->setAccessibleName(QStringLiteral("Open on the web"));
    web->setToolTip(QStringLiteral("Opens the interactive walkthrough in your browser — handy for sharing with a colleague"));
    web->setStyleSheet(widgets::buttonStyle(widgets::Ghost));
    web->setCursor(Qt::PointingHandCursor);
    QObject::connect(web, &QPushButton::clicked, section, [] { store::openExternalLink(config(cfg::helpGuideUrl)); });
    buttons->addWidget(web);
    buttons->addStretch(1);
    col->addLayout(buttons);

    auto *list = new QVBoxLayout;
    list->setSpacing(6);
    // The click handlers share this list by shared_ptr. It is still being filled when the first
    // ones are connected, and each of them sees all the rows by the time it runs.
    auto rows = std::make_shared<QList<HelpTopicRow *>>();
    for (const HelpTopic &topic : HELP_TOPICS()) {
        auto *row = new HelpTopicRow(topic, section);
        rows->append(row);
        list->addWidget(row);
        QObject::connect(row->header(), &QPushButton::clicked, row, [row, rows] {
            // Read before the loop closes everything. With topic 2 open, a click on topic 5 gives
            // true, so 2 closes and 5 opens; a click on topic 2 gives false, so it closes and no
            // topic stays open.
            const bool open = !row->isOpen();
            for (HelpTopicRow *other : std::as_const(*rows))
                other->setOpen(false);
            row->setOpen(open);
        });
    }
    col->addLayout(list);
    return section;
}

} // namespace bc::settings
