// Driver of telephones and headsets that follow the USB HID telephony
// usages instead of carrying the library's frames: the report descriptor
// says where the hook switch, the keypad and the LEDs sit, and the driver
// translates both ways, so that the rest of the library sees the frames a
// chip telephone would send and receive.
//
// Taken by descriptor, whatever the ids: a node whose report descriptor has
// a Telephony page application collection. The manager asks it only when
// the user's configuration enables it, and only for records that no chip
// driver takes.
//
// Inputs become frames, one per change: Hook Switch on/off gives handset off
// hook / on hook, keypad 0-9, * and # give key events, Flash, Redial and
// Phone Mute the keys FLASH/R, REDIAL and MUTE. Commands become output
// reports: ring on/off drives the Ringer and the Ring LED, hands-free and
// network-telephone on/off the Off-Hook LED, the mute command toggles the
// Mute LED; the state query and the version query are answered by the
// driver itself from the last input. Other commands are refused with
// ERR_UNKOWN_CMD.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "device/drv_hid.h"

struct hid_device_info;
struct te_tel_node;

class CHidTelephony : public CHidDriver {
public:
    CHidTelephony();
    // Writes the output reports a command changes, one per 20 ms at most
    // (the device's pacing tick). Returns len, 0 for nothing to do,
    // ERR_UNKOWN_CMD for a command without a standard meaning (or one the
    // device has no output for), HID_ERR_DEVICE when a report was refused.
    int write(void* handle, void* data, int len, unsigned int* next_send) const override;
    // Waits for one input report and returns the frames of what changed, or
    // the answers the driver keeps for the reader.
    int read(void* handle, void* buf, int len, int timeout) const override;
    // Opens the node and reads its descriptor; the handles of one node share
    // the input and output state.
    void* open(const char* path, CProtocol** protocol) const override;
    void close(void* handle) const override;
    // Whether the record's node has a Telephony application collection.
    bool match_device(const hid_device_info* record) const override;
    virtual ~CHidTelephony();

    // The report descriptor of hidraw node `path`: from sysfs, else by
    // HIDIOCGRDESC, else through hidapi's own call when the hidapi in use
    // has one. False when none of them gives it.
    static bool read_descriptor(const char* path, std::vector<uint8_t>& out);

private:
    // A leaf: never held while a node's own lock is taken.
    mutable CMutex m_nodes_lock;
    // Open nodes by path; an entry lives while a handle on the node is open.
    mutable std::map<std::string, std::weak_ptr<te_tel_node>>
        m_nodes TELHID_TSA_GUARDED_BY(m_nodes_lock);
};

extern CHidTelephony hid_telephony;
extern CHidDriver* const hid_telephony_driver;
