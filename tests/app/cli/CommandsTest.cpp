// The table of commands as the command line reads it: each row's word, example,
// usage lines and description are the ones the program takes and shows.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "CliFixture.h"
#include "Commands.h"

using namespace testing_support;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each command's example, as the usage text shows it, is a command line the parser takes, for that command.
TEST(CommandTableTest, EveryExampleParsesAsItsCommand) {
    for (const CommandRow& row : kCommands) {
        SCOPED_TRACE(row.word);
        std::vector<std::string> words{"xiuling-cli"};
        std::istringstream example(row.example);
        for (std::string word; example >> word;) words.push_back(word);
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        Arguments args;
        EXPECT_EQ(ParseArguments(static_cast<int>(words.size()), argv.data(), args), std::nullopt);
        EXPECT_EQ(args.command, row.id);
    }
}

// Every command is described on the usage text once, and a slip of its word
// names it with usage lines of the text that name it, and no others.
TEST_F(CliTest, EveryCommandIsOnTheUsageTextAndFoundFromASlip) {
    const CommandResult help = Run({"--help"});
    ASSERT_EQ(help.status, 0);
    const std::vector<std::string> shown = Lines(help.out);
    for (const CommandRow& row : kCommands) {
        SCOPED_TRACE(row.word);
        int described = 0;
        for (const std::string& line : shown) described += line.rfind("  " + std::string(row.word) + " ", 0) == 0;
        EXPECT_EQ(described, 1);
        const std::string slip = std::string(row.word).substr(0, std::string(row.word).size() - 1);
        const CommandResult o = Run({slip, "a"});
        EXPECT_EQ(o.status, 2);
        const std::string told = "xiuling-cli: 未知的命令：" + slip + "。是不是要用 " + row.word + "？\n";
        ASSERT_EQ(o.err.rfind(told, 0), 0u) << o.err;
        const std::vector<std::string> usage = Lines(o.err.substr(told.size()));
        ASSERT_FALSE(usage.empty());
        for (std::size_t i = 0; i < usage.size(); ++i) {
            const std::string line = usage[i].substr(usage[i].find("xiuling-cli"));
            EXPECT_EQ(usage[i].rfind(i == 0 ? "用法：" : "      ", 0), 0u) << usage[i];
            EXPECT_NE(help.out.find(line + "\n"), std::string::npos) << line;
            const std::size_t named = line.find(row.word);
            ASSERT_NE(named, std::string::npos) << line;
            EXPECT_TRUE(line[named - 1] == ' ' || line[named - 1] == '|') << line;
        }
    }
}

}  // namespace
