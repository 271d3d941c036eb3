// The edit lock on the card's widgets, in a workspace: a field another member holds shows the chip
// instead of "Edit", an open editor stays open when a claim arrives later, rows claim while their
// editor is open and show the holder otherwise, and a claim whose owner vanished lets go on the
// lock's clock. Rows are named by their cloud identity, so a claim made on a device that numbers the
// rows otherwise locks the right row. Pictures of a held field and row in light and dark.
#include "../card/cardScreenHarness.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "card/ui/implantsTab.h"
#include "card/ui/richTextArea.h"
#include "card/ui/stepsTab.h"
#include "core/theme.h"
#include "workspaces/presenceCoordinator.h"
#include "workspaces/rowLocks.h"
#include "workspaces/workspacesState.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace bc;
using bc::test::CardScreenHarness;

class FieldLockWidgetTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;
    QList<std::optional<store::EditingTarget>> published;
    std::unique_ptr<workspaces::PresenceCoordinator> coordinator;

    // The card screen again, with its claims going to this test's coordinator.
    void rebuildScreen()
    {
        delete h->screen;
        h->screen = new card::CardScreen(card::cardGroups(h->services(), *h->media, nullptr, coordinator.get()), h->window.get());
        h->window->layout()->addWidget(h->screen);
        h->settle();
    }
    void presence(const std::vector<store::Rec<store::PresenceEntry>> &entries)
    {
        h->services().store.set([&](store::StoreState &s) {
            s.activeScope = QStringLiteral("workspace");
            s.activeWorkspaceId = QStringLiteral("ws1");
            workspaces::setPresence(s, store::makeList<store::PresenceEntry>(entries));
        });
        h->settle();
    }
    static store::Rec<store::PresenceEntry> ann(const QString &field, qint64 at)
    {
        return store::makeRec(store::PresenceEntry{"ann", "Dr. Ann", store::EditingTarget{"procedure", "tka", field, at}, at});
    }
    qint64 now() const { return h->fixture.clock.nowMs(); }
    QString firstStepField() const { return workspaces::stepLockField(*h->state().steps->front(), 0); }
    card::RichTextField *indications() const
    {
        for (auto *f : h->window->findChildren<card::RichTextField *>())
            if (f->lockField() == QLatin1String("shared:indications") && f->isVisible())
                return f;
        return nullptr;
    }
    QLabel *visibleLabel(const QString &text) const
    {
        for (QLabel *l : h->window->findChildren<QLabel *>())
            if (l->isVisible() && l->text() == text)
                return l;
        return nullptr;
    }
    QList<QLabel *> visibleLabels(const QString &text) const
    {
        QList<QLabel *> out;
        for (QLabel *l : h->window->findChildren<QLabel *>())
            if (l->isVisible() && l->text() == text)
                out << l;
        return out;
    }
    bool editVisible(card::RichTextField *f) const
    {
        for (QPushButton *b : f->findChildren<QPushButton *>())
            if (b->text() == QLatin1String("Edit") && b->isVisible())
                return true;
        return false;
    }

private slots:
    void init()
    {
        h = std::make_unique<CardScreenHarness>();
        published.clear();
        coordinator = std::make_unique<workspaces::PresenceCoordinator>(
            [this](std::optional<store::EditingTarget> t) { published << t; });
        coordinator->setCard("procedure", "tka");
        published.clear();
        QVERIFY(h->services().list.addStep(QStringLiteral("Expose the joint")));
        QVERIFY(h->services().list.addImplant(QJsonObject{{"implant_name", "Stem"}, {"size", "12"}}));
        h->setTab(QStringLiteral("Steps"));
        rebuildScreen();
    }
    void cleanup()
    {
        h.reset();
        coordinator.reset();
    }

    void aHeldFieldShowsTheChipInsteadOfTheEditor()
    {
        presence({ann("shared:indications", now())});
        card::RichTextField *f = indications();
        QVERIFY(f);
        QLabel *chip = visibleLabel(QStringLiteral("Dr. Ann is editing"));
        QVERIFY(chip);
        QCOMPARE(chip->toolTip(), QStringLiteral("Dr. Ann is editing this right now — it unlocks when they finish."));
        QVERIFY(!editVisible(f));
        f->startEditing();
        QVERIFY(!f->isEditing());
        QVERIFY(published.isEmpty());

        // Ann saves: her target keeps the card without a field, and the field opens again.
        presence({store::makeRec(store::PresenceEntry{"ann", "Dr. Ann", store::EditingTarget{"procedure", "tka", std::nullopt, now()}, now()})});
        QVERIFY(!visibleLabel(QStringLiteral("Dr. Ann is editing")));
        QVERIFY(editVisible(f));
    }

    void anOpenEditorStaysOpenWhenAClaimArrivesLater()
    {
        presence({});
        card::RichTextField *f = indications();
        QVERIFY(f);
        f->startEditing();
        QVERIFY(f->isEditing());
        QCOMPARE(published.size(), 1);
        QCOMPARE(published[0]->field.value_or(QString()), QStringLiteral("shared:indications"));

        // Ann pressed "Edit" before this claim reached her.
        presence({ann("shared:indications", now())});
        QVERIFY(f->isEditing());
        QVERIFY(f->editor()->isVisible());

        f->cancelEditing();
        QVERIFY(!f->isEditing());
        QVERIFY(published.last());
        QVERIFY(!published.last()->field);
        QVERIFY(visibleLabel(QStringLiteral("Dr. Ann is editing")));
    }

    void aVanishedClaimLetsGoOnTheLocksClock()
    {
        presence({ann("shared:indications", now()), ann(firstStepField(), now())});
        QVERIFY(visibleLabel(QStringLiteral("Dr. Ann is editing")));
        QVERIFY(visibleLabel(QStringLiteral("Dr. Ann")));
        h->fixture.clock.advance(120000);
        h->settle();
        QVERIFY(visibleLabel(QStringLiteral("Dr. Ann is editing")));
        h->fixture.clock.advance(15000); // the clock reads past the live period
        h->settle();
        QVERIFY(!visibleLabel(QStringLiteral("Dr. Ann is editing")));
        QVERIFY(!visibleLabel(QStringLiteral("Dr. Ann")));
    }

    void rowsClaimWhileTheirEditorIsOpen()
    {
        presence({});
        const QString stepField = firstStepField();
        auto *steps = qobject_cast<card::StepsTab *>(h->screen->body());
        steps->openStepEditor(0);
        h->settle();
        QVERIFY(!published.isEmpty());
        QCOMPARE(published.last()->field.value_or(QString()), stepField);

        h->setTab(QStringLiteral("Implants"));
        QVERIFY(published.last());
        QVERIFY(!published.last()->field); // the steps tab went: its claim with it
        auto *implants = qobject_cast<card::ImplantsTab *>(h->screen->body());
        QVERIFY(implants);
        const db::Implant &implant = *h->state().implants->front();
        QVERIFY(implant.cloud_id && !implant.cloud_id->isEmpty());
        const QString identity = *implant.cloud_id;
        const QString rowField = QStringLiteral("dr_a:implant:%1").arg(identity);
        QVERIFY(implants->startEdit(0));
        QCOMPARE(published.last()->field.value_or(QString()), rowField);
        implants->cancelEdit();
        h->settle();
        QVERIFY(!published.last()->field);

        presence({ann(rowField, now())});
        QVERIFY(h->focusRow(QStringLiteral("Stem"))); // a row shows its controls when focused
        QLabel *chip = visibleLabel(QStringLiteral("Dr. Ann"));
        QVERIFY(chip);
        QCOMPARE(chip->toolTip(), QStringLiteral("Dr. Ann is editing this row right now — it unlocks when they finish."));
        const int before = int(published.size());
        QVERIFY(!implants->startEdit(0));
        QCOMPARE(int(published.size()), before);
        // Another surgeon's row of the same id is a different field, and so is a claim naming the
        // local id (another device's numbering).
        presence({ann(QStringLiteral("dr_b:implant:%1").arg(identity), now()),
                  ann(QStringLiteral("dr_a:implant:%1").arg(h->state().implants->front()->id), now())});
        QVERIFY(h->focusRow(QStringLiteral("Stem")));
        QVERIFY(!visibleLabel(QStringLiteral("Dr. Ann")));
        QVERIFY(implants->startEdit(0));
    }

    void aStepIsLockedByItsCloudIdNotByThisDevicesNumbering()
    {
        QVERIFY(h->services().list.addStep(QStringLiteral("Close in layers")));
        h->settle();
        // The two steps as this device stores them (local ids 11 and 12) and as the cloud names them.
        // Ann's device stored them the other way round: her step 11 is this device's step 12.
        const QString x = QStringLiteral("tka__dr_a__1700000000000001");
        const QString y = QStringLiteral("tka__dr_a__1700000000000002");
        const auto held = h->state().steps;
        QCOMPARE(int(held->size()), 2);
        h->services().store.set([&](store::StoreState &s) {
            db::ProcedureStep first = *(*held)[0];
            db::ProcedureStep second = *(*held)[1];
            first.id = 11;
            first.cloud_id = x;
            second.id = 12;
            second.cloud_id = y;
            s.steps = store::makeList<db::ProcedureStep>({store::makeRec(first), store::makeRec(second)});
        });
        // Ann edits y (her step 11).
        presence({ann(QStringLiteral("step:") + y, now())});
        auto *steps = qobject_cast<card::StepsTab *>(h->screen->body());
        QVERIFY(steps);
        const QList<QLabel *> chips = visibleLabels(QStringLiteral("Dr. Ann"));
        QCOMPARE(chips.size(), 1);
        // The row's signature starts "<record>|<index>|".
        QCOMPARE(chips[0]->parentWidget()->property("rowSig").toString().section(u'|', 1, 1), QStringLiteral("1"));
        steps->openStepEditor(1);
        h->settle();
        QVERIFY(!steps->stepEditor());
        QVERIFY(published.isEmpty());
        steps->openStepEditor(0);
        h->settle();
        QVERIFY(steps->stepEditor());
        QCOMPARE(published.last()->field.value_or(QString()), QStringLiteral("step:") + x);
    }

    void pictures()
    {
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            rebuildScreen();
            presence({ann("shared:indications", now()), ann(firstStepField(), now())});
            const QString suffix = mode == theme::Mode::Light ? "light" : "dark";
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                h->window->resize(size);
                h->settle();
                QVERIFY(!test::grabToPng(h->window.get(), QStringLiteral("edit-lock-steps-%1-%2").arg(suffix).arg(size.width())).isEmpty());
            }
        }
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(theme::styleSheet(theme::Mode::Light));
    }
};

BC_QTEST_MAIN(FieldLockWidgetTest)
#include "fieldLockWidgetTest.moc"
