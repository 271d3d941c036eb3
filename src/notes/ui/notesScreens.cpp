/*
 * Registers the functions that build the notebook's main page and its sidebar panel, each from the
 * services in the context it is called with.
 */
#include "notes/ui/notesScreens.h"

#include "media/documentAnnotations.h"
#include "notes/noteAttachments.h"
#include "notes/ui/notesSidebarPanel.h"
#include "notes/ui/notesView.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::notes {

void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions &media, NoteExportHooks exportHooks)
{
    // media is held by reference and must outlive this registered function, while the export hooks
    // are copied. Each page built gets its own actions objects.
    screens.addPage(shell::ShellContent::Notes, [&media, exportHooks](const shell::ScreenContext &c) -> QWidget * {
        store::StoreServices &s = c.services;
        return new NotesView(NotesGroups{s.store, s.structure, media, std::make_shared<NotesActions>(s),
                                         std::make_shared<media::DocumentAnnotationActions>(s), exportHooks});
    });
    screens.addSidebarPanel(QStringLiteral("notes"), [](const shell::ScreenContext &c) -> QWidget * {
        // Copied, because the panel keeps using the context after this call has ended.
        const shell::ScreenContext context = c;
        return new NotesSidebarPanel(c.services.store, c.services.structure, [context](const QString &id, const QString &name) {
            // Looked up on each call, so an entry set after the panel was made is still found;
            // without one, the result is empty.
            const shell::EntityMenuEntry entry = context.screens ? context.screens->entityMenuEntry() : shell::EntityMenuEntry();
            return entry ? entry(context, QStringLiteral("noteSection"), id, name) : std::optional<shell::MenuEntry>();
        });
    });
}

} // namespace bc::notes
