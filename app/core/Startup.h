#pragma once
// How the window and the command line start on an installation: read its
// settings, read its accounts into a store keyed by their DefaultBaseKey,
// refusing anything the installation's checks refuse, and log a user in. The
// store alone puts the base key in BaseKey, once a system user's session
// unwraps it. The window reads its accounts as it is built (TForm1) and asks
// AccountsProblem of the reading; the command line calls ReadAccounts.
//
//   Installation::FindOrPrepare  which folder (prepared on first use)
//   Startup::Open                an older installation upgraded, and its settings
//   Startup::StoreFor            a store for the installation's User.db
//   Startup::ReadUserFile        User.db into a store, nobody logged in
//   Startup::ReadAccounts        the same, what is wrong with it said
//   Startup::LogIn               a name and a password become the login

#include <QString>

#include <optional>

#include "Installation.h"
#include "UserStore.h"

namespace Startup {

// The installation in `folder`, upgraded first where it is of an older kind
// (Installation::UpgradeIfOlder: `told` then says what was done, for the
// person to hear once), its settings read (Installation::Load); nothing when
// they cannot be used, and `error` says why, naming the file.
std::optional<Installation> Open(const QString& folder, QString* error, QString* told = nullptr);

// A store for the installation's user file, keyed by its DefaultBaseKey,
// telling `listener` of its rows; nothing read yet.
TUserStore StoreFor(const Installation& installation, UserStoreListener* listener = nullptr);
// Empties `store`, logs nobody in and reads its user file: how that went. The
// one reading at start for the window, the command line and xiuling-setup.
UserFileRead ReadUserFile(TUserStore& store);

// Empties `store`, logs nobody in and reads the user file: nothing when it was read, else what is wrong, naming
// the file (an installation without accounts yet included). Working on
// without it would seal under keys that are not the installation's, so the
// caller ends.
std::optional<QString> ReadAccounts(const Installation& installation, TUserStore& store);
// The same, for a store that has already read its file (the window reads it
// as it is built, and makes the first account where there is none).
std::optional<QString> AccountsProblem(const Installation& installation, const UserFileRead& read);

// Writes the check value of the K0 of the user file `store` read into the
// settings, where they keep none or another (the base key was changed since),
// so that a user file lost later is known for one. Under the installation's
// lock: `lockHeld` where the caller holds it; else taken where it is free and
// left to its holder where not. The settings are read again under the lock
// and written, through the one writer, only while their DefaultBaseKey is
// still `inst`'s. `inst` then keeps the value; false where none was written.
// With `shown`, the recovery key of that K0 was just shown and kept (KeyShown).
bool KeepK0Check(Installation& inst, const TUserStore& store, bool lockHeld, bool shown = false);

// Makes the first record whose name matches byte for byte, and whose keys the
// password unwraps, the login in force; false, with the login unchanged, when
// none does.
bool LogIn(TUserStore& store, const char* name, const char* password);

}  // namespace Startup
