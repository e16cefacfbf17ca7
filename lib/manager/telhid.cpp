// The exported functions of the library (telhid.h) and the static lists that
// tie the manager to the chip drivers and the protocol engine.
//
// libtelhid.so is assembled from the objects of its components; the linker
// version script telhid.map decides what it exports.
#include "manager/telhid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_control.h"
#include "core/mutex.h"
#include "device/ht82r83x.h"
#include "device/sss1629.h"
#include "device/tl8258.h"
#include "manager/device_info.h"
#include "manager/hid_server.h"
#include "protocol/proto.h"
#include "protocol/str_table.h"

// The exported declarations pinned to the definitions' types at build time,
// and the components' own copies of the public result codes to the public
// enum: the protocol engine and the device layer cannot include telhid.h's
// table, but what they return reaches applications unchanged.
static_assert(sizeof(hid_event_cb) == sizeof(void*), "callback is a plain function pointer");

static_assert(PROT_ERR_BUFF_NOT_ENOUGH == ERR_BUFF_NOT_ENOUGH, "encoder: buffer too small");
static_assert(PROT_ERR_UNKNOWN_CMD == ERR_UNKOWN_CMD, "encoder: unknown command");
static_assert(PROT_ERR_WRONG_PARAM == ERR_WRONG_PARAM, "encoder: wrong parameter");
static_assert(HID_ERR_DEVICE == ERR_DEVICE, "driver: report refused by the device");

namespace {

const char m_sdk_ver[] = "1.1.0.6x";

// Result texts by code magnitude; columns as the message table (0 Chinese,
// 1 English). Row 7 does not exist.
const char* const m_error_tbl[][2] = {
    {"成功", "SUCCESS"},
    {"错误", "ERR_FAIL"},
    {"内存不足", "ERR_BUFF_NOT_ENOUGH"},
    {"内存溢出", "ERR_OVERFLOW"},
    {"权限不足", "ERR_PERMISSION"},
    {"未知命令", "ERR_UNKOWN_CMD"},
    {"错误参数", "ERR_WRONG_PARAM"},
    {nullptr, nullptr},
    {"设备错误", "ERR_DEVICE"},
};
constexpr long kErrorRows = sizeof(m_error_tbl) / sizeof(m_error_tbl[0]);

// Language 2: stable ASCII identifiers of the same rows.
const char* const m_error_ids[] = {"success",     "fail",       "buffer_too_small",
                                   "overflow",    "permission", "unknown_command",
                                   "wrong_param", nullptr,      "device"};
static_assert(sizeof(m_error_ids) / sizeof(m_error_ids[0]) == kErrorRows);

// Built on first use: the driver and protocol objects are globals of other
// units, whose construction order relative to this one is not fixed.
const std::vector<const CHidDriver*>& global_driver_list()
{
    static const std::vector<const CHidDriver*> list = {s1629_driver, tl8258_driver,
                                                        ht82r83x_driver};
    return list;
}

const std::vector<CProtocol*>& global_proto_list()
{
    static const std::vector<CProtocol*> list = {ptr_prot_qm};
    return list;
}

// Creating and looking up the one manager; never held while it works.
CMutex server_mutex;
std::shared_ptr<CHidManagerServer> hid_master_server TELHID_TSA_GUARDED_BY(server_mutex);

// A process that ends while the library runs: the library stops before any
// of its static objects is destroyed, since its threads read several of them
// (the hot-plug message lists, the driver and protocol objects, the timer
// service). Not on a thread of the library, which stop would have to join.
void stop_at_exit()
{
    if (in_library_context())
        return;
    if (std::shared_ptr<CHidManagerServer> server = current_server())
        server->stop();
}

}  // namespace

std::shared_ptr<CHidManagerServer> get_server()
{
    CMutexLock lock(server_mutex);
    if (!hid_master_server) {
        // Registered after every static object of the library was made, so
        // it runs before their destructors.
        std::atexit(stop_at_exit);
        // The drivers and protocols are registered once, before the manager
        // is published: its maps are never written after another thread can
        // reach it (hid_send_cmd and get_driver read them without a lock).
        auto server = std::make_shared<CHidManagerServer>();
        for (const CHidDriver* driver : global_driver_list())
            server->regist_driver(driver);
        for (CProtocol* protocol : global_proto_list())
            server->regist_protocol(protocol);
        hid_master_server = std::move(server);
    }
    return hid_master_server;
}

std::shared_ptr<CHidManagerServer> current_server()
{
    CMutexLock lock(server_mutex);
    return hid_master_server;
}

namespace {

// Start, stop and remount called from the event callback or from a thread
// of the library would join the calling thread or free what it is using:
// they do nothing there.
bool refused_here(const char* what)
{
    if (!in_library_context())
        return false;
    LOGD(3, "%s called from the event callback or a library thread: refused\n", what);
    return true;
}

}  // namespace

extern "C" {

int hid_server_start(hid_event_cb callback, void* user)
{
    if (refused_here("hid_server_start"))
        return ERR_FAIL;
    std::shared_ptr<CHidManagerServer> server = get_server();
    if (server->is_running())
        return ERR_FAIL;
    // The callback is set in the start's own step: set before it, the
    // callback of a start that loses a race with another would replace the
    // winner's under its running threads.
    return server->start(callback, user);
}

int hid_server_start_tcp(int port, const char* host)
{
    if (refused_here("hid_server_start_tcp"))
        return ERR_FAIL;
    std::shared_ptr<CHidManagerServer> server = get_server();
    if (server->is_running())
        return ERR_FAIL;
    return server->start(port, host);
}

void hid_server_stop(void)
{
    if (refused_here("hid_server_stop"))
        return;
    if (std::shared_ptr<CHidManagerServer> server = current_server())
        server->stop();
}

int hid_send_cmd(const char* name, const char* param, int device)
{
    log_progress(6, "cmd:[%s]\n", name ? name : "");
    std::shared_ptr<CHidManagerServer> server = current_server();
    if (!server)
        return ERR_FAIL;
    return server->send_cmd(name, param, device);
}

int hid_get_status(char* buffer, int size)
{
    std::shared_ptr<CHidManagerServer> server = current_server();
    if (!server)
        return ERR_FAIL;
    return server->get_status(buffer, size);
}

int hid_remount_dev(void)
{
    if (refused_here("hid_remount_dev"))
        return ERR_FAIL;
    std::shared_ptr<CHidManagerServer> server = current_server();
    if (!server)
        return ERR_FAIL;
    return server->remount_devices();
}

int load_string_list(const char* name, char* out, int size, void*)
{
    const std::vector<CProtocol*>& list = global_proto_list();
    if (list.empty() || !list.front())
        return 0;
    std::string text;
    list.front()->get_list(name, text);
    if (text.empty())
        return 0;
    if (out && size > 0)
        strncpy(out, text.c_str(), static_cast<size_t>(size));
    return static_cast<int>(text.size());
}

const char* hid_server_version(void)
{
    return m_sdk_ver;
}

const char* get_error_string(int code)
{
    long row = code < 0 ? -static_cast<long>(code) : code;
    if (row >= kErrorRows)
        return nullptr;
    const int language = g_language.load();
    if (language == STR_LANG_ASCII)
        return m_error_ids[row];
    return m_error_tbl[row][language == 1 ? 1 : 0];
}

int set_language(int language)
{
    if (language != 0 && language != 1 && language != STR_LANG_ASCII)
        return g_language.load();
    return g_language.exchange(language);
}

const CHidDriver* get_driver(unsigned key)
{
    std::shared_ptr<CHidManagerServer> server = current_server();
    return server ? server->find_driver(key) : nullptr;
}

// The application's control of the library's log.

int telhid_set_log_level(int level)
{
    return log_set_threshold(level);
}

void telhid_set_log_handler(telhid_log_handler handler, void* user)
{
    log_set_handler(handler, user);
}

// Which telephone a device number is.

int telhid_get_device_info(int device, char* json, int size)
{
    std::shared_ptr<CHidManagerServer> server = current_server();
    if (!server || !server->is_running())
        return ERR_FAIL;
    std::string text;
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
