#include "widgets/themedStyle.h"

#include "core/theme.h"

#include <QRegularExpression>
#include <QVariant>

namespace bc::widgets {

QString themeToken(const char *name) { return theme::token(QString::fromLatin1(name), theme::currentMode()); }

namespace {
const char *kThemedStyle = "bcThemedStyle";

QString resolveTokens(const QString &styleTemplate)
{
    static const QRegularExpression place(QStringLiteral("\\{(--[a-z0-9-]+)\\}"));
    QString out;
    qsizetype last = 0;
    auto it = place.globalMatch(styleTemplate);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(styleTemplate).mid(last, m.capturedStart() - last);
        out += theme::token(m.captured(1), theme::currentMode());
        last = m.capturedEnd();
    }
    out += QStringView(styleTemplate).mid(last);
    return out;
}
} // namespace

void setThemedStyle(QWidget *widget, const QString &styleTemplate)
{
    widget->setProperty(kThemedStyle, styleTemplate);
    widget->setStyleSheet(resolveTokens(styleTemplate));
}

void restyleThemed(QWidget *root)
{
    QList<QWidget *> all = root->findChildren<QWidget *>();
    all.prepend(root);
    for (QWidget *w : all) {
        const QVariant t = w->property(kThemedStyle);
        if (t.isValid())
            w->setStyleSheet(resolveTokens(t.toString()));
    }
}

} // namespace bc::widgets
