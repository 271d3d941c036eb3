// The evidence and video libraries as the shell's pages for the rail's "Evidence" and "Videos", and
// their index panels in the sidebar.
#pragma once

#include "evidence/ui/libraryGroups.h"

#include <QWidget>
#include <memory>

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::evidence {

class LibraryHome;

// The page of one library: its index, or the page of the procedure or custom section the store's
// selection names (a selected section that no longer exists shows the procedure page or the index).
class LibraryScreen : public QWidget {
    Q_OBJECT
public:
    LibraryScreen(LibraryKind kind, LibraryGroups groups, QWidget *parent = nullptr);
    ~LibraryScreen() override;

    LibraryHome *home() const { return home_; }
    // The procedure or section page shown now (null on the index).
    QWidget *page() const { return page_; }

private:
    void follow();
    LibraryKind kind_;
    LibraryGroups groups_;
    LibraryHome *home_ = nullptr;
    QWidget *page_ = nullptr;
    QString shownKey_;
};

// Registers both library pages and their sidebar panels. hooks.sectionMenuRow is filled from the
// registry's entity menu entry.
void registerLibraries(shell::ScreenRegistry &screens, media::SettingsMediaActions &media, LibraryActions &library, LibraryHooks hooks);

} // namespace bc::evidence
