/*
 * Builds the slide-over assistant panel and keeps its widgets in step with the store. The
 * constructor builds the widget tree once, then binds selectors: one opens and closes the panel
 * through follow, the other, left out in the demo, hands messages, loading state, conversation
 * number, key presence and procedure name to refresh. Typed text and suggestion buttons end in
 * sendText, which passes the text to the assistant actions and draws nothing; a turn appears when
 * the changed store state reaches refresh. Two vectors of rows and bubbles mirror the messages and
 * must grow and empty together. An event filter on the input and the viewport adds Enter to send,
 * rewrapping on resize and the end of automatic scrolling.
 */
#include "evidence/ui/assistantPanel.h"

#include "core/error.h"
#include "core/theme.h"
#include "evidence/assistantActions.h"
#include "store/aiPanelState.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/slice.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <cmath>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::evidence {

namespace {

// Upper bound in pixels; resizeEvent takes less when the window is narrow.
constexpr int kPanelWidth = 460;

// Each entry becomes a button in the intro box, and its label is sent word for word as the
// question.
const QStringList kSuggestions{
    QStringLiteral("What are the key steps?"),
    QStringLiteral("What are the main pitfalls?"),
    QStringLiteral("What implants are typically used?"),
    QStringLiteral("What are the post-op protocols?"),
};

// Rules match by object name, so renaming a widget below without its selector here drops its
// styling with no error. The braces hold theme colour names, the same kind that theme::color takes
// in the hand-painted widgets.
const char *kPanelStyle =
    "#assistantPanelBody { background: {--bg-white}; border-left: 1px solid {--border}; }"
    "#assistantPanelBody QLabel { color: {--text-primary}; }"
    "#assistantPanelHeader, #assistantChatHeader { border-bottom: 1px solid {--border-light}; }"
    "#assistantInputRow { border-top: 1px solid {--border-light}; }"
    "QLabel#assistantPanelTitle { font-size: 15px; font-weight: 700; }"
    "QLabel#assistantMark { background: {--accent}; color: {--text-inverse}; border-radius: 13px; font-size: 13px;"
    " font-weight: 700; }"
    "QLabel#assistantChatTitle { font-size: 13.5px; font-weight: 700; }"
    "QLabel#assistantConnected { color: {--success-text}; font-size: 11.5px; font-weight: 600; }"
    "QLabel#assistantConnectTitle, QLabel#assistantDemoTitle { font-size: 16px; font-weight: 700; }"
    "QLabel#assistantConnectText, QLabel#assistantDemoText, QLabel#assistantIntroHint { color: {--text-secondary};"
    " font-size: 13px; }"
    "QLabel#assistantIntro { font-size: 15px; font-weight: 700; }"
    "QLabel#assistantSpeaker { color: {--text-muted}; font-size: 11px; font-weight: 700; }"
    "QWidget#assistantTyping { background: {--bg-page}; border: 1px solid {--border-light}; border-radius: 12px; }"
    "QScrollArea#assistantMessages, QWidget#assistantMessageList { background: {--bg-white}; border: none; }"
    "QPlainTextEdit#assistantInput { background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border};"
    " border-radius: 8px; padding: 4px 6px; font-size: 13px; }"
    "QPlainTextEdit#assistantInput:focus { border-color: {--accent}; }"
    "QPlainTextEdit#assistantInput:disabled { background: {--bg-page}; color: {--text-muted}; }"
    "QPushButton#assistantClose { border: none; border-radius: 15px; background: transparent; color: {--text-muted};"
    " font-size: 15px; padding: 0; min-width: 0; }"
    "QPushButton#assistantClose:hover { background: {--bg-hover}; color: {--text-primary}; }"
    "QPushButton#assistantClear { border: 1px solid {--border}; background: transparent; color: {--text-secondary};"
    " border-radius: 6px; padding: 3px 10px; font-size: 12px; }"
    "QPushButton#assistantClear:hover { background: {--bg-hover}; color: {--text-primary}; }"
    "QPushButton#assistantSend, QPushButton#assistantGoToSettings { background: {--accent}; color: {--text-inverse};"
    " border: none; border-radius: 8px; padding: 8px 14px; font-size: 13px; font-weight: 600; }"
    "QPushButton#assistantSend:hover, QPushButton#assistantGoToSettings:hover { background: {--accent-hover}; }"
    "QPushButton#assistantSend:disabled { background: {--border}; color: {--text-muted}; }"
    "QPushButton#assistantSuggestion { border: 1px solid {--accent-border}; background: {--accent-light};"
    " color: {--accent-text}; border-radius: 14px; padding: 6px 12px; font-size: 12.5px; text-align: left; }"
    "QPushButton#assistantSuggestion:hover { background: {--accent}; color: {--text-inverse}; }"
    "QPushButton#assistantSignUp { border: none; background: transparent; color: {--accent}; font-size: 13px;"
    " font-weight: 600; padding: 0; text-align: left; }"
    "QPushButton#assistantSignUp:hover { text-decoration: underline; }";

// The name becomes the object name that the style sheet selects on.
QLabel *label(const QString &text, const char *name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    // QLabel otherwise guesses the format, and a text that looks like markup, such as a procedure
    // name in the intro title, would be rendered as rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
}

QPushButton *button(const QString &text, const char *name, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    // A default only: the close and clear buttons replace it with a fuller name, since a symbol or
    // a single word says too little to a screen reader.
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Three dots that light up in turn while the assistant is answering.
class TypingDots : public QWidget {
public:
    explicit TypingDots(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("assistantTyping"));
        // A QWidget subclass needs this for the style sheet's background, border and rounded
        // corners to be drawn behind the dots.
        setAttribute(Qt::WA_StyledBackground);
        setAccessibleName(QStringLiteral("Claude is answering"));
        setFixedSize(64, 34);
        timer_.setInterval(320);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            // Runs 0, 1, 2, 0; at 320 ms a step, a full round takes 960 ms.
            phase_ = (phase_ + 1) % 3;
            update();
        });
    }

protected:
    // The timer runs only while the widget is visible, so refresh merely shows or hides it and a
    // closed panel causes no repaints.
    void showEvent(QShowEvent *) override { timer_.start(); }
    void hideEvent(QHideEvent *) override { timer_.stop(); }
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Looked up on each paint instead of being stored, so a repaint after a theme change uses
        // the new colours.
        const theme::Mode mode = theme::currentMode();
        for (int i = 0; i < 3; ++i) {
            QColor c = theme::color(QStringLiteral("--text-muted"), mode);
            c.setAlphaF(i == phase_ ? 1.0 : 0.35);
            p.setBrush(c);
            // The lit dot sits 2 px higher than the others. In the fixed 64 px width the centres
            // fall at 18, 32 and 46, which leaves 18 px on both sides.
            const double y = height() / 2.0 - (i == phase_ ? 2 : 0);
            p.drawEllipse(QPointF(18 + i * 14, y), 3.5, 3.5);
        }
    }

private:
    QTimer timer_;
    int phase_ = 0;
};

} // namespace

// One turn's text in its bubble, drawn by itself: it is laid out once for the width it may take (again
// only when that changes), so a long conversation costs nothing when a turn is added. Plain text, its
// line breaks kept; long words wrap anywhere.
class AssistantBubble : public QWidget {
public:
    AssistantBubble(const QString &text, bool user, QWidget *parent) : QWidget(parent), text_(text), user_(user)
    {
        setObjectName(user ? QStringLiteral("assistantUserBubble") : QStringLiteral("assistantReplyBubble"));
        setAccessibleName(user ? QStringLiteral("You") : QStringLiteral("Claude"));
        setAccessibleDescription(text);
        QFont f = font();
        f.setPixelSize(13);
        setFont(f);
        QString laid = text;
        // QTextLayout lays out a single paragraph and does not break at a newline character; the
        // line separator forces the break. The original string stays in text_.
        laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
        layout_.setText(laid);
        layout_.setFont(f);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout_.setTextOption(option);
        // The size comes from fit alone, so the surrounding layouts must not stretch or squeeze
        // the bubble.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    const QString &text() const { return text_; }

    // Lays the text out for at most maxWidth (bubble included) and takes the size it needs.
    void fit(int maxWidth)
    {
        // Skips the costly layout when the limit is unchanged. The initial -1 can't equal a limit
        // from bubbleLimit, which is at least 120, so the first call does the work.
        if (maxWidth == fittedFor_)
            return;
        fittedFor_ = maxWidth;
        // The floor of 40 keeps the line width usable if the limit is smaller than the padding. A
        // limit of 363 gives 363 - 24 = 339 for the text.
        const qreal inner = std::max(40, maxWidth - 2 * kPadX);
        layout_.beginLayout();
        qreal y = 0;
        qreal widest = 0;
        // createLine returns an invalid line once the text is used up, which ends the loop. Each
        // line needs its width before its height and natural width can be read, and y collects the
        // heights so that the lines stack.
        for (;;) {
            QTextLine line = layout_.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(inner);
            line.setPosition(QPointF(0, y));
            y += line.height();
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout_.endLayout();
        // Shrinks the bubble to its longest line, so short turns stay small. The extra pixel
        // allows for rounding: a widest line of 100.2 gives 101 + 24 + 1 = 126.
        setFixedSize(int(std::ceil(widest)) + 2 * kPadX + 1, int(std::ceil(y)) + 2 * kPadY);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const theme::Mode mode = theme::currentMode();
        // Inset by half a pixel so that the 1 px border lies wholly inside the widget and on whole
        // pixels.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (user_) {
            p.setPen(Qt::NoPen);
            p.setBrush(theme::color(QStringLiteral("--accent"), mode));
        } else {
            p.setPen(QPen(theme::color(QStringLiteral("--border-light"), mode), 1));
            p.setBrush(theme::color(QStringLiteral("--bg-page"), mode));
        }
        p.drawRoundedRect(box, 12, 12);
        p.setPen(theme::color(user_ ? QStringLiteral("--text-inverse") : QStringLiteral("--text-primary"), mode));
        layout_.draw(&p, QPointF(kPadX, kPadY));
    }

private:
    static constexpr int kPadX = 12;
    static constexpr int kPadY = 8;
    QString text_;
    bool user_;
    QTextLayout layout_;
    // The limit of the last layout, not the resulting width; -1 until the first fit.
    int fittedFor_ = -1;
};

// Holds the widgets and the last state applied to them. In the demo, build stops after the note,
// so pages, talk, scroll, input, send and the other chat pointers stay null; code that can run
// there has to test them first.
class AssistantPanel::Private {
public:
    Private(AssistantPanel *q, AssistantGroups groups, AssistantPanelHooks hooks)
        : q(q), g(groups), hooks(std::move(hooks)) {}

    AssistantPanel *q;
    AssistantGroups g;
    AssistantPanelHooks hooks;

    // Child of the panel and parent, directly or through layouts, of what is seen on it. The
    // destructor deletes it explicitly.
    QFrame *body = nullptr;
    QStackedWidget *pages = nullptr;
    QWidget *connectPage = nullptr;
    QWidget *talk = nullptr;
    QLabel *connected = nullptr;
    QPushButton *clear = nullptr;
    QScrollArea *scroll = nullptr;
    QWidget *list = nullptr;
    QVBoxLayout *rows = nullptr;
    QWidget *intro = nullptr;
    QLabel *introTitle = nullptr;
    QWidget *typing = nullptr;
    QPlainTextEdit *input = nullptr;
    QPushButton *send = nullptr;

    // The turns shown, as rows of the list (a conversation only grows until it is emptied).
    std::vector<QWidget *> shown;
    // Entry i belongs to the turn in shown[i]. The turn widget owns its bubble, so these pointers
    // die with the rows and both vectors have to be cleared together.
    std::vector<AssistantBubble *> bubbles;
    // The conversation the rows belong to; a different number from the store makes refresh drop
    // them all.
    quint64 shownConversation = 0;
    // The state last applied by follow, which compares against it to ignore repeats.
    bool open = false;
    // The store's loading flag as of the last refresh. It blocks sending, and the next refresh
    // compares with it to notice that an answer has started or ended.
    bool loading = false;
    // Keeps the list at its end while its height settles after a change, until the user scrolls.
    bool followEnd = false;

    void build();
    QWidget *buildDemoNote();
    QWidget *buildConnect();
    QWidget *buildTalk();
    void follow(bool show);
    void refresh(const store::List<store::AiMessage> &messages, bool loading, quint64 conversation, bool hasKey,
                 const QString &procedure);
    QWidget *addTurn(const store::AiMessage &m);
    int bubbleLimit() const;
    void fitBubble(AssistantBubble *b, int max);
    void fitBubbles();
    void scrollToEnd();
    void refreshSend();
    void submit();
    void sendText(const QString &text);
};

// Called once, from the constructor, before the selectors are bound. The header is common to both
// modes; everything after the demo branch exists only for the chat.
void AssistantPanel::Private::build()
{
    body = new QFrame(q);
    body->setObjectName(QStringLiteral("assistantPanelBody"));
    body->setAccessibleName(QStringLiteral("Research & AI"));
    body->setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(body, QString::fromLatin1(kPanelStyle));
    auto *outer = new QVBoxLayout(body);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *header = new QWidget(body);
    header->setObjectName(QStringLiteral("assistantPanelHeader"));
    // Lets a plain QWidget draw the border that the style sheet gives it.
    header->setAttribute(Qt::WA_StyledBackground);
    auto *head = new QHBoxLayout(header);
    head->setContentsMargins(18, 12, 12, 12);
    head->addWidget(label(QStringLiteral("Research & AI"), "assistantPanelTitle", header), 1);
    auto *close = button(QStringLiteral("✕"), "assistantClose", header);
    close->setAccessibleName(QStringLiteral("Close Research & AI"));
    close->setToolTip(QStringLiteral("Close"));
    close->setFixedSize(30, 30);
    // Only asks the store to close. The panel hides when the changed flag comes back through
    // follow, so the flag and the visible state can't drift apart.
    QObject::connect(close, &QPushButton::clicked, q, [this] { g.nav.closeAIPanel(); });
    head->addWidget(close);
    outer->addWidget(header);

    // The note takes the place of the chat, and returning here is what leaves the chat pointers
    // null.
    if (hooks.demo) {
        outer->addWidget(buildDemoNote(), 1);
        return;
    }

    auto *chatHeader = new QWidget(body);
    chatHeader->setObjectName(QStringLiteral("assistantChatHeader"));
    chatHeader->setAttribute(Qt::WA_StyledBackground);
    auto *ch = new QHBoxLayout(chatHeader);
    ch->setContentsMargins(18, 10, 14, 10);
    ch->setSpacing(10);
    auto *mark = label(QStringLiteral("✦"), "assistantMark", chatHeader);
    mark->setFixedSize(26, 26);
    mark->setAlignment(Qt::AlignCenter);
    mark->setAccessibleName(QStringLiteral("Claude AI"));
    ch->addWidget(mark);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(label(QStringLiteral("Claude AI"), "assistantChatTitle", chatHeader));
    connected = label(QStringLiteral("● Connected"), "assistantConnected", chatHeader);
    titles->addWidget(connected);
    ch->addLayout(titles, 1);
    clear = button(QStringLiteral("Clear"), "assistantClear", chatHeader);
    clear->setAccessibleName(QStringLiteral("Clear conversation"));
    QObject::connect(clear, &QPushButton::clicked, q, [this] { g.nav.clearAIMessages(); });
    ch->addWidget(clear);
    outer->addWidget(chatHeader);

    pages = new QStackedWidget(body);
    // Both pages are created without a parent; adding them to the stack gives it ownership.
    connectPage = buildConnect();
    talk = buildTalk();
    pages->addWidget(connectPage);
    pages->addWidget(talk);
    outer->addWidget(pages, 1);
}

QWidget *AssistantPanel::Private::buildDemoNote()
{
    auto *note = new QWidget(body);
    note->setObjectName(QStringLiteral("assistantDemoNote"));
    auto *col = new QVBoxLayout(note);
    col->setContentsMargins(28, 32, 28, 32);
    col->setSpacing(10);
    col->addWidget(label(QStringLiteral("The AI assistant needs an account."), "assistantDemoTitle", note));
    auto *text = label(QStringLiteral("It answers against your own library and runs on your own API key, so it is switched off in the "
                                      "demo. Everything else here works."),
                       "assistantDemoText", note);
    text->setWordWrap(true);
    col->addWidget(text);
    auto *signUp = button(QStringLiteral("Create a free account →"), "assistantSignUp", note);
    // Without a hook the link is hidden, since calling an empty std::function throws.
    signUp->setVisible(bool(hooks.openSignUp));
    QObject::connect(signUp, &QPushButton::clicked, q, [this] {
        // An exception must not escape into Qt's event loop, so a failing hook ends in a message
        // dialog.
        try {
            hooks.openSignUp();
        } catch (...) {
            store::messageDialog(errorText(std::current_exception()), QStringLiteral("Create a free account"));
        }
    });
    col->addWidget(signUp, 0, Qt::AlignLeft);
    col->addStretch(1);
    return note;
}

// The page refresh selects while the store holds no API key. Its button switches to the settings
// view and closes the panel, which would otherwise cover it.
QWidget *AssistantPanel::Private::buildConnect()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("assistantConnect"));
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(32, 24, 32, 24);
    col->setSpacing(10);
    col->addStretch(1);
    auto *title = label(QStringLiteral("Connect Claude AI"), "assistantConnectTitle", page);
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    auto *text = label(QStringLiteral("Add your Anthropic API key in Settings to enable the AI assistant for procedure questions."),
                       "assistantConnectText", page);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    col->addWidget(text);
    auto *go = button(QStringLiteral("Go to Settings →"), "assistantGoToSettings", page);
    QObject::connect(go, &QPushButton::clicked, q, [this] {
        g.nav.setActiveNav(QStringLiteral("settings"));
        g.nav.closeAIPanel();
    });
    col->addSpacing(6);
    col->addWidget(go, 0, Qt::AlignHCenter);
    col->addStretch(2);
    return page;
}

QWidget *AssistantPanel::Private::buildTalk()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("assistantTalk"));
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    scroll = new QScrollArea(page);
    scroll->setObjectName(QStringLiteral("assistantMessages"));
    scroll->setAccessibleName(QStringLiteral("Conversation"));
    // The list takes the viewport's width, so bubbles are sized from that width and no horizontal
    // scrolling is needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    list = new QWidget;
    list->setObjectName(QStringLiteral("assistantMessageList"));
    rows = new QVBoxLayout(list);
    rows->setContentsMargins(16, 16, 16, 16);
    rows->setSpacing(12);

    intro = new QWidget(list);
    intro->setObjectName(QStringLiteral("assistantIntroBox"));
    auto *introCol = new QVBoxLayout(intro);
    introCol->setContentsMargins(8, 24, 8, 8);
    introCol->setSpacing(8);
    introTitle = label(QString(), "assistantIntro", intro);
    introTitle->setWordWrap(true);
    introTitle->setAlignment(Qt::AlignCenter);
    introCol->addWidget(introTitle);
    auto *hint = label(QStringLiteral("Try one of these:"), "assistantIntroHint", intro);
    hint->setAlignment(Qt::AlignCenter);
    introCol->addWidget(hint);
    introCol->addSpacing(4);
    for (const QString &s : kSuggestions) {
        auto *b = button(s, "assistantSuggestion", intro);
        QObject::connect(b, &QPushButton::clicked, q, [this, s] { sendText(s); });
        introCol->addWidget(b, 0, Qt::AlignHCenter);
    }
    rows->addWidget(intro);

    typing = new TypingDots(list);
    typing->hide();
    rows->addWidget(typing, 0, Qt::AlignLeft);
    // The typing dots and this stretch must stay the last two items, because addTurn inserts at
    // count() - 2. With two turns shown the layout has intro, two turns, dots and stretch, 5
    // items, so the next turn goes in at index 3, just ahead of the dots.
    rows->addStretch(1);
    scroll->setWidget(list);
    col->addWidget(scroll, 1);

    QScrollBar *bar = scroll->verticalScrollBar();
    // A new row changes the scroll range only when the layout is next worked out, after
    // scrollToEnd has returned. Following the range here brings the view to the real end.
    QObject::connect(bar, &QScrollBar::rangeChanged, q, [this, bar](int, int max) {
        if (followEnd)
            bar->setValue(max);
    });
    // Emitted for the user's scroll bar actions but not for setValue, so the panel's own scrolling
    // does not end the following.
    QObject::connect(bar, &QScrollBar::actionTriggered, q, [this](int) { followEnd = false; });
    // The panel's eventFilter needs the viewport's resize events to rewrap bubbles and its wheel
    // events to stop following the end.
    scroll->viewport()->installEventFilter(q);

    auto *inputRow = new QWidget(page);
    inputRow->setObjectName(QStringLiteral("assistantInputRow"));
    inputRow->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(inputRow);
    row->setContentsMargins(14, 12, 14, 14);
    row->setSpacing(8);
    input = new QPlainTextEdit(inputRow);
    input->setObjectName(QStringLiteral("assistantInput"));
    input->setAccessibleName(QStringLiteral("Ask about this procedure"));
    input->setPlaceholderText(QStringLiteral("Ask about this procedure… (Enter to send)"));
    // Tab moves on to the next control instead of typing a tab character, which keeps the panel
    // usable from the keyboard.
    input->setTabChangesFocus(true);
    // Two rows of text.
    const int line = input->fontMetrics().lineSpacing();
    // The 12 px cover the style sheet's vertical padding and border, 10 px together, with a little
    // to spare. With a line spacing of 17 and a document margin of 4 this is 34 + 8 + 12 = 54.
    input->setFixedHeight(2 * line + 2 * int(input->document()->documentMargin()) + 12);
    input->installEventFilter(q);
    row->addWidget(input, 1);
    send = button(QStringLiteral("Send"), "assistantSend", inputRow);
    QObject::connect(send, &QPushButton::clicked, q, [this] { submit(); });
    QObject::connect(input, &QPlainTextEdit::textChanged, q, [this] { refreshSend(); });
    row->addWidget(send, 0, Qt::AlignBottom);
    col->addWidget(inputRow);
    return page;
}

// Applies the store's open flag; a call that changes nothing returns at once, so it can't steal
// the focus or move the scroll position.
void AssistantPanel::Private::follow(bool show)
{
    if (show == open)
        return;
    open = show;
    q->setVisible(show);
    if (!show)
        return;
    // Puts the panel above its sibling widgets, which may have been raised since it was last open.
    q->raise();
    // The focus goes to the input only if it can be typed in: the chat page is showing and no
    // answer is pending. In the demo the null tests fail and the focus stays put.
    if (input && pages && pages->currentWidget() == talk && input->isEnabled())
        input->setFocus(Qt::OtherFocusReason);
    scrollToEnd();
}

// Brings the chat in line with one snapshot of the store. It runs whether or not the panel is
// open, so the rows are up to date when it opens.
void AssistantPanel::Private::refresh(const store::List<store::AiMessage> &messages, bool nowLoading,
                                      quint64 conversation, bool hasKey, const QString &procedure)
{
    if (!pages)
        return;
    connected->setVisible(hasKey);
    // An empty conversation has nothing to clear.
    clear->setVisible(!messages->empty());
    pages->setCurrentWidget(hasKey ? talk : connectPage);
    introTitle->setText(QStringLiteral("Ask anything about ") + (procedure.isEmpty() ? QStringLiteral("orthopedics") : procedure));

    // Turns are only ever added to a conversation; anything else starts the list afresh.
    if (conversation != shownConversation || messages->size() < shown.size()) {
        // Deleting a turn also takes it out of the layout and destroys its bubble.
        for (QWidget *w : shown)
            delete w;
        shown.clear();
        bubbles.clear();
        shownConversation = conversation;
    }
    // Taken after the reset, so a new conversation that already has turns counts as added, while
    // one just emptied does not.
    const bool added = messages->size() > shown.size();
    // Creates only the missing rows: with 4 shown and 6 messages, it adds those at index 4 and 5.
    // Existing rows are not compared with their messages, so a text changed under the same
    // conversation number would not be redrawn.
    for (size_t i = shown.size(); i < messages->size(); ++i) {
        shown.push_back(addTurn(*(*messages)[i]));
        // addTurn has just pushed this bubble, so back() is the new one. It has no proper size
        // until it is fitted.
        fitBubble(bubbles.back(), bubbleLimit());
    }
    intro->setVisible(messages->empty());

    // Must be compared before the stored flag is overwritten on the next line.
    const bool loadingChanged = nowLoading != loading;
    loading = nowLoading;
    typing->setVisible(loading);
    // Read before the input is enabled or disabled, because disabling a focused widget takes its
    // focus away.
    const bool hadFocus = input->hasFocus();
    input->setEnabled(!loading);
    refreshSend();
    // Once an answer has ended, the input gets the keyboard back if it had it or if no enabled
    // widget holds it. Someone who has moved on to another control is not interrupted.
    if (loadingChanged && !loading && open && q->isVisible() && (hadFocus || !QApplication::focusWidget() ||
                                                                   !QApplication::focusWidget()->isEnabled()))
        input->setFocus(Qt::OtherFocusReason);
    // A change of key or procedure name alone leaves the reader's scroll position as it is.
    if (added || loadingChanged)
        scrollToEnd();
}

// Builds one row and pushes its bubble, while the caller pushes the returned turn; both are needed
// to keep the two vectors in step. Any role other than "user" is drawn as a reply.
QWidget *AssistantPanel::Private::addTurn(const store::AiMessage &m)
{
    const bool user = m.role == QLatin1String("user");
    auto *turn = new QWidget(list);
    turn->setObjectName(user ? QStringLiteral("assistantUserTurn") : QStringLiteral("assistantReplyTurn"));
    auto *row = new QHBoxLayout(turn);
    row->setContentsMargins(0, 0, 0, 0);
    auto *bubble = new AssistantBubble(m.content, user, turn);
    bubbles.push_back(bubble);
    if (user) {
        // The stretch in front pushes the user's bubble to the right; a reply has its stretch
        // behind it and stays on the left.
        row->addStretch(1);
        row->addWidget(bubble);
    } else {
        auto *col = new QVBoxLayout;
        col->setSpacing(4);
        col->addWidget(label(QStringLiteral("Claude"), "assistantSpeaker", turn));
        col->addWidget(bubble);
        row->addLayout(col);
        row->addStretch(1);
    }
    // Before the typing dots and the closing stretch.
    rows->insertWidget(rows->count() - 2, turn);
    return turn;
}

// 85 % of the width left between the list's 16 px side margins, but at least 120. A viewport of
// 460 gives 428 * 0.85 = 363.8, cut to 363; one of 100 would give 57 and is lifted to 120.
int AssistantPanel::Private::bubbleLimit() const { return std::max(120, int((scroll->viewport()->width() - 32) * 0.85)); }

void AssistantPanel::Private::fitBubble(AssistantBubble *b, int max) { b->fit(max); }

// Called when the viewport's width changes. Bubbles whose limit comes out the same return early
// from fit.
void AssistantPanel::Private::fitBubbles()
{
    const int max = bubbleLimit();
    for (AssistantBubble *b : bubbles)
        fitBubble(b, max);
}

void AssistantPanel::Private::scrollToEnd()
{
    if (!scroll)
        return;
    // Set first, so that if the range grows later the rangeChanged handler finishes the move;
    // setValue below reaches only the end known now.
    followEnd = true;
    QScrollBar *bar = scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Keeps the button in step with the two conditions submit checks. It has to run after every change
// of either: textChanged covers the text and refresh the loading flag.
void AssistantPanel::Private::refreshSend()
{
    send->setEnabled(!loading && !input->toPlainText().trimmed().isEmpty());
}

// Enter reaches this through the event filter without passing the button, so the blank and loading
// checks are repeated here.
void AssistantPanel::Private::submit()
{
    const QString text = input->toPlainText().trimmed();
    if (text.isEmpty() || loading)
        return;
    // The text is already copied. Clearing fires textChanged, which disables the send button
    // again.
    input->clear();
    sendText(text);
}

// The shared end of submit and the suggestion buttons. It leaves the input alone, so a half-typed
// question survives a click on a suggestion.
void AssistantPanel::Private::sendText(const QString &text)
{
    g.assistant.sendAIMessage(text);
}

AssistantPanel::AssistantPanel(AssistantGroups groups, AssistantPanelHooks hooks, QWidget *parent)
    : QWidget(parent), d_(std::make_unique<Private>(this, groups, std::move(hooks)))
{
    setObjectName(QStringLiteral("assistantPanel"));
    // The panel's own surface is only the backdrop, which paintEvent fills itself.
    setAttribute(Qt::WA_StyledBackground, false);
    // The selector callbacks below use these widgets, so they must exist before anything is bound.
    d_->build();
    // Matches the initial open = false; follow would otherwise take the first "closed" as no
    // change and leave the panel visible.
    hide();
    store::bindSelector(this, d_->g.store,
                        [](const store::StoreState &s) { return store::sliceOf<store::AiPanelState>(s)->aiPanelOpen; },
                        [this](bool show) { d_->follow(show); });
    // refresh has no chat widgets to update in the demo, so only the open flag is followed there.
    if (d_->hooks.demo)
        return;
    store::bindSelector(
        this, d_->g.store,
        [](const store::StoreState &s) {
            // One tuple, so refresh gets values from the same state. The key is reduced to whether
            // there is one, and without a current procedure the name is empty, which the intro
            // title turns into "orthopedics".
            const auto ai = store::sliceOf<store::AiPanelState>(s);
            const auto proc = store::selectCurrentProcedure(s);
            return std::tuple(ai->aiMessages, ai->aiLoading, ai->aiConversation, !assistantApiKey(s).isEmpty(),
                              proc ? proc->name : QString());
        },
        [this](const auto &sel) {
            d_->refresh(std::get<0>(sel), std::get<1>(sel), std::get<2>(sel), std::get<3>(sel), std::get<4>(sel));
        });
}

AssistantPanel::~AssistantPanel()
{
    // The panel's parts go while what their signals and filters reach is still here.
    if (d_->input)
        d_->input->removeEventFilter(this);
    if (d_->scroll)
        d_->scroll->viewport()->removeEventFilter(this);
    // Members are destroyed before the QWidget base class deletes its children. Left to the base
    // class, the body would outlive the Private object that its signal handlers point to.
    delete d_->body;
}

QWidget *AssistantPanel::panel() const { return d_->body; }

void AssistantPanel::paintEvent(QPaintEvent *)
{
    // A light backdrop: the theme's scrim at half strength.
    QPainter p(this);
    QColor scrim = theme::color(QStringLiteral("--scrim"), theme::currentMode());
    // Scales the theme's own alpha instead of setting a fixed one: 0.4 becomes 0.2.
    scrim.setAlphaF(scrim.alphaF() * 0.5);
    p.fillRect(rect(), scrim);
}

void AssistantPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Takes at most 95 % of the width, so a strip of backdrop remains to click on. A width of 1200
    // gives 460 at x = 740; a width of 400 gives 380 at x = 20.
    const int w = std::min(kPanelWidth, int(width() * 0.95));
    d_->body->setGeometry(width() - w, 0, w, height());
}

// Presses that the body's widgets don't accept travel up to this handler too, which is why the
// position is tested against the body instead of closing on every press.
void AssistantPanel::mousePressEvent(QMouseEvent *event)
{
    // A click on the backdrop, beside the panel, closes it.
    if (!d_->body->geometry().contains(event->position().toPoint()))
        d_->g.nav.closeAIPanel();
}

// Receives the keys that the focused child leaves unhandled, so Escape can close the panel while
// the focus is inside it. Other keys go on to the base class.
void AssistantPanel::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        d_->g.nav.closeAIPanel();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool AssistantPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (d_->input && watched == d_->input && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Enter sends; Shift+Enter breaks the line.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            d_->submit();
            // Stops the event before the editor sees it. That holds for a blank input as well, so
            // Enter alone never inserts a line break.
            return true;
        }
    }
    if (d_->scroll && watched == d_->scroll->viewport() && event->type() == QEvent::Resize) {
        // Only the width affects wrapping, so a change of height alone skips the refit.
        const auto *resize = static_cast<QResizeEvent *>(event);
        if (resize->size().width() != resize->oldSize().width())
            d_->fitBubbles();
    }
    // The wheel is the user's own scrolling: from here new heights no longer pull the view to the
    // end, until scrollToEnd is called again.
    if (d_->scroll && watched == d_->scroll->viewport() && event->type() == QEvent::Wheel)
        d_->followEnd = false;
    // Resize and wheel events are only observed and still reach the viewport.
    return QWidget::eventFilter(watched, event);
}

} // namespace bc::evidence
