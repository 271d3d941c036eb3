// The three lists of the open card: steps, instruments and implants, added, edited, moved and
// removed. Each write goes to the vault, the re-read or rebuilt list goes into the store, the cloud
// write is queued (a whole-list push, or item operations when every row has a cloud id) and an undo
// entry is recorded. Steps are shown at once and rolled back when their write fails and nothing else
// changed the list meanwhile; otherwise the shown list stays as unsaved steps and is written again by
// the next save. Instruments and implants are written first and then re-read; an undo or redo that
// brings one back puts it where it stood, so that undo gives back the list exactly, order included.
#pragma once

#include "db/cardRepo.h"
#include "store/saveActions.h"
#include "store/state.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace bc::store {

class StoreServices;

// A step picture moved from one step context to another with a list change.
struct PictureMove {
    qint64 id = 0;
    QString from;
    QString to;
    bool operator==(const PictureMove &) const = default;
};

// The vault writes of the card lists (reads go through CardIo). Each call is synchronous, throws on
// failure and writes its rows in one transaction.
struct ListIo {
    std::function<bool(const QString &procId, const QString &surgeonId, const QList<db::ProcedureStep> &steps,
                       const db::UpsertStepsOptions &options)>
        upsertSteps;
    std::function<std::optional<QString>(const QString &procId, const QString &surgeonId, const QString &name)>
        addInstrumentToProcedure;
    std::function<qint64(qint64 instrumentId, const QJsonObject &changes, const std::optional<db::CardRef> &card)>
        updateInstrumentInProcedure;
    std::function<void(const QString &procId, const QString &surgeonId, qint64 instrumentId)> deleteInstrumentFromProcedure;
    std::function<qint64(const QString &procId, const QString &surgeonId, const db::Implant &implant)> addImplant;
    std::function<void(qint64 id, const QJsonObject &changes)> updateImplant;
    std::function<void(qint64 id)> deleteImplant;
    // An item put back at position at of the card's list (an undo of its delete, a redo of its add):
    // the library instrument (by id, else by name) as a new link, returning its cloud id (none when the
    // card already has that name); the implant as a new row, returning its id. Unset: added at the end.
    std::function<std::optional<QString>(const QString &procId, const QString &surgeonId, qint64 instrumentId,
                                         const QString &name, qint64 at)>
        insertInstrumentInProcedure;
    std::function<qint64(const QString &procId, const QString &surgeonId, const db::Implant &implant, qint64 at)> insertImplant;
    // The cloud keys of step lists, filled by the sync layer (none: steps are always pushed whole).
    // Whether every step has a cloud id and an ordering key; the edited list with cloud ids and
    // ordering keys given from the stored one (card: "<procId>__<surgeonId>"); the item operations
    // that turn the stored list into the edited one.
    std::function<bool(const QList<db::ProcedureStep> &steps)> stepsHaveCloudKeys;
    std::function<QList<db::ProcedureStep>(const QList<db::ProcedureStep> &stored, const QList<db::ProcedureStep> &edited,
                                           const QString &card)>
        assignStepCloudKeys;
    std::function<QJsonArray(const QList<db::ProcedureStep> &stored, const QList<db::ProcedureStep> &edited)> diffStepItems;
    // Step pictures follow their steps: the moves that re-key the pictures for a changed list, filled
    // by the media layer (none: pictures stay where they are), and the write of a picture's context.
    std::function<std::vector<PictureMove>(const QList<db::MediaItem> &pictures,
                                                  const QList<db::ProcedureStep> &before,
                                                  const QList<db::ProcedureStep> &after, const std::vector<int> &sourceOf)>
        remapStepPictures;
    std::function<void(qint64 mediaId, const QJsonObject &changes)> updateMediaMeta;
};

// The repositories of the open vault.
ListIo vaultListIo();

inline const QString kStepChangedWhileTyping =
    QStringLiteral("This step changed on another device while you were typing. Your text is still here.");
inline const QString kNoLongerOpen = QStringLiteral("that procedure is no longer open");

// The JSON text of [step_text, comment]: two steps with the same key are equal by content.
QString stepContentKey(const db::ProcedureStep &step);
QStringList stepContentKeys(const List<db::ProcedureStep> &list);

// Where an item the user was editing stands now in keys (-1: nowhere for sure). With exactly one
// item of that key: its position, unless the list seen differs and held the key more than once.
// With several: index, when it is one of them and the two lists are equal key by key.
int locateItemByContent(const QStringList &keys, int index, const QString &key, const QStringList &seenKeys);
// The same for a list whose entries may carry an id (references, video links; "" for none). An entry
// that had an id is found by it, and only while its content is still the one the editor saw;
// one without is found by content in the list as it was when editing began.
int locateItem(const QStringList &ids, const QStringList &keys, const QString &id, int index, const QString &key,
               const QStringList &seenKeys);

// Steps shown in the store whose write failed, to be written again (at most one card at a time).
struct UnsavedSteps {
    QString key; // card read key
    qint64 seq = 0;
    List<db::ProcedureStep> list; // what the store shows
    List<db::ProcedureStep> base; // what the vault held before the failed write
    std::vector<int> sourceOf;    // per step of list, its index in base (-1: new)
};

struct StepEdit {
    qint64 seq = 0;
    QString from; // content key of the edited step before the edit
    QJsonObject fields;
    bool unique = false; // the key occurred once in the list
    int at = 0;
    QStringList before;
    QStringList after;
};

// The last step edits of one card, so an editor opened earlier can still find its step.
struct StepEditHistory {
    static constexpr int kLimit = 20;
    QString key; // card read key
    std::vector<StepEdit> entries;
};

// Implant fields changed since the card's last implant push, by implant id.
struct ImplantChanges {
    int epoch = 0;
    QHash<qint64, QSet<QString>> rows;
};

// What the list actions keep for the open vault.
struct ListBook {
    std::optional<UnsavedSteps> unsavedSteps;
    std::optional<StepEditHistory> stepEdits;
    qint64 stepEditSeq = 0;
    qint64 writeSeq = 0;
    QHash<QString, ImplantChanges> implantChanges; // by "<procId>__<surgeonId>"
    // The values the undo of a run of quick edits of one implant restores, by undo coalesce key.
    QHash<QString, std::shared_ptr<QJsonObject>> implantUndoBases;
};

// What the step editor saw when editing began.
struct StepExpectation {
    db::ProcedureStep step;
    List<db::ProcedureStep> list;
    std::optional<qint64> since; // stepEditMark() when editing began
};

struct CommitStepsOptions {
    List<db::ProcedureStep> before;
    std::vector<int> sourceOf;
    QString label;
    OptText announce;
    bool record = true;
    std::vector<PictureMove> pictureMoves;
};

class ListActions {
public:
    explicit ListActions(StoreServices &s) : s_(s) {}

    // Steps. Each answers false when the edit was refused (the refusal is shown).
    bool addStep(const QString &text);
    bool insertStep(int index, const QString &text);
    bool deleteStep(int index);
    // fields: any of step_text, comment, is_highlighted, is_critical. False when the step is not
    // found (with expect: the step changed elsewhere, and the user is told) or the edit was refused.
    bool updateStep(int index, const QJsonObject &fields, const std::optional<StepExpectation> &expect = std::nullopt);
    bool reorderSteps(const List<db::ProcedureStep> &list, bool record = true);
    qint64 stepEditMark() const;
    bool commitSteps(const QString &procId, const QString &surgeonId, const List<db::ProcedureStep> &list,
                      CommitStepsOptions options);
    bool retryUnsavedSteps();
    bool stepsUnsavedOnOpenCard() const;
    // Another card opens: unsaved steps of the card left are written to it (a failure is reported),
    // and the record ends.
    void saveUnsavedStepsOfLeftCard(const QString &vault, const QString &procId, const OptText &surgeonId);
    QList<db::MediaItem> stepPicturesFor(const QString &procId, const QString &surgeonId) const;
    // A card read brings read as the card's steps: whether the unsaved steps shown stay over them (the
    // vault still holds what they replaced). Otherwise the record goes, and report says so for this card.
    bool keepUnsavedStepsOverRead(const QString &readKey, const List<db::ProcedureStep> &shown,
                                   const QList<db::ProcedureStep> &read, OptText &report);
    // Runs fn when that card is open; else throws "that procedure is no longer open".
    void onCard(const QString &procId, const QString &surgeonId, const std::function<void()> &fn);
    // onCard for an undo or redo of an instrument or implant edit: while the slice cannot be written it
    // throws the refusal, so that the entry stays where it was instead of passing for done.
    void onWritableCard(const QString &procId, const QString &surgeonId, CardSlice slice, const std::function<void()> &fn);
    // A tracked write of the open card's slice; a failure is reported and rethrown.
    void cardListWrite(CardSlice slice, const std::function<void(const std::function<bool()> &isStillOpen)> &fn);

    // Instruments (ids are the library instrument's id).
    bool addInstrument(const QString &name, bool record = true);
    bool deleteInstrument(qint64 id, bool record = true);
    bool deleteInstrumentNamed(const QString &name, bool record = false);
    bool updateInstrument(qint64 id, const QJsonObject &fields, bool record = true);

    // Implants: fields of implant_name, size, detail.
    std::optional<qint64> addImplant(const QJsonObject &fields, bool record = true);
    bool deleteImplant(qint64 id, bool record = true);
    bool updateImplant(qint64 id, const QJsonObject &fields, bool record = true);

    // The forms widgets call: never throw; a failure is shown once and answered in the result.
    ActionResult tryAddStep(const QString &text);
    ActionResult tryInsertStep(int index, const QString &text);
    ActionResult tryDeleteStep(int index);
    ActionResult tryUpdateStep(int index, const QJsonObject &fields, const std::optional<StepExpectation> &expect = std::nullopt);
    ActionResult tryReorderSteps(const List<db::ProcedureStep> &list);
    ActionResult tryAddInstrument(const QString &name);
    ActionResult tryDeleteInstrument(qint64 id);
    ActionResult tryUpdateInstrument(qint64 id, const QJsonObject &fields);
    // value: whether an implant was added.
    ActionResult tryAddImplant(const QJsonObject &fields);
    ActionResult tryDeleteImplant(qint64 id);
    ActionResult tryUpdateImplant(qint64 id, const QJsonObject &fields);

private:
    struct Card {
        QString procId;
        QString surgeonId;
    };
    std::optional<Card> openCard() const;
    bool refuseUnlessWritable(const Card &card, const std::vector<CardSlice> &slices);
    void queue(int epoch, const QString &entity, const QString &op, const QJsonObject &payload, const QString &outboxKey);
    void queueItems(int epoch, const Card &card, const QString &entity, const QString &listName,
                    const QJsonArray &wholeList, bool itemsMode, QJsonArray ops);
    std::vector<PictureMove> moveStepPictures(const QString &procId, const QString &surgeonId, int epoch,
                                              const std::vector<PictureMove> &given, const List<db::ProcedureStep> &before,
                                              const List<db::ProcedureStep> &after, const std::vector<int> &sourceOf);
    struct StepsWrite;
    void writeSteps(StepsWrite &w, const CommitStepsOptions &o);
    void stepsWriteFailed(const std::exception_ptr &error, const StepsWrite &w, const CommitStepsOptions &o);
    void queueStepsPush(const StepsWrite &w, bool allowEmpty);
    void recordStepsUndo(const QString &procId, const QString &surgeonId, const CommitStepsOptions &o,
                         const List<db::ProcedureStep> &next, const std::vector<PictureMove> &moved);
    // Where an item stood in its list: its id when recorded (later ids through the undo id map) and its index.
    struct ItemPlace {
        qint64 id = 0;
        qint64 at = 0;
    };
    bool linkInstrument(const QString &name, const std::optional<ItemPlace> &place, bool record);
    std::optional<qint64> putImplant(const QJsonObject &fields, const std::optional<ItemPlace> &place, bool record);
    QList<db::CardInstrument> reReadInstruments(const Card &card, const std::function<bool()> &isStillOpen);
    QList<db::Implant> reReadImplants(const Card &card, const std::function<bool()> &isStillOpen);
    void runImplantPush(const Card &card, int epoch);
    StoreServices &s_;
};

} // namespace bc::store
