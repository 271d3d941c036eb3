// Design tokens of the interface (light and dark), the palette and style sheet made from them, and
// the display-only recolouring of stored rich text for the dark theme (never saved back).
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

namespace bc::theme {

enum class Mode { Light, Dark };

struct Token {
    const char *name; // "--accent"
    const char *light;
    const char *dark;
};

// Every design token in declaration order.
const QList<Token> &tokens();
// A token's value in a mode ("#8c1515"); empty for an unknown name.
QString token(const QString &name, Mode mode);
// A colour token as QColor (CSS #rrggbbaa and #rgb forms understood).
QColor color(const QString &name, Mode mode);
QColor parseCssColor(const QString &css);
// The text with its web alpha colours (#rgba, #rrggbbaa) written as rgba(), the form Qt's style
// sheets and rich text read as meant. Tokens come out of token() already in that form.
QString qtCssColours(const QString &css);

QPalette palette(Mode mode);
QString styleSheet(Mode mode);

// The theme the interface shows now (light until set). Widgets drawn afterwards use it, and a change
// of zoom keeps it.
Mode currentMode();
void setCurrentMode(Mode mode);

// Rewrites inline colours written for a light page so they read on the dark page. Display only.
QString recolourRichTextForDark(const QString &html);

} // namespace bc::theme
