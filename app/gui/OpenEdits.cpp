#include "OpenEdits.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QVBoxLayout>

#include <sys/stat.h>

#include "Errors.h"
#include "Platform.h"

namespace {

QString NameOf(const QByteArray& path) {
    return DisplayName(QFile::encodeName(QFileInfo(QFile::decodeName(path)).fileName()));
}

QString ConflictText(const QByteArray& sealedFile, const QByteArray& written) {
    return QStringLiteral("%1 在编辑期间已被别人改动，没有覆盖它：改动已加密保存为 %2").arg(DisplayName(sealedFile), NameOf(written));
}

}  // namespace

struct TOpenEdits::Row {
    std::unique_ptr<editing::Edit> edit;
    QByteArray opened;  // the sealed file opened: after a conflict the edit seals to another
    QFileSystemWatcher watcher;
    QTimer pause;
    std::unique_ptr<TFileJob> sealing;  // a seal under way, off the GUI thread
    editing::SealOutcome outcome;       // the last one's, written by its job
    bool changedAgain = false;          // changed while a seal was under way: another follows
    bool ending = false;                // its 完成 is under way
    QString problem;                    // the last failure or conflict, in words
    QWidget* line = nullptr;
    RowView view{};
};

TOpenEdits::TOpenEdits(QWidget* owner) : QObject(owner), owner_(owner), list_(new QWidget(owner, Qt::Tool)) {
    list_->setObjectName(QStringLiteral("EditsWindow"));
    list_->setWindowTitle(QStringLiteral("正在编辑的文件"));
    list_->setAccessibleName(QStringLiteral("正在编辑的文件"));
    auto* layout = new QVBoxLayout(list_);
    layout->addStretch(1);
}

// A seal under way holds the edit it seals: it ends first.
TOpenEdits::~TOpenEdits() {
    for (const std::unique_ptr<Row>& row : rows_) row->sealing.reset();
}

std::optional<editing::EditPlace> TOpenEdits::Place() {
    QString why;
    std::optional<editing::EditPlace> place = editing::FindEditPlace(&why);
    if (!place) {
        ShowMessage(QStringLiteral("解密失败\n") + why);
        return std::nullopt;
    }
    // Nothing is written where the plaintext could reach a disk before the person agrees to it.
    if (!place->warning.isEmpty() && !Platform::Current().Ask(place->warning + QStringLiteral("\n仍要打开吗？")))
        return std::nullopt;
    return place;
}

void TOpenEdits::Add(std::unique_ptr<editing::Edit> edit) {
    const QString plain = QFile::decodeName(edit->PlainFile());
    auto row = std::make_unique<Row>();
    row->edit = std::move(edit);
    row->opened = row->edit->SealedFile();
    Row& r = *row;
    // The line of the list: its name, when it was last sealed, what went wrong, and 完成.
    r.line = new QWidget(list_);
    auto* grid = new QGridLayout(r.line);
    grid->setContentsMargins(0, 0, 0, 0);
    r.view.name = new QLabel(NameOf(r.opened), r.line);
    r.view.state = new QLabel(r.line);
    r.view.problem = new QLabel(r.line);
    r.view.problem->setWordWrap(true);
    r.view.finish = new QPushButton(QStringLiteral("完成"), r.line);
    r.view.finish->setAccessibleDescription(r.view.name->text());
    grid->addWidget(r.view.name, 0, 0);
    grid->addWidget(r.view.state, 0, 1);
    grid->addWidget(r.view.finish, 0, 2);
    grid->addWidget(r.view.problem, 1, 0, 1, 3);
    auto* layout = static_cast<QVBoxLayout*>(list_->layout());
    layout->insertWidget(layout->count() - 1, r.line);
    connect(r.view.finish, &QPushButton::clicked, this, [this, p = &r] {
        RunHandler([&] {
            if (Holds(p)) Finish(*p);
        });
    });
    r.pause.setSingleShot(true);
    connect(&r.pause, &QTimer::timeout, this, [this, p = &r] { StartSeal(*p); });
    connect(&r.watcher, &QFileSystemWatcher::fileChanged, this, [this, p = &r] { Changed(*p); });
    connect(&r.watcher, &QFileSystemWatcher::directoryChanged, this, [this, p = &r] { Changed(*p); });
    rows_.push_back(std::move(row));
    Watch(r);
    Show(r);
    if (owner_->isVisible()) list_->show();
    emit CountChanged();
    if (!Platform::Current().OpenInProgram(plain)) {
        ShowMessage(QStringLiteral("没有找到能打开 %1 的程序").arg(r.view.name->text()));
        End(*r.edit, true);  // nothing was changed: nothing to seal
        Remove(r);
    }
}

// The folder tells of a rename over the file (a program's usual save), which
// takes the file's own watch with the old file: it is watched again.
void TOpenEdits::Watch(Row& row) {
    const QString folder = QFile::decodeName(row.edit->Folder()), plain = QFile::decodeName(row.edit->PlainFile());
    if (!row.watcher.directories().contains(folder)) row.watcher.addPath(folder);
    if (!row.watcher.files().contains(plain) && QFileInfo::exists(plain)) row.watcher.addPath(plain);
}

// Sealed only once the content has stayed as it is for a moment: a program
// writes a save in several steps, and a save may come right after another.
void TOpenEdits::Changed(Row& row) {
    if (row.ending) return;
    Watch(row);
    row.pause.start(PauseMs);
}

void TOpenEdits::StartSeal(Row& row) {
    if (row.ending) return;
    if (row.sealing) {
        row.changedAgain = true;
        return;
    }
    // Off the GUI thread, whatever the file's size: the window keeps answering while a large file is sealed.
    editing::Edit* edit = row.edit.get();
    editing::SealOutcome* outcome = &row.outcome;
    row.sealing = std::make_unique<TFileJob>([edit, outcome](TFileJob&) { *outcome = edit->Seal(); });
    connect(row.sealing.get(), &TFileJob::finished, this, [this, p = &row] {
        if (Holds(p)) SealEnded(*p);
    });
}

void TOpenEdits::SealEnded(Row& row) {
    if (!row.sealing) return;              // waited for by its 完成, which tells
    row.sealing.release()->deleteLater();  // its thread has ended; not deleted inside its own signal
    Tell(row, row.outcome);
    if (row.changedAgain) {
        row.changedAgain = false;
        row.pause.start(PauseMs);
    }
}

void TOpenEdits::Tell(Row& row, const editing::SealOutcome& outcome) {
    using Kind = editing::SealOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Unchanged: break;
        case Kind::Sealed: row.problem.clear(); break;
        case Kind::Conflict:
            row.problem = ConflictText(row.opened, outcome.written);
            ShowMessage(row.problem);
            break;
        case Kind::Failed:
            row.problem = QStringLiteral("加密失败：") + outcome.why.reason;
            if (outcome.why.atDestination && !outcome.why.file.isEmpty())
                row.problem = QStringLiteral("加密失败：%1：%2").arg(DisplayName(outcome.why.file), outcome.why.reason);
            break;
    }
    Show(row);
}

void TOpenEdits::Show(Row& row) {
    const std::int64_t ms = row.edit->LastSealedMs();
    row.view.state->setText(ms == 0 ? QStringLiteral("尚未改动")
                                    : QStringLiteral("上次加密：") +
                                          QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss")));
    row.view.problem->setText(row.problem);
    row.view.problem->setVisible(!row.problem.isEmpty());
}

editing::SealOutcome TOpenEdits::End(editing::Edit& edit, bool discard) {
    editing::SealOutcome outcome;
    TFileJob job([&](TFileJob&) { outcome = edit.Finish(discard); });
    job.Wait();
    return outcome;
}

bool TOpenEdits::Finish(Row& row) {
    if (row.ending) return false;
    row.ending = true;
    row.view.finish->setEnabled(false);
    row.pause.stop();
    if (row.sealing) {  // its outcome is told here, with the last seal's
        row.sealing->Wait();
        row.sealing.reset();
        Tell(row, row.outcome);
    }
    const QString name = row.view.name->text();
    const std::vector<QString> programs = row.edit->ProgramsUsingIt();
    if (!programs.empty()) {
        QStringList names;
        for (const QString& program : programs) names << program;
        if (!Platform::Current().Ask(
                QStringLiteral("%1 仍被 %2 打开。\n要结束编辑吗？之后在那里保存的改动不会再加密回去。")
                    .arg(name, names.join(QStringLiteral("、"))))) {
            row.ending = false;
            row.view.finish->setEnabled(true);
            row.pause.start(PauseMs);  // a save the pause was waiting for is sealed as ever
            return false;
        }
    }
    const editing::SealOutcome outcome = End(*row.edit, false);
    if (outcome.kind == editing::SealOutcome::Kind::Failed) {
        Tell(row, outcome);
        row.ending = false;
        row.view.finish->setEnabled(true);
        ShowMessage(QStringLiteral("未能完成 %1 的编辑，解密的内容仍留着：\n%2").arg(name, row.problem));
        return false;
    }
    if (outcome.kind == editing::SealOutcome::Kind::Conflict) ShowMessage(ConflictText(row.opened, outcome.written));
    Remove(row);
    return true;
}

void TOpenEdits::Remove(Row& row) {
    for (auto it = rows_.begin(); it != rows_.end(); ++it) {
        if (it->get() != &row) continue;
        row.line->deleteLater();
        rows_.erase(it);
        break;
    }
    if (rows_.empty()) list_->hide();
    emit CountChanged();
}

void TOpenEdits::ShowList() {
    if (rows_.empty()) return;
    list_->show();
    list_->raise();
    list_->activateWindow();
}

bool TOpenEdits::Holds(const Row* row) const {
    for (const std::unique_ptr<Row>& held : rows_)
        if (held.get() == row) return true;
    return false;
}

bool TOpenEdits::FinishAll() {
    std::vector<Row*> open;
    for (const std::unique_ptr<Row>& row : rows_) open.push_back(row.get());
    bool all = true;
    for (Row* row : open)
        if (Holds(row) && !Finish(*row)) all = false;
    return all && rows_.empty();
}

std::vector<TOpenEdits::RowView> TOpenEdits::Rows() const {
    std::vector<RowView> views;
    for (const std::unique_ptr<Row>& row : rows_) views.push_back(row->view);
    return views;
}

bool TOpenEdits::Sealing() const {
    for (const std::unique_ptr<Row>& row : rows_)
        if (row->sealing || row->pause.isActive()) return true;
    return false;
}

void TOpenEdits::TakeLeftEdits(std::shared_ptr<const xiuling::SessionKeys> keys) {
    QString why;
    const std::optional<editing::EditPlace> place = editing::FindEditPlace(&why);
    if (!place) return;  // no place: no edit could have been left there
    std::vector<std::unique_ptr<editing::Edit>> left = editing::FindLeftEdits(*place, keys);
    for (std::unique_ptr<editing::Edit>& edit : left) waitingForLogin_.push_back(std::move(edit));
    AfterLogin(std::move(keys));
}

void TOpenEdits::AfterLogin(std::shared_ptr<const xiuling::SessionKeys> keys) {
    std::vector<std::unique_ptr<editing::Edit>> left;
    left.swap(waitingForLogin_);
    for (std::unique_ptr<editing::Edit>& edit : left) {
        // A folder whose record cannot be read says not where its content came from: it can only go.
        const bool known = edit->HasRecord();
        const QString question =
            known ? QStringLiteral("上次未完成的编辑：%1").arg(NameOf(edit->SealedFile()))
                  : QStringLiteral("上次未完成的编辑：%1\n它的记录已无法读出，不知道它来自哪个文件，只能丢弃")
                        .arg(DisplayName(edit->Folder()));
        // Its content goes back only at its own level: a session below it keeps it for a login.
        if (known && !edit->CanSeal() && !(keys && edit->UseKeys(keys))) {
            ShowMessage(question + QStringLiteral("\n它的加密权限高于当前用户的权限，请先以能打开它的用户登陆"));
            waitingForLogin_.push_back(std::move(edit));
            continue;
        }
        const QByteArray opened = edit->SealedFile();
        const QStringList choices = known ? QStringList{QStringLiteral("加密回去"), QStringLiteral("丢弃")}
                                          : QStringList{QStringLiteral("丢弃")};
        const std::optional<int> choice = Platform::Current().Choose(question, choices);
        if (!choice) {  // not chosen: asked again after the next login, or at the next start
            waitingForLogin_.push_back(std::move(edit));
            continue;
        }
        const editing::SealOutcome outcome = End(*edit, !known || *choice == 1);
        if (outcome.kind == editing::SealOutcome::Kind::Failed) {
            ShowMessage(QStringLiteral("未能完成上次的编辑，解密的内容仍留着：\n%1").arg(outcome.why.reason));
            waitingForLogin_.push_back(std::move(edit));
        } else if (outcome.kind == editing::SealOutcome::Kind::Conflict) {
            ShowMessage(ConflictText(opened, outcome.written));
        }
    }
}
