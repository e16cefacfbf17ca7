#include "command_json.h"

#include <json/json.h>

#include <cctype>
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

// A member's value as the compact form carries it: strings as they are,
// numbers and booleans as their text.
bool SND_P_ValueText(const Json::Value& v, std::string& out)
{
    if (v.isString())
        out = v.asString();
    else if (v.isBool())
        out = v.asBool() ? "true" : "false";
    else if (v.isIntegral() && v.isInt64())
        out = std::to_string(v.asInt64());
    else if (v.isNumeric())
        out = std::to_string(static_cast<long long>(v.asDouble()));
    else
        return false;
    return true;
}

}  // namespace

int snd_command_to_compact(const char* text, char* out, size_t size)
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
        if (!SND_P_ValueText(value, v)) {
            return true;  // no command reads it: ignored like an unknown member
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
