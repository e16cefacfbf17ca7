// Searches for a part of a number in the desk's call log. The log keeps
// an index of its numbers by trigrams (calls_number, an FTS5 table that
// triggers keep in step with the calls): it finds the few calls holding a
// part of three characters or more without reading every row, which a
// search that finds little (or nothing) would otherwise do. A part that
// very many calls hold is found sooner by walking the calls newest first,
// where the first page fills at once: the index is asked first how many
// calls it holds, up to a bound.
#pragma once

#include <sqlite3.h>

#include <string>

namespace telrec {

// Whether the index narrows a search for `part` to a few calls: the part
// is long enough, holds no LIKE wildcard, the log has the index (a reader
// may open an older log) and fewer than a bound of calls hold it.
bool number_index_narrows(sqlite3* db, const std::string& part);

// The SQL condition (" AND ...") for calls whose number holds the text
// bound to `param` (":number", "?1"), through the index or not. The index
// only narrows: the exact test follows it either way.
std::string number_condition(bool indexed, const std::string& param);

}  // namespace telrec
