// telhid_get_device_info and telhid_list_devices: which physical telephone, and
// which sound card, a device number is.
#include "manager/device_info.h"

#include <hidapi/hidapi.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/drv_hid.h"
#include "manager/hid_server.h"
#include "manager/mount.h"
#include "manager/sysfs_sound.h"

namespace {

// hidapi hands out wide strings; applications get UTF-8.
std::string utf8_of(const wchar_t* w)
{
    // Each wchar_t is taken as one code point, so a surrogate pair is not combined: each half
    // becomes U+FFFD, as does any value above 0x10FFFF. The output is therefore valid UTF-8, and a
    // null pointer gives an empty string.
    std::string out;
    for (; w && *w; ++w) {
        uint32_t c = static_cast<uint32_t>(*w);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three-byte case, e.g. U+20AC: 0x20AC >> 12 = 0x2 gives 0xE2, (0x20AC >> 6) & 0x3F =
            // 0x02 gives 0x82, 0x20AC & 0x3F = 0x2C gives 0xAC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string hex4(uint16_t v)
{
    // Four lowercase digits, zero-padded: 0x1A2 gives "01a2". Eight bytes hold the at most four
    // digits of a uint16_t plus the terminator.
    char buf[8];
    snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

Json::Value describe(CManagedDevice& d)
{
    Json::Value v(Json::objectValue);
    // Only the low 16 bits of the id are shown, the same cut that describe_device matches on and
    // describe_devices sorts by.
    v["dev"] = static_cast<int>(static_cast<uint16_t>(d.devinfo.id));
    v["chip"] = d.driver ? d.driver->drv_name : std::string();
    v["vid"] = hex4(d.usb_vid);
    v["pid"] = hex4(d.usb_pid);
    v["serial"] = d.serial;
    v["product"] = d.product;
    v["hidraw"] = d.path;
    // The devpath is reported, and the sound card searched, only for a sysfs path. A key that is a
    // node path gives "" and a null sound.
    const bool in_sysfs = d.devpath.compare(0, 9, "/devices/") == 0;
    v["devpath"] = in_sysfs ? d.devpath : std::string();
    v["state"] = d.announced.load() ? "online" : "mounting";
    Json::Value sound(Json::nullValue);
    if (in_sysfs) {
        if (std::optional<sound_card_t> card = find_sound_card("/sys", d.devpath)) {
            sound = Json::Value(Json::objectValue);
            sound["card"] = card->number;
            sound["id"] = card->id;
            // A card with an id gets the id-based name, e.g. id "Phone" gives
            // "plughw:CARD=Phone,DEV=0". Without an id, card 2 gives "plughw:2,0". Device 0 is
            // used in both cases.
            sound["device"] = card->id.empty() ? "plughw:" + std::to_string(card->number) + ",0"
                                               : "plughw:CARD=" + card->id + ",DEV=0";
        }
    }
    v["sound"] = sound;
    return v;
}

std::string write_json(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    // Compact single-line output, with non-ASCII text written as raw UTF-8 rather than as escapes.
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, v);
}

}  // namespace

void record_identity(CManagedDevice& device, const hid_device_info* rec, const std::string& key)
{
    device.usb_vid = rec->vendor_id;
    device.usb_pid = rec->product_id;
    device.serial = utf8_of(rec->serial_number);
    device.product = utf8_of(rec->product_string);
    device.devpath = key;
}

int copy_json_text(const std::string& text, char* json, int size)
{
    // The full length is returned even when it does not fit. A 40-byte text needs size 41; with
    // size 40 json gets "". A null json or a size of 0 only asks for the length.
    const int length = static_cast<int>(text.size());
    if (json && size > 0) {
        if (length < size)
            memcpy(json, text.c_str(), text.size() + 1);
        else
            json[0] = '\0';
    }
    return length;
}

int CHidManagerServer::describe_device(int number, std::string& json)
{
    for (device_ptr& d : device_snapshot()) {
        // The first device whose 16-bit number matches wins. Any number outside 0..0xFFFF ends in
        // ERR_DEVICE.
        if (static_cast<uint16_t>(d->devinfo.id) == number && number >= 0 && number <= 0xFFFF) {
            json = write_json(describe(static_cast<CManagedDevice&>(*d)));
            return 0;
        }
    }
    return ERR_DEVICE;
}

void CHidManagerServer::describe_devices(std::string& json)
{
    std::vector<device_ptr> all = device_snapshot();
    // The list is sorted by device number, because the snapshot comes in the map's key order
    // (device path).
    std::sort(all.begin(), all.end(), [](const device_ptr& a, const device_ptr& b) {
        return static_cast<uint16_t>(a->devinfo.id) < static_cast<uint16_t>(b->devinfo.id);
    });
    Json::Value list(Json::arrayValue);
    for (device_ptr& d : all)
        list.append(describe(static_cast<CManagedDevice&>(*d)));
    // The result is always an object; with no telephone attached it is {"devices":[]}.
    Json::Value root(Json::objectValue);
    root["devices"] = list;
    json = write_json(root);
}
