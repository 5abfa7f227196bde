#pragma once
// User files as an installation holds them, made through the store as the
// program makes them: the accounts in order, under a base key of the test's
// choosing. Records are given Argon2id's cheapest cost, so that a login costs
// a test nothing (a record keeps its cost: the program reads it as written).

#include <cstdio>
#include <string>
#include <vector>

#include "AccountKeys.h"
#include "UserStore.h"

namespace testing_support {

struct TestAccount {
    const char* name;
    const char* password;
    int level;
};

// Writes the user file `path`, keyed by `defaultKey` (the settings'), holding
// `accounts` under the base key `baseKey`; false where it could not be made.
inline bool WriteAccounts(const std::string& path, const char* defaultKey, const std::vector<TestAccount>& accounts,
                          const char* baseKey) {
    static const xiuling::accounts::PasswordCost cheap{8, 1, 1};
    xiuling::accounts::SetNewRecordCostForTesting(&cheap);
    std::remove(path.c_str());
    if (accounts.empty()) return true;
    TUserStore store(path, defaultKey);
    // A first account to make the others with, taken out once they are in.
    const char* maker = "\x01maker";
    if (!store.MakeFirstAccount(maker, "maker", baseKey).Written() || !store.LogIn(maker, "maker")) return false;
    for (const TestAccount& a : accounts)
        if (!store.AddUser(a.name, a.password, static_cast<std::int8_t>(a.level))) return false;
    // Unchained by hand: the store keeps a last system user, and a test may want a file without one.
    TUserPtr first = std::move(store.UserHead.Next);
    store.UserHead.Next = std::move(first->Next);
    --store.UserCount;
    return store.SaveUserFile().Written() && store.FindUser(maker, "", false) == nullptr;
}

}  // namespace testing_support
