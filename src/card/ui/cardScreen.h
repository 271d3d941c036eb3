// The procedure card screen: surgeon row, tab bar and the active tab's body.
#pragma once

#include "card/ui/cardGroups.h"
#include "core/theme.h"

#include <QHash>
#include <QWidget>
#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QScrollArea;
class QTabBar;
class QVBoxLayout;

namespace bc::store { struct StoreState; struct FillIndex; }

namespace bc::card {

class CardBody;
class OrView;

class CardScreen : public QWidget {
    Q_OBJECT
public:
    explicit CardScreen(const CardGroups &services, QWidget *parent = nullptr);
    ~CardScreen() override;

    // The Share button's inputs and action, plugged in by the sharing screens (hidden without them).
    struct ShareHooks {
        std::function<bool(const store::StoreState &)> canCreateLinks;
        std::function<bool()> demoMode;
        std::function<bool(const QString &surgeonName)> isLibrarySurgeon;
        std::function<bool(const store::StoreState &)> hasShareableContent;
        std::function<void(const QString &procId, const QString &procName, const QString &surgeonId,
                           const QString &surgeonName)>
            open;
    };
    void setShareHooks(ShareHooks hooks);
    // "← Procedures": the shell's way back to the list (default: clears the selection).
    void setOnBack(std::function<void()> onBack);

    // The body of a tab (for the tabs whose bodies come from other screens).
    using BodyFactory = std::function<CardBody *(const CardGroups &, QWidget *parent)>;
    static void setTabBodyFactory(const QString &tabId, BodyFactory factory);

    QTabBar *tabBar() const { return tabBar_; }
    CardBody *body() const { return body_; }
    QComboBox *surgeonPicker() const { return picker_; }
    QPushButton *shareButton() const { return share_; }
    QLabel *statusLine() const { return status_; }
    // The overflow control of the tab bar (shown while some tabs are out of view) and the tabs it lists.
    QToolButton *moreTabsButton() const { return moreTabs_; }
    QStringList hiddenTabs() const;
    // Shown in place of the body while the card has no surgeon.
    QWidget *noSurgeonPanel() const { return noSurgeon_; }
    // Shown in place of the tab bar and the body while the store's mode is "or" (else null).
    OrView *orView() const { return orView_; }

    // The widest the body's column grows: lines of text stay near their controls on a wide window.
    static constexpr int kReadingWidth = 1100;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void refreshPicker(const store::StoreState &s);
    void refreshPhoto(const store::StoreState &s);
    void refreshDots(const store::StoreState &s);
    void paintDots();
    void refreshShare(const store::StoreState &s);
    void rebuildBody(const QString &tabId);
    void dropBody();
    void centreActiveTab();
    // The next (1) or previous (-1) tab, round the ends: Ctrl+Tab and Ctrl+Page Down anywhere on the card.
    void stepTab(int by);
    void chooseSurgeon(int index);
    void addSurgeonRow(QVBoxLayout *column);
    void addStatusLine(QVBoxLayout *column);
    void addTabBar(QVBoxLayout *column);
    void addBodyArea(QVBoxLayout *column);
    void addNoSurgeonPanel(QVBoxLayout *column);
    void refreshNoSurgeon(const store::StoreState &s);
    void addFirstSurgeon();
    void refreshMoreTabs();
    // The tabs not wholly inside a bar of the given width at its present scroll.
    QStringList tabsOutside(int width) const;
    void leaveBodyEditors();
    void connectControls();
    void showOrView(bool on);

    CardGroups services_;
    ShareHooks shareHooks_;
    std::function<void()> onBack_;
    QWidget *notFound_ = nullptr;
    QWidget *content_ = nullptr;
    QPushButton *back_ = nullptr;
    QLabel *photo_ = nullptr;
    QComboBox *picker_ = nullptr;
    QPushButton *share_ = nullptr;
    QLabel *status_ = nullptr;
    QWidget *surgeonRow_ = nullptr;
    QWidget *tabRow_ = nullptr;
    QWidget *tabRule_ = nullptr;
    QScrollArea *orScroll_ = nullptr;
    OrView *orView_ = nullptr;
    QScrollArea *tabScroll_ = nullptr;
    QTabBar *tabBar_ = nullptr;
    QToolButton *moreTabs_ = nullptr;
    QWidget *noSurgeon_ = nullptr;
    QLabel *noSurgeonText_ = nullptr;
    QLineEdit *surgeonName_ = nullptr;
    QPushButton *addSurgeon_ = nullptr;
    QLabel *addSurgeonError_ = nullptr;
    QScrollArea *bodyScroll_ = nullptr;
    QWidget *bodyHost_ = nullptr;
    QVBoxLayout *bodyHostLayout_ = nullptr;
    CardBody *body_ = nullptr;
    QString bodyKey_;
    QString photoKey_;
    QStringList pickerIds_;
    QStringList pickerLabels_;
    QHash<QString, bool> dots_;
    const void *dotInputs_[7] = {};
    theme::Mode dotsMode_ = theme::Mode::Light;
    bool dotsRepaintQueued_ = false;
    bool updating_ = false;
    // The content-fill index merged with the open card.
    std::function<std::shared_ptr<const store::FillIndex>(const store::StoreState &)> fillIndex_;
};

} // namespace bc::card
