#include "number_index.h"

namespace telrec {

namespace {

// Above this many candidates, walking the calls in order fills a page
// sooner than sorting the candidates (measured at a million calls: a
// part held by 5,000 calls sorts in about 10 ms, one held by 100,000 in
// 130 ms, while the walk finds a page of them within a few thousand rows).
constexpr int kNarrowBound = 5000;

// Characters, not bytes: the trigram tokenizer counts UTF-8 characters.
size_t characters(const std::string& s)
{
    size_t n = 0;
    for (const unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

bool number_index_narrows(sqlite3* db, const std::string& part)
{
    if (characters(part) < 3 || part.find_first_of("%_") != std::string::npos)
        return false;
    sqlite3_stmt* s = nullptr;
    const std::string sql =
        "SELECT count(*) FROM (SELECT 1 FROM calls_number WHERE number LIKE '%' || ?1 || '%' "
        "LIMIT " +
        std::to_string(kNarrowBound) + ")";
    // A log from before the index fails to prepare: it is searched as before.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return false;
    }
    sqlite3_bind_text(s, 1, part.c_str(), int(part.size()), SQLITE_TRANSIENT);
    const bool narrows = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) < kNarrowBound;
    sqlite3_finalize(s);
    return narrows;
}

std::string number_condition(bool indexed, const std::string& param)
{
    std::string c;
    if (indexed)
        c = " AND id IN (SELECT rowid FROM calls_number WHERE number LIKE '%' || " + param +
            " || '%')";
    return c + " AND instr(number, " + param + ") > 0";
}

}  // namespace telrec
