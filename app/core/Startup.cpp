/*
 * Brings an installation into use in order: Open upgrades and loads it and sets the base key,
 * ReadAccounts then fills the store, and LogIn needs that filled store.
 */
#include "Startup.h"

namespace Startup {

std::optional<Installation> Open(const QString& folder, QString* error, QString* told) {
    QString upgradeError;
    const std::optional<QString> upgraded = Installation::UpgradeIfOlder(folder, &upgradeError);
    // The error text decides failure here; an empty result without one just means there is nothing
    // to tell, and loading goes on.
    if (!upgradeError.isEmpty()) {
        *error = upgradeError;
        return std::nullopt;
    }
    if (upgraded && told != nullptr) *told = *upgraded;
    std::optional<Installation> installation = Installation::Load(folder, error);
    if (installation) SetBaseKey(installation->defaultBaseKey.constData());  // a valid key: 39 characters at most
    return installation;
}

std::optional<QString> AccountsProblem(const Installation& installation, const UserFileRead& read) {
    if (read.Loaded()) return std::nullopt;
    return installation.UserFileProblem(read);
}

std::optional<QString> ReadAccounts(const Installation& installation, TUserStore& store) {
    // Drops users from an earlier read before the file is loaded again.
    store.ResetUsers();
    return AccountsProblem(installation, store.LoadUserFile());
}

bool LogIn(TUserStore& store, const char* name, const char* password) { return store.LogIn(name, password); }

}  // namespace Startup
