// The Shared links section: the cards this account shared as links, with their counts and state,
// and "Stop sharing" for a live one.
#include "core/error.h"
#include "settings/settingsActions.h"
#include "settings/ui/pageSections.h"
#include "settings/ui/settingsPage.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"
#include "workspaces/shareCard.h"
#include "workspaces/shareStatus.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

// The singular is for exactly 1, so 0 gives "0 opens" and 1 gives "1 open". The words are read as
// Latin-1.
QString plural(qint64 n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// "<views> open(s) · <saves> save(s) · <status>[ <expiry>]".
QString linkCounts(const workspaces::ShareLinkEntry &link)
{
    // A status other than "stopped" or "expired" falls through to "Works until", so an unfamiliar
    // value gets that wording too.
    QString status = link.status == QLatin1String("stopped") ? QStringLiteral("Stopped")
                     : link.status == QLatin1String("expired") ? QStringLiteral("Expired")
                                                               : QStringLiteral("Works until");
    // A stopped link shows no date, because its expiry no longer decides anything. A live link
    // with 1 view, 3 saves and an expiry reads "1 open · 3 saves · Works until <date>"; an expired
    // one has the date after "Expired".
    if (link.status != QLatin1String("stopped") && link.expiresAt) {
        const QString date = workspaces::formatShareDate(*link.expiresAt);
        if (!date.isEmpty())
            status += QStringLiteral(" ") + date;
    }
    return plural(link.views, "open", "opens") + QStringLiteral(" · ") + plural(link.saves, "save", "saves") +
           QStringLiteral(" · ") + status;
}

// Keeps the list only while the page is shown and sharing is not paused: showing the page loads
// it, hiding the page or pausing clears it. links_ is the data, rebuild() makes the rows from it,
// and showState() derives the status line from the flags, so a change of state has to be followed
// by the matching call. load() and stopLink() are coroutines that may come back late; each holds a
// guarded pointer to the section and a generation number, and drops its answer when either no
// longer fits.
class SharedLinksSection : public QWidget {
public:
    SharedLinksSection(SettingsGroups &groups, SettingsPage *page) : g_(groups)
    {
        setObjectName(QStringLiteral("sharedLinksSection"));
        auto *l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        l->addWidget(sectionTitle(QStringLiteral(" Shared links")));
        l->addWidget(sectionText(QStringLiteral("Cards you shared as a link. A link works for 30 days, or until you stop it. "
                                                "Anyone who saved a card keeps their copy.")));
        status_ = new QLabel;
        status_->setObjectName(QStringLiteral("sharedLinksStatus"));
        status_->setWordWrap(true);
        l->addWidget(status_);
        // Holds the failure of a stop. A failed load goes to status_ through loadError_ instead.
        error_ = new QLabel;
        error_->setObjectName(QStringLiteral("sharedLinksError"));
        error_->setWordWrap(true);
        error_->setProperty("tone", QStringLiteral("danger"));
        error_->hide();
        l->addWidget(error_);
        // A layout of its own for the rows, so rebuild() can replace them without touching the
        // title and labels above.
        list_ = new QVBoxLayout;
        list_->setSpacing(6);
        l->addLayout(list_);

        // On resuming, the list is fetched at once only if the page is on screen and has none;
        // otherwise the next pageShown fetches it. showState() comes last so that it sees the
        // flags clear() or load() has just set.
        store::bindSelector(this, g_.store, [](const store::StoreState &s) { return workspaces::shareStatusOf(s).paused; },
                            [this](bool paused) {
                                paused_ = paused;
                                if (paused)
                                    clear();
                                else if (shown_ && !loaded_)
                                    load();
                                showState();
                            });
        connect(page, &SettingsPage::pageShown, this, [this] {
            shown_ = true;
            if (!paused_)
                load();
            showState();
        });
        // A listing still on its way is dropped too, because clear() moves the generation on.
        connect(page, &SettingsPage::pageHidden, this, [this] {
            shown_ = false;
            clear();
        });
    }

private:
    // Returns to the state before a load. The new generation makes a waiting load() or stopLink()
    // discard its answer. loading_ must be reset here, since a discarded load returns before
    // resetting it, and the next load() would then stop at its first check. The status line is
    // left for a later showState().
    void clear()
    {
        ++generation_;
        loaded_ = false;
        loading_ = false;
        loadError_.clear();
        links_.clear();
        error_->hide();
        rebuild();
    }

    void showState()
    {
        // The order matters. After a failed load loaded_ is true and links_ is empty, so the error
        // has to be tested before the empty list, or a failure would read as "No shared links
        // yet".
        if (paused_)
            status_->setText(QStringLiteral("Sharing is paused."));
        else if (loading_)
            status_->setText(QStringLiteral("Loading…"));
        else if (!loadError_.isEmpty())
            status_->setText(loadError_);
        else if (loaded_ && links_.isEmpty())
            status_->setText(QStringLiteral("No shared links yet. Open a card and tap Share."));
        else
            status_->clear();
        setLookProperty(status_, "tone", !paused_ && !loadError_.isEmpty() ? QStringLiteral("danger") : QStringLiteral("muted"));
        // An empty label is hidden so that it takes no room above the rows.
        status_->setVisible(!status_->text().isEmpty());
    }

    // Fetches the list and replaces links_ with it. It does nothing while another load is running
    // or when the port is not set. Callers drop the task; the coroutine runs on by itself.
    QCoro::Task<void> load()
    {
        const SettingsPorts &ports = g_.actions.ports();
        if (loading_ || !ports.listShareLinks)
            co_return;
        QPointer<SharedLinksSection> self(this);
        // For example, this load takes number 5, hiding the page makes it 6, and showing it again
        // starts load 7. When the first answer arrives it finds 7 instead of 5 and is discarded.
        const int gen = ++generation_;
        loading_ = true;
        loadError_.clear();
        showState();
        QList<workspaces::ShareLinkEntry> links;
        QString failure;
        // Exceptions end here as text for the status line, because no caller awaits the task to
        // receive them.
        try {
            QCoro::Task<QList<workspaces::ShareLinkEntry>> listing = ports.listShareLinks();
            links = co_await listing;
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        // self is tested first: the section may have been deleted during the wait, and then its
        // generation cannot be read.
        if (!self || gen != self->generation_)
            co_return;
        loading_ = false;
        // Set after a failure as well; loadError_ tells a failed load from an empty list.
        loaded_ = true;
        loadError_ = failure;
        links_ = links;
        rebuild();
        showState();
    }

    // Rows are replaced, not updated in place. deleteLater() lets a button finish its clicked
    // signal when the rebuild comes from its own handler, and hide() keeps the old rows from
    // showing beside the new ones until then.
    void rebuild()
    {
        for (QWidget *row : rows_) {
            if (!row)
                continue;
            row->hide();
            row->deleteLater();
        }
        rows_.clear();
        for (const workspaces::ShareLinkEntry &link : links_) {
            auto *row = new QFrame;
            row->setObjectName(QStringLiteral("sharedLinkRow"));
            row->setAttribute(Qt::WA_StyledBackground, true);
            widgets::setThemedStyle(row, QStringLiteral("QFrame#sharedLinkRow { background: {--bg-hover}; border: 1px solid {--border-light};"
                                                        " border-radius: 8px; }"));
            const QString name = link.procedureName + QStringLiteral(" · ") + link.surgeonName;
            row->setAccessibleName(name);
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(12, 8, 10, 8);
            auto *words = new QVBoxLayout;
            words->setSpacing(2);
            auto *title = new QLabel(name);
            // Names are shown as typed, even if they contain something that looks like markup.
            title->setTextFormat(Qt::PlainText);
            title->setStyleSheet(QStringLiteral("font-weight: 600;"));
            auto *counts = new QLabel(linkCounts(link));
            counts->setObjectName(QStringLiteral("sharedLinkCounts"));
            counts->setProperty("tone", QStringLiteral("muted"));
            words->addWidget(title);
            words->addWidget(counts);
            line->addLayout(words, 1);
            if (link.status == QLatin1String("live")) {
                auto *stop = pageButton(QStringLiteral("Stop sharing"), QStringLiteral("ghost"));
                // The buttons all carry the same text, so the description tells which card this
                // one belongs to.
                stop->setAccessibleDescription(name);
                line->addWidget(stop, 0, Qt::AlignVCenter);
                // Copied, because the handler runs long after this loop and links_ may have been
                // replaced by then.
                const QString id = link.id;
                connect(stop, &QPushButton::clicked, this, [this, id, stop] { stopLink(id, stop); });
            }
            list_->addWidget(row);
            rows_ << row;
        }
    }

    // Asks for confirmation, stops the link through the port, then marks it in links_. id is taken
    // by value so that the coroutine keeps it across the wait.
    QCoro::Task<void> stopLink(QString id, QPushButton *button)
    {
        const SettingsPorts &ports = g_.actions.ports();
        if (!ports.stopShareLink)
            co_return;
        QPointer<SharedLinksSection> self(this);
        // A rebuild during the dialog or the request can delete the button, so it is tested before
        // each use.
        QPointer<QPushButton> b(button);
        const bool yes = store::confirmDialog(QStringLiteral("Stop sharing this link? It stops working right away. Anyone who "
                                                             "already saved the card keeps their copy."),
                                              QStringLiteral("Stop sharing"));
        if (!self || !yes)
            co_return;
        if (b) {
            b->setEnabled(false);
            b->setText(QStringLiteral("Stopping…"));
        }
        // Read but not raised: stopping one link must not void the answer for another. A clear()
        // or a new load() during the request does void it.
        const int gen = generation_;
        QString failure;
        std::optional<workspaces::StoppedLink> stopped;
        try {
            QCoro::Task<workspaces::StoppedLink> stopping = ports.stopShareLink(id);
            stopped = co_await stopping;
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (!self || gen != self->generation_)
            co_return;
        // The button, if its row is still there, is made usable again for another try.
        if (!failure.isEmpty()) {
            error_->setText(failure);
            error_->show();
            if (b) {
                b->setEnabled(true);
                b->setText(QStringLiteral("Stop sharing"));
            }
            co_return;
        }
        error_->hide();
        // The entry is changed here instead of loading the list again. With the status "stopped",
        // the rebuilt row loses its date and its button but keeps its counts.
        for (workspaces::ShareLinkEntry &link : links_) {
            if (link.id != id)
                continue;
            link.status = QStringLiteral("stopped");
            if (stopped && stopped->revokedAt)
                link.revokedAt = stopped->revokedAt;
        }
        rebuild();
    }

    SettingsGroups g_;
    QLabel *status_ = nullptr;
    QLabel *error_ = nullptr;
    QVBoxLayout *list_ = nullptr;
    QList<QPointer<QWidget>> rows_;
    QList<workspaces::ShareLinkEntry> links_;
    QString loadError_;
    bool paused_ = false;
    bool shown_ = false;
    bool loading_ = false;
    bool loaded_ = false;
    int generation_ = 0;
};

} // namespace

// The section has no parent yet, so the caller has to place it. page is used for its shown and
// hidden signals, not as the parent.
QWidget *createSharedLinksSection(SettingsGroups &groups, SettingsPage *page) { return new SharedLinksSection(groups, page); }

} // namespace bc::settings
