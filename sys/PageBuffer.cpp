#include "PageBuffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <utility>

#include "Secret.h"

namespace xiuling {

namespace {
constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;
// Smaller buffers come from the heap: a mapping of their own costs page faults
// and, on release, a flush of every core's TLB, far more than the bytes do.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
}  // namespace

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
    if (size < kMappedFrom) {
        data_ = static_cast<std::uint8_t*>(std::calloc(1, size));  // zero, as fresh pages are
        size_ = data_ != nullptr ? size : 0;
        return data_ != nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (size >= kHugeThreshold) madvise(p, size, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    return true;
}

void PageBuffer::Wipe() {
    if (data_ != nullptr) xiuling::Wipe(data_, size_);
}

void PageBuffer::Release() {
    if (data_ != nullptr && size_ < kMappedFrom) {
        xiuling::Wipe(data_, size_);  // the heap hands it on as it is; a mapping goes back to the kernel
        std::free(data_);
    }
    if (data_ != nullptr && size_ >= kMappedFrom) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace xiuling
