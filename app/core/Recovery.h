#pragma once
// The way back through the recovery key (the base key): a forgotten password
// of a system user set anew, or a lost or damaged user file rebuilt under the
// same base key, so that every file sealed before opens again. What the
// window and xiuling-setup --recover share:
//
//   Recovery::What        what the installation needs: a password set anew, or a rebuild
//   Recovery::ReadKey     the key as typed, a typo caught before any derivation
//   Recovery::Fits        whether the key is this installation's (one derivation)
//   Recovery::Apply       done, under the installation's lock
//
// Nothing is written before the key is found to be the installation's.

#include <QString>
#include <QStringList>

#include <optional>

#include "FixedText.h"
#include "Installation.h"
#include "UserStore.h"

namespace Recovery {

using KeyText = BaseKeyText;

enum class Kind {
    Reset,    // the user file reads: a system user's password set anew
    Rebuild,  // the user file is lost or damaged: made again, one system user in it
};

// What the installation that `store` read (with `read`) needs; nothing where
// it cannot be recovered (`error` says why, naming the file): accounts never
// made, or a user file that is not the caller's or not upgraded.
std::optional<Kind> What(const Installation& inst, const UserFileRead& read, QString* error);

// The base key in what a person typed, into `key`; nothing where the text
// cannot be a recovery key (a character wrong, missing or too many), `error`
// saying so.
bool ReadKey(const char* typed, char key[kKeyBytes], QString* error);

// Whether `key` is this installation's: it leads to the K0 of the user file
// read (Reset) or to the one the settings keep the check value of (Rebuild).
bool Fits(Kind kind, const Installation& inst, const TUserStore& store, const char* key);
// What a wrong key is told.
QString WrongKeyText();

// The accounts whose password may be set anew: the system users, in order.
QStringList SystemAccounts(const TUserStore& store);
// The account chosen where the person chooses none: Admin, else the first system user.
QString DefaultAccount(const TUserStore& store, Kind kind);

// Sets `name`'s password (Reset), or makes the user file again with the one
// system user `name` (Rebuild; a damaged file is kept under a name of its
// own beside it), under the base key `key`. The caller holds the
// installation's lock and has read the user file again under it. What was
// done, for the person; nothing where nothing was written, `error` saying why.
std::optional<QString> Apply(Kind kind, const Installation& inst, TUserStore& store, const char* name,
                             const char* password, const char* key, QString* error);

}  // namespace Recovery
