#pragma once
// An installation in a temporary folder, for the tests of the programs that
// share one (the window, xiuling-cli): settings with a key of the test's, and
// User.db as the test writes it.

#include <gtest/gtest.h>

#include <QString>

#include <vector>

#include "Accounts.h"
#include "Installation.h"
#include "TestSupport.h"

inline constexpr char kTestDefaultKey[] = "DefaultKeyDefaultKeyDefaultKeyDefault12";
// The base key of the test installation's accounts: never its DefaultBaseKey.
inline constexpr char kTestBaseKey[] = "BaseKeyOfTheTestInstallation0123456789";
using testing_support::TestAccount;

class InstallationFixture : public ::testing::Test {
protected:
    void SetUp() override {
        installation.folder = QString::fromStdString(dir.path());
        installation.defaultBaseKey = kTestDefaultKey;
        ASSERT_TRUE(installation.SaveSettings());
    }

    // Writes User.db as an installation would hold it.
    void WriteUsers(const std::vector<TestAccount>& accounts, const char* baseKey = kTestBaseKey) {
        ASSERT_TRUE(testing_support::WriteAccounts(dir / "User.db", kTestDefaultKey, accounts, baseKey));
    }

    testing_support::TempDir dir;
    Installation installation;
};
