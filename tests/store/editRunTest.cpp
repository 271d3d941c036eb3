// Seeded runs of ordinary card edits, each drawn from a generator so that a failing seed replays the
// same actions: steps, instruments and implants added, edited, moved and removed, card and shared
// fields typed, undo, redo and saves, all through the store's actions.
//
// The edit run meets no busy vault: the checkpoint worker copies the vault's log after every commit,
// and short pauses between actions, as a user's, leave it quiet moments of the vault to act in. No
// action is refused, no notice tells of a failure, and after a last save the vault holds what the
// card shows.
//
// The undo run checks the two promises of the history after every action: an undo gives back the card
// exactly as it was before the entry's edit (list order included), and a redo exactly as it was after
// it; the store and the vault agree throughout.
//
// The seeds come from BC_EDIT_RUN_SEEDS (comma-separated) when it is set, else from a fixed set;
// BC_EDIT_RUN_ACTIONS sets the number of actions per seed for a longer run.
#include "cardFixture.h"

#include "db/walCheckpoint.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

using namespace bc;
using namespace bc::store;

namespace {

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

const int kActionsPerSeed = envInt("BC_EDIT_RUN_ACTIONS", 300);
constexpr int kLongestPauseUs = 2000;

std::vector<unsigned> runSeeds()
{
    std::vector<unsigned> seeds;
    const char *env = std::getenv("BC_EDIT_RUN_SEEDS");
    for (const QString &part : QString::fromLatin1(env ? env : "").split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const unsigned seed = part.trimmed().toUInt(&ok);
        if (ok)
            seeds.push_back(seed);
    }
    if (seeds.empty())
        seeds = {1, 2, 3, 4};
    return seeds;
}

const QStringList kWords = {"Incise", "Retract", "Protect the nerve", "Ream", "Trial", "Cement", "Close", "Drain"};
const QStringList kInstruments = {"Saw", "Reamer", "Retractor", "Osteotome", "Mallet", "Drill"};
const QStringList kOverrideFields = {"setup", "draping", "general_notes", "operative_note"};
const QStringList kSharedFields = {"overview", "indications", "anatomy"};

// The card and the generator of edits on it.
class EditModel : public bc::test::OpenCardStoreTest, public ::testing::WithParamInterface<unsigned> {
public:
    void SetUp() override
    {
        bc::test::OpenCardStoreTest::SetUp();
        seen_ = state().undoNotice;
    }

    ListActions &list() { return services->list; }

    // Runs one action and notes a failure it answered with or showed as a notice.
    void act(int at, const QString &what, const std::function<ActionResult()> &action)
    {
        actions << QStringLiteral("%1 %2").arg(at).arg(what);
        const ActionResult result = action();
        const QString where = QStringLiteral("action %1 (%2)").arg(at).arg(what);
        if (result.error)
            refusals << QStringLiteral("%1: %2").arg(where, *result.error);
        const Rec<UndoNotice> notice = state().undoNotice;
        if (notice != seen_ && notice && notice->error && !result.error)
            refusals << QStringLiteral("%1: notice \"%2\"").arg(where, notice->message);
        seen_ = notice;
    }

    static int draw(std::mt19937 &rng, qsizetype n)
    {
        return int(std::uniform_int_distribution<qsizetype>(0, n - 1)(rng));
    }
    static QString textFor(int at, std::mt19937 &rng) { return kWords.at(draw(rng, kWords.size())) + QStringLiteral(" %1").arg(at); }

    static constexpr int kKinds = 16;
    static constexpr int kUndoOrRedo = 14;

    // One action drawn from rng, on the card as it stands.
    void step(int at, std::mt19937 &rng)
    {
        const QString text = textFor(at, rng);
        const int kind = draw(rng, kKinds);
        if (kind != kUndoOrRedo) {
            edit(kind, text, at, rng);
            return;
        }
        const bool redo = draw(rng, 3) == 0;
        act(at, redo ? "redo" : "undo", [&] {
            redo ? services->undo.redo() : services->undo.undo();
            return ActionResult{true, std::nullopt};
        });
    }

    // The edit of that kind (kUndoOrRedo: a save), with the rest drawn from rng.
    void edit(int kind, const QString &text, int at, std::mt19937 &rng)
    {
        const auto pick = [&](qsizetype n) { return draw(rng, n); };
        const int steps = int(state().steps->size());
        const int instruments = int(state().instruments->size());
        const int implants = int(state().implants->size());
        switch (kind) {
        case 0:
        case 1:
            act(at, "add step", [&] { return list().tryAddStep(text); });
            break;
        case 2:
            act(at, "insert step", [&] { return list().tryInsertStep(pick(steps + 1), text); });
            break;
        case 3:
            if (steps > 0)
                act(at, "delete step", [&] { return list().tryDeleteStep(pick(steps)); });
            break;
        case 4:
            if (steps > 0) {
                const QJsonObject fields = pick(2) ? QJsonObject{{"step_text", text}}
                                                   : QJsonObject{{"comment", pick(2) ? text : QString()}};
                act(at, "edit step", [&] { return list().tryUpdateStep(pick(steps), fields); });
            }
            break;
        case 5:
            if (steps > 1) {
                std::vector<Rec<db::ProcedureStep>> moved(state().steps->begin(), state().steps->end());
                const int from = pick(steps);
                const Rec<db::ProcedureStep> s = moved[size_t(from)];
                moved.erase(moved.begin() + from);
                moved.insert(moved.begin() + pick(steps), s);
                act(at, "move step", [&] { return list().tryReorderSteps(makeList(std::move(moved))); });
            }
            break;
        case 6:
            act(at, "add instrument", [&] { return list().tryAddInstrument(kInstruments.at(pick(kInstruments.size()))); });
            break;
        case 7:
            if (instruments > 0) {
                const qint64 id = state().instruments->at(size_t(pick(instruments)))->id;
                act(at, "edit instrument", [&] { return list().tryUpdateInstrument(id, {{"vendor", text}}); });
            }
            break;
        case 8:
            if (instruments > 0) {
                const qint64 id = state().instruments->at(size_t(pick(instruments)))->id;
                act(at, "delete instrument", [&] { return list().tryDeleteInstrument(id); });
            }
            break;
        case 9:
            act(at, "add implant",
                [&] { return list().tryAddImplant({{"implant_name", text}, {"size", QString::number(pick(9) + 1)}}); });
            break;
        case 10:
            if (implants > 0) {
                const qint64 id = state().implants->at(size_t(pick(implants)))->id;
                act(at, "edit implant", [&] { return list().tryUpdateImplant(id, {{"size", QString::number(pick(9) + 1)}}); });
            }
            break;
        case 11:
            if (implants > 0) {
                const qint64 id = state().implants->at(size_t(pick(implants)))->id;
                act(at, "delete implant", [&] { return list().tryDeleteImplant(id); });
            }
            break;
        case 12:
            act(at, "card field",
                [&] { return save().trySaveOverrideField(kOverrideFields.at(pick(kOverrideFields.size())), text); });
            break;
        case 13:
            act(at, "shared field",
                [&] { return save().trySaveSharedField(kSharedFields.at(pick(kSharedFields.size())), text); });
            break;
        default:
            act(at, "save", [&] { return save().trySaveIfChanged(); });
            break;
        }
    }

    QStringList refusals;
    QStringList actions; // every action so far, as "<at> <what>"

private:
    Rec<UndoNotice> seen_;
};

template <class T> QList<T> rowsOf(const List<T> &list)
{
    QList<T> out;
    for (const auto &r : *list)
        out << *r;
    return out;
}

// What the card shows, list order included: one line per step, instrument, implant and typed field.
QStringList cardLines(const QList<db::ProcedureStep> &steps, const QList<db::CardInstrument> &instruments,
                      const QList<db::Implant> &implants, const db::ProcedureOverride &card, const db::SharedContent &shared)
{
    QStringList out;
    for (const auto &s : steps)
        out << QStringLiteral("step %1 | %2 | %3%4").arg(s.step_text, s.comment, s.is_critical ? "!" : "", s.is_highlighted ? "*" : "");
    for (const auto &i : instruments)
        out << QStringLiteral("instrument %1 | %2").arg(i.name, i.vendor.value_or(QString()));
    for (const auto &i : implants)
        out << QStringLiteral("implant %1 | %2 | %3").arg(i.implant_name, i.size.value_or(QString()), i.detail.value_or(QString()));
    for (const QString &f : kOverrideFields)
        out << f + QStringLiteral(" = ") + db::fieldValue(card, f).toString();
    for (const QString &f : kSharedFields)
        out << f + QStringLiteral(" = ") + db::fieldValue(shared, f).toString();
    return out;
}

QStringList stepTexts(const QList<db::ProcedureStep> &steps)
{
    QStringList out;
    for (const db::ProcedureStep &s : steps)
        out << s.step_text;
    return out;
}

QStringList stepTexts(const List<db::ProcedureStep> &steps)
{
    QStringList out;
    for (const auto &s : *steps)
        out << s->step_text;
    return out;
}

} // namespace

class EditRun : public EditModel {
public:
    void SetUp() override
    {
        EditModel::SetUp();
        db::checkpointOffThread(db::getActiveDb(), 1); // every commit asks for a checkpoint
    }
};

TEST_P(EditRun, NoEditIsRefusedWhileTheLogIsCheckpointed)
{
    std::mt19937 rng(GetParam());
    const int runsBefore = db::checkpointsRun();
    for (int at = 0; at < kActionsPerSeed; ++at) {
        step(at, rng);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, kLongestPauseUs)(rng)));
    }
    act(kActionsPerSeed, "last save", [&] { return save().trySaveIfChanged(true); });

    EXPECT_TRUE(refusals.isEmpty()) << refusals.size() << " refused, first: " << refusals.mid(0, 5).join(u'\n').toStdString();
    EXPECT_FALSE(save().hasUnsavedWork());
    EXPECT_FALSE(list().stepsUnsavedOnOpenCard());
    EXPECT_EQ(stepTexts(db::getSteps("tka", "dr_a")), stepTexts(state().steps));
    EXPECT_EQ(db::getImplants("tka", "dr_a").size(), qsizetype(state().implants->size()));
    EXPECT_EQ(db::getInstrumentsForProcedure("tka", "dr_a").size(), qsizetype(state().instruments->size()));
    db::waitForCheckpoints();
    EXPECT_GT(db::checkpointsRun(), runsBefore) << "the worker ran during the edits";
}

INSTANTIATE_TEST_SUITE_P(Seeds, EditRun, ::testing::ValuesIn(runSeeds()),
                         [](const ::testing::TestParamInfo<unsigned> &info) { return "seed" + std::to_string(info.param); });

// ---- Undo and redo ---------------------------------------------------------------------------------

namespace {

class UndoRun : public EditModel {
public:
    QStringList shown() const
    {
        const auto &st = state();
        return cardLines(rowsOf(st.steps), rowsOf(st.instruments), rowsOf(st.implants),
                         st.override ? *st.override : db::ProcedureOverride{},
                         st.sharedContent ? *st.sharedContent : db::SharedContent{});
    }
    static QStringList stored()
    {
        return cardLines(db::getSteps("tka", "dr_a"), db::getInstrumentsForProcedure("tka", "dr_a"), db::getImplants("tka", "dr_a"),
                         db::getOverride("tka", "dr_a").value_or(db::ProcedureOverride{}),
                         db::getSharedContent("tka").value_or(db::SharedContent{}));
    }
    std::string lastActions() const { return actions.mid(std::max<qsizetype>(0, actions.size() - 8)).join(u'\n').toStdString(); }
};

// The card before and after the edits of one undo entry.
struct Span {
    QStringList before;
    QStringList after;
};

} // namespace

TEST_P(UndoRun, UndoGivesBackTheCardAsItWasAndRedoAsTheEditLeftIt)
{
    std::mt19937 rng(GetParam());
    const auto &history = services->history();
    std::vector<Span> undoable, redoable; // bottom to top, as the history's two stacks
    for (int at = 0; at < kActionsPerSeed; ++at) {
        clock.advance(1 + draw(rng, 3000)); // some edits merge into the entry before, some do not
        const QString text = textFor(at, rng);
        const int roll = draw(rng, 20); // undo and redo often, so that runs of them reach far back
        const QStringList before = shown();
        if (roll < 9) {
            const bool redo = roll >= 6;
            std::vector<Span> &from = redo ? redoable : undoable;
            std::vector<Span> &to = redo ? undoable : redoable;
            act(at, redo ? "redo" : "undo", [&] {
                redo ? services->undo.redo() : services->undo.undo();
                return ActionResult{true, std::nullopt};
            });
            if (from.empty()) {
                ASSERT_EQ(shown(), before) << "nothing to " << (redo ? "redo" : "undo") << "; seed " << GetParam() << ", after\n"
                                           << lastActions();
                continue;
            }
            ASSERT_EQ(shown(), redo ? from.back().after : from.back().before)
                << (redo ? "redo" : "undo") << " of seed " << GetParam() << ", after\n"
                << lastActions();
            to.push_back(from.back());
            from.pop_back();
            if (undoable.size() > size_t(UndoHistory::kLimit))
                undoable.erase(undoable.begin());
        } else {
            const size_t entries = history.undoStack().size();
            const qint64 topAt = entries ? history.undoStack().back().at : -1;
            edit(draw(rng, kKinds), text, at, rng); // kUndoOrRedo saves
            const auto &stack = history.undoStack();
            // A new entry, at the limit with the oldest dropped (the previous top is one down now).
            const bool added = stack.size() > entries ||
                               (stack.size() == entries && entries > 1 && stack[entries - 2].at == topAt && stack.back().at != topAt);
            const bool merged = !added && !stack.empty() && stack.back().at != topAt;
            if (added) {
                if (stack.size() == entries)
                    undoable.erase(undoable.begin());
                undoable.push_back(Span{before, shown()});
                redoable.clear();
                ASSERT_TRUE(history.redoStack().empty());
            } else if (merged) {
                undoable.back().after = shown();
            } else {
                ASSERT_EQ(shown(), before) << "an edit without an undo entry changed the card; seed " << GetParam()
                                           << ", after\n" << lastActions();
            }
        }
        ASSERT_EQ(undoable.size(), history.undoStack().size()) << "seed " << GetParam() << ", after\n" << lastActions();
        ASSERT_EQ(stored(), shown()) << "the vault and the store part; seed " << GetParam() << ", after\n" << lastActions();
    }
    EXPECT_TRUE(refusals.isEmpty()) << refusals.size() << " refused, first: " << refusals.mid(0, 5).join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Seeds, UndoRun, ::testing::ValuesIn(runSeeds()),
                         [](const ::testing::TestParamInfo<unsigned> &info) { return "seed" + std::to_string(info.param); });
