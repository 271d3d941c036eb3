// The type-to-filter select: what the closed box shows, filtering, the keys of the open list, the
// clear button, and Escape closing the list only (not the dialog around it).
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"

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
