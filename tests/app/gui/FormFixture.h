#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InstallationFixture.h"
#include "ScriptedPlatform.h"
#include "TestSupport.h"
#include "Unit1.h"

// An installation in a temporary folder and the window started from it.
class FormTest : public InstallationFixture {
protected:
    void SetUp() override {
        InstallationFixture::SetUp();
        if (HasFatalFailure()) return;
        // What the window keeps for the person goes to a folder of the test's, never to whoever runs it.
        stateHomeSet.Set(stateHome.path().c_str());
    }

    // Starts the window as the program does. An installation has accounts (Admin, "123"), unless the test wrote its
    // own or asked for none.
    TForm1& Start() {
        if (!noAccounts && !testing_support::Exists(dir / "User.db")) WriteUsers({{"Admin", "123", 3}});
        form = std::make_unique<TForm1>(installation);
        xiuling::Tuning cheap;  // cheap key derivation keeps the suite fast; files record their cost
        cheap.kdf = {4, 8, 1};
        form->Store.Encode->SetTuning(cheap);
        return *form;
    }

    // Logs in through the login panel, as a user would.
    void Login(const QString& name, const QString& password) {
        form->N3->trigger();
        form->Edit1->setText(name);
        form->Edit2->setText(password);
        form->Button1->click();
    }

    // Runs a file command with the dialogs answered (a file at `to` replaced:
    // the question is answered 是); the message it showed, if any. A dialog
    // the command did not show leaves no answer to the next.
    QString Command(QAction* item, const std::string& from, const std::string& to) {
        const std::size_t before = platform.messages.size();
        platform.ChooseFiles(QString::fromStdString(from), QString::fromStdString(to));
        item->trigger();
        platform.openAnswers.clear();
        platform.saveAnswers.clear();
        return platform.messages.size() > before ? platform.messages.back() : QString();
    }
    QString Encrypt(const std::string& from, const std::string& to) { return Command(form->N6, from, to); }
    QString Decrypt(const std::string& from, const std::string& to) { return Command(form->N7, from, to); }

    const testing_support::KeptEnvironment stateHomeSet{"XDG_STATE_HOME"};  // put back after the window has gone
    testing_support::TempDir stateHome;                                     // $XDG_STATE_HOME while the test runs
    bool noAccounts = false;  // Start() on an installation without accounts
    ScriptedPlatform platform;
    std::unique_ptr<TForm1> form;
};
