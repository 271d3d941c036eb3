/*
 * Builds the demo's two widgets: a start page with two large buttons, and a strip with buttons for
 * starting over and signing up. Neither does the work itself: the page hands the picked mode to a
 * callback, which registerScreens ties to DemoActions, and the strip calls the functions in
 * DemoBarHooks. Errors from these calls are caught and shown in a message dialog, because an
 * exception must not travel through Qt's signal delivery. The strip follows needsDemoChoice in the
 * store, so page and strip take turns.
 */
#include "demo/ui/demoScreens.h"

#include "core/error.h"
#include "demo/demoActions.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::demo {

namespace {

constexpr int kChooserMaxWidth = 680;

// The style goes through setThemedStyle because it holds {--token} names, which plain Qt style
// sheets do not know.
QLabel *wrapped(const QString &text, const QString &style, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    widgets::setThemedStyle(l, style);
    return l;
}

// A large choice: the title over its description, the whole card one button.
QPushButton *choiceButton(const QString &title, const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(QStringLiteral("demoChoice"));
    // The button has no text of its own, only labels laid over it, so a screen reader gets title
    // and description from here.
    b->setAccessibleName(title);
    b->setAccessibleDescription(text);
    b->setCursor(Qt::PointingHandCursor);
    auto *col = new QVBoxLayout(b);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(6);
    // Both labels have a transparent background so that the button's fill, and its change on
    // hover, shows behind the text.
    auto *t = wrapped(title, QStringLiteral("color: {--text-primary}; font-size: {--text-md}; font-weight: 700; background: transparent;"), b);
    auto *d = wrapped(text, QStringLiteral("color: {--text-secondary}; font-size: {--text-sm}; background: transparent;"), b);
    for (QLabel *l : {t, d}) {
        // Without this the labels would take the mouse events, and the button would miss clicks
        // and hovering over its text.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        col->addWidget(l);
    }
    // A push button sizes itself from its own text and icon, not from a layout inside it, so
    // min-height is what reserves room for the two labels. The selectors use the object name set
    // above; the two must stay the same.
    widgets::setThemedStyle(b, QStringLiteral("QPushButton#demoChoice { text-align: left; background: {--bg-white}; border: 1px solid {--border};"
                                              " border-radius: {--radius}; min-height: 96px; }"
                                              " QPushButton#demoChoice:hover { border-color: {--accent}; background: {--bg-hover}; }"));
    return b;
}

} // namespace

DemoChooser::DemoChooser(std::function<void(const QString &)> choose, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("demoChooser"));
    setAccessibleName(QStringLiteral("How would you like to start?"));
    // A plain QWidget subclass does not paint a style sheet background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground, true);
    widgets::setThemedStyle(this, QStringLiteral("QWidget#demoChooser { background: {--bg-page}; }"));
    auto *outer = new QHBoxLayout(this);
    // The stretches 1, 4 and 1 centre the column, and the maximum width caps it. Leaving margins
    // aside, a page 900 wide gives the column 600 with 150 at each side; at 1200 its share of 800
    // is cut to 680, and each side gets 260.
    outer->addStretch(1);
    auto *card = new QWidget(this);
    card->setMaximumWidth(kChooserMaxWidth);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    outer->addWidget(card, 4);
    outer->addStretch(1);
    auto *col = new QVBoxLayout(card);
    col->setSpacing(12);
    // One part of the spare height goes above the content and two parts below it (see the last
    // stretch), so with 300 to spare the text starts 100 down, a little above the middle.
    col->addStretch(1);
    col->addWidget(wrapped(QStringLiteral("Demo"),
                           QStringLiteral("color: {--accent-text}; font-size: {--text-sm}; font-weight: 700; letter-spacing: 1px;"), card));
    col->addWidget(wrapped(QStringLiteral("How would you like to start?"),
                           QStringLiteral("color: {--text-primary}; font-size: {--text-xl}; font-weight: 700;"), card));
    col->addWidget(wrapped(QStringLiteral("No account, nothing to install. Whichever you pick, what you type stays until you close "
                                          "Bramblecrest — nothing is saved or uploaded."),
                           QStringLiteral("color: {--text-secondary}; font-size: {--text-base};"), card));
    col->addSpacing(8);
    sample_ = choiceButton(QStringLiteral("Show me a worked-up case"),
                           QStringLiteral("A knee replacement with a surgeon’s preferences, operative steps, case cart, implants and "
                                          "pearls already filled in. Fastest way to see what a finished case looks like."),
                           card);
    blank_ = choiceButton(QStringLiteral("Start empty and use my own"),
                          QStringLiteral("An empty library. Add your specialty, your surgeon and your procedure, exactly as you would "
                                         "on day one — and keep it as you go."),
                          card);
    col->addWidget(sample_);
    col->addWidget(blank_);
    col->addSpacing(8);
    col->addWidget(wrapped(QStringLiteral("Nothing here is uploaded, and none of it is a patient record."),
                           QStringLiteral("color: {--text-muted}; font-size: {--text-sm};"), card));
    col->addStretch(2);
    // Each lambda holds its own copy of choose, so the callback lives as long as the connections.
    // Nothing is caught here: choose has to deal with its own errors.
    connect(sample_, &QPushButton::clicked, this, [choose] { choose(QString::fromLatin1(kSampleMode)); });
    connect(blank_, &QPushButton::clicked, this, [choose] { choose(QString::fromLatin1(kBlankMode)); });
}

DemoBar::DemoBar(store::Store &store, DemoBarHooks hooks, QWidget *parent) : QWidget(parent), hooks_(std::move(hooks))
{
    setObjectName(QStringLiteral("demoBar"));
    setAccessibleName(QStringLiteral("Demo"));
    setAttribute(Qt::WA_StyledBackground, true);
    // The plain QLabel and QPushButton rules reach every child of the bar; the rules with an
    // object name are more specific and win for the tag and the sign-up button. Renaming either
    // object drops it back to the plain look.
    widgets::setThemedStyle(this, QStringLiteral("QWidget#demoBar { background: {--sidebar-bg}; border-bottom: 1px solid {--sidebar-divider}; }"
                                                 " QLabel { color: {--text-sidebar}; font-size: {--text-sm}; }"
                                                 " QLabel#demoTag { color: {--sidebar-text-strong}; background: {--sidebar-accent-bg};"
                                                 " border-radius: {--radius-sm}; padding: 2px 8px; font-weight: 700; }"
                                                 " QPushButton { color: {--sidebar-text-bright}; background: transparent;"
                                                 " border: 1px solid {--sidebar-line-strong}; border-radius: {--radius-sm}; padding: 3px 10px; }"
                                                 " QPushButton:hover { background: {--sidebar-hover}; }"
                                                 " QPushButton#demoSignUp { border: none; color: {--sidebar-accent}; font-weight: 600; }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(12);
    auto *tag = new QLabel(QStringLiteral("Demo"), this);
    tag->setObjectName(QStringLiteral("demoTag"));
    row->addWidget(tag);
    startOver_ = new QPushButton(QStringLiteral("Start over"), this);
    row->addWidget(startOver_);
    auto *note = new QLabel(QStringLiteral("Yours to play with — kept until you close Bramblecrest, never saved or uploaded."), this);
    // Ignored keeps the long note from setting a minimum width for the bar and so for the window.
    // The note takes whatever width the buttons leave, and is cut off when that is too little.
    note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(note, 1);
    signUp_ = new QPushButton(QStringLiteral("Create a free account →"), this);
    signUp_->setObjectName(QStringLiteral("demoSignUp"));
    signUp_->setCursor(Qt::PointingHandCursor);
    // Without a sign-up hook the button is hidden, and the row closes up over its place.
    signUp_->setVisible(bool(hooks_.openSignUp));
    row->addWidget(signUp_);
    connect(startOver_, &QPushButton::clicked, this, &DemoBar::startOver);
    connect(signUp_, &QPushButton::clicked, this, [this] {
        try {
            if (hooks_.openSignUp)
                hooks_.openSignUp();
        } catch (...) {
            store::messageDialog(errorText(std::current_exception()), QStringLiteral("Create a free account"));
        }
    });
    // Not over the chooser: the bar belongs to a demo that has started.
    store::bindSelector(this, store, [](const store::StoreState &st) { return st.needsDemoChoice; },
                        [this](bool choosing) { setVisible(!choosing); });
}

// The confirm hook stands in for the built-in dialog when it is set, so the question can be
// answered without opening one. A no ends here with nothing changed.
void DemoBar::startOver()
{
    const QString message = QStringLiteral("Delete everything you have added and start fresh? This cannot be undone.");
    const QString title = QStringLiteral("Start over");
    const bool yes = hooks_.confirm ? hooks_.confirm(message, title) : store::confirmDialog(message, title);
    if (!yes || !hooks_.restart)
        return;
    try {
        hooks_.restart();
    } catch (...) {
        store::messageDialog(errorText(std::current_exception()), title);
    }
}

// Both lambdas hold demo by reference, so it must outlive the registered gate and every chooser
// made from it. The chooser is returned without a parent; the code that asks for the gate's widget
// has to place it and own it.
void registerScreens(shell::ScreenRegistry &screens, DemoActions &demo)
{
    screens.addGate(shell::Gate::DemoChoice, [&demo](const shell::ScreenContext &) -> QWidget * {
        return new DemoChooser([&demo](const QString &choice) {
            try {
                demo.chooseDemoMode(choice);
            } catch (...) {
                store::messageDialog(errorText(std::current_exception()), QStringLiteral("Demo"));
            }
        });
    });
}

} // namespace bc::demo
