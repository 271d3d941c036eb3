// The inline player of an uploaded video file: the picture (16:9), play/pause, a position slider with
// the time, and a line for a file that cannot be played. Plays as soon as it gets its address.
#pragma once

#include <QUrl>
#include <QWidget>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QSlider;
class QVideoWidget;

namespace bc::evidence {

class VideoPlayer : public QWidget {
    Q_OBJECT
public:
    explicit VideoPlayer(const QString &fileName, QWidget *parent = nullptr);
    ~VideoPlayer() override;

    void play(const QUrl &source);
    // Says under the picture that the file cannot be played (no address, or the player's error).
    void showProblem(const QString &text);

    QMediaPlayer *player() const { return player_; }
    QPushButton *playPauseButton() const { return playPause_; }
    QLabel *problemLabel() const { return problem_; }

private:
    void updateControls();
    QMediaPlayer *player_ = nullptr;
    QAudioOutput *audio_ = nullptr;
    QVideoWidget *video_ = nullptr;
    QPushButton *playPause_ = nullptr;
    QSlider *position_ = nullptr;
    QLabel *time_ = nullptr;
    QLabel *problem_ = nullptr;
};

} // namespace bc::evidence
