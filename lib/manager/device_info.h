// Which telephone is which: the identity the scan records for each device,
// and the JSON texts of telhid_get_device_info and telhid_list_devices.
#pragma once

#include <string>

class CManagedDevice;
struct hid_device_info;

// Vendor and product id, serial number and product string of the record,
// and the map key (sysfs devpath or node path).
void record_identity(CManagedDevice& device, const hid_device_info* record, const std::string& key);

// Copies text like snprintf into json (size bytes): whole and zero-terminated
// when it fits, otherwise json gets an empty text. Returns the length of text.
int copy_json_text(const std::string& text, char* json, int size);
