#pragma once
#include <cstddef>
#include <cstdint>

namespace xiuling {

// A buffer for a whole file: a large one taken straight from the kernel. Fresh
// pages are zero already, so nothing is cleared that is about to be
// overwritten, and huge pages (where the kernel offers them) make the first
// touch of a big file far cheaper than a zero-filled std::vector; a small one
// comes from the heap. A failed allocation is reported, never thrown.
class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // Replaces the content by `size` zero bytes; false when the memory cannot
    // be had (the buffer is then empty).
    bool Allocate(std::size_t size);
    // Overwrites the content with zeros the compiler cannot leave out.
    void Wipe();
    void Release();

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace xiuling
