#include <sys/resource.h>

#include <csignal>

#include "FormFixture.h"
#include "Typing.h"

using namespace testing_support;

namespace {

struct Row {
    std::string caption, level;
    bool operator==(const Row&) const = default;
};

class UserManagementTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        WriteUsers({{"Admin", "123", 3}, {"bob", "pw", 1}});
        Start();
    }

    void OpenAsAdmin() {
        Login("Admin", "123");
        form->N2->trigger();
        ASSERT_FALSE(form->Panel2->isHidden());
        platform.messages.clear();
    }
    void Type(const QString& name, const QString& password, int level) {
        form->Edit4->setText(name);
        form->Edit5->setText(password);
        form->ComboBox1->setCurrentIndex(level);
    }
    void Select(int row) {
        QTreeWidgetItem* item = form->ListView1->topLevelItem(row);
        form->ListView1->setCurrentItem(item);
        emit form->ListView1->itemClicked(item, 0);
    }
    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        for (int i = 0; i < form->ListView1->topLevelItemCount(); ++i)
            rows.push_back({form->ListView1->topLevelItem(i)->text(0).toStdString(),
                            form->ListView1->topLevelItem(i)->text(1).toStdString()});
        return rows;
    }
    // The accounts as the user file holds them now, read back through the
    // store by a system user ("Admin", "123"), whose session unwraps the passwords.
    std::vector<std::string> FileAccounts() {
        TUserStore store(dir / "User.db", kTestDefaultKey);
        const std::string keep = BaseKey;
        store.LoadUserFile();
        store.LogIn("Admin", "123");
        std::vector<std::string> out;
        for (const TUserRecord* r = store.UserHead.Next.get(); r; r = r->Next.get())
            out.push_back(std::string(r->Name) + "/" + r->Password + "/" + std::to_string(r->Level));
        fileBaseKey = BaseKey;
        CopyText(BaseKey, sizeof BaseKey, keep.c_str());
        return out;
    }
    std::string fileBaseKey;
};

TEST_F(UserManagementTest, OnlySystemUsersOpenThePanel) {
    WriteUsers({{"Admin", "123", 3}, {"l0", "p", 0}, {"l1", "p", 1}, {"l2", "p", 2}, {"l9", "p", 9}});
    Start();
    form->N2->trigger();  // nobody logged in
    EXPECT_EQ(platform.messages.back(), "请已系统的身份登陆");
    EXPECT_TRUE(form->Panel2->isHidden());
    for (const char* name : {"l0", "l1", "l2"}) {
        Login(name, "p");
        form->N2->trigger();
        EXPECT_EQ(platform.messages.back(), "请已系统的身份登陆") << name;
        EXPECT_TRUE(form->Panel2->isHidden()) << name;
    }
    Login("l9", "p");  // a level above 3 is let in too
    form->N2->trigger();
    EXPECT_FALSE(form->Panel2->isHidden());
    EXPECT_EQ(form->Edit3->text(), kTestBaseKey);
}

TEST_F(UserManagementTest, AddModifyAndDeleteAreWrittenAtOnce) {
    OpenAsAdmin();
    EXPECT_EQ(Rows(), (std::vector<Row>{{"Admin", "系统用户"}, {"bob", "中级用户"}}));

    Type("王五", "secret", 2);
    form->Button3->click();
    EXPECT_EQ(FileAccounts(), (std::vector<std::string>{"Admin/123/3", "bob/pw/1", "王五/secret/2"}));
    EXPECT_EQ(Rows().back(), (Row{"王五", "高级用户"}));

    Type("bob", "new", 0);
    form->Button5->click();
    EXPECT_EQ(FileAccounts(), (std::vector<std::string>{"Admin/123/3", "bob/new/0", "王五/secret/2"}));
    EXPECT_EQ(Rows()[1], (Row{"bob", "中级用户"}));  // the row keeps its old level text...
    form->Button7->click();
    form->N2->trigger();
    EXPECT_EQ(Rows()[1], (Row{"bob", "普通用户"}));  // ...until the panel is opened again

    Select(2);
    form->Button4->click();
    EXPECT_EQ(FileAccounts(), (std::vector<std::string>{"Admin/123/3", "bob/new/0"}));
    EXPECT_EQ(Rows(), (std::vector<Row>{{"Admin", "系统用户"}, {"bob", "普通用户"}}));
    EXPECT_TRUE(platform.messages.empty());
    EXPECT_EQ(form->Edit4->text(), "王五");  // the fields keep what was copied in
}

// Fields left empty are "请核对数据"; a name or password an account cannot
// hold whole is refused with the reason, never cut to fit (nor at a NUL).
TEST_F(UserManagementTest, IncompleteOrOverlongInputIsRefused) {
    OpenAsAdmin();
    const std::string before = ReadFile(dir / "User.db");
    const QString nameTooLong = "用户名太长：最多 19 个字节（一个汉字占 3 个）";
    const QString passwordTooLong = "口令太长：最多 64 个字节（一个汉字占 3 个）";
    const QChar nul(0);
    const struct {
        const char* what;
        QString name, password;
        int level;
        QString message;
    } cases[] = {
        {"no name", "", "pw", 1, "请核对数据"},
        {"no password", "carl", "", 1, "请核对数据"},
        {"no level", "carl", "pw", -1, "请核对数据"},
        {"name of 20 bytes", QString(20, 'n'), "pw", 1, nameTooLong},
        {"name of 7 characters, 21 bytes", "七个汉字的名字", "pw", 1, nameTooLong},
        {"password of 65 bytes", "bob", QString(65, 'p'), 1, passwordTooLong},
        {"password of 22 characters, 66 bytes", "bob", QString(22, QChar(0x5CAB)), 1, passwordTooLong},
        {"both too long: the name is told", QString(20, 'n'), QString(65, 'p'), 1, nameTooLong},
        {"a NUL in the name", QString("bob") + nul + "by", "pw", 1, "用户名中不能有 NUL 字符"},
        {"a NUL in the password", "bob", QString("ab") + nul + "cdefgh", 1, "口令中不能有 NUL 字符"},
    };
    for (QPushButton* button : {form->Button3, form->Button5}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " / " + button->text().toStdString());
            platform.messages.clear();
            Type(c.name, c.password, c.level);
            ASSERT_EQ(form->Edit4->text(), c.name);  // the fields hold them whole
            ASSERT_EQ(form->Edit5->text(), c.password);
            button->click();
            EXPECT_EQ(platform.messages, std::vector<QString>{c.message});
        }
    }
    EXPECT_EQ(ReadFile(dir / "User.db"), before);
    EXPECT_EQ(Rows().size(), 2u);
    platform.messages.clear();

    Type(QString(19, 'n'), QString(64, 'p'), 0);  // exactly what fits
    form->Button3->click();
    Type("六个汉字名字", QString(21, QChar(0x5CAB)), 3);  // 18 bytes, and 63
    form->Button3->click();
    EXPECT_EQ(FileAccounts().back(), "六个汉字名字/" + QString(21, QChar(0x5CAB)).toStdString() + "/3");
    EXPECT_TRUE(platform.messages.empty());

    Type("bob", "x", 1);
    form->Button3->click();
    EXPECT_EQ(platform.messages, std::vector<QString>{"用户名已有"});
    Type("nobody", "x", 1);  // modifying an unknown name: silently nothing
    form->Button5->click();
    EXPECT_EQ(FileAccounts().size(), 4u);
}

// The last system user can be neither deleted nor put below 系统用户: told, its row kept, nothing written.
TEST_F(UserManagementTest, TheLastSystemUserIsNeitherDeletedNorDemoted) {
    OpenAsAdmin();
    const std::string before = ReadFile(dir / "User.db");
    const std::vector<Row> rows{{"Admin", "系统用户"}, {"bob", "中级用户"}};
    Select(0);
    form->Button4->click();
    for (int level : {2, 0}) {
        Type("Admin", "123", level);
        form->Button5->click();
    }
    EXPECT_EQ(platform.messages, std::vector<QString>(3, "至少要保留一个系统用户"));
    EXPECT_EQ(ReadFile(dir / "User.db"), before);
    EXPECT_EQ(Rows(), rows);
    EXPECT_TRUE(platform.errors.empty());

    // A second one lets the first go, and is the last then.
    platform.messages.clear();
    Type("carol", "pw", 3);
    form->Button3->click();
    Select(0);
    form->Button4->click();
    Select(1);
    form->Button4->click();
    EXPECT_EQ(platform.messages, std::vector<QString>{"至少要保留一个系统用户"});
    EXPECT_EQ(Rows(), (std::vector<Row>{{"bob", "中级用户"}, {"carol", "系统用户"}}));
    EXPECT_EQ(FileAccounts(), (std::vector<std::string>{"bob//1", "carol//3"}));  // Admin, gone, unwraps none
    EXPECT_FALSE(form->Panel2->isHidden());  // still usable although its user is gone
}

TEST_F(UserManagementTest, DeleteRemovesTheSelectedRowsOwnRecord) {
    WriteUsers({{"Admin", "123", 3}, {"bob", "first", 1}, {"root", "r", 3}, {"bo#", "second", 2}});
    {  // a file that holds a name twice: the third renamed in place (its wraps no longer open, as a forgery's)
        TUserStore store(dir / "User.db", kTestDefaultKey);
        store.LoadUserFile();
        TUserRecord& twin = *store.UserTail;
        twin.Name[2] = 'b';
        twin.Sealed[2] = 'b';
        ASSERT_TRUE(store.SaveUserFile().Written());
    }
    Start();
    OpenAsAdmin();
    Select(3);  // the second "bob"
    form->Button4->click();
    EXPECT_EQ(FileAccounts(), (std::vector<std::string>{"Admin/123/3", "bob/first/1", "root/r/3"}));

    // A caption edited in place changes only the row; deleting it deletes its own record.
    form->ListView1->topLevelItem(0)->setText(0, "bob");
    Select(0);
    form->Button4->click();
    // Admin, gone, unwraps no password: the first "bob" it is, by its level.
    EXPECT_EQ(FileAccounts(), (std::vector<std::string>{"bob//1", "root//3"}));
    EXPECT_EQ(Rows(), (std::vector<Row>{{"bob", "中级用户"}, {"root", "系统用户"}}));

    form->ListView1->clearSelection();
    form->Button4->click();  // nothing selected: nothing happens
    EXPECT_EQ(FileAccounts().size(), 2u);
}

// A double-click on 删除 deletes one account: after a deletion no row is
// selected, the next one included, until the person selects one.
TEST_F(UserManagementTest, ASecondDeleteAfterADeletionDeletesNothing) {
    WriteUsers({{"Admin", "123", 3}, {"bob", "pw", 1}, {"carol", "pw", 2}});
    Start();
    OpenAsAdmin();
    Select(1);
    form->Button4->click();
    form->Button4->click();
    EXPECT_EQ(FileAccounts(), (std::vector<std::string>{"Admin/123/3", "carol/pw/2"}));
    EXPECT_TRUE(form->ListView1->selectedItems().isEmpty());
    Select(1);  // chosen by the person: deleted
    form->Button4->click();
    EXPECT_EQ(FileAccounts(), (std::vector<std::string>{"Admin/123/3"}));
}

TEST_F(UserManagementTest, ClickingARowCopiesItsAccountIntoTheFields) {
    WriteUsers({{"Admin", "123", 3}, {"odd", "x", 7}});
    Start();
    OpenAsAdmin();
    Select(0);
    EXPECT_EQ(form->Edit4->text(), "Admin");
    EXPECT_EQ(form->Edit5->text(), "123");
    EXPECT_EQ(form->ComboBox1->currentIndex(), 3);
    Select(1);
    EXPECT_EQ(form->Edit4->text(), "odd");
    EXPECT_EQ(form->ComboBox1->currentIndex(), -1);  // a level without an item
}

TEST_F(UserManagementTest, TheBaseKeyKeysLaterFilesAndTheOldKeyRestoresOldOnes) {
    OpenAsAdmin();
    WriteFile(dir / "plain", "some data");
    ASSERT_EQ(Encrypt(dir / "plain", dir / "old"), "加密成功");

    form->Edit3->setText("a new base key");
    form->Button6->click();
    EXPECT_STREQ(BaseKey, "a new base key");
    FileAccounts();
    EXPECT_EQ(fileBaseKey, "a new base key");
    EXPECT_EQ(Decrypt(dir / "old", dir / "out"), "解密失败\n密钥不对，或文件已被改动");
    ASSERT_EQ(Encrypt(dir / "plain", dir / "new"), "加密成功");
    EXPECT_EQ(Decrypt(dir / "new", dir / "out"), "解密成功");

    form->Edit3->setText(kTestBaseKey);
    form->Button6->click();
    EXPECT_EQ(Decrypt(dir / "old", dir / "out"), "解密成功");
    EXPECT_EQ(ReadFile(dir / "out"), "some data");

    form->Edit3->setText("");  // an empty key is a key too
    form->Button6->click();
    FileAccounts();
    EXPECT_EQ(fileBaseKey, "");
}

// A base key that does not fit is kept whole in the box and refused with the
// reason, never cut: the key in force and the file stay as they were.
TEST_F(UserManagementTest, ABaseKeyThatDoesNotFitIsRefusedNeverCut) {
    OpenAsAdmin();
    const std::string users = ReadFile(dir / "User.db");
    const struct {
        QString typed;
        const char* told;
    } cases[] = {
        {QStringLiteral("岫翎岫翎岫翎岫翎岫翎岫翎岫翎岫翎"), "基础数太长：最多 39 个字节（一个汉字占 3 个）"},
        {QString(47, QLatin1Char('k')), "基础数太长：最多 39 个字节（一个汉字占 3 个）"},
        {QStringLiteral("ab") + QChar(0) + QStringLiteral("cd"), "基础数中不能有 NUL 字符"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        platform.messages.clear();
        Retype(form->Edit3, c.typed);
        EXPECT_EQ(form->Edit3->text(), c.typed);  // the box keeps all that was typed
        form->Button6->click();
        ASSERT_EQ(platform.messages.size(), 1u);
        EXPECT_EQ(platform.messages.back(), QString::fromUtf8(c.told));
        EXPECT_STREQ(BaseKey, kTestBaseKey);
        EXPECT_EQ(ReadFile(dir / "User.db"), users);
    }
    // 13 Chinese characters are 39 bytes: they fit.
    Retype(form->Edit3, QStringLiteral("岫翎岫翎岫翎岫翎岫翎岫翎岫"));
    form->Button6->click();
    EXPECT_STREQ(BaseKey, "岫翎岫翎岫翎岫翎岫翎岫翎岫");
}

// A save that fails is told in the error box; the list keeps the change, but a
// base key that did not reach the file is not put in force: files sealed under
// it would no longer open after the next start.
TEST_F(UserManagementTest, AFailedSaveIsToldAndANewBaseKeyIsNotPutInForce) {
    OpenAsAdmin();
    const std::string before = ReadFile(dir / "User.db");
    const QString full =
        QString::fromStdString("无法保存用户文件 " + (dir / "User.db") + "：文件过大（超出文件大小限制）。");
    const int status = RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};  // the disk is "full" after 64 bytes
        setrlimit(RLIMIT_FSIZE, &limit);
        int failures = 0;
        const auto expectError = [&](const QString& text) {
            if (platform.errors != std::vector<QString>{text}) ++failures;
            platform.errors.clear();
        };
        Type("carol", "pw", 2);
        form->Button3->click();
        expectError(full);
        if (Rows().size() != 3 || form->Store.UserCount != 3) ++failures;  // the list keeps the change
        Type("bob", "changed", 2);
        form->Button5->click();
        expectError(full);
        Select(1);
        form->Button4->click();
        expectError(full);
        form->Edit3->setText("a key that cannot be kept");
        form->Button6->click();
        expectError(full.chopped(1) + "；新的基础数未启用。");
        if (QByteArray(BaseKey) != kTestBaseKey) ++failures;
        return failures;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(dir / "User.db"), before);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"User.db", "xiuling.ini"}));
}

// With no account left nothing is written, so a new base key could not survive a restart either. The list
// comes to that only where the file read as the panel opens holds no system user.
TEST_F(UserManagementTest, ABaseKeySetWithNoAccountLeftIsNotPutInForce) {
    OpenAsAdmin();
    WriteUsers({{"bob", "pw", 1}});
    CopyText(BaseKey, sizeof BaseKey, kTestBaseKey);  // the window's, which writing the file took
    form->N2->trigger();
    Select(0);
    form->Button4->click();
    ASSERT_EQ(form->Store.UserCount, 0);
    ASSERT_TRUE(platform.errors.empty());  // deleting the last account is never written, and says nothing
    form->Edit3->setText("another key");
    form->Button6->click();
    EXPECT_EQ(platform.errors, std::vector<QString>{QString::fromStdString("无法保存用户文件 " + (dir / "User.db") +
                                                                           "：用户列表为空；新的基础数未启用。")});
    EXPECT_STREQ(BaseKey, kTestBaseKey);
}

TEST_F(UserManagementTest, OnlyTheCaptionOfARowCanBeEdited) {
    OpenAsAdmin();
    QTreeWidgetItem* row = form->ListView1->topLevelItem(0);
    EXPECT_TRUE(row->flags() & Qt::ItemIsEditable);
    QStyleOptionViewItem option;
    const QModelIndex levelCell = form->ListView1->model()->index(0, 1);
    EXPECT_EQ(form->ListView1->itemDelegateForIndex(levelCell)->createEditor(form->ListView1, option, levelCell), nullptr);
}

}  // namespace
