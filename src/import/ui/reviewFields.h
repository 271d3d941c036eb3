// The editable groups of the import wizard's review step: positioning and setup (with the
// tourniquet), indications, closure, steps, implants, post-op fields and general notes. Every control
// writes back into the edits as it changes; a change of shape (a step or implant added or removed,
// the tourniquet switched, a step flagged) asks for the page to be built again.
#pragma once

#include "import/reportImport.h"

#include <functional>

class QFrame;
class QObject;
class QVBoxLayout;
class QWidget;

namespace bc::opreport {

class ReviewFields {
public:
    // The edits and the tourniquet flag belong to the wizard (context), which outlives the page's
    // controls; rebuildLater builds the page again after the current event.
    ReviewFields(ImportEdits &edits, bool &tourniquetTouched, QObject *context, std::function<void()> rebuildLater);

    // Adds the groups to the page's column. The post-op group shows while there are post-op fields,
    // or when the report had some.
    void addTo(QVBoxLayout *col, QWidget *page, bool reportHasPostop) const;

private:
    QFrame *positioningGroup(QWidget *page) const;
    void addTourniquet(QVBoxLayout *body, QWidget *g) const;
    void addTourniquetSterile(QVBoxLayout *body, QWidget *g) const;
    // A group of one captioned text area.
    QFrame *textGroup(QWidget *page, const QString &title, const QString &caption, QString ImportEdits::*field, int rows) const;
    // A muted caption over a text area that writes back into its field of the edits.
    void addLabelledArea(QVBoxLayout *body, QWidget *g, const QString &caption, QString ImportEdits::*field, int rows) const;
    QFrame *stepsGroup(QWidget *page) const;
    void addStepRow(QVBoxLayout *body, QWidget *g, int i) const;
    QFrame *implantsGroup(QWidget *page) const;
    void addImplantRow(QVBoxLayout *body, QWidget *g, int i) const;
    QFrame *postopGroup(QWidget *page) const;
    void addPostopRow(QVBoxLayout *body, QWidget *g, int i) const;
    void addNewPostopField(QVBoxLayout *body, QWidget *g) const;

    // Pointers, so that the controls' handlers hold them and not this short-lived builder.
    ImportEdits *edits_;
    bool *tourniquetTouched_;
    QObject *context_;
    std::function<void()> rebuildLater_;
};

} // namespace bc::opreport
