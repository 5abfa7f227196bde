#pragma once
// Stands in for the real boxes and dialogs: it records every box shown and
// answers the file dialogs from a script, so no test ever waits on a window.

#include <QFile>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform.h"

class ScriptedPlatform : public Platform {
public:
    ScriptedPlatform() { Platform::Install(this); }
    ~ScriptedPlatform() override { Platform::Install(nullptr); }

    void Message(const QString& text) override { messages.push_back(text); }
    void Error(const QString& text) override { errors.push_back(text); }
    // A question is answered from `answers`, else with 是: the commands of the
    // fixture mean the destination they name.
    bool Ask(const QString& question) override {
        questions.push_back(question);
        if (answers.empty()) return true;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<QString> OpenFileName(const QString& start) override {
        openStarts.push_back(start);
        return Answer(openAnswers);
    }
    std::optional<QString> SaveFileName(const QString& start) override {
        saveStarts.push_back(start);
        if (beforeSaveAnswer) beforeSaveAnswer();
        return Answer(saveAnswers);
    }
    std::optional<QString> FirstPassword(const QString& name) override {
        firstPasswordAsked.push_back(name);
        if (whileFirstPasswordAsked) whileFirstPasswordAsked();
        return firstPassword;
    }
    std::optional<int> IdleMinutes(int current) override {
        idleAsked.push_back(current);
        return idleAnswer;
    }
    // The recovery key shown is recorded, and kept as `keptRecoveryKey` answers.
    bool KeptRecoveryKey(const QString& key, const QString& why) override {
        shownKeys.push_back(key);
        shownKeyReasons.push_back(why);
        return keptRecoveryKey;
    }
    std::optional<QString> TypedRecoveryKey(const QString& why) override {
        keyAsked.push_back(why);
        return Answer(typedKeys);
    }
    std::optional<QString> ChosenAccount(const QStringList& names, const QString& proposed) override {
        accountChoices.push_back(names);
        return chosenAccount.value_or(proposed);
    }
    std::optional<QString> NewPassword(const QString& name, const QString& intro) override {
        newPasswordAsked.push_back(name);
        (void)intro;
        return newPassword;
    }
    // A choice is answered from `choices` (an index, nothing for Escape), else with the first.
    std::optional<int> Choose(const QString& text, const QStringList& buttons) override {
        chosen.push_back(text);
        choiceButtons.push_back(buttons);
        if (choices.empty()) return 0;
        const std::optional<int> answer = choices.front();
        choices.pop_front();
        return answer;
    }
    // The file is recorded as the desktop would get it, as a URL; `whileOpening` may play the program.
    bool OpenInProgram(const QString& file) override {
        openedUrls.push_back(QUrl::fromLocalFile(file));
        if (whileOpening) whileOpening(file);
        return programStarts;
    }
    std::optional<QString> FolderName(const QString& start) override {
        folderStarts.push_back(start);
        return Answer(folderAnswers);
    }

    // The names the next dialogs return; nothing stands for Cancel.
    void ChooseFiles(std::optional<QString> open, std::optional<QString> save) {
        openAnswers.push_back(std::move(open));
        saveAnswers.push_back(std::move(save));
    }

    std::vector<QString> messages, errors, questions;
    std::deque<bool> answers;
    std::vector<QString> openStarts, saveStarts, folderStarts;
    std::deque<std::optional<QString>> openAnswers, saveAnswers, folderAnswers;
    std::function<void()> beforeSaveAnswer;  // runs while the save dialog is "open"
    std::optional<QString> firstPassword;    // what the first-use dialog answers
    std::vector<QString> firstPasswordAsked;
    std::function<void()> whileFirstPasswordAsked;  // runs while the first-use dialog is "open"
    int unscriptedDialogs = 0;
    std::optional<int> idleAnswer;  // what the idle-time dialog answers
    std::vector<int> idleAsked;     // the minutes it was shown with
    std::vector<QString> shownKeys, shownKeyReasons, keyAsked, newPasswordAsked;
    bool keptRecoveryKey = true;                   // the key shown is kept, its last group typed back
    std::deque<std::optional<QString>> typedKeys;  // what the recovery key's dialog answers, in turn
    std::vector<QStringList> accountChoices;
    std::optional<QString> chosenAccount;  // what the choice of account answers; else the proposal
    std::optional<QString> newPassword;    // what the new password's dialog answers
    std::vector<QString> chosen;           // the texts of the choices shown
    std::vector<QStringList> choiceButtons;
    std::deque<std::optional<int>> choices;  // what they answer, in turn
    std::vector<QUrl> openedUrls;            // the files handed to the desktop's program
    std::function<void(const QString&)> whileOpening;
    bool programStarts = true;  // whether the desktop has a program for the file

private:
    std::optional<QString> Answer(std::deque<std::optional<QString>>& answers) {
        if (answers.empty()) {
            ++unscriptedDialogs;
            return std::nullopt;
        }
        std::optional<QString> next;
        next.swap(answers.front());
        answers.pop_front();
        return next;
    }
};

// Plays the program a file was handed to (ScriptedPlatform::OpenInProgram):
// saves as editors do, by a new file renamed over it or by writing in place,
// and leaves its own backup and lock files beside it.
class PlayedProgram {
public:
    explicit PlayedProgram(const QUrl& url) : file_(QFile::encodeName(url.toLocalFile()).toStdString()) {}
    const std::string& File() const { return file_; }
    std::string Folder() const { return file_.substr(0, file_.rfind('/')); }

    // As gedit and mousepad: the content to a new file, then renamed over the old one.
    bool SaveByRename(const std::string& content) const {
        const std::string temporary = Folder() + "/.goutputstream-XYZ";
        return Write(temporary, O_CREAT | O_TRUNC, content) && std::rename(temporary.c_str(), file_.c_str()) == 0;
    }
    // As vi with backupcopy=yes: emptied, then written, the same file all along.
    bool SaveInPlace(const std::string& content) const { return Write(file_, O_TRUNC, content); }
    // A backup of the old content and a lock file, as editors leave them while they run.
    bool LeaveBackupAndLock() const {
        return Write(file_ + "~", O_CREAT | O_TRUNC, Read()) && Write(Folder() + "/.~lock.x#", O_CREAT | O_TRUNC, "lock");
    }
    std::string Read() const {
        std::string bytes;
        if (FILE* f = std::fopen(file_.c_str(), "rb")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
            std::fclose(f);
        }
        return bytes;
    }

private:
    static bool Write(const std::string& path, int flags, const std::string& content) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
        if (fd < 0) return false;
        const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        return close(fd) == 0 && ok;
    }
    std::string file_;
};
