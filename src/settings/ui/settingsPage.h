// The Settings page: a row of jump buttons over one scrolling column of sections, each framed alike
// (object name "settings-<id>"). The page draws the section titles and lead texts of every section
// ("settingsSectionTitle", "settingsSectionText") and the button looks its sections use.
#pragma once

#include "shell/ui/screenRegistry.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <functional>

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;
class QPropertyAnimation;

namespace bc::store {
class Store;
class ScopeActions;
} // namespace bc::store

namespace bc::media {
class SettingsMediaActions;
}

namespace bc::settings {

class SettingsActions;

// What the page's own sections call.
struct SettingsGroups {
    store::Store &store;
    store::ScopeActions &scope;
    media::SettingsMediaActions &media;
    SettingsActions &actions;
};

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(const shell::ScreenContext &context, SettingsGroups groups, QWidget *parent = nullptr);
    ~SettingsPage() override;

    // The ids of the sections shown now, in page order, and the labels of their jump buttons.
    QStringList shownSections() const;
    QStringList jumpLabels() const;
    // Scrolls the section smoothly to the top of the view (what its jump button does).
    void jumpTo(const QString &id);
    QScrollArea *scrollArea() const { return scroll_; }
    QFrame *section(const QString &id) const { return frames_.value(id); }

signals:
    // Told when the page is shown and when it is left (sections load and drop what they show).
    void pageShown();
    void pageHidden();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void addSection(const QString &id, const QString &label, QWidget *content);
    void setSectionShown(const QString &id, bool shown);

    QScrollArea *scroll_ = nullptr;
    QVBoxLayout *column_ = nullptr;
    QWidget *jumpRow_ = nullptr;
    QHBoxLayout *jumps_row_ = nullptr;
    QStringList order_;
    QHash<QString, QFrame *> frames_;
    QHash<QString, QPushButton *> jumps_;
    QPointer<QPropertyAnimation> scrolling_;
};

// The look every section shares: a title and a lead text (named for the page's style sheet).
QLabel *sectionTitle(const QString &text);
QLabel *sectionText(const QString &text);
// A button's text with "&" shown as itself (not as a keyboard mnemonic).
QString buttonText(const QString &text);
// A button in one of the page's looks: "primary", "ghost", "danger" or "link".
QPushButton *pageButton(const QString &text, const QString &look);
// Sets a look property and redraws the widget with it.
void setLookProperty(QWidget *widget, const char *name, const QVariant &value);

} // namespace bc::settings
