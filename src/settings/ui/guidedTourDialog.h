// The guided tour: a walkthrough over screenshots of the program in the window's dialog frame. Twelve
// chapters and a closing page, a rail to jump between them, strips of pictures with markers to press,
// a popup saying what the pressed control does, the arrow keys and Escape. Closing fades the card out
// over 220 ms, marks the device and then calls onClose.
#pragma once

#include "settings/guidedTour.h"
#include "widgets/dialogShell.h"

#include <functional>
#include <memory>

namespace bc::settings {

inline constexpr int kTourCloseMs = 220;

class GuidedTour : public widgets::DialogShell {
    Q_OBJECT
public:
    // Covers window (a top-level widget) until it closes.
    GuidedTour(QWidget *window, std::function<void()> onClose = {}, TourFlagPorts flag = deviceTourFlag());
    ~GuidedTour() override;
    static GuidedTour *open(QWidget *window, std::function<void()> onClose = {});

    int page() const;  // 0..12; 12 is the closing page
    int frame() const; // the strip's frame on a chapter page
    bool closing() const;
    // The popup after a marker was pressed, while it is open.
    QWidget *popup() const;

    void goToPage(int page);
    void next(); // closes on the last page
    void back();
    // Starts closing (any way: Skip, ✕, Escape, the last Next).
    void close();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace bc::settings
