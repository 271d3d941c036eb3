// Previous / next controls over a picture viewer: round arrows at its left and right edges, a
// counter at the bottom centre, and the Left / Right keys while the viewer is shown. No wrap-around:
// the arrow at an end is disabled.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace bc::shell {

struct GalleryProps {
    int index = -1;
    int count = 0;
    std::function<void(int index)> onGo;
    QString noun = QStringLiteral("picture");
    bool keys = true;
};

// What an arrow key does: not handled (the key goes on), or handled, with the index to go to when
// there is one (none at an end).
struct GalleryKeyResult {
    bool handled = false;
    std::optional<int> go;
};
// focusInText: the focus is in a text input, text area, selection list or a region edited in place.
GalleryKeyResult galleryKey(int key, Qt::KeyboardModifiers modifiers, bool focusInText, int index, int count);

class GalleryArrows : public QWidget {
    Q_OBJECT
public:
    // Lies over the viewer (its parent) and follows its size; only the controls take clicks.
    explicit GalleryArrows(QWidget *viewer);
    ~GalleryArrows() override;
    void setProps(GalleryProps props);

    QPushButton *previousButton() const { return previous_; }
    QPushButton *nextButton() const { return next_; }
    QLabel *counter() const { return counter_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void go(int delta);
    void relayout();
    bool shown() const;

    GalleryProps props_;
    QWidget *viewer_;
    QPushButton *previous_ = nullptr;
    QPushButton *next_ = nullptr;
    QLabel *counter_ = nullptr;
};

} // namespace bc::shell
