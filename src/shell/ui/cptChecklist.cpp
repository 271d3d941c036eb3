/*
 * Turns a list of suggested codes into rows of tick boxes and reports the ones still ticked.
 * setCodes rebuilds the rows and checks_ together, and tickedCodes reads checks_ rather than the
 * text on screen, so the two must change in step. A click on a row's text reaches its box through
 * the event filter that setCodes installs on the label.
 */
#include "shell/ui/cptChecklist.h"

#include "catalogue/cpt.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace bc::shell {

std::vector<CptSuggestion> catalogueCptSuggestions(const QString &procedureName)
{
    std::vector<CptSuggestion> out;
    for (const catalogue::CptEntry &e : catalogue::suggestCptCodes(procedureName))
        out.push_back(CptSuggestion{e.code, e.name});
    return out;
}

CptChecklist::CptChecklist(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("cptBox"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(8, 6, 8, 6);
    col->setSpacing(3);
    auto *label = new QLabel(tr("Matched CPT Codes"), this);
    label->setObjectName(QStringLiteral("panelLabel"));
    col->addWidget(label);
    auto *scroll = scroll_ = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("cptScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(kCptListMaxHeight);
    auto *rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("cptRows"));
    rows_ = new QVBoxLayout(rows);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(4);
    scroll->setWidget(rows);
    col->addWidget(scroll);
    hide();
}

void CptChecklist::setCodes(const std::vector<CptSuggestion> &codes)
{
    // Deleting a layout item leaves its widget alive, so both are freed here; the row takes its
    // check box and label with it. The pointers in checks_ are dead from then on, so the list is
    // cleared before new rows go in.
    while (QLayoutItem *item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    checks_.clear();
    for (const CptSuggestion &c : codes) {
        const QString text = c.code + QStringLiteral(" — ") + c.name;
        auto *row = new QWidget;
        auto *l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(6);
        auto *check = new QCheckBox(row);
        check->setChecked(true);
        check->setAccessibleName(text);
        auto *label = new QLabel(text, row);
        label->setObjectName(QStringLiteral("cptLabel"));
        label->setWordWrap(true);
        label->installEventFilter(this);
        // The label carries its own box as a property, so one filter serves all the rows without a
        // lookup.
        label->setProperty("tickBox", QVariant::fromValue<QObject *>(check));
        l->addWidget(check, 0, Qt::AlignTop);
        l->addWidget(label, 1);
        rows_->addWidget(row);
        checks_.append({check, c});
    }
    // As tall as the rows up to the cap, so a short list shows without a scroll bar.
    QWidget *list = rows_->parentWidget();
    // The text wraps, so the height depends on the width; 320 is used when the list has no width.
    // Rows wanting 60 give a minimum of 60, rows wanting 200 give 140 and scroll.
    const int width = list->width() > 0 ? list->width() : 320;
    const int wanted = rows_->hasHeightForWidth() ? rows_->heightForWidth(width) : rows_->sizeHint().height();
    scroll_->setMinimumHeight(std::min(wanted, kCptListMaxHeight));
    setVisible(!codes.empty());
}

QJsonArray CptChecklist::tickedCodes() const
{
    QJsonArray out;
    for (const auto &[check, c] : checks_)
        if (check->isChecked())
            out.append(QJsonObject{{QStringLiteral("code"), c.code}, {QStringLiteral("name"), c.name}});
    return out;
}

bool CptChecklist::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
        if (auto *check = qobject_cast<QCheckBox *>(watched->property("tickBox").value<QObject *>())) {
            // Returning true ends the release here. An object without the tickBox property yields
            // a null box and falls through to the base class.
            check->toggle();
            return true;
        }
    return QFrame::eventFilter(watched, event);
}

} // namespace bc::shell
