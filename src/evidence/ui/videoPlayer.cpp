/*
 * Plays one video address in a widget with its own controls. The constructor wires a media player
 * to the picture and sound outputs. From then on the player's signals drive the slider, the time
 * text and the button's label, while the button and the slider only send requests to the player. A
 * caller builds the widget first and hands it the address later, and may hand it another one
 * afterwards. Playback errors and a caller's own failures end in the same message line.
 */
#include "evidence/ui/videoPlayer.h"

#include "widgets/themedStyle.h"

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <algorithm>
#include <climits>

namespace bc::evidence {

namespace {

// Minutes are padded only when there are hours: 65000 ms gives 1:05 and 3725000 ms gives 1:02:05.
// Parts of a second are dropped, and a negative time counts as 0.
QString clockText(qint64 ms)
{
    const qint64 s = std::max<qint64>(0, ms / 1000);
    return s >= 3600 ? QStringLiteral("%1:%2:%3").arg(s / 3600).arg((s / 60) % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'))
                     : QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The picture keeps 16:9 at the width it is given.
class WideVideo : public QVideoWidget {
public:
    using QVideoWidget::QVideoWidget;
    bool hasHeightForWidth() const override { return true; }
    // Whole-number arithmetic: the maximum width set in the constructor, 960, gives a height of
    // 540.
    int heightForWidth(int w) const override { return w * 9 / 16; }
    QSize sizeHint() const override { return {640, 360}; }
};

} // namespace

VideoPlayer::VideoPlayer(const QString &fileName, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("videoPlayer"));
    setAccessibleName(QStringLiteral("Player for ") + fileName);
    setContextMenuPolicy(Qt::NoContextMenu);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(6);

    video_ = new WideVideo(this);
    video_->setContextMenuPolicy(Qt::NoContextMenu);
    video_->setAccessibleName(QStringLiteral("Video picture"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    video_->setSizePolicy(policy);
    video_->setMaximumWidth(960);
    column->addWidget(video_);

    auto *controls = new QHBoxLayout;
    controls->setSpacing(8);
    playPause_ = new QPushButton(QStringLiteral("Pause"), this);
    playPause_->setAccessibleName(QStringLiteral("Pause"));
    position_ = new QSlider(Qt::Horizontal, this);
    position_->setAccessibleName(QStringLiteral("Position"));
    // The range stays empty until durationChanged brings the length, so there is nothing to drag
    // to before that.
    position_->setRange(0, 0);
    time_ = new QLabel(QStringLiteral("0:00 / 0:00"), this);
    time_->setAccessibleName(QStringLiteral("Time"));
    widgets::setThemedStyle(time_, QStringLiteral("color: {--text-muted}; font-size: 12px;"));
    controls->addWidget(playPause_);
    controls->addWidget(position_, 1);
    controls->addWidget(time_);
    column->addLayout(controls);

    problem_ = new QLabel(this);
    problem_->setWordWrap(true);
    problem_->setAccessibleName(QStringLiteral("Player message"));
    widgets::setThemedStyle(problem_, QStringLiteral("color: {--danger-text};"));
    problem_->hide();
    column->addWidget(problem_);

    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(this);
    player_->setAudioOutput(audio_);
    player_->setVideoOutput(video_);

    connect(playPause_, &QPushButton::clicked, this, [this] {
        if (player_->playbackState() == QMediaPlayer::PlayingState)
            player_->pause();
        else
            player_->play();
    });
    // sliderMoved comes only from the user's dragging, so the setValue call below does not seek in
    // turn.
    connect(position_, &QSlider::sliderMoved, this, [this](int ms) { player_->setPosition(ms); });
    connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
        // The slider counts milliseconds in an int, so a longer duration is held at INT_MAX, a
        // little under 25 days.
        position_->setRange(0, int(std::min<qint64>(ms, INT_MAX)));
        updateControls();
    });
    connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
        // While the handle is held, playback must not pull it away from the user; the time text
        // still follows.
        if (!position_->isSliderDown())
            position_->setValue(int(std::min<qint64>(ms, INT_MAX)));
        updateControls();
    });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this] { updateControls(); });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString &text) {
        showProblem(QStringLiteral("This video could not be played: ") +
                    (text.isEmpty() ? QStringLiteral("the file's format is not supported.") : text));
    });
}

VideoPlayer::~VideoPlayer()
{
    // Stopped before the picture goes, so no frame reaches a deleted output.
    player_->disconnect(this);
    // With the connections already cut, the state change that stopping causes no longer reaches
    // updateControls in a widget that is going away.
    player_->stop();
}

void VideoPlayer::play(const QUrl &source)
{
    problem_->hide();
    player_->setSource(source);
    player_->play();
}

void VideoPlayer::showProblem(const QString &text)
{
    problem_->setText(text);
    problem_->show();
}

void VideoPlayer::updateControls()
{
    // The label names what the next click does, so paused and stopped both read Play, matching the
    // clicked handler.
    const bool playing = player_->playbackState() == QMediaPlayer::PlayingState;
    const QString label = playing ? QStringLiteral("Pause") : QStringLiteral("Play");
    playPause_->setText(label);
    playPause_->setAccessibleName(label);
    time_->setText(clockText(player_->position()) + QStringLiteral(" / ") + clockText(player_->duration()));
}

} // namespace bc::evidence
