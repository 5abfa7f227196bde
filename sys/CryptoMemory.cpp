/*
 * Gives libcrypto an allocator that takes blocks of 2 MiB and more straight from the kernel,
 * asking for huge pages, and smaller ones from malloc. Allocate puts a Head before each block;
 * Free and Reallocate step back to it to learn how the block must be released. The three only work
 * as a set, and libcrypto accepts them only before its first allocation.
 */
#include "CryptoMemory.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace xiuling {

namespace {

constexpr std::size_t kLarge = std::size_t{2} << 20;

// Before every block: its size and where it came from, so that free and realloc know.
struct alignas(16) Head {
    std::size_t size;
    bool mapped;
};

void* Allocate(std::size_t n, const char*, int) {
    const std::size_t total = n + sizeof(Head);
    Head* head = nullptr;
    if (n >= kLarge) {
        void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        madvise(p, total, MADV_HUGEPAGE);
        head = static_cast<Head*>(p);
        head->mapped = true;
    } else {
        head = static_cast<Head*>(std::malloc(total));
        if (head == nullptr) return nullptr;
        head->mapped = false;
    }
    head->size = n;
    return head + 1;
}

void Free(void* p, const char*, int) {
    if (p == nullptr) return;
    Head* head = static_cast<Head*>(p) - 1;
    if (head->mapped)
        munmap(head, head->size + sizeof(Head));
    else
        std::free(head);
}

void* Reallocate(void* p, std::size_t n, const char* file, int line) {
    if (p == nullptr) return Allocate(n, file, line);
    if (n == 0) {
        Free(p, file, line);
        return nullptr;
    }
    Head* head = static_cast<Head*>(p) - 1;
    // Only a heap block that stays below kLarge can go through realloc. One growing from 1 MiB to
    // 3 MiB is copied into a mapping, and a mapped block is copied even when it shrinks.
    if (!head->mapped && n < kLarge) {
        auto* moved = static_cast<Head*>(std::realloc(head, n + sizeof(Head)));
        if (moved == nullptr) return nullptr;
        moved->size = n;
        return moved + 1;
    }
    void* q = Allocate(n, file, line);
    // The old block is still intact here, as callers of realloc expect on failure.
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, std::min(n, head->size));
    Free(p, file, line);
    return q;
}

}  // namespace

bool UseHugePagesForCryptoMemory() { return CRYPTO_set_mem_functions(Allocate, Reallocate, Free) == 1; }

}  // namespace xiuling
