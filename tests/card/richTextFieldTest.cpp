// The rich-text field and area as a person uses them: edit, save, refusal, cancel, keys, paste,
// the decrypt placeholder, teardown, the lock chip and the "Format Text" popover.
#include "card/richTextFragment.h"
#include "support/qtestRegistry.h"
#include "card/ui/richTextArea.h"

#include "core/theme.h"
#include "db/vaultCrypto.h"
#include "store/dialogs.h"
#include "support/grab.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTextBlock>
#include <QTest>
#include <QVBoxLayout>
#include <functional>

using bc::card::RichTextArea;
using bc::card::RichTextField;

namespace {

// A field in a window with a second control to move the focus to.
struct FieldHost {
    // The window owns the field and the button through Qt's parent rule, so neither is deleted by
    // the host. A test may still delete the field early, because a destroyed child takes itself
    // off its parent's list.
    QWidget window;
    RichTextField *field = new RichTextField(&window);
    QPushButton *elsewhere = new QPushButton(QStringLiteral("Elsewhere"), &window);
    QStringList saves;
    // Read when the handler runs, not when it is set, so a test can switch from refusal to
    // acceptance between two saves of the same field.
    bool accept = true;
    int claims = 0;
    int releases = 0;

    explicit FieldHost(const QString &value)
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        layout->addWidget(elsewhere);
        field->setValue(value);
        // The HTML is recorded before the answer is given, so a refused save counts in saves too.
        field->setOnSave([this](const QString &html) {
            saves << html;
            return accept;
        });
        // The claim is always granted here. The two counters let a test check that the lock is
        // taken and given back in pairs.
        field->setLockHooks([this] { ++claims; return true; }, [this] { ++releases; });
        window.resize(480, 320);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // A hidden button counts as absent, so a null result is how the tests prove that Edit is not
    // offered.
    QPushButton *button(const QString &text) const
    {
        for (QPushButton *b : window.findChildren<QPushButton *>())
            if (b->text() == text && b->isVisible())
                return b;
        return nullptr;
    }
    void click(const QString &text)
    {
        QPushButton *b = button(text);
        // A missing button ends the call here with its text in the report, before a null pointer
        // could be clicked.
        QVERIFY2(b, qPrintable(text));
        QTest::mouseClick(b, Qt::LeftButton);
    }
};

// A dialog service that records messages instead of showing them.
struct QuietDialogs : bc::store::DialogService {
    QStringList messages;
    // The service is registered for exactly the lifetime of this object; the destructor takes it
    // out again so that no pointer to a dead object stays behind. Declare it before the field
    // host, so that it outlives the widgets that may show a message.
    QuietDialogs() { bc::store::setDialogService(this); }
    ~QuietDialogs() override { bc::store::setDialogService(nullptr); }
    bool confirm(const QString &, const QString &) override { return false; }
    void message(const QString &m, const QString &) override { messages << m; }
    void openExternal(const QString &) override {}
};

} // namespace

// QTest runs the private slots one after another in one application. Widgets are built afresh in
// each, but the theme mode, the application's palette and style sheet and the clipboard outlive a
// slot, which is why the tests that switch to dark end by setting Light again.
class RichTextFieldTest : public QObject {
    Q_OBJECT
private slots:
    void saveWithoutAChangeMakesNoCall()
    {
        FieldHost h(QStringLiteral("<b>Supine</b>"));
        h.click(QStringLiteral("Edit"));
        QVERIFY(h.field->isEditing());
        QVERIFY(h.field->editor()->hasFocus());
        h.click(QStringLiteral("Save changes"));
        QVERIFY(!h.field->isEditing());
        // Closing an unchanged editor skips the save handler but must still give the lock back,
        // otherwise the field would stay claimed with nobody editing.
        QVERIFY(h.saves.isEmpty());
        QCOMPARE(h.claims, 1);
        QCOMPARE(h.releases, 1);
    }

    void typedTextIsSavedWithItsTab()
    {
        FieldHost h(QStringLiteral("<b>Supine</b>"));
        h.click(QStringLiteral("Edit"));
        // No caret is placed first: the result below shows that editing opens with the caret at
        // the end of the text, and that typed characters take on the bold before them.
        QTest::keyClick(h.field->editor(), Qt::Key_Tab);
        QTest::keyClicks(h.field->editor(), QStringLiteral("arms"));
        QVERIFY(h.field->editor()->hasFocus()); // Tab did not move the focus
        h.click(QStringLiteral("Save changes"));
        QCOMPARE(h.saves, QStringList{QStringLiteral("<b>Supine\tarms</b>")});
        QVERIFY(!h.field->isEditing());
        QCOMPARE(h.field->value(), QStringLiteral("<b>Supine\tarms</b>"));
        // and it reopens with the tab in place
        h.click(QStringLiteral("Edit"));
        QCOMPARE(h.field->editor()->toPlainText(), QStringLiteral("Supine\tarms"));
    }

    void refusedSaveReopensWithTheTypedText()
    {
        FieldHost h(QStringLiteral("old"));
        h.accept = false;
        h.click(QStringLiteral("Edit"));
        QTest::keyClicks(h.field->editor(), QStringLiteral(" new"));
        h.click(QStringLiteral("Save changes"));
        // The handler did run and answered false. The refusal has to reopen the editor with what
        // was typed, while value() stays at the last accepted text.
        QCOMPARE(h.saves.size(), 1);
        QVERIFY(h.field->isEditing());
        QCOMPARE(h.field->editor()->toPlainText(), QStringLiteral("old new"));
        QCOMPARE(h.claims, 2); // claimed again for the reopened editor
        QCOMPARE(h.field->value(), QStringLiteral("old"));
        // The reopened editor still compares against the first opening state: saving again tries again.
        h.accept = true;
        h.click(QStringLiteral("Save changes"));
        QCOMPARE(h.saves.size(), 2);
        QCOMPARE(h.saves.last(), QStringLiteral("old new"));
        QVERIFY(!h.field->isEditing());
    }

    void aSaveThatThrowsIsShownAndKeepsTheText()
    {
        QuietDialogs dialogs;
        FieldHost h(QStringLiteral("x"));
        // This replaces the host's handler, so h.saves plays no part. An exception is treated as a
        // refusal: its text goes into the message and the typed text stays in the editor.
        h.field->setOnSave([](const QString &) -> bool { throw std::runtime_error("disk full"); });
        h.click(QStringLiteral("Edit"));
        QTest::keyClicks(h.field->editor(), QStringLiteral("y"));
        h.click(QStringLiteral("Save changes"));
        QCOMPARE(dialogs.messages, QStringList{QStringLiteral("Not saved: disk full")});
        QCOMPARE(h.field->editor()->toPlainText(), QStringLiteral("xy"));
    }

    void cancelDiscardsAndReleases()
    {
        FieldHost h(QStringLiteral("keep"));
        h.click(QStringLiteral("Edit"));
        QTest::keyClicks(h.field->editor(), QStringLiteral(" typed"));
        h.click(QStringLiteral("Cancel"));
        QVERIFY(!h.field->isEditing());
        QVERIFY(h.saves.isEmpty());
        // Cancel gives back the one claim without calling the save handler, and the next opening
        // starts from the stored value, not from the abandoned text.
        QCOMPARE(h.releases, 1);
        h.click(QStringLiteral("Edit"));
        QCOMPARE(h.field->editor()->toPlainText(), QStringLiteral("keep"));
    }

    void leavingTheRegionSaves()
    {
        FieldHost h(QStringLiteral("a"));
        h.click(QStringLiteral("Edit"));
        QTest::keyClicks(h.field->editor(), QStringLiteral("b"));
        // Focus is moved by call, without a click, so losing the focus alone must trigger the
        // save. The check polls, which allows the save to come from a later turn of the event
        // loop.
        h.elsewhere->setFocus(Qt::MouseFocusReason);
        QTRY_COMPARE(h.saves, QStringList{QStringLiteral("ab")});
    }

    void tearingDownWhileEditingSavesNothing()
    {
        // Built on the heap so that the field can be deleted in mid-edit while its window lives
        // on. The handler writes to a list outside the host, so a late save would still be
        // noticed.
        auto *h = new FieldHost(QStringLiteral("a"));
        QStringList saves;
        h->field->setOnSave([&saves](const QString &html) { saves << html; return true; });
        h->click(QStringLiteral("Edit"));
        QTest::keyClicks(h->field->editor(), QStringLiteral("b"));
        delete h->field;
        // Gives a save that was queued during the deletion the chance to run before the list is
        // checked.
        QCoreApplication::processEvents();
        QVERIFY(saves.isEmpty());
        delete h;
    }

    void pasteInsertsPlainTextOnly()
    {
        FieldHost h{QString()};
        h.click(QStringLiteral("Edit"));
        // The clipboard takes ownership of the mime data, so it is not deleted here. It offers
        // HTML and plain text together, which leaves the choice of plain text to the editor.
        auto *mime = new QMimeData;
        mime->setHtml(QStringLiteral("<b style='color:red'>bold</b> <i>it</i>"));
        mime->setText(QStringLiteral("bold it"));
        QApplication::clipboard()->setMimeData(mime);
        h.field->editor()->paste();
        h.click(QStringLiteral("Save changes"));
        QCOMPARE(h.saves, QStringList{QStringLiteral("bold it")});
    }

    void menuSizeAndColourWriteFontMarkup()
    {
        FieldHost h(QStringLiteral("one two"));
        h.click(QStringLiteral("Edit"));
        QTextCursor c = h.field->editor()->textCursor();
        // Positions 4 to 7 cover "two" in "one two"; the anchor stays at 4 while the caret moves
        // to 7.
        c.setPosition(4);
        c.setPosition(7, QTextCursor::KeepAnchor);
        h.field->editor()->setTextCursor(c);
        QMenu *menu = h.field->formatMenu();
        // The empty text in the expected list is the separator, which is an action too and counts
        // as a position in the menu.
        QStringList top;
        for (QAction *a : menu->actions())
            top << a->text();
        QCOMPARE(top, (QStringList{"Bold", "Italic", "Underline", "Highlight", "✕ Remove highlight", "", "Font Size ›",
                                   "Font Color ›"}));
        // Looks an item up by the texts of its submenu and itself. A label that is not found fails
        // the test instead of passing without a command.
        auto trigger = [menu](const QString &sub, const QString &item) {
            for (QAction *a : menu->actions())
                if (a->text() == sub)
                    for (QAction *s : a->menu()->actions())
                        if (s->text() == item)
                            return s->trigger();
            QFAIL(qPrintable(item));
        };
        trigger(QStringLiteral("Font Size ›"), QStringLiteral("18px"));
        trigger(QStringLiteral("Font Color ›"), QStringLiteral("Red"));
        // Taken by position: index 3 is the fourth entry of the list compared above.
        menu->actions().at(3)->trigger(); // Highlight
        h.click(QStringLiteral("Save changes"));
        // The selection survives all three commands, so they all land on "two". In the markup the
        // size is outermost, the colour inside it and the highlight closest to the text.
        QCOMPARE(h.saves, QStringList{QStringLiteral("one <font style=\"font-size: 18px\"><font color=\"#dc2626\">"
                                                     "<span style=\"background-color: #fef08a\">two</span></font></font>")});
    }

    // The right-click menu has a surface of its own, the theme's, with a border, in both themes (text
    // under it never shows through), and screen readers find it and its commands by name.
    void formatMenuIsOpaqueAndNamed()
    {
        for (const bc::theme::Mode mode : {bc::theme::Mode::Light, bc::theme::Mode::Dark}) {
            // Mode, palette and style sheet are all set before the field is built, so the widgets
            // are created under the theme being tested.
            bc::theme::setCurrentMode(mode);
            qApp->setPalette(bc::theme::palette(mode));
            qApp->setStyleSheet(bc::theme::styleSheet(mode));
            FieldHost h(QStringLiteral("one two three four five six seven eight nine ten"));
            h.click(QStringLiteral("Edit"));
            QMenu *menu = h.field->formatMenu();
            // popup() returns at once, whereas exec() would wait in an event loop of its own until
            // the menu closed.
            menu->popup(h.field->mapToGlobal(QPoint(10, 10)));
            QTRY_VERIFY(menu->isVisible());
            const QImage shot = menu->grab().toImage();
            const QString suffix = mode == bc::theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
            bc::test::grabToPng(menu, QStringLiteral("format-menu-") + suffix);
            // Between the border and the first row: the panel's own fill, opaque.
            const QColor fill = shot.pixelColor(shot.width() / 2, 2);
            QCOMPARE(fill.alpha(), 255);
            QCOMPARE(fill.rgb(), bc::theme::color(QStringLiteral("--bg-white"), mode).rgb());
            // Column 0 at half height lies on the left border, away from the corners.
            QCOMPARE(shot.pixelColor(0, shot.height() / 2).rgb(), bc::theme::color(QStringLiteral("--border"), mode).rgb());

            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(menu);
            QVERIFY(iface);
            QCOMPARE(iface->role(), QAccessible::PopupMenu);
            QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Format text"));
            QStringList names;
            for (int i = 0; i < iface->childCount(); ++i)
                names << iface->child(i)->text(QAccessible::Name);
            // Checks that the names are among the children rather than comparing whole lists,
            // since the separator and the remove command are children as well.
            for (const char *name : {"Bold", "Italic", "Underline", "Highlight", "Font Size ›", "Font Color ›"})
                QVERIFY2(names.contains(QString::fromUtf8(name)), name);
            menu->close();
        }
        bc::theme::setCurrentMode(bc::theme::Mode::Light);
        qApp->setPalette(bc::theme::palette(bc::theme::Mode::Light));
        qApp->setStyleSheet(QString());
    }

    void placeholderForEmptyMarkup()
    {
        // The markup is not an empty string, but it holds only a line break in a paragraph, and
        // that has to count as no content.
        FieldHost h(QStringLiteral("<p><br></p>"));
        auto labels = h.window.findChildren<QLabel *>();
        bool shown = false;
        for (QLabel *l : labels)
            shown |= l->isVisible() && l->text() == QStringLiteral("No content yet. Click Edit to add.");
        QVERIFY(shown);
    }

    void decryptPlaceholderIsReadOnlyAndNeverSaved()
    {
        FieldHost h(bc::db::LOCKED_PLACEHOLDER);
        QVERIFY(h.field->isReadOnlyPlaceholder());
        QVERIFY(!h.button(QStringLiteral("Edit")));
        // The missing button is not the only guard: startEditing() and saveChanges() are called
        // directly and must refuse by themselves. The claim count of 0 shows that the refusal
        // comes before the lock is asked for. If the placeholder could be saved, it would
        // overwrite the value that could not be decrypted.
        h.field->startEditing();
        QVERIFY(!h.field->isEditing());
        h.field->saveChanges();
        QVERIFY(h.saves.isEmpty());
        QCOMPARE(h.claims, 0);
        bool note = false;
        for (QLabel *l : h.window.findChildren<QLabel *>())
            note |= l->isVisible() && l->text().contains(QStringLiteral("could not be decrypted"));
        QVERIFY(note);
    }

    void lockChipReplacesEdit()
    {
        FieldHost h(QStringLiteral("x"));
        h.field->setLockedBy(QStringLiteral("Dr. Reyes"));
        QVERIFY(!h.button(QStringLiteral("Edit")));
        QLabel *chip = nullptr;
        for (QLabel *l : h.window.findChildren<QLabel *>())
            if (l->isVisible() && l->text() == QStringLiteral("Dr. Reyes is editing"))
                chip = l;
        QVERIFY(chip);
        QCOMPARE(chip->toolTip(), QStringLiteral("Dr. Reyes is editing this right now — it unlocks when they finish."));
        // As with the placeholder, a direct call must be refused too, not just the button hidden.
        h.field->startEditing();
        QVERIFY(!h.field->isEditing());
        // An empty name means that nobody holds the field, which brings Edit back.
        h.field->setLockedBy(QString());
        QVERIFY(h.button(QStringLiteral("Edit")));
    }

    void areaReportsInputAndKeepsTheCaretOnEcho()
    {
        QWidget window;
        auto *area = new RichTextArea(&window);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(area);
        QStringList changes;
        QObject::connect(area, &RichTextArea::htmlChanged, area, [&](const QString &html) {
            changes << html;
            // Runs inside the report itself. If setHtml() reported its own change this would
            // recurse, and if it reloaded an equal value the caret would lose its place, which the
            // position check below would show.
            area->setHtml(html); // a parent echoing the value back
        });
        area->setHtml(QStringLiteral("<b>ab</b>"));
        QVERIFY(changes.isEmpty()); // loading is not input
        window.show();
        area->editor()->setFocus();
        QTest::keyClicks(area->editor(), QStringLiteral("cd"));
        // Reports of typing are delivered from the event loop, so it has to run before the list is
        // read; the same goes for the steps below.
        QCoreApplication::processEvents();
        QCOMPARE(changes.last(), QStringLiteral("<b>abcd</b>"));
        QCOMPARE(area->editor()->textCursor().position(), 4);
        // Each report is the whole field as a full write gives it, also after a new line and an undo.
        QTest::keyClick(area->editor(), Qt::Key_Return);
        QTest::keyClicks(area->editor(), QStringLiteral("e"));
        QCoreApplication::processEvents();
        // writeFragment() over the whole document is the yardstick: a report must equal a full
        // write, however the change came about.
        QCOMPARE(changes.last(), bc::card::writeFragment(*area->editor()->document()));
        QVERIFY(changes.last().endsWith(QStringLiteral("e</b></div>")));
        area->editor()->undo();
        QCoreApplication::processEvents();
        QCOMPARE(changes.last(), bc::card::writeFragment(*area->editor()->document()));
        // Selects from the end back to the start and removes it all. The report must then be an
        // empty string, with no leftover bold or div around nothing.
        area->editor()->moveCursor(QTextCursor::End);
        area->editor()->moveCursor(QTextCursor::Start, QTextCursor::KeepAnchor);
        area->editor()->textCursor().removeSelectedText();
        QCoreApplication::processEvents();
        QCOMPARE(changes.last(), QString());
        QCOMPARE(area->minimumHeight(), 4 * 22);
    }

    // A keystroke is reported after the region has painted it, once per keystroke, and never later
    // than anything that could act on the value: the next press anywhere, leaving the region, a new
    // value from the parent, or hiding the area. html() answers the current value meanwhile.
    void areaReportsAKeystrokeAfterItsPaintAndBeforeAnythingElse()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *area = new RichTextArea(&window);
        auto *button = new QPushButton(QStringLiteral("Other card"), &window);
        layout->addWidget(area);
        layout->addWidget(button);
        // Reports, focus changes, presses and paints all go into one list, so their order can be
        // read from their indexes.
        QStringList events;
        QObject::connect(area, &RichTextArea::htmlChanged, area, [&](const QString &html) { events << QStringLiteral("report ") + html; });
        QObject::connect(area, &RichTextArea::focusLeft, area, [&](const QString &html) { events << QStringLiteral("left ") + html; });
        QObject::connect(button, &QPushButton::pressed, button, [&] { events << QStringLiteral("pressed"); });
        struct PaintSpy : QObject {
            QStringList *events = nullptr;
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::Paint)
                    *events << QStringLiteral("paint");
                // Returning false lets the paint go on to the widget; the spy only notes it.
                return false;
            }
        };
        auto *spy = new PaintSpy;
        spy->setParent(&window);
        spy->events = &events;
        // A QTextEdit paints its text on its viewport, so a filter on the editor itself would miss
        // these paints.
        area->editor()->viewport()->installEventFilter(spy);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        area->editor()->setFocus();
        QCoreApplication::processEvents();

        const auto typed = [&](const QString &html) { return events.indexOf(QStringLiteral("report ") + html); };
        // the paint comes first, then one report
        events.clear();
        QTest::keyClick(area->editor(), Qt::Key_A);
        // Nothing has been reported yet, because the key was sent directly and the event loop has
        // not run since.
        QVERIFY(events.isEmpty());
        QCoreApplication::processEvents();
        // A report that never came would have index -1 and fail as well, since the paint's index
        // is at least 0.
        QVERIFY2(events.contains(QStringLiteral("paint")) && typed(QStringLiteral("a")) > events.indexOf(QStringLiteral("paint")),
                 qPrintable(events.join(u',')));
        QCOMPARE(events.count(QStringLiteral("report a")), 1);

        // next is the action that must force the pending report out. An empty before means that
        // the action leaves no event of its own to look for.
        struct Case {
            const char *name;
            std::function<void()> next;
            QString before; // what must come after the report
        };
        const QList<Case> cases = {
            {"a press on another control", [&] { QTest::mousePress(button, Qt::LeftButton); QTest::mouseRelease(button, Qt::LeftButton); },
             QStringLiteral("pressed")},
            {"the next key", [&] { QTest::keyClick(area->editor(), Qt::Key_X); }, QString()},
            {"leaving the region", [&] { button->setFocus(Qt::TabFocusReason); }, QStringLiteral("left ")},
            {"a value from the parent", [&] { area->setHtml(QStringLiteral("from parent")); }, QString()},
            {"hiding the area", [&] { area->hide(); }, QString()},
        };
        for (const Case &c : cases) {
            area->show();
            area->editor()->setFocus();
            QCoreApplication::processEvents();
            // The expected value is the old one with b at its end, so the caret has to stand
            // there, also after setHtml() has replaced the text in an earlier case.
            QTextCursor end = area->editor()->textCursor();
            end.movePosition(QTextCursor::End);
            area->editor()->setTextCursor(end);
            const QString before = area->html();
            events.clear();
            QTest::keyClick(area->editor(), Qt::Key_B);
            const QString expected = before + u'b';
            QCOMPARE(area->html(), expected); // the value is current before it is reported
            QVERIFY(events.isEmpty());
            c.next(); // before the event loop has run
            // Index 0 means that the report came ahead of everything else the action caused. In
            // the first case the text goes from "a" to "ab", so "report ab" must stand before
            // "pressed".
            QVERIFY2(typed(expected) == 0, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.name), events.join(u','))));
            if (!c.before.isEmpty()) {
                const auto after = std::find_if(events.begin(), events.end(), [&](const QString &e) { return e.startsWith(c.before); });
                QVERIFY2(after != events.end() && after != events.begin(), qPrintable(QLatin1String(c.name)));
            }
            QCoreApplication::processEvents();
            // Once the event loop has run, the report that was forced out must not be delivered a
            // second time.
            QCOMPARE(events.count(QStringLiteral("report ") + expected), 1);
        }
        // The fourth case left "from parent" in the area and the last one typed b before hiding
        // it, so hiding keeps the text.
        QCOMPARE(area->html(), QStringLiteral("from parentb"));
    }

    void popoverCommandsNeedASelection()
    {
        QWidget window;
        window.resize(800, 600);
        auto *area = new RichTextArea(&window);
        area->setGeometry(10, 10, 400, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        area->setHtml(QStringLiteral("one two"));
        QStringList changes;
        QObject::connect(area, &RichTextArea::htmlChanged, area, [&](const QString &html) { changes << html; });
        auto sizeButton = [](QFrame *pop, const QString &label) {
            for (QPushButton *b : pop->findChildren<QPushButton *>())
                if (b->text() == label)
                    return b;
            return static_cast<QPushButton *>(nullptr);
        };
        // collapsed caret: the size changes nothing and the popover closes
        QFrame *pop = area->openFormatPopover(QPoint(50, 50));
        QVERIFY(pop && pop->isVisible());
        QCOMPARE(pop->width(), 270);
        QTest::mouseClick(sizeButton(pop, QStringLiteral("XL")), Qt::LeftButton);
        QVERIFY(changes.isEmpty());
        // Polls, because the popover may be gone only after the event loop has run.
        QTRY_VERIFY(!area->formatPopover());
        // a selection gets the span and the caret goes after it
        QTextCursor c = area->editor()->textCursor();
        c.setPosition(0);
        c.setPosition(3, QTextCursor::KeepAnchor);
        area->editor()->setTextCursor(c);
        pop = area->openFormatPopover(QPoint(50, 50));
        QTest::mouseClick(sizeButton(pop, QStringLiteral("XL")), Qt::LeftButton);
        // Compared without running the event loop: unlike typing, a popover command has been
        // reported by the time the click returns.
        QCOMPARE(changes, QStringList{QStringLiteral("<span style=\"font-size: 21px\">one</span> two")});
        QVERIFY(!area->editor()->textCursor().hasSelection());
        QCOMPARE(area->editor()->textCursor().position(), 3);
        // a font from the list, and the first entry applies nothing
        c.setPosition(4);
        c.setPosition(7, QTextCursor::KeepAnchor);
        area->editor()->setTextCursor(c);
        pop = area->openFormatPopover(QPoint(50, 50));
        auto *fonts = pop->findChild<QComboBox *>();
        QCOMPARE(fonts->itemText(0), QStringLiteral("Select font…"));
        QCOMPARE(fonts->count(), 7);
        // The signal is emitted by hand in place of opening the list and picking an entry.
        emit fonts->activated(4); // Times New Roman
        QCOMPARE(changes.last(), QStringLiteral("<span style=\"font-size: 21px\">one</span> "
                                                "<span style=\"font-family: &quot;Times New Roman&quot;, serif\">two</span>"));
        // Escape closes the popover without a command
        pop = area->openFormatPopover(QPoint(50, 50));
        QTest::keyClick(pop, Qt::Key_Escape);
        QTRY_VERIFY(!area->formatPopover());
        // Still the two reports from the size and the font; closing with Escape added none.
        QCOMPARE(changes.size(), 2);
    }

    void darkRecolouringIsForDisplayOnly()
    {
        // Dark mode is set before the field is built, so the value is already recoloured when it
        // is first displayed.
        bc::theme::setCurrentMode(bc::theme::Mode::Dark);
        FieldHost h(QStringLiteral("<font color=\"#0f172a\">dark ink</font>"));
        QTextEdit *display = nullptr;
        for (QTextEdit *e : h.window.findChildren<QTextEdit *>())
            if (e->accessibleName() == QStringLiteral("Field content"))
                display = e;
        QVERIFY(display);
        // The colour is read from the first piece of text in the displayed document, since that is
        // where a recolouring has to show.
        const QColor shown = display->document()->firstBlock().begin().fragment().charFormat().foreground().color();
        QVERIFY2(shown != QColor(QStringLiteral("#0f172a")), qPrintable(shown.name()));
        h.click(QStringLiteral("Edit"));
        QTest::keyClicks(h.field->editor(), QStringLiteral("!"));
        h.click(QStringLiteral("Save changes"));
        // Set back before the comparison, because a failing QCOMPARE leaves the function at once
        // and later tests would run in dark mode.
        bc::theme::setCurrentMode(bc::theme::Mode::Light);
        // Editing starts from the stored markup, not from the recoloured display, so the original
        // colour is saved and the typed character joins it.
        QCOMPARE(h.saves, QStringList{QStringLiteral("<font color=\"#0f172a\">dark ink!</font>")});
    }

    void grabsLightAndDark()
    {
        // The pictures are for a person to look at; beyond the window being shown, nothing about
        // the appearance is checked here.
        for (const auto mode : {bc::theme::Mode::Light, bc::theme::Mode::Dark}) {
            bc::theme::setCurrentMode(mode);
            QWidget window;
            // Palette and style sheet go on this window alone, not on the application, so only the
            // theme mode has to be put back at the end.
            window.setPalette(bc::theme::palette(mode));
            window.setStyleSheet(bc::theme::styleSheet(mode));
            window.setAutoFillBackground(true);
            auto *layout = new QVBoxLayout(&window);
            auto *shown = new RichTextField(&window);
            shown->setValue(QStringLiteral("<b>Supine</b> with arms on boards<div><font color=\"#0f172a\">Black note</font>, "
                                           "<font color=\"#dc2626\">red warning</font>, "
                                           "<span style=\"background-color: #fef08a\">highlighted</span></div>"
                                           "<div><font style=\"font-size: 18px\">Large</font>\tafter a tab</div>"));
            auto *empty = new RichTextField(&window);
            auto *locked = new RichTextField(&window);
            locked->setValue(QStringLiteral("Someone else's text"));
            locked->setLockedBy(QStringLiteral("Dr. Reyes"));
            auto *placeholder = new RichTextField(&window);
            placeholder->setValue(bc::db::LOCKED_PLACEHOLDER);
            auto *editing = new RichTextField(&window);
            editing->setValue(QStringLiteral("Editing <i>this</i>"));
            auto *area = new RichTextArea(&window);
            area->setPlaceholderText(QStringLiteral("Notes…"));
            // The list type is spelled out because the pointers are of two classes, from which the
            // compiler could not deduce a common one.
            for (QWidget *w : std::initializer_list<QWidget *>{shown, empty, locked, placeholder, editing, area})
                layout->addWidget(w);
            window.resize(560, 720);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            editing->startEditing();
            QCoreApplication::processEvents();
            const QString name = mode == bc::theme::Mode::Dark ? QStringLiteral("card-rich-text-dark")
                                                               : QStringLiteral("card-rich-text-light");
            bc::test::grabToPng(&window, name);
            // Opened after the window's picture is taken, so that it cannot cover the fields, and
            // then saved as a picture of its own.
            QFrame *pop = area->openFormatPopover(QPoint(40, 600));
            QCoreApplication::processEvents();
            bc::test::grabToPng(pop, name + QStringLiteral("-popover"));
            pop->close();
        }
        bc::theme::setCurrentMode(bc::theme::Mode::Light);
    }
};

BC_QTEST_MAIN(RichTextFieldTest)
#include "richTextFieldTest.moc"
