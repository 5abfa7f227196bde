/*
 * Takes an installation from its folder to a store that a user can log in to. Settings load only
 * after any upgrade, and the store is emptied before its user file is read. A clean reading of the
 * accounts also refreshes the K0 check value in the settings.
 */
#include "Startup.h"

#include <QFile>

#include "SettingsFile.h"

namespace Startup {

std::optional<Installation> Open(const QString& folder, QString* error, QString* told) {
    QString upgradeError;
    const std::optional<QString> upgraded = Installation::UpgradeIfOlder(folder, &upgradeError);
    if (!upgradeError.isEmpty()) {
        *error = upgradeError;
        return std::nullopt;
    }
    if (upgraded && told != nullptr) *told = *upgraded;
    return Installation::Load(folder, error);
}

std::optional<QString> AccountsProblem(const Installation& installation, const UserFileRead& read) {
    if (read.Loaded()) return std::nullopt;
    return installation.UserFileProblem(read);
}

TUserStore StoreFor(const Installation& installation, UserStoreListener* listener) {
    return TUserStore(QFile::encodeName(installation.UserFilePath()).toStdString(),
                      installation.defaultBaseKey.constData(), listener);
}

UserFileRead ReadUserFile(TUserStore& store) {
    store.ResetUsers();
    return store.LoadUserFile();
}

std::optional<QString> ReadAccounts(const Installation& installation, TUserStore& store) {
    std::optional<QString> problem = AccountsProblem(installation, ReadUserFile(store));
    // KeepK0Check changes the Installation it is given, so a copy takes the new values and the
    // caller's stay as they were. Its result is ignored: failing to keep the check value does not
    // make the accounts unusable.
    Installation kept = installation;
    if (!problem) KeepK0Check(kept, store, false);
    return problem;
}

bool KeepK0Check(Installation& inst, const TUserStore& store, bool lockHeld, bool shown) {
    std::uint8_t check[kK0CheckBytes];
    if (!store.K0Check(check)) return false;
    const QByteArray text = Installation::CheckText(check);
    // With `shown`, a matching k0Check is not enough: keyShown must match too, or the settings are
    // written again.
    if (inst.k0Check == text && (!shown || inst.keyShown == text)) return false;
    // Declared outside the condition so that it lives through both the reload and the write.
    InstallationLock lock;
    if (!lockHeld && lock.Acquire(inst.folder) != 0) return false;
    QString error;
    std::optional<Installation> now = Installation::Load(inst.folder, &error);
    // Changed meanwhile (an upgrade gave it a new key): this reading is no longer the installation's.
    if (!now || now->defaultBaseKey != inst.defaultBaseKey || now->oldAdminPassword) return false;
    now->k0Check = text;
    if (shown) now->keyShown = text;
    if (WriteSettings(*now, now->SettingsPath()) != 0) return false;
    // `inst` changes only after the write succeeded, so it never holds a check value the file did
    // not get.
    inst.k0Check = text;
    inst.keyShown = now->keyShown;
    return true;
}

bool LogIn(TUserStore& store, const char* name, const char* password) { return store.LogIn(name, password); }

}  // namespace Startup
