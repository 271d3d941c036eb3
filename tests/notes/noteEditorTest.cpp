/*
 * Drives the note editor as a user would, with keys, mouse events, clipboard data and dialogs, and
 * checks mostly the JSON that document() gives back. Each test builds its own harness, so no
 * document or app data passes from one to the next. The clipboard, the theme and the storage ports
 * belong to the whole process, and a test that uses them sets them itself. Cursor positions count
 * characters, and a picture takes one, so position 1 after a leading picture is its right edge.
 */
#include "noteEditorHarness.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "core/theme.h"
#include "db/mediaRepo.h"
#include "notes/noteDocument.h"
#include "media/mediaUrl.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextList>
#include <QToolButton>

using namespace bc;
using namespace bc::test;

namespace {

// Malformed JSON gives an empty object and no error, so a typing slip in a literal shows up as a
// failed check further on.
QJsonObject parse(const QString &json) { return QJsonDocument::fromJson(json.toUtf8()).object(); }
// QJsonObject keeps its keys sorted, so two equal documents give the same text whatever order
// their source had. Expected strings must therefore list keys alphabetically: marks, text, type.
// Comparing text also makes a failed QCOMPARE print both sides.
QString compact(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// Attributes that are null are written out because the round trip is compared exactly.
// toolbarFollowsTheText counts on the order here: the heading is block 0, and the paragraph with
// "Graft" and "hamstring" is block 1 and also the second top-level node.
QJsonObject sampleDocument(const QString &pictureSrc)
{
    return parse(QStringLiteral(
        R"({"type":"doc","content":[{"type":"heading","attrs":{"level":1},"content":[{"type":"text","text":"ACL reconstruction"}]},)"
        R"({"type":"paragraph","content":[{"type":"text","text":"Graft:\t"},{"type":"text","marks":[{"type":"bold"}],"text":"hamstring"},)"
        R"({"type":"text","text":" (see "},{"type":"text","marks":[{"type":"link","attrs":{"href":"https://example.org/acl","target":"_blank","rel":"noopener noreferrer nofollow","class":null,"title":null}}],"text":"the paper"},)"
        R"({"type":"text","text":"."},{"type":"hardBreak"},{"type":"text","marks":[{"type":"highlight","attrs":{"color":"#fef08a"}}],"text":"Check tunnel position"}]},)"
        R"({"type":"taskList","content":[{"type":"taskItem","attrs":{"checked":true},"content":[{"type":"paragraph","content":[{"type":"text","text":"Consent"}]}]},)"
        R"({"type":"taskItem","attrs":{"checked":false},"content":[{"type":"paragraph","content":[{"type":"text","text":"Tourniquet"}]},)"
        R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"300 mmHg"}]}]}]}]}]},)"
        R"({"type":"table","content":[{"type":"tableRow","content":[{"type":"tableHeader","attrs":{"colspan":1,"rowspan":1,"colwidth":[160]},"content":[{"type":"paragraph","content":[{"type":"text","text":"Step"}]}]},)"
        R"({"type":"tableHeader","attrs":{"colspan":1,"rowspan":1,"colwidth":null},"content":[{"type":"paragraph","content":[{"type":"text","text":"Note"}]}]}]},)"
        R"({"type":"tableRow","content":[{"type":"tableCell","attrs":{"colspan":2,"rowspan":1,"colwidth":null},"content":[{"type":"paragraph","content":[{"type":"text","text":"Merged"}]}]}]}]},)"
        R"({"type":"localImage","attrs":{"src":"%1","alt":"knee.png","width":140,"mediaId":null}},)"
        R"({"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"Pearl: keep the knee flexed."}]}]},{"type":"paragraph"}]})")
                     .arg(pictureSrc));
}

// The picture travels inside its own address, so documents that use it need neither a media file
// nor a cloud port. It is 200 by 100, unlike the widths of 140 and 100 that the documents give it.
QString pictureDataAddress()
{
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(pngBytes({200, 100}, QColor(70, 120, 180)).toBase64());
}

// Searches depth first in document order and tests a node before its children, so an outer table
// is found before anything nested in it. A node without content yields an empty array, which ends
// the recursion. An empty object means not found; a match can't be mistaken for that, since it
// holds at least its type.
QJsonObject firstOfType(const QJsonArray &nodes, const QString &type)
{
    for (const QJsonValue &v : nodes) {
        const QJsonObject o = v.toObject();
        if (o.value(u"type").toString() == type)
            return o;
        const QJsonObject inner = firstOfType(o.value(u"content").toArray(), type);
        if (!inner.isEmpty())
            return inner;
    }
    return {};
}

// Reads the block that holds the caret, so these checks also fail if a key moves the caret to
// another line.
QString blockText(const NoteEditorHarness &h) { return h.area()->textCursor().block().text(); }

} // namespace

// Qt Test runs each private slot as a test, in the order declared. A failed QVERIFY or QCOMPARE
// returns from the slot at once, and the harness on the stack is still taken down.
class NoteEditorTest : public QObject {
    Q_OBJECT
private slots:
    void openingIsNoEditAndSavesBackUnchanged()
    {
        NoteEditorHarness h;
        QSignalSpy edited(h.editor, &notes::NoteEditor::documentEdited);
        const QJsonObject doc = sampleDocument(pictureDataAddress());
        h.editor->setDocument(doc);
        // Several rounds give delayed work started by loading, such as layout or the picture, time
        // to report a false edit before the count is checked.
        for (int i = 0; i < 5; ++i)
            CardScreenHarness::settle();
        QCOMPARE(edited.count(), 0);
        QVERIFY(!h.editor->isEdited());
        QCOMPARE(compact(h.editor->document()), compact(doc));

        h.area()->setFocus();
        // The sample ends in an empty paragraph, so the typed letter lands there.
        h.area()->moveCursor(QTextCursor::End);
        QTest::keyClicks(h.area(), QStringLiteral("x"));
        // Waits because the signal need not come together with the keystroke, and accepts more
        // than one.
        QTRY_VERIFY(edited.count() >= 1);
        QVERIFY(h.editor->isEdited());
        // Loading again is not an edit either.
        edited.clear();
        h.editor->setDocument(doc);
        CardScreenHarness::settle();
        QCOMPARE(edited.count(), 0);
        QVERIFY(!h.editor->isEdited());
    }

    void tabKeys()
    {
        NoteEditorHarness h;
        h.editor->setDocument(parse(QStringLiteral(
            R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"\tfirst"}]},{"type":"paragraph","content":[{"type":"text","text":"second"}]},)"
            R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"item"}]}]}]},{"type":"paragraph"}]})")));
        h.area()->setFocus();
        QTextCursor c(h.area()->document());
        // Shift+Tab on a line that begins with a tab takes the tab away.
        c.setPosition(3);
        // The tab is character 0, so position 3 lies between "fi" and "rst". The tab must go from
        // the start of the line although the caret is inside the word.
        h.area()->setTextCursor(c);
        QTest::keyClick(h.area(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(blockText(h), QStringLiteral("first"));
        // ... and on one that does not, changes nothing.
        QTest::keyClick(h.area(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(blockText(h), QStringLiteral("first"));
        // Tab is a tab in a list item too (not an indent), and Backspace takes it back.
        c.setPosition(h.area()->document()->findBlockByNumber(2).position());
        // Blocks are counted from zero through the list as well: 0 is "first", 1 is "second" and 2
        // is the list item, with the caret at its start.
        h.area()->setTextCursor(c);
        QTest::keyClick(h.area(), Qt::Key_Tab);
        QCOMPARE(blockText(h), QStringLiteral("\titem"));
        QVERIFY(h.area()->textCursor().currentList());
        // Indent 1 is the outermost list level; 2 would mean that Tab had nested the item.
        QCOMPARE(h.area()->textCursor().currentList()->format().indent(), 1);
        QTest::keyClick(h.area(), Qt::Key_Backspace);
        QCOMPARE(blockText(h), QStringLiteral("item"));
    }

    void toDoBoxTicksOnClickAndReadOnlyTakesNoEdits()
    {
        NoteEditorHarness h;
        h.editor->setDocument(parse(QStringLiteral(
            R"({"type":"doc","content":[{"type":"taskList","content":[{"type":"taskItem","attrs":{"checked":false},"content":[{"type":"paragraph","content":[{"type":"text","text":"Consent"}]}]}]},{"type":"paragraph"}]})")));
        CardScreenHarness::settle();
        QTextCursor c(h.area()->document());
        const QRect start = h.area()->cursorRect(c);
        // The box is drawn left of the text, so the click is aimed from the caret rectangle at
        // position 0, eight pixels to its left and at mid-height of the line.
        QTest::mouseClick(h.area()->viewport(), Qt::LeftButton, {}, QPoint(start.left() - 8, start.center().y()));
        QVERIFY(compact(h.editor->document()).contains(QStringLiteral(R"("checked":true)")));

        // Taken after the tick, so that the same click in read-only mode would show as a change
        // from true back to false.
        const QJsonObject before = h.editor->document();
        h.editor->setReadOnly(true);
        h.area()->setFocus();
        QTest::keyClick(h.area(), Qt::Key_Tab);
        QTest::keyClicks(h.area(), QStringLiteral("typed"));
        QTest::mouseClick(h.area()->viewport(), Qt::LeftButton, {}, QPoint(start.left() - 8, start.center().y()));
        auto *mime = new QMimeData;
        mime->setText(QStringLiteral("pasted"));
        // The clipboard takes ownership of the mime data, which is why it is created with new and
        // not deleted here.
        QApplication::clipboard()->setMimeData(mime);
        h.area()->paste();
        QCOMPARE(compact(h.editor->document()), compact(before));
        // Read-only mode must also switch off every tool button, or formatting could still change
        // the text.
        for (auto *b : h.editor->findChildren<QToolButton *>())
            QVERIFY(!b->isEnabled());
    }

    void pictureShowsItsLocalCopyElseItsCloudCopy()
    {
        NoteEditorHarness h;
        QHash<QString, QByteArray> cloud;
        media::StoragePorts ports;
        ports.signedUrl = [](QString path) -> QCoro::Task<QString> { co_return QStringLiteral("https://cloud.invalid/object/") + path; };
        // Undoes what signedUrl did: the path starts with "/object/", eight characters, and the
        // rest is the storage key that the map is looked up by. An unknown key gives empty bytes,
        // not a missing value.
        ports.fetch = [&cloud](QString url) -> QCoro::Task<std::optional<QByteArray>> {
            co_return cloud.value(QUrl(url).path().mid(QStringLiteral("/object/").size()));
        };
        media::setStoragePorts(ports);
        const QString key = QStringLiteral("u1/unsorted/notes/17000000000000_knee.png");
        cloud.insert(key, pngBytes({40, 30}, Qt::green));
        const QString local = QDir(h.appData.path()).filePath(QStringLiteral("bramblecrest_media/1700000000000_knee.png"));
        QDir().mkpath(QFileInfo(local).path());
        QFile f(local);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pngBytes({40, 30}, Qt::red));
        f.close();
        // The document holds no storage key, just the local path and the row id, and the key's
        // file name has one zero more than the local one. The cloud copy is therefore reached
        // through the row that mediaId names.
        const qint64 id = db::addMedia({std::nullopt, std::nullopt, std::nullopt, local, QStringLiteral("knee.png"), QStringLiteral("notes"), key});
        const QJsonObject doc = parse(QStringLiteral(R"({"type":"doc","content":[{"type":"localImage","attrs":{"src":"%1","alt":"knee.png","width":40,"mediaId":%2}},{"type":"paragraph"}]})")
                                          .arg(local)
                                          .arg(id));
        // Samples one pixel inside the picture. Position 1 is just after it, so 20 pixels back is
        // the middle of its 40 pixel width, and 8 pixels down is well within its height of 30. The
        // grab is in device pixels: at a ratio of 2 both coordinates double.
        const auto colourAtPicture = [&] {
            QTextCursor c(h.area()->document());
            c.setPosition(1);
            const QRect r = h.area()->cursorRect(c);
            const QImage shot = h.area()->viewport()->grab().toImage();
            const qreal dpr = shot.devicePixelRatio();
            return shot.pixelColor(int((r.left() - 20) * dpr), int((r.top() + 8) * dpr));
        };
        h.editor->setDocument(doc);
        // Polls, as the picture can be drawn some time after setDocument returns. Red stands for
        // the local file and green for the cloud copy, so the colour tells which source was used.
        QTRY_COMPARE(colourAtPicture(), QColor(Qt::red));
        // After the upload the local copy is gone: the cloud copy shows.
        QFile::remove(local);
        // Without this the red picture could still come from memory, and the missing file would go
        // unnoticed.
        media::clearPictureCache();
        h.editor->setDocument(doc);
        QTRY_COMPARE(colourAtPicture(), QColor(Qt::green));
        // A path outside the media folders is never read, even when the file is there.
        const QString outside = QDir(h.appData.path()).filePath(QStringLiteral("elsewhere.png"));
        QFile o(outside);
        QVERIFY(o.open(QIODevice::WriteOnly));
        o.write(pngBytes({40, 30}, Qt::red));
        o.close();
        media::clearPictureCache();
        // With mediaId null there is no row to lead to a cloud copy, so the path is the only
        // source named. The file is red, so reading it would show in the sampled pixel.
        h.editor->setDocument(parse(QStringLiteral(R"({"type":"doc","content":[{"type":"localImage","attrs":{"src":"%1","alt":"","width":40,"mediaId":null}},{"type":"paragraph"}]})")
                                        .arg(outside)));
        CardScreenHarness::settle();
        QVERIFY(colourAtPicture() != QColor(Qt::red));
        // The fetch port refers to cloud, a local of this function, so the ports are taken away
        // before it goes.
        media::setStoragePorts({});
    }

    void pastedScreenshotBecomesAPicture()
    {
        NoteEditorHarness h;
        h.editor->setDocument(notes::emptyNoteDocument());
        h.area()->setFocus();
        auto *mime = new QMimeData;
        // The clipboard offers a picture and a text at once, and the picture must win. The text is
        // there to show that it isn't inserted as well.
        mime->setData(QStringLiteral("image/png"), pngBytes({40, 30}, Qt::red));
        mime->setText(QStringLiteral("should not be pasted"));
        QApplication::clipboard()->setMimeData(mime);
        h.area()->paste();
        // The picture node may appear after paste() has returned, so the document is polled until
        // it holds one.
        QTRY_VERIFY(!firstOfType(h.editor->document().value(u"content").toArray(), QStringLiteral("localImage")).isEmpty());
        const QJsonObject doc = h.editor->document();
        QVERIFY(!compact(doc).contains(QStringLiteral("should not be pasted")));
        const QJsonObject attrs = firstOfType(doc.value(u"content").toArray(), QStringLiteral("localImage")).value(u"attrs").toObject();
        const QString src = attrs.value(u"src").toString();
        QVERIFY2(src.startsWith(h.appData.path() + QStringLiteral("/bramblecrest_media/")), qPrintable(src));
        // Only the ending is compared, because the part of the name before it is not fixed.
        QVERIFY(QFileInfo(src).fileName().endsWith(QStringLiteral("_pasted-image.png")));
        QVERIFY(QFile::exists(src));
        // JSON numbers are doubles, so the id is read as one and cast back to an integer. The
        // checks that follow tie together three things: the node in the document, the file on disk
        // and the row in the database.
        const std::optional<db::MediaItem> row = db::getMediaById(qint64(attrs.value(u"mediaId").toDouble()));
        QVERIFY(row);
        QCOMPARE(row->context, QStringLiteral("notes"));
        QCOMPARE(row->file_path, src);
    }

    void pastedWordAndRemotePictures()
    {
        NoteEditorHarness h;
        h.editor->setDocument(notes::emptyNoteDocument());
        h.area()->setFocus();
        auto *mime = new QMimeData;
        // Word writes list items as plain paragraphs with an mso-list style instead of list tags.
        // The first three share list l0 and a decimal style, so they must become one ordered list
        // of three; the fourth belongs to l1 with no decimal style and becomes a bullet list of
        // one.
        mime->setHtml(QStringLiteral(
            "<html><body><p class=MsoListParagraphCxSpFirst style='mso-list:l0 level1 lfo1;list-style-type:decimal'>one</p>"
            "<p class=MsoListParagraphCxSpMiddle style='mso-list:l0 level1 lfo1;list-style-type:decimal'>two</p>"
            "<p class=MsoListParagraphCxSpLast style='mso-list:l0 level1 lfo1;list-style-type:decimal'>three</p>"
            "<p class=MsoListParagraph style='mso-list:l1 level1 lfo2'>bullet</p>"
            "<p class=MsoNormal><img src='file:///C:/Temp/clip_image001.png'>text</p></body></html>"));
        QApplication::clipboard()->setMimeData(mime);
        h.area()->paste();
        const QJsonArray content = h.editor->document().value(u"content").toArray();
        QCOMPARE(content[0].toObject().value(u"type").toString(), QStringLiteral("orderedList"));
        QCOMPARE(content[0].toObject().value(u"content").toArray().size(), 3);
        QCOMPARE(content[1].toObject().value(u"type").toString(), QStringLiteral("bulletList"));
        QCOMPARE(content[1].toObject().value(u"content").toArray().size(), 1);
        // The picture's source is a file on the machine the text was copied from, so no trace of
        // it may reach the document.
        QVERIFY(!compact(h.editor->document()).contains(QStringLiteral("clip_image")));
    }

    void resizeHandleClampsAtSixty()
    {
        NoteEditorHarness h;
        h.editor->setDocument(parse(QStringLiteral(R"({"type":"doc","content":[{"type":"localImage","attrs":{"src":"%1","alt":"","width":100,"mediaId":null}},{"type":"paragraph"}]})")
                                        .arg(pictureDataAddress())));
        CardScreenHarness::settle();
        QWidget *vp = h.area()->viewport();
        QTextCursor after(h.area()->document());
        after.setPosition(1);
        const QRect r = h.area()->cursorRect(after); // the picture's right edge
        // The handle is taken two pixels inside the right edge, halfway down the picture.
        const QPoint handle(r.left() - 2, r.top() + r.height() / 2);
        // Reads the width from the document on each call, so the checks made before the release
        // show that the node changes during the drag and not just at its end.
        const auto width = [&] {
            return firstOfType(h.editor->document().value(u"content").toArray(), QStringLiteral("localImage"))
                .value(u"attrs").toObject().value(u"width").toInt();
        };
        QTest::mouseMove(vp, handle);
        QTest::mousePress(vp, Qt::LeftButton, {}, handle);
        QTest::mouseMove(vp, handle - QPoint(80, 0));
        // The picture starts at 100, and 80 to the left would make 20, so the lower limit of 60
        // applies.
        QCOMPARE(width(), 60);
        QTest::mouseMove(vp, handle + QPoint(30, 0));
        // The width is measured from where the drag began: 100 + 30 = 130. Had it gone on from the
        // clamped 60, the move of 110 back to the right would have given 170.
        QCOMPARE(width(), 130);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, handle + QPoint(30, 0));
        QCOMPARE(width(), 130);
    }

    void dragsATableColumnBorder()
    {
        NoteEditorHarness h;
        h.editor->setDocument(parse(QStringLiteral(
            R"({"type":"doc","content":[{"type":"table","content":[{"type":"tableRow","content":[)"
            R"({"type":"tableCell","attrs":{"colspan":1,"rowspan":1,"colwidth":[150]},"content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]},)"
            R"({"type":"tableCell","attrs":{"colspan":1,"rowspan":1,"colwidth":null},"content":[{"type":"paragraph","content":[{"type":"text","text":"b"}]}]}]}]},{"type":"paragraph"}]})")));
        CardScreenHarness::settle();
        QTextCursor c(h.area()->document());
        // The plain text has one character for each document position, table boundaries included,
        // so an index into it serves as a cursor position.
        c.setPosition(h.area()->document()->toPlainText().indexOf(u'b'));
        const QRect second = h.area()->cursorRect(c);
        // The text of a cell starts a little to the right of its border, so seven pixels left of
        // "b" lies on the border between the two columns.
        const QPoint border(second.left() - 7, second.center().y());
        QWidget *vp = h.area()->viewport();
        QTest::mousePress(vp, Qt::LeftButton, {}, border);
        QTest::mouseMove(vp, border + QPoint(40, 0));
        QTest::mouseRelease(vp, Qt::LeftButton, {}, border + QPoint(40, 0));
        // The first tableCell in document order is the left one, the column that the drag resizes.
        const QJsonObject cell = firstOfType(h.editor->document().value(u"content").toArray(), QStringLiteral("tableCell"));
        const int width = cell.value(u"attrs").toObject().value(u"colwidth").toArray().at(0).toInt();
        // The column starts at 150 and is dragged by 40, so about 190 is expected; five pixels
        // either way allow for borders and rounding.
        QVERIFY2(width >= 185 && width <= 195, qPrintable(QString::number(width)));
        // Dragging far left stops at a usable width.
        const QRect moved = h.area()->cursorRect(c);
        // The border has moved with the first drag, so the place to press is worked out again from
        // the caret rectangle.
        const QPoint again(moved.left() - 7, moved.center().y());
        QTest::mousePress(vp, Qt::LeftButton, {}, again);
        QTest::mouseMove(vp, again - QPoint(400, 0));
        QTest::mouseRelease(vp, Qt::LeftButton, {}, again - QPoint(400, 0));
        // 400 to the left of about 190 would be negative, and the column stops at 30 instead.
        QCOMPARE(firstOfType(h.editor->document().value(u"content").toArray(), QStringLiteral("tableCell"))
                     .value(u"attrs").toObject().value(u"colwidth").toArray().at(0).toInt(),
                 30);
    }

    void linkDialog()
    {
        NoteEditorHarness h;
        h.editor->setDocument(parse(QStringLiteral(R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"see the notes here"}]}]})")));
        QTextCursor c(h.area()->document());
        c.setPosition(8);
        // "see the " is eight characters, so positions 8 to 13 enclose the five letters of the
        // word.
        c.setPosition(13, QTextCursor::KeepAnchor); // "notes"
        h.area()->setTextCursor(c);
        h.editor->openLinkDialog();
        QTRY_VERIFY(QApplication::activePopupWidget());
        QWidget *popup = QApplication::activePopupWidget();
        auto *field = popup->findChild<QLineEdit *>();
        QVERIFY(field);
        for (auto *b : popup->findChildren<QPushButton *>())
            QVERIFY(b->text() != u"Remove link"); // only offered inside a link
        field->setText(QStringLiteral("  example.com/x  "));
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY(!QApplication::activePopupWidget());
        // The link cuts the text into three runs, "see the ", "notes" and " here", so the linked
        // one is at index 1.
        QJsonArray inl = h.editor->document().value(u"content").toArray()[0].toObject().value(u"content").toArray();
        QCOMPARE(inl[1].toObject().value(u"text").toString(), QStringLiteral("notes"));
        QCOMPARE(inl[1].toObject().value(u"marks").toArray()[0].toObject().value(u"attrs").toObject().value(u"href").toString(),
                 QStringLiteral("example.com/x")); // kept as typed

        // Cursor inside the link, nothing selected: the dialog shows the address and an empty one
        // removes the whole link.
        c.setPosition(10);
        // Position 10 lies between "no" and "tes". With no selection, the dialog has to find the
        // extent of the link from the caret alone.
        h.area()->setTextCursor(c);
        h.editor->openLinkDialog();
        QTRY_VERIFY(QApplication::activePopupWidget());
        popup = QApplication::activePopupWidget();
        field = popup->findChild<QLineEdit *>();
        QCOMPARE(field->text(), QStringLiteral("example.com/x"));
        // The address comes up selected, so typing replaces it at once.
        QCOMPARE(field->selectedText(), QStringLiteral("example.com/x"));
        bool hasRemove = false;
        for (auto *b : popup->findChildren<QPushButton *>())
            hasRemove |= b->text() == u"Remove link";
        QVERIFY(hasRemove);
        // Escape changes nothing.
        QTest::keyClick(field, Qt::Key_Escape);
        QTRY_VERIFY(!QApplication::activePopupWidget());
        QVERIFY(compact(h.editor->document()).contains(QStringLiteral("example.com/x")));
        // Escape left the caret inside the link, so the dialog can be opened again without placing
        // it anew.
        h.editor->openLinkDialog();
        QTRY_VERIFY(QApplication::activePopupWidget());
        popup = QApplication::activePopupWidget();
        popup->findChild<QLineEdit *>()->clear();
        for (auto *b : popup->findChildren<QPushButton *>())
            if (b->text() == u"Apply")
                QTest::mouseClick(b, Qt::LeftButton);
        QTRY_VERIFY(!QApplication::activePopupWidget());
        // With the link gone, the three runs must join into one again, which gives exactly the
        // document the test began with.
        QCOMPARE(compact(h.editor->document()),
                 QStringLiteral(R"({"content":[{"content":[{"text":"see the notes here","type":"text"}],"type":"paragraph"}],"type":"doc"})"));
    }

    void typedAddressBecomesALinkAndOpensOnClick()
    {
        NoteEditorHarness h;
        h.editor->setDocument(notes::emptyNoteDocument());
        h.area()->setFocus();
        // The space after the address is what turns it into a link. The result is three runs:
        // "read ", the address and the space.
        QTest::keyClicks(h.area(), QStringLiteral("read www.example.org "));
        const QJsonArray inl = h.editor->document().value(u"content").toArray()[0].toObject().value(u"content").toArray();
        QCOMPARE(inl[1].toObject().value(u"text").toString(), QStringLiteral("www.example.org"));
        QCOMPARE(inl[1].toObject().value(u"marks").toArray()[0].toObject().value(u"attrs").toObject().value(u"href").toString(),
                 QStringLiteral("http://www.example.org"));
        QCOMPARE(inl[2].toObject().value(u"text").toString(), QStringLiteral(" ")); // typing after it is not linked
        // An address pasted over selected text links that text.
        QTextCursor sel(h.area()->document());
        sel.setPosition(0);
        sel.setPosition(4, QTextCursor::KeepAnchor); // "read"
        h.area()->setTextCursor(sel);
        auto *mime = new QMimeData;
        // The address is pasted without a scheme, and the link gets one, unlike an address entered
        // in the link dialog, which is kept as typed.
        mime->setText(QStringLiteral("pubmed.ncbi.nlm.nih.gov/123"));
        QApplication::clipboard()->setMimeData(mime);
        h.area()->paste();
        const QJsonArray after = h.editor->document().value(u"content").toArray()[0].toObject().value(u"content").toArray();
        QCOMPARE(after[0].toObject().value(u"text").toString(), QStringLiteral("read"));
        QCOMPARE(after[0].toObject().value(u"marks").toArray()[0].toObject().value(u"attrs").toObject().value(u"href").toString(),
                 QStringLiteral("http://pubmed.ncbi.nlm.nih.gov/123"));

        QTextCursor c(h.area()->document());
        // Linking "read" added no characters, so the positions still hold: "read " takes 0 to 4,
        // the address starts at 5, and 8 is just after its "www".
        c.setPosition(8);
        const QPoint at = h.area()->cursorRect(c).center();
        QTest::mouseClick(h.area()->viewport(), Qt::LeftButton, {}, at);
        // Opening goes through the scripted dialogs, which record the call as "open|" and the
        // address, so the test can check it.
        QTRY_VERIFY(h.dialogs.calls.contains(QStringLiteral("open|http://www.example.org")));
    }

    // Typing goes on after a formatting button or key, even where an ancestor (the page's scroll
    // area) would take a click's focus.
    void typingGoesOnAfterBoldItalicUnderline()
    {
        NoteEditorHarness h;
        // Qt passes the focus of a click on a NoFocus button up to the nearest ancestor that
        // accepts it. This policy makes the window such an ancestor, so focus would leave the text
        // unless the editor prevents it.
        h.window->setFocusPolicy(Qt::StrongFocus);
        // Finds a run whose text matches exactly, so "missing" also comes back when the words were
        // joined with their neighbours because the formatting did not change between them.
        const auto marksOf = [&](const QString &text) {
            for (const QJsonValue p : h.editor->document().value(u"content").toArray())
                for (const QJsonValue t : p.toObject().value(u"content").toArray())
                    if (t.toObject().value(u"text").toString() == text)
                        return compact(QJsonObject{{"marks", t.toObject().value(u"marks")}});
            return QStringLiteral("missing");
        };
        QToolButton *bold = nullptr;
        for (auto *b : h.editor->findChildren<QToolButton *>())
            if (b->accessibleName() == u"Bold")
                bold = b;
        QVERIFY(bold);
        QTest::mouseClick(h.area()->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
        QTest::keyClicks(h.area(), QStringLiteral("plain "));
        QTest::mouseClick(bold, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), h.area());
        // Sent to whichever widget has the focus, as real keys are, not straight to the text area.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("clicked"));
        QCOMPARE(marksOf(QStringLiteral("clicked")), QStringLiteral(R"({"marks":[{"type":"bold"}]})"));
        // Bold is still on from the button, and the key turns it off, so "keyed" must carry just
        // italic and underline.
        QTest::keyClick(h.area(), Qt::Key_B, Qt::ControlModifier);
        QVERIFY(!bold->isChecked());
        QTest::keyClick(h.area(), Qt::Key_I, Qt::ControlModifier);
        QTest::keyClick(h.area(), Qt::Key_U, Qt::ControlModifier);
        QTest::keyClicks(h.area(), QStringLiteral("keyed"));
        QCOMPARE(marksOf(QStringLiteral("keyed")), QStringLiteral(R"({"marks":[{"type":"italic"},{"type":"underline"}]})"));
    }

    void toolbarFollowsTheText()
    {
        NoteEditorHarness h;
        h.editor->setDocument(sampleDocument(pictureDataAddress()));
        QToolButton *boldButton = nullptr, *tableDelete = nullptr, *undo = nullptr;
        for (auto *b : h.editor->findChildren<QToolButton *>()) {
            // A button that took focus would pull it from the text.
            QCOMPARE(b->focusPolicy(), Qt::NoFocus);
            if (b->accessibleName() == u"Bold")
                boldButton = b;
            if (b->accessibleName() == u"Delete table")
                tableDelete = b;
            if (b->accessibleName() == u"Undo")
                undo = b;
        }
        QVERIFY(boldButton && tableDelete && undo);
        // Loading fills the document but must leave nothing to undo.
        QVERIFY(!undo->isEnabled());
        QVERIFY(!tableDelete->isVisible());
        QTextCursor c(h.area()->document());
        // "Graft:" and the tab take seven characters, so an offset of 9 falls after the "ha" of
        // the bold word.
        c.setPosition(h.area()->document()->findBlockByNumber(1).position() + 9); // inside "hamstring"
        h.area()->setTextCursor(c);
        QVERIFY(boldButton->isChecked());
        // Bold over a selection, then a heading and back.
        c.setPosition(h.area()->document()->findBlockByNumber(1).position());
        c.setPosition(c.position() + 5, QTextCursor::KeepAnchor); // "Graft"
        h.area()->setTextCursor(c);
        QTest::mousePress(boldButton, Qt::LeftButton);
        QTest::mouseRelease(boldButton, Qt::LeftButton);
        // Making five letters bold splits the run "Graft:" plus tab, so the first run is now the
        // bold word alone.
        QJsonArray inl = h.editor->document().value(u"content").toArray()[1].toObject().value(u"content").toArray();
        QCOMPARE(compact(inl[0].toObject()), QStringLiteral(R"({"marks":[{"type":"bold"}],"text":"Graft","type":"text"})"));
        QVERIFY(boldButton->isChecked());
        QToolButton *h2 = nullptr;
        for (auto *b : h.editor->findChildren<QToolButton *>())
            if (b->accessibleName() == u"Heading 2")
                h2 = b;
        // Just "Graft" is selected, but a heading belongs to the whole block, so the entire
        // paragraph changes type. Pressing the same button again turns it back.
        QTest::mousePress(h2, Qt::LeftButton);
        QTest::mouseRelease(h2, Qt::LeftButton);
        QJsonObject second = h.editor->document().value(u"content").toArray()[1].toObject();
        QCOMPARE(second.value(u"type").toString(), QStringLiteral("heading"));
        QCOMPARE(second.value(u"attrs").toObject().value(u"level").toInt(), 2);
        QVERIFY(h2->isChecked());
        QTest::mousePress(h2, Qt::LeftButton);
        QTest::mouseRelease(h2, Qt::LeftButton);
        second = h.editor->document().value(u"content").toArray()[1].toObject();
        QCOMPARE(second.value(u"type").toString(), QStringLiteral("paragraph"));
        QCOMPARE(second.value(u"content").toArray()[0].toObject().value(u"marks").toArray().size(), 1); // bold kept
        // Inside the table the table tools show.
        const int cell = h.area()->document()->toPlainText().indexOf(QStringLiteral("Merged"));
        // One past the index puts the caret after the "M", inside the merged cell.
        c.setPosition(cell + 1);
        h.area()->setTextCursor(c);
        QVERIFY(tableDelete->isVisible());
        QTest::mousePress(tableDelete, Qt::LeftButton);
        QTest::mouseRelease(tableDelete, Qt::LeftButton);
        QVERIFY(firstOfType(h.editor->document().value(u"content").toArray(), QStringLiteral("table")).isEmpty());
        QVERIFY(undo->isEnabled());
    }

    void grabsLightAndDark()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // Mode, palette and style sheet are set before the harness is built, so the editor is
            // created under the theme being grabbed.
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                NoteEditorHarness h(size);
                h.editor->setDocument(sampleDocument(pictureDataAddress()));
                QTextCursor c(h.area()->document());
                // With the caret in the table, its tools are visible in the picture as well.
                c.setPosition(h.area()->document()->toPlainText().indexOf(QStringLiteral("Merged")) + 1);
                h.area()->setTextCursor(c);
                CardScreenHarness::settle();
                // Size and mode are part of the name, so the four grabs don't overwrite each
                // other; the first is note-editor-1024x700-light.
                const QString name = QStringLiteral("note-editor-%1x%2-%3")
                                         .arg(size.width())
                                         .arg(size.height())
                                         .arg(mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light"));
                QVERIFY(QFile::exists(test::grabToPng(h.window.get(), name)));
            }
        }
        // The theme applies to the whole application, so it is set to light with no style sheet
        // for whatever runs next in this process.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(QString());
    }
};

BC_QTEST_MAIN(NoteEditorTest)
#include "noteEditorTest.moc"
