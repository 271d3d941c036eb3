// Entry of a QtTest executable that holds several test classes (see qtestRegistry.h).
#include "support/qtestRegistry.h"

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {
std::map<std::string, bc::test::QTestFactory> &registry()
{
    // A static inside the function is built on first use, so classes can register during static
    // initialisation whichever source file is initialised first.
    static std::map<std::string, bc::test::QTestFactory> classes;
    return classes;
}
} // namespace

bool bc::test::registerQTest(const char *className, QTestFactory factory)
{
    // emplace keeps the first factory for a name; a duplicate is not stored and gives false.
    return registry().emplace(className, std::move(factory)).second;
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("BC_SOURCE_DIR")) qputenv("BC_SOURCE_DIR", BC_SOURCE_DIR_DEFAULT);
    if (qEnvironmentVariableIsEmpty("BC_TEST_OUT")) qputenv("BC_TEST_OUT", BC_TEST_OUT_DEFAULT);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);

    std::vector<std::string> names;
    std::vector<char *> rest{argv[0]};
    // For "FooTest -v2", names holds FooTest and rest holds the program name and -v2. With "-v2"
    // alone, each registered class runs in name order and gets that option.
    if (argc > 1 && argv[1][0] != '-') {
        names.push_back(argv[1]);
        for (int i = 2; i < argc; ++i) rest.push_back(argv[i]);
    } else {
        for (const auto &entry : registry()) names.push_back(entry.first);
        for (int i = 1; i < argc; ++i) rest.push_back(argv[i]);
    }
    int failed = 0;
    for (const std::string &name : names) {
        const auto it = registry().find(name);
        if (it == registry().end()) {
            std::fprintf(stderr, "No test class named %s\n", name.c_str());
            return 2;
        }
        // Built just before its run and destroyed before the next class starts, so test objects
        // don't overlap.
        std::unique_ptr<QObject> test = it->second();
        failed += QTest::qExec(test.get(), int(rest.size()), rest.data());
    }
    return failed;
}
