// The one window "main": its size limits, title, file drop and the interface zoom (Ctrl with =, +,
// - and 0, and Ctrl with the wheel), applied as a global scale of fonts and spacing.
#pragma once

#include "appContext.h"

#include <QMainWindow>

namespace bc::host {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const WindowConfig &cfg, QWidget *parent = nullptr);

    double zoom() const { return zoom_; }
    void setZoom(double z);
    void zoomBy(double delta) { setZoom(zoom_ + delta); }

signals:
    void zoomChanged(double zoom);
    void firstPaint();
    // Paths of files dropped on the window.
    void filesDropped(const QStringList &paths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dropEvent(QDropEvent *e) override;

private:
    WindowConfig cfg_;
    double zoom_ = 1.0;
    bool painted_ = false;
};

// The interface scale applied to the whole application (fonts, style sheet sizes).
void applyInterfaceScale(double zoom);

} // namespace bc::host
