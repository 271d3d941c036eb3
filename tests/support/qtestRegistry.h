// QtTest classes of one folder share an executable: each file registers its class with
// BC_QTEST_MAIN(Class), and the shared main (qtestMain.cpp) runs the class named by the first
// argument, passing the rest to QTest. With no class named it runs them all.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

namespace bc::test {

using QTestFactory = std::function<std::unique_ptr<QObject>()>;
bool registerQTest(const char *className, QTestFactory factory);

} // namespace bc::test

#define BC_QTEST_MAIN(Class)                                                                                            \
    namespace {                                                                                                         \
    const bool bcQTestRegistered##Class = bc::test::registerQTest(#Class, [] { return std::make_unique<Class>(); }); \
    }
