// The vector GCM on processors other than x86-64: never there, so the
// engine uses libcrypto's GCM.
#include "VaesGcm.h"

namespace xiuling::sealing {

bool VaesGcm::Available() { return false; }
bool VaesGcm::Usable() { return false; }
std::unique_ptr<VaesGcm> VaesGcm::Make(const std::uint8_t*, const std::uint8_t*, std::size_t) { return nullptr; }
VaesGcm::~VaesGcm() = default;
bool VaesGcm::Seal(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t, std::uint8_t*) const {
    return false;
}
bool VaesGcm::Open(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t, const std::uint8_t*) const {
    return false;
}
bool Ia32capAllows(const char*, std::uint64_t, std::uint64_t) { return false; }
bool VaesGcmSelfTest(const std::uint8_t*) { return false; }

}  // namespace xiuling::sealing
