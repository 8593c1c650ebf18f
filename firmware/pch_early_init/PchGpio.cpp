// GPIO programming of PchEarlyInit: the board's pin tables and the register sequences of the two
// GPIO layouts, all in the I/O block at GPIOBASE reached with 32-bit port accesses.
#include "PchGpio.h"

#include "ChipsetAccess.h"
#include "PchRegisters.h"

namespace {

// ---- Bank layout (LptH) ----
// Three banks of 32 pins: bank 0 pins 0-31, bank 1 pins 32-63, bank 2 pins 64 and up.
constexpr UINT32 GpioBankCount = 3;
constexpr UINT32 GpioPinsPerBank = 32;

// The bank registers, numbered in ascending order of their offsets from GPIOBASE.
enum GpioBankRegister : UINT8 {
  UseSelect0,  // GPIO_USE_SEL: 1 GPIO, 0 native function (pins 0-31)
  IoSelect0,   // GP_IO_SEL: 1 input, 0 output
  Level0,      // GP_LVL: output latch, 1 high
  Invert0,     // GPI_INV: input inverted (pins 0-31; the other banks have none)
  UseSelect1,  // pins 32-63
  IoSelect1,
  Level1,
  UseSelect2,  // pins 64 and up
  IoSelect2,
  Level2,
  GpioBankRegisterCount
};

constexpr UINT16 GpioBankRegisterOffset[GpioBankRegisterCount] = {0x00, 0x04, 0x0C, 0x2C, 0x30,
                                                                  0x34, 0x38, 0x40, 0x44, 0x48};

// Written back bank by bank: the output latch, then (bank 0) the input invert, then the
// directions, then the use select. A pin becomes a GPIO only once its direction and latch hold
// their final values, so a pin that turns from its native function into a GPIO drives its table
// level at once, or nothing when the table makes it an input; a GPIO that turns into an output
// drives its table level from its first moment as one. A pin that already drove before (a GPIO
// output at power-on) keeps driving its old level until its bank's direction or use select
// changes it.
constexpr GpioBankRegister GpioBankWriteOrder[GpioBankRegisterCount] = {
    Level0,    Invert0,    IoSelect0, UseSelect0, Level1,
    IoSelect1, UseSelect1, Level2,    IoSelect2,  UseSelect2};

constexpr GpioBankRegister GpioUseSelect[GpioBankCount] = {UseSelect0, UseSelect1, UseSelect2};
constexpr GpioBankRegister GpioIoSelect[GpioBankCount] = {IoSelect0, IoSelect1, IoSelect2};
constexpr GpioBankRegister GpioLevel[GpioBankCount] = {Level0, Level1, Level2};

constexpr bool OffsetsAscend() {
  for (UINT32 i = 1; i < GpioBankRegisterCount; ++i)
    if (GpioBankRegisterOffset[i] <= GpioBankRegisterOffset[i - 1]) return false;
  return true;
}
static_assert(OffsetsAscend(), "the bank registers are read in ascending offset order");

constexpr bool WriteOrderCoversEveryRegister() {
  UINT32 seen = 0;
  for (GpioBankRegister r : GpioBankWriteOrder) seen |= 1u << r;
  return seen == (1u << GpioBankRegisterCount) - 1;
}
static_assert(WriteOrderCoversEveryRegister(), "every bank register is written back once");

constexpr UINT32 WritePosition(GpioBankRegister r) {
  for (UINT32 i = 0; i < GpioBankRegisterCount; ++i)
    if (GpioBankWriteOrder[i] == r) return i;
  return GpioBankRegisterCount;
}
constexpr bool EachBankLatchThenDirectionThenUse() {
  constexpr GpioBankRegister banks[][3] = {{Level0, IoSelect0, UseSelect0},
                                           {Level1, IoSelect1, UseSelect1},
                                           {Level2, IoSelect2, UseSelect2}};
  for (const auto& b : banks)
    if (!(WritePosition(b[0]) < WritePosition(b[1]) && WritePosition(b[1]) < WritePosition(b[2])))
      return false;
  return WritePosition(Invert0) < WritePosition(IoSelect0);
}
static_assert(EachBankLatchThenDirectionThenUse(),
              "a pin turns into a GPIO only after its latch and direction are final");

// Pins past the third bank's 32 still count as bank 2: no index leaves the copies.
constexpr UINT32 GpioBank(UINT32 pin) {
  const UINT32 bank = pin / GpioPinsPerBank;
  return bank < GpioBankCount ? bank : GpioBankCount - 1;
}

constexpr UINT32 GpioBit(UINT32 pin) {
  return 1u << (pin % GpioPinsPerBank);
}

// Applies one table entry to the copies of the bank registers.
constexpr void ApplyToBanks(UINT32 (&regs)[GpioBankRegisterCount], const BoardGpioEntry& entry) {
  const UINT32 bank = GpioBank(entry.GpioNumber);
  const UINT32 bit = GpioBit(entry.GpioNumber);
  switch (entry.Mode) {
    case BoardGpioInput:
      regs[GpioUseSelect[bank]] |= bit;
      regs[GpioIoSelect[bank]] |= bit;
      if (bank == 0) {
        if (entry.Invert == BoardGpioInverted)
          regs[Invert0] |= bit;
        else if (entry.Invert == BoardGpioNotInverted)
          regs[Invert0] &= ~bit;
      }
      break;
    case BoardGpioOutput:
      regs[GpioUseSelect[bank]] |= bit;
      regs[GpioIoSelect[bank]] &= ~bit;
      if (entry.Level == BoardGpioLow)
        regs[GpioLevel[bank]] &= ~bit;
      else if (entry.Level == BoardGpioHigh)
        regs[GpioLevel[bank]] |= bit;
      break;
    case BoardGpioNative:
      regs[GpioUseSelect[bank]] &= ~bit;
      break;
    default:
      break;
  }
}

// ---- Per-pin layout (LptLp) ----
// Ownership registers, one bit per pin, at GPIOBASE + 0x00, 0x04 and 0x08.
constexpr UINT16 GpioOwnershipOffset[GpioBankCount] = {0x00, 0x04, 0x08};
// Pin configuration register: GPIOBASE + 0x100 + 8 x pin.
constexpr UINT32 GpioPinConfigOffset = 0x100;
constexpr UINT32 GpioPinConfigStride = 8;
constexpr UINT32 GpioPinGpio = 0x00000001;       // bit 0: GPIO (1) or native function (0)
constexpr UINT32 GpioPinInput = 0x00000004;      // bit 2: input (1) or output (0)
constexpr UINT32 GpioPinInvert = 0x00000008;     // bit 3: input inverted
constexpr UINT32 GpioPinLevelHigh = 0x80000000;  // bit 31: output level high

constexpr UINT16 GpioPinConfigPort(UINT32 pin) {
  return static_cast<UINT16>(PchGpioBase + GpioPinConfigOffset + GpioPinConfigStride * pin);
}

// Applies one table entry to a pin's configuration value and the ownership copies.
constexpr UINT32 ApplyToPin(UINT32 config, UINT32 (&ownership)[GpioBankCount],
                            const BoardGpioEntry& entry) {
  const UINT32 bank = GpioBank(entry.GpioNumber);
  const UINT32 bit = GpioBit(entry.GpioNumber);
  switch (entry.Mode) {
    case BoardGpioInput:
      config |= GpioPinGpio | GpioPinInput;
      ownership[bank] &= ~bit;
      if (entry.Invert == BoardGpioInverted)
        config |= GpioPinInvert;
      else if (entry.Invert == BoardGpioNotInverted)
        config &= ~GpioPinInvert;
      break;
    case BoardGpioOutput:
      config = (config & ~GpioPinInput) | GpioPinGpio;
      ownership[bank] &= ~bit;
      if (entry.Level == BoardGpioLow)
        config &= ~GpioPinLevelHigh;
      else if (entry.Level == BoardGpioHigh)
        config |= GpioPinLevelHigh;
      break;
    case BoardGpioNative:
      config &= ~GpioPinGpio;
      break;
    default:
      break;
  }
  return config;
}

// ---- The board's tables ----

constexpr UINT8 In = BoardGpioInput;
constexpr UINT8 Out = BoardGpioOutput;
constexpr UINT8 Native = BoardGpioNative;
constexpr UINT8 Inv = BoardGpioInverted;
constexpr UINT8 NoInv = BoardGpioNotInverted;
constexpr UINT8 High = BoardGpioHigh;
constexpr UINT8 Low = BoardGpioLow;

// LptH (and any PCH that is not LptLp): 42 outputs, 21 inputs, 12 native pins. Pin 32 is not
// listed and keeps its power-on configuration.
constexpr BoardGpioEntry BoardGpioTableH[] = {
    // Outputs.
    {1, Out, 0, High},
    {8, Out, 0, High},
    {9, Out, 0, High},
    {10, Out, 0, High},
    {11, Out, 0, High},
    {12, Out, 0, High},
    {14, Out, 0, High},
    {16, Out, 0, High},
    {18, Out, 0, High},
    {19, Out, 0, High},
    {21, Out, 0, High},
    {22, Out, 0, Low},
    {26, Out, 0, High},
    {27, Out, 0, High},
    {28, Out, 0, High},
    {29, Out, 0, High},
    {33, Out, 0, High},
    {34, Out, 0, High},
    {36, Out, 0, Low},
    {37, Out, 0, Low},
    {40, Out, 0, High},
    {41, Out, 0, High},
    {42, Out, 0, High},
    {43, Out, 0, High},
    {46, Out, 0, High},
    {49, Out, 0, High},
    {50, Out, 0, High},
    {51, Out, 0, High},
    {54, Out, 0, High},
    {55, Out, 0, High},
    {56, Out, 0, High},
    {57, Out, 0, High},
    {59, Out, 0, High},
    {60, Out, 0, High},
    {65, Out, 0, High},
    {66, Out, 0, High},
    {67, Out, 0, High},
    {68, Out, 0, High},
    {69, Out, 0, High},
    {70, Out, 0, High},
    {72, Out, 0, High},
    {73, Out, 0, High},
    // Inputs.
    {0, In, NoInv, 0},
    {2, In, NoInv, 0},
    {3, In, Inv, 0},
    {4, In, NoInv, 0},
    {5, In, NoInv, 0},
    {6, In, NoInv, 0},
    {7, In, NoInv, 0},
    {13, In, Inv, 0},
    {15, In, Inv, 0},
    {17, In, NoInv, 0},
    {23, In, NoInv, 0},
    {24, In, NoInv, 0},
    {35, In, Inv, 0},
    {38, In, NoInv, 0},
    {39, In, NoInv, 0},
    {48, In, NoInv, 0},
    {52, In, NoInv, 0},
    {53, In, Inv, 0},
    {64, In, NoInv, 0},
    {71, In, NoInv, 0},
    {74, In, NoInv, 0},
    // Native functions.
    {20, Native, NoInv, 0},
    {25, Native, NoInv, 0},
    {30, Native, NoInv, 0},
    {31, Native, NoInv, 0},
    {44, Native, NoInv, 0},
    {45, Native, NoInv, 0},
    {47, Native, NoInv, 0},
    {58, Native, NoInv, 0},
    {62, Native, NoInv, 0},
    {61, Native, NoInv, 0},
    {63, Native, NoInv, 0},
    {75, Native, NoInv, 0},
    {BoardGpioTableEnd, 0, 0, 0},
};

// LptLp: this board configures no pin on the low-power PCH.
constexpr BoardGpioEntry BoardGpioTableLp[] = {
    {BoardGpioTableEnd, 0, 0, 0},
};

// ---- What the tables amount to, checked at build time ----

template <UINT32 N>
constexpr bool EndsOnlyAtLastEntry(const BoardGpioEntry (&table)[N]) {
  for (UINT32 i = 0; i + 1 < N; ++i)
    if (table[i].GpioNumber == BoardGpioTableEnd) return false;
  return table[N - 1].GpioNumber == BoardGpioTableEnd;
}

template <UINT32 N>
constexpr bool NoPinTwice(const BoardGpioEntry (&table)[N]) {
  for (UINT32 i = 0; i + 1 < N; ++i)
    for (UINT32 j = i + 1; j + 1 < N; ++j)
      if (table[i].GpioNumber == table[j].GpioNumber) return false;
  return true;
}

static_assert(sizeof(BoardGpioTableH) / sizeof(BoardGpioTableH[0]) == 76);
static_assert(EndsOnlyAtLastEntry(BoardGpioTableH) && NoPinTwice(BoardGpioTableH));
static_assert(EndsOnlyAtLastEntry(BoardGpioTableLp) && NoPinTwice(BoardGpioTableLp));

struct BankCopies {
  UINT32 Regs[GpioBankRegisterCount];
};

// The bank registers after the table, starting from every bit at `start`.
constexpr BankCopies BanksAfterTableH(UINT32 start) {
  BankCopies c{};
  for (UINT32& r : c.Regs) r = start;
  for (const BoardGpioEntry* e = BoardGpioTableH; e->GpioNumber != BoardGpioTableEnd; ++e)
    ApplyToBanks(c.Regs, *e);
  return c;
}

// The net effect per register: the bits the table forces to 1 (those still 1 when every bit
// started at 0) and to 0 (those still 0 when every bit started at 1).
struct NetEffect {
  GpioBankRegister Register;
  UINT32 ForcedHigh;
  UINT32 ForcedLow;
};

constexpr NetEffect BoardGpioTableHNetEffect[GpioBankRegisterCount] = {
    {UseSelect0, 0x3DEFFFFF, 0xC2100000}, {IoSelect0, 0x0182A0FD, 0x3C6D5F02},
    {Level0, 0x3C2D5F02, 0x00400000},     {Invert0, 0x0000A008, 0x018200F5},
    {UseSelect1, 0x1BFF4FFE, 0xE400B000}, {IoSelect1, 0x003100C8, 0x1BCE4F36},
    {Level1, 0x1BCE4F06, 0x00000030},     {UseSelect2, 0x000007FF, 0x00000800},
    {IoSelect2, 0x00000481, 0x0000037E},  {Level2, 0x0000037E, 0x00000000},
};

constexpr bool TableHHasItsNetEffect() {
  const BankCopies fromZeros = BanksAfterTableH(0);
  const BankCopies fromOnes = BanksAfterTableH(0xFFFFFFFF);
  for (const NetEffect& n : BoardGpioTableHNetEffect) {
    if (fromZeros.Regs[n.Register] != n.ForcedHigh) return false;
    if (~fromOnes.Regs[n.Register] != n.ForcedLow) return false;
  }
  return true;
}
static_assert(TableHHasItsNetEffect(), "the LptH table forces exactly the bits the board needs");

}  // namespace

void ProgramGpioBanks(const BoardGpioEntry* Table) {
  UINT32 regs[GpioBankRegisterCount];
  for (UINT32 i = 0; i < GpioBankRegisterCount; ++i)
    regs[i] = PortRead32(PchGpioBase + GpioBankRegisterOffset[i]);

  for (const BoardGpioEntry* e = Table; e->GpioNumber != BoardGpioTableEnd; ++e)
    ApplyToBanks(regs, *e);

  for (GpioBankRegister r : GpioBankWriteOrder)
    PortWrite32(PchGpioBase + GpioBankRegisterOffset[r], regs[r]);
}

void ProgramGpioPins(const BoardGpioEntry* Table) {
  UINT32 ownership[GpioBankCount];
  for (UINT32 k = 0; k < GpioBankCount; ++k)
    ownership[k] = PortRead32(PchGpioBase + GpioOwnershipOffset[k]);

  for (const BoardGpioEntry* e = Table; e->GpioNumber != BoardGpioTableEnd; ++e) {
    const UINT16 port = GpioPinConfigPort(e->GpioNumber);
    PortWrite32(port, ApplyToPin(PortRead32(port), ownership, *e));
  }

  for (UINT32 k = 0; k < GpioBankCount; ++k)
    PortWrite32(PchGpioBase + GpioOwnershipOffset[k], ownership[k]);
}

void ProgramBoardGpio(const EFI_PEI_SERVICES**) {
  if (GetPchGeneration() == LptLp)
    ProgramGpioPins(BoardGpioTableLp);
  else
    ProgramGpioBanks(BoardGpioTableH);
}
