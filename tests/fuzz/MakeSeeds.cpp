// Writes the seed corpus: valid encrypted files (small chunks, cheap key
// derivation, the fuzz key, every level) and valid user-file plaintexts, of
// version 4 (accounts whose password is "pw", at Argon2id's cheapest cost) and
// of the older layout; the corpus keeps the seeds of version 3 (v3-records*)
// that an earlier store wrote.
//   make_seeds ENGINE_FOLDER USERS_FOLDER
// Built in a fuzzing build, whose key derivation ignores the cost, it writes
// the files that build opens (the corpus keeps them as fuzzing-build-*).
// Files are written in version 3 (v3-*, by the stream) and version 2 (v2-*,
// by the whole-file engine, as the user file is); the corpus keeps the seeds
// of version 1 (v1-*) that an earlier engine wrote.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "AccountKeys.h"
#include "SessionKeys.h"
#include "Stream.h"
#include "TEncode.h"
#include "UserStore.h"

namespace {

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Plaintext(const char* key, int records) {
    std::string out(40 + 48 * static_cast<std::size_t>(records), '\0');
    std::memcpy(out.data(), key, std::strlen(key));
    for (int i = 0; i < records; ++i) {
        const std::string name = "user" + std::to_string(i), password = "pw" + std::to_string(i * 7);
        std::memcpy(out.data() + 40 + 48 * i, name.data(), name.size());
        std::memcpy(out.data() + 60 + 48 * i, password.data(), password.size());
        out[80 + 48 * static_cast<std::size_t>(i)] = static_cast<char>(i % 5 - 1);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string engineDir = argv[1], usersDir = argv[2];
    TEncode engine;
    xiuling::Tuning tuning;
    tuning.kdf = {4, 8, 1};
    tuning.chunkShift = 10;
    engine.SetTuning(tuning);
    const int sizes[] = {0, 1, 1024, 2500};
    for (int level = 0; level <= 3; ++level) {
        const int size = sizes[level];
        std::string plain(static_cast<std::size_t>(size), '\0');
        for (int i = 0; i < size; ++i) plain[static_cast<std::size_t>(i)] = static_cast<char>(i * 13);
        engine.Mode = 31;
        engine.Level = level;
        std::strcpy(engine.Key, "fuzz key");
        const std::string path = engineDir + "/v2-level" + std::to_string(level) + "-" + std::to_string(size) + ".enc";
        if (!engine.RunEnCodeTo(plain.data(), size) || !engine.SaveToFile(path.c_str())) return 1;
        const std::shared_ptr<const xiuling::SessionKeys> keys = xiuling::SessionKeys::FromBaseKey("fuzz key", level);
        xiuling::StreamJob job;
        job.keys = keys.get();
        job.tuning = tuning;
        const std::string v3 = engineDir + "/v3-level" + std::to_string(level) + "-" + std::to_string(size) + ".enc";
        Write(v3 + ".plain", plain);
        if (!keys || !xiuling::SealStream((v3 + ".plain").c_str(), v3.c_str(), job).Ok()) return 1;
        std::remove((v3 + ".plain").c_str());
    }
    for (int records : {0, 1, 3})
        Write(usersDir + "/records" + std::to_string(records) + ".bin", Plaintext("base key", records));
    // Version 4: a store makes them, as the program does.
    const xiuling::accounts::PasswordCost cheap{8, 1, 1};
    xiuling::accounts::SetNewRecordCostForTesting(&cheap);
    const std::string sealed = usersDir + "/sealed.tmp";
    TUserStore store(sealed, "fuzz user file key");
    if (!store.MakeFirstAccount("Admin", "pw").Written() || !store.LogIn("Admin", "pw")) return 1;
    for (int records = 1; records <= 3; ++records) {
        if (records > 1 &&
            !store.AddUser(("user" + std::to_string(records)).c_str(), "pw", static_cast<std::int8_t>(records - 2)))
            return 1;
        TEncode opener;
        opener.Mode = 31;
        opener.Level = 3;
        std::strcpy(opener.Key, "fuzz user file key");
        if (!opener.LoadToFile(sealed.c_str()) || !opener.DiEncode2()) return 1;
        Write(usersDir + "/v4-records" + std::to_string(records) + ".bin",
              std::string(opener.Data, static_cast<std::size_t>(opener.Size)));
    }
    std::remove(sealed.c_str());
    return 0;
}
