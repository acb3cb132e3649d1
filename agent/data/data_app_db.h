// Row handling of the database probes, kept apart from the database clients.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "common/data.h"
#include "common/result.h"

namespace norvane {

// Files one row of the MySQL status query: the four current values by their
// exact names into Instant, everything else into Cumulative. A missing (NULL)
// column skips the row; a value that is not an unsigned decimal counts as 0.
void AddMysqlStatusRow(DataAppMysql& app, std::optional<std::string_view> name,
                       std::optional<std::string_view> value);

// The seven columns of one pg_stat_all_tables row in query order: seq_scan,
// idx_scan, seq_tup_read, idx_tup_fetch, n_tup_ins, n_tup_upd, n_tup_del;
// nullopt for NULL.
using PgsqlStatsColumns = std::array<std::optional<std::string_view>, 7>;

// Reads one statistics row and adds it to the sums (modulo 2^64). NULL counts
// as 0: tables without an index report NULL index figures. Any other value
// that is not an unsigned 64-bit decimal fails the row; nothing is added then.
Status AddPgsqlStatsRow(DataAppPgsql& app, const PgsqlStatsColumns& cols);

}  // namespace norvane
