// The Positioning tab: the patient position (a built-in one or the surgeon's own picture), the four
// pick-list drop-downs, the tourniquet and its sterility, the setup and draping notes and their
// diagrams. Every choice writes its card column at once.
#pragma once

#include "card/ui/cardBody.h"
#include "card/ui/positionViewer.h"
#include "db/records.h"

#include <memory>

class QAbstractButton;
class QComboBox;
class QLabel;
class QPushButton;

namespace bc::card {

class PickListDialog;
class RichTextField;
class PositioningTabPrivate;

class PositioningTab : public CardBody {
    Q_OBJECT
public:
    explicit PositioningTab(const CardGroups &services, QWidget *parent = nullptr);
    ~PositioningTab() override;

    static constexpr int kThumbWidth = 106;
    static constexpr int kThumbPictureHeight = 64;
    static constexpr int kPreviewMaxHeight = 220;

    QComboBox *positionBox() const;
    // The drop-down of a pick list ("table_type", "bumps", "extras", "fluoroscopy").
    QComboBox *pickBox(const QString &key) const;
    QPushButton *uploadButton() const;
    QAbstractButton *tourniquetButton(bool on) const;
    QAbstractButton *sterilityButton(bool sterile) const;
    QWidget *sterilityRow() const;
    // The preview of the selected position (hidden when there is none to show) and its parts.
    QWidget *preview() const;
    QLabel *previewTitle() const;
    QPushButton *removeButton() const;
    // The thumbnails, built-in positions first; each names its position (accessible name).
    QList<QWidget *> thumbnails() const;
    RichTextField *setupField() const;
    RichTextField *drapingField() const;

    // The surgeon's own position pictures listed now.
    QList<db::MediaItem> customPictures() const;
    // The full-screen viewer's sequence: the built-in pictures, then the custom ones with an address.
    QList<PositionSlide> viewerSequence() const;

    // What the controls run.
    void choosePosition(const QString &value);
    void uploadPicture();
    bool uploading() const;
    void removeCustom(qint64 mediaId);
    PickListDialog *openPickList(const QString &key);
    PositionViewer *openViewer(const PositionSlide &picture);

signals:
    // An upload started by uploadPicture has been added (or refused).
    void uploadFinished();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    std::unique_ptr<PositioningTabPrivate> d;
};

} // namespace bc::card
