// Every fixed device and file path of the board, written as the board has
// them. Code never opens these directly: it asks platform::env() to map them
// onto the board it runs on ("/" on the device, a directory on a simulator).
#pragma once

#include <string_view>

namespace paths {

// Serial lines.
inline constexpr std::string_view kHostTty = "/dev/ttyGS0";    // USB gadget line to the host
inline constexpr std::string_view kPrinterTty = "/dev/ttyS0";  // the receipt printer's UART

// The I2C EEPROM with the model data, registration data and device key.
inline constexpr std::string_view kEeprom = "/sys/bus/i2c/devices/0-0050/eeprom";

// Reference tables and settings on the board's own flash.
inline constexpr std::string_view kCashiers = "/nv/CASHIERS";
inline constexpr std::string_view kDiscounts = "/nv/DISCOUNTS";
inline constexpr std::string_view kSections = "/nv/SECTIONS";
inline constexpr std::string_view kFrSettings = "/nv/FR_SETTINGS";
inline constexpr std::string_view kPrinterSettings = "/nv/PRINTER_SETTINGS";
inline constexpr std::string_view kInternalStorage = "/nv/STORAGE.INT";
inline constexpr std::string_view kInternalStorageLock = "/nv/STORAGE.INT.LOCK";

// The SD card with the fiscal archive.
inline constexpr std::string_view kSdPartition = "/dev/mmcblk0p1";
inline constexpr std::string_view kSdMountPoint = "/mnt/sd/";
inline constexpr std::string_view kSdFsType = "vfat";
inline constexpr std::string_view kSdMountOption = "sync";
inline constexpr std::string_view kArchiveName = "V0XD24TX";

}  // namespace paths
