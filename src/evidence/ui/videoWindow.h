// The window a YouTube link plays in: a top-level web view named "yt_<ms>", titled with the link's
// title (or "YouTube"), 1024 × 640, centred. Its page is remote, so it gets no bridge and no web
// channel; the main frame stays on the video sites (the video_origins setting) and every other link,
// and every page that asks for a new window, goes to the system's browser instead. Whatever the page
// loads (frames, pictures, scripts, streams) may reach only the origins videoPageOrigins() admits.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

namespace bc::evidence {

// Set before the application object is made: the web view's shared GL contexts and, for a program
// run as root (CI containers), Chromium's sandbox off, as Chromium refuses to start there with it.
void prepareVideoWindows();

// The origins ("scheme://host[:port]") that the video_origins setting lists.
QStringList videoOrigins();
bool isVideoOrigin(const QUrl &url, const QStringList &origins);

// Opens a new window for the address (one per call) and answers it; it deletes itself when closed.
QWidget *openVideoWindow(const QString &url, const QString &title);

} // namespace bc::evidence
