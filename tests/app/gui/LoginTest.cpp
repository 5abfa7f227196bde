/*
 * Logs in through the login panel and checks the message, the panel and CurrentUser after success,
 * failure and cancelling. SetUp() writes three accounts and then starts the window for each test;
 * the order matters, since Start() adds its own Admin when User.db is absent.
 */
#include "FormFixture.h"

namespace {

class LoginTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        WriteUsers({{"Admin", "123", 3}, {"bob", "pw", 1}, {"odd", "x", 9}});
        Start();
    }
};

TEST_F(LoginTest, ARightNameAndPasswordLogInAndNameTheLevel) {
    form->N3->trigger();
    EXPECT_FALSE(form->Panel1->isHidden());
    Login("bob", "pw");
    EXPECT_TRUE(form->Panel1->isHidden());
    EXPECT_EQ(platform.messages.back(), "你现在的身份是中级用户");
    EXPECT_EQ(form->CurrentUser->Level, 1);
    Login("Admin", "123");  // a later login replaces it
    EXPECT_EQ(platform.messages.back(), "你现在的身份是系统用户");
    EXPECT_EQ(form->CurrentUser->Level, 3);
    // Level 9 still logs in; only the name at the end of the message is missing.
    Login("odd", "x");  // a level without a name
    EXPECT_EQ(platform.messages.back(), "你现在的身份是");
}

TEST_F(LoginTest, AFailedLoginKeepsThePanelAndTheEarlierLogin) {
    Login("bob", "pw");
    // Name and password must both match exactly: the rows differ in letter case, a trailing space,
    // an unknown name or something left empty.
    const struct {
        const char *name, *password;
    } wrong[] = {{"bob", "PW"}, {"Bob", "pw"}, {"bob ", "pw"}, {"nobody", "pw"}, {"", ""}, {"bob", ""}};
    for (const auto& w : wrong) {
        SCOPED_TRACE(std::string(w.name) + "/" + w.password);
        Login(w.name, w.password);
        EXPECT_EQ(platform.messages.back(), "密码错误");
        EXPECT_FALSE(form->Panel1->isHidden());
        EXPECT_EQ(form->CurrentUser->Level, 1);
        EXPECT_STREQ(form->CurrentUser->Name, "bob");
    }
}

TEST_F(LoginTest, CancelHidesThePanelAndKeepsTheLoginAndTheTexts) {
    Login("Admin", "123");
    form->N3->trigger();
    form->Button2->click();
    EXPECT_TRUE(form->Panel1->isHidden());
    EXPECT_EQ(form->CurrentUser->Level, 3);
    form->N3->trigger();
    EXPECT_EQ(form->Edit1->text(), "Admin");  // nothing clears the boxes
    EXPECT_EQ(form->Edit2->text(), "123");
}

}  // namespace
