// Grabs the guided tour's screenshots from the program itself and measures where the controls the
// tour points at sit on them.
//
// One command, from a configured build folder (offscreen, no display needed):
//   cmake --build build --target bc_grab_help_screens && build/scripts/tools/bc_grab_help_screens .
// The argument is the repository root. It writes assets/root/how-to/<name>.png (1200 px wide) and
// src/settings/hotspotPositions.cpp; rebuild the program afterwards.
//
// The program runs in a throw-away data folder on the made-up sample library of the demo, in a
// 1440 x 900 window, light theme. Each screenshot is a scene: where to go, what to press, which named
// controls to measure. A scene whose screen or control is not in the program yet is grabbed as it
// stands and its controls keep their earlier positions (both are reported).
#include "desktopHost.h"
#include "mainWindow.h"

#include "card/ui/cardScreens.h"
#include "catalogue/searchActions.h"
#include "catalogue/surgeonPanelActions.h"
#include "catalogue/ui/catalogueScreens.h"
#include "catalogue/ui/surgeonPanel.h"
#include "core/assets.h"
#include "core/config.h"
#include "core/host.h"
#include "core/theme.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "demo/demoActions.h"
#include "evidence/assistantActions.h"
#include "evidence/literatureActions.h"
#include "evidence/referenceData.h"
#include "evidence/libraryActions.h"
#include "evidence/ui/evidenceScreens.h"
#include "evidence/ui/libraryScreens.h"
#include "evidence/ui/evidenceTab.h"
#include "evidence/ui/literatureScreens.h"
#include "evidence/ui/videoScreens.h"
#include "evidence/videoActions.h"
#include "formats/ui/formatsScreens.h"
#include "import/ui/importScreens.h"
#include "media/moveActions.h"
#include "media/settingsMediaActions.h"
#include "notes/ui/notesScreens.h"
#include "settings/guidedTour.h"
#include "settings/linksActions.h"
#include "settings/settingsActions.h"
#include "settings/ui/settingsScreens.h"
#include "shell/ui/app.h"
#include "shell/ui/landingScreens.h"
#include "shell/ui/searchEverywherePalette.h"
#include "store/services.h"
#include "store/startup.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QPainter>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainterPath>
#include <QImage>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTextStream>
#include <cstdio>

using namespace bc;

namespace {

void settle(int ms = 150)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

QWidget *openDialog(QWidget *window);

void visit(QAccessibleInterface *node, const std::function<bool(QAccessibleInterface *)> &fn, int depth = 0)
{
    if (!node || !node->isValid() || depth > 80 || node->state().invisible)
        return;
    if (fn(node))
        return;
    for (int i = 0; i < node->childCount(); ++i)
        visit(node->child(i), fn, depth + 1);
}

// The first visible node named one of names (in the order given; a name ending in "*" matches names
// that begin with the rest), inside the open dialog or else the window.
QAccessibleInterface *findNamed(QWidget *window, const QStringList &names)
{
    if (QWidget *dialog = openDialog(window))
        window = dialog;
    QAccessibleInterface *top = QAccessible::queryAccessibleInterface(window);
    const QRect area(window->mapToGlobal(QPoint(0, 0)), window->size());
    for (const QString &name : names) {
        QAccessibleInterface *found = nullptr;
        visit(top, [&](QAccessibleInterface *n) {
            if (found)
                return true;
            const QString shown = n->text(QAccessible::Name).trimmed();
            const bool match = name.endsWith(QLatin1Char('*')) ? shown.startsWith(name.chopped(1)) : shown == name;
            if (match && area.intersects(n->rect()) && !n->rect().isEmpty())
                found = n;
            return false;
        });
        if (found)
            return found;
    }
    return nullptr;
}

bool press(QWidget *window, const QStringList &names)
{
    QAccessibleInterface *n = findNamed(window, names);
    if (!n) {
        std::fprintf(stderr, "  could not press %s\n", qPrintable(names.join(QStringLiteral(" / "))));
        return false;
    }
    if (QAccessibleActionInterface *a = n->actionInterface()) {
        const QStringList actions = a->actionNames();
        for (const QString &name : {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction(),
                                    QAccessibleActionInterface::showMenuAction()})
            if (actions.contains(name)) {
                a->doAction(name);
                settle();
                return true;
            }
    }
    std::fprintf(stderr, "  %s has no press action\n", qPrintable(names.first()));
    return false;
}

// The dialog window open over the main window, if any.
QWidget *openDialog(QWidget *window)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != window && w->isVisible() && qobject_cast<QDialog *>(w))
            return w;
    return nullptr;
}

// Types into the box that has the keyboard focus, else the first visible text box or area of the
// open dialog (or the window).
bool typeInto(QWidget *window, const QString &text)
{
    QWidget *root = openDialog(window) ? openDialog(window) : window;
    QList<QWidget *> candidates;
    if (QWidget *focused = QApplication::focusWidget())
        candidates << focused;
    candidates << root->findChildren<QWidget *>();
    for (QWidget *w : std::as_const(candidates)) {
        if (!w->isVisible() || w->window() != root)
            continue;
        if (auto *line = qobject_cast<QLineEdit *>(w)) {
            line->setFocus();
            line->setText(text);
            Q_EMIT line->textEdited(text);
            settle();
            return true;
        }
        if (auto *plain = qobject_cast<QPlainTextEdit *>(w)) {
            plain->setPlainText(text);
            settle();
            return true;
        }
        if (auto *rich = qobject_cast<QTextEdit *>(w)) {
            rich->setPlainText(text);
            settle();
            return true;
        }
    }
    std::fprintf(stderr, "  no text box to type into\n");
    return false;
}

// 1200 px wide in the 256 colours the picture uses most: the interface's flat colours stay exact and
// the shipped files stay small.
QImage shrink(const QImage &shot)
{
    const QImage scaled = shot.scaledToWidth(1200, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < scaled.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(scaled.constScanLine(y));
        for (int x = 0; x < scaled.width(); ++x)
            ++counts[row[x] | 0xff000000u];
    }
    QList<std::pair<int, QRgb>> ranked;
    ranked.reserve(counts.size());
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        ranked.append({it.value(), it.key()});
    std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QList<QRgb> table;
    for (int i = 0; i < ranked.size() && i < 256; ++i)
        table.append(ranked[i].second);
    return scaled.convertToFormat(QImage::Format_Indexed8, table, Qt::ThresholdDither | Qt::AvoidDither);
}

// A made-up knee film: two bones on black, enough for the x-ray screens to show something real.
QString drawKneeFilm(const QString &folder)
{
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/1700000000000_knee-ap.png");
    QImage film(900, 1100, QImage::Format_RGB32);
    film.fill(QColor(12, 12, 14));
    QPainter p(&film);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient bone(0, 0, 900, 0);
    bone.setColorAt(0.0, QColor(120, 120, 124));
    bone.setColorAt(0.5, QColor(215, 215, 220));
    bone.setColorAt(1.0, QColor(120, 120, 124));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(45, 45, 50));
    p.drawRoundedRect(QRectF(170, 0, 560, 1100), 200, 200); // soft tissue
    p.setBrush(bone);
    QPainterPath femur;
    femur.moveTo(360, 0);
    femur.lineTo(540, 0);
    femur.cubicTo(560, 300, 660, 420, 650, 520);
    femur.cubicTo(600, 560, 300, 560, 250, 520);
    femur.cubicTo(240, 420, 340, 300, 360, 0);
    p.drawPath(femur);
    QPainterPath tibia;
    tibia.moveTo(250, 580);
    tibia.cubicTo(300, 560, 600, 560, 650, 580);
    tibia.cubicTo(640, 680, 560, 720, 540, 1100);
    tibia.lineTo(370, 1100);
    tibia.cubicTo(350, 720, 260, 680, 250, 580);
    p.drawPath(tibia);
    p.end();
    film.save(path, "PNG");
    return path;
}

struct Hotspot {
    QString pos;
    QStringList names; // the control's accessible name in this program, first match wins
};

struct Scene {
    QString img;
    std::function<void(QWidget *window)> show;
    QList<Hotspot> hotspots;
};

const QString kReport = QStringLiteral(
    "OPERATIVE REPORT\nSurgeon: Avery Stone, MD\nProcedure: Right total knee arthroplasty\n"
    "Position: Supine with a bump under the right hip. Tourniquet on the thigh.\n"
    "Description: A midline incision and medial parapatellar arthrotomy were made. The distal femoral cut "
    "was made at 5 degrees of valgus. The tibia was cut perpendicular to its axis. Trials showed good "
    "balance. Cemented components were placed: femur size 5, tibia size 4, 10 mm polyethylene insert.\n"
    "Closure in layers.");

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bc_grab_help_screens <repository root>\n");
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    const QString shots = root.filePath(QStringLiteral("assets/root/how-to"));
    const QString positionsFile = root.filePath(QStringLiteral("src/settings/hotspotPositions.cpp"));
    if (!QFile::exists(positionsFile)) {
        std::fprintf(stderr, "%s is not the repository root\n", argv[1]);
        return 2;
    }
    QDir().mkpath(shots);
    QTemporaryDir data;
    setConfigOverride(cfg::dataDir, data.path());
    assets::registerFonts();
    // The host's bridges, so pictures in the data folder are read as the program reads them.
    host::DesktopHost desktop{QStringList()};
    Host::setInstance(&desktop);
    theme::setCurrentMode(theme::Mode::Light);

    // The demo's sample library in memory, as the program runs it with --demo.
    QHash<QString, QString> storage{{QString::fromLatin1(demo::kDemoModeKey), QStringLiteral("sample")}};
    store::StoreServices services;
    catalogue::SearchActions search(services);
    media::SettingsMediaActions media(services);
    media::MoveActions move(services, media);
    evidence::VideoActions videos(services);
    evidence::LiteratureActions literature(services);
    evidence::AssistantActions assistant(services);
    catalogue::SurgeonPanelActions surgeonPanel(services);
    demo::DemoPorts demoPorts;
    demoPorts.readLocal = [&](const QString &k) { return storage.contains(k) ? store::OptText(storage.value(k)) : std::nullopt; };
    demoPorts.writeLocal = [&](const QString &k, const QString &v) { storage.insert(k, v); };
    demoPorts.removeLocal = [&](const QString &k) { storage.remove(k); };
    demo::DemoActions demoActions(services, demoPorts);
    store::LifecyclePorts ports;
    ports.demoStart = [&] { demoActions.start(); };
    ports.initDB = [](const db::VaultRequest &) { db::initMemoryVault(); };
    ports.readLocal = demoPorts.readLocal;
    ports.writeLocal = demoPorts.writeLocal;
    ports.removeLocal = demoPorts.removeLocal;
    ports.claimPrefs = [](const QString &) {};
    ports.cachedProfile = [](const QString &) { return std::optional<QJsonObject>(); };
    ports.cacheProfile = [](const QString &, const QJsonObject &) {};
    store::AppLifecycle life(services, ports);
    demoActions.setLifecycle(&life);

    shell::ScreenRegistry screens;
    evidence::registerVideosTab(videos, {evidence::curatedRecommendedVideos, [](const QString &, const QString &) {}, {}});
    card::registerScreens(screens, media, move);
    evidence::registerEvidenceTab();
    // The libraries and the Links page, so the rail shows every entry the program has.
    evidence::LibraryActions library(services);
    evidence::registerLibraries(screens, media, library, {{}, evidence::curatedRecommendedVideos, [](const QString &, const QString &) {}, {}, {}});
    opreport::registerScreens(screens);
    catalogue::registerScreens(screens);
    formats::registerScreens(screens);
    settings::SettingsActions settingsActions(services);
    settings::LinksActions links(services);
    settings::registerScreens(screens, settingsActions, media, &links);
    notes::registerScreens(screens, media);
    shell::registerSearchEverywhere(screens, search);
    catalogue::registerSurgeonPanel(screens, surgeonPanel);
    evidence::registerLiteratureRail(screens, literature);
    evidence::registerAssistantPanel(screens, assistant, false, [] {});
    shell::registerLandingScreens(screens);

    shell::AppHooks hooks;
    hooks.demo = true;
    host::MainWindow window(host::WindowConfig{});
    hooks.applyTheme = [&window](theme::Mode m) { window.setThemeMode(m); };
    auto *rootWidget = new shell::App(services, search, &life, hooks, screens);
    window.setContent(rootWidget);
    rootWidget->start();
    window.resize(1440, 900);
    window.show();
    settle(800);
    shell::switchTheme(theme::Mode::Light);
    settle();

    const auto held = services.snapshot();
    if (held->procedures->empty() || held->surgeons->empty()) {
        std::fprintf(stderr, "the sample library did not load\n");
        return 1;
    }
    const QString procId = held->procedures->front()->id;
    const QString surgeonId = held->surgeons->front()->id;
    const auto home = [&](QWidget *w) {
        if (findNamed(w, {QStringLiteral("Close planning editor")}))
            press(w, {QStringLiteral("Close planning editor")});
        // Dialog windows left open by the scene before (one that asks before closing is just hidden).
        for (int i = 0; i < 3; ++i)
            if (QPointer<QWidget> dialog = openDialog(w)) {
                dialog->close();
                settle();
                if (dialog && dialog->isVisible())
                    dialog->hide();
            }
        services.nav.setSidebarSearch(QString());
        for (int i = 0; i < 3 && findNamed(w, {QStringLiteral("Cancel")}); ++i)
            press(w, {QStringLiteral("Cancel")});
        services.nav.closeAIPanel();
        if (services.state().mode == QLatin1String("or"))
            services.structure.attempt([&] { services.orSession.endORSession(); });
        services.nav.setActiveNav(QStringLiteral("procedures"));
        settle();
    };
    const auto card = [&](const char *tab) {
        return [&, tab](QWidget *w) {
            home(w);
            life.setSelectedProc(procId, surgeonId);
            settle(300);
            services.nav.setTab(QString::fromLatin1(tab));
            settle(300);
        };
    };
    const auto page = [&](const char *nav) {
        return [&, nav](QWidget *w) {
            home(w);
            services.nav.setActiveNav(QString::fromLatin1(nav));
            settle(300);
        };
    };
    const auto importStart = [&](QWidget *w) {
        home(w);
        screens.openDialog(QString::fromLatin1(shell::dialogIds::importOpReport),
                           shell::ScreenContext{services, &life, rootWidget, &screens});
        settle(300);
    };

    const QStringList addNames{QStringLiteral("Add")};
    const QList<Scene> scenes{
        {"00a-procedures-before-specialty", [&](QWidget *w) { home(w); life.setSelectedProc(std::nullopt); settle(); },
         {{"newSpecialtyBtn", {"+ New Specialty", "New Specialty"}}}},
        {"00b-add-specialty-form", [&](QWidget *w) { press(w, {"+ New Specialty", "New Specialty"}); },
         {{"specialtyFormAdd", addNames}}},
        {"00d-specialty-in-dropdown",
         [&](QWidget *w) {
             typeInto(w, QStringLiteral("Paediatric Trauma"));
             press(w, addNames);
         },
         {}},
        {"02-surgeons", page("surgeons"), {{"addSurgeonBtn", {"+ Add Surgeon", "+ Surgeon"}}}},
        {"02b-add-surgeon-form", [&](QWidget *w) { press(w, {"+ Add Surgeon", "+ Surgeon"}); },
         {{"surgeonFormAdd", {"Add surgeon", "Add"}}}},
        {"03-procedures-list", [&](QWidget *w) { home(w); life.setSelectedProc(std::nullopt); settle(); },
         {{"newProcedureBtn", {"+ New Procedure", "+ Procedure"}}, {"sidebarNotes", {"Notes"}},
          {"importOpReportNav", {"Import Op Report...", "Import Op Report…", "Import Op Report"}}}},
        {"03b-add-procedure-form", [&](QWidget *w) { press(w, {"+ New Procedure", "+ Procedure"}); },
         {{"procedureFormAdd", addNames}}},
        {"16-procedure-open", card("Overview"),
         {{"literatureTab", {"Literature", "LITERATURE"}}, {"aiButton", {"✨ AI", "AI"}}, {"orModeButton", {"OR Mode"}}}},
        {"tab-procedure-steps", card("Steps"),
         {{"tabCaseCart", {"Case Cart"}}, {"tabImplants", {"Implants"}}, {"tabXrays", {"X-Rays"}}, {"tabVideos", {"Videos"}}}},
        {"tab-case-cart", card("Instruments"), {}},
        {"tab-implants", card("Implants"), {}},
        {"tab-x-rays", card("Xrays"), {{"addImageFirst", {"+ Add Image", "Add image to *"}}}},
        {"12-xray-uploaded",
         [&](QWidget *w) {
             const QString path = drawKneeFilm(appDataDir() + QStringLiteral("/procedure_media/") + procId + QStringLiteral("/xray_preop"));
             db::addMedia({procId, std::nullopt, surgeonId, path, QFileInfo(path).fileName(), QStringLiteral("xray_preop"), std::nullopt});
             home(w);
             life.setSelectedProc(std::nullopt);
             settle();
             card("Xrays")(w);
             settle(1500); // the thumbnail is read off the GUI thread
         }, {{"xrayEditorBtn", {"X-ray Editor", "Open X-ray / pre-op planning editor"}}}},
        {"13-xray-editor", [&](QWidget *w) { card("Xrays")(w); press(w, {"X-ray Editor", "Open X-ray / pre-op planning editor"}); }, {}},
        {"07-notes", page("notes"), {}},
        {"14-settings-cloud-sync",
         [&](QWidget *w) {
             page("settings")(w);
             press(w, {"Cloud Sync"}); // the page's jump button
             settle(900);
         },
         {}},
        {"15-settings-api-keys",
         [&](QWidget *w) {
             page("settings")(w);
             press(w, {"API Keys"});
             settle(900);
         },
         {{"geminiKeyInput", {"Gemini API key", "Google Gemini API Key"}}, {"claudeKeyInput", {"Claude API key", "Claude AI API Key"}}}},
        {"18-literature-results",
         [&](QWidget *w) {
             card("Overview")(w);
             press(w, {"Literature"});
         },
         {{"litSearchInput", {"Search clinical evidence"}}, {"addToEvidenceBtn", {"+ Add to Evidence", "Add to Evidence"}}}},
        {"20-evidence-with-pubmed-ref", card("Evidence"), {}},
        {"21-videos-tab", card("Videos"),
         {{"uploadVideoBtn", {"+ Upload Video", "Upload Video"}}, {"videoUrlInput", {"Paste a video link here", "Video URL"}}}},
        {"22-ai-not-connected",
         [&](QWidget *w) {
             card("Overview")(w);
             services.nav.openAIPanel();
             settle(300);
         },
         {{"aiGoToSettings", {"Go to Settings →", "Go to Settings"}}}},
        {"22b-ai-connected-empty",
         [&](QWidget *w) {
             card("Overview")(w);
             services.nav.openAIPanel();
             settle(300);
         },
         {{"aiInput", {"Ask about this procedure…", "Ask about this procedure", "Message"}}}},
        {"24-ai-acl-answer",
         [&](QWidget *w) {
             card("Overview")(w);
             services.nav.openAIPanel();
             settle(300);
         },
         {}},
        {"25-sidebar-import-op-report", [&](QWidget *w) { home(w); }, {}},
        {"27-import-op-report-pasted",
         [&](QWidget *w) {
             importStart(w);
             typeInto(w, kReport);
         },
         {{"extractDataBtn", {"Extract Data"}}}},
        {"28-import-op-report-confirm",
         [&](QWidget *w) {
             press(w, {"Extract Data"});
             settle(600);
             press(w, {"+ Add Dr. Avery Stone as a new surgeon"});
         },
         {{"editReviewBtn", {"Edit & Review Extracted Data →", "Edit & Review Extracted Data"}}}},
        {"30-import-op-report-review-bottom",
         [&](QWidget *w) { press(w, {"Edit & Review Extracted Data →", "Edit & Review Extracted Data"}); },
         {{"confirmSaveBtn", {"Confirm & Save to Procedure"}}}},
        {"31-import-op-report-done", [&](QWidget *w) { press(w, {"Confirm & Save to Procedure"}); settle(600); }, {}},
        {"06-or-mode",
         [&](QWidget *w) {
             card("Steps")(w);
             press(w, {"OR Mode"});
         },
         {}},
    };

    QMap<QString, settings::HotspotPosition> positions;
    for (auto it = settings::HOTSPOT_POSITIONS().cbegin(); it != settings::HOTSPOT_POSITIONS().cend(); ++it)
        positions.insert(it.key(), it.value());
    QStringList kept;
    for (const Scene &scene : scenes) {
        std::printf("%s\n", qPrintable(scene.img));
        scene.show(&window);
        settle(200);
        // The main window, with an open dialog window drawn over it where the window manager centres it.
        QImage shot = window.grab().toImage();
        QWidget *dialog = openDialog(&window);
        QPoint dialogAt;
        if (dialog) {
            QPainter p(&shot);
            const QImage over = dialog->grab().toImage();
            dialogAt = QPoint((shot.width() - over.width()) / 2, std::max(0, (shot.height() - over.height()) / 2));
            p.drawImage(dialogAt, over);
        }
        for (const Hotspot &h : scene.hotspots) {
            QAccessibleInterface *n = findNamed(&window, h.names);
            if (!n) {
                kept << h.pos;
                std::fprintf(stderr, "  %s: no control named %s; its position is kept\n", qPrintable(h.pos),
                             qPrintable(h.names.join(QStringLiteral(" / "))));
                continue;
            }
            const QPoint c = dialog ? n->rect().center() - dialog->mapToGlobal(QPoint(0, 0)) + dialogAt
                                    : n->rect().center() - window.mapToGlobal(QPoint(0, 0));
            positions.insert(h.pos, {qRound(10000.0 * c.x() / window.width()) / 100.0, qRound(10000.0 * c.y() / window.height()) / 100.0});
        }
        const QImage small = shrink(shot);
        if (!small.save(shots + QLatin1Char('/') + scene.img + QStringLiteral(".png"), "PNG", 0)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(scene.img));
            return 1;
        }
    }

    QFile out(positionsFile);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(positionsFile));
        return 1;
    }
    QTextStream s(&out);
    s << "// Written by scripts/tools/grabHelpScreens.cpp from the screenshots it grabs; do not edit by hand.\n"
         "// Each named control's centre in percent of its screenshot (x from the left, y from the top).\n"
         "#include \"settings/guidedTour.h\"\n\nnamespace bc::settings {\n\n"
         "const QHash<QString, HotspotPosition> &HOTSPOT_POSITIONS()\n{\n"
         "    static const QHash<QString, HotspotPosition> positions{\n";
    for (auto it = positions.cbegin(); it != positions.cend(); ++it)
        s << "        {QStringLiteral(\"" << it.key() << "\"), {" << it.value().x << ", " << it.value().y << "}},\n";
    s << "    };\n    return positions;\n}\n\n} // namespace bc::settings\n";
    out.close();
    if (!kept.isEmpty())
        std::fprintf(stderr, "kept earlier positions for: %s\n", qPrintable(kept.join(QStringLiteral(", "))));
    window.close();
    Host::setInstance(nullptr);
    return 0;
}
