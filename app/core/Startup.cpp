#include "Startup.h"

namespace Startup {

std::optional<Installation> Open(const QString& folder, QString* error) {
    std::optional<Installation> installation = Installation::Load(folder, error);
    if (installation) SetBaseKey(installation->defaultBaseKey.constData());  // a valid key: 39 characters at most
    return installation;
}

std::optional<QString> AccountsProblem(const Installation& installation, const UserFileRead& read) {
    if (read.Loaded()) return std::nullopt;
    return installation.UserFileProblem(read);
}

std::optional<QString> ReadAccounts(const Installation& installation, TUserStore& store) {
    store.ResetUsers();
    return AccountsProblem(installation, store.LoadUserFile());
}

bool LogIn(TUserStore& store, const char* name, const char* password) {
    TUserRecord* before = store.FindUser(name, password, true);
    if (before == nullptr) return false;
    store.CurrentUser = before->Next;
    return true;
}

}  // namespace Startup
