/*
 * Parses one JSON event line from the telephone library into a CEventText, and for events the call
 * model knows, also into a CCallInput. A table maps each event name to its input kind. A name that
 * is not in the table still yields an event, just with no input, so callers can see every event
 * and feed the model only some of them.
 */
#include "event_input.h"

#include <json/json.h>

#include <memory>

namespace telrec {

namespace {

// Searched in order by exact string comparison, and the first matching name wins.
const struct {
    const char* name;
    call_input_t input;
} m_event_inputs[] = {
    {"ring", call_input_t::ring},
    {"incoming_call", call_input_t::incoming_call},
    {"handset_up", call_input_t::handset_up},
    {"handset_down", call_input_t::handset_down},
    {"handsfree_on", call_input_t::handsfree_on},
    {"handsfree_off", call_input_t::handsfree_off},
    {"busy_tone", call_input_t::busy_tone},
    {"key", call_input_t::key},
    {"offhook_dtmf", call_input_t::offhook_dtmf},
    {"dial_done", call_input_t::dial_done},
    {"parallel_up", call_input_t::parallel_up},
    {"parallel_down", call_input_t::parallel_down},
    {"parallel_dial", call_input_t::parallel_dial},
    {"missed_call_record", call_input_t::missed_record},
    {"answered_call_record", call_input_t::answered_record},
    {"dialled_call_record", call_input_t::dialled_record},
    {"phone_removed", call_input_t::removed},
};

// Integers are accepted as well as strings, so a number sent as an integer becomes its decimal
// text. A missing member, or one of any other type, gives an empty string.
std::string member(const Json::Value& v, const char* name)
{
    const Json::Value& m = v[name];
    if (m.isString())
        return m.asString();
    if (m.isIntegral())
        return std::to_string(m.asInt64());
    return "";
}

}  // namespace

std::optional<CEventText> parse_event(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    // Only a valid JSON object with an integral dev and a string event is an event at all; an
    // unknown event name is not an error.
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors) || !v.isObject() ||
        !v["dev"].isIntegral() || !v["event"].isString())
        return std::nullopt;
    CEventText e;
    e.dev = v["dev"].asInt();
    e.name = v["event"].asString();
    for (const auto& row : m_event_inputs) {
        if (e.name == row.name) {
            CCallInput in;
            in.kind = row.input;
            in.value = member(v, "value");
            in.number = member(v, "number");
            in.phone_time = member(v, "time");
            e.input = in;
            break;
        }
    }
    return e;
}

}  // namespace telrec
