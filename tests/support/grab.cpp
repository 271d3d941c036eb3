/*
 * Renders a widget into a PNG in the output folder, created first if needed; a second grab under
 * the same name replaces the earlier picture.
 */
#include "support/grab.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace bc::test {

QString testOutDir()
{
    QString dir = qEnvironmentVariable("BC_TEST_OUT");
    if (dir.isEmpty())
        dir = QStringLiteral("/tmp/bc-test-out");
    QDir().mkpath(dir);
    return dir;
}

QString grabToPng(QWidget *widget, const QString &name)
{
    const QString path = testOutDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    widget->grab().save(path, "PNG");
    return path;
}

} // namespace bc::test
