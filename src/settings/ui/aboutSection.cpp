#include "settings/ui/aboutSection.h"

#include "core/assets.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "evidence/literature.h"
#include "settings/releaseNotes.h"
#include "settings/ui/settingsSections.h"
#include "settings/ui/updatePrompt.h"
#include "settings/ui/whatsNewDialog.h"
#include "shell/ui/screenRegistry.h"
#include "widgets/themedStyle.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

QLabel *label(const QString &text, const QString &css, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(l, css);
    return l;
}

const QString kRowLabel = QStringLiteral("QLabel { color: {--text-secondary}; font-size: {--text-sm}; }");
const QString kRowValue = QStringLiteral("QLabel { color: {--text-primary}; font-size: {--text-sm}; font-weight: 600; }");
const QString kLinkButton = QStringLiteral("QPushButton { background: transparent; border: none; padding: 0; "
                                           "color: {--accent-text}; font-size: {--text-sm}; font-weight: 600; text-align: left; }"
                                           " QPushButton:hover { text-decoration: underline; }");
const QString kCheckButton =
    QStringLiteral("QPushButton { background: {--bg-white}; color: {--text-primary}; border: 1px solid {--border}; "
                   "border-radius: 8px; padding: 6px 14px; font-size: {--text-sm}; font-weight: 600; }"
                   " QPushButton:hover { background: {--bg-hover}; }"
                   " QPushButton:disabled { color: {--text-muted}; background: {--bg-hover}; border-color: {--border-light}; }");
const QString kPrimaryButton =
    QStringLiteral("QPushButton { background: {--accent}; color: {--text-inverse}; border: 1px solid {--accent}; "
                   "border-radius: 8px; padding: 6px 14px; font-size: {--text-sm}; font-weight: 600; }"
                   " QPushButton:hover { background: {--accent-hover}; }");

} // namespace

AboutSection::AboutSection(QWidget *window, QWidget *parent) : QWidget(parent), window_(window)
{
    setObjectName(QStringLiteral("settings-about"));
    setAccessibleName(QStringLiteral("About"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(14);
    auto *title = new QLabel(QStringLiteral("About"), this);
    title->setObjectName(QStringLiteral("settingsSectionTitle"));
    col->addWidget(title);

    // The banner: icon, name, tagline and version.
    auto *banner = new QFrame(this);
    banner->setObjectName(QStringLiteral("aboutBanner"));
    widgets::setThemedStyle(banner, QStringLiteral("QFrame#aboutBanner { background: {--accent-light}; border: 1px solid "
                                                   "{--accent-border}; border-radius: 12px; }"));
    auto *bannerRow = new QHBoxLayout(banner);
    bannerRow->setContentsMargins(18, 16, 18, 16);
    bannerRow->setSpacing(16);
    auto *icon = new QLabel(banner);
    QPixmap pix;
    if (const auto bytes = assets::read(QStringLiteral("/app-icon.png")))
        pix.loadFromData(*bytes);
    if (!pix.isNull()) {
        const qreal dpr = devicePixelRatioF();
        QPixmap scaled = pix.scaled(QSize(56, 56) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(dpr);
        icon->setPixmap(scaled);
    }
    icon->setFixedSize(56, 56);
    icon->setAccessibleName(QStringLiteral("Bramblecrest icon"));
    bannerRow->addWidget(icon, 0, Qt::AlignVCenter);
    auto *words = new QVBoxLayout;
    words->setSpacing(2);
    auto *name = label(QStringLiteral("Bramblecrest"),
                       QStringLiteral("QLabel { color: {--text-primary}; font-size: {--text-xl}; font-weight: 700; background: transparent; }"),
                       banner);
    name->setObjectName(QStringLiteral("aboutName"));
    words->addWidget(name);
    words->addWidget(label(QStringLiteral("Unlock Precision. Power Every Decision."),
                           QStringLiteral("QLabel { color: {--text-secondary}; font-size: {--text-sm}; background: transparent; }"),
                           banner));
    auto *version = label(QStringLiteral("Version ") + newestVersion(),
                          QStringLiteral("QLabel { color: {--accent-text}; font-size: {--text-sm}; font-weight: 600; background: transparent; }"),
                          banner);
    version->setObjectName(QStringLiteral("aboutVersion"));
    words->addWidget(version);
    bannerRow->addLayout(words, 1);
    col->addWidget(banner);

    // The rows.
    auto *rows = new QWidget(this);
    auto *grid = new QGridLayout(rows);
    grid->setContentsMargins(4, 0, 4, 0);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(12);
    grid->setColumnMinimumWidth(0, 140);
    grid->setColumnStretch(1, 1);
    int row = 0;
    auto addRow = [&](const QString &name, QWidget *value) {
        auto *l = label(name, kRowLabel, rows);
        grid->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(value, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        l->setBuddy(value);
        ++row;
    };
    addRow(QStringLiteral("Claude Model"), label(QStringLiteral("claude-sonnet-5"), kRowValue, rows));
    addRow(QStringLiteral("Gemini Model"), label(QString::fromLatin1(evidence::GEMINI_MODEL), kRowValue, rows));
    addRow(QStringLiteral("Evidence Search"), label(QStringLiteral("PubMed / NCBI (free)"), kRowValue, rows));
    auto *notes = new QPushButton(QStringLiteral("View release notes →"), rows);
    notes->setAccessibleName(QStringLiteral("View release notes →"));
    notes->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(notes, kLinkButton);
    connect(notes, &QPushButton::clicked, this, &AboutSection::openReleaseNotes);
    addRow(QStringLiteral("What's New"), notes);

    // The manual update check asks the desktop host's updater.
    if (Host::instance()) {
        updates_ = new QWidget(rows);
        auto *line = new QHBoxLayout(updates_);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        checkText_ = label(QString(), kRowValue, updates_);
        checkText_->setObjectName(QStringLiteral("aboutUpdateText"));
        checkButton_ = new QPushButton(updates_);
        checkButton_->setObjectName(QStringLiteral("aboutUpdateCheck"));
        checkButton_->setCursor(Qt::PointingHandCursor);
        widgets::setThemedStyle(checkButton_, kCheckButton);
        connect(checkButton_, &QPushButton::clicked, this, &AboutSection::checkForUpdates);
        installButton_ = new QPushButton(QStringLiteral("Install now"), updates_);
        installButton_->setAccessibleName(QStringLiteral("Install now"));
        installButton_->setCursor(Qt::PointingHandCursor);
        widgets::setThemedStyle(installButton_, kPrimaryButton);
        connect(installButton_, &QPushButton::clicked, this, &AboutSection::installFound);
        line->addWidget(checkText_);
        line->addWidget(checkButton_);
        line->addWidget(installButton_);
        addRow(QStringLiteral("Updates"), updates_);
        showState(UpdateCheckState::Idle);
    }
    col->addWidget(rows);
}

AboutSection::~AboutSection() = default;

QWidget *AboutSection::dialogWindow() const { return window_ ? window_->window() : window(); }

void AboutSection::showState(UpdateCheckState state)
{
    state_ = state;
    if (!updates_)
        return;
    QString text;
    switch (state) {
    case UpdateCheckState::Found:
        text = QStringLiteral("Version %1 is available").arg(found_.value(QStringLiteral("version")).toString());
        break;
    case UpdateCheckState::Current:
        text = QStringLiteral("You're up to date");
        break;
    case UpdateCheckState::Error:
        text = QStringLiteral("Couldn't check — are you online?");
        break;
    case UpdateCheckState::Idle:
    case UpdateCheckState::Checking:
        break;
    }
    checkText_->setText(text);
    checkText_->setVisible(!text.isEmpty());
    const bool checking = state == UpdateCheckState::Checking;
    checkButton_->setText(checking ? QStringLiteral("Checking…") : QStringLiteral("Check if you are up to date"));
    checkButton_->setAccessibleName(checkButton_->text());
    checkButton_->setEnabled(!checking);
    checkButton_->setVisible(state != UpdateCheckState::Found);
    installButton_->setVisible(state == UpdateCheckState::Found);
}

namespace {
QCoro::Task<void> manualCheck(std::weak_ptr<int> alive, AboutSection *section, std::function<void(std::optional<QJsonObject>, bool)> done)
{
    std::optional<QJsonObject> offer;
    bool failed = false;
    try {
        Host *host = Host::instance();
        if (!host)
            throw Error(QStringLiteral("The updater is not available."));
        QCoro::Task<QJsonObject> checking = host->checkForUpdate();
        const QJsonObject answer = co_await checking;
        if (!answer.isEmpty() && answer.value(QStringLiteral("available")).toBool())
            offer = answer;
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Manual update check failed: %1").arg(errorText(std::current_exception())));
        failed = true;
    }
    if (!alive.expired() && section)
        done(offer, failed);
}
} // namespace

void AboutSection::checkForUpdates()
{
    if (state_ == UpdateCheckState::Checking)
        return;
    showState(UpdateCheckState::Checking);
    QCoro::Task<void> checking = manualCheck(alive_, this, [this](std::optional<QJsonObject> offer, bool failed) {
        if (failed) {
            showState(UpdateCheckState::Error);
        } else if (offer) {
            found_ = *offer;
            showState(UpdateCheckState::Found);
        } else {
            showState(UpdateCheckState::Current);
        }
    });
    Q_UNUSED(checking);
}

void AboutSection::openReleaseNotes()
{
    // Every release; closing it leaves the last-seen version as it is.
    WhatsNewDialog::open(dialogWindow(), releaseNotes());
}

void AboutSection::installFound()
{
    if (state_ == UpdateCheckState::Found)
        UpdatePrompt::open(dialogWindow(), found_);
}

QWidget *createAboutSection(const shell::ScreenContext &context) { return new AboutSection(context.window); }

} // namespace bc::settings
