// The type-to-filter select: what the closed box shows, filtering, the keys of the open list, the
// clear button, Escape closing the list only (not the dialog around it), and the select as an
// assistive tool meets it.
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace bc::widgets;

namespace {

QStringList shownLabels(const SearchableSelect &s)
{
    QStringList out;
    for (int i = 0; i < s.list()->count(); ++i)
        out << s.list()->item(i)->text();
    return out;
}

QList<SelectOption> surgeons()
{
    return {{QStringLiteral("a"), QStringLiteral("Dr Avery — Knee")},
            {QStringLiteral("b"), QStringLiteral("Dr Brook")},
            {QStringLiteral("c"), QStringLiteral("Dr Knox")}};
}

} // namespace

TEST(SearchableSelect, FiltersAndPicksWithTheKeyboard)
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    auto *select = new SearchableSelect(&window);
    select->setGeometry(20, 20, 300, 34);
    select->setPlaceholder(QStringLiteral("— Select a surgeon —"));
    select->setOptions(surgeons());
    QStringList picked;
    select->setOnChange([&](const QString &v) { picked << v; });
    EXPECT_EQ(select->shownText(), QStringLiteral("— Select a surgeon —"));

    select->setFocus();
    QTest::keyClick(select, Qt::Key_Down);
    ASSERT_TRUE(select->isOpen());
    EXPECT_EQ(select->list()->currentRow(), 0);
    QTest::keyClicks(select->searchField(), QStringLiteral("KN"));
    EXPECT_EQ(shownLabels(*select), (QStringList{QStringLiteral("Dr Avery — Knee"), QStringLiteral("Dr Knox")}));
    QTest::keyClick(select->searchField(), Qt::Key_Down);
    QTest::keyClick(select->searchField(), Qt::Key_Down); // stays on the last row
    QTest::keyClick(select->searchField(), Qt::Key_Up);
    QTest::keyClick(select->searchField(), Qt::Key_Down);
    QTest::keyClick(select->searchField(), Qt::Key_Return);
    EXPECT_FALSE(select->isOpen());
    EXPECT_EQ(picked, QStringList{QStringLiteral("c")});
    EXPECT_EQ(select->shownText(), QStringLiteral("Dr Knox"));

    // Opened again: the text is gone, the chosen entry is bold; nothing matching says so.
    QTest::keyClick(select, Qt::Key_Space);
    ASSERT_TRUE(select->isOpen());
    EXPECT_TRUE(select->searchField()->text().isEmpty());
    EXPECT_EQ(select->list()->count(), 3);
    EXPECT_TRUE(select->list()->item(2)->font().bold());
    EXPECT_FALSE(select->list()->item(0)->font().bold());
    QTest::keyClicks(select->searchField(), QStringLiteral("zzz"));
    EXPECT_EQ(select->list()->count(), 0);
    bool noMatchesShown = false;
    for (auto *label : select->findChildren<QLabel *>())
        noMatchesShown |= label->text() == QLatin1String("No matches") && label->isVisible();
    EXPECT_TRUE(noMatchesShown);
    select->close();

    // "×" clears the choice; the empty choice is offered first when there is one.
    auto *clear = select->findChild<QToolButton *>();
    ASSERT_EQ(clear->text(), QStringLiteral("×"));
    clear->click();
    EXPECT_EQ(picked.last(), QString());
    EXPECT_EQ(clear->text(), QStringLiteral("▾"));
    select->setEmptyLabel(QStringLiteral("Anyone"));
    EXPECT_EQ(select->shownText(), QStringLiteral("Anyone"));
    select->open();
    EXPECT_EQ(shownLabels(*select).first(), QStringLiteral("Anyone"));
    select->close();
    select->setEnabled(false);
    select->open();
    EXPECT_FALSE(select->isOpen());
}

TEST(SearchableSelect, EscapeClosesTheListNotTheDialog)
{
    QWidget window;
    window.resize(900, 600);
    window.show();
    int escapes = 0;
    auto *shell = new DialogShell(&window, {"pickTitle", "Pick", {}, [&] { ++escapes; }, 540});
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    auto *select = new SearchableSelect;
    select->setOptions(surgeons());
    col->addWidget(select);
    shell->setBody(body);
    QApplication::processEvents();

    select->open();
    ASSERT_TRUE(select->isOpen());
    QTest::keyClicks(select->searchField(), QStringLiteral("br"));
    QTest::keyClick(select->searchField(), Qt::Key_Escape);
    EXPECT_FALSE(select->isOpen());
    EXPECT_EQ(escapes, 0);
    EXPECT_TRUE(select->searchField()->text().isEmpty());
    EXPECT_TRUE(select->value().isEmpty());
    // With the list closed, Escape is the dialog's again.
    QTest::keyClick(select, Qt::Key_Escape);
    EXPECT_EQ(escapes, 1);
    delete shell;
}

// A screen reader finds a drop-down named by its label, opens it through its action, finds the open
// list as its child with a row per option, and picks a row (the highlighted one or another) through
// the row's own action; a click on a row picks it once.
TEST(SearchableSelect, AssistiveToolsOpenAndPick)
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    QStringList picked;
    const auto makeSelect = [&](const QString &name, int y) {
        auto *select = new SearchableSelect(&window);
        select->setGeometry(20, y, 300, 34);
        select->setAccessibleName(name);
        select->setOptions(surgeons());
        select->setOnChange([&](const QString &v) { picked << v; });
        return select;
    };
    const auto settle = [](SearchableSelect *select) {
        for (int i = 0; i < 500 && select->isOpen(); ++i)
            QTest::qWait(10);
    };
    const auto rowNamed = [](SearchableSelect *select, const QString &name) -> QAccessibleInterface * {
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(select->list());
        for (int i = 0; list && i < list->childCount(); ++i)
            if (QAccessibleInterface *row = list->child(i);
                row && row->role() == QAccessible::ListItem && row->text(QAccessible::Name) == name)
                return row;
        return nullptr;
    };

    SearchableSelect *first = makeSelect(QStringLiteral("Surgeon"), 20);
    QAccessibleInterface *box = QAccessible::queryAccessibleInterface(first);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->role(), QAccessible::ComboBox);
    EXPECT_EQ(box->text(QAccessible::Name), QStringLiteral("Surgeon"));
    ASSERT_TRUE(box->actionInterface());
    EXPECT_TRUE(box->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
    box->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    ASSERT_TRUE(first->isOpen());

    // The open list hangs under the drop-down, and its rows carry the options' labels.
    QAccessibleInterface *popup = box->child(box->childCount() - 1);
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->object(), first->searchField()->parentWidget());
    EXPECT_EQ(box->indexOfChild(popup), box->childCount() - 1);
    ASSERT_TRUE(popup->parent());
    EXPECT_EQ(popup->parent()->object(), first);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(first->list());
    ASSERT_TRUE(list);
    EXPECT_GE(popup->indexOfChild(list), 0);
    QStringList rows;
    for (int i = 0; i < list->childCount(); ++i)
        if (QAccessibleInterface *row = list->child(i); row && row->role() == QAccessible::ListItem)
            rows << row->text(QAccessible::Name);
    EXPECT_EQ(rows, shownLabels(*first));
    EXPECT_TRUE(picked.isEmpty()) << "opening and highlighting picks nothing";

    // The highlighted first row is picked by its action.
    QAccessibleInterface *avery = rowNamed(first, QStringLiteral("Dr Avery — Knee"));
    ASSERT_TRUE(avery && avery->actionInterface());
    avery->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    settle(first);
    EXPECT_FALSE(first->isOpen());
    EXPECT_EQ(picked, QStringList{QStringLiteral("a")});
    EXPECT_EQ(box->text(QAccessible::Value), QStringLiteral("Dr Avery — Knee"));

    // Another row, in a drop-down opened by "press".
    SearchableSelect *second = makeSelect(QStringLiteral("Assistant"), 80);
    QAccessibleInterface *other = QAccessible::queryAccessibleInterface(second);
    other->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(second->isOpen());
    QAccessibleInterface *knox = rowNamed(second, QStringLiteral("Dr Knox"));
    ASSERT_TRUE(knox && knox->actionInterface());
    knox->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    settle(second);
    EXPECT_FALSE(second->isOpen());
    EXPECT_EQ(picked, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_EQ(second->value(), QStringLiteral("c"));

    // A click on a row picks it, once.
    first->open();
    ASSERT_TRUE(first->isOpen());
    QListWidget *options = first->list();
    QTest::mouseClick(options->viewport(), Qt::LeftButton, {}, options->visualItemRect(options->item(1)).center());
    settle(first);
    QApplication::processEvents();
    EXPECT_FALSE(first->isOpen());
    EXPECT_EQ(picked, (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("b")}));
}
