// The emulator road's own parts: the PE loader (placement and base relocations), the trap
// stubs with both calling conventions, calls that nest between host and image code, and the
// processor's hardware instructions reaching the virtual board.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "BoardTestSupport.h"
#include "Cpu.h"
#include "GuestMemory.h"
#include "PeImage.h"
#include "PeLoader.h"
#include "PeiFoundation.h"
#include "PeiImages.h"

namespace host::emu {
namespace {

using board::PhaseEnd;
namespace pei = host::pei;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- PE loader ----

TEST(PeLoaderTest, RelocatesEveryFixupByTheLoadDistanceAndNothingElse) {
  for (const auto& [file, machine] : {std::pair{std::string(PEI_IMAGE), uint16_t(0x14C)},
                                      std::pair{std::string(DXE_IMAGE), uint16_t(0x8664)}}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = ReadFile(file);
    ASSERT_FALSE(bytes.empty());
    const auto parsed = formats::pe::ParsePeImage(bytes);
    ASSERT_TRUE(parsed.Image) << parsed.Error;
    const uint32_t size = parsed.Image->SizeOfImage;
    std::vector<uint8_t> a(size), b(size);
    LoadedImage la, lb;
    std::string error;
    ASSERT_TRUE(LoadPeImageAt(file, bytes, machine, a.data(), 0x11000000, size, &la, &error))
        << error;
    ASSERT_TRUE(LoadPeImageAt(file, bytes, machine, b.data(), 0x11230000, size, &lb, &error))
        << error;
    EXPECT_EQ(la.Entry - la.Base, parsed.Image->AddressOfEntryPoint);
    EXPECT_EQ(lb.Entry, 0x11230000u + parsed.Image->AddressOfEntryPoint);
    EXPECT_GT(la.Fixups, 0u);
    EXPECT_LT(la.CodeBegin, la.Entry);
    EXPECT_GT(la.CodeEnd, la.Entry);
    // The two copies differ exactly at the fix-ups, by the distance between the addresses.
    const unsigned width = machine == 0x14C ? 4 : 8;
    std::vector<bool> fixup(size);
    for (const auto& block : parsed.Image->Relocations)
      for (uint16_t e : block.Entries)
        if (e >> 12) {
          const uint32_t rva = block.PageRva + (e & 0xFFF);
          uint64_t x = 0, y = 0;
          std::memcpy(&x, &a[rva], width);
          std::memcpy(&y, &b[rva], width);
          EXPECT_EQ(y - x, 0x230000u) << "fix-up at RVA " << rva;
          for (unsigned k = 0; k < width; ++k) fixup[rva + k] = true;
        }
    for (uint32_t i = 0; i < size; ++i)
      if (!fixup[i]) {
        ASSERT_EQ(a[i], b[i]) << "byte at RVA " << i << " changed by the load address";
      }
  }
}

TEST(PeLoaderTest, RefusesWhatItCannotRun) {
  const std::vector<uint8_t> pei = ReadFile(PEI_IMAGE);
  std::vector<uint8_t> memory(1 << 20);
  LoadedImage image;
  std::string error;
  // A PE32 image on the X64 road.
  EXPECT_FALSE(
      LoadPeImageAt("pei", pei, 0x8664, memory.data(), 0x11000000, memory.size(), &image, &error));
  EXPECT_NE(error.find("Machine 0x14C"), std::string::npos) << error;
  // Cut short: the reader names what is missing.
  const std::vector<uint8_t> cut(pei.begin(), pei.begin() + 0x100);
  EXPECT_FALSE(
      LoadPeImageAt("cut", cut, 0x14C, memory.data(), 0x11000000, memory.size(), &image, &error));
  EXPECT_FALSE(error.empty());
  // No room for the image.
  EXPECT_FALSE(LoadPeImageAt("pei", pei, 0x14C, memory.data(), 0x11000000, 0x100, &image, &error));
  EXPECT_NE(error.find("does not fit"), std::string::npos) << error;
}

// ---- Processor ----

class CpuTest : public board::testing::BoardTest {
 protected:
  // Places code in the image region and returns its address.
  uint64_t Code(std::initializer_list<uint8_t> bytes) {
    const uint64_t at = memory_.AllocImage(bytes.size());
    std::memcpy(memory_.At(at), bytes.begin(), bytes.size());
    return at;
  }
  static void Put32(std::vector<uint8_t>& v, size_t at, uint64_t value) {
    std::memcpy(&v[at], &value, 4);
  }
  uint64_t Code(const std::vector<uint8_t>& bytes) {
    const uint64_t at = memory_.AllocImage(bytes.size());
    std::memcpy(memory_.At(at), bytes.data(), bytes.size());
    return at;
  }

  GuestMemory memory_;
};

TEST_F(CpuTest, Ia32TrapsTakeCdeclArgumentsAndReturnInEdxEax) {
  ASSERT_TRUE(memory_.Ok()) << memory_.Error();
  Cpu cpu(Cpu::Mode::Ia32, memory_);
  ASSERT_TRUE(cpu.Ok()) << cpu.Error();
  std::vector<uint64_t> seen;
  const uint64_t trap = cpu.AddTrap("Probe", [&](Cpu& c) {
    seen = {c.Arg(0), c.Arg64(1), c.Arg(3)};
    return uint64_t(0xAABBCCDD00000042ull);
  });
  const uint64_t cell = memory_.AllocTable(4);
  std::memcpy(memory_.At(cell), &trap, 4);
  // push 3; push 0x11223344; push 0x55667788; push 1; call [cell]; add esp, 16; ret
  std::vector<uint8_t> code = {0x6A, 0x03, 0x68, 0x44, 0x33, 0x22, 0x11, 0x68,
                               0x88, 0x77, 0x66, 0x55, 0x6A, 0x01, 0xFF, 0x15,
                               0,    0,    0,    0,    0x83, 0xC4, 0x10, 0xC3};
  Put32(code, 16, cell);
  const uint64_t caller = Code(code);
  uint64_t result = 0;
  EXPECT_EQ(board::testing::RunPhase([&] { result = cpu.Call(caller, {}); }), PhaseEnd::None);
  EXPECT_EQ(result, 0xAABBCCDD00000042ull);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 0x1122334455667788ull, 3}));
  // The caller's own instructions (the trap stub is not one of them).
  EXPECT_EQ(cpu.Instructions(), 7u);
}

TEST_F(CpuTest, X64TrapsTakeMicrosoftArgumentsFromRegistersAndStack) {
  ASSERT_TRUE(memory_.Ok()) << memory_.Error();
  Cpu cpu(Cpu::Mode::X64, memory_);
  ASSERT_TRUE(cpu.Ok()) << cpu.Error();
  std::vector<uint64_t> seen;
  const uint64_t trap = cpu.AddTrap("Probe", [&](Cpu& c) {
    for (unsigned i = 0; i < 6; ++i) seen.push_back(c.Arg(i));
    return uint64_t(0x1122334455667788ull);
  });
  // sub rsp,56; mov qword [rsp+32],5; mov qword [rsp+40],6; mov ecx,1; mov edx,2; mov r8d,3;
  // mov r9d,4; mov rax,trap; call rax; add rsp,56; ret
  std::vector<uint8_t> code = {0x48, 0x83, 0xEC, 0x38, 0x48, 0xC7, 0x44, 0x24, 0x20, 0x05, 0,
                               0,    0,    0x48, 0xC7, 0x44, 0x24, 0x28, 0x06, 0,    0,    0,
                               0xB9, 1,    0,    0,    0,    0xBA, 2,    0,    0,    0,    0x41,
                               0xB8, 3,    0,    0,    0,    0x41, 0xB9, 4,    0,    0,    0,
                               0x48, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,    0xFF,
                               0xD0, 0x48, 0x83, 0xC4, 0x38, 0xC3};
  std::memcpy(&code[46], &trap, 8);
  const uint64_t caller = Code(code);
  uint64_t result = 0;
  EXPECT_EQ(board::testing::RunPhase([&] { result = cpu.Call(caller, {}); }), PhaseEnd::None);
  EXPECT_EQ(result, 0x1122334455667788ull);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(CpuTest, HostAndImageCallsNest) {
  ASSERT_TRUE(memory_.Ok()) << memory_.Error();
  Cpu cpu(Cpu::Mode::Ia32, memory_);
  // double: mov eax,[esp+4]; add eax,eax; ret
  const uint64_t twice = Code({0x8B, 0x44, 0x24, 0x04, 0x01, 0xC0, 0xC3});
  // The handler calls image code before it answers.
  const uint64_t trap =
      cpu.AddTrap("Nested", [&](Cpu& c) { return c.Call(twice, {c.Arg(0)}) + 1; });
  // push 7; call trap (absolute through a cell); add esp,4; add eax,100; ret
  const uint64_t cell = memory_.AllocTable(4);
  std::memcpy(memory_.At(cell), &trap, 4);
  std::vector<uint8_t> code = {0x6A, 0x07, 0xFF, 0x15, 0, 0, 0, 0,   0x83,
                               0xC4, 0x04, 0x05, 100,  0, 0, 0, 0xC3};
  Put32(code, 4, cell);
  const uint64_t caller = Code(code);
  uint64_t result = 0;
  EXPECT_EQ(board::testing::RunPhase([&] { result = cpu.Call(caller, {}); }), PhaseEnd::None);
  EXPECT_EQ(uint32_t(result), 7u * 2 + 1 + 100);
  // The stack was used below its top, and no deeper than these few frames.
  EXPECT_LT(memory_.LowestStackUse(), GuestMemory::StackTop);
  EXPECT_GT(memory_.LowestStackUse(), GuestMemory::StackTop - 1024);
}

TEST_F(CpuTest, HardwareInstructionsReachTheBoard) {
  ASSERT_TRUE(memory_.Ok()) << memory_.Error();
  for (Cpu::Mode mode : {Cpu::Mode::Ia32, Cpu::Mode::X64}) {
    SCOPED_TRACE(mode == Cpu::Mode::Ia32 ? "IA32" : "X64");
    Cpu cpu(mode, memory_);
    board().GetTrace().SetEnabled(true);
    board().GetTrace().Clear();
    // mov al,0x0A; out 0x70,al; in al,0x71; mov eax,[0xF80F8000] (the configuration window:
    // 00:1f.0 offset 0); mov ecx,0xCE; rdmsr; ret with EDX:EAX (RAX on X64) as the result.
    std::vector<uint8_t> code = {0xB0, 0x0A, 0xE6, 0x70, 0xE4, 0x71};
    if (mode == Cpu::Mode::Ia32)
      code.insert(code.end(), {0xA1, 0x00, 0x80, 0x0F, 0xF8});
    else
      code.insert(code.end(), {0xA1, 0x00, 0x80, 0x0F, 0xF8, 0, 0, 0, 0});  // movabs
    code.insert(code.end(), {0xB9, 0xCE, 0, 0, 0, 0x0F, 0x32});
    if (mode == Cpu::Mode::X64)  // rax = rdx << 32 | eax
      code.insert(code.end(), {0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0});
    code.push_back(0xC3);
    const uint64_t at = Code(code);
    uint64_t result = 0;
    EXPECT_EQ(board::testing::RunPhase([&] { result = cpu.Call(at, {}); }), PhaseEnd::None);
    const auto& r = board().GetTrace().Records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].kind, board::AccessKind::IoWrite);
    EXPECT_EQ(r[0].address, 0x70u);
    EXPECT_EQ(r[1].kind, board::AccessKind::IoRead);
    EXPECT_EQ(r[2].kind, board::AccessKind::CfgRead);
    EXPECT_EQ(r[2].value, board().PeekConfig(0, 31, 0, 0, 4));
    EXPECT_EQ(r[3].kind, board::AccessKind::MsrRead);
    EXPECT_EQ(r[3].address, 0xCEu);
    EXPECT_EQ(result, r[3].value);
  }
}

TEST_F(CpuTest, ResetWriteAndHltEndThePhase) {
  ASSERT_TRUE(memory_.Ok()) << memory_.Error();
  Cpu cpu(Cpu::Mode::Ia32, memory_);
  // mov al,6; mov dx,0xCF9; out dx,al; jmp $  (the reset takes effect at the write)
  const uint64_t reset = Code({0xB0, 0x06, 0x66, 0xBA, 0xF9, 0x0C, 0xEE, 0xEB, 0xFE});
  EXPECT_EQ(board::testing::RunPhase([&] { cpu.Call(reset, {}); }), PhaseEnd::ColdReset);
  board().ClearPendingEnd();
  cpu.AbandonCalls();
  // cli; hlt: a dead loop.
  const uint64_t halt = Code({0xFA, 0xF4});
  EXPECT_EQ(board::testing::RunPhase([&] { cpu.Call(halt, {}); }), PhaseEnd::DeadLoop);
  EXPECT_TRUE(cpu.Fault().empty());
}

TEST_F(CpuTest, AFaultStopsTheProcessorAndSaysWhere) {
  ASSERT_TRUE(memory_.Ok()) << memory_.Error();
  Cpu cpu(Cpu::Mode::X64, memory_);
  // mov rax,[0x0000100000000000]: above 4 GiB nothing is mapped.
  const uint64_t bad = Code({0x48, 0xA1, 0, 0, 0, 0, 0, 0x10, 0, 0, 0xC3});
  EXPECT_EQ(board::testing::RunPhase([&] { cpu.Call(bad, {}); }), PhaseEnd::DeadLoop);
  EXPECT_NE(cpu.Fault().find("0x" +
                             [&] {
                               char t[32];
                               std::snprintf(t, sizeof t, "%llX",
                                             static_cast<unsigned long long>(bad));
                               return std::string(t);
                             }()),
            std::string::npos)
      << cpu.Fault();
}

// ---- The PEI trap layer with a real PE32 image ----

namespace probe {
// {5E0C8A41-7B3D-4C6A-9F12-3A8D6B0E4C71}: the probe image's PPI: {Divide, Signature}.
constexpr EFI_GUID Guid = {
    0x5E0C8A41, 0x7B3D, 0x4C6A, {0x9F, 0x12, 0x3A, 0x8D, 0x6B, 0x0E, 0x4C, 0x71}};
}  // namespace probe

TEST_F(CpuTest, ProbeImageRunsOnTheFoundationAndItsPpiIsCallableFromTheHost) {
  ASSERT_TRUE(memory_.Ok()) << memory_.Error();
  board().SetStrict(false);  // the probe reads and writes ports and addresses nobody decodes
  board().GetTrace().SetEnabled(true);
  pei::PeiFoundationOptions options;
  options.Memory = PeiImages::PeiMemory(memory_);
  options.MemoryBytes = GuestMemory::PeiMemorySize;
  pei::PeiFoundation foundation(nullptr, options);
  PeiImages images(memory_, foundation);
  std::string error;
  ASSERT_TRUE(images.Load("ProbePei", PROBE_PEI_IMAGE, &error)) << error;
  const pei::PhaseOutcome outcome = images.RunPeim(board(), "ProbePei");
  ASSERT_TRUE(outcome.Returned()) << pei::ToString(outcome);
  EXPECT_EQ(outcome.Status, EFI_SUCCESS);
  // The PPI came through the 32-bit descriptor: its GUID and interface are the image's.
  const std::vector<void*> found = foundation.FindPpis(probe::Guid);
  ASSERT_EQ(found.size(), 1u);
  const uint64_t ppi = reinterpret_cast<uintptr_t>(found[0]);
  EXPECT_TRUE(memory_.Contains(ppi, 8));
  EXPECT_EQ(*memory_.At<uint32_t>(ppi + 4), 0x424F5250u);  // "PROB"
  // Its Divide, called by cdecl with two 64-bit arguments: the image's 64-bit division
  // helpers, the quotient in EDX:EAX, the remainder through a pointer.
  const uint64_t remainder = memory_.AllocTable(8);
  uint64_t quotient = 0;
  const uint64_t divide = *memory_.At<uint32_t>(ppi);
  const uint64_t dividend = 0x123456789ABCDEF1ull, divisor = 0x87654321ull;
  EXPECT_EQ(board::testing::RunPhase([&] {
              quotient =
                  images.Processor().Call(divide, {dividend & 0xFFFFFFFF, dividend >> 32,
                                                   divisor & 0xFFFFFFFF, divisor >> 32, remainder});
            }),
            PhaseEnd::None);
  EXPECT_EQ(quotient, dividend / divisor);
  EXPECT_EQ(*memory_.At<uint64_t>(remainder), dividend % divisor);
  // HwMemRead64 of the IA32 image is two 32-bit loads, low dword first.
  std::vector<uint64_t> reads;
  for (const auto& r : board().GetTrace().Records())
    if (r.kind == board::AccessKind::MemRead) reads.push_back(r.address << 8 | r.width);
  EXPECT_EQ(reads,
            (std::vector<uint64_t>{1 << 8 | 1, 2 << 8 | 2, 4 << 8 | 4, 8 << 8 | 4, 12 << 8 | 4}));
}

}  // namespace
}  // namespace host::emu
