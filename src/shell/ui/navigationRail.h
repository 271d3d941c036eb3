// The sidebar's navigation rail: a row per screen (the starred procedures' row with their count),
// and below a divider the import action. Rows take Enter as well as Space.
#pragma once

#include <QHash>
#include <QSet>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bc::store {
struct StoreState;
}

namespace bc::shell {

struct NavItem;

class NavigationRail : public QWidget {
    Q_OBJECT
public:
    explicit NavigationRail(QWidget *parent = nullptr);

    QPushButton *button(const QString &id) const { return buttons_.value(id); }
    QLabel *favouritesBadge() const { return favBadge_; }

    // Shows the available screens' rows (the import row only with an import to open), marks the
    // current screen and counts the starred procedures.
    void showState(const store::StoreState &state, const QSet<QString> &available, bool canImport);

signals:
    void navActivated(const QString &id);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void addActionRow(const NavItem &item, QVBoxLayout *col);
    void addScreenRow(const NavItem &item, QVBoxLayout *col);
    void addFavouritesBadge(QPushButton *row);

    QHash<QString, QPushButton *> buttons_;
    QLabel *favBadge_ = nullptr;
    QWidget *importDivider_ = nullptr;
};

} // namespace bc::shell
