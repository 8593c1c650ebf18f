// Reading a fuzzer's input as a sequence of choices: bytes, integers and length-prefixed
// pieces. Once the input runs out every read gives zeros, so a harness never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  size_t Left() const { return size_ - at_; }

  uint64_t Int(unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(Byte()) << (8 * i);
    return v;
  }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A piece of up to maxSize bytes, its length given by the next two bytes.
  std::vector<uint8_t> Piece(size_t maxSize) {
    size_t n = size_t(Int(2)) % (maxSize + 1);
    if (n > Left()) n = Left();
    std::vector<uint8_t> piece(data_ + at_, data_ + at_ + n);
    at_ += n;
    return piece;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> rest(data_ + at_, data_ + size_);
    at_ = size_;
    return rest;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzz
