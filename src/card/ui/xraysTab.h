// The X-Rays tab: the surgeon's notes for the three imaging phases, each over its picture gallery.
#pragma once

#include "card/ui/cardBody.h"

#include <QList>

namespace bc::card {

class RichTextField;

class XraysTab : public CardBody {
    Q_OBJECT
public:
    struct Phase {
        QString title;
        QString column;
        QString placeholder;
        QString context;
    };
    // Pre-operative, intra-operative, post-operative.
    static const QList<Phase> &phases();

    XraysTab(const CardGroups &services, QWidget *parent = nullptr);

    // The notes field of a phase (0, 1, 2).
    RichTextField *notes(int phase) const { return fields_.value(phase); }

private:
    void refresh(const store::StoreState &s);

    QList<RichTextField *> fields_;
};

} // namespace bc::card
