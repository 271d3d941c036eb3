/*
 * Lists the places a picture can belong to on a card and ties pictures to steps by keys made from
 * the step texts. The step places, their labels and the re-keying all take their keys from
 * stepPictureContexts, so they agree on which step a key means. A key depends on the text and on
 * the order of equal texts, so editing the list can change it; remapStepPictures then compares old
 * and new keys and returns the moves to make, without changing rows itself.
 */
#include "media/mediaPlaces.h"

#include "core/clock.h"
#include "text/htmlText.h"

#include <QHash>

namespace bc::media {

namespace {

PicturePlace place(const QString &context, const QString &tab) { return {context, galleryLabel(context), tab}; }

} // namespace

// Built during static initialisation. The label table in galleryLabel is a local static, so it is
// filled on the first call from here, whatever order the source files initialise in.
const std::vector<PicturePlace> PICTURE_PLACES = {
    place(contexts::positioning, QStringLiteral("Positioning")),
    place(contexts::draping, QStringLiteral("Positioning")),
    place(contexts::stepsReference, STEPS_TAB),
    place(contexts::xrayPreop, QStringLiteral("X-Rays")),
    place(contexts::xrayIntraop, QStringLiteral("X-Rays")),
    place(contexts::xrayPostop, QStringLiteral("X-Rays")),
    place(contexts::caseCart, QStringLiteral("Case Cart")),
    place(contexts::implant, QStringLiteral("Implants")),
    place(contexts::postopProtocol, QStringLiteral("Post-Op")),
};

quint64 cyrb53(const QString &text)
{
    // Media rows hold keys made from this hash, so changing a constant, the wrap at 32 bits or the
    // order of the mixing steps would cut existing pictures off from their steps.
    quint32 h1 = 0xDEADBEEFu;
    quint32 h2 = 0x41C6CE57u;
    for (const QChar ch : text) {
        const quint32 c = ch.unicode();
        h1 = (h1 ^ c) * 0x9E3779B1u;
        h2 = (h2 ^ c) * 0x5F356495u;
    }
    h1 = (h1 ^ (h1 >> 16)) * 0x85EBCA6Bu;
    h1 ^= (h2 ^ (h2 >> 13)) * 0xC2B2AE35u;
    h2 = (h2 ^ (h2 >> 16)) * 0x85EBCA6Bu;
    h2 ^= (h1 ^ (h1 >> 13)) * 0xC2B2AE35u;
    // The low 21 bits of h2 sit above the 32 bits of h1.
    return (quint64(h2 & 0x1FFFFFu) << 32) + quint64(h1);
}

QStringList stepTexts(const std::vector<store::Rec<db::ProcedureStep>> &steps)
{
    QStringList out;
    out.reserve(qsizetype(steps.size()));
    // A null record gives an empty text rather than being skipped, so positions still match the
    // step list.
    for (const auto &s : steps)
        out << (s ? s->step_text : QString());
    return out;
}

QStringList stepTexts(const QList<db::ProcedureStep> &steps)
{
    QStringList out;
    out.reserve(steps.size());
    for (const auto &s : steps)
        out << s.step_text;
    return out;
}

QStringList stepPictureContexts(const QStringList &texts)
{
    QStringList out;
    out.reserve(texts.size());
    QHash<QString, int> seen;
    for (const QString &raw : texts) {
        const QString text = raw.trimmed();
        // A text not met before starts at 0, so "A", " A " and "B" get the suffixes 0, 1 and 0,
        // the first two with the same hash.
        int &n = seen[text];
        out << QStringLiteral("stepimg_%1_%2").arg(QString::number(cyrb53(text), 36)).arg(n);
        ++n;
    }
    return out;
}

QStringList stepPictureContexts(const std::vector<store::Rec<db::ProcedureStep>> &steps)
{
    return stepPictureContexts(stepTexts(steps));
}

bool isStepPictureContext(const QString &context) { return context.startsWith(QStringLiteral("stepimg_")); }

QString stepPlaceText(const QString &stepText)
{
    const QString plain = text::htmlToText(stepText).simplified();
    if (plain.size() <= 60)
        return plain;
    return plain.left(59) + QStringLiteral("…");
}

std::vector<PicturePlace> stepPicturePlaces(const QStringList &texts)
{
    const QStringList keys = stepPictureContexts(texts);
    std::vector<PicturePlace> out;
    out.reserve(size_t(keys.size()));
    // The step text goes in last, as a later arg would replace a "%1" standing in it.
    for (qsizetype i = 0; i < keys.size(); ++i)
        out.push_back({keys[i], QStringLiteral("Step %1: %2").arg(i + 1).arg(stepPlaceText(texts[i])), STEPS_TAB});
    return out;
}

std::vector<PicturePlace> picturePlacesFor(const QStringList &texts)
{
    std::vector<PicturePlace> out;
    for (const PicturePlace &p : PICTURE_PLACES) {
        if (p.context == contexts::stepsReference)
            for (PicturePlace &s : stepPicturePlaces(texts))
                out.push_back(std::move(s));
        out.push_back(p);
    }
    return out;
}

std::optional<QString> picturePlaceLabel(const QString &context, const QStringList &texts)
{
    if (isStepPictureContext(context)) {
        // A parked key, with its "_x" suffix, equals no step's key and so gets no label.
        const qsizetype i = stepPictureContexts(texts).indexOf(context);
        if (i < 0)
            return std::nullopt;
        return QStringLiteral("Step %1: %2").arg(i + 1).arg(stepPlaceText(texts[i]));
    }
    for (const PicturePlace &p : PICTURE_PLACES)
        if (p.context == context)
            return p.label;
    return std::nullopt;
}

std::vector<store::PictureMove> remapStepPictures(const StepRemap &change)
{
    const QStringList before = stepPictureContexts(change.before);
    const QStringList after = stepPictureContexts(change.after);
    std::vector<store::PictureMove> moves;
    for (const db::MediaItem &p : change.pictures) {
        if (!isStepPictureContext(p.context))
            continue;
        const qsizetype origin = before.indexOf(p.context);
        if (origin < 0)
            continue; // no step of the old list made this key
        // With before "A", "A", after "A" and sourceOf {1}, the second step survives: its pictures
        // move from suffix 1 to suffix 0, while those of the removed first step, whose key the
        // survivor now makes, are parked.
        qsizetype now = -1;
        for (size_t j = 0; j < change.sourceOf.size() && j < size_t(after.size()); ++j)
            if (change.sourceOf[j] == origin) {
                // When several new steps name the same source, the first one gets the pictures.
                now = qsizetype(j);
                break;
            }
        // A picture whose step went and whose key no new step makes gets no move and keeps its old
        // context.
        if (now >= 0) {
            if (after[now] != p.context)
                moves.push_back({p.id, p.context, after[now]});
        } else if (after.contains(p.context)) {
            // The step went, and another one now makes the same key: park the pictures on no step.
            moves.push_back({p.id, p.context, p.context + QStringLiteral("_x") + QString::number(change.now, 36)});
        }
    }
    return moves;
}

void fillListIo(store::ListIo &io)
{
    io.remapStepPictures = [](const QList<db::MediaItem> &pictures, const QList<db::ProcedureStep> &before,
                              const QList<db::ProcedureStep> &after, const std::vector<int> &sourceOf) {
        // The clock is read at each re-keying, not when the hook is set.
        return remapStepPictures({pictures, stepTexts(before), stepTexts(after), sourceOf, clock().nowMs()});
    };
}

} // namespace bc::media
