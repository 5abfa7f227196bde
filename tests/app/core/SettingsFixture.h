/*
 * Saves real settings under a fixed key into a test's folder, for tests that load them back.
 */
#pragma once
#include <QString>

#include "Installation.h"
#include "TestSupport.h"

// An installation folder holding settings alone.
inline Installation SettingsIn(const testing_support::TempDir& dir) {
    Installation inst;
    inst.folder = QString::fromStdString(dir.path());
    inst.defaultBaseKey = "SomeInstallationKeySomeInstallationKey1";
    // ASSERT_TRUE cannot stand here: it returns no value.
    EXPECT_TRUE(inst.SaveSettings());
    return inst;
}
