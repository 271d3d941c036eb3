#include "shell/ui/sidebar.h"

#include "catalogue/matcher.h"
#include "core/log.h"
#include "core/theme.h"
#include "shell/syncStatusText.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/infoModal.h"
#include "shell/ui/favouritesList.h"
#include "shell/ui/procedureTree.h"
#include "shell/ui/sidebarDialogs.h"
#include "shell/ui/sidebarUserMenu.h"
#include "store/cardActions.h"
#include "store/dialogs.h"
#include "store/fillIndex.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/startup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::shell {

using store::OptText;
using store::StoreState;

namespace {

constexpr int kClockMs = 30000;
constexpr const char *kTag = "Bramblecrest";

template <class T> store::Rec<T> findById(const store::List<T> &list, const QString &id)
{
    for (const auto &e : *list)
        if (e->id == id)
            return e;
    return nullptr;
}

QPushButton *flatButton(const QString &text, QWidget *parent, const QString &objectName = {})
{
    auto *b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(text);
    b->setAutoDefault(false);
    if (!objectName.isEmpty())
        b->setObjectName(objectName);
    return b;
}

// The sidebar is dark in both themes; its own colours are fixed.
const char *kSidebarCss = R"(
QWidget#sidebar { background: #1c0a0a; color: #cbd5e1; }
QWidget#sidebar QLabel { color: #cbd5e1; background: transparent; }
QWidget#sidebar QLabel#sidebarTitle { font-size: 15px; font-weight: 700; color: #f1f5f9; }
QWidget#sidebar QLabel#sidebarRole { color: #94a3b8; font-size: 11px; }
QPushButton#railRow { text-align: left; padding: 7px 12px; border: none; border-radius: 6px; color: #cbd5e1; font-size: 13px; background: transparent; }
QPushButton#railRow:hover { background: rgba(255,255,255,0.06); }
QPushButton#railRow:focus { outline: none; border: 1px solid #f08a8a; }
QPushButton#railRow[current="true"] { background: rgba(168,29,29,0.45); color: #ffffff; font-weight: 600; }
QPushButton#railImport { text-align: left; padding: 7px 12px; border: none; border-radius: 6px; color: #fb923c; font-size: 13px; background: transparent; }
QPushButton#railImport:hover { background: rgba(251,146,60,0.12); }
QWidget#sidebar QLabel#favBadge { background: #a81d1d; color: #ffffff; border-radius: 8px; padding: 0 6px; font-size: 10px; font-weight: 700; }
QPushButton#sidebarControl, QPushButton#searchEverywhere { color: #e2e8f0; background: rgba(255,255,255,0.06); border: 1px solid rgba(255,255,255,0.10); border-radius: 6px; padding: 5px 10px; font-size: 12px; }
QPushButton#sidebarControl:hover, QPushButton#searchEverywhere:hover { background: rgba(255,255,255,0.12); }
QPushButton#sidebarControl:disabled { color: #64748b; }
QPushButton#sidebarControl:focus, QPushButton#searchEverywhere:focus, QPushButton#sidebarToggle:focus, QPushButton#sidebarFooter:focus { border: 1px solid #f08a8a; }
QPushButton#searchEverywhere { text-align: left; padding: 7px 10px; color: #cbd5e1; }
QPushButton#sidebarToggle { color: #94a3b8; background: transparent; border: none; font-size: 11px; padding: 4px 6px; text-align: left; }
QPushButton#sidebarToggle:hover { color: #e2e8f0; }
QPushButton#sidebarFooter { color: #cbd5e1; background: transparent; border: 1px dashed rgba(255,255,255,0.18); border-radius: 6px; padding: 6px 8px; font-size: 12px; }
QPushButton#sidebarFooter:hover { background: rgba(255,255,255,0.06); }
QLineEdit#sidebarInput, QComboBox#sidebarInput { background: rgba(255,255,255,0.07); color: #f1f5f9; border: 1px solid rgba(255,255,255,0.14); border-radius: 6px; padding: 5px 8px; font-size: 12px; }
QLineEdit#sidebarInput:focus, QComboBox#sidebarInput:focus { border: 1px solid #f08a8a; }
QComboBox#sidebarInput QAbstractItemView { background: #2a1414; color: #f1f5f9; selection-background-color: #a81d1d; }
QPushButton#formAdd { background: #a81d1d; color: white; border: none; border-radius: 6px; padding: 5px 12px; font-size: 12px; font-weight: 600; }
QPushButton#formAdd:focus, QPushButton#formCancel:focus { border: 1px solid #f08a8a; }
QPushButton#formCancel { background: transparent; color: #cbd5e1; border: 1px solid rgba(255,255,255,0.18); border-radius: 6px; padding: 5px 12px; font-size: 12px; }
QFrame#cptBox { background: rgba(255,255,255,0.04); border: 1px solid rgba(255,255,255,0.10); border-radius: 6px; }
QCheckBox { color: #cbd5e1; font-size: 11px; }
QWidget#sidebar QLabel#panelLabel { color: #94a3b8; font-size: 10px; font-weight: 700; letter-spacing: 1px; }
QListWidget#favouritesList { background: transparent; border: none; color: #cbd5e1; outline: none; }
QListWidget#favouritesList::item { padding: 6px 8px; border-radius: 6px; }
QListWidget#favouritesList::item:selected { background: rgba(255,255,255,0.11); color: #ffffff; }
QFrame#sidebarDivider { background: rgba(255,255,255,0.08); max-height: 1px; min-height: 1px; }
)";

} // namespace

Sidebar::Sidebar(store::StoreServices &services, QWidget *parent)
    : QWidget(parent), s_(services)
{
    setObjectName(QStringLiteral("sidebar"));
    setAccessibleName(tr("Sidebar"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QString::fromUtf8(kSidebarCss));
    setMinimumWidth(240);
    available_ = {QStringLiteral("procedures"), QStringLiteral("favorites")};
    fillSelector_ = store::mergedFillIndexSelector();

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(12, 14, 12, 10);
    col->setSpacing(8);
    col->addWidget(buildHeader());
    col->addWidget(buildRail());
    panels_ = new QStackedWidget(this);
    proceduresPanel_ = buildProceduresPanel();
    favouritesPanel_ = buildFavouritesPanel();
    emptyPanel_ = new QWidget(this);
    panels_->addWidget(proceduresPanel_);
    panels_->addWidget(favouritesPanel_);
    panels_->addWidget(emptyPanel_);
    col->addWidget(panels_, 1);

    clock_ = new QTimer(this);
    clock_->setInterval(kClockMs);
    connect(clock_, &QTimer::timeout, this, &Sidebar::updateStatus);
    spinner_ = new QTimer(this);
    spinner_->setInterval(150);
    connect(spinner_, &QTimer::timeout, this, [this] {
        static const QStringList frames = {QStringLiteral("◐"), QStringLiteral("◓"), QStringLiteral("◑"), QStringLiteral("◒")};
        spinFrame_ = (spinFrame_ + 1) % int(frames.size());
        refresh_->setText(frames[spinFrame_] + (syncing_->isVisible() ? QString() : QStringLiteral(" Refresh")));
    });
    bindStore();
    userMenu_->reloadPhoto();
}

Sidebar::~Sidebar() = default;

void Sidebar::setLifecycle(store::AppLifecycle *lifecycle)
{
    lifecycle_ = lifecycle;
    updateHeader();
}

void Sidebar::setHooks(SidebarHooks hooks)
{
    hooks_ = std::move(hooks);
    userMenu_->setPhotoPicker(hooks_.pickProfilePhoto);
    updateRail();
    updateCpt();
}

void Sidebar::setNavAvailable(const QString &id, bool available)
{
    if (available)
        available_.insert(id);
    else
        available_.remove(id);
    updateRail();
}

bool Sidebar::isNavAvailable(const QString &id) const { return available_.contains(id); }

bool Sidebar::railHidden() const
{
    const auto &st = s_.state();
    return collapse_.railHidden(st.activeNav, st.sidebarSearch);
}

// ---- Building ------------------------------------------------------------------------------------

QWidget *Sidebar::buildHeader()
{
    auto *header = new QWidget(this);
    auto *col = new QVBoxLayout(header);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);

    auto *top = new QHBoxLayout;
    top->setSpacing(10);
    userMenu_ = new UserMenu(header);
    userMenu_->setFileRemover(s_.ports.removeLocalFile);
    top->addWidget(userMenu_, 0, Qt::AlignTop);
    auto *who = new QVBoxLayout;
    who->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = new QLabel(header);
    title_->setObjectName(QStringLiteral("sidebarTitle"));
    statusDot_ = new QLabel(header);
    statusDot_->setObjectName(QStringLiteral("statusDot"));
    statusDot_->setFixedSize(7, 7);
    titleRow->addWidget(title_);
    titleRow->addWidget(statusDot_, 0, Qt::AlignVCenter);
    titleRow->addStretch();
    who->addLayout(titleRow);
    roleLine_ = new QLabel(header);
    roleLine_->setObjectName(QStringLiteral("sidebarRole"));
    who->addWidget(roleLine_);
    statusText_ = new QLabel(header);
    statusText_->setObjectName(QStringLiteral("statusText"));
    statusText_->setWordWrap(true);
    who->addWidget(statusText_);
    who->addStretch();
    top->addLayout(who, 1);
    col->addLayout(top);

    controlsRow_ = new QWidget(header);
    auto *controls = new QHBoxLayout(controlsRow_);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(6);
    logout_ = flatButton(tr("Log Out"), controlsRow_, QStringLiteral("sidebarControl"));
    connect(logout_, &QPushButton::clicked, this, &Sidebar::askLogout);
    refresh_ = flatButton(QStringLiteral("⟳ Refresh"), controlsRow_, QStringLiteral("sidebarControl"));
    refresh_->setAccessibleName(tr("Refresh"));
    refresh_->setToolTip(tr("Pull the latest changes from the cloud"));
    connect(refresh_, &QPushButton::clicked, this, &Sidebar::runRefresh);
    syncing_ = new QLabel(controlsRow_);
    syncing_->setObjectName(QStringLiteral("syncingLabel"));
    syncing_->setStyleSheet(QStringLiteral("color: #fbbf24; font-size: 11px;"));
    controls->addWidget(logout_);
    controls->addWidget(refresh_);
    controls->addStretch();
    controls->addWidget(syncing_);
    col->addWidget(controlsRow_);

    searchEverywhere_ = flatButton(QStringLiteral("⌕  ") + tr("Search Everywhere"), header, QStringLiteral("searchEverywhere"));
    searchEverywhere_->setAccessibleName(tr("Search Everywhere"));
    searchEverywhere_->setToolTip(tr("Search everywhere (Ctrl+F)"));
    connect(searchEverywhere_, &QPushButton::clicked, this, [this] { s_.search.toggleGlobalSearchOpen(); });
    col->addWidget(searchEverywhere_);

    menuToggle_ = flatButton(tr("▲ Hide menu"), header, QStringLiteral("sidebarToggle"));
    connect(menuToggle_, &QPushButton::clicked, this, [this] {
        const auto &st = s_.state();
        collapse_.toggle(st.activeNav, st.sidebarSearch);
        updateCollapse();
    });
    col->addWidget(menuToggle_);
    return header;
}

QWidget *Sidebar::buildRail()
{
    rail_ = new QWidget(this);
    rail_->setObjectName(QStringLiteral("rail"));
    rail_->setAccessibleName(tr("Navigation"));
    auto *col = new QVBoxLayout(rail_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(1);
    for (const NavItem &item : navItems()) {
        if (item.kind == NavKind::Action) {
            auto *divider = new QFrame(rail_);
            divider->setObjectName(QStringLiteral("sidebarDivider"));
            importDivider_ = divider;
            col->addSpacing(4);
            col->addWidget(divider);
            auto *b = flatButton(item.icon + QStringLiteral("  ") + item.label + QStringLiteral("…"), rail_, QStringLiteral("railImport"));
            b->setAccessibleName(item.label + QStringLiteral("…"));
            connect(b, &QPushButton::clicked, this, [this, id = item.id] { activateNav(id); });
            railButtons_.insert(item.id, b);
            b->installEventFilter(this);
            col->addWidget(b);
            continue;
        }
        auto *b = flatButton(item.icon + QStringLiteral("  ") + item.label, rail_, QStringLiteral("railRow"));
        b->setAccessibleName(item.label);
        connect(b, &QPushButton::clicked, this, [this, id = item.id] { activateNav(id); });
        if (item.id == QLatin1String("favorites")) {
            auto *row = new QHBoxLayout(b);
            row->setContentsMargins(0, 0, 10, 0);
            row->addStretch();
            favBadge_ = new QLabel(b);
            favBadge_->setObjectName(QStringLiteral("favBadge"));
            favBadge_->setAttribute(Qt::WA_TransparentForMouseEvents);
            favBadge_->setFixedHeight(16);
            favBadge_->setMinimumWidth(18);
            favBadge_->setAlignment(Qt::AlignCenter);
            row->addWidget(favBadge_, 0, Qt::AlignVCenter);
        }
        railButtons_.insert(item.id, b);
        b->installEventFilter(this);
        col->addWidget(b);
    }
    return rail_;
}

QWidget *Sidebar::buildProceduresPanel()
{
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("proceduresPanel"));
    auto *col = new QVBoxLayout(panel);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(6);

    listToggle_ = flatButton(tr("▲ Expand procedure list"), panel, QStringLiteral("sidebarToggle"));
    connect(listToggle_, &QPushButton::clicked, this, [this] {
        const auto &st = s_.state();
        collapse_.toggle(st.activeNav, st.sidebarSearch);
        updateCollapse();
    });
    col->addWidget(listToggle_);

    search_ = new QLineEdit(panel);
    search_->setObjectName(QStringLiteral("sidebarInput"));
    search_->setPlaceholderText(tr("Search procedures..."));
    search_->setAccessibleName(tr("Search procedures"));
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (text == s_.state().sidebarSearch)
            return;
        collapse_.searchChanged(s_.state().sidebarSearch, text);
        s_.nav.setSidebarSearch(text);
    });
    col->addWidget(search_);

    tree_ = new ProcedureTree(panel);
    connect(tree_, &ProcedureTree::rowClicked, this, [this](const TreeRow &row) {
        switch (row.kind) {
        case TreeRowKind::Specialty:
            s_.nav.toggleSpecialty(row.id);
            break;
        case TreeRowKind::BodyPart: {
            const QString key = bodyPartKey(row.specialtyId, row.id);
            if (collapsedBodyParts_.contains(key))
                collapsedBodyParts_.remove(key);
            else
                collapsedBodyParts_.insert(key);
            rebuildTree();
            break;
        }
        case TreeRowKind::Procedure:
            selectProcedure(row.id);
            s_.nav.setActiveNav(QStringLiteral("procedures"));
            break;
        }
    });
    connect(tree_, &ProcedureTree::menuRequested, this, &Sidebar::openRowMenu);
    connect(tree_, &ProcedureTree::dropped, this, &Sidebar::applyDrop);
    col->addWidget(tree_, 1);

    // Footer: the two inline forms and the buttons that open them.
    specialtyForm_ = new QWidget(panel);
    {
        auto *f = new QVBoxLayout(specialtyForm_);
        f->setContentsMargins(0, 0, 0, 0);
        f->setSpacing(6);
        specialtyName_ = new QLineEdit(specialtyForm_);
        specialtyName_->setObjectName(QStringLiteral("sidebarInput"));
        specialtyName_->setPlaceholderText(tr("Specialty name..."));
        specialtyName_->setAccessibleName(tr("Specialty name"));
        specialtyName_->installEventFilter(this);
        connect(specialtyName_, &QLineEdit::returnPressed, this, &Sidebar::submitSpecialtyForm);
        f->addWidget(specialtyName_);
        auto *buttons = new QHBoxLayout;
        auto *add = flatButton(tr("Add"), specialtyForm_, QStringLiteral("formAdd"));
        auto *cancel = flatButton(tr("Cancel"), specialtyForm_, QStringLiteral("formCancel"));
        connect(add, &QPushButton::clicked, this, &Sidebar::submitSpecialtyForm);
        connect(cancel, &QPushButton::clicked, this, [this] { openSpecialtyForm(false); });
        buttons->addWidget(add);
        buttons->addWidget(cancel);
        buttons->addStretch();
        f->addLayout(buttons);
    }
    specialtyForm_->hide();
    col->addWidget(specialtyForm_);

    procedureForm_ = new QWidget(panel);
    {
        auto *f = new QVBoxLayout(procedureForm_);
        f->setContentsMargins(0, 0, 0, 0);
        f->setSpacing(6);
        procName_ = new QLineEdit(procedureForm_);
        procName_->setObjectName(QStringLiteral("sidebarInput"));
        procName_->setPlaceholderText(tr("Procedure name..."));
        procName_->setAccessibleName(tr("Procedure name"));
        procName_->installEventFilter(this);
        connect(procName_, &QLineEdit::returnPressed, this, &Sidebar::submitProcedureForm);
        connect(procName_, &QLineEdit::textChanged, this, &Sidebar::updateCpt);
        f->addWidget(procName_);
        procSpecialty_ = new QComboBox(procedureForm_);
        procSpecialty_->setObjectName(QStringLiteral("sidebarInput"));
        procSpecialty_->setAccessibleName(tr("Specialty"));
        f->addWidget(procSpecialty_);
        auto *box = new QFrame(procedureForm_);
        box->setObjectName(QStringLiteral("cptBox"));
        cptBox_ = box;
        auto *boxCol = new QVBoxLayout(box);
        boxCol->setContentsMargins(8, 6, 8, 6);
        boxCol->setSpacing(3);
        auto *boxLabel = new QLabel(tr("Matched CPT Codes"), box);
        boxLabel->setObjectName(QStringLiteral("panelLabel"));
        boxCol->addWidget(boxLabel);
        cptList_ = new QVBoxLayout;
        boxCol->addLayout(cptList_);
        box->hide();
        f->addWidget(box);
        auto *buttons = new QHBoxLayout;
        auto *add = flatButton(tr("Add"), procedureForm_, QStringLiteral("formAdd"));
        auto *cancel = flatButton(tr("Cancel"), procedureForm_, QStringLiteral("formCancel"));
        connect(add, &QPushButton::clicked, this, &Sidebar::submitProcedureForm);
        connect(cancel, &QPushButton::clicked, this, [this] { openProcedureForm(false); });
        buttons->addWidget(add);
        buttons->addWidget(cancel);
        buttons->addStretch();
        f->addLayout(buttons);
    }
    procedureForm_->hide();
    col->addWidget(procedureForm_);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(6);
    newSpecialty_ = flatButton(tr("+ New Specialty"), panel, QStringLiteral("sidebarFooter"));
    newProcedure_ = flatButton(tr("+ New Procedure"), panel, QStringLiteral("sidebarFooter"));
    connect(newSpecialty_, &QPushButton::clicked, this, [this] { openSpecialtyForm(true); });
    connect(newProcedure_, &QPushButton::clicked, this, [this] { openProcedureForm(true); });
    footer->addWidget(newSpecialty_);
    footer->addWidget(newProcedure_);
    col->addLayout(footer);
    return panel;
}

QWidget *Sidebar::buildFavouritesPanel()
{
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("favouritesPanel"));
    auto *col = new QVBoxLayout(panel);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(6);
    auto *label = new QLabel(tr("Starred Procedures").toUpper(), panel);
    label->setObjectName(QStringLiteral("panelLabel"));
    label->setAccessibleName(tr("Starred Procedures"));
    col->addWidget(label);
    favEmpty_ = new QLabel(tr("Star a procedure to add it here"), panel);
    favEmpty_->setWordWrap(true);
    favEmpty_->setStyleSheet(QStringLiteral("color: #94a3b8; font-size: 12px;"));
    col->addWidget(favEmpty_);
    auto *favourites = new FavouritesList(panel);
    connect(favourites, &FavouritesList::dropped, this, &Sidebar::applyDrop);
    favList_ = favourites;
    favList_->setObjectName(QStringLiteral("favouritesList"));
    favList_->setAccessibleName(tr("Starred Procedures"));
    favList_->setContextMenuPolicy(Qt::CustomContextMenu);
    favList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(favList_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const QString proc = item->data(Qt::UserRole).toString();
        const QString surgeon = item->data(Qt::UserRole + 1).toString();
        selectProcedure(proc, surgeon.isEmpty() ? OptText() : OptText(surgeon));
        s_.nav.setActiveNav(QStringLiteral("procedures"));
    });
    connect(favList_, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) { emit favList_->itemClicked(item); });
    connect(favList_, &QListWidget::customContextMenuRequested, this, [this](QPoint pos) {
        QListWidgetItem *item = favList_->itemAt(pos);
        if (!item)
            return;
        const auto proc = findById(s_.state().procedures, item->data(Qt::UserRole).toString());
        if (!proc)
            return;
        openRowMenu(TreeRow{TreeRowKind::Procedure, proc->id, proc->subspecialty_id, proc->name, 0, false, false},
                    favList_->viewport()->mapToGlobal(pos), false);
    });
    col->addWidget(favList_, 1);
    return panel;
}

// ---- Store bindings ------------------------------------------------------------------------------

void Sidebar::bindStore()
{
    store::Store &st = s_.store;
    store::bindSelector(this, st,
                        [](const StoreState &s) {
                            return std::tuple(s.authUser, s.isAuthenticated, s.syncStatus, s.syncProgress, s.syncPendingCount,
                                              s.realtimeLive, s.lastSyncedAt, s.cloudSyncEnabled);
                        },
                        [this](const auto &) { updateHeader(); });
    store::bindSelector(this, st, [](const StoreState &s) { return std::tuple(s.activeNav, s.favorites, s.procedures); },
                        [this](const auto &) { updateRail(); });
    store::bindSelector(this, st, [](const StoreState &s) { return std::tuple(s.activeNav, s.sidebarSearch); },
                        [this](const auto &) {
                            if (search_->text() != s_.state().sidebarSearch)
                                search_->setText(s_.state().sidebarSearch);
                            updateCollapse();
                        });
    auto fill = fillSelector_;
    store::bindSelector(this, st,
                        [fill](const StoreState &s) {
                            return std::tuple(s.subspecialties, s.procedures, s.sidebarSearch, s.openSpecialties, s.selectedProcId,
                                              s.activeNav, fill(s));
                        },
                        [this](const auto &) { rebuildTree(); });
    store::bindSelector(this, st, [](const StoreState &s) { return s.subspecialties; },
                        [this](const auto &) { refreshSpecialtyChoices(); });
    store::bindSelector(this, st,
                        [](const StoreState &s) { return std::tuple(s.favorites, s.procedures, s.surgeons, s.selectedProcId); },
                        [this](const auto &) { rebuildFavourites(); });
    lastAddProcedureRequest_ = s_.state().addProcedureRequested;
    store::bindSelector(
        this, st, [](const StoreState &s) { return s.addProcedureRequested; },
        [this](qint64 request) {
            if (request == lastAddProcedureRequest_)
                return;
            lastAddProcedureRequest_ = request;
            if (request == 0)
                return;
            lastAddProcedureRequest_ = request;
            openSpecialtyForm(false);
            openProcedureForm(true);
            if (window() && window()->width() <= 767)
                s_.nav.setMobileNavOpen(true);
            s_.nav.clearAddProcedureRequest();
            QTimer::singleShot(0, procName_, [box = QPointer<QLineEdit>(procName_)] {
                if (box)
                    box->setFocus();
            });
        },
        false);
}

void Sidebar::updateHeader()
{
    const auto held = s_.snapshot();
    const store::AuthUser *user = held->authUser.get();
    const QString display = userDisplayName(user);
    userMenu_->setDisplayName(display);
    title_->setText(userTitle(user));
    title_->setAccessibleName(title_->text());
    const QString roleOrEmail = user ? (!user->role.trimmed().isEmpty() ? user->role : user->email) : QString();
    roleLine_->setText(roleOrEmail);
    roleLine_->setAccessibleName(roleOrEmail);
    roleLine_->setVisible(!roleOrEmail.isEmpty());
    const bool signedIn = held->isAuthenticated;
    statusDot_->setVisible(signedIn);
    statusText_->setVisible(signedIn);
    // Log-out and refresh belong to an account; without one there is nothing to leave or pull.
    controlsRow_->setVisible(signedIn && lifecycle_);
    updateStatus();
}

void Sidebar::updateStatus()
{
    const auto held = s_.snapshot();
    SyncStatusInput in;
    in.cloudSyncEnabled = held->cloudSyncEnabled;
    in.syncStatus = held->syncStatus;
    in.realtimeLive = held->realtimeLive;
    in.lastSyncedAt = held->lastSyncedAt;
    in.pendingCount = held->syncPendingCount;
    // A fresh sync never shows a negative age.
    in.now = std::max(store::StoreServices::now(), held->lastSyncedAt.value_or(0));
    const SyncStatusLine line = describeSyncStatus(in);
    const QString dot = syncToneDotColor(line.tone);
    const QString glow = line.tone == SyncTone::Working ? QStringLiteral(" border: 1px solid rgba(245,158,11,0.45);") : QString();
    statusDot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;%2").arg(dot, glow));
    statusDot_->setToolTip(line.text);
    statusDot_->setAccessibleName(line.text);
    const QFontMetrics fm(statusText_->font());
    statusText_->setMaximumHeight(fm.lineSpacing() * 2 + 2);
    statusText_->setText(line.text);
    statusText_->setToolTip(line.text);
    statusText_->setAccessibleName(line.text);
    statusText_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(syncToneTextColor(line.tone)));

    // The refresh control: its hint, and the progress at the right end of the row.
    const bool running = refreshing_;
    const bool showProgress = (running || held->syncStatus == QLatin1String("syncing")) && held->syncProgress.has_value();
    syncing_->setText(showProgress ? tr("Syncing… %1%").arg(held->syncProgress.value_or(0)) : QString());
    syncing_->setVisible(showProgress);
    if (running)
        refresh_->setToolTip(held->syncProgress ? tr("Refreshing… %1%").arg(*held->syncProgress) : tr("Refreshing…"));
    else {
        refresh_->setToolTip(tr("Pull the latest changes from the cloud"));
        refresh_->setText(showProgress ? QStringLiteral("⟳") : QStringLiteral("⟳ Refresh"));
    }
}

void Sidebar::updateRail()
{
    const auto held = s_.snapshot();
    for (const NavItem &item : navItems()) {
        QPushButton *b = railButtons_.value(item.id);
        if (!b)
            continue;
        bool visible = available_.contains(item.id);
        if (item.kind == NavKind::Action)
            visible = bool(hooks_.openImportWizard);
        b->setVisible(visible);
        if (item.kind == NavKind::Screen) {
            const bool current = held->activeNav == item.id;
            if (b->property("current").toBool() != current) {
                b->setProperty("current", current);
                b->style()->unpolish(b);
                b->style()->polish(b);
            }
            b->setAccessibleDescription(current ? tr("Current screen") : QString());
        }
    }
    if (importDivider_)
        importDivider_->setVisible(bool(hooks_.openImportWizard));
    const int n = favouriteCount(*held->favorites, *held->procedures);
    favBadge_->setText(QString::number(n));
    favBadge_->setVisible(n > 0);
    railButtons_.value(QStringLiteral("favorites"))->setAccessibleDescription(n > 0 ? tr("%1 starred").arg(n) : QString());

    QWidget *panel = emptyPanel_;
    if (held->activeNav == QLatin1String("procedures"))
        panel = proceduresPanel_;
    else if (held->activeNav == QLatin1String("favorites"))
        panel = favouritesPanel_;
    panels_->setCurrentWidget(panel);
}

void Sidebar::updateCollapse()
{
    const bool hidden = railHidden();
    rail_->setVisible(!hidden);
    menuToggle_->setText(hidden ? tr("▼ Show menu") : tr("▲ Hide menu"));
    menuToggle_->setAccessibleName(menuToggle_->text());
    menuToggle_->setToolTip(hidden ? tr("Show navigation") : tr("Hide navigation"));
    listToggle_->setText(hidden ? tr("▼ Shrink list · show menu") : tr("▲ Expand procedure list"));
    listToggle_->setAccessibleName(listToggle_->text());
    listToggle_->setToolTip(hidden ? tr("Show the menu again") : tr("Hide the menu so the procedure list fills the sidebar"));
}

std::vector<SpecialtyGroup> Sidebar::currentTree(const StoreState &s) const
{
    const QString search = s.sidebarSearch;
    // The query is prepared once per keystroke and each name once while it stays in the list.
    const catalogue::PreparedQuery query = catalogue::prepareQuery(search);
    if (preparedNames_.size() > qsizetype(4 * s.procedures->size() + 64))
        preparedNames_.clear();
    return buildProcedureTree(*s.subspecialties, *s.procedures, search, [this, &query](const QString &name) {
        if (query.normalized.isEmpty())
            return true;
        auto it = preparedNames_.constFind(name);
        if (it == preparedNames_.constEnd())
            it = preparedNames_.insert(name, catalogue::prepareName(name));
        return catalogue::procedureMatchScore(*it, query) > 0;
    });
}

void Sidebar::rebuildTree()
{
    const auto held = s_.snapshot();
    ProcedureTreeModel::Input in;
    in.groups = currentTree(*held);
    in.openSpecialties = *held->openSpecialties;
    in.collapsedBodyParts = collapsedBodyParts_;
    const auto index = fillSelector_(*held);
    in.hasContent = [index](const QString &procId) { return index && store::hasCardContent(*index, procId); };
    if (held->activeNav == QLatin1String("procedures") && held->selectedProcId)
        in.selectedId = *held->selectedProcId;
    tree_->setInput(std::move(in));
}

void Sidebar::rebuildFavourites()
{
    const auto held = s_.snapshot();
    favList_->clear();
    int shown = 0;
    for (const auto &f : *held->favorites) {
        const auto proc = findById(held->procedures, f->procId);
        if (!proc)
            continue;
        const auto surgeon = f->surgeonId ? findById(held->surgeons, *f->surgeonId) : nullptr;
        QString text = QStringLiteral("★  ") + proc->name;
        if (surgeon)
            text += QStringLiteral("\n     ") + surgeon->name;
        auto *item = new QListWidgetItem(text, favList_);
        item->setData(Qt::UserRole, proc->id);
        item->setData(Qt::UserRole + 1, surgeon ? surgeon->id : QString());
        item->setData(Qt::AccessibleTextRole, surgeon ? proc->name + QStringLiteral(", ") + surgeon->name : proc->name);
        if (held->selectedProcId == proc->id)
            item->setSelected(true);
        ++shown;
    }
    favEmpty_->setVisible(shown == 0);
    favList_->setVisible(shown > 0);
}

void Sidebar::refreshSpecialtyChoices()
{
    const auto held = s_.snapshot();
    const QString keep = procSpecialty_->currentData().toString();
    procSpecialty_->clear();
    for (const auto &sp : *held->subspecialties)
        procSpecialty_->addItem(sp->name, sp->id);
    int at = procSpecialty_->findData(keep);
    if (at < 0)
        at = procSpecialty_->findData(QStringLiteral("arthroplasty"));
    procSpecialty_->setCurrentIndex(at >= 0 ? at : (procSpecialty_->count() > 0 ? 0 : -1));
}

void Sidebar::updateCpt()
{
    while (QLayoutItem *item = cptList_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    cptChecks_.clear();
    const QString name = procName_->text().trimmed();
    std::vector<CptSuggestion> found;
    if (hooks_.suggestCptCodes && !name.isEmpty())
        found = hooks_.suggestCptCodes(name);
    for (const CptSuggestion &c : found) {
        auto *check = new QCheckBox(c.code + QStringLiteral(" — ") + c.name, cptBox_);
        check->setChecked(true);
        check->setAccessibleName(check->text());
        cptList_->addWidget(check);
        cptChecks_.append({check, c});
    }
    cptBox_->setVisible(!found.empty());
}

// ---- Forms ----------------------------------------------------------------------------------------

void Sidebar::openSpecialtyForm(bool open)
{
    if (!open)
        specialtyName_->clear();
    specialtyForm_->setVisible(open);
    if (open) {
        procedureForm_->hide();
        specialtyName_->setFocus();
    }
    newProcedure_->setVisible(!open && !procedureForm_->isVisibleTo(proceduresPanel_));
    newSpecialty_->setVisible(!procedureForm_->isVisibleTo(proceduresPanel_) || open);
}

void Sidebar::openProcedureForm(bool open)
{
    if (!open) {
        procName_->clear();
        updateCpt();
    }
    procedureForm_->setVisible(open);
    if (open) {
        specialtyForm_->hide();
        refreshSpecialtyChoices();
        const int at = procSpecialty_->findData(QStringLiteral("arthroplasty"));
        procSpecialty_->setCurrentIndex(at >= 0 ? at : (procSpecialty_->count() > 0 ? 0 : -1));
        procName_->setFocus();
    }
    newSpecialty_->setVisible(!open);
    newProcedure_->setVisible(!open);
}

bool Sidebar::runEdit(const QString &logTag, const QString &failText, const std::function<void()> &edit)
{
    try {
        edit();
        return true;
    } catch (...) {
        const QString reason = bc::errorText(std::current_exception());
        log::warn(kTag, logTag + QLatin1Char(' ') + reason);
        store::messageDialog(failText + reason);
        return false;
    }
}

void Sidebar::submitSpecialtyForm()
{
    const QString name = specialtyName_->text().trimmed();
    if (name.isEmpty())
        return;
    if (runEdit(QStringLiteral("Add specialty failed:"), QStringLiteral("Failed to add specialty: "),
                [&] { s_.structure.addSubspecialty(name); }))
        openSpecialtyForm(false);
}

void Sidebar::submitProcedureForm()
{
    const QString name = procName_->text().trimmed();
    if (name.isEmpty())
        return;
    if (s_.state().subspecialties->empty()) {
        InfoModal::open(window(), QStringLiteral("Add a specialty first"),
                        QStringLiteral("Every procedure needs to belong to a specialty. Create one with “+ New Specialty” above, "
                                       "then add your procedure."));
        return;
    }
    const QString specialty = procSpecialty_->currentData().toString();
    QJsonArray codes;
    for (const auto &[check, c] : cptChecks_)
        if (check->isChecked())
            codes.append(QJsonObject{{QStringLiteral("code"), c.code}, {QStringLiteral("name"), c.name}});
    if (runEdit(QStringLiteral("Add procedure failed:"), QStringLiteral("Failed to add procedure: "),
                [&] { s_.structure.addProcedure(name, specialty, codes); }))
        openProcedureForm(false);
}

bool Sidebar::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        // Rail rows take Enter as well as Space.
        const int key = static_cast<QKeyEvent *>(event)->key();
        auto *button = qobject_cast<QPushButton *>(watched);
        if (button && (key == Qt::Key_Return || key == Qt::Key_Enter) && railButtons_.key(button).size() > 0) {
            button->click();
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        if (watched == specialtyName_) {
            openSpecialtyForm(false);
            return true;
        }
        if (watched == procName_) {
            openProcedureForm(false);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Header controls -----------------------------------------------------------------------------

void Sidebar::askLogout()
{
    if (!lifecycle_)
        return;
    if (!store::confirmDialog(QStringLiteral("Log out of Bramblecrest?"), QStringLiteral("Log Out")))
        return;
    try {
        lifecycle_->logout();
    } catch (...) {
        const QString reason = bc::errorText(std::current_exception());
        log::warn(kTag, QStringLiteral("Log out failed: ") + reason);
        store::messageDialog(QStringLiteral("Failed to log out: ") + reason);
    }
}

void Sidebar::runRefresh()
{
    if (!lifecycle_ || refreshing_)
        return;
    refreshing_ = true;
    refresh_->setEnabled(false);
    spinner_->start();
    updateStatus();
    QPointer<Sidebar> self(this);
    auto finish = [self](const OptText &) {
        if (!self)
            return;
        self->refreshing_ = false;
        self->spinner_->stop();
        self->refresh_->setEnabled(true);
        self->updateStatus();
    };
    try {
        lifecycle_->refreshFromCloud(finish);
    } catch (...) {
        log::warn(kTag, QStringLiteral("Refresh failed: ") + bc::errorText(std::current_exception()));
        finish(std::nullopt);
    }
}

void Sidebar::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateStatus();
    clock_->start();
}

void Sidebar::hideEvent(QHideEvent *event)
{
    clock_->stop();
    QWidget::hideEvent(event);
}

// ---- Navigation ----------------------------------------------------------------------------------

void Sidebar::selectProcedure(const OptText &procId, const OptText &surgeonId)
{
    if (lifecycle_) {
        lifecycle_->setSelectedProc(procId, surgeonId);
        return;
    }
    // Without the start-up's life cycle (tests, tools): a plain selection.
    s_.store.set([&](StoreState &st) {
        if (!procId) {
            store::clearOpenCard(st);
        } else {
            st.selectedProcId = procId;
            if (surgeonId)
                st.activeSurgeonId = surgeonId;
        }
        st.activeNav = QStringLiteral("procedures");
    });
    if (procId) {
        const auto held = s_.snapshot();
        try {
            s_.card.loadProcedureData(held->selectedProcId, held->activeSurgeonId);
        } catch (...) {
            log::warn(kTag, QStringLiteral("loadProcedureData failed: ") + bc::errorText(std::current_exception()));
        }
    }
}

void Sidebar::activateNav(const QString &id)
{
    if (id == QLatin1String("import_op")) {
        if (hooks_.openImportWizard)
            hooks_.openImportWizard();
        return;
    }
    if (id == QLatin1String("procedures")) {
        selectProcedure(std::nullopt);
        return;
    }
    if (id == QLatin1String("favorites")) {
        selectProcedure(std::nullopt);
        s_.nav.setActiveNav(id);
        return;
    }
    if (id == QLatin1String("surgeons")) {
        s_.nav.setViewedSurgeon(std::nullopt);
        s_.nav.setActiveNav(id);
        return;
    }
    s_.nav.setActiveNav(id);
}

// ---- Menus and dialogs ---------------------------------------------------------------------------

void Sidebar::openRowMenu(const TreeRow &row, QPoint globalPos, bool underButton)
{
    QWidget *win = window();
    QPoint at = win->mapFromGlobal(globalPos);
    std::vector<ContextMenuItem> items;
    if (row.kind == TreeRowKind::Procedure) {
        const auto proc = findById(s_.state().procedures, row.id);
        if (!proc)
            return;
        const QString id = proc->id;
        const bool grouped = !proc->body_part.trimmed().isEmpty();
        items.push_back(ContextMenuItem::header(menuHeaderName(proc->name)));
        items.push_back(ContextMenuItem::row(tr("Rename"), [this, id] { openRenameProcedure(id); }));
        items.push_back(ContextMenuItem::row(grouped ? tr("Change Group") : tr("Add to Group"), [this, id] { openGroupDialog(id); }));
        if (grouped)
            items.push_back(ContextMenuItem::row(tr("Remove from Group"), [this, id] {
                runEdit(QStringLiteral("Remove from group failed:"), QStringLiteral("Failed to remove from group: "),
                        [&] { s_.structure.setProcedureGroup(id, QString()); });
            }));
        items.push_back(ContextMenuItem::row(tr("Move to Specialty…"), [this, id] { openMoveDialog(id); }));
        items.push_back(ContextMenuItem::separator());
        items.push_back(ContextMenuItem::row(tr("Delete Procedure"), [this, id] { confirmDeleteProcedure(id); }, true));
    } else if (row.kind == TreeRowKind::Specialty) {
        const auto sp = findById(s_.state().subspecialties, row.id);
        if (!sp)
            return;
        const QString id = sp->id;
        items.push_back(ContextMenuItem::header(menuHeaderName(sp->name)));
        items.push_back(ContextMenuItem::row(tr("Rename"), [this, id] { openRenameSpecialty(id); }));
        items.push_back(ContextMenuItem::separator());
        items.push_back(ContextMenuItem::row(tr("Delete Specialty"), [this, id] { confirmDeleteSpecialty(id); }, true));
        items.push_back(ContextMenuItem::separator());
        items.push_back(ContextMenuItem::row(tr("Group a Procedure"), [this, id] { groupAProcedure(id); }));
    } else {
        const QString specialty = row.specialtyId;
        const QString group = row.id;
        items.push_back(ContextMenuItem::header(group));
        items.push_back(ContextMenuItem::row(tr("Rename Group"), [this, specialty, group] { renameGroup(specialty, group); }));
        items.push_back(ContextMenuItem::row(tr("Remove Group (ungroup all)"), [this, specialty, group] { removeGroup(specialty, group); },
                                             true));
    }
    if (underButton) {
        // Under the "⋯" button, right-aligned to it.
        const int width = std::min(200, win->width() - 16);
        at = QPoint(at.x() - width, at.y());
    }
    ContextMenu::open(win, at, std::move(items));
}

void Sidebar::confirmDeleteProcedure(const QString &id)
{
    const auto proc = findById(s_.state().procedures, id);
    if (!proc)
        return;
    const QString name = proc->name;
    auto *dialog = new DeleteDialog(window(), tr("Delete Procedure"), name, 0, [this, id, name] {
        runEdit(QStringLiteral("Delete failed:"), QStringLiteral("Failed to delete \"%1\": ").arg(name),
                [&] { s_.structure.deleteProcedure(id); });
    });
    dialog->show();
}

void Sidebar::confirmDeleteSpecialty(const QString &id)
{
    const auto held = s_.snapshot();
    const auto sp = findById(held->subspecialties, id);
    if (!sp)
        return;
    QStringList local;
    for (const auto &p : *held->procedures)
        if (p->subspecialty_id == id)
            local << p->id;
    const QString name = sp->name;
    auto *dialog = new DeleteDialog(window(), tr("Delete Specialty"), name, int(local.size()), [this, id, name] {
        runEdit(QStringLiteral("Delete failed:"), QStringLiteral("Failed to delete \"%1\": ").arg(name),
                [&] { s_.structure.deleteSubspecialty(id); });
    });
    dialog->show();
    // Then raised to the procedures the cloud also holds under it; a failed read keeps the count.
    const auto peek = s_.structure.ports.cloudPeekSpecialtyProcedures;
    if (!peek)
        return;
    QPointer<DeleteDialog> guard(dialog);
    QTimer::singleShot(0, dialog, [guard, peek, id, local] {
        QStringList cloud;
        try {
            cloud = peek(id);
        } catch (...) {
            log::warn(kTag, QStringLiteral("cloud procedure count unavailable: ") + bc::errorText(std::current_exception()));
            return;
        }
        if (guard && !guard->isClosed())
            guard->setProcedureCount(std::max(guard->procedureCount(), unionCount(local, cloud)));
    });
}

void Sidebar::openRenameProcedure(const QString &id)
{
    const auto proc = findById(s_.state().procedures, id);
    if (!proc)
        return;
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("renameDialog");
    p.title = tr("Rename Procedure");
    p.value = proc->name;
    p.confirmLabel = tr("Rename");
    (new TextEditDialog(window(), p, [this, id](const QString &text) {
        return runEdit(QStringLiteral("Rename failed:"), QStringLiteral("Failed to rename: "), [&] { s_.structure.renameProcedure(id, text); });
    }))->show();
}

void Sidebar::openRenameSpecialty(const QString &id)
{
    const auto sp = findById(s_.state().subspecialties, id);
    if (!sp)
        return;
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("renameDialog");
    p.title = tr("Rename Specialty");
    p.value = sp->name;
    p.confirmLabel = tr("Rename");
    (new TextEditDialog(window(), p, [this, id](const QString &text) {
        return runEdit(QStringLiteral("Rename failed:"), QStringLiteral("Failed to rename: "), [&] { s_.structure.renameSubspecialty(id, text); });
    }))->show();
}

void Sidebar::openGroupDialog(const QString &procId)
{
    const auto proc = findById(s_.state().procedures, procId);
    if (!proc)
        return;
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("groupDialog");
    p.title = QStringLiteral("Set Subcategory Group");
    p.prompt = QStringLiteral("Enter a group name to organize this procedure under a subcategory. Leave blank to remove from group.");
    p.value = proc->body_part;
    p.placeholder = QStringLiteral("e.g. Knee, Hip, Upper Extremity...");
    p.confirmLabel = tr("Apply");
    p.allowBlank = true;
    (new TextEditDialog(window(), p, [this, procId](const QString &text) {
        runEdit(QStringLiteral("Set group failed:"), QStringLiteral("Failed to set the group: "),
                [&] { s_.structure.setProcedureGroup(procId, text); });
        return true;
    }))->show();
}

void Sidebar::openMoveDialog(const QString &procId)
{
    const auto held = s_.snapshot();
    const auto proc = findById(held->procedures, procId);
    if (!proc)
        return;
    QList<QPair<QString, QString>> choices;
    for (const auto &sp : *held->subspecialties)
        choices.append({sp->id, sp->name});
    (new MoveDialog(window(), proc->name, choices, proc->subspecialty_id, [this, procId](const QString &specialtyId) {
        runEdit(QStringLiteral("Move failed:"), QStringLiteral("Failed to move: "), [&] { s_.structure.moveProcedure(procId, specialtyId); });
    }))->show();
}

void Sidebar::groupAProcedure(const QString &specialtyId)
{
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("groupPrompt");
    p.title = tr("Group a Procedure");
    p.prompt = QStringLiteral("Enter procedure name to find (partial match):");
    (new TextEditDialog(window(), p, [this, specialtyId](const QString &text) {
        const auto held = s_.snapshot();
        for (const SpecialtyGroup &g : currentTree(*held)) {
            if (g.specialty->id != specialtyId)
                continue;
            for (const auto &proc : g.procedures)
                if (proc->name.contains(text, Qt::CaseInsensitive)) {
                    const QString id = proc->id;
                    QTimer::singleShot(0, this, [this, id] { openGroupDialog(id); });
                    return true;
                }
        }
        store::messageDialog(QStringLiteral("Procedure not found in this subspecialty."));
        return true;
    }))->show();
}

void Sidebar::renameGroup(const QString &specialtyId, const QString &group)
{
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("renameGroupPrompt");
    p.title = tr("Rename Group");
    p.prompt = QStringLiteral("Rename group:");
    p.value = group;
    p.confirmLabel = tr("Rename");
    (new TextEditDialog(window(), p, [this, specialtyId, group](const QString &text) {
        const auto held = s_.snapshot();
        runEdit(QStringLiteral("Rename group failed:"), QStringLiteral("Failed to rename the group: "), [&] {
            for (const auto &proc : *held->procedures)
                if (proc->subspecialty_id == specialtyId && proc->body_part.trimmed() == group)
                    s_.structure.setProcedureGroup(proc->id, text);
        });
        return true;
    }))->show();
}

void Sidebar::removeGroup(const QString &specialtyId, const QString &group)
{
    const auto held = s_.snapshot();
    runEdit(QStringLiteral("Remove group failed:"), QStringLiteral("Failed to remove the group: "), [&] {
        for (const auto &proc : *held->procedures)
            if (proc->subspecialty_id == specialtyId && proc->body_part.trimmed() == group)
                s_.structure.setProcedureGroup(proc->id, QString());
    });
}

void Sidebar::applyDrop(const DragItem &dragged, const DragItem &target)
{
    const auto held = s_.snapshot();
    const DropPlan plan = planDrop(dragged, target, *held->subspecialties, *held->procedures);
    switch (plan.kind) {
    case DropPlan::None:
        return;
    case DropPlan::Move:
        runEdit(QStringLiteral("Move failed:"), QStringLiteral("Failed to move: "),
                [&] { s_.structure.moveProcedure(plan.procedureId, plan.specialtyId); });
        return;
    case DropPlan::ReorderProcedures:
        runEdit(QStringLiteral("Reorder failed:"), QStringLiteral("Failed to reorder: "), [&] { s_.structure.reorderProcedures(plan.orders); });
        return;
    case DropPlan::ReorderSpecialties:
        runEdit(QStringLiteral("Reorder failed:"), QStringLiteral("Failed to reorder: "),
                [&] { s_.structure.reorderSubspecialties(plan.orders); });
        return;
    }
}

} // namespace bc::shell
