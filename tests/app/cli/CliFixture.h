#pragma once
// The command line as a program, copied into an installation of the test's
// (InstallationFixture.h), with accounts at three levels and a file to seal.

#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "InstallationFixture.h"
#include "TestSupport.h"

class CliTest : public InstallationFixture {
protected:
    void SetUp() override {
        InstallationFixture::SetUp();
        if (HasFatalFailure()) return;
        WriteUsers({{"Admin", "123", 3}, {"one", "p1", 1}, {"two", "p2", 2}});
        ASSERT_TRUE(QFile::copy(XIULING_CLI_PATH, QString::fromStdString(dir / "xiuling-cli")));
        testing_support::WriteFile(dir / "plain", "命令行的内容\n" + testing_support::RandomBytes(5000));
    }

    std::vector<std::string> Argv(std::vector<std::string> args) {
        args.insert(args.begin(), dir / "xiuling-cli");
        return args;
    }
    testing_support::CommandResult Run(const std::vector<std::string>& args, const std::string& input = "",
                                       const std::function<void()>& inChild = {}) {
        return testing_support::RunCommand(Argv(args), input, inChild);
    }
    // A command as a user: nobody for an empty name, else logged in with the password on standard input.
    testing_support::CommandResult As(const char* user, const char* password, const std::string& command,
                                      const std::string& from, const std::string& to) {
        std::vector<std::string> args;
        if (*user) args = {"--user", user};
        args.insert(args.end(), {command, from, to});
        return Run(args, std::string(password) + "\n");
    }
};
