#pragma once
// The main window: the background picture, the menu, the four overlay panels
// (login, user management, about, help) and the handlers behind them. The
// controls come from the form resource Unit1.ui under their own names, which
// say their kind and number, not their role:
//
//   Image1    the background picture
//   MainMenu1 the menu bar: N1 "用户" (N2 用户管理, N3 用户登陆, N11 注销, N12 自动注销…, N4 退出),
//             N5 "加密" (N6 文件加密, N7 文件解密, N13 打开并编辑…, N14 正在编辑的文件), N8 "帮助 " (N9 个人说明, N10 软件帮助)
//   Panel1    login: Edit1 name, Edit2 password, Button1 确定, Button2 取消
//   Panel2    user management: Edit3 base key, Button6 its 确定; Edit4 name,
//             Edit5 password, ComboBox1 level; Button3 添加, Button5 修改,
//             Button4 删除, Button7 关闭; ListView1 the accounts
//   Panel3    about, its text in ListBox1
//   Panel4    help, its text in ListBox2
//   Label1-7  the captions of the fields beside them
//   Label8, Label9  the strength of the base key (Edit3) and of the password (Edit5) as they are typed
//   StatusBar1 under the picture, Label10 on it: who is logged in, at what level
//   OpenDialog1, SaveDialog1  the file to read and the file to write
//
// A handler is named after its control and event: N6Click runs when N6 is chosen.

#include <QMainWindow>
#include <QStringList>
#include <QTreeWidgetItem>

#include <deque>
#include <functional>
#include <memory>

#include "DesktopNotices.h"
#include "FileJob.h"
#include "HandOver.h"
#include "Installation.h"
#include "OpenEdits.h"
#include "Platform.h"
#include "UserStore.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

namespace Ui {
class TForm1;
}
class TProgressWindow;
struct FileCommandFailure;

// Where a window of `frame` size goes when it asks for `wanted`: there, or
// moved in as little as it takes to lie within `available` (a screen whose
// scale makes the form large); a window larger than the screen keeps its
// top left corner on it.
QPoint PlacedWithin(const QRect& available, const QSize& frame, const QPoint& wanted);

// Asks for a new password through `ask` until it is one an account can hold (told why where not); nothing when
// the person gives up.
std::optional<QByteArray> AskFittingPassword(const std::function<std::optional<QString>()>& ask);

// A row of the user list; it refers to its record.
class TUserRow : public QTreeWidgetItem {
public:
    explicit TUserRow(TUserPtr record) : Record(std::move(record)) {}
    TUserPtr Record;
};

class TForm1 : public QMainWindow, private UserStoreListener {
    Q_OBJECT

    std::unique_ptr<Ui::TForm1> form_;  // what uic made of the form; the controls below point into it

public:
    explicit TForm1(const Installation& installation, QWidget* parent = nullptr);
    ~TForm1() override;

    // The accounts, the login in force and the user file; the window keeps its rows in step as it tells.
    TUserStore Store;

    // The controls, under their names in the form.
    QLabel* Image1;
    QFrame *Panel1, *Panel2, *Panel3, *Panel4;
    QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *Label9, *Label10;
    QStatusBar* StatusBar1;
    QLineEdit *Edit1, *Edit2, *Edit3, *Edit4, *Edit5;
    QPushButton *Button1, *Button2, *Button3, *Button4, *Button5, *Button6, *Button7;
    QListWidget *ListBox1, *ListBox2;
    QTreeWidget* ListView1;
    QComboBox* ComboBox1;
    QMenuBar* MainMenu1;
    QMenu *N1, *N5, *N8;
    QAction *N2, *N3, *N4, *N6, *N7, *N9, *N10, *N11, *N12, *N13, *N14;

    TFileDialog OpenDialog1{TFileDialog::Kind::Open};
    TFileDialog SaveDialog1{TFileDialog::Kind::Save};

    // How the file commands seal (the chunk size) and how many threads they
    // take; their keys are the store's (Store.Keys). The store's engine
    // (Store.Encode) keeps the user file.
    xiuling::Tuning FileTuning;
    // Runs as 退出 ends the program (no destructor runs after it): the program's own cleanup.
    std::function<void()> BeforeExit;

    void HidePanels();
    void Conceal(QWidget* panel);
    void AddLevelColumn(QTreeWidgetItem* row, int level);

    // Menu items and buttons.
    void N3Click();
    void N4Click();
    void N6Click();
    void N7Click();
    void Button1Click();
    void Button2Click();
    void Edit1ReturnPressed();
    void N2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void ListView1Click();
    void N9Click();
    void N10Click();
    void N11Click();
    void N12Click();
    void N13Click();
    void N14Click();  // the list of open edits, back in front

    // Ends the session (注销, or the idle time run out): its keys wiped, the
    // level in force 0 as at start, the management panel and what a session
    // typed or was shown gone, the status line told.
    void EndSession();
    // Runs when the session has gone the idle time without input: it ends,
    // and the window says so; a file command under way keeps it till it ends.
    void IdleTimeout();
    // Ends a session after this many minutes without input, 0 never (DialogMemory::IdleMinutes at start).
    int IdleMinutes = 0;
    // Runs out when a logged-in session has had no input for IdleMinutes; any input starts it again.
    QTimer IdleTimer;

    void FileEncrypt();
    void FileDecrypt();
    // Opens a sealed file in the desktop's program for its type, at the level
    // rule of 文件解密, and seals it again at every save (OpenEdits.h).
    void FileEdit(const QString& file);
    // The sealed files open for editing, with their list.
    TOpenEdits Edits{this};
    // The edits a killed window left (at start, nobody logged in yet): each sealed back or discarded.
    void TakeLeftEdits();

    // Files handed to the window (named on its command line, dropped on it,
    // or sent by another start of the program): one sealed file is opened for
    // editing (FileEdit), or with --decrypt goes to decryption, and any other
    // one file to encryption, with only the save dialog; several files or a
    // folder go, after a folder dialog, to that folder as xiuling-cli -t -r
    // would put them, each sealed or opened by its first bytes. While a file command runs (its dialogs and its message
    // included) or a box is open, they wait; each handing-over is its own.
    // The window comes to the front, with no files too.
    void OpenFiles(const QStringList& files, HandedAction action = HandedAction::ByContent);
    // The same for files another start handed over: queued at once, their
    // turn comes once the event loop runs again, not inside the caller.
    void HandOver(const QStringList& files, HandedAction action);
    // Names in one box the files handed over that were never opened, the
    // window having closed first, and forgets them.
    void TellUnopenedFiles();
    // The job under way, if any.
    TFileJob* CurrentJob() const { return job_.get(); }

    // How reading the user file went when the window was built.
    const UserFileRead& StartupRead() const { return startupRead_; }
    // An installation without accounts: asks for the password of its first,
    // Admin, and makes it. False when the person gave up or it could not be
    // written (told).
    bool AskFirstAccount();
    // 忘记口令… (on the login panel and in the 用户 menu): a system user's
    // password set anew with the recovery key (Recovery.h).
    void ForgotPasswordClick();
    // A user file lost or damaged, at start: rebuilt with the recovery key
    // where the person wants it. True once it is.
    bool AskRebuild();
    // The settings' check value of the accounts' K0, once they are read (Startup::KeepK0Check).
    void KeepCheck();
    QPushButton* ForgotButton = nullptr;
    QAction* ForgotAction = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // What the store tells (UserStoreListener).
    void RowsCleared() override;
    void RowAdded(const TUserPtr& record) override;
    void RowRemoved(const TUserPtr& record) override;
    void NameTaken() override;
    void LastSystemUser() override;
    void SaveFailed(const UserFileSave& save) override;

    // Runs a handler of this window when `sender` fires, showing any error that escapes it.
    template <typename Sender, typename Signal>
    void Wire(Sender* sender, Signal signal, void (TForm1::*handler)()) {
        connect(sender, signal, this, [this, handler] { RunHandler([&] { (this->*handler)(); }); });
    }

    // The account typed into the management panel, if every field is given and fits.
    struct TypedAccount {
        QByteArray name, password;
        std::int8_t level;
    };
    std::optional<TypedAccount> CheckedAccount();
    // "无法保存用户文件 <path>：<reason>", the reason worded as the file commands word it.
    QString SaveFailureText(const UserFileSave& save) const;

    // The file commands once both names are chosen (OpenDialog1, SaveDialog1).
    void SealChosenFile();
    void OpenChosenFile();
    // Many files into a folder, with one box at the end.
    void RunManyFiles(const QStringList& files, const QString& folder, HandedAction action);
    // Runs `work` off the GUI thread under a progress window saying `what`,
    // the rest of the window waiting, until it ends or is cancelled.
    // Runs `work` off the GUI thread under a progress window saying `what`, titled `title`.
    void RunJob(const QString& what, const QString& title, const std::function<void(TFileJob&)>& work);
    // The same for one file: `doing` ("正在加密 %1") takes the file with its folder, and its name in the title.
    void RunJob(const QString& doing, const QByteArray& file, const std::function<void(TFileJob&)>& work);
    void SetBusy(bool busy);
    // The save dialog for the plaintext of `source` where it is `sealed`, else for its sealed copy.
    bool AskDestination(const QString& source, bool sealed);
    // Whether the file to open may be opened, by its header; else tells why.
    bool MayOpen(const QString& file);
    void TellOpenFailure(const FileCommandFailure& why);
    // Open edits before the window goes: asked, then finished; false where any stays open.
    bool FinishEditsBeforeClosing();
    void FocusFirstEmpty(QLineEdit* name, QLineEdit* password);
    // Label10: who is logged in, at the level in force.
    void ShowSession();
    void StartIdleTimer();
    // Label8 and Label9, and their fields' descriptions for screen readers, after what is typed now.
    void ShowStrengths();
    // Works on the files handed over first, where nothing else is under way; else tries again soon.
    void TakeWaitingFiles();
    void Queue(const QStringList& files, HandedAction action);
    void OpenFilesNow(const QStringList& files, HandedAction action);
    // The recovery's button and menu item, beside the form's own.
    void AddRecoveryControls();
    // The recovery key asked for until it is this installation's, then the
    // account and its new password, and done (Recovery::Apply); false where
    // the person gave up or it failed (told).
    bool RecoverWithKey(int kind);
    // Shows the recovery key `key` until it is kept; false where the person gave up.
    bool ShowRecoveryKey(const char* key, const QString& why);
    // Before a new base key: what it does to the files sealed under the old
    // one, and a weak one told as weak. True where the person goes on.
    bool ConfirmBaseKeyChange(const QByteArray& text);
    // After it is written: the settings' check value, and the new key shown as the recovery key.
    void AfterBaseKeyChange();
    // At a system user's login: the recovery key of an installation made
    // before recovery keys, shown once, until kept.
    void ShowKeyOfOlderInstallation();
    bool keyKept_ = false;  // a key shown or typed in this run: the settings say so
    Installation installation_;

    // A file command under way, from its first dialog to its message.
    class Command {
    public:
        explicit Command(TForm1& form) : form_(form) { ++form_.commands_; }
        ~Command();
        Command(const Command&) = delete;
        Command& operator=(const Command&) = delete;

    private:
        TForm1& form_;
    };

    UserFileRead startupRead_;
    QString keyDescription_;  // Edit3's description in the form, before its strength
    std::unique_ptr<TFileJob> job_;
    TProgressWindow* progress_ = nullptr;  // the job's, while it runs
    bool closeAfterJob_ = false;
    int commands_ = 0;
    struct Handed {
        QStringList files;
        HandedAction action;
    };
    std::deque<Handed> waitingFiles_;  // handed over while something was under way, each on its own
    bool retryScheduled_ = false;
    TDesktopNotices notices_{this};  // a job's progress and end, told to the desktop
    bool closed_ = false;            // nothing handed over is started any more: it is told instead
    bool rowsShown_ = false;         // a system user has opened the management panel: the accounts have rows
};
