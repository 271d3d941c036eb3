// The collapsible frame of every section of the card tabs: title, layer badge ("SHARED" in green,
// "SURGEON PREFERENCE" in amber), an optional header extra and a chevron; a click on the header
// (outside the extra) opens or closes it.
#pragma once

#include <QFrame>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace bc::card {

// The sheet of every section card; a holder whose sheet includes it marks itself with
// markCardSheet, and the cards built under it then need no sheet of their own.
QString sectionCardStyleSheet();
void markCardSheet(QWidget *holder);
bool hasCardSheet(const QWidget *widget);

class SectionCard : public QFrame {
    Q_OBJECT
public:
    enum class Badge { Shared, Override };

    SectionCard(const QString &title, const QString &badgeText, Badge badge = Badge::Shared, bool startOpen = true,
                QWidget *parent = nullptr);

    // The section's content; shown while open.
    QWidget *body() const { return body_; }
    QVBoxLayout *bodyLayout() const { return bodyLayout_; }
    void setHeaderExtra(QWidget *extra);
    bool isOpen() const { return open_; }
    void setOpen(bool open);
    QLabel *badgeLabel() const { return badge_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *header_ = nullptr;
    QHBoxLayout *headerRow_ = nullptr;
    QLabel *badge_ = nullptr;
    QLabel *chevron_ = nullptr;
    QWidget *body_ = nullptr;
    QVBoxLayout *bodyLayout_ = nullptr;
    bool open_ = true;
};

} // namespace bc::card
