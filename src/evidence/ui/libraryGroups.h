// What the evidence and video library screens are built with: the store and the action groups they
// call, and the program's hooks (citation look-up, recommended videos, the playback window, the copy
// row of a section's menu).
#pragma once

#include "evidence/citation.h"
#include "evidence/libraryActions.h"
#include "evidence/videoLinks.h"
#include "shell/ui/screenRegistry.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::store {
class Store;
class NavigationActions;
class StructureActions;
} // namespace bc::store

namespace bc::media {
class DocumentAnnotationActions;
class SettingsMediaActions;
} // namespace bc::media

namespace bc::evidence {

struct LibraryHooks {
    // The look-up behind "Fetch Citation" (none: fetchCitation).
    std::function<QCoro::Task<CitationResult>(QString text)> citation;
    // The recommended videos of a procedure name (none: the section never shows).
    RecommendedVideoSource recommended;
    // Plays a YouTube link in a window of its own (none: links have no "▶ Play").
    std::function<void(const QString &url, const QString &title)> openVideoWindow;
    // The publish or copy row of a custom section's menu (by id and name), none where it does not apply.
    std::function<std::optional<shell::MenuEntry>(const QString &id, const QString &name)> sectionMenuRow;
    // The reference counts of a procedure name (none: the shipped tables, loaded off the GUI thread).
    ReferenceCountsFor referenceCounts;
};

struct LibraryGroups {
    store::Store &store;
    store::NavigationActions &nav;
    store::StructureActions &structure;
    media::SettingsMediaActions &media;
    LibraryActions &library;
    // Markup of the PDFs the pages show (none: read only).
    std::shared_ptr<media::DocumentAnnotationActions> annotations;
    LibraryHooks hooks;
};

} // namespace bc::evidence
