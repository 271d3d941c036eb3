// The Overview tab: a read-only dashboard of the open card as a masonry of small cards (Procedure,
// Case Cart, Positioning, Procedural Images, Pearls & Pitfalls, Post-Op Plan, CPT Codes), each with a
// "View more..." link to the tab that edits it. It writes nothing to the card but for re-linking a
// missing procedural picture to a file the user picks.
#pragma once

#include "card/ui/cardBody.h"
#include "db/records.h"

#include <QList>
#include <memory>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;

namespace bc::card {

class MasonryCard;
class MasonryContainer;

class OverviewTab : public CardBody {
    Q_OBJECT
public:
    explicit OverviewTab(const CardGroups &services, QWidget *parent = nullptr);
    ~OverviewTab() override;

    MasonryContainer *masonry() const;
    MasonryCard *card(const QString &title) const;

    // Positioning card.
    QLabel *tourniquetChip() const;
    // The position picture shown now (null when there is none).
    QWidget *positionPicture() const;
    QWidget *drapingPicture() const;

    // Procedural Images card: the pictures read at opening, the one shown, and its controls.
    const QList<db::MediaItem> &stepPictures() const;
    int imageIndex() const;
    void showImage(int index);
    QLabel *imageCounter() const;
    QPushButton *previousImageButton() const;
    QPushButton *nextImageButton() const;
    // The "Image file not found" state and its "Re-link file…" button.
    QWidget *notFoundPanel() const;
    QPushButton *relinkButton() const;
    // Picks a new file for the picture shown and points its row at a copy of it; finishes when done.
    QCoro::Task<void> relink();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace bc::card
