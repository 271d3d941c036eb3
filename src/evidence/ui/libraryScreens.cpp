/*
 * Shows one library as a stack of two layers: its index, made once and kept, and at most one page
 * for a procedure or custom section, made when needed. The store's selection drives it all: a
 * bound selector reports a change, follow() turns the selection into a target and a short key, and
 * a new key swaps the page. Nothing here sets the selection. The registration at the end gives the
 * shell the factories for the page and sidebar panel of both libraries, each built from the
 * services of the context it is called with.
 */
#include "evidence/ui/libraryScreens.h"

#include "evidence/ui/evidenceLibraryPage.h"
#include "evidence/ui/libraryHome.h"
#include "evidence/ui/librarySidebarPanel.h"
#include "evidence/ui/videoLibraryPage.h"
#include "media/documentAnnotations.h"
#include "shell/ui/screenRegistry.h"
#include "shell/ui/sidebarParts.h"
#include "store/selectors.h"
#include "store/services.h"

#include <QStackedLayout>

namespace bc::evidence {

namespace {

// The part of the store state that decides what the screen shows. sectionExists is compared too,
// so deleting the selected section counts as a change although both ids stay the same.
struct Selection {
    store::OptText procId;
    store::OptText sectionId;
    bool sectionExists = false;
    bool operator==(const Selection &) const = default;
};

Selection selectionOf(LibraryKind kind, const store::StoreState &s)
{
    Selection out;
    out.procId = kind == LibraryKind::Video ? s.selectedVideoProcId : s.selectedEvidenceProcId;
    out.sectionId = kind == LibraryKind::Video ? s.selectedVideoCustomSectionId : s.selectedEvidenceCustomSectionId;
    // An unset section id gives false without a lookup.
    out.sectionExists = out.sectionId && shell::findById(s.customSections, *out.sectionId) != nullptr;
    return out;
}

} // namespace

LibraryScreen::LibraryScreen(LibraryKind kind, LibraryGroups groups, QWidget *parent)
    : QWidget(parent), kind_(kind), groups_(std::move(groups))
{
    setObjectName(kind == LibraryKind::Video ? QStringLiteral("videoLibrary") : QStringLiteral("evidenceLibrary"));
    setAccessibleName(kind == LibraryKind::Video ? QStringLiteral("Video Library") : QStringLiteral("Evidence Library"));
    auto *stack = new QStackedLayout(this);
    home_ = new LibraryHome(kind, groups_, this);
    stack->addWidget(home_);
    store::bindSelector(this, groups_.store, [kind](const store::StoreState &s) { return selectionOf(kind, s); },
                        [this](const Selection &) { follow(); });
}

LibraryScreen::~LibraryScreen() = default;

void LibraryScreen::follow()
{
    const Selection sel = selectionOf(kind_, groups_.store.get());
    // An existing section wins over a procedure. If the section is gone, the procedure id is used
    // when there is one, otherwise the target stays empty and means the index.
    LibraryTarget target{kind_, {}, {}};
    if (sel.sectionId && sel.sectionExists)
        target.sectionId = *sel.sectionId;
    else if (sel.procId)
        target.procedureId = *sel.procId;
    // The prefix keeps the two id spaces apart: procedure 7 gives "p:7", section 7 gives "s:7",
    // and the index has the empty key, which is also the key the screen starts with.
    const QString key = target.sectionId.isEmpty() ? (target.procedureId.isEmpty() ? QString() : QStringLiteral("p:") + target.procedureId)
                                                   : QStringLiteral("s:") + target.sectionId;
    // The same target keeps its page, and with it whatever state the page holds.
    if (key == shownKey_)
        return;
    shownKey_ = key;
    auto *stack = static_cast<QStackedLayout *>(layout());
    if (page_) {
        stack->removeWidget(page_);
        page_->hide();
        // Deletion waits for the event loop, so a call still running inside the old page can
        // finish.
        page_->deleteLater();
        page_ = nullptr;
    }
    if (key.isEmpty()) {
        stack->setCurrentWidget(home_);
        home_->reload(); // returning from a page reads the index again
        return;
    }
    if (kind_ == LibraryKind::Video)
        page_ = new VideoLibraryPage(groups_, target, this);
    else
        page_ = new EvidenceLibraryPage(groups_, target, this);
    stack->addWidget(page_);
    stack->setCurrentWidget(page_);
}

void registerLibraries(shell::ScreenRegistry &screens, media::SettingsMediaActions &media, LibraryActions &library, LibraryHooks hooks)
{
    // media and library are held by reference in factories that the registry keeps, so both must
    // outlive it.
    auto groupsFor = [&media, &library, hooks](const shell::ScreenContext &c) {
        store::StoreServices &s = c.services;
        LibraryHooks h = hooks;
        const shell::ScreenContext context = c;
        h.sectionMenuRow = [context](const QString &id, const QString &name) {
            // The registry is asked when the row is wanted, not now, so an entry set after
            // registration is still found.
            const shell::EntityMenuEntry entry = context.screens ? context.screens->entityMenuEntry() : shell::EntityMenuEntry();
            return entry ? entry(context, QStringLiteral("customSection"), id, name) : std::optional<shell::MenuEntry>();
        };
        return LibraryGroups{s.store, s.nav, s.structure, media, library, std::make_shared<media::DocumentAnnotationActions>(s), h};
    };
    for (const LibraryKind kind : {LibraryKind::Evidence, LibraryKind::Video}) {
        const auto content = kind == LibraryKind::Video ? shell::ShellContent::Videos : shell::ShellContent::Evidence;
        screens.addPage(content, [groupsFor, kind](const shell::ScreenContext &c) -> QWidget * { return new LibraryScreen(kind, groupsFor(c)); });
        screens.addSidebarPanel(kind == LibraryKind::Video ? QStringLiteral("videos") : QStringLiteral("evidence"),
                                [groupsFor, kind](const shell::ScreenContext &c) -> QWidget * { return new LibrarySidebarPanel(kind, groupsFor(c)); });
    }
}

} // namespace bc::evidence
