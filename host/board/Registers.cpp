#include "Registers.h"

namespace host::board {

RegisterFile::RegisterFile(uint32_t size, std::span<const RegisterSpec> specs,
                           bool defaultReadWrite)
    : specs_(specs.begin(), specs.end()),
      value_(size, 0),
      reset_(size, 0),
      rw_(size, defaultReadWrite ? 0xFF : 0x00),
      w1c_(size, 0),
      w0c_(size, 0),
      well_(size, static_cast<uint8_t>(Well::Core)),
      spec_(size, kNoSpec) {
  for (size_t n = 0; n < specs_.size(); ++n) {
    const RegisterSpec& s = specs_[n];
    for (unsigned i = 0; i < s.width && s.offset + i < size; ++i) {
      uint32_t at = s.offset + i;
      unsigned shift = 8 * i;
      reset_[at] = static_cast<uint8_t>(s.reset >> shift);
      rw_[at] = static_cast<uint8_t>(s.rw >> shift);
      w1c_[at] = static_cast<uint8_t>(s.w1c >> shift);
      w0c_[at] = static_cast<uint8_t>(s.w0c >> shift);
      well_[at] = static_cast<uint8_t>(s.well);
      spec_[at] = static_cast<uint16_t>(n);
    }
  }
  value_ = reset_;
}

uint32_t RegisterFile::Read(uint32_t offset, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    uint8_t b = at < value_.size() ? value_[at] : 0xFF;
    v |= uint32_t(b) << (8 * i);
  }
  return v;
}

void RegisterFile::Write(uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    if (at >= value_.size()) return;
    uint8_t v = static_cast<uint8_t>(value >> (8 * i));
    uint8_t old = value_[at];
    uint8_t keep = static_cast<uint8_t>(~(rw_[at] | w1c_[at] | w0c_[at]));
    value_[at] = static_cast<uint8_t>((old & keep) | (v & rw_[at]) | (old & w1c_[at] & ~v) |
                                      (old & w0c_[at] & v));
  }
}

void RegisterFile::Set(uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    if (at < value_.size()) value_[at] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void RegisterFile::SetBits(uint32_t offset, unsigned width, uint32_t bits) {
  Set(offset, width, Read(offset, width) | bits);
}

void RegisterFile::ClearBits(uint32_t offset, unsigned width, uint32_t bits) {
  Set(offset, width, Read(offset, width) & ~bits);
}

void RegisterFile::Reset(ResetScope scope) {
  for (size_t i = 0; i < value_.size(); ++i)
    if (well_[i] <= static_cast<uint8_t>(scope)) value_[i] = reset_[i];
}

void RegisterFile::SetResetValue(uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    if (at >= value_.size()) return;
    reset_[at] = static_cast<uint8_t>(value >> (8 * i));
    value_[at] = reset_[at];
  }
}

const RegisterSpec* RegisterFile::Find(uint32_t offset) const {
  if (offset >= spec_.size() || spec_[offset] == kNoSpec) return nullptr;
  return &specs_[spec_[offset]];
}

}  // namespace host::board
