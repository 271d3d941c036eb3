// The guided tour's content and rules: the twelve chapters over screenshots of the program, where a
// marker's label and the popup sit, what pressing a marker does, whether the tour is offered on this
// device, and where a screenshot is shipped.
#pragma once

#include "store/state.h"

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace bc::settings {

// A control to press on a screenshot.
struct TourHotspot {
    QString pos;   // a name of HOTSPOT_POSITIONS
    QString label; // the control's text
    QString does;  // what the control does
    bool advance = false; // pressing it moves the strip to its next picture
};

struct TourFrame {
    QString img; // screenshot base name
    QString caption;
    QList<TourHotspot> hotspots;
};

// A chapter: a still picture (one frame, no markers) or a strip of frames.
struct TourStep {
    QString title;
    QString blurb;   // rich text
    QString callout; // rich text; empty: no tip box
    bool still = false;
    QList<TourFrame> frames;
};

// A marker's place in percent of the screenshot, x from the left and y from the top.
struct HotspotPosition {
    double x = 0;
    double y = 0;
};

// The chapters, in order.
const QList<TourStep> &TOUR_STEPS();
// Where each named control sits on its screenshot; written by scripts/tools/grab-help-screens.
const QHash<QString, HotspotPosition> &HOTSPOT_POSITIONS();
// A position by name ({50, 50} for an unknown name, so a marker is never lost off the picture).
HotspotPosition hotspotPosition(const QString &name);

// The twelve chapters and the closing page.
inline constexpr int kTourPageCount = 13;
inline const QString kTourDeviceFlag = QStringLiteral("bramblecrest_onboarded_v1");

// Where a marker's label goes.
enum class LabelAlign { Left, Center, Right };
struct MarkerPlacement {
    LabelAlign align = LabelAlign::Center;
    bool below = true; // under the marker; else above it
};
MarkerPlacement markerPlacement(HotspotPosition at);

// The corner of the picture the popup sits in: away from the marker at `at`.
struct PopupCorner {
    bool bottom = false;
    bool right = false;
};
PopupCorner popupCorner(HotspotPosition at);

// What pressing a marker leads to.
struct MarkerPress {
    int frame = 0;     // the strip's frame afterwards
    bool moved = false;
    std::optional<TourHotspot> hint; // the marker to press next; none: the flow is done
};
MarkerPress pressMarker(const TourStep &step, int frame, int hotspot);
// A frame's advancing marker, when it has one.
std::optional<TourHotspot> advancingHotspot(const TourFrame &frame);

// The device flag, read and written through these (the device's local storage by default; process
// memory in the demo). A read or write may throw.
struct TourFlagPorts {
    std::function<std::optional<QString>(const QString &key)> read;
    std::function<void(const QString &key, const QString &value)> write;
};
TourFlagPorts deviceTourFlag();

// Whether the tour is to be offered now: never to an onboarded account nor on a device that already
// offered it (or whose storage cannot be read); otherwise the device is marked and the answer is yes.
bool shouldShowTour(const store::OptText &onboardedAt, const TourFlagPorts &flag = deviceTourFlag());
// Marks the device once the tour closes; a failure to store is only logged.
void markTourSeen(const TourFlagPorts &flag = deviceTourFlag());

// The shipped path of a screenshot ("/how-to/<name>.png").
QString tourImage(const QString &name);

// A help topic of Settings > Help.
struct HelpTopic {
    QString icon;
    QString title;
    QString body; // plain text
};
// The twenty topics in order; the shortcut texts as this platform writes them.
QList<HelpTopic> HELP_TOPICS(bool mac);
QList<HelpTopic> HELP_TOPICS();

} // namespace bc::settings
