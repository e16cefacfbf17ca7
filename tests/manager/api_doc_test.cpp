// docs/api.md and telhid.h say the same about the result codes: the table of
// result codes repeats the comments of enum telhid_error word for word, and
// the results the page gives for hid_send_cmd are the ones its header
// comment names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& header()
{
    static const std::string text = read_file(TELHID_SOURCE_DIR "/lib/manager/telhid.h");
    return text;
}

const std::string& api_page()
{
    static const std::string text = read_file(TELHID_SOURCE_DIR "/docs/api.md");
    return text;
}

// Blanks and line breaks of comments and wrapped lines count as one blank.
std::string squeeze(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '*';
        if (blank) {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

struct code_t {
    int value = 0;
    std::string meaning;  // empty: no comment
};

// The enumerators of enum telhid_error with their values and comments.
std::map<std::string, code_t> header_codes()
{
    std::map<std::string, code_t> codes;
    const std::string& h = header();
    const size_t begin = h.find("enum telhid_error {");
    const size_t end = h.find("};", begin);
    if (begin == std::string::npos || end == std::string::npos)
        return codes;
    const std::string body = h.substr(begin, end - begin);
    const std::regex row(R"((SUCCESS|ERR_\w+)\s*=\s*(-?\d+),?[ \t]*(?:/\*([^*]*)\*/)?)");
    for (std::sregex_iterator it(body.begin(), body.end(), row), last; it != last; ++it)
        codes[(*it)[1]] = {std::stoi((*it)[2]), squeeze((*it)[3])};
    return codes;
}

// The rows of the page's "Result codes" table.
std::map<std::string, code_t> page_codes()
{
    std::map<std::string, code_t> codes;
    const std::string& p = api_page();
    const size_t begin = p.find("## Result codes");
    if (begin == std::string::npos)
        return codes;
    const size_t end = p.find("\n## ", begin + 1);
    const std::string section = p.substr(begin, end - begin);
    const std::regex row(R"(\| `(\w+)` \| (-?\d+) \| ([^|\n]*) \|)");
    for (std::sregex_iterator it(section.begin(), section.end(), row), last; it != last; ++it)
        codes[(*it)[1]] = {std::stoi((*it)[2]), squeeze((*it)[3])};
    return codes;
}

std::set<std::string> error_names(const std::string& text)
{
    std::set<std::string> names;
    const std::regex name(R"(\bERR_[A-Z_]+\b)");
    for (std::sregex_iterator it(text.begin(), text.end(), name), last; it != last; ++it)
        names.insert(it->str());
    return names;
}

// The comment just before the declaration of `function` in the header.
std::string header_comment_of(const std::string& function)
{
    const std::string& h = header();
    std::smatch m;
    const std::regex declaration("TELHID_API[^;(]*\\b" + function + "\\(");
    if (!std::regex_search(h, m, declaration))
        return {};
    const size_t decl = static_cast<size_t>(m.position(0));
    const size_t open = h.rfind("/*", decl);
    const size_t close = h.rfind("*/", decl);
    if (decl == std::string::npos || open == std::string::npos || close < open)
        return {};
    return h.substr(open, close - open);
}

// The text of the page's section titled `title`.
std::string page_section(const std::string& title)
{
    const std::string& p = api_page();
    const size_t begin = p.find("## " + title + "\n");
    if (begin == std::string::npos)
        return {};
    return p.substr(begin, p.find("\n## ", begin + 1) - begin);
}

TEST(ApiPage, ResultCodeTableRepeatsTheHeader)
{
    const std::map<std::string, code_t> h = header_codes();
    const std::map<std::string, code_t> p = page_codes();
    ASSERT_GE(h.size(), 8u);
    for (const auto& [name, code] : h) {
        SCOPED_TRACE(name);
        auto row = p.find(name);
        ASSERT_NE(row, p.end()) << "missing from the table of docs/api.md";
        EXPECT_EQ(row->second.value, code.value);
        if (!code.meaning.empty()) {
            EXPECT_EQ(row->second.meaning, code.meaning);
        }
    }
    for (const auto& [name, code] : p)
        EXPECT_TRUE(h.count(name)) << name << " is not a result code of telhid.h";
}

TEST(ApiPage, SendCommandResultsAgree)
{
    const std::set<std::string> in_header = error_names(header_comment_of("hid_send_cmd"));
    const std::set<std::string> on_page = error_names(page_section("Commands"));
    EXPECT_FALSE(in_header.empty());
    EXPECT_EQ(in_header, on_page);
    // A code the command returns is not "reserved".
    const std::map<std::string, code_t> h = header_codes();
    for (const std::string& name : in_header) {
        ASSERT_TRUE(h.count(name)) << name;
        EXPECT_NE(h.at(name).meaning, "reserved") << name;
    }
}

TEST(ApiPage, EveryCodeItNamesExists)
{
    const std::map<std::string, code_t> h = header_codes();
    for (const std::string& name : error_names(api_page()))
        EXPECT_TRUE(h.count(name)) << name;
}

}  // namespace
