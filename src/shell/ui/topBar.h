// The bar above every shell screen: the screen's title or the open procedure's name (click to rename),
// its favourite star, the Save button, "More actions", the assistant button and the Study / OR Mode switch.
// The switch and the assistant button are shown only when the program has the view or panel they
// open; "More actions" lists "Borrow Template…" only when the borrow dialog is there.
#pragma once

#include "workspaces/lastEdited.h"
#include "workspaces/presence.h"
#include "shell/saveButton.h"

#include <QWidget>
#include <functional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace bc::store {
class NavigationActions;
class OrSessionActions;
class SaveActions;
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::shell {

struct TopBarHooks {
    // Chooses the active surgeon as the user's choice would (the store's start-up service).
    std::function<void(const QString &surgeonId)> setSurgeon;
    // Opens the borrow-template dialog (none: not offered).
    std::function<void()> borrowTemplate;
    // The card draws its OR view: the Study / OR Mode switch is shown.
    bool orMode = false;
    // The assistant's panel is in the program: the "AI" button is shown.
    bool aiAssistant = false;
    // Reads a workspace procedure's last editor (empty: no "Last edited by" line).
    workspaces::ProcedureEditorPort procedureEditor;
};

// The action groups the bar and its parts call.
struct TopBarGroups {
    store::Store &store;
    store::NavigationActions &nav;
    store::OrSessionActions &orSession;
    store::SaveActions &save;
    store::StructureActions &structure;
    // Publishes this member's editing target in the open workspace.
    workspaces::EditingPublisher publishEditing;
};

class TopBar : public QWidget {
    Q_OBJECT
public:
    explicit TopBar(TopBarGroups groups, TopBarHooks hooks = {}, QWidget *parent = nullptr);

    // The Save button's click: saves the open card and flashes "✓ Saved".
    void saveNow();
    // Leaves the rename box; saves its text unless cancelled.
    void finishRename(bool save);
    void startRename();
    bool renaming() const { return renaming_; }
    QPushButton *moreActionsButton() const { return more_; }
    QPushButton *aiButton() const { return ai_; }
    QPushButton *studyButton() const { return study_; }
    QPushButton *orModeButton() const { return orMode_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void refreshSaveButton();
    void keepSelectionConsistent();
    void deleteProcedure();
    void openMoreActions();
    void addNoteSection();
    bool narrow() const;
    void addTitleArea(QHBoxLayout *l);
    void addSectionForm(QHBoxLayout *l);
    void addActions(QHBoxLayout *l);
    void addModeSwitch(QHBoxLayout *l);

    TopBarGroups s_;
    TopBarHooks hooks_;
    QPushButton *menu_ = nullptr;
    QLabel *title_ = nullptr;
    QPushButton *procTitle_ = nullptr;
    QLineEdit *renameBox_ = nullptr;
    QToolButton *star_ = nullptr;
    class EditingPresenceWarning *presence_ = nullptr;
    class LastEditedLabel *lastEdited_ = nullptr;
    QPushButton *newSection_ = nullptr;
    QWidget *sectionForm_ = nullptr;
    QLineEdit *sectionName_ = nullptr;
    QPushButton *save_ = nullptr;
    QPushButton *more_ = nullptr;
    QPushButton *ai_ = nullptr;
    QPushButton *study_ = nullptr;
    QPushButton *orMode_ = nullptr;
    bool renaming_ = false;
    QString renamingProc_;
    bool saving_ = false;
    bool flashing_ = false;
    quint64 flashTimer_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace bc::shell
