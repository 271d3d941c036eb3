// A long run of ordinary card edits never meets a busy vault. Each run is drawn from a seeded
// generator, so a failing seed replays the same actions: steps, instruments and implants added,
// edited, moved and removed, card and shared fields typed, undo, redo and saves, all through the
// store's actions, while the checkpoint worker copies the vault's log after every commit. Short
// pauses between actions, as a user's, leave the worker quiet moments of the vault to act in. No
// action is refused, no notice tells of a failure, and after a last save the vault holds what the
// card shows.
//
// The seeds come from BC_EDIT_RUN_SEEDS (comma-separated) when it is set, else from a fixed set;
// BC_EDIT_RUN_ACTIONS sets the number of actions per seed for a longer run.
#include "cardFixture.h"

#include "db/walCheckpoint.h"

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

class EditRun : public bc::test::OpenCardStoreTest, public ::testing::WithParamInterface<unsigned> {
public:
    void SetUp() override
    {
        bc::test::OpenCardStoreTest::SetUp();
        db::checkpointOffThread(db::getActiveDb(), 1); // every commit asks for a checkpoint
        seen_ = state().undoNotice;
    }

    ListActions &list() { return services->list; }

    // Runs one action and notes a failure it answered with or showed as a notice.
    void act(int at, const QString &what, const std::function<ActionResult()> &action)
    {
        const ActionResult result = action();
        const QString where = QStringLiteral("action %1 (%2)").arg(at).arg(what);
        if (result.error)
            refusals << QStringLiteral("%1: %2").arg(where, *result.error);
        const Rec<UndoNotice> notice = state().undoNotice;
        if (notice != seen_ && notice && notice->error && !result.error)
            refusals << QStringLiteral("%1: notice \"%2\"").arg(where, notice->message);
        seen_ = notice;
    }

    // One action drawn from rng, on the card as it stands.
    void step(int at, std::mt19937 &rng)
    {
        const auto pick = [&](qsizetype n) { return int(std::uniform_int_distribution<qsizetype>(0, n - 1)(rng)); };
        const QString text = kWords.at(pick(kWords.size())) + QStringLiteral(" %1").arg(at);
        const int steps = int(state().steps->size());
        const int instruments = int(state().instruments->size());
        const int implants = int(state().implants->size());
        switch (pick(16)) {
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
        case 14: {
            const bool redo = pick(3) == 0;
            act(at, redo ? "redo" : "undo", [&] {
                redo ? services->undo.redo() : services->undo.undo();
                return ActionResult{true, std::nullopt};
            });
            break;
        }
        default:
            act(at, "save", [&] { return save().trySaveIfChanged(); });
            break;
        }
    }

    QStringList refusals;

private:
    Rec<UndoNotice> seen_;
};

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
