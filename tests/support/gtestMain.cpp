// GoogleTest entry: a QApplication on the offscreen platform, so logic tests may use timers, the
// network and widgets.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("BC_SOURCE_DIR"))
        qputenv("BC_SOURCE_DIR", BC_SOURCE_DIR_DEFAULT);
    if (qEnvironmentVariableIsEmpty("BC_TEST_OUT"))
        qputenv("BC_TEST_OUT", BC_TEST_OUT_DEFAULT);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
