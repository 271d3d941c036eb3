// Saves a widget's picture as PNG under the test output folder (BC_TEST_OUT, default /tmp/bc-test-out)
// so a person can look at what a screen shows. Returns the file's path.
#pragma once

#include <QString>

class QWidget;

namespace bc::test {

QString grabToPng(QWidget *widget, const QString &name);
QString testOutDir();

} // namespace bc::test
