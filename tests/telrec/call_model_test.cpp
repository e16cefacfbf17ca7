// The call model as a table: sequences of telephone events, as a real line
// produces them (odd orders included), and the actions they must give.
#include "call_model.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace telrec;
using std::chrono::seconds;

// "[T:]NAME [ARG ...]": T seconds after the start (else the previous time).
CCallInput parse_input(const std::string& text, int& at)
{
    std::istringstream in(text);
    std::string word;
    in >> word;
    // A "T:" prefix sets the time. `at` is passed by reference and kept between lines, so an input
    // without a prefix takes the previous input's time.
    if (const size_t colon = word.find(':'); colon != std::string::npos) {
        at = std::stoi(word.substr(0, colon));
        word = word.substr(colon + 1);
    }
    std::string arg;
    in >> arg;
    std::string rest;
    std::getline(in, rest);
    // getline leaves the separating space at the front, so it is stripped.
    if (!rest.empty() && rest[0] == ' ')
        rest.erase(0, 1);
    static const std::pair<const char*, call_input_t> kinds[] = {
        {"ring", call_input_t::ring},
        {"call", call_input_t::incoming_call},
        {"up", call_input_t::handset_up},
        {"down", call_input_t::handset_down},
        {"hf_on", call_input_t::handsfree_on},
        {"hf_off", call_input_t::handsfree_off},
        {"busy", call_input_t::busy_tone},
        {"key", call_input_t::key},
        {"dtmf", call_input_t::offhook_dtmf},
        {"done", call_input_t::dial_done},
        {"p_up", call_input_t::parallel_up},
        {"p_down", call_input_t::parallel_down},
        {"p_dial", call_input_t::parallel_dial},
        {"missed_rec", call_input_t::missed_record},
        {"answered_rec", call_input_t::answered_record},
        {"dialled_rec", call_input_t::dialled_record},
        {"removed", call_input_t::removed},
        {"tick", call_input_t::tick},
    };
    for (const auto& [name, kind] : kinds) {
        if (word == name) {
            CCallInput ci;
            ci.kind = kind;
            // Inputs that carry a call take the argument as its number and the rest as the
            // telephone's time. The others take the argument as the value, for example a key id or
            // a digit.
            if (kind == call_input_t::incoming_call || kind == call_input_t::missed_record ||
                kind == call_input_t::answered_record || kind == call_input_t::dialled_record) {
                ci.number = arg;
                ci.phone_time = rest;
            } else {
                ci.value = arg;
            }
            return ci;
        }
    }
    // An unknown name fails the test and returns a default input, so the case goes on running.
    ADD_FAILURE() << "no input " << word;
    return {};
}

std::string render(const CCallAction& a, time_point t0)
{
    // This is indexed by the kind's numeric value, so the names must follow the order of
    // CCallAction::kind_t.
    static const char* kinds[] = {"begin", "update", "finish", "missed", "uploaded"};
    std::string s = kinds[int(a.kind)];
    s += std::string(" ") + direction_name(a.call.direction);
    if (a.call.parallel)
        s += " parallel";
    // Times are printed as whole seconds after t0, and an empty number prints as "-".
    s += " " + (a.call.number.empty() ? std::string("-") : a.call.number);
    if (a.call.answer)
        s += " answered@" +
             std::to_string(std::chrono::duration_cast<seconds>(*a.call.answer - t0).count());
    // end is dereferenced only for finish and missed, the kinds whose rows in the table always
    // show end@.
    if (a.kind == CCallAction::kind_t::finish || a.kind == CCallAction::kind_t::missed)
        s +=
            " end@" + std::to_string(std::chrono::duration_cast<seconds>(*a.call.end - t0).count());
    if (a.reason == end_reason_t::removed)
        s += " removed";
    if (a.kind == CCallAction::kind_t::uploaded)
        s += " (" + a.call.phone_time + ")";
    return s;
}

struct CCase {
    const char* name;
    std::vector<std::string> inputs;
    std::vector<std::string> actions;
    // Most cases end idle, and only the case for a call still open overrides it.
    call_state_t end_state = call_state_t::idle;
};

// The model is built with an 8 s gap. In the unanswered case, the last ring is at 10, so the tick
// at 17 is 7 s later and changes nothing, while the tick at 18 reaches 8 s and gives the missed
// call ending at 18. In the case of rings close together, the tick at 12 is only 7 s after the
// ring at 5, so the answer at 13 still belongs to that call.
const CCase m_cases[] = {
    {"incoming answered with the handset",
     {"0:ring", "1:call 88123456 5-12 9:30", "4:up", "30:down"},
     {"begin in 88123456 answered@4", "finish in 88123456 answered@4 end@30"}},
    {"incoming answered hands-free, ended by the busy tone",
     {"0:call 555", "2:ring", "3:hf_on", "20:busy"},
     {"begin in 555 answered@3", "finish in 555 answered@3 end@20"}},
    {"handset up before the caller's number arrives",
     {"0:ring", "1:up", "2:call 777", "9:down"},
     {"begin in - answered@1", "update in 777 answered@1", "finish in 777 answered@1 end@9"}},
    {"number arriving before the first ring is held",
     {"0:call 321", "1:ring", "2:up", "3:down"},
     {"begin in 321 answered@2", "finish in 321 answered@2 end@3"}},
    {"two rings after the answer change nothing",
     {"0:ring", "1:up", "2:ring", "3:ring", "10:down"},
     {"begin in - answered@1", "finish in - answered@1 end@10"}},
    {"unanswered: missed once the rings stop for the gap",
     {"0:call 88123456", "0:ring", "5:ring", "10:ring", "17:tick", "18:tick", "40:tick"},
     {"missed missed 88123456 end@18"}},
    {"rings close together are one call, not a missed one each",
     {"0:ring", "5:ring", "12:tick", "13:up", "14:down"},
     {"begin in - answered@13", "finish in - answered@13 end@14"}},
    {"outgoing with key digits, dial done, on hook",
     {"0:up", "1:key key_0", "2:key key_1", "2:key key_UP", "3:key key_star", "4:done",
      "5:key key_9", "60:down"},
     {"begin out -", "update out 0", "update out 01", "update out 01*", "finish out 01* end@60"}},
    {"outgoing: DTMF digits win over the same digits as keys",
     {"0:hf_on", "1:key key_4", "1:dtmf 4", "2:key key_2", "2:dtmf 2", "3:done", "9:hf_off"},
     {"begin out -", "update out 4", "update out 42", "finish out 42 end@9"}},
    {"handset and hands-free: the call lasts until both are off",
     {"0:up", "1:hf_on", "2:down", "5:hf_off"},
     {"begin out -", "finish out - end@5"}},
    {"lifted before the first ring, then the number: an incoming call",
     {"0:up", "1:call 4711", "5:down"},
     {"begin out -", "update in 4711 answered@0", "finish in 4711 answered@0 end@5"}},
    {"a busy tone while on hook is ignored", {"0:busy", "1:down", "2:hf_off"}, {}},
    {"a parallel set dials out",
     {"0:p_up", "1:p_dial 1", "2:p_dial 2", "20:p_down"},
     {"begin out parallel -", "update out parallel 1", "update out parallel 12",
      "finish out parallel 12 end@20"}},
    {"a parallel set takes a call that rings",
     {"0:call 999", "1:ring", "2:p_up", "3:ring", "30:p_down", "50:tick"},
     {"begin in parallel 999 answered@2", "finish in parallel 999 answered@2 end@30"}},
    {"this telephone joins a parallel call and goes on after it",
     {"0:p_up", "5:up", "6:p_down", "9:down"},
     {"begin out parallel -", "finish out parallel - end@9"}},
    {"uploaded records pass through in any state",
     {"0:missed_rec 123 5-12 9:30", "1:up", "2:answered_rec 456 5-12 9:31",
      "3:dialled_rec 789 5-12 9:32", "4:down"},
     {"uploaded missed 123 (5-12 9:30)", "begin out -", "uploaded in 456 (5-12 9:31)",
      "uploaded out 789 (5-12 9:32)", "finish out - end@4"}},
    {"unplug while idle", {"0:removed"}, {}},
    {"unplug while ringing: a missed call cut short",
     {"0:call 12", "1:removed", "30:tick"},
     {"missed missed 12 end@1 removed"}},
    {"unplug while answered",
     {"0:ring", "1:up", "5:removed", "6:down"},
     {"begin in - answered@1", "finish in - answered@1 end@5 removed"}},
    {"unplug while dialling",
     {"0:up", "1:key key_5", "2:removed"},
     {"begin out -", "update out 5", "finish out 5 end@2 removed"}},
    {"unplug while connected",
     {"0:up", "1:done", "2:removed"},
     {"begin out -", "finish out - end@2 removed"}},
    {"unplug during a parallel call",
     {"0:p_up", "3:removed"},
     {"begin out parallel -", "finish out parallel - end@3 removed"}},
    {"a call still in progress stays open",
     {"0:ring", "1:hf_on"},
     {"begin in - answered@1"},
     call_state_t::answered},
};

TEST(TelrecCallModel, EventSequencesGiveTheirCalls)
{
    const time_point t0 = std::chrono::system_clock::from_time_t(1'700'000'000);
    for (const CCase& c : m_cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh model, and its time starts again from t0.
        CCallModel model(seconds(8));
        std::vector<std::string> got;
        int at = 0;
        for (const std::string& text : c.inputs) {
            const CCallInput in = parse_input(text, at);
            // on_input may return no actions, or several for one input. All of them are rendered
            // in order.
            for (const CCallAction& a : model.on_input(in, t0 + seconds(at)))
                got.push_back(render(a, t0));
        }
        EXPECT_EQ(got, c.actions);
        EXPECT_EQ(model.state(), c.end_state);
    }
}

TEST(TelrecCallModel, KeyIdentifiersThatDial)
{
    EXPECT_EQ(key_digit("key_0"), "0");
    EXPECT_EQ(key_digit("key_9"), "9");
    EXPECT_EQ(key_digit("key_hash"), "#");
    // Only digits, star and hash dial. Other key ids, and a digit without the key_ prefix, give an
    // empty text.
    EXPECT_EQ(key_digit("key_m1"), "");
    EXPECT_EQ(key_digit("key_redial"), "");
    EXPECT_EQ(key_digit("5"), "");
}

}  // namespace
