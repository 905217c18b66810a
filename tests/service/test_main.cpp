#include <gtest/gtest.h>

#include <QCoreApplication>

// The program always has an application object; the client needs one (its
// event loop need not run), so these tests make one the same way.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
