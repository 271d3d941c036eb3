// A page editor in a window over the store card fixture, with the host's file bridge on the test's
// app data folder and a scripted dialog service.
#pragma once

#include "card/cardScreenHarness.h"
#include "media/folderHost.h"
#include "support/testUtil.h"

#include "media/mediaSource.h"
#include "media/offThread.h"
#include "media/settingsMediaActions.h"
#include "notes/ui/noteEditor.h"

#include <QBuffer>
#include <QImage>
#include <QTextEdit>
#include <QThreadPool>

namespace bc::test {

// Gives a test a shown, settled NoteEditor for as long as one local variable lives. The
// constructor installs the host bridge and empties the picture cache before the fixture opens,
// then builds the media actions and last the window with the editor in it. The destructor goes the
// other way, because the editor is handed the fixture's store and the actions, and the
// process-wide host pointer refers to a member.
class NoteEditorHarness {
public:
    explicit NoteEditorHarness(QSize windowSize = {1024, 700})
    {
        host.root = appData.path();
        Host::setInstance(&host);
        media::clearPictureCache();
        fixture.SetUp();
        fixture.open();
        actions = std::make_unique<media::SettingsMediaActions>(*fixture.services);
        actions->mediaRoots = [this] { return media::mediaFolders(appData.path()); };
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        editor = new notes::NoteEditor(fixture.services->store, *actions, window.get());
        layout->addWidget(editor);
        window->resize(windowSize);
        window->show();
        QApplication::setActiveWindow(window.get());
        (void)QTest::qWaitForWindowExposed(window.get());
        CardScreenHarness::settle();
    }
    ~NoteEditorHarness()
    {
        // Deleting the window deletes the editor, its child. The two pools then get up to ten
        // seconds each to finish before the actions and the fixture go.
        window.reset();
        QThreadPool::globalInstance()->waitForDone(10000);
        media::mediaWorkers().waitForDone(10000);
        CardScreenHarness::settle();
        actions.reset();
        fixture.TearDown();
        Host::setInstance(nullptr);
    }

    QTextEdit *area() const { return editor->textArea(); }

    TempAppData appData;
    FolderHost host;
    CardHarnessFixture fixture;
    ScriptedDialogs dialogs;
    std::unique_ptr<media::SettingsMediaActions> actions;
    std::unique_ptr<QWidget> window;
    notes::NoteEditor *editor = nullptr;
};

} // namespace bc::test
