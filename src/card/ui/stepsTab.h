// The Procedure Steps tab: indications and contraindications, the TXA record, the surgeon's step
// rows with their editors, and the operative note.
#pragma once

#include "card/ui/cardBody.h"

#include <QLineEdit>
#include <functional>
#include <memory>

namespace bc::card {

class StepsTabPrivate;

// The sheet of the steps tab's rows and note (see markCardSheet).
QString stepsTabStyleSheet();

class StepsTab : public CardBody {
    Q_OBJECT
public:
    explicit StepsTab(const CardGroups &services, QWidget *parent = nullptr);
    ~StepsTab() override;

    // The row frame of step i (a drop target), null when there is none.
    QWidget *stepRow(int index) const;
    QLineEdit *addBox() const;
    // The open step editor, if any.
    QLineEdit *stepEditor() const;
    // Starts dragging row index (the handle's press does this).
    void beginStepDrag(int index);
    void dropStepOn(int index);
    void openStepEditor(int index);
    // Picks one picture for a step (empty: cancelled) and copies it into the step pictures folder,
    // answering the copy's path; the defaults use the host's dialog and file bridges.
    std::function<QString()> pickPicture;
    std::function<QString(const QString &path)> stagePicture;
    void addPictureTo(int index);

    static const QString kOperativeNotePlaceholder;
    static const QString kDragConflict;
    static const QString kNoteConflict;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;

private:
    std::unique_ptr<StepsTabPrivate> d;
};

} // namespace bc::card
