// The surgeon panel: a slide-over editor against the window's right edge, shown while the store's
// showSurgeonPanel is set, for the surgeon editingSurgeonId. It edits the surgeon's name, photo and
// specialties, and the five preference fields of the surgeon's card for the selected procedure (as
// plain text, each saved when it is left and changed), and removes the surgeon on a second click.
// ✕, Cancel, Escape and a click on the backdrop close it.
#pragma once

#include "store/state.h"

#include <QWidget>
#include <functional>
#include <memory>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace bc::shell {
class ScreenRegistry;
} // namespace bc::shell

namespace bc::store {
class NavigationActions;
class SaveActions;
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::catalogue {

class SurgeonPanelActions;
class SurgeonPhotoDialog;

// What the panel uses.
struct SurgeonPanelGroups {
    store::Store &store;
    store::NavigationActions &nav;
    store::SaveActions &save;
    store::StructureActions &structure;
    SurgeonPanelActions &panel;
    // Makes the surgeon the open card's (none: "Switch to this surgeon ↗" is left out).
    std::function<void(const QString &surgeonId)> setSurgeon;
};

// Registers the panel as the shell's surgeon panel overlay.
void registerSurgeonPanel(shell::ScreenRegistry &screens, SurgeonPanelActions &panel);

class SurgeonPanelPrivate;

class SurgeonPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPanelWidth = 440;
    static constexpr int kFieldSavedMs = 1500;
    static constexpr int kAllSavedMs = 2000;

    explicit SurgeonPanel(SurgeonPanelGroups groups, QWidget *parent = nullptr);
    ~SurgeonPanel() override;

    // Closes the panel through the store.
    void closePanel();
    // Opens the photo dialog.
    SurgeonPhotoDialog *openPhotoDialog();

    QWidget *panel() const;
    QComboBox *primaryBox() const;
    // The secondary specialty boxes, in the specialties' order.
    QList<QCheckBox *> secondaryBoxes() const;
    QLabel *specialtyHint() const;
    // The field editor of a card column (a QPlainTextEdit, or a QLineEdit for music).
    QWidget *field(const QString &key) const;
    QString fieldText(const QString &key) const;
    void setFieldText(const QString &key, const QString &text);
    QPushButton *saveButton() const;
    QPushButton *removeButton() const;
    QPushButton *cancelButton() const;
    QPushButton *closeButton() const;
    QPushButton *switchButton() const;
    QAbstractButton *heroPhoto() const;
    QLabel *nameLabel() const;
    QLineEdit *renameBox() const;
    QLabel *notSavedLabel() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    std::unique_ptr<SurgeonPanelPrivate> d;
};

} // namespace bc::catalogue
