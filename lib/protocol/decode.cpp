// Event decoding: frames "FF, L, opcode, L-1 data bytes" found in a device's
// byte stream become JSON event texts.
//
// The event members are gathered in a flat record and written straight into
// the caller's text; a JsonCpp event object is built only when something
// needs one (a decode hook, or a decoder function other than the library's
// own). Both ways give the same bytes.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include <json/json.h>

#include "core/log_control.h"
#include "core/log.h"
#include "core/utils.h"
#include "protocol/proto.h"

// Read two characters at a time by analyze_callid_flat: the first of a pair is matched against the
// second data byte of a short caller-id frame, and the second becomes the one-character "value";
// the scan stops at the first pair holding a zero.
constinit const char g_SpecCallID[8] = "PPOOEE\0";

namespace {

// The frame being decoded on this thread, for analyze_callid called through
// a table row (it receives only the event object and the protocol object).
thread_local const frame_parser_t* tl_frame = nullptr;

// Points tl_frame at the frame while the scope lives and restores the previous pointer on every
// way out, so analyze_callid never sees a frame after its decoder call has ended.
struct frame_scope {
    const frame_parser_t* prev;
    explicit frame_scope(const frame_parser_t* f) : prev(tl_frame) { tl_frame = f; }
    ~frame_scope() { tl_frame = prev; }
};

// Nibbles as text, high nibble first, each through `alphabet` (15 entries);
// a nibble 15 ends the text. Writes at most 2n characters.
size_t nibble_text(const unsigned char* b, int n, const char* alphabet, char* out)
{
    size_t k = 0;
    for (int i = 0; i < n; ++i) {
        unsigned hi = b[i] >> 4, lo = b[i] & 15;
        // Nibble 15 ends the text at once and never indexes the 15-entry alphabet; for example,
        // bytes 0x12 0x3F give "123".
        if (hi == 15)
            break;
        out[k++] = alphabet[hi];
        if (lo == 15)
            break;
        out[k++] = alphabet[lo];
    }
    return k;
}

// Packed BCD digits; 10-14 give ':' ';' '<' '=' '>'.
const char bcd_alphabet[] = "0123456789:;<=>";
// Upper-case hexadecimal digits.
const char hex_alphabet[] = "0123456789ABCDE";

// Current local time as "%m%d%H%M" (8 characters). Thread-safe.
size_t time_text(char* out, size_t size)
{
    time_t now = protocol_now();
    struct tm tm_now;
    if (!localtime_r(&now, &tm_now))
        return 0;
    return strftime(out, size, "%m%d%H%M", &tm_now);
}

// Members of one event besides "dev" and "event".
struct flat_event {
    const char* event = nullptr;
    size_t number_len = 0, time_len = 0, value_len = 0;
    bool has_number = false, has_time = false;
    enum { V_NONE, V_INT, V_STR } value_kind = V_NONE;
    int value_int = 0;
    const char* value_str = nullptr;
    char number[2 * 255];
    char time[32];
    char value_buf[2 * 255];

    void set_value(const char* s, size_t n)
    {
        value_kind = V_STR;
        value_str = s;
        value_len = n;
    }
};

int analyze_callid_flat(const frame_parser_t& f, flat_event& e)
{
    log_progress(5, "on callid: %02X\n", f.opcode);
    dump_hex("callid:", f.data, f.count);
    const int L = f.frame_len;
    const int n = f.count;
    const unsigned char* d = f.data;

    // A short frame whose first data byte is 0xEE carries a one-character code in d[1] instead of
    // a number, stamped with the current time; a code missing from g_SpecCallID falls through to
    // the full layout.
    if (L <= 9 && n >= 2 && d[0] == 0xEE) {
        for (const char* p = g_SpecCallID; p[0] && p[1]; p += 2) {
            if (static_cast<unsigned char>(p[0]) == d[1]) {
                e.time_len = time_text(e.time, sizeof(e.time));
                e.has_time = true;
                e.set_value(p + 1, 1);
                return 0;
            }
        }
    }
    // The full layout needs the frame to claim at least 7 data bytes and 6 to have been stored;
    // otherwise nothing is set and -1 is returned.
    if (L <= 7 || n < 6)
        return -1;
    char* t = e.time;
    char* end = e.time + sizeof(e.time);
    // d[2] to d[5] become month-day hour:minute in plain decimal: 5, 12, 9, 30 give "5-12 9:30",
    // at most 15 characters.
    for (int i = 2; i <= 5; ++i) {
        t = std::to_chars(t, end, static_cast<unsigned>(d[i])).ptr;
        if (i < 5)
            *t++ = (i == 3) ? ' ' : (i == 2 ? '-' : ':');
    }
    e.time_len = static_cast<size_t>(t - e.time);
    e.has_time = true;
    // d[1] is the digit count, packed two per byte from d[6]: 8 digits take 4 bytes, capped by the
    // L-7 data bytes the frame has from d[6] on and by the n-6 actually stored.
    int digits = (d[1] + 1) / 2;
    digits = std::min(digits, L - 7);
    digits = std::min(digits, n - 6);
    e.number_len = nibble_text(d + 6, digits, bcd_alphabet, e.number);
    e.has_number = true;
    return 0;
}

void write_flat(int dev, const flat_event& e, std::string& out)
{
    // Members go out in byte order of their names; an integer value is written unquoted, a string
    // value quoted.
    char num[16];
    out.append("{\"dev\":");
    out.append(num, std::to_chars(num, num + sizeof(num), dev).ptr);
    out.append(",\"event\":");
    json_write_string(e.event, strlen(e.event), out);
    if (e.has_number) {
        out.append(",\"number\":");
        json_write_string(e.number, e.number_len, out);
    }
    if (e.has_time) {
        out.append(",\"time\":");
        json_write_string(e.time, e.time_len, out);
    }
    if (e.value_kind == flat_event::V_INT) {
        out.append(",\"value\":");
        out.append(num, std::to_chars(num, num + sizeof(num), e.value_int).ptr);
    } else if (e.value_kind == flat_event::V_STR) {
        out.append(",\"value\":");
        json_write_string(e.value_str, e.value_len, out);
    }
    out.append("}\n");
}

Json::Value to_json(const flat_event& e)
{
    Json::Value ev(Json::objectValue);
    ev["event"] = e.event;
    if (e.has_number)
        ev["number"] = std::string(e.number, e.number_len);
    if (e.has_time)
        ev["time"] = std::string(e.time, e.time_len);
    if (e.value_kind == flat_event::V_INT)
        ev["value"] = e.value_int;
    else if (e.value_kind == flat_event::V_STR)
        ev["value"] = std::string(e.value_str, e.value_len);
    return ev;
}

void copy_members(const flat_event& e, Json::Value& ev)
{
    // Only number, time and value are copied; members that e lacks are left in ev as they were,
    // and ev's "event" is kept.
    Json::Value src = to_json(e);
    for (const char* m : {"number", "time", "value"})
        if (src.isMember(m))
            ev[m] = src[m];
}

}  // namespace

std::string bcd2string(const unsigned char* bytes, int count)
{
    if (!bytes || count <= 0)
        return {};
    // The buffer is sized for two digits per byte and shrunk to what nibble_text wrote, which is
    // less when a nibble 15 ends the digits.
    std::string s(2 * static_cast<size_t>(count), '\0');
    s.resize(nibble_text(bytes, count, bcd_alphabet, s.data()));
    return s;
}

void get_time_info(Json::Value& event)
{
    char buf[32];
    size_t n = time_text(buf, sizeof(buf));
    event["time"] = std::string(buf, n);
}

int parse_string(Json::Value& event, const unsigned char* bytes, int count)
{
    if (!bytes || count <= 0) {
        event["value"] = "";
        return 0;
    }
    std::string s(2 * static_cast<size_t>(count), '\0');
    s.resize(nibble_text(bytes, count, hex_alphabet, s.data()));
    event["value"] = s;
    // The result is 2 * count even when a nibble 15 ended the text earlier.
    return 2 * count;
}

int AnalyzeCallID(Json::Value& event, CProtocol* prot, int /*frame_len*/)
{
    // frame_len is not used: the frame comes from tl_frame through analyze_callid.
    return prot ? prot->analyze_callid(event) : -1;
}

int CProtocol::analyze_callid(Json::Value& event)
{
    // Only write_event sets tl_frame, for the length of a table decoder call; outside one this
    // returns -1 and leaves event untouched.
    if (!tl_frame)
        return -1;
    flat_event e;
    int r = analyze_callid_flat(*tl_frame, e);
    copy_members(e, event);
    return r;
}

int CProtocol::on_event(devinfo_t* device, std::string& out)
{
    std::optional<int> value;
    write_event(device, out, value);
    return 0;
}

const te_evt_op* CProtocol::write_event(devinfo_t* device, std::string& out,
                                        std::optional<int>& value)
{
    const frame_parser_t& f = device->parser;
    const te_evt_op* row = find_event(f.opcode);
    // An opcode with no table row gives no event: out is left unchanged and null is returned.
    if (!row)
        return nullptr;
    LOGD(5, "on event:%02X/len=%d\n", f.opcode, f.frame_len);

    const int lang = g_language.load(std::memory_order_relaxed);
    const int n = f.count;
    const unsigned char* d = f.data;
    flat_event e;
    e.event = str_text(row->name, lang);
    evt_decoder_fn other_decoder = nullptr;

    // A frame with fewer data bytes than its kind reads gives no "value".
    switch (row->kind) {
    case PARAM_NONE: break;
    case PARAM_BYTE:
        if (n >= 1) {
            e.value_kind = flat_event::V_INT;
            e.value_int = d[0];
        }
        break;
    case PARAM_CHAR:
        if (n >= 1 && row->param.chars) {
            size_t len = strlen(row->param.chars);
            // d[0] indexes the row's character string; an index past its end gives the text
            // "unkown", spelt as here.
            if (d[0] < len)
                e.set_value(row->param.chars + d[0], 1);
            else
                e.set_value("unkown", 6);
        }
        break;
    case PARAM_LIST:
        if (n >= 1 && row->param.list) {
            const char* s = str_text(value_list_lookup(*row->param.list, d[0]), lang);
            e.set_value(s, strlen(s));
        }
        break;
    case PARAM_FUNC:
        // The library's own caller-id decoder runs on the flat record directly; any other decoder
        // needs a Json object and is called below.
        if (row->param.dec == &AnalyzeCallID)
            analyze_callid_flat(f, e);
        else
            other_decoder = row->param.dec;
        break;
    case PARAM_HEX: e.set_value(e.value_buf, nibble_text(d, n, hex_alphabet, e.value_buf)); break;
    }

    evt_dec_hook_t hook = m_hook.load(std::memory_order_acquire);
    // Fast path: the text is appended after the existing contents of out, which are kept, and only
    // the appended part is logged.
    if (!hook && !other_decoder) {
        size_t start = out.size();
        write_flat(device->id, e, out);
        LOGD(5, "json:%s", out.c_str() + start);
        if (e.value_kind == flat_event::V_INT)
            value = e.value_int;
        return row;
    }

    Json::Value ev = to_json(e);
    if (other_decoder) {
        frame_scope scope(&f);
        other_decoder(ev, this, f.frame_len);
    }
    // The hook gets the event's string id and may change any member before the text is made from
    // ev.
    if (hook)
        hook(row->name, ev);
    if (!append_event_text(device->id, ev, out))
        return nullptr;
    if (const Json::Value& v = ev["value"]; v.isInt())
        value = v.asInt();
    return row;
}

namespace {

// The sink of the text-appending decode: every event's text, one after the
// other.
class CAppendSink final : public CEventSink {
public:
    explicit CAppendSink(std::string& out) : m_out(out) {}
    void put(te_STR_ID, const std::string& text, const int*) override { m_out.append(text); }

private:
    std::string& m_out;
};

}  // namespace

int CProtocol::decode(devinfo_t* device, unsigned char* bytes, int count, std::string& out)
{
    CAppendSink sink(out);
    return decode(device, bytes, count, sink);
}

int CProtocol::announce(devinfo_t* device, te_STR_ID row, CEventSink& sink)
{
    // Row ids below 1 or without a string give no announcement and return 0; otherwise one text
    // without "value" is handed to the sink and 1 is returned.
    if (!device || row < 1 || !str_exists(row))
        return 0;
    Json::Value ev(Json::objectValue);
    ev["event"] = str_text(row);
    std::string text;
    if (!append_event_text(device->id, ev, text))
        return 0;
    sink.put(row, text, nullptr);
    return 1;
}

int CProtocol::decode(devinfo_t* device, unsigned char* bytes, int count, CEventSink& sink)
{
    if (!device)
        return 0;
    if (count <= 0) {
        // Announcement of an event that no frame carried; the parser state
        // is not touched (this runs on threads other than the reader's).
        if (count == 0 && bytes && bytes[0] >= 1)
            return announce(device, static_cast<te_STR_ID>(bytes[0]), sink);
        return 0;
    }
    if (!bytes)
        return 0;

    frame_parser_t& f = device->parser;
    // A gap of more than 500 ticks since the previous call drops a half-received frame; the
    // unsigned subtraction stays correct when the tick count wraps.
    uint32_t now = static_cast<uint32_t>(GetTickCount());
    if (now - f.last_tick > 500) {
        f.count = 0;
        f.stage = 0;
    }
    f.last_tick = now;

    // One text for the events of this call, each handed on when finished.
    std::string text;
    // Resetting the stage lets the next 0xFF start a new frame; clearing text gives each sink call
    // exactly one event, and the value pointer is valid only during put.
    auto finished = [&] {
        f.stage = 0;
        text.clear();
        std::optional<int> value;
        if (const te_evt_op* row = write_event(device, text, value))
            sink.put(row->name, text, value ? &*value : nullptr);
    };
    // The length byte counts the opcode and data bytes: FF 03 21 05 07 gives opcode 0x21, data 05
    // 07, and the event after 07. Any 0xFF after the start is skipped, so no length, opcode or
    // data byte can be 0xFF.
    for (int i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        switch (f.stage) {
        case 0:
            if (b == 0xFF)
                f.stage = 1;
            break;
        case 1:
            if (b != 0xFF) {
                f.remain = b;
                f.frame_len = b;
                f.count = 0;
                f.stage = 2;
            }
            break;
        case 2:
            if (b != 0xFF) {
                f.opcode = b;
                f.stage = 3;
                if (--f.remain == 0)
                    finished();
            }
            break;
        default:
            if (b != 0xFF) {
                // Bytes past the data buffer still count down remain, so the frame ends where its
                // length says, with only the stored bytes decoded.
                if (f.count < sizeof(f.data))
                    f.data[f.count++] = b;
                if (--f.remain == 0)
                    finished();
            }
            break;
        }
    }
    // All bytes are always consumed; a frame left incomplete stays in the parser and is continued
    // by the next call.
    return count;
}
