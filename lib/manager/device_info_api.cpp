// The exported functions that tell which telephone a device number is.
#include <memory>
#include <string>

#include "manager/device_info.h"
#include "manager/hid_server.h"

extern "C" {

int telhid_get_device_info(int device, char* json, int size)
{
    std::shared_ptr<CHidManagerServer> server = current_server();
    // Without a created manager, or while it is not running, both functions return ERR_FAIL and
    // leave json untouched.
    if (!server || !server->is_running())
        return ERR_FAIL;
    std::string text;
    // ERR_DEVICE for an unknown number is passed on unchanged, and json is not written.
    if (int rc = server->describe_device(device, text); rc < 0)
        return rc;
    return copy_json_text(text, json, size);
}

int telhid_list_devices(char* json, int size)
{
    std::shared_ptr<CHidManagerServer> server = current_server();
    if (!server || !server->is_running())
        return ERR_FAIL;
    std::string text;
    server->describe_devices(text);
    return copy_json_text(text, json, size);
}

}  // extern "C"
