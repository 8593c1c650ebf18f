// The factory images of the setup variables, the table that names them, and the board
// descriptors with their lists.
#include "SetupDefaultImage.h"
#include "VarDefaultsProvider.h"

namespace {

// 8-bit language code "en-US" with its NUL (not UCS-2).
constexpr UINT8 PlatformLangDefault[6] = {'e', 'n', '-', 'U', 'S', 0};

// Boot-menu timeout in seconds, 16-bit.
constexpr UINT8 TimeoutDefault[2] = {0x01, 0x00};

// An image given by its non-zero bytes.
struct ByteAt {
  UINTN Offset;
  UINT8 Value;
};

template <UINTN Size>
struct DefaultImage {
  UINT8 Bytes[Size];
};

template <UINTN Size, UINTN Count>
constexpr DefaultImage<Size> Sparse(const ByteAt (&Set)[Count]) {
  DefaultImage<Size> image{};
  for (const ByteAt& b : Set) image.Bytes[b.Offset] = b.Value;
  return image;
}

constexpr auto KovrinSetupDefault = Sparse<49>({{40, 1}});

// Byte 1 selects the port exclusion list of the USB driver.
constexpr auto UsbSupportDefault =
    Sparse<32>({{0, 1}, {8, 1}, {9, 0x14}, {26, 1}, {27, 1}, {29, 5}, {31, 1}});

constexpr UINT8 IccAdvancedSetupDefault[74] = {};

// Byte 0 is set by the board profile.
constexpr UINT8 NetworkStackDefault[4] = {0, 1, 1, 0};

// Byte 0 is set by the board profile.
constexpr UINT8 SecureBootSetupDefault[7] = {0, 0, 0, 0, 4, 4, 4};

}  // namespace

constinit const VariableDefault VariableDefaultsTable[] = {
    {SetupVariableName, SetupDefaultImage, sizeof SetupDefaultImage},
    {u"PlatformLang", PlatformLangDefault, sizeof PlatformLangDefault},
    {u"Timeout", TimeoutDefault, sizeof TimeoutDefault},
    {u"KOVRINSetup", KovrinSetupDefault.Bytes, sizeof KovrinSetupDefault.Bytes},
    {u"UsbSupport", UsbSupportDefault.Bytes, sizeof UsbSupportDefault.Bytes},
    {u"IccAdvancedSetupDataVar", IccAdvancedSetupDefault, sizeof IccAdvancedSetupDefault},
    {u"NetworkStackVar", NetworkStackDefault, sizeof NetworkStackDefault},
    {u"SecureBootSetup", SecureBootSetupDefault, sizeof SecureBootSetupDefault},
    {nullptr, nullptr, 0},
};

static_assert(sizeof SetupDefaultImage == 1126);

namespace {

// The board entries; list B leaves out the third and the seventh.
constexpr BoardListEntry BoardListA[] = {
    {0x008C, 0x00FF, 0x0004, 1}, {0x008D, 0x00FF, 0x00FF, 1}, {0x008F, 0x00FF, 0x0002, 1},
    {0x0091, 0x0006, 0x00FF, 1}, {0x0081, 0x0002, 0x0004, 1}, {0x0085, 0x0000, 0x00FF, 3},
    {0x0082, 0x0003, 0x0002, 1}, {0x0083, 0x0006, 0x00FF, 1}, BoardListEnd,
};

constexpr BoardListEntry BoardListB[] = {
    {0x008C, 0x00FF, 0x0004, 1},
    {0x008D, 0x00FF, 0x00FF, 1},
    {0x0091, 0x0006, 0x00FF, 1},
    {0x0081, 0x0002, 0x0004, 1},
    {0x0085, 0x0000, 0x00FF, 3},
    {0x0083, 0x0006, 0x00FF, 1},
    BoardListEnd,
};

static_assert(sizeof BoardListA == 9 * 7);
static_assert(sizeof BoardListB == 7 * 7);

}  // namespace

constinit const BoardDescriptor BoardDescriptors[2] = {
    {0, BoardListA, BoardInfoProtocolGuid},
    {0, BoardListB, VarDefaultsProtocolGuid},
};
