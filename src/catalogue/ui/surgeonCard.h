// One card of the Surgeons page: the photo (72 px), the name and the primary specialty. A click views
// the surgeon's preference sheet; a right click (or the menu key) opens the surgeon panel.
#pragma once

#include "db/records.h"
#include "store/state.h"

#include <QPushButton>
#include <functional>

class QLabel;

namespace bc::media {
class MediaImage;
}

namespace bc::catalogue {

inline constexpr int kSurgeonCardPhoto = 72;

class SurgeonCard : public QPushButton {
    Q_OBJECT
public:
    explicit SurgeonCard(QWidget *parent = nullptr);
    void setSurgeon(const store::Rec<db::Surgeon> &surgeon);
    void setSpecialties(const store::List<db::Subspecialty> &specialties);
    store::Rec<db::Surgeon> surgeon() const { return surgeon_; }
    QString specialtyText() const;

    std::function<void()> onOpen;
    std::function<void()> onPanel;

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void elideName();
    void refreshSpecialty();

    store::Rec<db::Surgeon> surgeon_;
    store::List<db::Subspecialty> specialties_;
    media::MediaImage *photo_ = nullptr;
    QLabel *name_ = nullptr;
    QLabel *specialty_ = nullptr;
};

// The cards' style sheet (theme tokens), set once on the widget that holds them.
QString surgeonCardStyle();

// The round photo of a surgeon at size px through the media loader, with the avatar glyph while there
// is no picture (none stored, not found, or not loadable).
media::MediaImage *surgeonPhotoImage(int size, QWidget *parent = nullptr);
void setSurgeonPhoto(media::MediaImage *image, const db::Surgeon &surgeon, int size);

} // namespace bc::catalogue
