#include "Unit1.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QMenuBar>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "AtomicFile.h"

namespace {

// A CJK font at a size whose glyphs fit the form's fixed label sizes (12 px per character).
QFont FormFont() {
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("SimSun")});
    font.setPixelSize(12);
    return font;
}

// Shows the busy cursor while a command works; gone before its message is shown.
class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// The source of an encryption, open for reading.
class SourceFile {
public:
    explicit SourceFile(const QString& name) : fd_(open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0 || fstat(fd_, &st_) != 0 || !S_ISREG(st_.st_mode)) {
            if (fd_ >= 0) close(fd_);
            throw EFOpenError(name);
        }
    }
    ~SourceFile() { close(fd_); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    std::int64_t Size() const { return st_.st_size; }
    // Whether `name` is this very file, under any name or link.
    bool IsSameFileAs(const QString& name) const {
        struct stat other {};
        return stat(QFile::encodeName(name).constData(), &other) == 0 && other.st_dev == st_.st_dev &&
               other.st_ino == st_.st_ino;
    }
    void ReadAll(char* into) const {
        if (!xiuling::ReadFully(fd_, into, static_cast<std::uint64_t>(Size()))) throw EReadError();
    }

private:
    int fd_;
    struct stat st_ {};
};

}  // namespace

TForm1::TForm1(const Installation& installation, QWidget* parent)
    : QMainWindow(parent),
      TUserStore(QFile::encodeName(installation.UserFilePath()).toStdString()),
      installation_(installation) {
    // The controls, the menu and the dialogs, from the form resource.
    Q_INIT_RESOURCE(xiuling);
    setupUi(this);
    setFont(FormFont());
    for (QWidget* menu : {static_cast<QWidget*>(MainMenu1), static_cast<QWidget*>(N1), static_cast<QWidget*>(N5),
                          static_cast<QWidget*>(N8)})
        menu->setFont(FormFont());
    ListView1->header()->resizeSection(0, 250);
    ListView1->header()->resizeSection(1, 100);
    ListView1->header()->setStretchLastSection(false);
    // The client area keeps the size the form was laid out for.
    centralwidget->setFixedSize(Image1->size());
    setFixedSize(Image1->width(), Image1->height() + MainMenu1->sizeHint().height());

    HidePanels();
    Encode = std::make_unique<TEncode>();
    ResetUsers();  // nobody logged in; the user file's key is the default base key
    LoadUserFile();

    Wire(N3, &QAction::triggered, &TForm1::N3Click);
    Wire(N4, &QAction::triggered, &TForm1::N4Click);
    Wire(N6, &QAction::triggered, &TForm1::N6Click);
    Wire(N7, &QAction::triggered, &TForm1::N7Click);
    Wire(Button1, &QPushButton::clicked, &TForm1::Button1Click);
    Wire(Button2, &QPushButton::clicked, &TForm1::Button2Click);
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

// Every change was written when it was made, so there is nothing to save.
void TForm1::N4Click() { std::_Exit(0); }

void TForm1::N6Click() { FileEncrypt(); }
void TForm1::N7Click() { FileDecrypt(); }

void TForm1::PrepareEngine() {
    Encode->Level = CurrentUser->Level;  // sign-extended
    Encode->Mode = 31;
    std::memset(Encode->Key, 0, sizeof Encode->Key);
    std::memcpy(Encode->Key, BaseKey, strnlen(BaseKey, kBaseKeyBytes));
}

void TForm1::FileEncrypt() {
    PrepareEngine();
    Encode->SetCheckTop();  // starts deriving the key while the dialogs are open
    if (!OpenDialog1.Execute() || !SaveDialog1.Execute()) return;

    bool ok = false;
    {
        BusyCursor busy;
        const SourceFile source(OpenDialog1.FileName);
        // Writing over the source would destroy it before it was read: refuse before anything is written.
        if (!source.IsSameFileAs(SaveDialog1.FileName)) {
            // The engine's own room for the plaintext: enciphered in place, one file's size of memory.
            if (char* buffer = Encode->PlainBuffer(source.Size())) {
                source.ReadAll(buffer);
                ok = Encode->RunEnCodeTo(buffer, source.Size()) &&
                     Encode->SaveToFile(QFile::encodeName(SaveDialog1.FileName).constData());
            }
        }
    }
    ShowMessage(ok ? QStringLiteral("加密成功") : QStringLiteral("加密失败"));
}

void TForm1::FileDecrypt() {
    if (!OpenDialog1.Execute() || !SaveDialog1.Execute()) return;
    PrepareEngine();

    bool ok = false;
    {
        BusyCursor busy;
        // The plaintext is written beside the destination and renamed over it only when whole.
        ok = Encode->LoadToFile(QFile::encodeName(OpenDialog1.FileName).constData()) && Encode->DiEncode2() &&
             xiuling::WriteFileAtomically(QFile::encodeName(SaveDialog1.FileName).constData(), Encode->Data,
                                          static_cast<std::uint64_t>(Encode->Size));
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
    TUserRecord* before = FindUser(name.constData(), password.constData(), true);
    if (before == nullptr) {
        ShowMessage(QStringLiteral("密码错误"));
        return;
    }
    CurrentUser = before->Next;
    Panel1->hide();
    ShowMessage(QStringLiteral("你现在的身份是") + QString::fromUtf8(LevelName(CurrentUser->Level)));
}

void TForm1::Button2Click() { Panel1->hide(); }
