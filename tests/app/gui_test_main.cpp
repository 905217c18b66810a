#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// Widget tests need one QApplication for the whole run, and no display:
// they render offscreen unless told otherwise.
int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The windows' monitors are still running on detached workers; end the
    // way the program does, before anything is torn down under them.
    std::fflush(stdout);
    std::_Exit(result);
}
