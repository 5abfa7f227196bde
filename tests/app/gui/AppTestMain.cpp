#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "DesktopNotices.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    TDesktopNotices::UseBusForTesting(QString());  // no test's window ends up on the desktop of whoever runs them
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
