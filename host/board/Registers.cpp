/*
 * Turns a table of RegisterSpec into per-byte masks (a Layout) and applies them to software
 * writes, hardware stores and resets. SharedLayout caches built layouts under a mutex and hands
 * the same one to every file built from an equal table. Each RegisterFile then holds only its byte
 * values, plus its own reset values once SetResetValue is first called.
 */
#include "Registers.h"

#include <cstring>
#include <mutex>

namespace host::board {

namespace {

bool SameSpecs(std::span<const RegisterSpec> a, const std::vector<RegisterSpec>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const RegisterSpec &x = a[i], &y = b[i];
    // Names are compared as pointers, so equal text at different addresses counts as a different
    // table.
    if (x.offset != y.offset || x.width != y.width || x.reset != y.reset || x.rw != y.rw ||
        x.w1c != y.w1c || x.w0c != y.w0c || x.name != y.name || x.well != y.well)
      return false;
  }
  return true;
}

std::shared_ptr<const RegisterFile::Layout> BuildLayout(uint32_t size,
                                                        std::span<const RegisterSpec> specs,
                                                        bool defaultReadWrite, uint16_t noSpec) {
  auto l = std::make_shared<RegisterFile::Layout>();
  l->specs.assign(specs.begin(), specs.end());
  l->defaultReadWrite = defaultReadWrite;
  l->reset.assign(size, 0);
  // Bytes no entry covers are fully read-write only when defaultReadWrite is set.
  l->rw.assign(size, defaultReadWrite ? 0xFF : 0x00);
  l->w1c.assign(size, 0);
  l->w0c.assign(size, 0);
  l->well.assign(size, static_cast<uint8_t>(Well::Core));
  l->spec.assign(size, noSpec);
  for (size_t n = 0; n < l->specs.size(); ++n) {
    const RegisterSpec& s = l->specs[n];
    // Bytes past size are dropped; where entries overlap, the later entry wins for each shared
    // byte.
    for (unsigned i = 0; i < s.width && s.offset + i < size; ++i) {
      uint32_t at = s.offset + i;
      unsigned shift = 8 * i;
      l->reset[at] = static_cast<uint8_t>(s.reset >> shift);
      l->rw[at] = static_cast<uint8_t>(s.rw >> shift);
      l->w1c[at] = static_cast<uint8_t>(s.w1c >> shift);
      l->w0c[at] = static_cast<uint8_t>(s.w0c >> shift);
      l->well[at] = static_cast<uint8_t>(s.well);
      l->spec[at] = static_cast<uint16_t>(n);
    }
  }
  // A byte joins a scope's runs when its well is at or below the scope; adjacent bytes merge.
  // Example: wells Core, Core, Resume, Core give scope 0 runs [0,2) and [3,4), and scope 1 the
  // single run [0,4).
  for (unsigned scope = 0; scope < 3; ++scope) {
    auto& runs = l->resetRuns[scope];
    for (uint32_t at = 0; at < size; ++at) {
      if (l->well[at] > scope) continue;
      if (!runs.empty() && runs.back().second == at)
        runs.back().second = at + 1;
      else
        runs.emplace_back(at, at + 1);
    }
  }
  return l;
}

// The layouts built so far, found by content (a table built at run time may reuse the address
// of an earlier one).
std::shared_ptr<const RegisterFile::Layout> SharedLayout(uint32_t size,
                                                         std::span<const RegisterSpec> specs,
                                                         bool defaultReadWrite, uint16_t noSpec) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<const RegisterFile::Layout>> layouts;
  std::lock_guard<std::mutex> lock(mutex);
  // Linear search; noSpec is not compared, since every caller passes kNoSpec.
  for (const auto& l : layouts)
    if (l->reset.size() == size && l->defaultReadWrite == defaultReadWrite &&
        SameSpecs(specs, l->specs))
      return l;
  auto built = BuildLayout(size, specs, defaultReadWrite, noSpec);
  // Boards built from many different descriptions (a sweep) do not grow this without end.
  constexpr size_t kMostLayouts = 512;
  // Past the cap new layouts are still built and returned, just not shared.
  if (layouts.size() < kMostLayouts) layouts.push_back(built);
  return built;
}

}  // namespace

RegisterFile::RegisterFile(uint32_t size, std::span<const RegisterSpec> specs,
                           bool defaultReadWrite)
    : layout_(SharedLayout(size, specs, defaultReadWrite, kNoSpec)), value_(layout_->reset) {}

uint32_t RegisterFile::ReadBytes(uint32_t offset, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    // Bytes past the end read as 0xFF.
    uint8_t b = at < value_.size() ? value_[at] : 0xFF;
    v |= uint32_t(b) << (8 * i);
  }
  return v;
}

void RegisterFile::Write(uint32_t offset, unsigned width, uint32_t value) {
  const Layout& l = *layout_;
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    if (at >= value_.size()) return;
    uint8_t v = static_cast<uint8_t>(value >> (8 * i));
    uint8_t old = value_[at];
    uint8_t keep = static_cast<uint8_t>(~(l.rw[at] | l.w1c[at] | l.w0c[at]));
    // Example: rw 0x0F, w1c 0xF0, old 0xA5, written 0x30: rw bits take 0x0, w1c gives 0xA0 & 0xCF
    // = 0x80, so the byte becomes 0x80.
    value_[at] = static_cast<uint8_t>((old & keep) | (v & l.rw[at]) | (old & l.w1c[at] & ~v) |
                                      (old & l.w0c[at] & v));
  }
}

void RegisterFile::Set(uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    if (at < value_.size()) value_[at] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void RegisterFile::SetBits(uint32_t offset, unsigned width, uint32_t bits) {
  // Read-modify-write through Set, so the bit rules are bypassed.
  Set(offset, width, Read(offset, width) | bits);
}

void RegisterFile::ClearBits(uint32_t offset, unsigned width, uint32_t bits) {
  Set(offset, width, Read(offset, width) & ~bits);
}

void RegisterFile::Reset(ResetScope scope) {
  // Uses this file's own reset values once settings have changed any.
  const uint8_t* reset = reset_.empty() ? layout_->reset.data() : reset_.data();
  for (const auto& [first, end] : layout_->resetRuns[static_cast<unsigned>(scope)])
    std::memcpy(value_.data() + first, reset + first, end - first);
}

void RegisterFile::SetResetValue(uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    if (at >= value_.size()) return;
    // Copied from the layout on first use, so other files sharing the layout are not affected.
    if (reset_.empty()) reset_ = layout_->reset;
    reset_[at] = static_cast<uint8_t>(value >> (8 * i));
    value_[at] = reset_[at];
  }
}

const RegisterSpec* RegisterFile::Find(uint32_t offset) const {
  if (offset >= layout_->spec.size() || layout_->spec[offset] == kNoSpec) return nullptr;
  return &layout_->specs[layout_->spec[offset]];
}

}  // namespace host::board
