// The CPT Codes panel on an open card: which codes it shows, copying, the card's own codes (add,
// replace, remove, changed elsewhere, failed save) and the CMS link; grabs in light and dark.
#include "store/cardFixture.h"
#include "store/scriptedDialogs.h"

#include "catalogue/ui/cptCodesPanel.h"
#include "core/theme.h"
#include "support/grab.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace bc;
using namespace bc::catalogue;

namespace {

// Uses the id as the name too, since these tests depend on the id: "tka" is a key of the curated
// reference and "my_own" is not. Leaving codes out means that nothing was stored with the
// procedure.
db::Procedure procedure(const QString &id, const std::optional<QString> &codes = std::nullopt)
{
    db::Procedure p;
    p.id = id;
    p.name = id;
    p.cpt_codes = codes;
    return p;
}

// Fixture for a panel on the open card. The panel saves through services->save, and customCodes()
// reads the saved card back, so the checks cover what was written as well as what is shown.
class CptPanelTest : public test::OpenCardStoreTest {
public:
    // Returns the first button with exactly this text, or null. isVisibleTo() asks whether the
    // button would show if the panel did, so it works on panels that are never shown, and it skips
    // buttons in a hidden section.
    QPushButton *button(const CptCodesPanel &panel, const QString &text)
    {
        for (QPushButton *b : panel.findChildren<QPushButton *>())
            if (b->text() == text && b->isVisibleTo(&panel))
                return b;
        return nullptr;
    }
    // Flattens the card's saved codes to "code=name" in stored order, so one comparison checks
    // code, description and position.
    QStringList customCodes() const
    {
        QStringList out;
        for (const CptEntry &e : readCustomCpt(stored().custom_cpt))
            out << e.code + u'=' + e.name;
        return out;
    }
    // Submits with Return in the description box, so adding is tested by keyboard and not through
    // addButton().
    void add(CptCodesPanel &panel, const QString &code, const QString &description)
    {
        panel.codeBox()->setText(code);
        panel.descriptionBox()->setText(description);
        QTest::keyClick(panel.descriptionBox(), Qt::Key_Return);
    }
    // Stands in for real dialogs: answers holds the replies to give, and calls records what was
    // asked, as text parts separated by "|".
    test::ScriptedDialogs dialogs;
};

} // namespace

// Runs through the three sources in order of precedence: stored codes, then curated rows for the
// id, then none.
TEST_F(CptPanelTest, CodesShownAndTheFooter)
{
    const QString known = "Source: local ortho CPT reference (manually curated, not AMA-licensed) · verify against CMS before "
                          "billing · Click code to copy";
    CptCodesPanel curated(services->store, services->nav, services->save, procedure("tka"));
    EXPECT_EQ(curated.codes().source, "curated");
    EXPECT_EQ(curated.codes().rows, cptRowsForKey("tka"));
    EXPECT_TRUE(button(curated, "27447"));
    EXPECT_EQ(curated.footer()->text(), known);

    // 27447 is the curated code for this id, and its absence shows that the stored list replaces
    // the curated rows and is not added to them. The footer is the same for both sources.
    CptCodesPanel stored(services->store, services->nav, services->save, procedure("tka", R"(["27130","12345"])"));
    EXPECT_EQ(stored.codes().source, "stored");
    EXPECT_FALSE(button(stored, "27447")) << "stored codes replace the curated rows";
    EXPECT_TRUE(button(stored, "12345"));
    EXPECT_EQ(stored.footer()->text(), known);

    CptCodesPanel none(services->store, services->nav, services->save, procedure("my_own"));
    EXPECT_EQ(none.footer()->text(), "No local match · Click code to copy");
    bool note = false;
    for (QLabel *l : none.findChildren<QLabel *>())
        note = note || l->text().startsWith("Not in the local ortho CPT reference.");
    EXPECT_TRUE(note);

    // Fixed until the procedure id changes.
    none.setProcedure(procedure("my_own", R"(["27447"])"));
    // The same id with new codes changes nothing, so the panel keeps the source it worked out
    // first; a different id makes it work the source out again.
    EXPECT_EQ(none.codes().source, "none");
    none.setProcedure(procedure("tha"));
    EXPECT_EQ(none.codes().source, "curated");
}

TEST_F(CptPanelTest, CopyShowsACheckFor1800ms)
{
    CptCodesPanel panel(services->store, services->nav, services->save, procedure("tka"));
    // The pointer is kept because the button's text changes to a tick after the click, and
    // button() finds buttons by their text.
    QPushButton *code = button(panel, "27447");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->toolTip(), "Click to copy");
    QTest::mouseClick(code, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "27447");
    EXPECT_EQ(code->text(), "✓");
    // The fixture's clock is moved by hand, which tests both sides of the limit without waiting:
    // at 1799 ms the tick is still there, and 1 ms later the code is back.
    clock.advance(1799);
    EXPECT_EQ(code->text(), "✓");
    clock.advance(1);
    EXPECT_EQ(code->text(), "27447");
}

TEST_F(CptPanelTest, AddingTrimsReplacesAndMovesToTheEnd)
{
    CptCodesPanel panel(services->store, services->nav, services->save, procedure("tka"));
    EXPECT_FALSE(panel.customSection()->isVisibleTo(&panel)) << "hidden while the card has none";
    panel.codeBox()->setText("   ");
    // Blanks alone do not count as a code.
    EXPECT_FALSE(panel.addButton()->isEnabled());
    EXPECT_EQ(panel.codeBox()->maxLength(), 6);
    EXPECT_EQ(panel.codeBox()->placeholderText(), "12345");

    // With its blanks this is 7 characters, and QLineEdit cuts text to its maximum length of 6.
    // What remains, " 20610", still has to be trimmed before it is saved.
    add(panel, " 20610 ", "  ");
    add(panel, "29999", "Scope");
    add(panel, "20610", " Knee injection ");
    // 20610 was added first and 29999 second. Adding 20610 again removes the old entry and appends
    // the new one, so it ends up last with the new description.
    EXPECT_EQ(customCodes(), (QStringList{"29999=Scope", "20610=Knee injection"}));
    EXPECT_TRUE(panel.codeBox()->text().isEmpty());
    EXPECT_TRUE(panel.descriptionBox()->text().isEmpty());
    EXPECT_TRUE(panel.customSection()->isVisibleTo(&panel));
    EXPECT_TRUE(button(panel, "20610"));

    // A failed write keeps what was typed.
    failing.insert("upsertOverride", "disk full");
    add(panel, "27599", "Unlisted");
    // The boxes are emptied after a successful save, as checked above, and otherwise keep their
    // text so that the user can try again.
    EXPECT_EQ(panel.codeBox()->text(), "27599");
    EXPECT_EQ(panel.descriptionBox()->text(), "Unlisted");
    failing.clear();
    EXPECT_EQ(customCodes(), (QStringList{"29999=Scope", "20610=Knee injection"}));
}

TEST_F(CptPanelTest, RemovingAsksAndRefusesAnEntryChangedElsewhere)
{
    // Saved before the panel is built, so the panel draws both entries from the start.
    ASSERT_TRUE(save().saveOverrideField("custom_cpt", QJsonArray{QJsonObject{{"code", "29999"}, {"name", "Scope"}},
                                                                    QJsonObject{{"code", "20610"}, {"name", "Injection"}}}));
    CptCodesPanel panel(services->store, services->nav, services->save, procedure("tka"));
    // Both entries have a "×"; button() returns the first, which belongs to 29999, as the question
    // below confirms.
    QPushButton *remove = button(panel, "×");
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->toolTip(), "Remove");

    dialogs.answers = {false};
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(dialogs.calls.value(0), "confirm|Confirm|Remove custom CPT code \"29999\"?");
    EXPECT_EQ(customCodes().size(), 2);

    // The entry changed on another device after the panel drew it.
    panel.removeCustom({"20610", "Injection (old)"});
    EXPECT_EQ(customCodes().size(), 2);
    // This time the answer is yes, so the refusal comes from comparing with the saved entry. Its
    // name is "Injection" and not "Injection (old)", and the removal is dropped with a notice
    // instead of deleting an edit made elsewhere.
    dialogs.answers = {true};
    panel.removeCustom({"20610", "Injection (old)"});
    ASSERT_TRUE(state().uploadNotice);
    EXPECT_EQ(state().uploadNotice->message, kItemChangedNotSaved);
    EXPECT_EQ(customCodes().size(), 2);

    dialogs.answers = {true};
    panel.removeCustom({"29999", "Scope"});
    // Code and name both match the saved entry, so this one goes and the other stays.
    EXPECT_EQ(customCodes(), QStringList{"20610=Injection"});
}

TEST_F(CptPanelTest, CmsOpensTheFeeScheduleSearch)
{
    CptCodesPanel panel(services->store, services->nav, services->save, procedure("tka"));
    QPushButton *cms = button(panel, "CMS ↗");
    ASSERT_TRUE(cms);
    EXPECT_EQ(cms->toolTip(), "Open CMS Physician Fee Schedule");
    QTest::mouseClick(cms, Qt::LeftButton);
    // Opening the link goes through the scripted dialogs, so it is recorded here and no browser
    // starts.
    EXPECT_EQ(dialogs.calls, QStringList{"open|https://www.cms.gov/medicare/physician-fee-schedule/search"});
}

TEST_F(CptPanelTest, GrabLightAndDark)
{
    ASSERT_TRUE(save().saveOverrideField("custom_cpt", QJsonArray{QJsonObject{{"code", "20610"}, {"name", "Knee injection"}}}));
    for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
        theme::setCurrentMode(mode);
        QWidget page;
        // The page around the panel gets the palette, a filled background and the style sheet too,
        // so the margins in the grab follow the same theme.
        page.setPalette(theme::palette(mode));
        page.setAutoFillBackground(true);
        page.setStyleSheet(theme::styleSheet(mode));
        auto *panel = new CptCodesPanel(services->store, services->nav, services->save, procedure("tka"), &page);
        // Leaves a margin of 16 on all sides: 16 + 560 + 16 = 592 wide and 16 + 400 + 16 = 432
        // high, the page size set below.
        panel->setGeometry(16, 16, 560, 400);
        page.resize(592, 432);
        page.show();
        QApplication::processEvents();
        test::grabToPng(&page, mode == theme::Mode::Light ? "catalogue_cpt_panel_light" : "catalogue_cpt_panel_dark");
    }
    // The current mode is shared by the whole process, so it is set back to light for the tests
    // that follow.
    theme::setCurrentMode(theme::Mode::Light);
}
