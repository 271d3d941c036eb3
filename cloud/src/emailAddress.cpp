/*
 * Brings an e-mail address into one normalised text and says why it is refused if it does not
 * qualify. normaliseEmail trims, scans for control characters, then lower-cases and composes, so
 * the shape tests see the final text. The loose test runs for both modes, and strict mode adds the
 * length, local-part and domain rules. The helpers keep no state.
 */
#include "emailAddress.h"

#include <QStringList>

namespace bc::cloud {

namespace {

// Counted in UTF-16 units, as QString::size() does, and applied in strict mode only; the loose
// test allows 320.
constexpr int kMaxAddress = 254;
constexpr int kMaxLocal = 64;
constexpr int kMaxLabel = 63;

// Characters that never belong in an address: C0/C1 controls, and the invisible format and
// separator characters that make two addresses look alike.
bool isControlLike(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

bool localPartOk(const QString &local)
{
    if (local.isEmpty() || local.size() > kMaxLocal) return false;
    if (local.startsWith(QLatin1Char('.')) || local.endsWith(QLatin1Char('.')) || local.contains(QLatin1String(".."))) return false;
    // The @ is not listed because normaliseEmail has already made sure there is exactly one.
    static const QString forbidden = QStringLiteral("\"(),:;<>[\\]");
    for (QChar c : local)
        if (c.isSpace() || forbidden.contains(c)) return false;
    return true;
}

bool labelOk(const QString &label)
{
    if (label.isEmpty() || label.size() > kMaxLabel) return false;
    if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) return false;
    // Letters outside ASCII pass as well, so a label like "münchen" is accepted without being
    // converted.
    for (QChar c : label)
        if (!c.isLetterOrNumber() && c != QLatin1Char('-')) return false;
    return true;
}

bool domainOk(const QString &domain)
{
    // A trailing dot leaves an empty last label, and a single label (a@b) is no mail domain.
    const QStringList labels = domain.split(QLatin1Char('.'));
    if (labels.size() < 2) return false;
    for (const QString &label : labels)
        if (!labelOk(label)) return false;
    bool digitsOnly = true;
    for (QChar c : labels.last()) digitsOnly = digitsOnly && c.isDigit();
    return !digitsOnly;
}

bool loosePlausible(const QString &e)
{
    const int at = int(e.indexOf(QLatin1Char('@')));
    // Needs text on both sides of the first @: "@b" gives at 0 and "a@" gives 1 < 1, so both fail.
    return at > 0 && at < e.size() - 1 && !e.contains(QLatin1Char(' ')) && e.size() <= 320;
}

} // namespace

EmailAddress normaliseEmail(const QString &raw, bool strictFormat)
{
    EmailAddress out;
    const QString trimmed = raw.trimmed();
    // Trimming has already dropped a line break at either end; one inside is refused here, before
    // text is set.
    for (QChar c : trimmed) {
        if (isControlLike(c)) {
            out.problem = EmailAddress::Problem::ControlCharacter;
            return out;
        }
    }
    out.text = trimmed.toLower().normalized(QString::NormalizationForm_C);
    bool shapeOk = loosePlausible(out.text);
    if (shapeOk && strictFormat) {
        const int at = int(out.text.indexOf(QLatin1Char('@')));
        shapeOk = out.text.size() <= kMaxAddress && out.text.count(QLatin1Char('@')) == 1 && localPartOk(out.text.left(at)) &&
                  domainOk(out.text.mid(at + 1));
    }
    if (!shapeOk) out.problem = EmailAddress::Problem::Format;
    return out;
}

} // namespace bc::cloud
