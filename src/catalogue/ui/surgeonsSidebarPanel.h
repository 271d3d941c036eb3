// The sidebar's panel on the Surgeons screen: a search, one folding group per primary specialty (and
// "All Specialties" for surgeons without one), a row per surgeon (photo, name, specialty, edit
// button) with its menu, and at its foot the forms that add a specialty or a surgeon.
#pragma once

#include "shell/ui/screenRegistry.h"

#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>

class QComboBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace bc::store {
class NavigationActions;
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::shell {
class NewEntryForms;
}

namespace bc::catalogue {

struct SurgeonsPanelGroups {
    store::Store &store;
    store::NavigationActions &nav;
    store::StructureActions &structure;
    // Makes the surgeon the active one (none: the name only shows).
    std::function<void(const QString &surgeonId)> setSurgeon;
    // Picks a new photo for the surgeon and stores it (none: the photo is not a button).
    std::function<void(const QString &surgeonId)> changePhoto;
    // The publish or copy row of a surgeon (by id and name), none where it does not apply.
    std::function<std::optional<shell::MenuEntry>(const QString &id, const QString &name)> copyRow;
};

class SurgeonsSidebarPanel : public QWidget {
    Q_OBJECT
public:
    explicit SurgeonsSidebarPanel(SurgeonsPanelGroups groups, QWidget *parent = nullptr);

    QLineEdit *searchBox() const { return search_; }
    QPushButton *addSurgeonButton() const { return addSurgeon_; }
    QWidget *surgeonForm() const { return surgeonForm_; }
    QLineEdit *surgeonNameBox() const { return surgeonName_; }
    QComboBox *surgeonSpecialtyBox() const { return surgeonSpecialty_; }
    shell::NewEntryForms *forms() const { return forms_; }
    // The group headers shown now, in order ("<name> (<n>)" texts), and whether a group is open.
    QList<QPushButton *> groupHeaders() const;
    // The rows' name buttons shown now, in order.
    QList<QPushButton *> surgeonButtons() const;

    void toggleGroup(const QString &key);
    void openSurgeonMenu(const QString &surgeonId, QPoint globalPos);
    void openSurgeonForm(bool open);
    void submitSurgeonForm();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    QWidget *buildSurgeonForm();
    QWidget *surgeonRow(const QString &surgeonId, bool active);

    SurgeonsPanelGroups g_;
    QLineEdit *search_ = nullptr;
    QWidget *list_ = nullptr;
    QVBoxLayout *listLayout_ = nullptr;
    shell::NewEntryForms *forms_ = nullptr;
    QPushButton *addSurgeon_ = nullptr;
    QWidget *surgeonForm_ = nullptr;
    QLineEdit *surgeonName_ = nullptr;
    QComboBox *surgeonSpecialty_ = nullptr;
    QSet<QString> expanded_; // group keys: a specialty id, or "" for "All Specialties"
};

} // namespace bc::catalogue
