// Device-path length, copy and concatenation.
#include "DxeSupport.h"

namespace {

// Older producers end a path with Type 0xFF instead of 0x7F; both are accepted.
constexpr UINT8 LegacyEndDevicePathType = 0xFF;

// The 4-byte end-of-entire-path node.
constexpr EFI_DEVICE_PATH_PROTOCOL EndDevicePathNode = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};

struct PathWalk {
  UINTN Length;  // bytes, the end node included when there is one
  bool Ended;    // the walk reached an end-of-entire-path node
};

PathWalk WalkDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  UINTN total = 0;
  for (;;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + total);
    if ((node->Type == END_DEVICE_PATH_TYPE || node->Type == LegacyEndDevicePathType) &&
        node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      // The end node's own Length field is not trusted.
      return {total + END_DEVICE_PATH_LENGTH, true};
    }
    const UINT16 length = DevicePathNodeLength(*node);
    if (node->Type == 0 || length == 0) return {total, false};
    total += length;
  }
}

}  // namespace

UINTN DevicePathLength(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (DevicePath == nullptr) return 0;
  return WalkDevicePath(DevicePath).Length;
}

EFI_DEVICE_PATH_PROTOCOL* CloneDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (DevicePath == nullptr) return nullptr;
  // A path that stops at a Type 0 or Length 0 node has no end node to copy: its copy would
  // send every later walk past the copy's end (an empty path, past a zero-byte block).
  const PathWalk walk = WalkDevicePath(DevicePath);
  if (!walk.Ended) return nullptr;
  const UINTN length = walk.Length;
  VOID* copy = AllocateBootPool(length);
  if (copy == nullptr) return nullptr;
  MoveBytes(copy, DevicePath, length);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
}

EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* First,
                                          const EFI_DEVICE_PATH_PROTOCOL* Second) {
  // A path that does not reach an end node cannot be joined: cutting "its end node" would cut
  // real data, and a result without an end node would send every later walk past its buffer.
  const PathWalk first = First != nullptr ? WalkDevicePath(First) : PathWalk{0, true};
  const PathWalk second = Second != nullptr ? WalkDevicePath(Second) : PathWalk{0, true};
  if (!first.Ended || !second.Ended) return nullptr;

  if (First == nullptr && Second == nullptr) return CloneDevicePath(&EndDevicePathNode);
  if (First == nullptr) return CloneDevicePath(Second);
  if (Second == nullptr) return CloneDevicePath(First);

  const UINTN firstBody = first.Length - END_DEVICE_PATH_LENGTH;
  auto* joined = static_cast<UINT8*>(AllocateBootPool(firstBody + second.Length));
  if (joined == nullptr) return nullptr;
  MoveBytes(joined, First, firstBody);
  MoveBytes(joined + firstBody, Second, second.Length);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined);
}
