/*
 * Checks the login panel's three outcomes: a login that takes effect, one that is refused, and one
 * that is cancelled. Accounts are written to the user file before the window starts, and Login()
 * then types into the panel and clicks its button. Each test reads the last message shown, whether
 * Panel1 is hidden, and the store's current user, which carries over from one login to the next.
 */
#include "FormFixture.h"

namespace {

class LoginTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        // Written before Start(), which would otherwise make its own Admin account. Level 9 lies
        // outside the named levels 0 to 3.
        WriteUsers({{"Admin", "123", 3}, {"bob", "pw", 1}, {"odd", "x", 9}});
        Start();
    }
};

TEST_F(LoginTest, ARightNameAndPasswordLogInAndNameTheLevel) {
    // Login() triggers N3 itself; doing it here first lets the test see the panel open before a
    // successful login hides it.
    form->N3->trigger();
    EXPECT_FALSE(form->Panel1->isHidden());
    Login("bob", "pw");
    EXPECT_TRUE(form->Panel1->isHidden());
    EXPECT_EQ(platform.messages.back(), "你现在的身份是中级用户");
    EXPECT_EQ(form->Store.CurrentUser->Level, 1);
    Login("Admin", "123");  // a later login replaces it
    EXPECT_EQ(platform.messages.back(), "你现在的身份是系统用户");
    EXPECT_EQ(form->Store.CurrentUser->Level, 3);
    // The login still succeeds; only the level's name is empty, so the message ends after its
    // fixed words.
    Login("odd", "x");  // a level without a name
    EXPECT_EQ(platform.messages.back(), "你现在的身份是");
}

TEST_F(LoginTest, AFailedLoginKeepsThePanelAndTheEarlierLogin) {
    Login("bob", "pw");
    const struct {
        // Wrong case, a trailing space, an unknown name and empty fields all get the same message,
        // so it doesn't tell which field was wrong.
        const char *name, *password;
    } wrong[] = {{"bob", "PW"}, {"Bob", "pw"}, {"bob ", "pw"}, {"nobody", "pw"}, {"", ""}, {"bob", ""}};
    for (const auto& w : wrong) {
        SCOPED_TRACE(std::string(w.name) + "/" + w.password);
        Login(w.name, w.password);
        EXPECT_EQ(platform.messages.back(), "密码错误");
        EXPECT_FALSE(form->Panel1->isHidden());
        // Bob's session outlives each failure: a refused login doesn't log out.
        EXPECT_EQ(form->Store.CurrentUser->Level, 1);
        EXPECT_STREQ(form->Store.CurrentUser->Name, "bob");
    }
}

// What no account can hold is told so and logs nobody in: never cut (at a
// NUL, say) to a name or a password that some account has.
TEST_F(LoginTest, ANameOrPasswordNoAccountCanHoldIsToldNeverCut) {
    // The longest passwords an account holds: 64 bytes of ASCII, and 21 characters of Chinese (63 bytes).
    const std::string longest = std::string(60, 'L') + "-end";
    std::string chinese;
    // 7 rounds of 3 characters at 3 bytes each make 63 bytes; one more character makes 66, past
    // the limit of 64.
    for (int i = 0; i < 7; ++i) chinese += "岫翎文";
    WriteUsers({{"Admin", "123", 3}, {"ab", "ab", 1}, {"tea", longest.c_str(), 2}, {"茶", chinese.c_str(), 1}});
    // A new window replaces the one from SetUp() and reads the new accounts, with nobody logged
    // in.
    Start();
    const QChar nul(0);
    const struct {
        QString name, password, message;
    } refused[] = {
        {"ab", QString("ab") + nul + "cdefgh", "口令中不能有 NUL 字符"},
        {QString("ab") + nul + "x", "ab", "用户名中不能有 NUL 字符"},
        {"tea", QString::fromStdString(longest + "x"), "口令太长：最多 64 个字节（一个汉字占 3 个）"},
        {"茶", QString::fromStdString(chinese + "岫"), "口令太长：最多 64 个字节（一个汉字占 3 个）"},
        {QString(20, 'n'), "123", "用户名太长：最多 19 个字节（一个汉字占 3 个）"},
    };
    // Cut at the NUL or at the limit, the first four entries would match a real account and log
    // in.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.message.toStdString());
        Login(r.name, r.password);
        EXPECT_EQ(platform.messages.back(), r.message);
        EXPECT_FALSE(form->Store.LoggedIn());
        EXPECT_FALSE(form->Panel1->isHidden());
    }
    Login("tea", QString::fromStdString(longest));
    EXPECT_EQ(platform.messages.back(), "你现在的身份是高级用户");
    Login("茶", QString::fromStdString(chinese));
    EXPECT_EQ(platform.messages.back(), "你现在的身份是中级用户");
}

TEST_F(LoginTest, CancelHidesThePanelAndKeepsTheLoginAndTheTexts) {
    Login("Admin", "123");
    form->N3->trigger();
    form->Button2->click();
    EXPECT_TRUE(form->Panel1->isHidden());
    EXPECT_EQ(form->Store.CurrentUser->Level, 3);
    form->N3->trigger();
    EXPECT_EQ(form->Edit1->text(), "Admin");  // nothing clears the boxes
    EXPECT_EQ(form->Edit2->text(), "123");
}

}  // namespace
