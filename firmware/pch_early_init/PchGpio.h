// The board's GPIO configuration, one constant table per PCH generation, and the two register
// layouts that program it.
#pragma once

#include "Base.h"
#include "PiPei.h"

// One pin of a board GPIO table. A table ends with the entry whose GpioNumber is
// BoardGpioTableEnd.
struct BoardGpioEntry {
  UINT32 GpioNumber;
  UINT8 Mode;    // BoardGpioInput, BoardGpioOutput or BoardGpioNative; anything else: unchanged
  UINT8 Invert;  // inputs: BoardGpioInverted or BoardGpioNotInverted; anything else: unchanged
  UINT8 Level;   // outputs: BoardGpioHigh or BoardGpioLow; anything else: unchanged
};

inline constexpr UINT32 BoardGpioTableEnd = 0xFFFFFFFF;

inline constexpr UINT8 BoardGpioInput = 1;
inline constexpr UINT8 BoardGpioOutput = 2;
inline constexpr UINT8 BoardGpioNative = 3;

inline constexpr UINT8 BoardGpioInverted = 1;
inline constexpr UINT8 BoardGpioNotInverted = 2;

inline constexpr UINT8 BoardGpioHigh = 1;
inline constexpr UINT8 BoardGpioLow = 2;

// Puts every pin of the board's table into its working configuration: the per-pin layout on an
// LptLp PCH, the bank layout on every other. The PEI services are not used.
void ProgramBoardGpio(const EFI_PEI_SERVICES** PeiServices);

// Bank layout (LptH and any PCH that is not LptLp): reads the ten bank registers, applies the
// table to copies of them and writes all ten back, bank by bank: output level, (bank 0) input
// invert, direction, use select.
void ProgramGpioBanks(const BoardGpioEntry* Table);

// Per-pin layout (LptLp): reads the three ownership registers, reads, changes and writes back
// each listed pin's configuration register, then writes the ownership registers back.
void ProgramGpioPins(const BoardGpioEntry* Table);
