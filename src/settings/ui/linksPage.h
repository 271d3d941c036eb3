// The Links page: the built-in reference links, the user's own links and, on a computer several
// accounts used, the links saved here before links followed the account. It shows what this device
// knows at once, then what the account holds after a sync; it refreshes when it opens, when the
// signed-in account changes, when a pull brings link rows and when the window regains focus.
#pragma once

#include "settings/linksActions.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace bc::store {
class Store;
}

namespace bc::settings {

class LinksPage : public QWidget {
    Q_OBJECT
public:
    LinksPage(store::Store &store, LinksActions &links, QWidget *parent = nullptr);
    ~LinksPage() override;

    // Shows the device's state, then syncs the account (claiming this computer's links when asked).
    void refresh(bool claim = false);

    QPushButton *addButton() const { return addToggle_; }
    QWidget *addForm() const { return form_; }
    QLineEdit *labelEdit() const { return label_; }
    QLineEdit *urlEdit() const { return url_; }
    QPushButton *saveButton() const { return save_; }
    QPushButton *cancelButton() const { return cancel_; }
    QPushButton *claimButton() const { return claim_; }
    // The section's frame ("Reference", "My Links", "On this computer only"); none when not shown.
    QWidget *section(const QString &title) const;
    // The labels of the section's rows, in order.
    QStringList rowLabels(const QString &title) const;
    // The row's button with the given accessible name ("Open link", "Remove link" (each named with the link's label as well), "Open <label>").
    QPushButton *rowButton(const QString &title, const QString &label, const QString &name) const;
    QStringList texts() const;
    const LinksView &shown() const { return view_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<void> runSync(QPointer<LinksPage> self, std::optional<QString> account, bool claim, int generation);
    void show(const LinksView &view);
    void rebuild();
    QWidget *makeSection(const QString &title, const QList<Link> &rows, bool removable, const QString &emptyText,
                         std::function<void(const Link &)> remove);
    QWidget *makeRow(const Link &link, std::function<void()> remove);
    void closeForm();
    void saveForm();
    void updateSave();
    void loadIcon(const QString &url);

    store::Store &store_;
    LinksActions &links_;
    LinksView view_;
    bool claimFailed_ = false;
    int generation_ = 0;
    std::function<void()> unsubscribe_;
    QPointer<QWidget> watchedWindow_;
    QPushButton *addToggle_ = nullptr;
    QWidget *form_ = nullptr;
    QLineEdit *label_ = nullptr;
    QLineEdit *url_ = nullptr;
    QPushButton *save_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *claim_ = nullptr;
    QVBoxLayout *sectionsCol_ = nullptr;
    QWidget *sections_ = nullptr;
    QHash<QString, QImage> icons_;     // by icon address; a null image: failed
    QHash<QString, bool> iconsAsked_;  // by icon address
};

} // namespace bc::settings
