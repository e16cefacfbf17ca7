// The call log's schema, written once for both of its homes: the desk's own
// SQLite file and the office's PostgreSQL database. A step is the same text
// for both; the few words the two dialects spell differently are written as
// @NAME@ and filled in by schema_step().
#pragma once

#include <string>

namespace telrec {

enum class dialect_t { sqlite, postgres };

// The number of steps; a database at version n has had steps 0 .. n-1.
int schema_steps();
// Step n (bringing a database from version n to n + 1) in the dialect; an
// empty text for a step that only concerns the desk's own log (the office
// database still counts it, so both carry the same version numbers).
std::string schema_step(int n, dialect_t dialect);

// The sums of calls_per_day's hour columns (the chart's counts), in the
// order of the hours: "sum(h0), ..., sum(h23)".
std::string chart_hour_sums();

}  // namespace telrec
