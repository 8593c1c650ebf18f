// Fixed PCH resources and the registers that more than one step of PchEarlyInit touches.
#pragma once

#include "Base.h"

// Root complex register block (RCBA), as the decode step programs it.
inline constexpr UINTN PchRcba = 0xFED1C000;

// ACPI power-management I/O block (PMBASE).
inline constexpr UINT16 PchPmBase = 0x1800;
// PM1 status: bit 11 power-button override, bit 15 wake (write-one-to-clear).
inline constexpr UINT16 PchPm1StatusPort = PchPmBase + 0x00;
inline constexpr UINT16 PchPm1StatusButtonOverride = 0x0800;
inline constexpr UINT16 PchPm1StatusWake = 0x8000;
// PM1 control: sleep type in bits 12..10, sleep enable in bit 13.
inline constexpr UINT16 PchPm1ControlPort = PchPmBase + 0x04;
inline constexpr UINT32 PchPm1SleepTypeMask = 0x00001C00;
inline constexpr UINT32 PchPm1SleepTypeS3 = 0x00001400;
inline constexpr UINT32 PchPm1SleepTypeS4 = 0x00001800;
inline constexpr UINT32 PchPm1SleepTypeS5 = 0x00001C00;
inline constexpr UINT32 PchPm1SleepEnable = 0x00002000;

// GPIO register block (GPIOBASE).
inline constexpr UINT16 PchGpioBase = 0x1C00;

// LPC bridge: bus 0, device 31, function 0.
inline constexpr UINT8 PchLpcDevice = 31;
inline constexpr UINT8 PchLpcFunction = 0;
