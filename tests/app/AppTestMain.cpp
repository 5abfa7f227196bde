#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "TEncode.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    TEncode::DefaultTuning().kdfLogN = 4;  // cheap key derivation keeps the suite fast
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
