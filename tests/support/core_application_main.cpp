#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

// The program always has an application object; the client needs one (its
// event loop need not run), so these tests make one the same way.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    const int result = RUN_ALL_TESTS();
    // Monitors under test may still run on detached workers; end the way
    // the program does, before the application object goes under them.
    std::fflush(stdout);
    std::_Exit(result);
}
