// Where a media row belongs on a card: the closed set of contexts with their gallery labels, the
// places a picture can be moved to, and the per-step contexts ("stepimg_<hash of the trimmed
// text>_<occurrence>") that follow their steps when the step list changes.
#pragma once

#include "db/records.h"
#include "media/mediaRecords.h"
#include "store/listActions.h"
#include "store/state.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace bc::media {


// A place a picture can be moved to, with the card tab that shows it.
struct PicturePlace {
    QString context;
    QString label;
    QString tab;
    bool operator==(const PicturePlace &) const = default;
};

// The fixed picture places in the order they are offered. The card's step places go into the
// Procedure Steps group, before "Step Reference Images" (picturePlacesFor).
extern const std::vector<PicturePlace> PICTURE_PLACES;
inline const QString STEPS_TAB = QStringLiteral("Procedure Steps");

// ---- Step picture keys ----------------------------------------------------------------------------

// The 53-bit string hash of the step keys (over UTF-16 code units, seed 0).
quint64 cyrb53(const QString &text);
// The texts of a step list, in order.
QStringList stepTexts(const std::vector<store::Rec<db::ProcedureStep>> &steps);
QStringList stepTexts(const QList<db::ProcedureStep> &steps);
// One context per step, in step order: the trimmed text's hash and how many earlier steps share it.
QStringList stepPictureContexts(const QStringList &stepTexts);
QStringList stepPictureContexts(const std::vector<store::Rec<db::ProcedureStep>> &steps);
bool isStepPictureContext(const QString &context);

// A step as a place name: markup removed, entities decoded, white space collapsed, cut to 60
// characters (59 and "…").
QString stepPlaceText(const QString &stepText);
// One place per step ("Step <n>: <text>"), in step order.
std::vector<PicturePlace> stepPicturePlaces(const QStringList &stepTexts);
// Every picture place of a card with these steps, in order.
std::vector<PicturePlace> picturePlacesFor(const QStringList &stepTexts);
// The label of a context among the places of a card with these steps, or none.
std::optional<QString> picturePlaceLabel(const QString &context, const QStringList &stepTexts);

// ---- Re-keying when steps change ------------------------------------------------------------------

struct StepRemap {
    QList<db::MediaItem> pictures;
    QStringList before;       // step texts before the change
    QStringList after;        // and after it
    std::vector<int> sourceOf; // per step of after, its index in before (-1: a new step)
    qint64 now = 0;            // clock in ms, for the suffix of pictures whose step went
};
// The pictures whose context changes: each follows the step it was made for; the pictures of a
// removed step whose key another step now produces are parked under "<key>_x<ms base 36>".
std::vector<store::PictureMove> remapStepPictures(const StepRemap &change);
// Lets the steps actions re-key step pictures through remapStepPictures, on the program's clock.
void fillListIo(store::ListIo &io);

} // namespace bc::media
