#pragma once
// The window's edits: sealed files opened in the desktop's program for their
// type (Editing.h), each watched and sealed again a moment after every save,
// listed in a small window of their own with when each was last sealed, what
// went wrong, and a 完成 button.

#include <QFileSystemWatcher>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Editing.h"
#include "FileJob.h"

class TOpenEdits : public QObject {
    Q_OBJECT

public:
    // `owner` is the window the list belongs to.
    explicit TOpenEdits(QWidget* owner);
    ~TOpenEdits() override;  // waits for a seal under way; the folders stay, as a killed window leaves them

    // Where edits are made, once the person has heard what is not safe there
    // (EditPlace::warning) and still wants it; nothing where they do not, or
    // where there is no such place (told).
    std::optional<editing::EditPlace> Place();
    // Takes an edit just begun: its file goes to the desktop's program and its
    // row to the list. A file no program takes is told, and the edit ended.
    void Add(std::unique_ptr<editing::Edit> edit);

    std::size_t Count() const { return rows_.size(); }
    // Brings the list back in front (the person may have closed it while edits are open).
    void ShowList();

signals:
    // An edit was added to the list or left it.
    void CountChanged();

public:
    // Each open edit ended as by its 完成; false where any stays open (told why).
    bool FinishAll();
    // The edits a killed or crashed window left, each sealed back or
    // discarded as the person chooses; those above the level of `keys` are
    // kept, to be asked for again after a login (AfterLogin).
    void TakeLeftEdits(std::shared_ptr<const xiuling::SessionKeys> keys);
    void AfterLogin(std::shared_ptr<const xiuling::SessionKeys> keys);

    // How long the content must stay as it is after a change before it is sealed.
    int PauseMs = 1000;

    // The list, for tests and screen readers: each row's name, state, problem and 完成.
    QWidget* ListWindow() const { return list_; }
    struct RowView {
        QLabel *name, *state, *problem;
        QPushButton* finish;
    };
    std::vector<RowView> Rows() const;
    // Whether a seal is under way or waiting for its pause.
    bool Sealing() const;

private:
    struct Row;
    void Watch(Row& row);
    void Changed(Row& row);
    void StartSeal(Row& row);
    void SealEnded(Row& row);
    void Show(Row& row);
    // A seal's outcome in words on the row, and a conflict in a box too.
    void Tell(Row& row, const editing::SealOutcome& outcome);
    // 完成: asked first where a program still has the file; false where it stays.
    bool Finish(Row& row);
    // Ends the edit (sealed back, or discarded) off the GUI thread, the window waiting.
    editing::SealOutcome End(editing::Edit& edit, bool discard);
    void Remove(Row& row);
    bool Holds(const Row* row) const;

    QWidget* owner_;
    QWidget* list_;
    std::vector<std::unique_ptr<Row>> rows_;
    std::vector<std::unique_ptr<editing::Edit>> waitingForLogin_;  // left edits above the level in force
};
