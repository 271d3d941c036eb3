// Pieces the card's Evidence tab and the evidence library share: wrapped and linked labels, the link
// gate of stored addresses, a file's badge and shown name, and the card of one reference.
#pragma once

#include "evidence/evidenceReference.h"

#include <QLabel>
#include <functional>

class QWidget;

namespace bc::evidence {

// A plain-text label (word-wrapped unless wrap is false) with an object name for the style sheet.
QLabel *textLabel(const QString &text, const char *name, QWidget *parent, bool wrap = true);
// A one-symbol label (a row's ▶, 🎬 or 🔗): drawn from a picture kept per symbol, font and colour, so
// a long list lays out and paints its rows without laying out the symbol's text (a colour emoji's
// glyph is decoded from its picture every time it is measured).
QLabel *glyphLabel(const QString &glyph, const char *name, QWidget *parent);
// A link-looking title that reports its address through linkActivated (never opened by Qt itself).
QLabel *linkLabel(const QString &text, const QString &url, const QString &title, QWidget *parent);
// Opens a stored address through the program's link gate; anything but a web address is logged and
// not opened.
void openStoredLink(const QString &url);
// "PDF", "DOC", "PPT", "IMG" or "FILE" by the name's extension.
QString fileBadge(const QString &name);
// A stored media name "<ms>_<name>" shows as its name.
QString shownFileName(const QString &fileName);

struct ReferenceCardActions {
    std::function<void()> edit;
    std::function<void()> remove;
    std::function<void()> bibtex; // none: no "BibTeX" button
};

// The card of one reference: level badge and year, the title (a link when it has an address), the
// authors, the journal and the notes (plain text, or sanitised rich text when richNotes), and the
// buttons. The evidence badge sheet of an ancestor draws its badge.
QWidget *makeReferenceCard(const EvidenceReference &r, bool richNotes, ReferenceCardActions actions, QWidget *parent);

} // namespace bc::evidence
