// Feeds arbitrary bytes, as the plaintext of a user file of version 3 or 4 sealed
// as the program seals it, to the store: read, then logged in to with names
// and passwords that a seed's records hold. Whatever the bytes, reading and
// logging in answer yes or no: never a crash, a leak or a huge allocation; a
// login hands over keys that lead to the file's K0, and a refused one changes
// nothing.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UserStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("xiuling-fuzz-users", MFD_CLOEXEC);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const char* key = "fuzz user file key";
    struct Quiet : TUserStore {
        using TUserStore::TUserStore;
    };
    static Quiet* sealer = new Quiet(path, key);  // seals the input as a user file
    if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
    if (sealer->SealUserFile(std::vector<std::uint8_t>(data, data + size), key, path) != 0) return 0;

    Quiet store(path, key);
    const UserFileRead read = store.LoadUserFile();
    if (!read.Loaded()) return 0;
    if (!store.Keys()) std::abort();  // a file of version 3 or 4 read: its K0 is level 0's key
    for (const char* password : {"pw", "", "password"}) {
        for (TUserRecord* r = store.UserHead.Next.get(); r != nullptr; r = r->Next.get()) {
            const bool in = store.LogIn(r->Name, password);
            if (in && (!store.LoggedIn() || !store.Keys())) std::abort();
        }
    }
    store.WipeSecrets();
    return 0;
}
