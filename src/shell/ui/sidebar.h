// The sidebar: header with the user menu and the sync status, the log-out and refresh controls,
// Search Everywhere, the navigation rail, and below it the panel of the current screen (the
// specialty tree of procedures, or the starred procedures).
#pragma once

#include "catalogue/matcher.h"

#include "shell/procedureTreeModel.h"
#include "shell/sidebarRules.h"

#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace bc::store {
class AppLifecycle;
class StoreServices;
struct StoreState;
} // namespace bc::store

namespace bc::shell {

class DeleteDialog;
class ProcedureTree;
class UserMenu;
struct TreeRow;

// A CPT code the procedure form offers for the typed name.
struct CptSuggestion {
    QString code;
    QString name;
};

// What the sidebar reaches beyond the store's services; each left empty hides what needs it.
struct SidebarHooks {
    // The CPT codes matching a procedure name (none: no matches shown).
    std::function<std::vector<CptSuggestion>(const QString &name)> suggestCptCodes;
    // Picks a new profile photo and answers its stored path (none when cancelled).
    std::function<std::optional<QString>()> pickProfilePhoto;
    // Opens the operative-report import wizard ("Import Op Report…").
    std::function<void()> openImportWizard;
};

class Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(store::StoreServices &services, QWidget *parent = nullptr);
    ~Sidebar() override;

    // Selection, log-out and refresh go through the start-up's life cycle when one is given.
    void setLifecycle(store::AppLifecycle *lifecycle);
    void setHooks(SidebarHooks hooks);
    // Rail entries of screens not built yet stay hidden until their screen says it is available.
    void setNavAvailable(const QString &id, bool available);
    bool isNavAvailable(const QString &id) const;

    // ---- For tests and the program's walk -------------------------------------------------------
    bool railHidden() const;
    QWidget *rail() const { return rail_; }
    QPushButton *railButton(const QString &id) const { return railButtons_.value(id); }
    QLabel *favouritesBadge() const { return favBadge_; }
    QPushButton *menuToggle() const { return menuToggle_; }
    QPushButton *listToggle() const { return listToggle_; }
    QLineEdit *searchBox() const { return search_; }
    ProcedureTree *tree() const { return tree_; }
    QListWidget *favouritesList() const { return favList_; }
    QLabel *statusText() const { return statusText_; }
    QLabel *statusDot() const { return statusDot_; }
    QLabel *titleLabel() const { return title_; }
    UserMenu *userMenu() const { return userMenu_; }
    QPushButton *refreshButton() const { return refresh_; }
    QPushButton *logoutButton() const { return logout_; }
    QWidget *specialtyForm() const { return specialtyForm_; }
    QWidget *procedureForm() const { return procedureForm_; }
    QLineEdit *procedureNameBox() const { return procName_; }
    QComboBox *procedureSpecialtyBox() const { return procSpecialty_; }
    QWidget *cptBox() const { return cptBox_; }
    QLineEdit *specialtyNameBox() const { return specialtyName_; }

    // The actions behind the menus and buttons.
    void openRowMenu(const TreeRow &row, QPoint globalPos, bool underButton);
    void confirmDeleteSpecialty(const QString &id);
    void confirmDeleteProcedure(const QString &id);
    void openRenameProcedure(const QString &id);
    void openRenameSpecialty(const QString &id);
    void openGroupDialog(const QString &procId);
    void openMoveDialog(const QString &procId);
    void groupAProcedure(const QString &specialtyId);
    void renameGroup(const QString &specialtyId, const QString &group);
    void removeGroup(const QString &specialtyId, const QString &group);
    void applyDrop(const DragItem &dragged, const DragItem &target);
    void submitSpecialtyForm();
    void submitProcedureForm();
    void activateNav(const QString &id);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildHeader();
    QWidget *buildRail();
    QWidget *buildProceduresPanel();
    QWidget *buildFavouritesPanel();
    void bindStore();
    void updateHeader();
    void updateStatus();
    void updateRail();
    void updateCollapse();
    void rebuildTree();
    void rebuildFavourites();
    void refreshSpecialtyChoices();
    void updateCpt();
    void openSpecialtyForm(bool open);
    void openProcedureForm(bool open);
    void runRefresh();
    void askLogout();
    void selectProcedure(const std::optional<QString> &procId, const std::optional<QString> &surgeonId = std::nullopt);
    // Runs a structure edit; a failure is logged with logTag and shown as failText + the reason.
    bool runEdit(const QString &logTag, const QString &failText, const std::function<void()> &edit);
    std::vector<SpecialtyGroup> currentTree(const store::StoreState &s) const;

    store::StoreServices &s_;
    store::AppLifecycle *lifecycle_ = nullptr;
    SidebarHooks hooks_;
    QSet<QString> available_;
    MenuCollapse collapse_;
    QSet<QString> collapsedBodyParts_;
    QString lastSearch_;
    qint64 lastAddProcedureRequest_ = 0;
    bool refreshing_ = false;
    int spinFrame_ = 0;
    std::function<store::Rec<store::FillIndex>(const store::StoreState &)> fillSelector_;

    UserMenu *userMenu_ = nullptr;
    QLabel *title_ = nullptr;
    QLabel *statusDot_ = nullptr;
    QLabel *roleLine_ = nullptr;
    QLabel *statusText_ = nullptr;
    QWidget *controlsRow_ = nullptr;
    QPushButton *logout_ = nullptr;
    QPushButton *refresh_ = nullptr;
    QLabel *syncing_ = nullptr;
    QPushButton *searchEverywhere_ = nullptr;
    QPushButton *menuToggle_ = nullptr;
    QWidget *rail_ = nullptr;
    QHash<QString, QPushButton *> railButtons_;
    QLabel *favBadge_ = nullptr;
    QWidget *importDivider_ = nullptr;
    QStackedWidget *panels_ = nullptr;
    QWidget *proceduresPanel_ = nullptr;
    QWidget *favouritesPanel_ = nullptr;
    QWidget *emptyPanel_ = nullptr;
    QPushButton *listToggle_ = nullptr;
    QLineEdit *search_ = nullptr;
    ProcedureTree *tree_ = nullptr;
    QPushButton *newSpecialty_ = nullptr;
    QPushButton *newProcedure_ = nullptr;
    QWidget *specialtyForm_ = nullptr;
    QLineEdit *specialtyName_ = nullptr;
    QWidget *procedureForm_ = nullptr;
    QLineEdit *procName_ = nullptr;
    QComboBox *procSpecialty_ = nullptr;
    QWidget *cptBox_ = nullptr;
    QVBoxLayout *cptList_ = nullptr;
    QList<QPair<QCheckBox *, CptSuggestion>> cptChecks_;
    QListWidget *favList_ = nullptr;
    QLabel *favEmpty_ = nullptr;
    QTimer *clock_ = nullptr;
    QTimer *spinner_ = nullptr;
    mutable QHash<QString, catalogue::PreparedName> preparedNames_;
};

} // namespace bc::shell
