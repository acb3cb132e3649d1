// Rows of the database probes' queries, one per line with tab-separated
// columns and \N for NULL (as the mysql client prints them): the first two
// columns as a MySQL status row, seven columns as a PostgreSQL statistics
// row. The sums are right and the sections write as valid JSON.
#include "agent/data/data_app_db.h"
#include "agent/utils/text.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

namespace {

std::optional<std::string_view> column(const std::vector<std::string_view>& cols, size_t i) {
  if (i >= cols.size() || cols[i] == "\\N") return std::nullopt;
  return cols[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Data d;
  DataAppMysql& mysql = d.AppMysql.emplace();
  DataAppPgsql& pg = d.AppPgsql.emplace();
  std::vector<std::string_view> cols;
  for (std::string_view line : SplitLines(fuzz::AsText(data, size))) {
    cols.clear();
    size_t start = 0;
    for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', start)) {
      cols.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    cols.push_back(line.substr(start));

    const size_t before = mysql.Cumulative.size() + mysql.Instant.size();
    AddMysqlStatusRow(mysql, column(cols, 0), column(cols, 1));
    const size_t after = mysql.Cumulative.size() + mysql.Instant.size();
    FUZZ_CHECK(after == before || after == before + 1);
    if (column(cols, 0) && column(cols, 1)) {
      const std::string name(cols[0]);
      const uint64_t want = ParseU64Or0(cols[1]);
      const auto c = mysql.Cumulative.find(name);
      const auto i = mysql.Instant.find(name);
      FUZZ_CHECK((c != mysql.Cumulative.end()) != (i != mysql.Instant.end()));
      FUZZ_CHECK((c != mysql.Cumulative.end() ? c->second : i->second) == want);
    }

    if (cols.size() != 7) continue;
    PgsqlStatsColumns row;
    for (size_t k = 0; k < 7; ++k) row[k] = column(cols, k);
    const DataAppPgsql old = pg;
    const Status st = AddPgsqlStatsRow(pg, row);
    if (!st.ok()) {
      FUZZ_CHECK(pg == old);
      continue;
    }
    const uint64_t seq_read = row[2] ? ParseU64Or0(*row[2]) : 0;
    const uint64_t idx_fetch = row[3] ? ParseU64Or0(*row[3]) : 0;
    FUZZ_CHECK(pg.RowsSelectCumulative - old.RowsSelectCumulative == seq_read + idx_fetch);
  }
  mysql.Version = pg.Version = std::string(fuzz::AsText(data, size));
  (void)fuzz::CheckDocument(d);
  return 0;
}
