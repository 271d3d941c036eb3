// The surgeon panel and its photo dialog: the plain-text form of the preference fields (written only
// when changed, escaped, line breaks kept), the specialty choice and its writes, the two-click
// removal, a pasted picture kept as PNG, refused picks and pictures; grabs in light and dark.
#include "store/cardFixture.h"
#include "store/scriptedDialogs.h"
#include "media/folderHost.h"

#include "catalogue/surgeonPanelActions.h"
#include "catalogue/surgeonPanelForm.h"
#include "catalogue/surgeonPanelText.h"
#include "catalogue/ui/surgeonPanel.h"
#include "catalogue/ui/surgeonPhotoDialog.h"
#include "core/theme.h"
#include "shell/ui/screenRegistry.h"
#include "support/grab.h"
#include "support/testUtil.h"
#include "text/htmlText.h"
#include "widgets/dialogShell.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace bc;
using namespace bc::catalogue;

// ---- The plain-text form of the fields --------------------------------------------------------

TEST(SurgeonPanelTextTest, TypedTextIsStoredEscapedAndReadsBackAsTyped)
{
    // One pair serves both directions: typed must be stored as given, and the stored form must
    // read back as typed.
    struct Case {
        QString typed;
        QString stored;
    };
    // The ampersand is escaped too, so a typed "&lt;" becomes "&amp;lt;" and reads back as the
    // four characters typed, not as "<". A CR LF pair counts as one line break, and so does a lone
    // CR.
    const QList<Case> cases = {
        {"a < b", "a &lt; b"},
        {"a < b\nnext line", "a &lt; b<br>next line"},
        {"x & y > z", "x &amp; y &gt; z"},
        {"<b>not bold</b>", "&lt;b&gt;not bold&lt;/b&gt;"},
        {"typed &lt; literally", "typed &amp;lt; literally"},
        {"one\r\ntwo\rthree", "one<br>two<br>three"},
        {"first\n\nsecond", "first<br><br>second"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(plainTextToRichText(c.typed), c.stored) << c.typed.toStdString();
        EXPECT_EQ(panelFieldStored("draping", c.typed), c.stored) << c.typed.toStdString();
        // What the card and the OR view show of the stored text is what was typed.
        QString shown = c.typed;
        // Line breaks read back as "\n" whatever was typed. The pair has to be replaced first: the
        // other way round, "\r\n" would become two breaks.
        shown.replace("\r\n", "\n").replace('\r', '\n');
        EXPECT_EQ(text::htmlToPlainText(c.stored), shown) << c.typed.toStdString();
        EXPECT_EQ(panelFieldText("draping", c.stored), shown) << c.typed.toStdString();
    }
    // Music is a plain column: stored and shown as typed.
    EXPECT_EQ(panelFieldStored("music", "Jazz & <Blues>"), "Jazz & <Blues>");
    EXPECT_EQ(panelFieldText("music", "Jazz &amp; Blues"), "Jazz &amp; Blues");
    // Stored rich text shows as plain text.
    EXPECT_EQ(panelFieldText("setup", "<p><b>Supine</b>&nbsp;on table</p><p>arm&amp;hand</p>"), "Supine on table\narm&hand");
}

TEST(SurgeonPanelTextTest, OnlyChangedFieldsAreWritten)
{
    // The baseline holds the fields as the panel shows them, in plain text. The comparison is made
    // in that form, and only what differs is converted to the stored form.
    const QJsonObject baseline{{"setup", "Supine\npads"}, {"draping", ""}, {"music", "Jazz"}};
    EXPECT_TRUE(changedPanelFields(baseline, baseline).isEmpty());
    QJsonObject shown = baseline;
    shown.insert("draping", "a < b\nc");
    shown.insert("general_notes", ""); // missing in the baseline: empty text, unchanged
    EXPECT_EQ(changedPanelFields(shown, baseline), (QJsonObject{{"draping", "a &lt; b<br>c"}}));
}

TEST(SurgeonPanelFormTest, PrimaryAndSecondaries)
{
    db::Surgeon s;
    s.primary_specialty_id = "knee";
    // The primary appears in the list as well, and hip twice. The form takes out the primary and
    // the repeat, which leaves hip and spine as secondaries.
    s.subspecialty_ids = {"knee", "hip", "hip", "spine"};
    SurgeonPanelSpecialties form = SurgeonPanelSpecialties::of(s);
    EXPECT_EQ(form.primary, "knee");
    EXPECT_EQ(form.secondaries, (QStringList{"hip", "spine"}));
    EXPECT_EQ(form.written(), (QStringList{"knee", "hip", "spine"}));
    // The former primary, knee, does not move into the secondaries, so spine and hip are all that
    // is written.
    form.choosePrimary("spine"); // chosen from the secondaries: it leaves them
    EXPECT_EQ(form.written(), (QStringList{"spine", "hip"}));
    form.setSecondary("spine", true); // the primary is never a secondary
    form.setSecondary("knee", true);
    EXPECT_EQ(form.written(), (QStringList{"spine", "hip", "knee"}));
    // An empty choice clears the primary. Spine left the secondaries when it was chosen and does
    // not return to them, so hip and knee remain.
    form.choosePrimary({});
    EXPECT_EQ(form.written(), (QStringList{"hip", "knee"}));
    // The hint depends on whether a specialty is chosen at all: this form has no primary, yet its
    // two secondaries are enough for the first wording.
    EXPECT_EQ(form.hint(), "Surgeon appears only for selected specialties.");
    EXPECT_EQ(SurgeonPanelSpecialties{}.hint(), "No specialties selected — surgeon appears for all procedures.");
}

// ---- The panel ----------------------------------------------------------------------------------

namespace {

// Encodes a plain picture of the given size in memory, so the tests need no image files of their
// own.
QByteArray jpegBytes(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPEG"));
    return out;
}

class SurgeonPanelTest : public test::OpenCardStoreTest {
public:
    void SetUp() override
    {
        OpenCardStoreTest::SetUp();
        host.root = appData.path();
        // The instance is a plain pointer to a member of this fixture, so TearDown() has to clear
        // it before the member is gone.
        Host::setInstance(&host);
        actions = std::make_unique<SurgeonPanelActions>(*services);
        db::createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 1});
        // The specialty above was written straight to the database; the panel takes its lists from
        // the store, which has to be refreshed to offer it.
        reloadLists();
    }
    void TearDown() override
    {
        // Deletes the panel with its window while the services and actions it was built on still
        // exist.
        window.reset();
        Host::setInstance(nullptr);
        OpenCardStoreTest::TearDown();
    }
    void reloadLists()
    {
        services->store.set([](store::StoreState &s) {
            s.subspecialties = listOf(db::getSubspecialties());
            s.surgeons = listOf(db::getSurgeons());
        });
    }
    // The panel over a window of the given size, opened on a surgeon.
    SurgeonPanel *openPanel(const QString &surgeonId, QSize size = QSize(1024, 700))
    {
        // Replaces the window of an earlier call and deletes its panel with it, so a test that
        // opens a second time must use the newly returned pointer.
        window = std::make_unique<QWidget>();
        window->resize(size);
        // Switching surgeons is only recorded in switchedTo here; no other card is opened.
        SurgeonPanelGroups groups{services->store, services->nav, services->save, services->structure, *actions,
                                  [this](const QString &id) { switchedTo << id; }};
        // The window owns the panel as its parent. The panel fills the whole window, so the area
        // around its frame is the backdrop that can be clicked.
        auto *panel = new SurgeonPanel(groups, window.get());
        panel->setGeometry(window->rect());
        window->show();
        // Keyboard focus moves only within an active window, and the fields are saved when they
        // lose the focus.
        QApplication::setActiveWindow(window.get());
        services->nav.openSurgeonPanel(surgeonId);
        QApplication::processEvents();
        return panel;
    }
    static db::Surgeon surgeonRow(const QString &id)
    {
        for (const db::Surgeon &s : db::getSurgeons())
            if (s.id == id)
                return s;
        // An unknown id gives a default row with an empty id, which is how the removal test sees
        // that a surgeon is gone.
        return {};
    }
    // Gives a field the focus and then takes it away, as leaving it does.
    void leave(SurgeonPanel *panel, const QString &key)
    {
        QWidget *f = panel->field(key);
        // The focus must really arrive before it can be lost, hence the events processed after
        // each step. The cancel button merely serves as another place for it to go.
        f->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
        panel->cancelButton()->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
    }
    QStringList picturesStored() const
    {
        // A folder that does not exist yet also gives an empty list, so "nothing stored" needs no
        // special case.
        return QDir(QDir(appData.path()).filePath("surgeon_pictures")).entryList(QDir::Files);
    }

    test::TempAppData appData;
    test::FolderHost host;
    test::ScriptedDialogs dialogs;
    std::unique_ptr<SurgeonPanelActions> actions;
    QStringList switchedTo;
    std::unique_ptr<QWidget> window;
};

} // namespace

TEST_F(SurgeonPanelTest, PrimaryChosenFromTheSecondaries)
{
    db::setSurgeonSubspecialties("dr_b", {"knee", "hip"});
    reloadLists();
    SurgeonPanel *panel = openPanel("dr_b");
    ASSERT_TRUE(panel->isVisible());
    QStringList boxes;
    // A plus marks a checked box and a minus an unchecked one, so a single comparison covers the
    // names, the order and the state.
    for (QCheckBox *b : panel->secondaryBoxes())
        boxes << b->text() + (b->isChecked() ? "+" : "-");
    EXPECT_EQ(boxes, (QStringList{"Knee+", "Hip+"}));
    EXPECT_EQ(panel->specialtyHint()->text(), "Surgeon appears only for selected specialties.");

    // Hip, checked as a secondary, becomes the primary: it leaves the boxes and is written first.
    panel->primaryBox()->setCurrentIndex(panel->primaryBox()->findData("hip"));
    QApplication::processEvents();
    const db::Surgeon row = surgeonRow("dr_b");
    EXPECT_EQ(row.primary_specialty_id, std::optional<QString>("hip"));
    EXPECT_EQ(row.subspecialty_ids, (QStringList{"hip", "knee"}));
    boxes.clear();
    for (QCheckBox *b : panel->secondaryBoxes())
        boxes << b->text() + (b->isChecked() ? "+" : "-");
    EXPECT_EQ(boxes, (QStringList{"Knee+"}));
    // The new primary and the changed list reach the sync queue as a single entry for this table.
    EXPECT_EQ(queued("surgeon_subspecialties").size(), 1);
}

TEST_F(SurgeonPanelTest, RegisteredAsTheShellsSurgeonPanel)
{
    shell::ScreenRegistry screens;
    registerSurgeonPanel(screens, *actions);
    ASSERT_TRUE(screens.hasOverlay(shell::overlayIds::surgeonPanel));
    QWidget root;
    root.resize(900, 600);
    // The registry hands out a factory, called here with the shell's context. The panel gets a Qt
    // parent below, yet stays owned by this pointer. That works because it is declared after root:
    // it is destroyed first and takes itself off root's children, so it is not deleted twice.
    std::unique_ptr<QWidget> built(screens.overlay(shell::overlayIds::surgeonPanel)(shell::ScreenContext{*services, nullptr, &root}));
    auto *panel = qobject_cast<SurgeonPanel *>(built.get());
    ASSERT_TRUE(panel);
    panel->setParent(&root);
    panel->setGeometry(root.rect());
    root.show();
    // Showing the root does not show the panel; it becomes visible when the store says that the
    // surgeon panel is open.
    EXPECT_FALSE(panel->isVisible());
    services->nav.openSurgeonPanel("dr_b");
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->switchButton()->isVisibleTo(panel)) << "no start-up to switch surgeons through";
    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(state().showSurgeonPanel);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(SurgeonPanelTest, HintFollowsTheFirstSecondary)
{
    SurgeonPanel *panel = openPanel("dr_b");
    EXPECT_EQ(panel->specialtyHint()->text(), "No specialties selected — surgeon appears for all procedures.");
    // With no primary chosen, both knee and hip are offered as secondaries. The one at index 1 is
    // hip.
    ASSERT_EQ(panel->secondaryBoxes().size(), 2);
    panel->secondaryBoxes().at(1)->setChecked(true);
    EXPECT_EQ(panel->specialtyHint()->text(), "Surgeon appears only for selected specialties.");
    // The row has changed although no save button was pressed: specialties are written as soon as
    // a box is toggled.
    EXPECT_EQ(surgeonRow("dr_b").subspecialty_ids, QStringList{"hip"});
}

TEST_F(SurgeonPanelTest, TheFirstRemoveClickDeletesNothing)
{
    SurgeonPanel *panel = openPanel("dr_b");
    // The first click only arms the button, which then asks for confirmation. The row and the open
    // panel must be untouched until the second.
    QTest::mouseClick(panel->removeButton(), Qt::LeftButton);
    EXPECT_EQ(panel->removeButton()->accessibleName(), "Confirm Delete");
    EXPECT_TRUE(panel->removeButton()->text().endsWith("Confirm Delete"));
    EXPECT_EQ(surgeonRow("dr_b").id, "dr_b");
    EXPECT_TRUE(state().showSurgeonPanel);

    QTest::mouseClick(panel->removeButton(), Qt::LeftButton);
    // The second click deletes the row and closes the panel through the store.
    EXPECT_TRUE(surgeonRow("dr_b").id.isEmpty());
    EXPECT_FALSE(state().showSurgeonPanel);
    EXPECT_FALSE(panel->isVisible());

    // Opened again on another surgeon, the removal is not armed.
    openPanel("dr_a");
    EXPECT_EQ(state().editingSurgeonId, std::optional<QString>("dr_a"));
}

TEST_F(SurgeonPanelTest, FieldsAreWrittenOnlyWhenChangedAndEscaped)
{
    // The bold text is the point of this value: the panel shows it as plain text, so writing the
    // field back unchanged would lose the formatting for good.
    const QString formatted = "<b>Supine</b>, arm board<br>pads";
    ASSERT_TRUE(save().saveOverrideField("setup", formatted));
    ASSERT_TRUE(save().saveOverrideField("music", "Jazz"));
    SurgeonPanel *panel = openPanel("dr_a");
    EXPECT_EQ(panel->fieldText("setup"), "Supine, arm board\npads");
    EXPECT_EQ(panel->fieldText("music"), "Jazz");

    // Left unchanged: the formatted field stays as it was stored.
    leave(panel, "setup");
    EXPECT_EQ(stored().setup, formatted);
    // The save button is a second way to write and must skip the unchanged field just as leaving
    // it does.
    QTest::mouseClick(panel->saveButton(), Qt::LeftButton);
    EXPECT_EQ(stored().setup, formatted);

    // Typed text with a "<" and a line break: escaped, the break kept.
    panel->setFieldText("draping", "a < b\nsecond line");
    leave(panel, "draping");
    EXPECT_EQ(stored().draping, "a &lt; b<br>second line");
    EXPECT_EQ(text::htmlToPlainText(stored().draping), "a < b\nsecond line");
    // dr_a is the surgeon of the open card, so the new text must reach the card's state as well as
    // the database.
    EXPECT_EQ(state().override->draping, "a &lt; b<br>second line");
    EXPECT_EQ(panel->saveButton()->text(), "✓ Saved");
    EXPECT_EQ(stored().setup, formatted);

    // "Save Preferences" writes the changed ones in one go.
    panel->setFieldText("music", "Silence & <calm>");
    panel->setFieldText("general_notes", "x > y");
    QTest::mouseClick(panel->saveButton(), Qt::LeftButton);
    EXPECT_EQ(stored().music, "Silence & <calm>");
    EXPECT_EQ(stored().general_notes, "x &gt; y");
    EXPECT_EQ(stored().setup, formatted);
}

TEST_F(SurgeonPanelTest, ARefusedSaveSaysSoAndKeepsTheText)
{
    // Preferences belong to a procedure and surgeon pair. With no procedure selected there is no
    // card to write to, so the save is refused.
    services->store.set([](store::StoreState &s) { s.selectedProcId.reset(); });
    SurgeonPanel *panel = openPanel("dr_b");
    panel->setFieldText("setup", "typed");
    leave(panel, "setup");
    EXPECT_TRUE(panel->notSavedLabel()->isVisible());
    EXPECT_EQ(panel->notSavedLabel()->text(), "Not saved: this card isn't ready. Try again in a moment.");
    // The typed text has to survive the refusal, or trying again would have nothing to save.
    EXPECT_EQ(panel->fieldText("setup"), "typed");
}

TEST_F(SurgeonPanelTest, SwitchRenameAndClose)
{
    SurgeonPanel *panel = openPanel("dr_a");
    EXPECT_FALSE(panel->switchButton()->isVisibleTo(panel)) << "dr_a is the open card's surgeon";
    // Opening again built a new window, so the earlier panel no longer exists and the pointer is
    // taken anew.
    panel = openPanel("dr_b");
    ASSERT_TRUE(panel->switchButton()->isVisibleTo(panel));
    QTest::mouseClick(panel->switchButton(), Qt::LeftButton);
    // The panel only passes the id to the callback and closes; changing the card is up to whoever
    // supplied the callback.
    EXPECT_EQ(switchedTo, QStringList{"dr_b"});
    EXPECT_FALSE(state().showSurgeonPanel);

    // Reopened through the store, so the same panel object is used again and the pointer stays
    // valid.
    services->nav.openSurgeonPanel("dr_b");
    QTest::mouseClick(panel->nameLabel(), Qt::LeftButton);
    ASSERT_TRUE(panel->renameBox()->isVisible());
    panel->renameBox()->setText("   ");
    QTest::keyClick(panel->renameBox(), Qt::Key_Return);
    EXPECT_EQ(surgeonRow("dr_b").name, "B") << "a blank name changes nothing";
    QTest::mouseClick(panel->nameLabel(), Qt::LeftButton);
    // The surrounding spaces are trimmed before the name is stored, so the row and the label both
    // read "Dr Brown".
    panel->renameBox()->setText("  Dr Brown ");
    QTest::keyClick(panel->renameBox(), Qt::Key_Return);
    EXPECT_EQ(surgeonRow("dr_b").name, "Dr Brown");
    EXPECT_EQ(panel->nameLabel()->text(), "Dr Brown");

    // Escape in a field closes it; a click on the backdrop too.
    QTest::keyClick(panel->field("music"), Qt::Key_Escape);
    EXPECT_FALSE(state().showSurgeonPanel);
    services->nav.openSurgeonPanel("dr_b");
    // The point lies near the window's corner, on the panel itself but outside its frame.
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_FALSE(state().showSurgeonPanel);
}

// ---- The photo dialog ---------------------------------------------------------------------------

TEST_F(SurgeonPanelTest, APastedJpegIsStoredAsPng)
{
    SurgeonPanel *panel = openPanel("dr_b");
    // The guarded pointer turns null once the dialog is deleted, which is how these tests notice
    // that it has closed.
    QPointer<SurgeonPhotoDialog> dialog = panel->openPhotoDialog();
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->saveButton()->isEnabled()) << "nothing to save yet";
    EXPECT_EQ(dialog->promptLabel()->text(), "Drop an image here, paste with <b>Ctrl+V</b>,");

    // Created on the heap because the clipboard takes ownership of the data.
    auto *mime = new QMimeData;
    mime->setData("image/jpeg", jpegBytes(40, 20));
    QGuiApplication::clipboard()->setMimeData(mime);
    QTest::keyClick(dialog->frame(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(dialog->hasPendingPicture());
    // The preview is made in the background and comes later than the pending picture, so the test
    // waits for it, ten seconds at most.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->previewShown(); }, 10000));
    ASSERT_TRUE(dialog->saveButton()->isEnabled());
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog; }, 10000)) << "the dialog closes after saving";

    const db::Surgeon row = surgeonRow("dr_b");
    // Only the ending is compared, because the name begins with a varying prefix.
    EXPECT_TRUE(row.photo_path.endsWith("_surgeon_photo.png")) << row.photo_path.toStdString();
    EXPECT_EQ(QFileInfo(row.photo_path).dir().dirName(), "surgeon_pictures");
    EXPECT_TRUE(row.photo_storage_path.isEmpty()) << "the upload retry sends it to the cloud";
    QFile file(row.photo_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // These eight bytes open a PNG file, so the JPEG was really converted and not merely given
    // another extension. The size below shows that it was not scaled.
    EXPECT_TRUE(bytes.startsWith("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(QImage::fromData(bytes).size(), QSize(40, 20));
    EXPECT_EQ(picturesStored().size(), 1);
}

TEST_F(SurgeonPanelTest, RefusedPicturesStoreNothing)
{
    SurgeonPanel *panel = openPanel("dr_b");
    // A picked file over the single-file limit: the size message, nothing copied.
    QTemporaryDir outside;
    const QString big = QDir(outside.path()).filePath("big.jpg");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 157286400 bytes are 150 × 1024 × 1024, the limit itself; one more MiB makes the 151 MB
        // in the message. Resizing gives the file its length without writing any picture data.
        ASSERT_TRUE(f.resize(157286400 + 1024 * 1024));
    }
    host.toOpen = {big};
    QPointer<SurgeonPhotoDialog> dialog = panel->openPhotoDialog();
    ASSERT_TRUE(dialog);
    QTest::mouseClick(dialog->browseButton(), Qt::LeftButton);
    // The refusal is shown in a message box, which the scripted dialogs record instead of opening.
    ASSERT_EQ(dialogs.calls.size(), 1);
    EXPECT_TRUE(dialogs.calls.first().startsWith("message|File too large|“big.jpg” is 151 MB, over the 150 MB limit"))
        << dialogs.calls.first().toStdString();
    // Looks at the first filter of the first file pick. value(0) yields an empty entry if there
    // was no pick, so the check fails instead of crashing.
    EXPECT_EQ(host.openFilters.value(0).value(0).name, "Images");
    EXPECT_EQ(host.openFilters.value(0).value(0).extensions, (QStringList{"png", "jpg", "jpeg", "webp"}));
    EXPECT_TRUE(dialog->chosenPath().isEmpty());
    EXPECT_FALSE(dialog->saveButton()->isEnabled());
    EXPECT_TRUE(picturesStored().isEmpty());

    // Pasted bytes that are no picture: saving says so and stores nothing.
    QMimeData garbage;
    garbage.setData("image/png", QByteArray("not a picture at all"));
    // Pasted bytes are accepted unread, which is why the save button is enabled. Whether they are
    // a picture comes out when they are decoded for saving.
    dialog->takePicture(garbage);
    ASSERT_TRUE(dialog->saveButton()->isEnabled());
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog; }, 10000));
    EXPECT_TRUE(picturesStored().isEmpty());
    EXPECT_TRUE(surgeonRow("dr_b").photo_path.isEmpty());
    // The dialog has closed by now even though saving failed, so the reason is given in the
    // store's notice.
    ASSERT_TRUE(state().uploadNotice);
    EXPECT_EQ(state().uploadNotice->message, "The photo was not saved: That image could not be read.");
}

TEST_F(SurgeonPanelTest, APickedPhotoIsCopiedUnderItsOwnName)
{
    // At a width of 700 the dialog speaks of tapping and the camera roll, where the window 1024
    // wide asks for a drop or a paste.
    SurgeonPanel *panel = openPanel("dr_b", QSize(700, 600)); // a narrow window
    QTemporaryDir outside;
    const QString picked = QDir(outside.path()).filePath("head shot.jpg");
    {
        // The inner scope closes the file, so all its bytes are on disk before the dialog copies
        // it.
        QFile f(picked);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(jpegBytes(30, 30));
    }
    host.toOpen = {picked};
    QPointer<SurgeonPhotoDialog> dialog = panel->openPhotoDialog();
    EXPECT_EQ(dialog->promptLabel()->text(), "Tap Browse below to");
    EXPECT_EQ(dialog->hintLabel()->text(), "Use Browse to pick a photo from your camera roll");
    dialog->browse();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->chosenPath().isEmpty(); }, 10000));
    // The copy is made when the file is picked, not when it is saved. Its name is the clock's
    // milliseconds, an underscore and the original name, so the test takes the same number from
    // the fixture's clock.
    EXPECT_EQ(QFileInfo(dialog->chosenPath()).fileName(), QStringLiteral("%1_head shot.jpg").arg(clock.nowMs()));
    EXPECT_TRUE(dialog->clearButton()->isVisibleTo(dialog->frame()));
    dialog->save();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog; }, 10000));
    EXPECT_TRUE(surgeonRow("dr_b").photo_path.endsWith("_head shot.jpg"));
}

TEST_F(SurgeonPanelTest, ADroppedPictureFileIsTakenAndAPickNotKeptIsRemoved)
{
    SurgeonPanel *panel = openPanel("dr_b");
    QTemporaryDir outside;
    const QString picked = QDir(outside.path()).filePath("first.jpg");
    {
        QFile f(picked);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(jpegBytes(30, 30));
    }
    host.toOpen = {picked};
    QPointer<SurgeonPhotoDialog> dialog = panel->openPhotoDialog();
    dialog->browse();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->chosenPath().isEmpty(); }, 10000));
    // The picked file is already in the pictures folder although nothing has been saved; this is
    // the copy that has to disappear later.
    EXPECT_EQ(picturesStored().size(), 1);

    // A dropped file that is no picture changes nothing; a dropped picture replaces the pick.
    QMimeData text;
    text.setUrls({QUrl::fromLocalFile("/d/notes.txt")});
    dialog->takePicture(text);
    EXPECT_FALSE(dialog->hasPendingPicture());
    // The path need not exist on disk: the host answers for it with these bytes.
    host.dropped.insert("/d/scan.jpg", CommandResult::successBytes(jpegBytes(12, 8)));
    QMimeData drop;
    // Two files are dropped at once, and bytes are provided for the first one only, which is the
    // one taken.
    drop.setUrls({QUrl::fromLocalFile("/d/scan.jpg"), QUrl::fromLocalFile("/d/other.jpg")});
    dialog->takePicture(drop);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->hasPendingPicture(); }, 10000));
    // A pending picture and a picked file exclude each other, so taking the drop clears the chosen
    // path.
    EXPECT_TRUE(dialog->chosenPath().isEmpty());
    dialog->save();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog; }, 10000));
    const QString kept = surgeonRow("dr_b").photo_path;
    EXPECT_TRUE(kept.endsWith("_surgeon_photo.png"));
    // Comparing the whole folder proves both halves: the dropped picture is there as PNG, and the
    // copy of first.jpg is not.
    EXPECT_EQ(picturesStored(), QStringList{QFileInfo(kept).fileName()}) << "the unused pick is gone";
}

// ---- Grabs --------------------------------------------------------------------------------------

TEST_F(SurgeonPanelTest, GrabLightAndDark)
{
    // Gives the panel something to show in every part: a primary, a checked secondary, formatted
    // text and a photo.
    db::setSurgeonSubspecialties("dr_b", {"knee"});
    db::setPrimarySurgeonSpecialty("dr_b", "hip");
    db::upsertOverride("tka", "dr_b", [] {
        db::ProcedureOverride o;
        o.setup = "Supine, <b>bump</b> under ipsilateral hip<br>Thigh holder";
        o.music = "Classical";
        return o;
    }());
    const QString photo = QDir(appData.path()).filePath("dr_b.jpg");
    {
        QImage face(160, 200, QImage::Format_RGB32);
        face.fill(QColor(214, 190, 170));
        QPainter p(&face);
        p.setBrush(QColor(90, 70, 60));
        p.drawEllipse(30, 10, 100, 70);
        p.setBrush(QColor(60, 110, 160));
        p.drawRect(0, 150, 160, 50);
        // Painting has to be finished before the image is encoded.
        p.end();
        ASSERT_TRUE(face.save(photo, "JPEG"));
    }
    db::updateSurgeon("dr_b", QJsonObject{{"photo_path", photo}});
    reloadLists();
    // Two sizes in two modes, with three grabs each, make twelve pictures, named by a tag such as
    // light_1024x700.
    for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            SurgeonPanel *panel = openPanel("dr_b", size);
            // Each round has a new window, so the palette and style sheet are applied again every
            // time.
            window->setPalette(theme::palette(mode));
            window->setAutoFillBackground(true);
            window->setStyleSheet(theme::styleSheet(mode));
            QTest::qWait(300); // the photo is decoded off the GUI thread
            const QString tag = QStringLiteral("%1_%2x%3").arg(mode == theme::Mode::Light ? "light" : "dark").arg(size.width()).arg(size.height());
            test::grabToPng(window.get(), "catalogue_surgeon_panel_" + tag);
            QPointer<SurgeonPhotoDialog> dialog = panel->openPhotoDialog();
            // Here the preview shows the photo already stored for the surgeon, since nothing was
            // picked or pasted.
            EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->previewShown(); }, 10000));
            test::grabToPng(window.get(), "catalogue_surgeon_photo_" + tag);
            // Only the dialog's view is cleared for the third grab; it is closed without saving,
            // so the next round finds the photo again.
            dialog->clear();
            QApplication::processEvents();
            test::grabToPng(window.get(), "catalogue_surgeon_photo_cleared_" + tag);
            dialog->close();
            services->nav.closeSurgeonPanel();
            QApplication::processEvents();
        }
    }
    // The mode outlives this test, so it is set back to light for those that follow.
    theme::setCurrentMode(theme::Mode::Light);
}
