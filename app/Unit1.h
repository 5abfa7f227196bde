#pragma once
// The main window: the background picture, the menu, the four overlay panels
// (login, user management, about, help) and the handlers behind them. The
// controls come from the form resource Unit1.ui under their own names.

#include <QMainWindow>
#include <QTreeWidgetItem>

#include "Installation.h"
#include "Platform.h"
#include "UserStore.h"
#include "ui_Unit1.h"

// A row of the user list; it refers to its record.
class TUserRow : public QTreeWidgetItem {
public:
    explicit TUserRow(TUserPtr record) : Record(std::move(record)) {}
    TUserPtr Record;
};

class TForm1 : public QMainWindow, public TUserStore, public Ui::TForm1 {
    Q_OBJECT

public:
    explicit TForm1(const Installation& installation, QWidget* parent = nullptr);
    ~TForm1() override;

    TFileDialog OpenDialog1{TFileDialog::Kind::Open};
    TFileDialog SaveDialog1{TFileDialog::Kind::Save};

    void HidePanels();
    void AddLevelColumn(QTreeWidgetItem* row, int level);

    // Menu items and buttons.
    void N3Click();
    void N4Click();
    void N6Click();
    void N7Click();
    void Button1Click();
    void Button2Click();
    void N2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void ListView1Click();
    void N9Click();
    void N10Click();

    void FileEncrypt();
    void FileDecrypt();

    // How reading the user file went when the window was built.
    const UserFileRead& StartupRead() const { return startupRead_; }

protected:
    void OnRowsCleared() override;
    void OnRowAdded(const TUserPtr& record) override;
    void OnNameTaken() override;

private:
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

    Installation installation_;
    UserFileRead startupRead_;
};
