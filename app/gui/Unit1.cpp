#include "Unit1.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QMenuBar>
#include <QStyledItemDelegate>
#include <QValidator>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "FileCommands.h"
#include "Startup.h"
#include "ui_Unit1.h"

namespace {

QFont PixelFont(const QStringList& families, int pixels) {
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(pixels);
    return font;
}

// A CJK font at a size whose glyphs fit the form's fixed label sizes (12 px per character).
QFont FormFont() { return PixelFont({"WenQuanYi Micro Hei", "Microsoft YaHei", "Noto Sans CJK SC", "SimSun"}, 12); }

// The about and help texts line up full-width characters into a frame: they
// need a font in which every full-width character is equally wide, small
// enough for the longest line to fit its box.
QFont TextBoxFont() {
    return PixelFont({"WenQuanYi Micro Hei Mono", "NSimSun", "Noto Sans Mono CJK SC", "SimSun"}, 11);
}

// Accepts a text only while its UTF-8 bytes fit a field, so that nothing is ever cut when it is stored.
class ByteLengthValidator : public QValidator {
public:
    ByteLengthValidator(std::size_t maxBytes, QObject* parent) : QValidator(parent), maxBytes_(maxBytes) {}
    State validate(QString& input, int&) const override {
        return static_cast<std::size_t>(input.toUtf8().size()) <= maxBytes_ ? Acceptable : Invalid;
    }

private:
    std::size_t maxBytes_;
};

// Keeps a column of the user list from being edited: only a row's caption is.
class ReadOnlyColumn : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget*, const QStyleOptionViewItem&, const QModelIndex&) const override { return nullptr; }
};

// The lines of a text kept in the resources.
QStringList ResourceLines(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

// Shows the busy cursor while a command works; gone before its message is shown.
class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

TForm1::TForm1(const Installation& installation, QWidget* parent)
    : QMainWindow(parent),
      TUserStore(QFile::encodeName(installation.UserFilePath()).toStdString()),
      form_(std::make_unique<Ui::TForm1>()) {
    // The controls, the menu and the dialogs, from the form resource.
    Q_INIT_RESOURCE(xiuling);
    Ui::TForm1& ui = *form_;
    ui.setupUi(this);
    Image1 = ui.Image1;
    Panel1 = ui.Panel1, Panel2 = ui.Panel2, Panel3 = ui.Panel3, Panel4 = ui.Panel4;
    Label1 = ui.Label1, Label2 = ui.Label2, Label3 = ui.Label3, Label4 = ui.Label4;
    Label5 = ui.Label5, Label6 = ui.Label6, Label7 = ui.Label7;
    Edit1 = ui.Edit1, Edit2 = ui.Edit2, Edit3 = ui.Edit3, Edit4 = ui.Edit4, Edit5 = ui.Edit5;
    Button1 = ui.Button1, Button2 = ui.Button2, Button3 = ui.Button3, Button4 = ui.Button4;
    Button5 = ui.Button5, Button6 = ui.Button6, Button7 = ui.Button7;
    ListBox1 = ui.ListBox1, ListBox2 = ui.ListBox2;
    ListView1 = ui.ListView1;
    ComboBox1 = ui.ComboBox1;
    MainMenu1 = ui.MainMenu1;
    N1 = ui.N1, N5 = ui.N5, N8 = ui.N8;
    N2 = ui.N2, N3 = ui.N3, N4 = ui.N4, N6 = ui.N6, N7 = ui.N7, N9 = ui.N9, N10 = ui.N10;
    setFont(FormFont());
    for (QWidget* menu : {static_cast<QWidget*>(MainMenu1), static_cast<QWidget*>(N1), static_cast<QWidget*>(N5),
                          static_cast<QWidget*>(N8)})
        menu->setFont(FormFont());
    ListView1->header()->resizeSection(0, 250);
    ListView1->header()->resizeSection(1, 100);
    ListView1->header()->setStretchLastSection(false);
    ListView1->setItemDelegateForColumn(1, new ReadOnlyColumn(ListView1));
    Edit3->setValidator(new ByteLengthValidator(kBaseKeyBytes, Edit3));
    ListBox1->setFont(TextBoxFont());
    ListBox2->setFont(TextBoxFont());
    ListBox1->addItems(ResourceLines(QStringLiteral(":/texts/about.txt")));
    // The help names the installation's first password of Admin.
    ListBox2->addItems(ResourceLines(QStringLiteral(":/texts/help.txt")).replaceInStrings(QStringLiteral("%1"), installation.adminPassword));
    // The client area keeps the size the form was laid out for.
    ui.centralwidget->setFixedSize(Image1->size());
    setFixedSize(Image1->width(), Image1->height() + MainMenu1->sizeHint().height());
    move(219, 115);  // the form's own place; uic sets only a main window's size

    HidePanels();
    ResetUsers();  // nobody logged in; the user file's key is the default base key
    startupRead_ = LoadUserFile();

    Wire(N3, &QAction::triggered, &TForm1::N3Click);
    Wire(N4, &QAction::triggered, &TForm1::N4Click);
    Wire(N6, &QAction::triggered, &TForm1::N6Click);
    Wire(N7, &QAction::triggered, &TForm1::N7Click);
    Wire(Button1, &QPushButton::clicked, &TForm1::Button1Click);
    Wire(Button2, &QPushButton::clicked, &TForm1::Button2Click);
    Wire(N2, &QAction::triggered, &TForm1::N2Click);
    Wire(Button3, &QPushButton::clicked, &TForm1::Button3Click);
    Wire(Button4, &QPushButton::clicked, &TForm1::Button4Click);
    Wire(Button5, &QPushButton::clicked, &TForm1::Button5Click);
    Wire(Button6, &QPushButton::clicked, &TForm1::Button6Click);
    Wire(Button7, &QPushButton::clicked, &TForm1::Button7Click);
    Wire(ListView1, &QTreeWidget::itemClicked, &TForm1::ListView1Click);
    Wire(N9, &QAction::triggered, &TForm1::N9Click);
    Wire(N10, &QAction::triggered, &TForm1::N10Click);
}

TForm1::~TForm1() = default;

void TForm1::HidePanels() {
    Panel1->hide();
    Panel2->hide();
    Panel3->hide();
    Panel4->hide();
}

void TForm1::AddLevelColumn(QTreeWidgetItem* row, int level) { row->setText(1, QString::fromUtf8(LevelName(level))); }

void TForm1::OnRowsCleared() { ListView1->clear(); }

void TForm1::OnRowAdded(const TUserPtr& record) {
    auto* row = new TUserRow(record);
    row->setText(0, QString::fromUtf8(record->Name));
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    AddLevelColumn(row, record->Level);
    ListView1->addTopLevelItem(row);
}

void TForm1::OnNameTaken() { ShowMessage(QStringLiteral("用户名已有")); }

QString TForm1::SaveFailureText(const UserFileSave& save) const {
    const QString path = DisplayName(QByteArray::fromStdString(UserFilePath()));
    const QString reason = save.Failed() ? EngineFaultText(save.fault, save.error) : QStringLiteral("用户列表为空");
    return QStringLiteral("无法保存用户文件 %1：%2").arg(path, reason);
}

// The list in memory keeps the change; the administrator must know the file did not.
void TForm1::OnSaveFailed(const UserFileSave& save) { Platform::Current().Error(ErrorBoxText(SaveFailureText(save))); }

// Every change was written when it was made, so there is nothing to save.
void TForm1::N4Click() { std::_Exit(0); }

void TForm1::N6Click() { FileEncrypt(); }
void TForm1::N7Click() { FileDecrypt(); }

void TForm1::FileEncrypt() {
    PrepareFileEngine(*Encode, CurrentUser->Level, BaseKey);
    Encode->SetCheckTop();
    if (!OpenDialog1.Execute() || !SaveDialog1.Execute()) return;
    bool ok = false;
    {
        BusyCursor busy;
        ok = SealFile(*Encode, QFile::encodeName(OpenDialog1.FileName), QFile::encodeName(SaveDialog1.FileName));
    }
    ShowMessage(ok ? QStringLiteral("加密成功") : QStringLiteral("加密失败"));
}

void TForm1::FileDecrypt() {
    if (!OpenDialog1.Execute() || !SaveDialog1.Execute()) return;
    PrepareFileEngine(*Encode, CurrentUser->Level, BaseKey);
    bool ok = false;
    {
        BusyCursor busy;
        ok = OpenSealedFile(*Encode, QFile::encodeName(OpenDialog1.FileName), QFile::encodeName(SaveDialog1.FileName));
    }
    ShowMessage(ok ? QStringLiteral("解密成功") : QStringLiteral("解密失败"));
}

void TForm1::N3Click() {
    HidePanels();
    Panel1->show();
}

void TForm1::Button1Click() {
    const QByteArray name = Edit1->text().toUtf8();
    const QByteArray password = Edit2->text().toUtf8();
    if (!Startup::LogIn(*this, name.constData(), password.constData())) {
        ShowMessage(QStringLiteral("密码错误"));
        return;
    }
    Panel1->hide();
    ShowMessage(QStringLiteral("你现在的身份是") + QString::fromUtf8(LevelName(CurrentUser->Level)));
}

void TForm1::Button2Click() { Panel1->hide(); }

void TForm1::N2Click() {
    HidePanels();
    if (CurrentUser->Level < kSystemLevel) {
        ShowMessage(QStringLiteral("请已系统的身份登陆"));
        return;
    }
    LoadUserFile();
    Edit3->setText(QString::fromUtf8(BaseKey, static_cast<qsizetype>(strnlen(BaseKey, kBaseKeyBytes))));
    Panel2->show();
}

void TForm1::Button6Click() {
    char previous[sizeof BaseKey];
    std::memcpy(previous, BaseKey, sizeof previous);
    // The box takes no more than fits; a key that does not fit is never cut into BaseKey.
    if (!CopyText(BaseKey, sizeof BaseKey, Edit3->text().toUtf8().constData())) return;
    // A key that did not reach the file would be gone at the next start, and with it every file sealed under it.
    if (const UserFileSave saved = SaveUserFile(); !saved.Written()) {
        std::memcpy(BaseKey, previous, sizeof BaseKey);
        Platform::Current().Error(ErrorBoxText(SaveFailureText(saved) + QStringLiteral("；新的基础数未启用")));
    }
    OPENSSL_cleanse(previous, sizeof previous);
}

std::optional<TForm1::TypedAccount> TForm1::CheckedAccount() {
    TypedAccount account{Edit4->text().toUtf8(), Edit5->text().toUtf8(),
                         static_cast<std::int8_t>(ComboBox1->currentIndex())};
    const auto fits = [](const QByteArray& text) {
        return !text.isEmpty() && static_cast<std::size_t>(text.size()) <= kNameBytes && !text.contains('\0');
    };
    if (!fits(account.name) || !fits(account.password) || ComboBox1->currentIndex() < 0) {
        ShowMessage(QStringLiteral("请核对数据"));
        return std::nullopt;
    }
    return account;
}

void TForm1::Button3Click() {
    if (const auto account = CheckedAccount())
        AddUser(account->name.constData(), account->password.constData(), account->level);
}

// The row keeps its level text until the panel is next opened.
void TForm1::Button5Click() {
    if (const auto account = CheckedAccount())
        ModifyUser(account->name.constData(), account->password.constData(), account->level);
}

// Deletes the selected row's own record, whatever its caption now says.
void TForm1::Button4Click() {
    auto* row = dynamic_cast<TUserRow*>(ListView1->currentItem());
    if (row == nullptr || !row->isSelected()) return;
    DeleteRecord(row->Record.get());
    delete row;
}

void TForm1::ListView1Click() {
    auto* row = dynamic_cast<TUserRow*>(ListView1->currentItem());
    if (row == nullptr || !row->isSelected()) return;
    const TUserRecord& record = *row->Record;
    Edit4->setText(QString::fromUtf8(record.Name));
    Edit5->setText(QString::fromUtf8(record.Password));
    ComboBox1->setCurrentIndex(record.Level >= 0 && record.Level < ComboBox1->count() ? record.Level : -1);
}

void TForm1::Button7Click() { HidePanels(); }

void TForm1::N9Click() {
    HidePanels();
    Panel3->show();
}

void TForm1::N10Click() {
    HidePanels();
    Panel4->show();
}
