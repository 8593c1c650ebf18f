/*
 * Tests the VariableStore against the UEFI variable-service rules and against its file format,
 * using gtest. GetTest and SetTest run Get and Set through tables of cases. Each case checks the
 * status, the size written back, and whether the caller's buffer or the store was touched.
 * NextNameTest walks names in creation order. FileTest gives each test a fresh temporary folder
 * holding path, writes file images with WriteBytes and reads saves back with ReadBytes.
 * kGoldenFile pins the exact bytes of a file, and Resealed recomputes its trailing CRC-32 so that
 * a damaged field is refused for itself rather than for its checksum.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Guids.h"
#include "VariableStore.h"

namespace host::nvram {
namespace {

// The attributes of an ordinary runtime-visible non-volatile variable. Since Set refuses a rewrite
// that changes attributes, every later write to the same variable in these tests repeats this
// value.
constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A store holding "Setup" (4 bytes) under SetupVariableGuid.
class GetTest : public ::testing::Test {
 protected:
  // Put skips the UEFI rules and the capacity bound, so the fixture holds "Setup" even if Set
  // misbehaves.
  void SetUp() override { store.Put(u"Setup", SetupVariableGuid, kNvBsRt, {1, 2, 3, 4}); }
  VariableStore store;
};

// Each case fixes what Get must return and what it may touch. Both sentinels below start fresh per
// case, so any stray write shows.
TEST_F(GetTest, SizeRules) {
  struct Case {
    const char* what;
    const CHAR16* name;
    bool nullSize;
    UINTN sizeIn;
    bool nullBuffer;
    EFI_STATUS status;
    UINTN sizeOut;
    bool copied;
  };
  // Where sizeOut equals sizeIn, *dataSize must come back untouched. The three no-buffer cases
  // show that a too-small size is reported before a null buffer is refused: sizes 0 and 3 give
  // EFI_BUFFER_TOO_SMALL, and only size 4 gives EFI_INVALID_PARAMETER.
  const Case cases[] = {
      {"exact fit", u"Setup", false, 4, false, EFI_SUCCESS, 4, true},
      {"larger buffer gets the real size", u"Setup", false, 64, false, EFI_SUCCESS, 4, true},
      {"one byte short", u"Setup", false, 3, false, EFI_BUFFER_TOO_SMALL, 4, false},
      {"size query with no buffer", u"Setup", false, 0, true, EFI_BUFFER_TOO_SMALL, 4, false},
      {"no buffer, size too small", u"Setup", false, 3, true, EFI_BUFFER_TOO_SMALL, 4, false},
      {"no buffer but room for the data", u"Setup", false, 4, true, EFI_INVALID_PARAMETER, 4,
       false},
      {"null name", nullptr, false, 4, false, EFI_INVALID_PARAMETER, 4, false},
      {"null size", u"Setup", true, 0, false, EFI_INVALID_PARAMETER, 0, false},
      {"absent", u"Setup2", false, 4, false, EFI_NOT_FOUND, 4, false},
      {"name is a prefix", u"Set", false, 4, false, EFI_NOT_FOUND, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UINT8 buffer[64];
    // 0xEE marks bytes Get must not write; the checks below read buffer[0], buffer[3] and
    // buffer[4] against it.
    std::memset(buffer, 0xEE, sizeof(buffer));
    UINTN size = c.sizeIn;
    // 0xDEAD marks attributes Get must leave alone: when it returns an error other than
    // EFI_BUFFER_TOO_SMALL.
    UINT32 attributes = 0xDEAD;
    EXPECT_EQ(store.Get(c.name, SetupVariableGuid, &attributes, c.nullSize ? nullptr : &size,
                        c.nullBuffer ? nullptr : buffer),
              c.status);
    // The null-size case has nowhere to read a size from.
    if (!c.nullSize) {
      EXPECT_EQ(size, c.sizeOut);
    }
    // Attributes come back with the data and with the size needed.
    const bool found = c.status == EFI_SUCCESS || c.status == EFI_BUFFER_TOO_SMALL;
    // The attributes come back on EFI_BUFFER_TOO_SMALL too, not only on success.
    EXPECT_EQ(attributes, found ? kNvBsRt : 0xDEADu);
    EXPECT_EQ(buffer[0], c.copied ? 1 : 0xEE);
    if (c.copied) {
      EXPECT_EQ(buffer[3], 4);
    }
    // The variable holds 4 bytes, so buffer[4] must keep 0xEE even when the case offers 64 bytes.
    EXPECT_EQ(buffer[4], 0xEE) << "wrote past the variable";
  }
}

// The same name under two GUIDs gives two separate variables, and a third GUID finds neither.
TEST_F(GetTest, NameAndGuidBothSelect) {
  store.Put(u"Setup", SbWarmResetVarGuid, kNvBsRt, {9});
  UINT8 b[8];
  UINTN size = sizeof(b);
  ASSERT_EQ(store.Get(u"Setup", SbWarmResetVarGuid, nullptr, &size, b), EFI_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(b[0], 9);
  size = sizeof(b);
  ASSERT_EQ(store.Get(u"Setup", SetupVariableGuid, nullptr, &size, b), EFI_SUCCESS);
  EXPECT_EQ(size, 4u);
  size = sizeof(b);
  // MemCeilGuid holds no "Setup", so the name alone does not select a variable.
  EXPECT_EQ(store.Get(u"Setup", MemCeilGuid, nullptr, &size, b), EFI_NOT_FOUND);
}

// One variable goes through create, replace, append and delete. Each step checks the stored bytes
// directly through Find.
TEST(SetTest, CreateReplaceAppendDelete) {
  VariableStore store;
  const UINT8 data[] = {1, 2, 3};
  const UINT32 bs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  ASSERT_EQ(store.Set(u"V", SetupVariableGuid, kNvBsRt, 3, data), EFI_SUCCESS);
  // A plain rewrite replaces the data whole: {2, 3} from data + 1, not merged with the old {1, 2,
  // 3}.
  ASSERT_EQ(store.Set(u"V", SetupVariableGuid, kNvBsRt, 2, data + 1), EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"V", SetupVariableGuid)->Data, (std::vector<UINT8>{2, 3}));
  ASSERT_EQ(store.Set(u"V", SetupVariableGuid, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 1, data),
            EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"V", SetupVariableGuid)->Data, (std::vector<UINT8>{2, 3, 1}));
  // The stored attributes lose EFI_VARIABLE_APPEND_WRITE; the bit only selects the kind of write.
  EXPECT_EQ(store.Find(u"V", SetupVariableGuid)->Attributes, kNvBsRt);
  // An append of nothing changes nothing; a plain write of nothing deletes.
  EXPECT_EQ(store.Set(u"V", SetupVariableGuid, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 0, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"V", SetupVariableGuid)->Data.size(), 3u);
  EXPECT_EQ(store.Set(u"V", SetupVariableGuid, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"V", SetupVariableGuid), nullptr);
  // A second delete finds nothing to delete.
  EXPECT_EQ(store.Set(u"V", SetupVariableGuid, kNvBsRt, 0, nullptr), EFI_NOT_FOUND);
  // Attributes without any access bit delete as well.
  ASSERT_EQ(store.Set(u"W", SetupVariableGuid, bs, 1, data), EFI_SUCCESS);
  // Attributes 0 delete even though dataSize is 1.
  EXPECT_EQ(store.Set(u"W", SetupVariableGuid, 0, 1, data), EFI_SUCCESS);
  EXPECT_TRUE(store.List().empty());
}

// Every refused write must leave the store as it was: the checks after the loop expect V alone,
// still holding {7}.
TEST(SetTest, RefusedWrites) {
  VariableStore store;
  const UINT8 data[] = {7};
  ASSERT_EQ(store.Set(u"V", SetupVariableGuid, kNvBsRt, 1, data), EFI_SUCCESS);
  struct Case {
    const char* what;
    const CHAR16* name;
    UINT32 attributes;
    UINTN size;
    const void* data;
    EFI_STATUS status;
  };
  // "append to nothing" asks for an append of zero bytes to a missing X. It fails with
  // EFI_NOT_FOUND, as a delete of a missing variable does.
  const Case cases[] = {
      {"null name", nullptr, kNvBsRt, 1, data, EFI_INVALID_PARAMETER},
      {"empty name", u"", kNvBsRt, 1, data, EFI_INVALID_PARAMETER},
      {"null data with a size", u"X", kNvBsRt, 1, nullptr, EFI_INVALID_PARAMETER},
      {"runtime without boot-service access", u"X", EFI_VARIABLE_RUNTIME_ACCESS, 1, data,
       EFI_INVALID_PARAMETER},
      {"unknown attribute bit", u"X", kNvBsRt | 0x100, 1, data, EFI_INVALID_PARAMETER},
      {"attributes of an existing variable changed", u"V", EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, data,
       EFI_INVALID_PARAMETER},
      {"authenticated write", u"X", kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 1,
       data, EFI_UNSUPPORTED},
      {"append to nothing", u"X", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 0, nullptr, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store.Set(c.name, SetupVariableGuid, c.attributes, c.size, c.data), c.status);
  }
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_EQ(store.List()[0].Data, std::vector<UINT8>{7});
}

// The capacity is exactly the footprint of one variable with a one-character name and 8 data
// bytes.
TEST(SetTest, CapacityBoundsGrowthOnly) {
  VariableStore store(VariableStore::FootprintOf(1, 8));
  const UINT8 data[9] = {};
  // 9 bytes exceed the capacity by one, and the failed Set creates nothing.
  EXPECT_EQ(store.Set(u"A", SetupVariableGuid, kNvBsRt, 9, data), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(store.List().empty());
  ASSERT_EQ(store.Set(u"A", SetupVariableGuid, kNvBsRt, 8, data), EFI_SUCCESS);
  // With "A" holding 8 bytes, the store is exactly full.
  EXPECT_EQ(store.UsedBytes(), store.Capacity());
  // The append and the new variable "B" below would both grow the store past its capacity.
  EXPECT_EQ(store.Set(u"A", SetupVariableGuid, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 1, data),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(store.Set(u"B", SetupVariableGuid, kNvBsRt, 1, data), EFI_OUT_OF_RESOURCES);
  // A rewrite that does not grow, and a delete, still work when full.
  EXPECT_EQ(store.Set(u"A", SetupVariableGuid, kNvBsRt, 4, data), EFI_SUCCESS);
  EXPECT_EQ(store.Set(u"A", SetupVariableGuid, kNvBsRt, 0, nullptr), EFI_SUCCESS);
}

// "Setup" comes first because it was created first, whatever the order of names or GUIDs.
TEST(NextNameTest, WalksEveryVariableThenNotFound) {
  VariableStore store;
  store.Put(u"Setup", SetupVariableGuid, kNvBsRt, {1});
  store.Put(u"MemCeil.", MemCeilGuid, kNvBsRt, {2});
  CHAR16 name[16] = {0};
  EFI_GUID guid = {};
  UINTN size = sizeof(name);
  ASSERT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Setup");
  // 12 bytes: "Setup" is 5 characters plus the terminator, so 6 CHAR16 of 2 bytes each.
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(guid, SetupVariableGuid);

  // Too small for the next name: the size needed comes back, the name stays.
  size = 12;  // holds the current name, not the next
  // The buffer of 12 bytes still holds "Setup", so this call asks for the next name after it.
  ASSERT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  // 18 bytes: "MemCeil." is 8 characters plus the terminator, so 9 CHAR16 of 2 bytes each.
  EXPECT_EQ(size, 18u);
  // The name is left alone, so a retry with a larger buffer continues from "Setup".
  EXPECT_EQ(std::u16string(name), u"Setup");

  size = sizeof(name);
  ASSERT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"MemCeil.");
  EXPECT_EQ(guid, MemCeilGuid);
  size = sizeof(name);
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_NOT_FOUND);
}

TEST(NextNameTest, RefusesBadInput) {
  VariableStore store;
  store.Put(u"Setup", SetupVariableGuid, kNvBsRt, {1});
  CHAR16 name[8] = u"Setup";
  EFI_GUID guid = MemCeilGuid;  // not the GUID of "Setup"
  UINTN size = sizeof(name);
  // The name exists, but not under this GUID, so the pair is not a variable of the store.
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  guid = SetupVariableGuid;
  // 4 bytes cover two characters, and "Setup" has no terminator among them.
  size = 4;  // "Setup" is not terminated within two characters
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
}

// ---- Files ----

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why it is handed the string's own writable
    // buffer. TearDown removes the whole folder.
    std::string pattern = ::testing::TempDir() + "nvramXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = dir + "/nvram.bin";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Reads the file at path in binary; a missing file gives an empty vector.
  std::vector<UINT8> ReadBytes() {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void WriteBytes(const std::vector<UINT8>& bytes) {
    // Truncation makes a shorter image replace a longer one whole.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::string dir, path;
};

// One variable "A" = {0x5A} under SetupVariableGuid with attributes 7, as the file holds it.
// Both worlds run this test, so both read and write exactly these bytes.
const std::vector<UINT8> kGoldenFile = {
    'H',  'N',  'V',  'S',  'T',  'O',  'R',  'E',                           // magic
    0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                          // version, count
    0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,  // chars, size, attr
    0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B,                          // GUID
    0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9,                          //
    0x41, 0x00, 0x5A,                                                        // name, data
    0x2A, 0xED, 0x22, 0xB6,                                                  // CRC-32
};

// Save and load are each held to the golden bytes, so both bitnesses produce and accept the same
// file.
TEST_F(FileTest, FormatIsFixedBytes) {
  VariableStore store;
  store.Put(u"A", SetupVariableGuid, kNvBsRt, {0x5A});
  ASSERT_EQ(store.SaveFile(path), EFI_SUCCESS);
  EXPECT_EQ(ReadBytes(), kGoldenFile);

  VariableStore loaded;
  ASSERT_EQ(loaded.LoadFile(path), EFI_SUCCESS);
  ASSERT_EQ(loaded.List().size(), 1u);
  EXPECT_EQ(loaded.List()[0].Name, u"A");
  EXPECT_EQ(loaded.List()[0].Guid, SetupVariableGuid);
  EXPECT_EQ(loaded.List()[0].Attributes, kNvBsRt);
}

TEST_F(FileTest, RoundTripKeepsOnlyNonVolatile) {
  VariableStore store;
  std::vector<UINT8> big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = UINT8(i * 7);
  store.Put(u"Setup", SetupVariableGuid, kNvBsRt, big);
  store.Put(u"Volatile", SetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  store.Put(u"MemCeil.", MemCeilGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
            {0, 0, 0, 0xE0});
  ASSERT_EQ(store.SaveFile(path), EFI_SUCCESS);

  VariableStore loaded;
  loaded.Put(u"Stale", SetupVariableGuid, kNvBsRt, {1});
  ASSERT_EQ(loaded.LoadFile(path), EFI_SUCCESS);
  ASSERT_EQ(loaded.List().size(), 2u);
  EXPECT_EQ(loaded.Find(u"Setup", SetupVariableGuid)->Data, big);
  EXPECT_EQ(loaded.Find(u"MemCeil.", MemCeilGuid)->Data, (std::vector<UINT8>{0, 0, 0, 0xE0}));
  EXPECT_EQ(loaded.Find(u"Volatile", SetupVariableGuid), nullptr);
  EXPECT_EQ(loaded.Find(u"Stale", SetupVariableGuid), nullptr);

  store.DropVolatile();
  EXPECT_EQ(store.List().size(), 2u);
}

// Replaces the trailing checksum of a file image, so that only the field under test is wrong.
std::vector<UINT8> Resealed(std::vector<UINT8> bytes) {
  // Drops the old 4-byte checksum before recomputing it over everything before it.
  bytes.erase(bytes.end() - 4, bytes.end());
  // The standard reflected CRC-32: all-ones start, one polynomial step per bit, final inversion.
  UINT32 crc = 0xFFFFFFFFu;
  for (UINT8 b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  crc = ~crc;
  // The checksum is appended least significant byte first.
  for (int i = 0; i < 4; ++i) bytes.push_back(UINT8(crc >> (8 * i)));
  return bytes;
}

// Offsets follow the golden layout. The 8-byte magic sits at 0, the version at 8 and the count at
// 12. The record starts at 16: name chars, data size, attributes, the 16-byte GUID, then the name
// at 44 and the data byte at 46.
TEST_F(FileTest, DamagedFilesAreRefusedAndLeaveTheStoreAlone) {
  auto with = [](size_t offset, UINT8 value) {
    std::vector<UINT8> b = kGoldenFile;
    b[offset] = value;
    return b;
  };
  // The record bytes, from offset 16 up to the checksum, are inserted again before the checksum,
  // and the count is set to 2. The only fault left is a duplicate name and GUID.
  std::vector<UINT8> twice = kGoldenFile;  // the same record two times, count 2
  twice.insert(twice.end() - 4, kGoldenFile.begin() + 16, kGoldenFile.end() - 4);
  twice[12] = 2;
  struct Case {
    const char* what;
    std::vector<UINT8> bytes;
  };
  // "flipped data byte" and "cut short" keep the old checksum and fail on it. The other cases are
  // resealed, so their own field must be caught. Offsets 23 and 19 are the top bytes of the data
  // size and the name size.
  const Case cases[] = {
      {"flipped data byte", with(46, 0x5B)},
      {"cut short", std::vector<UINT8>(kGoldenFile.begin(), kGoldenFile.end() - 1)},
      {"empty file", {}},
      {"other magic", Resealed(with(0, 'X'))},
      {"other version", Resealed(with(8, 2))},
      {"count beyond the records", Resealed(with(12, 2))},
      {"data size near 4 GiB", Resealed(with(23, 0xFF))},
      {"name size near 4 GiB", Resealed(with(19, 0xFF))},
      {"null inside the name", Resealed(with(44, 0))},
      {"variable twice", Resealed(twice)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(c.bytes);
    VariableStore store;
    // A variable present before the load shows that a refused file leaves the contents untouched.
    store.Put(u"Keep", SetupVariableGuid, kNvBsRt, {1});
    std::string error;
    EXPECT_EQ(store.LoadFile(path, &error), EFI_VOLUME_CORRUPTED);
    EXPECT_FALSE(error.empty());
    ASSERT_EQ(store.List().size(), 1u);
    EXPECT_EQ(store.List()[0].Name, u"Keep");
  }
  // The resealing itself yields a loadable file.
  WriteBytes(Resealed(kGoldenFile));
  VariableStore store;
  EXPECT_EQ(store.LoadFile(path), EFI_SUCCESS);
}

TEST_F(FileTest, MissingFileIsNotFound) {
  VariableStore store;
  EXPECT_EQ(store.LoadFile(dir + "/absent.bin"), EFI_NOT_FOUND);
}

TEST_F(FileTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  VariableStore store;
  store.Put(u"A", SetupVariableGuid, kNvBsRt, {0x5A});
  ASSERT_EQ(store.SaveFile(path), EFI_SUCCESS);
  // A rewrite through Put, so the second save differs from the first in the data byte at offset
  // 46.
  store.Put(u"A", SetupVariableGuid, kNvBsRt, {0x5B});
  ASSERT_EQ(store.SaveFile(path), EFI_SUCCESS);
  std::vector<UINT8> second = ReadBytes();
  EXPECT_EQ(second[46], 0x5B);

  // A directory in the way makes the final rename fail after the data was written.
  const std::string blocked = dir + "/blocked";
  // A folder at the target path makes the rename fail, after the temporary file was written.
  std::filesystem::create_directory(blocked);
  std::string error;
  EXPECT_EQ(store.SaveFile(blocked, &error), EFI_DEVICE_ERROR);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  // Only the saved file and the directory remain: no temporary left behind.
  size_t entries = 0;
  // The two entries are nvram.bin and the folder blocked.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(ReadBytes(), second);
}

// Put takes variables that Set never stores. Empty data would be a delete for Set, and an empty
// name is refused by it. The save must refuse them too rather than write a file that would fail to
// load.
TEST_F(FileTest, StoreThatWouldNotLoadBackIsNotSaved) {
  VariableStore store;
  store.Put(u"A", SetupVariableGuid, kNvBsRt, {0x5A});
  ASSERT_EQ(store.SaveFile(path), EFI_SUCCESS);
  const std::vector<UINT8> old = ReadBytes();
  const struct {
    const char* What;
    std::u16string Name;
    std::vector<UINT8> Data;
  } cases[] = {{"no data", u"Empty", {}}, {"empty name", u"", {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A copy per case, so each starts from the store that saved the old file.
    VariableStore bad = store;
    bad.Put(c.Name, SetupVariableGuid, kNvBsRt, c.Data);
    std::string error;
    EXPECT_EQ(bad.SaveFile(path, &error), EFI_INVALID_PARAMETER);
    EXPECT_NE(error.find("would not load back"), std::string::npos) << error;
    EXPECT_EQ(ReadBytes(), old);
  }
}

// The disk fills up in the middle of a save (a file-size limit stands in for it): the old file
// stays whole and no partial file is left beside it.
TEST_F(FileTest, SaveCutShortMidWriteKeepsTheOldFile) {
  VariableStore store;
  store.Put(u"A", SetupVariableGuid, kNvBsRt, {0x5A});
  ASSERT_EQ(store.SaveFile(path), EFI_SUCCESS);
  const std::vector<UINT8> old = ReadBytes();
  // A 64 KiB variable makes the new file far larger than the 4096-byte limit set below, while the
  // old file is smaller than the limit.
  store.Put(u"Setup", SetupVariableGuid, kNvBsRt, std::vector<UINT8>(64 * 1024, 0x33));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 4096;
  // By default SIGXFSZ ends the process when the limit is hit. Ignoring it makes the write fail
  // with EFBIG instead.
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of a signal
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string error;
  const EFI_STATUS status = store.SaveFile(path, &error);
  // The limit and the handler are restored before any check, so that TearDown and later tests
  // write freely.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadBytes(), old);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // Only nvram.bin remains; the partial temporary file is gone.
  EXPECT_EQ(entries, 1u);
}

// A file holds what a save writes: a record the store would never save is refused, not served
// and then dropped at the next save without a word.
TEST_F(FileTest, RecordsWithAttributesNoSaveWritesAreRefused) {
  const struct {
    const char* what;
    UINT32 attributes;
  } cases[] = {
      {"attributes 0", 0},
      {"no boot-service access", EFI_VARIABLE_NON_VOLATILE},
      {"volatile", EFI_VARIABLE_BOOTSERVICE_ACCESS},
      {"runtime without boot-service access",
       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS},
      {"authenticated write", kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
      {"hardware-error record", kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD},
      {"append bit", kNvBsRt | EFI_VARIABLE_APPEND_WRITE},
      {"undefined bit 7", kNvBsRt | 0x80},
      {"undefined bit 31", kNvBsRt | 0x80000000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UINT8> bytes = kGoldenFile;
    // The attributes field sits at offsets 24 to 27, least significant byte first.
    for (int i = 0; i < 4; ++i) bytes[24 + i] = UINT8(c.attributes >> (8 * i));
    WriteBytes(Resealed(bytes));
    VariableStore store;
    std::string error;
    EXPECT_EQ(store.LoadFile(path, &error), EFI_VOLUME_CORRUPTED);
    // The message names the record by its index, 0 here.
    EXPECT_NE(error.find("record 0 has attributes"), std::string::npos) << error;
    EXPECT_TRUE(store.List().empty());
  }
}

// Limits of the file and of the store, and inputs that are not files of bounded size.
TEST_F(FileTest, LimitsAndNonFilesAreRefused) {
  // 16385 is written into the count field at offsets 12 to 15. The load must stop at the header,
  // before reading records the file lacks.
  std::vector<UINT8> many = kGoldenFile;  // a count beyond the limit, before any record is read
  const UINT32 count = UINT32(kMaxVariables + 1);
  for (int i = 0; i < 4; ++i) many[12 + i] = UINT8(count >> (8 * i));
  WriteBytes(Resealed(many));
  VariableStore store;
  std::string error;
  EXPECT_EQ(store.LoadFile(path, &error), EFI_VOLUME_CORRUPTED);
  EXPECT_NE(error.find("more than 16384"), std::string::npos) << error;

  // /dev/zero would be read forever; a folder cannot be read at all. Each message names the
  // path once.
  EXPECT_EQ(store.LoadFile("/dev/zero", &error), EFI_VOLUME_CORRUPTED);
  // The size bound is kMaxFileBytes, so an endless device is cut off instead of read.
  EXPECT_EQ(error, "/dev/zero: larger than " + std::to_string(kMaxFileBytes) + " bytes");
  EXPECT_EQ(store.LoadFile(dir, &error), EFI_DEVICE_ERROR);
  EXPECT_EQ(error, dir + ": is a folder, not a file");
  // A device is never replaced by a save.
  EXPECT_EQ(store.SaveFile("/dev/null", &error), EFI_DEVICE_ERROR);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  // Set stops at the limits with EFI_OUT_OF_RESOURCES.
  std::vector<UINT8> big(kMaxDataBytes + 1, 1);
  // The store is still empty after the failed loads, and its capacity is the default
  // kMaxStoreBytes. So only the per-variable bound refuses one byte over kMaxDataBytes.
  EXPECT_EQ(store.Set(u"Big", SetupVariableGuid, kNvBsRt, big.size(), big.data()),
            EFI_OUT_OF_RESOURCES);
  // Exactly kMaxDataBytes is allowed.
  EXPECT_EQ(store.Set(u"Big", SetupVariableGuid, kNvBsRt, kMaxDataBytes, big.data()), EFI_SUCCESS);
  // Appending one byte would take the variable to kMaxDataBytes + 1, so the append is refused.
  EXPECT_EQ(
      store.Set(u"Big", SetupVariableGuid, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 1, big.data()),
      EFI_OUT_OF_RESOURCES);
  // kMaxNameChars + 1 characters, not counting the terminator.
  std::u16string longName(kMaxNameChars + 1, u'N');
  EXPECT_EQ(store.Set(longName.c_str(), SetupVariableGuid, kNvBsRt, 1, big.data()),
            EFI_OUT_OF_RESOURCES);
}

// The most variables a store holds: saved, loaded, walked by name and thinned out, with every
// variable found where it was put. (With a linear lookup each of these steps was quadratic.)
TEST_F(FileTest, FullStoreRoundTripsAndWalks) {
  VariableStore store;
  // Names are "Var" followed by the decimal digits of i, widened character by character.
  auto name = [](size_t i) {
    std::u16string n = u"Var";
    for (char c : std::to_string(i)) n.push_back(char16_t(c));
    return n;
  };
  for (size_t i = 0; i < kMaxVariables; ++i) {
    const UINT8 data = UINT8(i);
    ASSERT_EQ(store.Set(name(i).c_str(), SetupVariableGuid, kNvBsRt, 1, &data), EFI_SUCCESS) << i;
  }
  const UINT8 one = 1;
  // The store already holds kMaxVariables variables, so any new one is refused.
  EXPECT_EQ(store.Set(u"OneMore", SetupVariableGuid, kNvBsRt, 1, &one), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(store.SaveFile(path), EFI_SUCCESS);
  VariableStore loaded;
  ASSERT_EQ(loaded.LoadFile(path), EFI_SUCCESS);
  ASSERT_EQ(loaded.List().size(), kMaxVariables);
  // Loading recounts each variable's footprint the same way, so both stores report the same bytes
  // used.
  EXPECT_EQ(loaded.UsedBytes(), store.UsedBytes());

  // Delete every other variable, then walk: the rest in creation order.
  for (size_t i = 0; i < kMaxVariables; i += 2)
    ASSERT_EQ(loaded.Set(name(i).c_str(), SetupVariableGuid, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  CHAR16 buffer[64] = {0};
  EFI_GUID guid{};
  size_t seen = 0;
  for (;;) {
    UINTN size = sizeof buffer;
    const EFI_STATUS s = loaded.GetNextVariableName(&size, buffer, &guid);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    // After the even numbers are deleted, the seen-th name returned must be Var(2 * seen + 1):
    // Var1, then Var3, and so on.
    ASSERT_EQ(std::u16string(buffer), name(2 * seen + 1));
    ++seen;
  }
  EXPECT_EQ(seen, kMaxVariables / 2);
  UINT8 data = 0;
  UINTN size = 1;
  // 4001 is odd, so the variable survived. Its byte is 4001 mod 256, which is 161, and size 1 is
  // an exact fit.
  EXPECT_EQ(loaded.Get(name(4001).c_str(), SetupVariableGuid, nullptr, &size, &data), EFI_SUCCESS);
  EXPECT_EQ(data, UINT8(4001));
}

}  // namespace
}  // namespace host::nvram
