#include "PageBuffer.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <utility>

namespace xiuling {

namespace {
constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;
}

PageBuffer::~PageBuffer() { Release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool PageBuffer::Allocate(std::size_t size) {
    Release();
    if (size == 0) return true;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (size >= kHugeThreshold) madvise(p, size, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    return true;
}

void PageBuffer::Wipe() {
    if (data_ != nullptr) OPENSSL_cleanse(data_, size_);
}

void PageBuffer::Release() {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace xiuling
