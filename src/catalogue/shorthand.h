// The shorthand vocabulary: the groups of ways surgeons write one procedure, operation or body part
// ("tka", "total knee", "knee replacement"), with the groups each one counts as too and the fracture
// groups of the body parts. Shipped as /assets/catalogue/shorthand.json, read once on first use.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace bc::catalogue {

struct ShorthandGroup {
    QString key;              // lower-case letters and digits; also the group's canonical token
    QString full;             // display name; its words count as words of a name holding the group
    QStringList phrases;      // the ways of writing the group, the key first
    QStringList includes;     // narrower groups that count as this one too
    QString fractureOf;       // the body-part group this is the fracture group of (empty when none)
    QStringList fractureWith; // further groups that, beside the body part, make a name this fracture
    bool operator==(const ShorthandGroup &) const = default;
};

// The groups in table order, shared read-only for the life of the program. A missing or broken data
// file is a build fault: it throws bc::Error naming the file.
const std::vector<ShorthandGroup> &shorthandGroups();

// Reads the groups from the data file's text (bc::Error when it is not the expected shape).
std::vector<ShorthandGroup> parseShorthandGroups(const QByteArray &json);

} // namespace bc::catalogue
