// The Appearance and Backup & Restore sections.
#include "core/error.h"
#include "core/host.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "settings/settingsActions.h"
#include "settings/ui/pageSections.h"
#include "settings/ui/settingsPage.h"
#include "settings/vaultBackup.h"
#include "shell/gating.h"
#include "shell/ui/app.h"
#include "store/dialogs.h"
#include "store/services.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

theme::Mode storedTheme()
{
    try {
        return shell::themeFromStored(localStorage().getItem(QString::fromLatin1(shell::kThemeKey)));
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not read the theme"));
        return theme::Mode::Dark;
    }
}

class AppearanceSection : public QWidget {
public:
    explicit AppearanceSection(SettingsActions &actions) : actions_(actions)
    {
        setObjectName(QStringLiteral("appearanceSection"));
        auto *l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        l->addWidget(sectionTitle(QStringLiteral(" Appearance")));
        l->addWidget(sectionText(QStringLiteral("Choose how Bramblecrest looks. Dark mode suits low-light OR use.")));
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        light_ = pageButton(QStringLiteral(" Light"), QStringLiteral("choice"));
        dark_ = pageButton(QStringLiteral(" Dark"), QStringLiteral("choice"));
        light_->setAccessibleName(QStringLiteral("Light"));
        dark_->setAccessibleName(QStringLiteral("Dark"));
        for (QPushButton *b : {light_, dark_}) {
            b->setMinimumWidth(110);
            row->addWidget(b);
        }
        row->addStretch(1);
        l->addLayout(row);
        connect(light_, &QPushButton::clicked, this, [this] { choose(theme::Mode::Light); });
        connect(dark_, &QPushButton::clicked, this, [this] { choose(theme::Mode::Dark); });
        showCurrent();
    }

protected:
    bool event(QEvent *e) override
    {
        // The theme may change elsewhere (another device's choice arriving): the highlight follows.
        if (e->type() == QEvent::Show || e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange)
            showCurrent();
        return QWidget::event(e);
    }

private:
    void choose(theme::Mode mode)
    {
        shell::switchTheme(mode);
        actions_.pushTheme(mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark"));
        showCurrent();
    }

    void showCurrent()
    {
        const bool light = storedTheme() == theme::Mode::Light;
        setLookProperty(light_, "current", light);
        setLookProperty(dark_, "current", !light);
        light_->setAccessibleDescription(light ? QStringLiteral("Current theme") : QString());
        dark_->setAccessibleDescription(light ? QString() : QStringLiteral("Current theme"));
    }

    SettingsActions &actions_;
    QPushButton *light_ = nullptr;
    QPushButton *dark_ = nullptr;
};

class BackupSection : public QWidget {
public:
    explicit BackupSection(SettingsActions &actions) : actions_(actions)
    {
        setObjectName(QStringLiteral("backupSection"));
        auto *l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        l->addWidget(sectionTitle(QStringLiteral(" Backup & Restore")));
        l->addWidget(sectionText(QStringLiteral("Save a local copy of all your procedures, surgeons, and preferences, or "
                                                "restore from a previous backup.")));
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        backup_ = pageButton(QStringLiteral("Back Up Now"), QStringLiteral("primary"));
        restore_ = pageButton(QStringLiteral("Restore From Backup…"), QStringLiteral("ghost"));
        row->addWidget(backup_);
        row->addWidget(restore_);
        row->addStretch(1);
        l->addLayout(row);
        result_ = new QLabel;
        result_->setObjectName(QStringLiteral("backupResult"));
        result_->setWordWrap(true);
        result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        result_->hide();
        l->addWidget(result_);
        auto *note = new QLabel(QStringLiteral("Backs up procedure data, steps, implants, surgeons, and preferences. Photos and "
                                               "uploaded files (stored separately on disk) are not included in this quick backup."));
        note->setWordWrap(true);
        note->setProperty("tone", QStringLiteral("muted"));
        l->addWidget(note);
        connect(backup_, &QPushButton::clicked, this, [this] { backUp(); });
        connect(restore_, &QPushButton::clicked, this, [this] { restore(); });
    }

private:
    void setRunning(bool running)
    {
        running_ = running;
        backup_->setEnabled(!running && !restored_);
        restore_->setEnabled(!running && !restored_);
        backup_->setText(running ? QStringLiteral("Working…") : QStringLiteral("Back Up Now"));
        backup_->setAccessibleName(backup_->text());
    }

    void showResult(const QString &text, bool ok)
    {
        result_->setText(text);
        setLookProperty(result_, "tone", ok ? QStringLiteral("success") : QStringLiteral("danger"));
        result_->show();
    }

    static QList<FileFilter> filters() { return {FileFilter{kBackupFilterName, {kBackupExtension}}}; }

    QCoro::Task<void> backUp()
    {
        if (running_)
            co_return;
        QPointer<BackupSection> self(this);
        setRunning(true);
        QString dest;
        try {
            Host *host = Host::instance();
            if (!host)
                throw Error(QStringLiteral("Saving files is not available here."));
            dest = host->saveFile(QStringLiteral("Back Up Now"), defaultBackupName(store::StoreServices::now()), filters());
        } catch (...) {
            const QString msg = errorText(std::current_exception());
            log::warn("Bramblecrest", QStringLiteral("Backup failed: ") + msg);
            showResult(QStringLiteral("Backup failed: ") + msg, false);
            setRunning(false);
            co_return;
        }
        if (dest.isEmpty()) {
            setRunning(false);
            co_return;
        }
        QString failure;
        try {
            QCoro::Task<void> copying = actions_.backUpTo(dest);
            co_await copying;
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (!self)
            co_return;
        if (failure.isEmpty()) {
            showResult(QStringLiteral("Backup saved successfully."), true);
        } else {
            log::warn("Bramblecrest", QStringLiteral("Backup failed: ") + failure);
            showResult(QStringLiteral("Backup failed: ") + failure, false);
        }
        setRunning(false);
    }

    QCoro::Task<void> restore()
    {
        if (running_)
            co_return;
        QPointer<BackupSection> self(this);
        setRunning(true);
        const bool yes = store::confirmDialog(
            QStringLiteral("Restoring will replace ALL current data in Bramblecrest with the contents of the backup file. This "
                           "cannot be undone. The app must be restarted afterward for changes to take effect.\nContinue?"),
            QStringLiteral("Restore Backup"));
        if (!self)
            co_return;
        QString chosen;
        if (yes) {
            try {
                Host *host = Host::instance();
                if (!host)
                    throw Error(QStringLiteral("Opening files is not available here."));
                const QStringList files = host->openFiles(QStringLiteral("Restore From Backup"), filters(), false);
                chosen = files.value(0);
            } catch (...) {
                const QString msg = errorText(std::current_exception());
                log::warn("Bramblecrest", QStringLiteral("Restore failed: ") + msg);
                showResult(QStringLiteral("Restore failed: ") + msg, false);
            }
        }
        if (!self)
            co_return;
        if (chosen.isEmpty()) {
            setRunning(false);
            co_return;
        }
        QString failure;
        try {
            QCoro::Task<void> restoring = actions_.restoreFrom(chosen);
            co_await restoring;
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (!self)
            co_return;
        if (failure.isEmpty()) {
            restored_ = true;
            showResult(QStringLiteral("Restore complete. Quit and reopen Bramblecrest now to load the restored data."), true);
        } else {
            log::warn("Bramblecrest", QStringLiteral("Restore failed: ") + failure);
            showResult(QStringLiteral("Restore failed: ") + failure, false);
        }
        setRunning(false);
    }

    SettingsActions &actions_;
    QPushButton *backup_ = nullptr;
    QPushButton *restore_ = nullptr;
    QLabel *result_ = nullptr;
    bool running_ = false;
    bool restored_ = false; // every vault is closed until the restart: nothing more to do here
};

} // namespace

QWidget *createAppearanceSection(SettingsGroups &groups) { return new AppearanceSection(groups.actions); }

QWidget *createBackupSection(SettingsGroups &groups) { return new BackupSection(groups.actions); }

} // namespace bc::settings
