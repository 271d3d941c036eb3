// The card's Videos tab on a real vault: the recommended list's toggle and search, the link form's
// texts and its Play/open rules, edits and removals of links changed on another device meanwhile,
// every surgeon's uploads with one inline player (a real clip plays), dropped files of the wrong
// kind, and grabs in both themes at two window sizes.
#include "card/cardScreenHarness.h"
#include "media/folderHost.h"
#include "media/testVideos.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"
#include "support/testUtil.h"

#include "core/theme.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "evidence/ui/videoPlayer.h"
#include "evidence/ui/videoScreens.h"
#include "evidence/ui/videosTab.h"
#include "evidence/videoActions.h"
#include "media/ui/dropZone.h"
#include "widgets/themedStyle.h"

#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

using namespace bc;
using bc::test::CardScreenHarness;

namespace {

// JSON written with single quotes, so the test reads without escapes.
QJsonArray arr(const char *json)
{
    // Each single quote becomes a double quote, so the text can't hold an apostrophe. Text that
    // does not parse gives an empty array, not an error, which is why seedLinks checks for one.
    return QJsonDocument::fromJson(QByteArray(json).replace('\'', '"')).array();
}

// Answers a question after running what "another device" does while it is open.
class DialogsWithRemote : public bc::test::ScriptedDialogs {
public:
    // Good for one question only. A test that wants a change during a later question sets it
    // again.
    std::function<void()> whileAsking;
    bool confirm(const QString &message, const QString &title) override
    {
        // The function is taken out and the member emptied before the call, so a question asked
        // from within the change, or the next one, does not run it again.
        if (whileAsking)
            std::exchange(whileAsking, {})();
        // The scripted answer comes after the change, so when confirm returns the caller faces a
        // store that is no longer what it was when it asked.
        return ScriptedDialogs::confirm(message, title);
    }
};

// Builds a plain row with no access label and no manufacturer mark; tests then set those on single
// entries by index.
evidence::RecommendedVideo recommended(const QString &title, const QString &group = QStringLiteral("technique"))
{
    evidence::RecommendedVideo v;
    v.title = title;
    v.url = QStringLiteral("https://videos.example.org/") + QString(title).replace(u' ', u'-');
    v.source = QStringLiteral("Example Journal");
    v.presenter = QStringLiteral("Dr Heron");
    v.year = QStringLiteral("2022");
    v.kind = group == QLatin1String("talk") ? QStringLiteral("lecture") : QStringLiteral("surgical technique");
    v.group = group;
    return v;
}

} // namespace

// QtTest runs init and cleanup around each test function, but all of them share this one object.
// What a test leaves in a plain member would therefore reach the next one unless init clears it.
class VideosTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<bc::test::TempAppData> appData;
    // Installed as the global Host through a bare pointer; this member stays the owner, so the
    // pointer is taken back before the host is freed.
    std::unique_ptr<bc::test::FolderHost> host;
    // Owns the window, the card screen, the store and the services the helpers below reach through
    // it.
    std::unique_ptr<CardScreenHarness> h;
    std::unique_ptr<DialogsWithRemote> dialogs;
    // Built on the harness's services and handed to the registered tab, so it is released after
    // the harness that holds the screen.
    std::unique_ptr<evidence::VideoActions> videos;
    // Read by the hook when the tab asks, so a test fills it before openTab.
    std::vector<evidence::RecommendedVideo> offered;
    // One "title|url" entry for each play, in the order of the clicks.
    QStringList windowsOpened;

    // Null while the card shows another tab, because the cast fails on any other body.
    evidence::VideosTab *tab() const { return qobject_cast<evidence::VideosTab *>(h->screen->body()); }
    void openTab()
    {
        // A failed check in this helper returns from the helper alone; the test is marked failed
        // but its next lines still run.
        h->setTab(QStringLiteral("Videos"));
        QVERIFY(tab());
        // The recommended list arrives after the tab is shown. Without this wait, checks on titles
        // or on the empty state could run before it is there.
        QTRY_VERIFY(tab()->recommendedLoaded());
        h->settle();
    }
    // Reads the vault, not the store or the widgets, so it proves what was really saved. A
    // procedure with no row yet counts as having no links.
    static QJsonArray storedLinks() { return db::getSharedContent(QStringLiteral("tka")).value_or(db::SharedContent{}).video_links; }
    void seedLinks(const char *json)
    {
        // A typing mistake in the JSON would give an empty list and let the test go on with
        // nothing seeded.
        QVERIFY(!arr(json).isEmpty());
        // Goes through the save service as this device's own change, unlike remote, which writes
        // to the vault behind the store's back. The list is replaced, not added to.
        QVERIFY(h->services().save.saveSharedField(QStringLiteral("video_links"), arr(json)));
        h->settle();
    }
    // Another device changed the links: the vault row changes and the open card is read again.
    void remote(const std::function<void(QJsonArray &)> &change)
    {
        // Starts from the stored row, so the other shared fields keep their values when only the
        // links change.
        db::SharedContent c = db::getSharedContent(QStringLiteral("tka")).value_or(db::SharedContent{});
        // Needed when there was no row yet, since the default one has no procedure id.
        c.procedure_id = QStringLiteral("tka");
        change(c.video_links);
        db::upsertSharedContent(QStringLiteral("tka"), c);
        h->services().card.refreshOpenCard(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h->settle();
    }
    // Finds a button by its name, such as "Play Medial approach", or with the address when the
    // link has no title. Null means there is no such button, and tests rely on that too.
    QPushButton *button(const QString &name) const { return h->find<QPushButton>(name); }
    QString notice() const { return h->state().uploadNotice ? h->state().uploadNotice->message : QString(); }
    // Writes a file and its media row straight to the vault and returns the row's id. Tests call
    // it before openTab so that the tab finds the row. Only a test that really plays the file
    // needs realClip; for lists and names a few bytes of text will do.
    qint64 addVideoRow(const QString &name, const std::optional<QString> &surgeon, bool realClip = false)
    {
        const QString path = QDir(appData->path()).filePath(QStringLiteral("bramblecrest_media/") + name);
        // Opening a file for writing does not create its folder.
        QDir().mkpath(QFileInfo(path).path());
        if (realClip) {
            bc::test::ClipSpec spec;
            spec.frames = 50;
            spec.sound = false;
            bc::test::writeClip(spec, path);
        } else {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write("not really a video");
        }
        return db::addMedia({QStringLiteral("tka"), std::nullopt, surgeon, path, name, QStringLiteral("video"), std::nullopt});
    }

private slots:
    void init()
    {
        // The order matters: the host's root is the data folder, the harness starts with the host
        // in place, the actions need the harness's services, and the tab is registered before the
        // card opens.
        appData = std::make_unique<bc::test::TempAppData>();
        host = std::make_unique<bc::test::FolderHost>();
        host->root = appData->path();
        Host::setInstance(host.get());
        h = std::make_unique<CardScreenHarness>();
        dialogs = std::make_unique<DialogsWithRemote>();
        videos = std::make_unique<evidence::VideoActions>(h->services());
        // These two outlive a test function, so rows offered or windows counted by the last test
        // would show up in this one.
        offered.clear();
        windowsOpened.clear();
        evidence::VideosTabHooks hooks;
        // Answers only to "TKA", letter case included, so a tab that asked with the id "tka" would
        // get nothing and the recommended tests would fail.
        hooks.recommended = [this](const QString &name) {
            return name == QLatin1String("TKA") ? offered : std::vector<evidence::RecommendedVideo>{};
        };
        // No window is opened here; the call is noted down so a test can compare title and
        // address.
        hooks.openVideoWindow = [this](const QString &url, const QString &title) { windowsOpened << title + u'|' + url; };
        evidence::registerVideosTab(*videos, hooks);
        h->fixture.open();
        h->settle();
    }
    void cleanup()
    {
        // The card leaves the Videos tab while the dialogs, actions and host that the tab uses
        // still exist.
        h->setTab(QStringLiteral("Overview"));
        dialogs.reset();
        h.reset();
        videos.reset();
        // The global pointer is cleared before the host it points to is freed.
        Host::setInstance(nullptr);
        host.reset();
        appData.reset();
    }

    void recommendedShowFiveTechniqueVideosAndEveryTalk()
    {
        // Seven technique videos and two talks make nine. Five techniques and both talks are shown
        // at first, which is seven rows, and the other two are behind the toggle.
        for (int i = 1; i <= 7; ++i)
            offered.push_back(recommended(QStringLiteral("Knee technique %1").arg(i)));
        offered.push_back(recommended(QStringLiteral("Alignment debate"), QStringLiteral("talk")));
        offered.push_back(recommended(QStringLiteral("Kinematic knee talk"), QStringLiteral("talk")));
        // Indexes start at 0, so entry 1 is "Knee technique 2" and entry 3, the manufacturer's, is
        // "Knee technique 4", the row looked at below.
        offered[1].access = QStringLiteral("paid");
        offered[1].accessLabel = QStringLiteral("Subscription");
        offered[1].accessTone = evidence::BadgeTone::Danger;
        offered[2].kind = QStringLiteral("approach");
        offered[3].manufacturer = true;
        openTab();
        QVERIFY(tab()->recommendedSection()->isVisible());
        QVERIFY(!tab()->emptyState()->isVisible());
        QCOMPARE(tab()->recommendedTitles().size(), 7);
        // The techniques hold places 0 to 4 and the talks follow from 5, although seven techniques
        // were offered before the first talk.
        QCOMPARE(tab()->recommendedTitles().at(4), QStringLiteral("Knee technique 5"));
        QCOMPARE(tab()->recommendedTitles().at(5), QStringLiteral("Alignment debate"));
        QVERIFY(tab()->recommendedToggle());
        QCOMPARE(tab()->recommendedToggle()->text(), QStringLiteral("Show 2 more"));

        tab()->recommendedToggle()->click();
        QTRY_COMPARE(tab()->recommendedTitles().size(), 9);
        h->settle();
        QCOMPARE(tab()->recommendedToggle()->text(), QStringLiteral("Show fewer"));

        // The row's badges and line, and a click opens the source page outside.
        auto *row = button(QStringLiteral("Knee technique 4"));
        QVERIFY(row);
        QCOMPARE(row->toolTip(), QStringLiteral("https://videos.example.org/Knee-technique-4"));
        // All labels inside the row are gathered, so the checks below do not depend on where in
        // the row a text stands.
        QStringList texts;
        for (QLabel *l : row->findChildren<QLabel *>())
            texts << l->text();
        QVERIFY(texts.contains(QStringLiteral("Example Journal · Dr Heron · 2022")));
        QVERIFY(texts.contains(QStringLiteral("Industry")));
        // The kind is set on this row, yet no label of its own repeats it.
        QVERIFY(!texts.contains(QStringLiteral("surgical technique")));
        row->click();
        QCOMPARE(dialogs->calls.last(), QStringLiteral("open|https://videos.example.org/Knee-technique-4"));

        // Searching shows every match and no toggle; nothing matching hides the section.
        tab()->searchBox()->setText(QStringLiteral("knee"));
        h->settle();
        // All seven techniques match "knee" in spite of their capital K, and so does "Kinematic
        // knee talk"; "Alignment debate" drops out. That makes 8, past the limit of five
        // techniques.
        QCOMPARE(tab()->recommendedTitles().size(), 8);
        QVERIFY(!tab()->recommendedToggle());
        tab()->searchBox()->setText(QStringLiteral("zzz"));
        h->settle();
        QVERIFY(!tab()->recommendedSection()->isVisible());
        // There are no links or uploads at all, so both lists keep their "yet" texts and do not
        // blame the search.
        QCOMPARE(tab()->linksEmptyText(), QStringLiteral("No video links added yet."));
        QCOMPARE(tab()->uploadsEmptyText(), QStringLiteral("No video files uploaded yet."));
    }

    void emptyProcedureShowsTheEmptyState()
    {
        // Nothing was offered, so there is no recommended section and the whole tab counts as
        // empty.
        openTab();
        QVERIFY(!tab()->recommendedSection()->isVisible());
        QVERIFY(tab()->emptyState()->isVisible());
        // One link is enough to end the empty state, even without a title.
        seedLinks("[{'id':1,'url':'https://example.org/v','title':''}]");
        QVERIFY(!tab()->emptyState()->isVisible());
    }

    void addingLinksChecksTheAddressAndKeepsOthersAdded()
    {
        openTab();
        QVERIFY(!tab()->addLinkButton()->isEnabled());
        // Blanks, then a word without a scheme; editing the address clears the message.
        QTest::keyClicks(tab()->linkUrlBox(), QStringLiteral("   "));
        // The button looks only at whether something was typed; blanks are caught on the click,
        // with a message.
        QVERIFY(tab()->addLinkButton()->isEnabled());
        tab()->addLinkButton()->click();
        QCOMPARE(tab()->linkProblem()->text(), QStringLiteral("Please enter a URL."));
        QVERIFY(tab()->linkProblem()->isVisible());
        tab()->linkUrlBox()->clear();
        QTest::keyClicks(tab()->linkUrlBox(), QStringLiteral("arthroscopy"));
        QVERIFY(!tab()->linkProblem()->isVisible());
        // Return goes through the same check as the button.
        QTest::keyClick(tab()->linkUrlBox(), Qt::Key_Return);
        QCOMPARE(tab()->linkProblem()->text(), QStringLiteral("Invalid URL."));
        // Neither refused attempt reached the vault.
        QVERIFY(storedLinks().isEmpty());

        // Added to the list as the store holds it now: a link added elsewhere stays.
        remote([](QJsonArray &l) { l.append(QJsonObject{{"id", 5}, {"url", "https://vimeo.com/1"}, {"title", ""}}); });
        // The blanks around the address must be gone once stored. The v parameter comes second
        // here, and the link still has to count as a YouTube link for the Play button below.
        tab()->linkUrlBox()->setText(QStringLiteral("  https://www.youtube.com/watch?t=4&v=abc123 "));
        QTest::keyClicks(tab()->linkTitleBox(), QStringLiteral(" Medial approach "));
        QTest::keyClick(tab()->linkTitleBox(), Qt::Key_Return);
        h->settle();
        const QJsonArray stored = storedLinks();
        // Two links: the other device's at 0 and the new one after it. Saving from a list read
        // earlier would have lost the first.
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(1).toObject().value("url").toString(), QStringLiteral("https://www.youtube.com/watch?t=4&v=abc123"));
        QCOMPARE(stored.at(1).toObject().value("title").toString(), QStringLiteral("Medial approach"));
        // The id is a time in milliseconds or later. The clock is read again here, after the save,
        // so this relies on it not having moved past the id. JSON numbers are doubles, hence the
        // cast.
        QVERIFY(stored.at(1).toObject().value("id").toDouble() >= double(bc::clock().nowMs()));
        QVERIFY(tab()->linkUrlBox()->text().isEmpty());
        QVERIFY(tab()->linkTitleBox()->text().isEmpty());
        // A link without a title is listed by its address.
        QCOMPARE(tab()->linkNames(), (QStringList{"https://vimeo.com/1", "Medial approach"}));

        // Only YouTube links play here, each play a window of its own; others open outside.
        QVERIFY(!button(QStringLiteral("Play https://vimeo.com/1")));
        button(QStringLiteral("Play Medial approach"))->click();
        button(QStringLiteral("Play Medial approach"))->click();
        // Two clicks give two equal entries; the second play does not reuse the first window.
        QCOMPARE(windowsOpened, QStringList(2, QStringLiteral("Medial approach|https://www.youtube.com/watch?t=4&v=abc123")));
        button(QStringLiteral("Open in browser https://vimeo.com/1"))->click();
        QCOMPARE(dialogs->calls.last(), QStringLiteral("open|https://vimeo.com/1"));

        // A stored address that is not a web address opens nothing.
        remote([](QJsonArray &l) { l.append(QJsonObject{{"id", 6}, {"url", "javascript:alert(1)"}, {"title", "Bad"}}); });
        // Counted first, so any new dialog or opened page shows as a difference.
        const int calls = int(dialogs->calls.size());
        button(QStringLiteral("Bad"))->click();
        QCOMPARE(dialogs->calls.size(), calls);
        QCOMPARE(notice(), QStringLiteral("That link is not a web address, so it was not opened."));

        // The search filters links by title or address.
        tab()->searchBox()->setText(QStringLiteral("VIMEO"));
        // The Vimeo link has no title, so the match comes from its address, in another letter
        // case.
        h->settle();
        QCOMPARE(tab()->linkNames(), (QStringList{"https://vimeo.com/1"}));
        tab()->searchBox()->setText(QStringLiteral("nothing"));
        h->settle();
        QCOMPARE(tab()->linkNames(), QStringList());
        // There are links, only none that match, so the text names the search instead of saying
        // that none were added.
        QCOMPARE(tab()->linksEmptyText(), QStringLiteral("No links match \"nothing\""));
    }

    void editAndRemoveRefuseALinkChangedElsewhere()
    {
        seedLinks("[{'id':1,'url':'https://a.example.org','title':'A'},{'id':2,'url':'https://b.example.org','title':'B'}]");
        openTab();

        // Edited elsewhere while the editor is open: refused, the editor and the text stay.
        tab()->startEdit(1);
        // startEdit takes a position counted from 0, so this is the editor for B.
        QVERIFY(tab()->editUrlBox());
        QCOMPARE(tab()->editUrlBox()->placeholderText(), QStringLiteral("URL"));
        // Focus arrives through the event loop, so it is waited for.
        QTRY_VERIFY(tab()->editTitleBox()->hasFocus());
        tab()->editTitleBox()->setText(QStringLiteral("B, new title"));
        // The id stays 2 and only the title differs, so finding the link by id is not enough: its
        // content must also be what the editor started from.
        remote([](QJsonArray &l) { l[1] = QJsonObject{{"id", 2}, {"url", "https://b.example.org"}, {"title", "B2"}}; });
        tab()->editSaveButton()->click();
        h->settle();
        QCOMPARE(notice(), evidence::VideosTab::kChangedWhileEditing);
        QVERIFY(tab()->editTitleBox());
        QCOMPARE(tab()->editTitleBox()->text(), QStringLiteral("B, new title"));
        // Escape drops the typed text, and the list shows the other device's title.
        QTest::keyClick(tab()->editUrlBox(), Qt::Key_Escape);
        h->settle();
        QVERIFY(!tab()->editTitleBox());
        QCOMPARE(tab()->linkNames(), (QStringList{"A", "B2"}));

        // A link added in front elsewhere: the edit lands on the same link (found by id).
        tab()->startEdit(1);
        // B2 moves from place 1 to place 2. A save by position would now overwrite A.
        remote([](QJsonArray &l) { l.prepend(QJsonObject{{"id", 9}, {"url", "https://z.example.org"}, {"title", "Z"}}); });
        tab()->editUrlBox()->setText(QStringLiteral(" https://youtu.be/xyz "));
        tab()->editTitleBox()->setText(QStringLiteral(""));
        QTest::keyClick(tab()->editUrlBox(), Qt::Key_Return);
        h->settle();
        QVERIFY(!tab()->editUrlBox());
        // The whole list is compared: Z stays in front, A is untouched, and the edited link keeps
        // its id 2 with the address trimmed and an empty title.
        const QJsonArray expected = arr("[{'id':9,'url':'https://z.example.org','title':'Z'},"
                                        "{'id':1,'url':'https://a.example.org','title':'A'},{'id':2,'url':'https://youtu.be/xyz','title':''}]");
        QCOMPARE(storedLinks(), expected);

        // Removal asks by title (or url), and refuses a link changed while asking.
        dialogs->answers = {true};
        // The list is Z, A and the youtu.be link, so place 1 is A. Its address changes after the
        // question was put and before the yes comes back.
        dialogs->whileAsking = [this] { remote([](QJsonArray &l) { l[1] = QJsonObject{{"id", 1}, {"url", "https://a2.example.org"}, {"title", "A"}}; }); };
        tab()->removeLink(1);
        h->settle();
        QCOMPARE(dialogs->calls.last(), QStringLiteral("confirm|Confirm|Delete video link \"A\"?"));
        QCOMPARE(notice(), evidence::VideosTab::kChangedNotRemoved);
        // The yes was for a link that no longer looks the same, so all three stay.
        QCOMPARE(storedLinks().size(), 3);
        dialogs->answers = {true};
        // whileAsking was used up by the last question, so nothing changes during this one and the
        // removal goes through.
        tab()->removeLink(2);
        h->settle();
        QCOMPARE(dialogs->calls.last(), QStringLiteral("confirm|Confirm|Delete video link \"https://youtu.be/xyz\"?"));
        QCOMPARE(storedLinks().size(), 2);
        QCOMPARE(tab()->linkNames(), (QStringList{"Z", "A"}));
    }

    void uploadsListEverySurgeonAndPlayOneAtATime()
    {
        // Only this file must really play. The other needs no more than a row and an id.
        const qint64 mine = addVideoRow(QStringLiteral("1_clip.mp4"), QStringLiteral("dr_a"), true);
        const qint64 theirs = addVideoRow(QStringLiteral("2_other.mov"), QStringLiteral("dr_b"));
        openTab();
        QCOMPARE(tab()->uploadNames(), (QStringList{"1_clip.mp4", "2_other.mov"}));
        // The uploader's surgeon deleted on another device: "Unknown".
        h->services().store.set([](store::StoreState &s) {
            // The list is swapped for a filtered copy in the store alone; the vault still has the
            // surgeon. The kept records are shared with the old list, not copied.
            auto kept = std::make_shared<std::vector<store::Rec<db::Surgeon>>>();
            for (const auto &sg : *s.surgeons)
                if (sg->id == QLatin1String("dr_a"))
                    kept->push_back(sg);
            s.surgeons = kept;
        });
        h->settle();
        QStringList lines;
        // Takes the part before the first " · " of each visible line, which names the uploader.
        for (QLabel *l : tab()->findChildren<QLabel *>(QStringLiteral("videoMeta")))
            if (l->isVisible())
                lines << l->text().section(QStringLiteral(" · "), 0, 0);
        QCOMPARE(lines, (QStringList{"Uploaded by A", "Uploaded by Unknown"}));

        // The real clip plays inline; playing the other closes it.
        button(QStringLiteral("Play 1_clip.mp4"))->click();
        QTRY_VERIFY(tab()->player());
        QCOMPARE(tab()->playingId(), mine);
        // The duration stays at 0 until the media backend has read the file, so a positive one
        // shows that the clip was really opened.
        QTRY_VERIFY_WITH_TIMEOUT(tab()->player()->player()->duration() > 0, 20000);
        QVERIFY(tab()->player()->problemLabel()->isHidden());
        // The same button now closes the player, and its name changes with that.
        QVERIFY(button(QStringLiteral("Close 1_clip.mp4")));
        button(QStringLiteral("Play 2_other.mov"))->click();
        QTRY_COMPARE(tab()->playingId(), theirs);
        // The old player may take a moment to go, so the count is waited for until one is left.
        QTRY_COMPARE(tab()->findChildren<evidence::VideoPlayer *>().size(), 1);

        // Removing the playing file asks, stops the player and reads the list again.
        dialogs->answers = {true};
        tab()->removeUpload(theirs);
        h->settle();
        // theirs is the file playing at this point, so the removal has to end the playback as
        // well.
        QCOMPARE(dialogs->calls.last(), QStringLiteral("confirm|Confirm|Delete video \"2_other.mov\"?"));
        QVERIFY(!tab()->player());
        QCOMPARE(tab()->uploadNames(), (QStringList{"1_clip.mp4"}));
        tab()->searchBox()->setText(QStringLiteral("knee"));
        h->settle();
        QCOMPARE(tab()->uploadsEmptyText(), QStringLiteral("No videos match \"knee\""));
    }

    void droppedFilesOfAnotherKindAreRefused()
    {
        openTab();
        auto *zone = tab()->findChild<media::DropZone *>();
        QVERIFY(zone);
        const QString clip = QDir(appData->path()).filePath(QStringLiteral("drop/Case 12.MP4"));
        // The host can read this file, so the refusal below is for its kind and not for a failed
        // read.
        host->dropped.insert(QStringLiteral("/drops/notes.txt"), CommandResult::success(QJsonValue(QJsonArray{104, 105})));
        zone->dropPaths({QStringLiteral("/drops/notes.txt")});
        // The drop is handled over the event loop, so the notice is waited for.
        QTRY_COMPARE(notice(), QStringLiteral("Can't add .txt here. This area accepts video files."));
        QVERIFY(tab()->uploadNames().isEmpty());
        // A video is added under its own name for the open surgeon.
        tab()->addFiles({media::DroppedFile{QStringLiteral("Case 12.MP4"), QByteArray("video bytes"), clip}});
        // The name comes back as given, capitals in the extension included, and the row is found
        // under the kind "video".
        h->settle();
        QCOMPARE(tab()->uploadNames(), (QStringList{"Case 12.MP4"}));
        const auto rows = db::getMediaForProcedure(QStringLiteral("tka"), QStringLiteral("video"));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).surgeon_id.value_or(QString()), QStringLiteral("dr_a"));
    }

    void grabs()
    {
        // Long titles show how rows wrap or cut their text at the narrow size. Six of them also
        // bring up the toggle, and the entries changed below give each badge colour a row.
        for (int i = 1; i <= 6; ++i)
            offered.push_back(recommended(QStringLiteral("Cemented knee replacement, step %1 of the approach and balancing").arg(i)));
        offered[2].accessLabel = QStringLiteral("Free account");
        offered[2].accessTone = evidence::BadgeTone::Info;
        offered[3].accessLabel = QStringLiteral("Members");
        offered[3].accessTone = evidence::BadgeTone::Warning;
        offered[3].kind = QStringLiteral("animation");
        offered[4].manufacturer = true;
        offered.push_back(recommended(QStringLiteral("Why alignment matters"), QStringLiteral("talk")));
        seedLinks("[{'id':1,'url':'https://www.youtube.com/watch?v=abc123','title':'Subvastus approach'},"
                  "{'id':2,'url':'https://vimeo.com/123456','title':''}]");
        addVideoRow(QStringLiteral("knee_balancing_case_04.mp4"), QStringLiteral("dr_a"));
        // Two themes, two sizes and two scroll positions make eight pictures.
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // Mode, palette and style sheet are set together, or parts of the window would keep
            // the colours of the other theme.
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            // Leaving the tab and coming back opens it again under the theme just set.
            h->setTab(QStringLiteral("Overview"));
            openTab();
            widgets::restyleThemed(h->window.get());
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                h->window->resize(size);
                // The new size must be laid out before the grab, and before the scroll range is
                // read.
                h->settle();
                // Theme and size go into the name, as in videos-tab-dark-1920x1080, so no picture
                // overwrites another.
                const QString name = QStringLiteral("videos-tab-%1-%2x%3")
                                         .arg(mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                         .arg(size.width())
                                         .arg(size.height());
                QVERIFY(!bc::test::grabToPng(h->window.get(), name).isEmpty());
                // The uploads and links further down.
                auto *scroll = h->screen->findChild<QScrollArea *>();
                QVERIFY(scroll);
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                h->settle();
                QVERIFY(!bc::test::grabToPng(h->window.get(), name + QStringLiteral("-end")).isEmpty());
                // Back to the top, or the next size's first picture would not start there.
                scroll->verticalScrollBar()->setValue(0);
            }
        }
        // The theme belongs to the whole application, so it is put back for tests that run after
        // this one.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(theme::styleSheet(theme::Mode::Light));
    }
};

BC_QTEST_MAIN(VideosTabTest)
#include "videosTabTest.moc"
