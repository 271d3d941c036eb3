/*
 * Keeps a table of named style values for both themes and derives from it the widget palette, the
 * application style sheet and the dark form of rich text. The table holds web notation; token()
 * converts its alpha colours once to the form Qt reads, and color() parses that result into a
 * QColor. Recolouring goes from start tags to style declarations to two maps keyed by canonical
 * colours. Tables are built on first use and then stay fixed. The one value that changes is the
 * current mode, which palette() and styleSheet() do not read: they take the mode as an argument.
 */
#include "core/theme.h"

#include <algorithm>
#include <atomic>

#include <QHash>
#include <QRegularExpression>

namespace bc::theme {

namespace {

// The colours that are the same in both themes.
QList<Token> fixedTokens()
{
    // A row is the name, the light value and the dark value. Here both values are equal; a colour
    // that has to differ between the themes belongs in the list of tokens() instead.
    return {
        // Veils over the page, and the controls drawn over pictures.
        // Colours a painter draws are written #rrggbbaa; those only style sheets use may be rgba().
        {"--scrim", "#0000006e", "#0000006e"},
        {"--scrim-strong", "#0000008c", "#0000008c"},
        {"--shadow-dialog", "#0000005a", "#0000005a"},
        {"--photo-fade", "#000000", "#000000"},
        {"--media-control-bg", "rgba(15, 23, 42, 0.55)", "rgba(15, 23, 42, 0.55)"},
        {"--media-control-hover", "rgba(15, 23, 42, 0.75)", "rgba(15, 23, 42, 0.75)"},
        {"--media-control-disabled", "rgba(15, 23, 42, 0.25)", "rgba(15, 23, 42, 0.25)"},
        {"--media-control-text-disabled", "rgba(255, 255, 255, 0.35)", "rgba(255, 255, 255, 0.35)"},
        {"--media-counter-bg", "rgba(15, 23, 42, 0.6)", "rgba(15, 23, 42, 0.6)"},
        // The sidebar, dark in both themes.
        {"--sidebar-text-strong", "#f1f5f9", "#f1f5f9"},
        {"--sidebar-text-bright", "#e2e8f0", "#e2e8f0"},
        {"--sidebar-text-soft", "#94a3b8", "#94a3b8"},
        {"--sidebar-accent", "#f08a8a", "#f08a8a"},
        {"--sidebar-accent-bg", "#a81d1d", "#a81d1d"},
        {"--sidebar-current-bg", "rgba(168,29,29,0.45)", "rgba(168,29,29,0.45)"},
        {"--sidebar-import", "#fb923c", "#fb923c"},
        {"--sidebar-import-hover", "rgba(251,146,60,0.12)", "rgba(251,146,60,0.12)"},
        {"--sidebar-hover", "rgba(255,255,255,0.06)", "rgba(255,255,255,0.06)"},
        {"--sidebar-control-hover", "rgba(255,255,255,0.12)", "rgba(255,255,255,0.12)"},
        {"--sidebar-selected", "rgba(255,255,255,0.11)", "rgba(255,255,255,0.11)"},
        {"--sidebar-box-bg", "rgba(255,255,255,0.04)", "rgba(255,255,255,0.04)"},
        {"--sidebar-input-bg", "rgba(255,255,255,0.07)", "rgba(255,255,255,0.07)"},
        {"--sidebar-input-border", "rgba(255,255,255,0.14)", "rgba(255,255,255,0.14)"},
        {"--sidebar-line", "rgba(255,255,255,0.10)", "rgba(255,255,255,0.10)"},
        {"--sidebar-line-strong", "rgba(255,255,255,0.18)", "rgba(255,255,255,0.18)"},
        {"--sidebar-divider", "rgba(255,255,255,0.08)", "rgba(255,255,255,0.08)"},
        {"--sidebar-popup-bg", "#2a1414", "#2a1414"},
        {"--sidebar-warn-text", "#fbbf24", "#fbbf24"},
        {"--sidebar-sync-glow", "rgba(245,158,11,0.45)", "rgba(245,158,11,0.45)"},
        {"--sidebar-row-selected", "#ffffff1c", "#ffffff1c"},
        {"--sidebar-row-hover", "#ffffff0c", "#ffffff0c"},
        {"--sidebar-group-hover", "#a81d1d46", "#a81d1d46"},
    };
}

} // namespace

const QList<Token> &tokens()
{
    // Names must be unique across this list and the fixed rows appended to it: token() stores rows
    // in a hash by name, so the later of two equal names would silently win. Values are web CSS as
    // written and reach Qt only through token().
    static const QList<Token> t = QList<Token>{
        {"--sidebar-bg", "#1c0a0a", "#1c0a0a"},
        {"--sidebar-w", "240px", "240px"},
        {"--accent", "#8c1515", "#a81d1d"},
        {"--accent-text", "#8c1515", "#f08a8a"},
        {"--accent-light", "#fef2f2", "#2a1414"},
        {"--accent-hover", "#6f1010", "#c22525"},
        {"--accent-border", "#8c151547", "#f08a8a52"},
        {"--text-primary", "#111827", "#e5e7eb"},
        {"--text-secondary", "#6b7280", "#9ca3af"},
        {"--text-muted", "#6e7683", "#8e97a6"},
        {"--text-sidebar", "#cbd5e1", "#cbd5e1"},
        {"--text-sidebar-muted", "#64748b", "#64748b"},
        {"--bg-page", "#f3f4f6", "#14171c"},
        {"--bg-white", "#fff", "#1c2027"},
        {"--bg-hover", "#f9fafb", "#262b33"},
        {"--border", "#e5e7eb", "#2e333c"},
        {"--border-light", "#f3f4f6", "#262b33"},
        {"--warn-bg", "#fffbeb", "#2b2414"},
        {"--warn-bg-strong", "#fef3c7", "#3d3016"},
        {"--warn-border", "#fde68a", "#6b5518"},
        {"--warn-text", "#b45309", "#fbbf24"},
        {"--warn-text-strong", "#78350f", "#fde68a"},
        {"--danger-bg", "#fef2f2", "#2a1414"},
        {"--danger-bg-strong", "#fee2e2", "#3a1a1a"},
        {"--danger-border", "#fecaca", "#f08a8a52"},
        {"--danger-border-strong", "#fca5a5", "#f8717180"},
        {"--danger-text", "#dc2626", "#f87171"},
        {"--danger-text-strong", "#7f1d1d", "#fecaca"},
        {"--success-bg", "#f0fdf4", "#11261a"},
        {"--success-bg-strong", "#dcfce7", "#1a3a26"},
        {"--success-border", "#bbf7d0", "#22543a"},
        {"--success-border-strong", "#86efac", "#2f6b47"},
        {"--success-text", "#15803d", "#4ade80"},
        {"--success-text-strong", "#166534", "#bbf7d0"},
        {"--success-strong", "#16a34a", "#4ade80"},
        {"--neutral-chip-bg", "#f1f5f9", "#262b33"},
        // Badges of the evidence and video lists: blue for information, purple for original techniques.
        {"--info-bg", "#eff6ff", "#14213a"},
        {"--info-border", "#bfdbfe", "#1e3a6b"},
        {"--info-text", "#1d4ed8", "#93c5fd"},
        {"--purple-bg", "#f5f3ff", "#221a3a"},
        {"--purple-border", "#ddd6fe", "#3f2f6b"},
        {"--purple-text", "#6d28d9", "#c4b5fd"},
        {"--icon-off", "#d1d5db", "#4b5563"},
        {"--shadow-sm", "0 1px 3px #00000012, 0 1px 2px #0000000a", "0 1px 3px #00000059, 0 1px 2px #00000040"},
        {"--shadow-md", "0 4px 12px #00000014", "0 4px 16px #0006"},
        {"--radius", "10px", "10px"},
        {"--radius-sm", "6px", "6px"},
        {"--text-2xs", "10px", "10px"},
        {"--text-xs", "11px", "11px"},
        {"--text-sm", "12px", "12px"},
        {"--text-base", "13px", "13px"},
        {"--text-md", "14px", "14px"},
        {"--text-lg", "16px", "16px"},
        {"--text-xl", "20px", "20px"},
        {"--text-2xl", "24px", "24px"},
        {"--focus-ring", "0 0 0 3px #8c15152e", "0 0 0 3px #d93c3c47"},
        // Text on a strong fill (primary buttons, toasts, badges).
        {"--text-inverse", "#ffffff", "#ffffff"},
        {"--danger-fill", "#dc2626", "#b91c1c"},
        // The amber mark of a highlighted step.
        {"--highlight-mark", "#f59e0b", "#fbbf24"},
        {"--toast-bg", "#1f2937", "#374151"},
        {"--toast-warn-bg", "#9a3412", "#9a3412"},
    } + fixedTokens();
    return t;
}

QString qtCssColours(const QString &css)
{
    // Web style sheets write a colour's alpha last (#rgba, #rrggbbaa); Qt's style sheets and rich
    // text read eight digits as #aarrggbb and refuse four, so those forms become rgba().
    static const QRegularExpression hexAlpha(QStringLiteral("#([0-9a-fA-F]{8}|[0-9a-fA-F]{4})\\b"));
    // A cheap way out for sizes, names and rgba() forms, which hold no hex colour.
    if (!css.contains(QLatin1Char('#')))
        return css;
    QString out;
    qsizetype last = 0;
    // The word boundary ending the pattern keeps six-digit colours out: in "#fffbeb" the first
    // four digits fit, but another digit follows and the match fails. "#8c151547" becomes
    // "rgba(140, 21, 21, 71)", and the shadow "0 4px 16px #0006" becomes "0 4px 16px rgba(0, 0, 0,
    // 102)".
    auto it = hexAlpha.globalMatch(css);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(css).mid(last, m.capturedStart() - last);
        last = m.capturedEnd();
        const QColor c = parseCssColor(m.captured(0));
        // The alpha is written as a whole number from 0 to 255, which parseCssColor reads back as
        // the same number because it has no point.
        out += QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
    }
    out += QStringView(css).mid(last);
    return out;
}

// Returns the value ready for a Qt style sheet. An unknown name gives an empty string and no
// error, so a misspelt token shows up only as a missing value in the text it was put into.
QString token(const QString &name, Mode mode)
{
    // Converted once: style sheets ask for tokens by the hundred while a window is built.
    static const QHash<QString, std::pair<QString, QString>> values = [] {
        // Runs once, inside the initialisation of a static. Nothing called from here may call
        // token() itself, since that would enter the same initialisation again; tokens() and
        // qtCssColours() do not.
        QHash<QString, std::pair<QString, QString>> v;
        for (const Token &t : tokens())
            v.insert(QString::fromLatin1(t.name), {qtCssColours(QString::fromLatin1(t.light)),
                                                   qtCssColours(QString::fromLatin1(t.dark))});
        return v;
    }();
    const auto it = values.constFind(name);
    if (it == values.constEnd())
        return {};
    return mode == Mode::Light ? it->first : it->second;
}

// Reads the colour forms the table and rich text use, and gives an invalid QColor for a text that
// is no colour, such as "10px". It must accept whatever qtCssColours writes, because color() feeds
// it converted tokens.
QColor parseCssColor(const QString &css)
{
    QString c = css.trimmed().toLower();
    static const QRegularExpression rgbaForm(
        QStringLiteral("^rgba?\\(\\s*(\\d+)\\s*,\\s*(\\d+)\\s*,\\s*(\\d+)\\s*(?:,\\s*([0-9.]+)(%?)\\s*)?\\)$"));
    if (const auto m = c.startsWith(QLatin1String("rgb")) ? rgbaForm.match(c) : QRegularExpressionMatch(); m.hasMatch()) {
        // Alpha as Qt's style sheets take it: 0..255, a fraction of 1 written with a point, or a percentage.
        int alpha = 255;
        // The way the number is written decides its scale: "0.45" gives 115, "40%" gives 102 and
        // "71" stays 71. So "1.0" is opaque, while "1" is 1 of 255 and all but invisible.
        if (m.hasCaptured(4) && !m.captured(4).isEmpty()) {
            const double a = m.captured(4).toDouble();
            if (!m.captured(5).isEmpty())
                alpha = qRound(a * 2.55);
            else if (m.captured(4).contains(QLatin1Char('.')))
                alpha = qRound(a * 255);
            else
                alpha = qRound(a);
        }
        // Channels above 255 are cut to 255, as QColor is invalid outside that range; the pattern
        // admits no minus sign, so only the alpha goes through a two-sided clamp.
        return QColor(std::min(m.captured(1).toInt(), 255), std::min(m.captured(2).toInt(), 255),
                      std::min(m.captured(3).toInt(), 255), std::clamp(alpha, 0, 255));
    }
    // Colour names, "transparent" among them, are left to QColor, which is invalid for a name it
    // does not know.
    if (!c.startsWith(QLatin1Char('#')))
        return QColor(c);
    c = c.mid(1);
    // The short forms double each digit: "f00" becomes "ff0000", and "0006" becomes "00000066",
    // alpha included.
    if (c.size() == 3 || c.size() == 4) {
        QString expanded;
        for (QChar ch : c)
            expanded += QString(2, ch);
        c = expanded;
    }
    bool ok = false;
    // fromRgb ignores the top byte and makes the colour opaque, which suits a form that carries no
    // alpha.
    if (c.size() == 6)
        return QColor::fromRgb(c.toUInt(&ok, 16));
    if (c.size() == 8) {
        // The web order puts alpha in the lowest byte: for "8c151547" the shifts give red 140,
        // green 21, blue 21 and alpha 71. QColor's own reading of eight digits would take 8c as
        // the alpha.
        const uint v = c.toUInt(&ok, 16);
        return QColor((v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    }
    return {};
}

// Fit for tokens that hold a single colour; a size or a whole shadow gives an invalid QColor.
QColor color(const QString &name, Mode mode) { return parseCssColor(token(name, mode)); }

namespace {
// Atomic, so the mode can be read and set from different threads. Setting it notifies nobody: a
// palette or style sheet already handed out keeps its old colours until it is built again for the
// new mode.
std::atomic<Mode> g_currentMode{Mode::Light};
} // namespace

Mode currentMode() { return g_currentMode.load(); }
void setCurrentMode(Mode mode) { g_currentMode.store(mode); }

QPalette palette(Mode mode)
{
    QPalette p;
    // A misspelt name would pass an invalid colour to the palette without any message.
    auto c = [mode](const char *n) { return color(QString::fromLatin1(n), mode); };
    p.setColor(QPalette::Window, c("--bg-page"));
    p.setColor(QPalette::WindowText, c("--text-primary"));
    p.setColor(QPalette::Base, c("--bg-white"));
    p.setColor(QPalette::AlternateBase, c("--bg-hover"));
    p.setColor(QPalette::Text, c("--text-primary"));
    p.setColor(QPalette::PlaceholderText, c("--text-muted"));
    p.setColor(QPalette::Button, c("--bg-white"));
    p.setColor(QPalette::ButtonText, c("--text-primary"));
    p.setColor(QPalette::Highlight, c("--accent"));
    // White in both modes, because the accent behind it is a strong fill in both.
    p.setColor(QPalette::HighlightedText, QColor(Qt::white));
    p.setColor(QPalette::Link, c("--accent-text"));
    p.setColor(QPalette::ToolTipBase, c("--bg-white"));
    p.setColor(QPalette::ToolTipText, c("--text-primary"));
    p.setColor(QPalette::Mid, c("--border"));
    // Setting a role without a group writes all groups, so these disabled entries must stay below
    // the general ones or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, c("--text-muted"));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, c("--text-muted"));
    p.setColor(QPalette::Disabled, QPalette::WindowText, c("--text-muted"));
    return p;
}

QString styleSheet(Mode mode)
{
    auto t = [mode](const char *n) { return token(QString::fromLatin1(n), mode); };
    // Placeholders repeat where rules share a value: %5, the border colour, also paints the scroll
    // bar handles. A focused combo box trades 1px of padding for 1px of border, 1 + 4 against 2 +
    // 3 at the top, so its content does not shift when it gains focus.
    QString css = QStringLiteral(
        "QWidget { font-family: Inter, 'Noto Sans', sans-serif; font-size: %1; color: %2; }\n"
        "QMainWindow, QDialog { background: %3; }\n"
        "QFrame[card=\"true\"] { background: %4; border: 1px solid %5; border-radius: %6; }\n"
        "QPushButton { border-radius: %7; padding: 7px 14px; font-size: %8; border: 1px solid %5; background: %4; }\n"
        "QPushButton:hover { background: %9; }\n"
        "QPushButton[primary=\"true\"] { background: %10; color: white; border-color: %10; }\n"
        "QPushButton[primary=\"true\"]:hover { background: %11; border-color: %11; }\n"
        "QLineEdit:focus, QTextEdit:focus { outline: 2px solid %12; }\n"
        // A button's focus ring is drawn outside it (widgets::focusRingRect), not inside its padding.
        "QPushButton:focus, QToolButton:focus { outline: none; }\n"
        "QLineEdit, QTextEdit, QPlainTextEdit, QComboBox { background: %4; border: 1px solid %5; border-radius: %7; padding: 4px 6px; }\n"
        "QComboBox:focus { border: 2px solid %10; padding: 3px 5px; }\n"
        "QScrollBar:vertical { width: 5px; background: transparent; }\n"
        "QScrollBar::handle:vertical { background: %5; border-radius: 2px; }\n"
        "QScrollBar:horizontal { height: 5px; background: transparent; }\n"
        "QScrollBar::handle:horizontal { background: %5; border-radius: 2px; }\n"
        "QWidget#sidebar { background: %13; color: %14; }\n");
    // The multi-argument arg() takes at most nine strings here, so the first call fills %1 to %9
    // and the second the lowest numbers left, %10 to %14. A further value goes at the end as %15;
    // one inserted earlier would shift those after it.
    return css.arg(t("--text-md"), t("--text-primary"), t("--bg-page"), t("--bg-white"), t("--border"), t("--radius"),
                   t("--radius-sm"), t("--text-base"), t("--bg-hover"))
        .arg(t("--accent"), t("--accent-hover"), t("--accent-text"), t("--sidebar-bg"), t("--text-sidebar"));
}

namespace {

// Colours in a canonical form: lower case; rgb(r,g,b) → #rrggbb; #rgb → #rrggbb.
QString canonicalColour(QString v)
{
    // Both map keys and looked-up values pass through here, so different spellings of a colour
    // meet in one key. Names, rgba() and longer hex forms come back only trimmed and lower-cased,
    // and match when a map lists them in that spelling.
    v = v.trimmed().toLower();
    static const QRegularExpression rgb(QStringLiteral("^rgb\\(\\s*(\\d{1,3})\\s*,\\s*(\\d{1,3})\\s*,\\s*(\\d{1,3})\\s*\\)$"));
    const auto m = rgb.match(v);
    // Each channel is padded to two hex digits: "rgb(220, 38, 38)" gives "#dc2626", and a 5 gives
    // "05". A channel above 255 takes three digits and so matches no key.
    if (m.hasMatch())
        return QStringLiteral("#%1%2%3")
            .arg(m.captured(1).toInt(), 2, 16, QLatin1Char('0'))
            .arg(m.captured(2).toInt(), 2, 16, QLatin1Char('0'))
            .arg(m.captured(3).toInt(), 2, 16, QLatin1Char('0'));
    if (v.size() == 4 && v.startsWith(QLatin1Char('#'))) {
        QString e = QStringLiteral("#");
        // Doubles each digit after the "#": "#f00" becomes "#ff0000".
        for (int i = 1; i < 4; ++i)
            e += QString(2, v[i]);
        return e;
    }
    return v;
}

// Dark-page replacements for text colours, grouped by hue, so red ink stays red but grows lighter.
// Look up with a canonicalColour() key only; a raw value such as "#000" or "Red" would miss.
const QHash<QString, QString> &textMap()
{
    static const QHash<QString, QString> map = [] {
        QHash<QString, QString> m;
        // Keys are made canonical as they go in, so "#000" and "#000000" in one row end as a
        // single entry. A colour listed in two rows would take the later row's value.
        auto rows = [&m](std::initializer_list<const char *> from, const QString &to) {
            for (const char *f : from)
                m.insert(canonicalColour(QString::fromLatin1(f)), qtCssColours(to));
        };
        // The two neutral groups follow the theme table, so changing the dark text tokens changes
        // recoloured text too. The hues below are literals and have to be changed here.
        const QString primary = token(QStringLiteral("--text-primary"), Mode::Dark);
        const QString secondary = token(QStringLiteral("--text-secondary"), Mode::Dark);
        rows({"#000", "#000000", "black", "windowtext", "#0f172a", "#111827", "#1e293b", "#1f2937", "#212121",
              "#222222", "#333333", "#334155", "#374151"},
             primary);
        rows({"#475569", "#4b5563", "#595959", "#64748b", "#666666", "#6b7280"}, secondary);
        rows({"#b91c1c", "#c00000", "#dc2626", "#ff0000", "red"}, QStringLiteral("#f87171"));
        rows({"#0000ff", "#0563c1", "#1d4ed8", "#2563eb", "blue"}, QStringLiteral("#60a5fa"));
        rows({"#008000", "#00b050", "#059669", "#15803d", "#16a34a", "green"}, QStringLiteral("#4ade80"));
        rows({"#7030a0", "#7c3aed"}, QStringLiteral("#a78bfa"));
        rows({"#b45309", "#d97706"}, QStringLiteral("#fbbf24"));
        rows({"#be185d"}, QStringLiteral("#f472b6"));
        rows({"#0891b2"}, QStringLiteral("#22d3ee"));
        rows({"#78350f"}, QStringLiteral("#e0a96d"));
        return m;
    }();
    return map;
}

// Replacements for highlight colours. They are translucent so that the dark page shows through and
// light text stays readable: "#facc1552" is stored as "rgba(250, 204, 21, 82)", about a third
// opaque.
const QHash<QString, QString> &backgroundMap()
{
    static const QHash<QString, QString> map = [] {
        QHash<QString, QString> m;
        auto rows = [&m](std::initializer_list<const char *> from, const QString &to) {
            for (const char *f : from)
                m.insert(canonicalColour(QString::fromLatin1(f)), qtCssColours(to));
        };
        rows({"#fef08a", "#ffff00", "yellow"}, QStringLiteral("#facc1552"));
        rows({"#00ff00", "#bbf7d0"}, QStringLiteral("#4ade8047"));
        rows({"#00ffff", "#bae6fd"}, QStringLiteral("#38bdf847"));
        rows({"#fed7aa"}, QStringLiteral("#fb923c4d"));
        rows({"#fecdd3", "#ff00ff"}, QStringLiteral("#f472b647"));
        rows({"#e9d5ff"}, QStringLiteral("#c084fc47"));
        // A white background would be a bright block on a dark page, so it is cleared. The word
        // holds no "#" and passes qtCssColours unchanged.
        rows({"#fff", "#ffffff", "white"}, QStringLiteral("transparent"));
        return m;
    }();
    return map;
}

// Rewrites the text of one style attribute. "color: #111827; font-weight: bold" becomes "color:
// #e5e7eb; font-weight: bold": the first declaration is replaced, the second keeps its own
// spelling and blank.
QString recolourStyle(const QString &style, bool isMark)
{
    // Declarations are rewritten one by one; anything we do not recognise is kept as written.
    QStringList decls = style.split(QLatin1Char(';'));
    bool hasBackground = false;
    for (QString &d : decls) {
        // Splits at the first colon only, so a value may hold more of them. A piece without one,
        // such as the empty piece after a closing semicolon, stays as it is.
        const int colon = d.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString prop = d.left(colon).trimmed().toLower();
        const QString value = canonicalColour(d.mid(colon + 1));
        if (prop == QLatin1String("color")) {
            // Marked text takes the colour of the text around it, whatever colour it was given,
            // since its background becomes a translucent tint over the dark page.
            if (isMark)
                d = QStringLiteral("color: inherit");
            else if (auto it = textMap().constFind(value); it != textMap().constEnd())
                d = QStringLiteral("color: ") + *it;
        } else if (prop == QLatin1String("background") || prop == QLatin1String("background-color")) {
            // Set even when the colour is not in the map: a mark with an unknown background keeps
            // that background and gets no default one below.
            hasBackground = true;
            if (auto it = backgroundMap().constFind(value); it != backgroundMap().constEnd())
                d = prop + QStringLiteral(": ") + *it;
        }
    }
    QString out = decls.join(QLatin1Char(';'));
    // A mark that names no background still needs a visible one, and receives the same tint as
    // mapped yellow. For a mark, "color: red" ends as "color: inherit; background-color: rgba(250,
    // 204, 21, 82)".
    if (isMark && !hasBackground)
        out = (out.trimmed().isEmpty() ? QString() : out + QStringLiteral("; ")) +
              QStringLiteral("background-color: ") + qtCssColours(QStringLiteral("#facc1552"));
    return out;
}

} // namespace

// Returns a copy with dark-theme colours and leaves the argument alone. Text, end tags and colours
// missing from the maps come through as written, so a colour unlisted in textMap() may stay dark
// on dark.
QString recolourRichTextForDark(const QString &html)
{
    // One pass over start tags; only style attributes and <font color> are touched.
    static const QRegularExpression tagRe(QStringLiteral("<([A-Za-z][A-Za-z0-9]*)(\\s[^<>]*)?>"));
    static const QRegularExpression styleRe(QStringLiteral("\\bstyle\\s*=\\s*(\"([^\"]*)\"|'([^']*)')"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression fontColorRe(QStringLiteral("\\bcolor\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"),
                                                QRegularExpression::CaseInsensitiveOption);
    QString out;
    out.reserve(html.size() + 64);
    qsizetype last = 0;
    auto it = tagRe.globalMatch(html);
    while (it.hasNext()) {
        const auto m = it.next();
        // Copies what lies between the previous tag and this one; together with the tail after the
        // loop, no text is lost.
        out += QStringView(html).mid(last, m.capturedStart() - last);
        last = m.capturedEnd();
        const QString name = m.captured(1).toLower();
        QString attrs = m.captured(2);
        const bool isMark = name == QLatin1String("mark");
        // Finds the first style attribute only. Its value lands in group 2 when double-quoted and
        // in group 3 when single-quoted.
        const auto sm = styleRe.match(attrs);
        if (sm.hasMatch()) {
            // isNull tells a group that took no part from one that matched an empty value, so
            // style="" still counts as double-quoted.
            const QString style = sm.captured(2).isNull() ? sm.captured(3) : sm.captured(2);
            // The attribute is always written back in double quotes, so double quotes inside the
            // value must turn single: style='font-family: "Arial"' becomes style="font-family:
            // 'Arial'". Left alone, the inner quote would end the attribute early.
            attrs.replace(sm.capturedStart(), sm.capturedLength(),
                          QStringLiteral("style=\"") + recolourStyle(style, isMark).replace(QLatin1Char('"'), QLatin1Char('\'')) + QLatin1Char('"'));
        } else if (isMark) {
            attrs += QStringLiteral(" style=\"background-color: ") + qtCssColours(QStringLiteral("#facc1552")) + QLatin1Char('"');
        }
        if (name == QLatin1String("font")) {
            // Searches the attributes after the style was rewritten, so the positions fit the text
            // being replaced. The pattern asks for "=", which passes over a "color:" inside the
            // style.
            const auto fm = fontColorRe.match(attrs);
            if (fm.hasMatch()) {
                QString v = fm.captured(2);
                // The value may be double-quoted, single-quoted or bare, one group for each; the
                // first group that took part supplies it.
                if (v.isNull())
                    v = fm.captured(3);
                if (v.isNull())
                    v = fm.captured(4);
                // Looked up in canonical form, so color=RED and color="#F00" both become the light
                // red. An unmapped colour leaves the attribute untouched, quotes included.
                if (auto ct = textMap().constFind(canonicalColour(v)); ct != textMap().constEnd())
                    attrs.replace(fm.capturedStart(), fm.capturedLength(), QStringLiteral("color=\"") + *ct + QLatin1Char('"'));
            }
        }
        // The tag name keeps its original case; the lower-cased copy serves the comparisons only.
        // The attributes still begin with the white space they were captured with, so none is
        // added here.
        out += QLatin1Char('<') + m.captured(1) + attrs + QLatin1Char('>');
    }
    // The tail after the last start tag, or the whole text when there was none.
    out += QStringView(html).mid(last);
    return out;
}

} // namespace bc::theme
