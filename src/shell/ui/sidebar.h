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
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace bc::store {
class AppLifecycle;
class CardActions;
class NavigationActions;
class Store;
class StructureActions;
struct StoreState;
} // namespace bc::store

namespace bc::catalogue {
class SearchActions;
}

namespace bc::shell {

class ProcedureTree;
class UserMenu;
struct TreeRow;

// The sidebar's width, the same on every screen.
inline constexpr int kSidebarWidth = 280;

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
    // Opens or closes the Search Everywhere panel ("Search Everywhere").
    std::function<void()> openSearchEverywhere;
    // Makes the vault switcher shown above "Search Everywhere" (none: no switcher).
    std::function<QWidget *(QWidget *parent)> makeVaultSwitcher;
    // An extra row of a procedure's menu (a label and its action; none: no row).
    std::function<std::optional<std::pair<QString, std::function<void()>>>(const QString &procedureId)> procedureMenuEntry;
};

// The action groups the sidebar and its panels call.
struct SidebarGroups {
    store::Store &store;
    store::NavigationActions &nav;
    store::CardActions &card;
    store::StructureActions &structure;
    catalogue::SearchActions &search;
    // Removes a local file the user menu let go of (none: left in place).
    std::function<void(const QString &path)> removeLocalFile;
};

class Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(SidebarGroups groups, QWidget *parent = nullptr);
    ~Sidebar() override;

    // Selection, log-out and refresh go through the start-up's life cycle when one is given.
    void setLifecycle(store::AppLifecycle *lifecycle);
    void setHooks(SidebarHooks hooks);
    // Rail entries of screens not built yet stay hidden until their screen says it is available.
    void setNavAvailable(const QString &id, bool available);
    bool isNavAvailable(const QString &id) const;
    // The panel shown below the rail while activeNav is navId (the sidebar takes it over).
    void addPanel(const QString &navId, QWidget *panel);

    // ---- For tests and the program's walk -------------------------------------------------------
    bool railHidden() const;
    QWidget *rail() const;
    QPushButton *railButton(const QString &id) const;
    QLabel *favouritesBadge() const;
    QPushButton *menuToggle() const;
    QPushButton *searchEverywhereButton() const;
    QPushButton *listToggle() const;
    QLineEdit *searchBox() const;
    ProcedureTree *tree() const;
    QListWidget *favouritesList() const;
    QLabel *statusText() const;
    QLabel *statusDot() const;
    QLabel *titleLabel() const;
    UserMenu *userMenu() const;
    QPushButton *refreshButton() const;
    QPushButton *logoutButton() const;
    QWidget *specialtyForm() const;
    QWidget *procedureForm() const;
    QLineEdit *procedureNameBox() const;
    QComboBox *procedureSpecialtyBox() const;
    QWidget *cptBox() const;
    QLineEdit *specialtyNameBox() const;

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

private:
    struct Private;

    QWidget *buildPanels();
    void connectRegions();
    void bindStore();
    void showAddProcedureRequest(qint64 request);
    void updateRail();
    void updateCollapse();
    void toggleCollapse();
    void searchEdited(const QString &text);
    void selectProcedure(const std::optional<QString> &procId, const std::optional<QString> &surgeonId = std::nullopt);

    SidebarGroups s_;
    std::unique_ptr<Private> d_;
};

} // namespace bc::shell
