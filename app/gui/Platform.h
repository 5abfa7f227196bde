#pragma once
// The thin layer between the program and the toolkit: the message box, the
// error box, the file and folder dialogs, the first-use dialog, and the
// wrapper every handler runs in, which shows an error escaping it (Errors.h)
// in the error box. It is the only code that opens a box or a dialog, so
// tests can replace it with scripted answers (see Platform::Install).

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include "Errors.h"

class QWidget;

class Platform {
public:
    virtual ~Platform() = default;

    // A modal box with the text and one OK button, no icon, centred on the screen.
    virtual void Message(const QString& text) = 0;
    // A modal box with the error icon, the text and one OK button.
    virtual void Error(const QString& text) = 0;
    // A modal box with the question and two buttons, 是 and 否; 否 is the
    // default and Escape's. True for 是.
    virtual bool Ask(const QString& question) = 0;
    // File dialogs starting at `start`; nothing when the user cancels.
    virtual std::optional<QString> OpenFileName(const QString& start) = 0;
    virtual std::optional<QString> SaveFileName(const QString& start) = 0;
    // A folder dialog starting at `start`, for where many files go; nothing when the user cancels.
    virtual std::optional<QString> FolderName(const QString& start) = 0;
    // Asks for the password of the first account, `name`, of an installation
    // without one (FirstUseDialog): typed twice, masked, not empty, its
    // strength shown. Nothing when the person gives up (the program then ends).
    virtual std::optional<QString> FirstPassword(const QString& name) = 0;
    // Asks after how many minutes without input a session ends (0: never),
    // starting at `current`. Nothing when the person cancels, and from a
    // layer that asks nobody.
    virtual std::optional<int> IdleMinutes(int current) {
        (void)current;
        return std::nullopt;
    }
    // Shows the recovery key `key` (RecoveryKeyDialog), `why` saying what it
    // is: true once the person typed its last group back, false when they gave up.
    virtual bool KeptRecoveryKey(const QString& key, const QString& why) = 0;
    // Asks for a recovery key, `why` saying what for; nothing when the person gives up.
    virtual std::optional<QString> TypedRecoveryKey(const QString& why) = 0;
    // Asks which of the accounts `names` is meant, `proposed` chosen at first; nothing on 取消.
    virtual std::optional<QString> ChosenAccount(const QStringList& names, const QString& proposed) = 0;
    // Asks for a new password of `name` as the first-use dialog asks for a
    // first one, `intro` above the fields; nothing when the person gives up.
    virtual std::optional<QString> NewPassword(const QString& name, const QString& intro) = 0;
    // A modal box with the text and a button for each of `choices`, the first
    // the default; the index of the one chosen, nothing for Escape or the box closed.
    virtual std::optional<int> Choose(const QString& text, const QStringList& choices) = 0;
    // Hands `file` to the desktop's program for its type (QDesktopServices,
    // which is xdg-open); false where none could be started.
    virtual bool OpenInProgram(const QString& file) = 0;

    // The layer in use; the real one unless a test installed another.
    static Platform& Current();
    // Puts `platform` in use (null: the real one again). The caller keeps ownership.
    static void Install(Platform* platform);
};

// The application's title, the caption of every box: the executable's file
// name up to its first ".", every character after the first in lower case.
QString ApplicationTitle();
QString TitleFromFileName(const QString& fileName);

void ShowMessage(const QString& text);

// What the save dialog asks before `file`, which exists, is replaced.
QString ReplaceQuestion(const QString& file);

// Runs a handler; an error escaping it is shown in the error box and the
// program goes on. Any other exception shows its own text.
template <typename Handler>
void RunHandler(Handler&& handler) {
    try {
        std::forward<Handler>(handler)();
    } catch (const ELibraryError& e) {
        Platform::Current().Error(ErrorBoxText(e.Message()));
    } catch (const std::exception& e) {
        Platform::Current().Error(ErrorBoxText(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        Platform::Current().Error(QString());  // not an error of ours: no text of its own, as at the entry
    }
}

// A file dialog as the window holds it: it remembers the name last chosen in it.
class TFileDialog {
public:
    enum class Kind { Open, Save };
    explicit TFileDialog(Kind kind) : kind_(kind) {}

    // Shows the dialog starting at FileName; true (and FileName set) when a name was chosen.
    // A save dialog asks before it takes the name of a file that exists
    // (ReplaceQuestion); 否 shows the dialog again at that name.
    bool Execute();
    QString FileName;

private:
    Kind kind_;
};
