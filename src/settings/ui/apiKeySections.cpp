// The API keys: Gemini (Literature Search summaries), then Claude (the AI assistant). Each has a
// masked key box, its vendor's key page, a connection test, save and disconnect.
#include "core/config.h"
#include "core/error.h"
#include "evidence/literature.h"
#include "media/settingsMediaActions.h"
#include "media/settingsState.h"
#include "settings/settingsActions.h"
#include "settings/ui/pageSections.h"
#include "settings/ui/settingsPage.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

constexpr int kSavedMs = 2000;

struct KeyKind {
    QString id; // "gemini" or "claude"
    QString title;
    QString text;
    QString placeholder;
    QString keyPageText;
    const char *keyPageSetting;
    QString validText;
    QString note;
    std::function<QString(const store::StoreState &)> saved;
    std::function<void(media::SettingsMediaActions &, const QString &)> save;
    std::function<QCoro::Task<KeyTestResult>(QString)> test;
};

const QString kSyncNote = QStringLiteral("While you are signed in, your key syncs between your computers through your account, "
                                         "so you only paste it once.");

KeyKind geminiKind()
{
    return {QStringLiteral("gemini"),
            QStringLiteral(" Google Gemini"),
            QStringLiteral("Connect your Google Gemini API key to enable AI-powered evidence summaries in Literature Search."),
            QStringLiteral("AIza..."),
            QStringLiteral("Get a key in Google AI Studio ↗"),
            cfg::aiStudioKeyUrl,
            QStringLiteral("Gemini key is valid. Literature Search AI summaries are ready."),
            QStringLiteral("Free tier: 15 requests/min, 1,500/day — more than enough for clinical use. ") + kSyncNote,
            [](const store::StoreState &s) { return store::sliceOf<media::SettingsState>(s)->geminiKey; },
            [](media::SettingsMediaActions &m, const QString &k) { m.saveGeminiKey(k); },
            [](QString k) { return testGeminiKey(std::move(k)); }};
}

KeyKind claudeKind()
{
    return {QStringLiteral("claude"),
            QStringLiteral(" Claude AI"),
            QStringLiteral("Connect your Anthropic API key to enable the Claude AI assistant for procedure questions."),
            QStringLiteral("sk-ant-..."),
            QStringLiteral("Get a key in the Anthropic console ↗"),
            cfg::anthropicKeysUrl,
            QStringLiteral("API key is valid. Claude AI is ready to use."),
            kSyncNote + QStringLiteral(" Usage is billed directly through your Anthropic account."),
            [](const store::StoreState &s) { return store::sliceOf<media::SettingsState>(s)->apiKey; },
            [](media::SettingsMediaActions &m, const QString &k) { m.saveApiKey(k); },
            [](QString k) { return testClaudeKey(std::move(k)); }};
}

class KeyBox : public QWidget {
public:
    KeyBox(SettingsGroups &groups, KeyKind kind) : g_(groups), k_(std::move(kind))
    {
        setObjectName(k_.id + QStringLiteral("KeySection"));
        auto *l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        auto *head = new QHBoxLayout;
        head->addWidget(sectionTitle(k_.title));
        badge_ = new QLabel(QStringLiteral("● Connected"));
        badge_->setProperty("tone", QStringLiteral("success"));
        badge_->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 600;"));
        head->addWidget(badge_);
        head->addStretch(1);
        l->addLayout(head);
        l->addWidget(sectionText(k_.text));
        auto *label = new QLabel(QStringLiteral("API Key"));
        label->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 12px;"));
        l->addWidget(label);
        box_ = new QLineEdit;
        box_->setObjectName(k_.id + QStringLiteral("KeyBox"));
        box_->setEchoMode(QLineEdit::Password);
        box_->setPlaceholderText(k_.placeholder);
        box_->setAccessibleName(k_.title.trimmed() + QStringLiteral(" API Key"));
        box_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        label->setBuddy(box_);
        l->addWidget(box_);
        auto *keyPage = pageButton(k_.keyPageText, QStringLiteral("link"));
        const char *setting = k_.keyPageSetting;
        connect(keyPage, &QPushButton::clicked, this, [setting] { store::openExternalLink(config(setting)); });
        auto *linkRow = new QHBoxLayout;
        linkRow->addWidget(keyPage);
        linkRow->addStretch(1);
        l->addLayout(linkRow);

        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        test_ = pageButton(QStringLiteral("Test Connection"), QStringLiteral("ghost"));
        save_ = pageButton(QStringLiteral("Save & Connect"), QStringLiteral("primary"));
        disconnect_ = pageButton(QStringLiteral("Disconnect"), QStringLiteral("danger"));
        row->addWidget(test_);
        row->addWidget(save_);
        row->addWidget(disconnect_);
        row->addStretch(1);
        l->addLayout(row);
        result_ = new QLabel;
        result_->setObjectName(k_.id + QStringLiteral("KeyResult"));
        result_->setWordWrap(true);
        result_->hide();
        l->addWidget(result_);
        auto *note = new QLabel(k_.note);
        note->setWordWrap(true);
        note->setProperty("tone", QStringLiteral("muted"));
        l->addWidget(note);

        connect(box_, &QLineEdit::textEdited, this, [this] {
            testState_ = TestState::Idle;
            result_->hide();
            refresh();
        });
        connect(test_, &QPushButton::clicked, this, [this] { runTest(); });
        connect(save_, &QPushButton::clicked, this, [this] { saveKey(box_->text().trimmed()); });
        connect(disconnect_, &QPushButton::clicked, this, [this] {
            saveKey(QString());
            box_->clear();
            testState_ = TestState::Idle;
            result_->hide();
            refresh();
        });
        store::bindSelector(this, g_.store, k_.saved, [this](const QString &key) {
            saved_ = key;
            box_->setText(key);
            refresh();
        });
    }

private:
    enum class TestState { Idle, Testing, Passed, Failed };

    void refresh()
    {
        const bool blank = box_->text().trimmed().isEmpty();
        const bool has = !saved_.isEmpty();
        badge_->setVisible(has);
        test_->setEnabled(!blank && testState_ != TestState::Testing);
        const QString testText = testState_ == TestState::Testing  ? QStringLiteral("Testing…")
                                 : testState_ == TestState::Passed ? QStringLiteral("✓ Connected")
                                 : testState_ == TestState::Failed ? QStringLiteral("✗ Failed")
                                                                   : QStringLiteral("Test Connection");
        test_->setText(testText);
        test_->setAccessibleName(testText);
        save_->setEnabled(!blank);
        const QString saveText = justSaved_ ? QStringLiteral("✓ Saved") : has ? QStringLiteral("Update Key") : QStringLiteral("Save & Connect");
        save_->setText(buttonText(saveText));
        save_->setAccessibleName(saveText);
        disconnect_->setVisible(has);
    }

    void saveKey(const QString &key)
    {
        try {
            k_.save(g_.media, key);
        } catch (...) {
            store::messageDialog(errorText(std::current_exception()), QStringLiteral("Could not save the key"));
            return;
        }
        if (key.isEmpty())
            return;
        justSaved_ = true;
        refresh();
        QPointer<KeyBox> self(this);
        QTimer::singleShot(kSavedMs, this, [self] {
            if (!self)
                return;
            self->justSaved_ = false;
            self->refresh();
        });
    }

    QCoro::Task<void> runTest()
    {
        const QString key = box_->text().trimmed();
        if (key.isEmpty() || testState_ == TestState::Testing)
            co_return;
        QPointer<KeyBox> self(this);
        testState_ = TestState::Testing;
        result_->hide();
        refresh();
        QCoro::Task<KeyTestResult> testing = k_.test(key);
        const KeyTestResult r = co_await testing;
        if (!self || self->testState_ != TestState::Testing)
            co_return;
        testState_ = r.ok ? TestState::Passed : TestState::Failed;
        result_->setText(r.ok ? k_.validText : r.error);
        setLookProperty(result_, "tone", r.ok ? QStringLiteral("success") : QStringLiteral("danger"));
        result_->show();
        refresh();
    }

    SettingsGroups g_;
    KeyKind k_;
    QString saved_;
    QLabel *badge_ = nullptr;
    QLineEdit *box_ = nullptr;
    QPushButton *test_ = nullptr;
    QPushButton *save_ = nullptr;
    QPushButton *disconnect_ = nullptr;
    QLabel *result_ = nullptr;
    TestState testState_ = TestState::Idle;
    bool justSaved_ = false;
};

} // namespace

QWidget *createApiKeysSection(SettingsGroups &groups)
{
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("apiKeysSection"));
    auto *l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(22);
    l->addWidget(new KeyBox(groups, geminiKind()));
    auto *line = new QFrame;
    line->setFixedHeight(1);
    widgets::setThemedStyle(line, QStringLiteral("background: {--border};"));
    l->addWidget(line);
    l->addWidget(new KeyBox(groups, claudeKind()));
    return w;
}

} // namespace bc::settings
