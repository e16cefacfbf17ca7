#include "command_json.h"

#include <json/json.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The compact reading takes a value up to the next double quote after
// "name":" ; whitespace between tokens, a backslash escape or a value that is
// not a string would be taken apart wrongly.
bool SND_P_IsCompact(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;  // what precedes a command (a line end after the previous one)
    bool in_string = false;
    for (; *p; ++p) {
        const char c = *p;
        if (c == '\\')
            return false;
        if (c == '"')
            in_string = !in_string;
        else if (!in_string && (c == ' ' || c == '\t' || c == '\r' || c == '\n'))
            return false;
        else if (!in_string && c == ':' && p[1] != '"')
            return false;
    }
    return true;
}

enum SND_P_Value_t { SND_VALUE_OK, SND_VALUE_IGNORED, SND_VALUE_OUT_OF_RANGE };

// A member's value as the compact form carries it: strings as they are,
// numbers (whole part) and booleans as their text. A number outside the range
// of int, which the numeric fields are read into, is refused rather than
// converted: such a conversion has no defined result.
SND_P_Value_t SND_P_ValueText(const Json::Value& v, std::string& out)
{
    if (v.isString()) {
        out = v.asString();
    } else if (v.isBool()) {
        out = v.asBool() ? "true" : "false";
    } else if (v.isNumeric()) {
        // Every int is exact as a double; checked before the conversion.
        const double d = v.asDouble();
        if (!(d > INT_MIN - 1.0 && d < INT_MAX + 1.0))
            return SND_VALUE_OUT_OF_RANGE;
        out = std::to_string(static_cast<int>(d));
    } else {
        return SND_VALUE_IGNORED;
    }
    return SND_VALUE_OK;
}

}  // namespace

int telsnd::command_to_compact(const char* text, char* out, size_t size)
{
    if (!text || SND_P_IsCompact(text))
        return 0;
    const std::string whole = std::string(text) + "}";
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(whole.data(), whole.data() + whole.size(), &root, &errors) ||
        !root.isObject())
        return 0;

    // "cmd" first: the recognition finds the command by its compact text.
    std::string compact = "{";
    auto add = [&](const std::string& name, const Json::Value& value) {
        std::string v;
        switch (SND_P_ValueText(value, v)) {
        case SND_VALUE_OK: break;
        case SND_VALUE_IGNORED: return true;  // no command reads it: ignored like an unknown member
        case SND_VALUE_OUT_OF_RANGE:
            fprintf(stderr, "command member \"%s\" is a number out of range: command dropped\n",
                    name.c_str());
            return false;
        }
        if (v.find('"') != std::string::npos || v.find('\0') != std::string::npos ||
            name.find('"') != std::string::npos) {
            fprintf(stderr,
                    "command member \"%s\" holds a double quote or zero byte: command dropped\n",
                    name.c_str());
            return false;
        }
        if (compact.size() > 1)
            compact += ',';
        compact += '"' + name + "\":\"" + v + '"';
        return true;
    };
    if (root.isMember("cmd") && (!root["cmd"].isString() || !add("cmd", root["cmd"]))) {
        fprintf(stderr, "command member \"cmd\" is not a usable string: command dropped\n");
        return -1;
    }
    for (const std::string& name : root.getMemberNames())
        if (name != "cmd" && !add(name, root[name]))
            return -1;
    if (compact.size() >= size) {
        fprintf(stderr, "command of %zu characters dropped (at most %zu)\n", compact.size(),
                size - 1);
        return -1;
    }
    memcpy(out, compact.c_str(), compact.size() + 1);
    return 1;
}
