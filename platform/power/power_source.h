// Whether the machine runs on battery, read from the kernel's power-supply
// class in sysfs (the root is injectable, so tests lay out their own supplies):
// a mains supply online means AC; supplies present and none of them online
// means battery; no supplies (a desktop or a virtual machine) means not on battery.
#pragma once

#include <string>

#include "base/result.h"

namespace norvale::power {

inline constexpr const char* kPowerSupplyClass = "/sys/class/power_supply";

// Reads the supplies under `supply_class` (a folder holding one folder per supply).
Result<bool> OnBatteryAt(const std::string& supply_class);
// The machine's own power source.
inline Result<bool> OnBattery() { return OnBatteryAt(kPowerSupplyClass); }

}  // namespace norvale::power
