/*
 * Gives a card's steps keys for their pictures by hashing the trimmed step text and counting
 * repeats, so a key follows its text when steps with different texts change places.
 */
#include "card/stepPictures.h"

#include <QHash>

namespace bc::card {

quint64 cyrb53(const QString &text)
{
    quint32 h1 = 0xDEADBEEFu;
    quint32 h2 = 0x41C6CE57u;
    for (const QChar ch : text) {
        const quint32 c = ch.unicode();
        h1 = (h1 ^ c) * 0x9E3779B1u;
        h2 = (h2 ^ c) * 0x5F356495u;
    }
    h1 = (h1 ^ (h1 >> 16)) * 0x85EBCA6Bu;
    h1 ^= (h2 ^ (h2 >> 13)) * 0xC2B2AE35u;
    h2 = (h2 ^ (h2 >> 16)) * 0x85EBCA6Bu;
    h2 ^= (h1 ^ (h1 >> 13)) * 0xC2B2AE35u;
    // The low 21 bits of h2 go above the 32 bits of h1, which makes 53.
    return (quint64(h2 & 0x1FFFFFu) << 32) + quint64(h1);
}

QStringList stepPictureContexts(const std::vector<store::Rec<db::ProcedureStep>> &steps)
{
    QStringList out;
    QHash<QString, int> seen;
    for (const auto &s : steps) {
        const QString text = s->step_text.trimmed();
        const int n = seen.value(text, 0);
        // Equal texts are told apart by this count: "A", "B" and "A " get the suffixes 0, 0 and 1,
        // since the third trims to "A".
        seen[text] = n + 1;
        out << QStringLiteral("stepimg_%1_%2").arg(QString::number(cyrb53(text), 36)).arg(n);
    }
    return out;
}

bool isStepPictureContext(const QString &context)
{
    return context.startsWith(QStringLiteral("stepimg_"));
}

} // namespace bc::card
