#include <QApplication>
#include <QKeyEvent>

#include <sys/stat.h>

#include <algorithm>

#include "DialogMemory.h"
#include "FormFixture.h"

using namespace testing_support;

namespace {

constexpr int kMinute = 60 * 1000;

class SessionTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        WriteUsers({{"Admin", "123", 3}, {"bob", "pw", 1}});
        Start();
        WriteFile(dir / "plain", "some data");
    }

    // What a session ended leaves: level 0 in force and nothing of the session's on the window.
    void ExpectEnded() {
        EXPECT_FALSE(form->Store.LoggedIn());
        ASSERT_TRUE(form->Store.Keys());
        EXPECT_EQ(form->Store.Keys()->KeyLevel(), 0);
        EXPECT_EQ(form->Store.Keys()->BaseKeyText(), nullptr);
        EXPECT_TRUE(std::all_of(BaseKey, BaseKey + sizeof BaseKey, [](char c) { return c == 0; }));
        EXPECT_FALSE(form->IdleTimer.isActive());
        EXPECT_TRUE(form->Panel2->isHidden());
        for (QLineEdit* field : {form->Edit2, form->Edit3, form->Edit4, form->Edit5})
            EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
        EXPECT_EQ(form->ListView1->topLevelItemCount(), 0);
        EXPECT_EQ(form->Label10->text(), "未登陆（普通用户）");
    }

    std::string StateFile() const { return stateHome / "xiuling/idle-minutes"; }
};

// 注销 ends the session as if nobody had logged in since the start: a file of
// its level no longer opens, a new one is sealed at level 0, the management
// panel is closed to it; the next login is as any.
TEST_F(SessionTest, LogoutWipesTheKeysAndLeavesLevelZero) {
    EXPECT_EQ(form->Label10->text(), "未登陆（普通用户）");
    Login("Admin", "123");
    EXPECT_EQ(form->Label10->text(), "已登陆：Admin（系统用户）");
    form->N2->trigger();
    ASSERT_FALSE(form->Panel2->isHidden());
    ASSERT_EQ(Encrypt(dir / "plain", dir / "at3"), "加密成功");
    platform.messages.clear();

    form->N11->trigger();
    ExpectEnded();
    EXPECT_TRUE(platform.messages.empty());  // asked for: the status line tells it
    EXPECT_EQ(Decrypt(dir / "at3", dir / "out"), "解密失败\n文件的加密权限高于当前用户的权限");
    ASSERT_EQ(Encrypt(dir / "plain", dir / "at0"), "加密成功");
    form->N2->trigger();
    EXPECT_EQ(platform.messages.back(), "请已系统的身份登陆");
    EXPECT_TRUE(form->Panel2->isHidden());

    Login("bob", "pw");
    EXPECT_EQ(form->Label10->text(), "已登陆：bob（中级用户）");
    EXPECT_EQ(Decrypt(dir / "at0", dir / "out"), "解密成功");
    Login("Admin", "123");
    EXPECT_EQ(Decrypt(dir / "at3", dir / "out"), "解密成功");
    EXPECT_STREQ(BaseKey, kTestBaseKey);
}

// A session without input for the time set ends by itself, and the window
// says so; input anywhere starts the time again. Nothing ends a file command
// under way: its session ends when it has.
TEST_F(SessionTest, AnIdleSessionEndsByItselfAndTheWindowSaysSo) {
    EXPECT_FALSE(form->IdleTimer.isActive());  // nobody logged in: nothing to end
    Login("bob", "pw");
    ASSERT_TRUE(form->IdleTimer.isActive());
    EXPECT_EQ(form->IdleTimer.interval(), DialogMemory::kDefaultIdleMinutes * kMinute);
    form->IdleTimer.start(1);  // as good as run out: input puts it back to the whole time
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(form->Edit1, &key);
    EXPECT_EQ(form->IdleTimer.interval(), DialogMemory::kDefaultIdleMinutes * kMinute);

    platform.beforeSaveAnswer = [&] { form->IdleTimeout(); };  // runs out while the save dialog is open
    EXPECT_EQ(Encrypt(dir / "plain", dir / "at1"), "加密成功");
    platform.beforeSaveAnswer = nullptr;
    EXPECT_TRUE(form->Store.LoggedIn());
    EXPECT_TRUE(form->IdleTimer.isActive());  // tried again soon
    EXPECT_LT(form->IdleTimer.interval(), kMinute);

    form->IdleTimeout();
    ExpectEnded();
    EXPECT_EQ(platform.messages.back(), "已有 15 分钟没有操作，已自动注销：现在的身份是普通用户");
    EXPECT_EQ(Decrypt(dir / "at1", dir / "out"), "解密失败\n文件的加密权限高于当前用户的权限");
}

// The time is the person's: set in the window, kept owner-only in their state
// folder (not in the installation), read at the next start; 0 keeps a session
// open. What is kept but makes no sense counts as the default.
TEST_F(SessionTest, TheIdleTimeIsSetByThePersonAndKeptInTheirStateFolder) {
    const std::vector<std::string> installationFiles = dir.Entries();
    platform.idleAnswer = std::nullopt;  // cancelled: nothing changes, nothing is written
    form->N12->trigger();
    EXPECT_FALSE(Exists(StateFile()));

    platform.idleAnswer = 0;
    form->N12->trigger();
    Login("bob", "pw");
    EXPECT_FALSE(form->IdleTimer.isActive());
    platform.idleAnswer = 5;  // during a session: from now on
    form->N12->trigger();
    EXPECT_EQ(form->IdleTimer.interval(), 5 * kMinute);
    EXPECT_EQ(platform.idleAsked, (std::vector<int>{15, 15, 0}));
    EXPECT_EQ(ReadFile(StateFile()), "5\n");
    struct stat st {};
    ASSERT_EQ(stat(StateFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.Entries(), installationFiles);
    EXPECT_TRUE(platform.messages.size() == 1);  // the login's alone

    form.reset();
    Start();
    EXPECT_EQ(form->IdleMinutes, 5);
    for (const char* kept : {"", "abc", "-1", "1441", "5 minutes"}) {
        SCOPED_TRACE(kept);
        WriteFile(StateFile(), kept);
        EXPECT_EQ(DialogMemory::IdleMinutes(), DialogMemory::kDefaultIdleMinutes);
    }
    WriteFile(StateFile(), "1440\n");
    EXPECT_EQ(DialogMemory::IdleMinutes(), 1440);

    // Where it cannot be kept the person is told, and it holds for this run.
    ASSERT_EQ(unlink(StateFile().c_str()), 0);
    ASSERT_EQ(rmdir((stateHome / "xiuling").c_str()), 0);
    WriteFile(stateHome / "xiuling", "a file where the folder goes");
    platform.idleAnswer = 30;
    form->N12->trigger();
    EXPECT_EQ(platform.messages.back(), "无法保存自动注销的时间：只在这次运行中有效");
    EXPECT_EQ(form->IdleMinutes, 30);
}

}  // namespace
