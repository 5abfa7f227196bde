#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstring>

#include "Errors.h"

namespace {

// A name that could steer the terminal, or is no UTF-8, is shown the way
// coreutils quotes it for the shell; every other name as it is.
TEST(MessagesTest, NamesThatCouldSteerTheTerminalAreQuoted) {
    const struct {
        QByteArray name;
        const char* shown;
    } cases[] = {
        {"plain 名字.txt", "plain 名字.txt"},
        {"it's", "it's"},
        {"a\nb", "'a'$'\\n''b'"},
        {"\x1b[31mred\x1b[0m", "$'\\033''[31mred'$'\\033''[0m'"},
        {"x\xfe", "'x'$'\\376'"},
        {"名\a", "'名'$'\\a'"},
        {"it's\t", "'it'\\''s'$'\\t'"},
        {"\xc2\x9b"
         "2J",
         "$'\\302\\233''2J'"},                   // C1 control: the terminal's own escape
        {"\xed\xa0\x80", "$'\\355\\240\\200'"},  // a surrogate is no UTF-8
        {"\xe5\x90", "$'\\345\\220'"},           // cut short
        {"\x7f", "$'\\177'"},
        {"x\xe2\x80\xaetxt.exe", "'x'$'\\342\\200\\256''txt.exe'"},  // a right-to-left override
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(DisplayName(c.name).toStdString(), c.shown);
    }
}

// Every reason a system call can give is told in Chinese; an unknown one with its number.
TEST(MessagesTest, EveryErrnoIsToldInChinese) {
    for (int error = 1; error < 134; ++error) {
        SCOPED_TRACE(std::strerror(error));
        const QString text = SystemErrorText(error);
        bool chinese = false;
        for (const QChar c : text) chinese = chinese || (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF);
        EXPECT_TRUE(chinese) << text.toStdString();
        EXPECT_NE(text.toStdString(), std::strerror(error));
    }
    EXPECT_EQ(SystemErrorText(9999).toStdString(), "系统错误（错误号 9999）");
    EXPECT_EQ(SystemErrorText(EEXIST).toStdString(), "文件已存在（可能有另一个程序同时写入了同名文件）");
    EXPECT_EQ(SystemErrorText(EPERM).toStdString(), "操作不允许");  // the reason, not a guess at its cause
}

}  // namespace
