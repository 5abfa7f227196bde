#include "Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMimeData>
#include <QShowEvent>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Batch.h"
#include "DialogMemory.h"
#include "FileCommands.h"
#include "ProgressWindow.h"
#include "Readable.h"
#include "Recovery.h"
#include "RecoveryKey.h"
#include "Secret.h"
#include "Startup.h"
#include "Strength.h"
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

// A job's progress window appears only once it has lasted this long: quick files show no flash of it.
constexpr int kProgressAfterMs = 100;
constexpr int kProgressEveryMs = 100;

// Whether anything, a dangling link included, has the name `path`.
bool Taken(const QString& path) {
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
}

// `path` where nothing has that name yet, else the first of NAME（2）.EXT,
// NAME（3）.EXT … that is free: the person only chose the folder, not to lose
// what is there.
QString FreeName(const QString& path) {
    if (!Taken(path)) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/')) + 1;
    qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot <= slash) dot = path.size();  // no extension, or a name that only begins with a dot
    for (int n = 2;; ++n) {
        const QString candidate = path.left(dot) + QStringLiteral("（%1）").arg(n) + path.mid(dot);
        if (!Taken(candidate)) return candidate;
    }
}

// What the save dialog proposes for a file handed to the window, in its
// folder: sealing adds the suffix; opening takes it away, or, where the file
// has none, says so in the name. Never the name of a file that exists.
QString ProposedName(const QString& file, bool sealed) {
    const QString suffix = QLatin1String(kSealedSuffix);
    if (!sealed) return FreeName(file + suffix);
    const QString name = QFileInfo(file).fileName();
    if (name.endsWith(suffix) && name != suffix && name != QLatin1Char('.') + suffix && name != QLatin1String("..") + suffix)
        return FreeName(file.chopped(suffix.size()));
    return FreeName(file + QString::fromUtf8(kOpenedMark));
}

// The message of a command that failed, and on its next line why, as the
// command line words it; the destination is named, the person having chosen two files.
QString FailureText(const QString& message, const FileCommandFailure& why) {
    if (why.reason.isEmpty()) return message;
    return message + QLatin1Char('\n') +
           (why.atDestination ? DisplayName(why.file) + QStringLiteral("：") + why.reason : why.reason);
}

// The job's tuning, progress and end, for the command that runs it.
StreamFileOptions OptionsFor(TFileJob& job, const xiuling::Tuning& tuning) {
    StreamFileOptions options;
    options.tuning = tuning;
    options.progress = [&job](std::uint64_t done, std::uint64_t total) { job.SetProgress(done, total); };
    options.cancel = job.CancelFlag();
    options.race = job.Race();
    return options;
}

// What many files tell: only the failures and the skips are named at the end;
// the progress goes to the job.
class CollectingListener : public BatchListener {
public:
    explicit CollectingListener(TFileJob& job) : job_(job) {}
    void Succeeded(const QString&) override {}
    void Failed(const QString& line) override { failures << line; }
    void Skipped(const QString& line) override { skips << line; }
    void Progress(std::uint64_t doneBytes, std::uint64_t totalBytes, std::size_t doneFiles, std::size_t files) override {
        job_.SetProgress(doneBytes, totalBytes, doneFiles, files);
    }
    QStringList failures, skips;

private:
    TFileJob& job_;
};

// At most this many lines are named in the box that ends many files; the rest are counted.
constexpr int kLinesNamed = 20;

}  // namespace

TForm1::TForm1(const Installation& installation, QWidget* parent)
    : QMainWindow(parent), form_(std::make_unique<Ui::TForm1>()), Store(Startup::StoreFor(installation, this)) {
    // The controls, the menu and the dialogs, from the form resource.
    Q_INIT_RESOURCE(xiuling);
    Ui::TForm1& ui = *form_;
    ReadMarkedPanelsAsGroups();  // before the form: a reader may ask for a panel as soon as it is named
    ui.setupUi(this);
    Image1 = ui.Image1;
    Panel1 = ui.Panel1, Panel2 = ui.Panel2, Panel3 = ui.Panel3, Panel4 = ui.Panel4;
    Label1 = ui.Label1, Label2 = ui.Label2, Label3 = ui.Label3, Label4 = ui.Label4;
    Label5 = ui.Label5, Label6 = ui.Label6, Label7 = ui.Label7, Label8 = ui.Label8, Label9 = ui.Label9;
    Edit1 = ui.Edit1, Edit2 = ui.Edit2, Edit3 = ui.Edit3, Edit4 = ui.Edit4, Edit5 = ui.Edit5;
    Button1 = ui.Button1, Button2 = ui.Button2, Button3 = ui.Button3, Button4 = ui.Button4;
    Button5 = ui.Button5, Button6 = ui.Button6, Button7 = ui.Button7;
    ListBox1 = ui.ListBox1, ListBox2 = ui.ListBox2;
    ListView1 = ui.ListView1;
    ComboBox1 = ui.ComboBox1;
    for (const char* name : kLevelNames) ComboBox1->addItem(QString::fromUtf8(name));  // index = level
    ComboBox1->setCurrentIndex(-1);
    MainMenu1 = ui.MainMenu1;
    N1 = ui.N1, N5 = ui.N5, N8 = ui.N8;
    N2 = ui.N2, N3 = ui.N3, N4 = ui.N4, N6 = ui.N6, N7 = ui.N7, N9 = ui.N9, N10 = ui.N10, N11 = ui.N11, N12 = ui.N12;
    N13 = ui.N13;
    N14 = ui.N14;
    StatusBar1 = ui.StatusBar1;
    Label10 = new QLabel(StatusBar1);
    Label10->setObjectName(QStringLiteral("Label10"));
    StatusBar1->addWidget(Label10, 1);
    setFont(FormFont());
    for (QWidget* menu : {static_cast<QWidget*>(MainMenu1), static_cast<QWidget*>(N1), static_cast<QWidget*>(N5),
                          static_cast<QWidget*>(N8)})
        menu->setFont(FormFont());
    ListView1->header()->resizeSection(0, 250);
    ListView1->header()->resizeSection(1, 100);
    ListView1->header()->setStretchLastSection(false);
    ListView1->setItemDelegateForColumn(1, new ReadOnlyColumn(ListView1));
    Edit3->setMaxLength(32767);  // the toolkit's own bound: a key too long is refused with the reason, never cut
    ListBox1->setFont(TextBoxFont());
    ListBox2->setFont(TextBoxFont());
    ShowAsTextBox(ListBox1, 13, TextBoxLines::InCells);  // its frame straight at any scale (Readable.h)
    ShowAsTextBox(ListBox2, 13, TextBoxLines::AsText);
    ListBox1->addItems(ResourceLines(QStringLiteral(":/texts/about.txt")));
    ListBox2->addItems(ResourceLines(QStringLiteral(":/texts/help.txt")));
    // The client area keeps the size the form was laid out for.
    ui.centralwidget->setFixedSize(Image1->size());
    setFixedSize(Image1->width(), Image1->height() + MainMenu1->sizeHint().height() + StatusBar1->sizeHint().height());
    // The form's own place (uic sets only a main window's size), within the screen at any scale.
    const QSize decorated = size() + QSize(8, 8 + style()->pixelMetric(QStyle::PM_TitleBarHeight));  // its frame, about
    move(screen() != nullptr ? PlacedWithin(screen()->availableGeometry(), decorated, QPoint(219, 115)) : QPoint(219, 115));
    setWindowIcon(QIcon(QStringLiteral(":/icons/xiuling.png")));
    setAcceptDrops(true);  // files dropped from a file manager

    installation_ = installation;
    HidePanels();
    startupRead_ = Startup::ReadUserFile(Store);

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
    Wire(N11, &QAction::triggered, &TForm1::N11Click);
    Wire(N12, &QAction::triggered, &TForm1::N12Click);
    Wire(N13, &QAction::triggered, &TForm1::N13Click);
    Wire(N14, &QAction::triggered, &TForm1::N14Click);
    connect(&Edits, &TOpenEdits::CountChanged, this, [this] { N14->setEnabled(!job_ && Edits.Count() > 0); });

    // Enter in a panel's fields is its 确定, and on a button presses it; Escape is in keyPressEvent.
    Wire(Edit1, &QLineEdit::returnPressed, &TForm1::Edit1ReturnPressed);
    Wire(Edit2, &QLineEdit::returnPressed, &TForm1::Button1Click);
    Wire(Edit3, &QLineEdit::returnPressed, &TForm1::Button6Click);
    for (QPushButton* button : {Button1, Button2, Button3, Button4, Button5, Button6, Button7})
        button->setAutoDefault(true);

    // The strength of the base key and of the password, as they are typed; the name counts for the password.
    keyDescription_ = Edit3->accessibleDescription();
    for (QLineEdit* field : {Edit3, Edit4, Edit5})
        connect(field, &QLineEdit::textChanged, this, &TForm1::ShowStrengths);
    ShowStrengths();

    // A session left alone ends by itself, as a password manager locks; any input anywhere in the program counts.
    IdleMinutes = DialogMemory::IdleMinutes();
    IdleTimer.setSingleShot(true);
    Wire(&IdleTimer, &QTimer::timeout, &TForm1::IdleTimeout);
    QApplication::instance()->installEventFilter(this);
    ShowSession();
    AddRecoveryControls();
}

// Closing the window is an ending too: nothing secret outlives it.
TForm1::~TForm1() { Store.WipeSecrets(); }

std::optional<QByteArray> AskFittingPassword(const std::function<std::optional<QString>()>& ask) {
    for (;;) {
        const std::optional<QString> password = ask();
        if (!password) return std::nullopt;
        QByteArray bytes = password->toUtf8();
        const std::optional<QString> problem = PasswordProblem(BytesOf(bytes));
        if (!bytes.isEmpty() && !problem) return bytes;
        xiuling::Wipe(bytes);
        ShowMessage(problem.value_or(QStringLiteral("口令不能为空")));
    }
}

bool TForm1::AskFirstAccount() {
    const QString name = QStringLiteral("Admin");
    std::optional<QByteArray> typed = AskFittingPassword([&] { return Platform::Current().FirstPassword(name); });
    if (!typed) return false;
    QByteArray& bytes = *typed;
    // The account only under a key the person has kept: the way back should the password be forgotten.
    Recovery::KeyText key;
    if (!xiuling::MakeRecoveryKey(key.text)) {
        Platform::Current().Error(ErrorBoxText(QStringLiteral("无法生成随机的密钥")));
        return false;
    }
    if (!ShowRecoveryKey(key.text, QStringLiteral("管理员 %1 的口令已选好。下面是这个安装目录的恢复密钥。").arg(name))) {
        xiuling::Wipe(bytes);
        return false;
    }
    const UserFileSave saved = Store.MakeFirstAccount(name.toUtf8().constData(), bytes.constData(), key.text);
    xiuling::Wipe(bytes);
    if (saved.outcome == UserFileSave::Outcome::Exists) {
        // Made meanwhile by another program: its account stands, and this password was never taken.
        startupRead_ = Store.LoadUserFile();
        ShowMessage(QStringLiteral("安装目录已有账户：管理员 Admin 的口令已由另一个程序设定，您输入的口令未被采用，"
                                   "请用那个口令登陆"));
        return true;
    }
    if (!saved.Written()) {
        Platform::Current().Error(ErrorBoxText(SaveFailureText(saved)));
        return false;
    }
    startupRead_ = UserFileRead{};
    return true;
}

void TForm1::ShowStrengths() {
    const struct {
        QLineEdit* field;
        QLabel* label;
        QString what, description;
        QStringList related;
    } shown[] = {
        {Edit3, Label8, QStringLiteral("基础数"), keyDescription_, {}},
        {Edit5, Label9, QStringLiteral("口令"), QString(), {Edit4->text()}},
    };
    for (const auto& s : shown) {
        QStringList description;
        if (!s.description.isEmpty()) description << s.description;
        if (s.field->text().isEmpty()) {
            s.label->hide();  // nothing typed: nothing to judge
        } else {
            const QString word = StrengthOf(s.field->text(), s.related).Word();
            s.label->setText(QStringLiteral("强度：") + word);
            s.label->setAccessibleName(s.what + QStringLiteral("强度：") + word);
            s.label->show();
            description << QStringLiteral("强度：") + word;
        }
        s.field->setAccessibleDescription(description.join(QStringLiteral("；")));
    }
}

void TForm1::HidePanels() {
    for (QWidget* panel : {Panel1, Panel2, Panel3, Panel4}) Conceal(panel);
}

// A hidden panel's field keeps the keyboard where Qt is left to it: typed keys
// would go to it unseen (Enter a base key unseen!) and a field's own keys
// would take the shortcuts'. The window takes the focus back instead.
void TForm1::Conceal(QWidget* panel) {
    const QWidget* focused = QApplication::focusWidget();
    panel->hide();
    if (focused != nullptr && panel->isAncestorOf(focused)) setFocus(Qt::OtherFocusReason);
}

void TForm1::AddLevelColumn(QTreeWidgetItem* row, int level) { row->setText(1, QString::fromUtf8(LevelName(level))); }

void TForm1::RowsCleared() { ListView1->clear(); }

void TForm1::RowAdded(const TUserPtr& record) {
    if (!rowsShown_) return;
    auto* row = new TUserRow(record);
    row->setText(0, QString::fromUtf8(record->Name));
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    AddLevelColumn(row, record->Level);
    ListView1->addTopLevelItem(row);
}

// The row goes with its record; one changed keeps its text until the panel is next opened.
void TForm1::RowRemoved(const TUserPtr& record) {
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
        const auto* row = dynamic_cast<TUserRow*>(ListView1->topLevelItem(i));
        if (row != nullptr && row->Record == record) return delete row;
    }
}

void TForm1::NameTaken() { ShowMessage(QStringLiteral("用户名已有")); }

void TForm1::LastSystemUser() { ShowMessage(QStringLiteral("至少要保留一个系统用户")); }

QString TForm1::SaveFailureText(const UserFileSave& save) const {
    const QString path = DisplayName(QByteArray::fromStdString(Store.UserFilePath()));
    QString reason;
    switch (save.outcome) {
        case UserFileSave::Outcome::Written:
        case UserFileSave::Outcome::Failed: reason = EngineFaultText(save.fault, save.error); break;
        case UserFileSave::Outcome::Empty: reason = QStringLiteral("用户列表为空"); break;
        case UserFileSave::Outcome::Exists: reason = QStringLiteral("已有账户"); break;
        case UserFileSave::Outcome::Refused:
            reason = save.refused.empty()
                         ? QStringLiteral("当前的登陆不能更改账户或基础数")
                         : QStringLiteral("账户 %1 的口令无法用现有的密钥解出（可能是伪造的或已损坏），未作任何改动")
                               .arg(DisplayName(QByteArray::fromStdString(save.refused)));
            break;
    }
    return QStringLiteral("无法保存用户文件 %1：%2").arg(path, reason);
}

// The list in memory keeps the change; the administrator must know the file did not.
void TForm1::SaveFailed(const UserFileSave& save) { Platform::Current().Error(ErrorBoxText(SaveFailureText(save))); }

// Every change was written when it was made, so there is nothing to save.
// Ends at once, as the menu says, once nothing secret is left in memory (no
// destructor runs after _Exit); but not over open edits, whose plaintext would
// stay behind till the next start: they are finished first, as closing does.
void TForm1::N4Click() {
    if (!FinishEditsBeforeClosing()) return;
    Store.WipeSecrets();
    if (BeforeExit) BeforeExit();
    std::_Exit(0);
}

void TForm1::N6Click() { FileEncrypt(); }
void TForm1::N7Click() { FileDecrypt(); }

void TForm1::N14Click() { Edits.ShowList(); }

void TForm1::N13Click() {
    const Command command(*this);
    if (OpenDialog1.Execute()) FileEdit(OpenDialog1.FileName);
}

void TForm1::FileEdit(const QString& file) {
    const Command command(*this);
    const QByteArray from = QFile::encodeName(file);
    const std::shared_ptr<const xiuling::SessionKeys> keys = Store.Keys();
    if (!keys || !MayOpen(file)) return;
    const std::optional<editing::EditPlace> place = Edits.Place();
    if (!place) return;
    std::unique_ptr<editing::Edit> edit;
    FileCommandFailure why;
    RunJob(QStringLiteral("正在解密 %1"), from, [&](TFileJob&) { edit = editing::Edit::Begin(*place, keys, from, &why); });
    if (!edit) return TellOpenFailure(why);
    Edits.Add(std::move(edit));
}

void TForm1::TakeLeftEdits() {
    const Command command(*this);
    Edits.TakeLeftEdits(Store.Keys());
}

bool TForm1::FinishEditsBeforeClosing() {
    if (Edits.Count() == 0) return true;
    if (!Platform::Current().Ask(QStringLiteral("还有 %1 个文件正在编辑。\n要完成这些编辑并关闭窗口吗？").arg(Edits.Count())))
        return false;
    return Edits.FinishAll();
}

TForm1::Command::~Command() {
    if (--form_.commands_ == 0 && !form_.waitingFiles_.empty())
        QTimer::singleShot(0, &form_, [form = &form_] { form->TakeWaitingFiles(); });
}

// The save dialog proposes the name that goes with `source` in its folder
// (ProposedName), free of any file: one Enter never replaces one. A name the
// person chooses over a file is theirs once they say so (TFileDialog).
bool TForm1::AskDestination(const QString& source, bool sealed) {
    SaveDialog1.FileName = ProposedName(QFileInfo(source).absoluteFilePath(), sealed);
    return SaveDialog1.Execute();
}

void TForm1::FileEncrypt() {
    const Command command(*this);
    if (!OpenDialog1.Execute() || !AskDestination(OpenDialog1.FileName, false)) return;
    SealChosenFile();
}

void TForm1::FileDecrypt() {
    const Command command(*this);
    if (!OpenDialog1.Execute() || !MayOpen(OpenDialog1.FileName) || !AskDestination(OpenDialog1.FileName, true)) return;
    OpenChosenFile();
}

// What its header says of a file to open, before the person is asked where to
// put its plaintext: what would fail is told now (TellOpenFailure).
bool TForm1::MayOpen(const QString& file) {
    const std::shared_ptr<const xiuling::SessionKeys> keys = Store.Keys();
    FileCommandFailure why;
    if (!keys || CheckSealedFile(*keys, QFile::encodeName(file), &why)) return true;  // no keys: the job tells
    TellOpenFailure(why);
    return false;
}

// A file sealed above the level in force, or of an older version the session
// cannot open, opens after a login: the login panel follows the message, as 用户登陆 shows it.
void TForm1::TellOpenFailure(const FileCommandFailure& why) {
    ShowMessage(FailureText(QStringLiteral("解密失败"), why));
    if (why.fault == xiuling::Fault::LevelTooHigh || why.fault == xiuling::Fault::NeedsBaseKey) N3Click();
}

void TForm1::SealChosenFile() {
    const QByteArray from = QFile::encodeName(OpenDialog1.FileName), to = QFile::encodeName(SaveDialog1.FileName);
    const std::shared_ptr<const xiuling::SessionKeys> keys = Store.Keys();  // the job holds them to its end
    bool ok = false;
    FileCommandFailure why;
    if (keys)
        RunJob(QStringLiteral("正在加密 %1"), from,
               [&](TFileJob& job) { ok = StreamSealFile(*keys, from, to, OptionsFor(job, FileTuning), &why); });
    if (!ok && why.fault == xiuling::Fault::Cancelled) return;  // as a cancelled dialog: no message
    notices_.Ended(ok ? QStringLiteral("加密成功") : QStringLiteral("加密失败"), DisplayName(from));
    if (ok) return ShowMessage(QStringLiteral("加密成功"));
    // The source could not be opened, or not read to its end as it was: the class library's errors.
    if (!why.atDestination && why.opening) throw EFOpenError(from);
    if (!why.atDestination && (why.fault == xiuling::Fault::System || why.fault == xiuling::Fault::SourceChanged))
        throw EReadError();
    ShowMessage(FailureText(QStringLiteral("加密失败"), why));
}

void TForm1::OpenChosenFile() {
    const QByteArray from = QFile::encodeName(OpenDialog1.FileName), to = QFile::encodeName(SaveDialog1.FileName);
    const std::shared_ptr<const xiuling::SessionKeys> keys = Store.Keys();  // the job holds them to its end
    bool ok = false;
    FileCommandFailure why;
    if (keys)
        RunJob(QStringLiteral("正在解密 %1"), from,
               [&](TFileJob& job) { ok = StreamOpenSealedFile(*keys, from, to, OptionsFor(job, FileTuning), &why); });
    if (!ok && why.fault == xiuling::Fault::Cancelled) return;
    notices_.Ended(ok ? QStringLiteral("解密成功") : QStringLiteral("解密失败"), DisplayName(from));
    if (ok) return ShowMessage(QStringLiteral("解密成功"));
    TellOpenFailure(why);
}

void TForm1::Queue(const QStringList& files, HandedAction action) {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    if (!files.isEmpty()) waitingFiles_.push_back({files, action});
}

void TForm1::OpenFiles(const QStringList& files, HandedAction action) {
    Queue(files, action);
    TakeWaitingFiles();
}

void TForm1::HandOver(const QStringList& files, HandedAction action) {
    Queue(files, action);
    QTimer::singleShot(0, this, [this] { TakeWaitingFiles(); });
}

void TForm1::TellUnopenedFiles() {
    QStringList files;
    for (const Handed& handed : waitingFiles_) files << handed.files;
    waitingFiles_.clear();
    if (files.isEmpty()) return;
    QStringList lines{QStringLiteral("窗口已关闭，以下文件未打开：")};
    for (qsizetype i = 0; i < files.size() && i < kLinesNamed; ++i) lines << DisplayName(QFile::encodeName(files[i]));
    if (files.size() > kLinesNamed) lines << QStringLiteral("……另有 %1 个未列出").arg(files.size() - kLinesNamed);
    Platform::Current().Error(lines.join(QLatin1Char('\n')));
}

void TForm1::TakeWaitingFiles() {
    if (waitingFiles_.empty() || closeAfterJob_ || closed_) return;
    // Not inside another command, its dialogs or its box, nor inside any other box: they would see their names change.
    if (commands_ > 0 || job_ || QApplication::activeModalWidget() != nullptr) {
        if (!retryScheduled_) {
            retryScheduled_ = true;
            QTimer::singleShot(200, this, [this] {
                retryScheduled_ = false;
                TakeWaitingFiles();
            });
        }
        return;
    }
    const Handed handed = waitingFiles_.front();
    waitingFiles_.pop_front();
    const Command command(*this);  // when it ends, the next handing-over
    RunHandler([&] { OpenFilesNow(handed.files, handed.action); });
}

void TForm1::OpenFilesNow(const QStringList& files, HandedAction action) {
    const QFileInfo first(files.constFirst());
    if (files.size() == 1 && !first.isDir()) {
        const QString file = first.absoluteFilePath();
        const QByteArray name = QFile::encodeName(file);
        if (!first.isFile() || access(name.constData(), R_OK) != 0) throw EFOpenError(name);  // before any dialog
        const std::optional<CommandId> command = CommandOf(action);
        const bool sealed = command ? *command == CommandId::Decrypt : LooksSealed(name.constData());
        OpenDialog1.FileName = file;
        if (sealed && !command) return FileEdit(file);  // a double-click on a sealed file: to be edited
        if ((sealed && !MayOpen(file)) || !AskDestination(file, sealed)) return;
        sealed ? OpenChosenFile() : SealChosenFile();
        return;
    }
    if (const std::optional<QString> folder = Platform::Current().FolderName(first.absolutePath()))
        RunManyFiles(files, *folder, action);
}

void TForm1::RunManyFiles(const QStringList& files, const QString& folder, HandedAction action) {
    const std::shared_ptr<const xiuling::SessionKeys> keys = Store.Keys();
    if (!keys) return ShowMessage(QStringLiteral("完成 0 个，失败 %1 个，跳过 0 个").arg(files.size()));
    BatchOptions options;
    options.command = CommandOf(action);
    options.nameUnsuffixed = true;  // as one file handed over is named
    options.recursive = true;
    options.target = QFile::encodeName(folder).toStdString();
    options.offerForce = false;
    std::vector<std::string> sources;
    for (const QString& file : files)
        sources.push_back(QFile::encodeName(QFileInfo(file).absoluteFilePath()).toStdString());
    BatchCounts counts;
    QStringList failures, skips;
    RunJob(QStringLiteral("正在处理 %1 个文件或文件夹，放到 %2").arg(files.size()).arg(DisplayName(QFile::encodeName(folder))),
           QStringLiteral("正在处理 %1 个文件或文件夹").arg(files.size()), [&](TFileJob& job) {
               CollectingListener listener(job);
               Batch batch(options, listener);
               if (batch.Plan(sources, job.CancelFlag())) counts = batch.Run(*keys, FileTuning, 0, job.CancelFlag());
               counts.failed = std::max<int>(counts.failed, static_cast<int>(listener.failures.size()));
               failures = listener.failures;
               skips = listener.skips;
           });
    // Stopped before anything was done, as a cancelled dialog: no message. Else what was done is told.
    if (counts.cancelled && counts.done == 0 && counts.failed == 0) return;
    const QString told =
        QStringLiteral("完成 %1 个，失败 %2 个，跳过 %3 个").arg(counts.done).arg(counts.failed).arg(counts.skipped);
    QStringList lines{counts.cancelled ? QStringLiteral("已取消；") + told : told};
    const QStringList named = failures + skips;
    for (qsizetype i = 0; i < named.size() && i < kLinesNamed; ++i) lines << named[i];
    if (named.size() > kLinesNamed) lines << QStringLiteral("……另有 %1 条未列出").arg(named.size() - kLinesNamed);
    notices_.Ended(
        lines.constFirst(),
        QStringLiteral("%1 个文件或文件夹，放到 %2").arg(files.size()).arg(DisplayName(QFile::encodeName(folder))));
    ShowMessage(lines.join(QLatin1Char('\n')));
}

void TForm1::RunJob(const QString& doing, const QByteArray& file, const std::function<void(TFileJob&)>& work) {
    // The bar tells the file with its folder; the title, which a task bar shows cut short, its name alone.
    RunJob(doing.arg(DisplayName(file)),
           doing.arg(DisplayName(QFile::encodeName(QFileInfo(QFile::decodeName(file)).fileName()))), work);
}

void TForm1::RunJob(const QString& what, const QString& title, const std::function<void(TFileJob&)>& work) {
    job_ = std::make_unique<TFileJob>(work);
    SetBusy(true);
    TProgressWindow window(what, title, this);
    progress_ = &window;
    TFileJob& job = *job_;
    notices_.Follow(job);
    connect(&window, &TProgressWindow::cancelRequested, &window, [&job, &window] {
        if (!job.Cancel()) window.SetFinishing();  // too late: the file is being put in place
    });
    const auto update = [&] {
        // Where the pass ended is shown before the window turns to finishing: a job
        // that is finishing has told its last progress already.
        const bool finishing = job.Finishing();
        if (window.isVisible()) window.Show(job.Progress());
        if (finishing) window.SetFinishing();
    };
    // Over the window it belongs to: a window not shown (started for a test) shows none.
    QTimer::singleShot(kProgressAfterMs, &window, [&] {
        if (isVisible()) window.show();
        update();
    });
    QTimer tick;
    connect(&tick, &QTimer::timeout, &window, update);
    tick.start(kProgressEveryMs);
    job.Wait();
    tick.stop();
    if (window.isVisible()) window.Show(job.Progress());  // where it ended, before it goes
    window.hide();
    progress_ = nullptr;
    job_.reset();
    SetBusy(false);
    if (closeAfterJob_) {
        closeAfterJob_ = false;
        QTimer::singleShot(0, this, &QWidget::close);  // closed during the job: now it may close
    }
}

// While a job runs the menus and the panels wait; the window still draws itself (its picture as
// ever) and can be closed.
void TForm1::SetBusy(bool busy) {
    for (QWidget* waiting : {static_cast<QWidget*>(MainMenu1), static_cast<QWidget*>(Panel1),
                             static_cast<QWidget*>(Panel2), static_cast<QWidget*>(Panel3), static_cast<QWidget*>(Panel4)})
        waiting->setEnabled(!busy);
    for (QAction* command : {N2, N3, N4, N6, N7, N9, N10, N11, N12, N13})
        command->setEnabled(!busy);  // their shortcuts too
    N14->setEnabled(!busy && Edits.Count() > 0);
    if (busy) {
        QApplication::setOverrideCursor(Qt::BusyCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

// Closing the window during a job stops the job first; the window closes once it has.
// What was handed over and not yet opened is told as the window goes: the starts that sent it were told it arrived.
void TForm1::closeEvent(QCloseEvent* event) {
    if (!job_ && !FinishEditsBeforeClosing()) return event->ignore();
    if (!job_) {
        closed_ = true;
        while (!waitingFiles_.empty()) TellUnopenedFiles();  // more may come while its box is open
        return QMainWindow::closeEvent(event);
    }
    closeAfterJob_ = true;
    job_->Cancel();
    event->ignore();
}

QPoint PlacedWithin(const QRect& available, const QSize& frame, const QPoint& wanted) {
    const auto within = [](int at, int length, int low, int high) {
        return std::max(low, std::min(at, high - length));  // high: one past the last pixel
    };
    return {within(wanted.x(), frame.width(), available.left(), available.left() + available.width()),
            within(wanted.y(), frame.height(), available.top(), available.top() + available.height())};
}

void TForm1::showEvent(QShowEvent* event) {
    closed_ = false;
    QMainWindow::showEvent(event);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (!urls.isEmpty() && std::all_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); }))
        event->acceptProposedAction();  // during a job too: they wait for it
}

void TForm1::dropEvent(QDropEvent* event) {
    QStringList files;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
    event->acceptProposedAction();
    // After the drop has ended: a job must not run inside the file manager's drag.
    QTimer::singleShot(0, this, [this, files] { OpenFiles(files); });
}

// A panel opens with its first empty field ready for typing: the name, else the password.
void TForm1::FocusFirstEmpty(QLineEdit* name, QLineEdit* password) {
    (name->text().isEmpty() ? name : password)->setFocus(Qt::OtherFocusReason);
}

// Escape closes the panel shown, as its 取消 or 关闭 would; a field that uses Escape itself (an edit of a
// row in place, an open list) has taken it before it comes here.
void TForm1::keyPressEvent(QKeyEvent* event) {
    // F10 opens the first menu, as on GNOME and KDE; the arrows go on from there.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::NoModifier && MainMenu1->isEnabled()) {
        MainMenu1->setActiveAction(N1->menuAction());
        if (!N1->actions().isEmpty()) N1->setActiveAction(N1->actions().constFirst());
        return event->accept();
    }
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier)
        return QMainWindow::keyPressEvent(event);
    if (progress_ != nullptr) {  // the job's window need not be the one in front for Escape to stop it
        progress_->reject();
    } else if (Panel1->isVisible()) {
        RunHandler([this] { Button2Click(); });
    } else if (Panel2->isVisible()) {
        RunHandler([this] { Button7Click(); });
    } else if (Panel3->isVisible() || Panel4->isVisible()) {
        HidePanels();
    } else {
        return QMainWindow::keyPressEvent(event);
    }
    event->accept();
}

void TForm1::N3Click() {
    HidePanels();
    Panel1->show();
    FocusFirstEmpty(Edit1, Edit2);
}

void TForm1::Button1Click() {
    const QByteArray name = Edit1->text().toUtf8();
    const QByteArray password = Edit2->text().toUtf8();
    // What no account can hold is told so, never cut (at a NUL, say) to what one might.
    if (const std::optional<QString> problem = AccountProblem(BytesOf(name), BytesOf(password))) {
        ShowMessage(*problem);
        return;
    }
    if (!Startup::LogIn(Store, name.constData(), password.constData())) {
        ShowMessage(QStringLiteral("密码错误"));
        return;
    }
    Conceal(Panel1);
    ShowSession();
    StartIdleTimer();
    ShowMessage(QStringLiteral("你现在的身份是") + QString::fromUtf8(LevelName(Store.CurrentUser->Level)));
    ShowKeyOfOlderInstallation();
    Edits.AfterLogin(Store.Keys());  // edits left above the level there was till now
}

void TForm1::Button2Click() { Conceal(Panel1); }

// Enter in the name is 确定, but with no name yet it only goes on to the password.
void TForm1::Edit1ReturnPressed() {
    if (Edit1->text().isEmpty()) return Edit2->setFocus(Qt::TabFocusReason);
    Button1Click();
}

void TForm1::N2Click() {
    HidePanels();
    if (Store.CurrentUser->Level < xiuling::kTopLevel) {
        ShowMessage(QStringLiteral("请已系统的身份登陆"));
        return;
    }
    // The rows come only now: till a system user opens the panel nothing names the accounts, to a screen
    // reader neither. From the list as it is, in case the file cannot be read again.
    if (!rowsShown_) {
        rowsShown_ = true;
        for (TUserPtr record = Store.UserHead.Next; record; record = record->Next) RowAdded(record);
    }
    Store.LoadUserFile();
    Edit3->setText(QString::fromUtf8(BaseKey, static_cast<qsizetype>(strnlen(BaseKey, kBaseKeyBytes))));
    Panel2->show();
    FocusFirstEmpty(Edit4, Edit5);
}

void TForm1::Button6Click() {
    char previous[sizeof BaseKey];
    std::memcpy(previous, BaseKey, sizeof previous);
    QByteArray text = Edit3->text().toUtf8();
    // A key that does not fit is refused with the reason, never cut: a cut one would be a key nobody knows.
    const std::optional<QString> problem = BaseKeyProblem(BytesOf(text));
    if (problem || (std::strcmp(text.constData(), previous) != 0 && !ConfirmBaseKeyChange(text))) {
        xiuling::Wipe(text);
        xiuling::Wipe(previous);
        if (problem) ShowMessage(*problem);
        return;
    }
    // Every account is carried over to the keys of the new base key; a key that did not reach the file would
    // be gone at the next start, and with it every file sealed under it: only a written one is put in force.
    const UserFileSave saved = Store.ChangeBaseKey(text.constData());
    xiuling::Wipe(text);
    if (!saved.Written()) {
        Platform::Current().Error(ErrorBoxText(SaveFailureText(saved) + QStringLiteral("；新的基础数未启用")));
    } else if (std::strcmp(BaseKey, previous) != 0) {
        AfterBaseKeyChange();
    }
    xiuling::Wipe(previous);
}

std::optional<TForm1::TypedAccount> TForm1::CheckedAccount() {
    TypedAccount account{Edit4->text().toUtf8(), Edit5->text().toUtf8(),
                         static_cast<std::int8_t>(ComboBox1->currentIndex())};
    if (account.name.isEmpty() || account.password.isEmpty() || ComboBox1->currentIndex() < 0) {
        ShowMessage(QStringLiteral("请核对数据"));
        return std::nullopt;
    }
    // Given, but not what an account can hold: the reason, not a guess at which field is wrong.
    if (const std::optional<QString> problem = AccountProblem(BytesOf(account.name), BytesOf(account.password))) {
        ShowMessage(*problem);
        return std::nullopt;
    }
    return account;
}

void TForm1::Button3Click() {
    if (const auto account = CheckedAccount())
        Store.AddUser(account->name.constData(), account->password.constData(), account->level);
}

// The row keeps its level text until the panel is next opened.
void TForm1::Button5Click() {
    if (const auto account = CheckedAccount())
        Store.ModifyUser(account->name.constData(), account->password.constData(), account->level);
}

// Deletes the selected row's own record, whatever its caption now says. No
// row is selected afterwards, until the person selects one: the list would
// make the next row current and selected, and a second press delete it too.
void TForm1::Button4Click() {
    auto* row = dynamic_cast<TUserRow*>(ListView1->currentItem());
    if (row == nullptr || !row->isSelected() || !Store.DeleteRecord(row->Record.get())) return;  // kept: told why
    ListView1->selectionModel()->clear();
    ShowSession();  // its own account deleted, the login is over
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

void TForm1::N11Click() { EndSession(); }

// The time is the person's, kept in their state folder: another installation's window keeps it too.
void TForm1::N12Click() {
    const std::optional<int> minutes = Platform::Current().IdleMinutes(IdleMinutes);
    if (!minutes) return;
    IdleMinutes = std::clamp(*minutes, 0, DialogMemory::kMaxIdleMinutes);
    if (IdleTimer.isActive() || Store.LoggedIn()) StartIdleTimer();  // a session under way: from now
    if (!DialogMemory::RememberIdleMinutes(IdleMinutes))
        ShowMessage(QStringLiteral("无法保存自动注销的时间：只在这次运行中有效"));
}

// Open edits stay open, each with the key of its own file's level alone
// (Editing.h): it seals that one file again at that level and the window opens
// nothing with it, so the level in force is 0 all the same. Finishing them
// here instead would take the file from under its program, unsaved changes
// lost, and no one may be there to be asked when the idle time runs out.
void TForm1::EndSession() {
    IdleTimer.stop();
    Conceal(Panel2);  // the base key and the passwords are on it
    for (QLineEdit* field : {Edit2, Edit3, Edit4, Edit5}) field->clear();
    ComboBox1->setCurrentIndex(-1);
    ListView1->clear();
    rowsShown_ = false;  // no rows till a system user opens the panel again
    Store.LogOut();
    ShowSession();
}

void TForm1::IdleTimeout() {
    // A command's dialogs, its job or its message: its keys stay till it ends; then the session does.
    if (commands_ > 0 || job_) return IdleTimer.start(1000);
    EndSession();
    ShowMessage(QStringLiteral("已有 %1 分钟没有操作，已自动注销：现在的身份是普通用户").arg(IdleMinutes));
}

void TForm1::StartIdleTimer() {
    if (IdleMinutes > 0) {
        IdleTimer.start(std::chrono::minutes(IdleMinutes));
    } else {
        IdleTimer.stop();
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
            if (IdleTimer.isActive()) StartIdleTimer();
            break;
        default: break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::ShowSession() {
    const std::shared_ptr<const xiuling::SessionKeys> keys = Store.Keys();
    const QString level = QString::fromUtf8(LevelName(keys ? keys->KeyLevel() : 0));
    Label10->setText(Store.LoggedIn()
                         ? QStringLiteral("已登陆：%1（%2）").arg(QString::fromUtf8(Store.CurrentUser->Name), level)
                         : QStringLiteral("未登陆（%1）").arg(level));
}
