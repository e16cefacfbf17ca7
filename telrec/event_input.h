// The library's event texts (language 2) as inputs of the call model.
#pragma once

#include <optional>
#include <string>

#include "call_model.h"

namespace telrec {

struct CEventText {
    int dev = -1;
    std::string name;                 // the event's identifier ("handset_up")
    std::optional<CCallInput> input;  // nullopt for events the model ignores
};

// nullopt when text is not an event object with "dev" and "event".
std::optional<CEventText> parse_event(const std::string& text);

}  // namespace telrec
