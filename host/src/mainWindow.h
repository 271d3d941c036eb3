// The one window "main": its size limits, title, icon, file drop and the interface zoom (Ctrl with =,
// +, - and 0, and Ctrl with the wheel), applied as a global scale of fonts and spacing in the current
// theme. It holds the root as its content and asks it before it closes; an error caught while an event
// was delivered replaces the content with the error screen.
#pragma once

#include "appContext.h"

#include "core/theme.h"

#include <QMainWindow>
#include <functional>

namespace bc::host {

// Where the window first opens: the wanted size cut to the screen's free area (never below the
// minimum), centred in that area.
QRect firstFrame(QSize wanted, QSize minimum, const QRect &available);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const WindowConfig &cfg, QWidget *parent = nullptr);

    double zoom() const { return zoom_; }
    void setZoom(double z);
    void zoomBy(double delta) { setZoom(zoom_ + delta); }
    // Switches the interface to a theme, keeping the zoom.
    void setThemeMode(theme::Mode mode);
    // Replaces the whole window with the error screen: "Something went wrong" and a Reload button.
    void showErrorScreen();
    // The window's content (the root).
    void setContent(QWidget *content);
    // Asked on each close request: true lets the window close now; false holds it (the guard closes
    // the window itself later).
    void setCloseGuard(std::function<bool()> guard) { closeGuard_ = std::move(guard); }

signals:
    void zoomChanged(double zoom);
    void firstPaint();
    // Paths of files dropped on the window.
    void filesDropped(const QStringList &paths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *e) override;
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dropEvent(QDropEvent *e) override;

private:
    WindowConfig cfg_;
    double zoom_ = 1.0;
    int wheelRemainder_ = 0; // wheel movement short of a whole notch (touchpads send small steps)
    bool painted_ = false;
    std::function<bool()> closeGuard_;
};

// The error screen's text; it says that we were notified only when crash reporting is on.
QString errorScreenText(bool crashReportingOn);
// Crash reporting is on once the crash-report service has started (the program says so at start-up).
bool crashReportingOn();
void setCrashReportingOn(bool on);

// The interface scale applied to the whole application (fonts, style sheet sizes), in the current theme.
void applyInterfaceScale(double zoom);
// The program's icon (also the window's).
QIcon appIcon();

} // namespace bc::host
