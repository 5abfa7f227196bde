#pragma once
// Stands in for the real boxes and dialogs: it records every box shown and
// answers the file dialogs from a script, so no test ever waits on a window.

#include <deque>
#include <functional>
#include <optional>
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
