// The card screen's tabs, in their order, and the pure rules around them: which tabs hold content
// (the dots of the tab bar), the card body key that decides when a tab body is rebuilt, and the
// runner that ignores a card removed on another device.
#pragma once

#include "store/state.h"
#include "text/hasContent.h"

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>

namespace bc::card {

struct ProcedureTab {
    QString id;
    QString label;
};

// The ten tabs in the order of the tab bar.
const QList<ProcedureTab> &procedureTabs();
// Tab keys in display order.
QStringList cardTabKeys();
// The tab id shown for an activeTab value: itself when it is a tab, else "Overview".
QString shownTabId(const QString &activeTab);
// The media contexts that count as a tab's own pictures and files (none for Pearls).
QStringList tabMediaContexts(const QString &tabId);

// Whether a value holds anything (the one content test of stored values).
using text::hasContent;

struct CardContent {
    store::Rec<db::ProcedureOverride> override;
    store::Rec<db::SharedContent> shared;
    store::List<db::ProcedureStep> steps;
    store::List<db::CardInstrument> instruments;
    store::List<db::Implant> implants;
    store::List<db::MediaItem> media;
    QString procId;
};

// Per tab id, whether the open card has content there.
QHash<QString, bool> tabsWithContent(const CardContent &card);

// "<scope>|<workspace or empty>|<procedure>|<surgeon>": a tab body lives only under one key.
QString cardBodyKey(const store::StoreState &s);

// Runs a card action: false when it answered false or failed because the card was removed on
// another device (the store has said so); any other failure goes to report and counts as done.
bool runIgnoringRemovedElsewhere(const std::function<bool()> &action,
                                 const std::function<void(std::exception_ptr)> &report = {});

// The Share button of the surgeon row.
struct ShareInputs {
    bool canCreateLinks = false;
    bool demoMode = false;
    bool personalScope = false;
    bool librarySurgeon = false;
    bool loadedIsThisCard = false;
    bool slicePaused = false;
    bool hasShareableContent = false;
};
struct ShareButtonState {
    bool visible = false;
    bool enabled = false;
    QString title;
    bool operator==(const ShareButtonState &) const = default;
};
ShareButtonState shareButtonState(const ShareInputs &in);

} // namespace bc::card
