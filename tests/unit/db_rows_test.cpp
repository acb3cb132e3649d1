// The database probes' row rules, without a server: the MySQL status rows
// filed by name, the PostgreSQL statistics rows summed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/data/data_app_db.h"

namespace norvane {
namespace {

TEST(MysqlStatusRowTest, FilesRowsByExactName) {
  struct Row {
    std::optional<std::string_view> name, value;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::map<std::string, uint64_t> want_instant, want_cumulative;
  } cases[] = {
      {"current values by exact name",
       {{"Max_used_connections", "7"},
        {"Slow_queries", "2"},
        {"Aborted_Connects", "3"},
        {"Aborted_Clients", "4"}},
       {{"Aborted_Clients", 4}, {"Aborted_Connects", 3}, {"Max_used_connections", 7}, {"Slow_queries", 2}},
       {}},
      {"another letter case is a running total",
       {{"Aborted_connects", "3"}, {"aborted_clients", "4"}, {"SLOW_QUERIES", "1"}},
       {},
       {{"Aborted_connects", 3}, {"SLOW_QUERIES", 1}, {"aborted_clients", 4}}},
      {"unparsable values count as 0",
       {{"Com_select", "12a"},
        {"Bytes_sent", ""},
        {"Slow_queries", "-1"},
        {"Com_insert", "18446744073709551616"}},
       {{"Slow_queries", 0}},
       {{"Bytes_sent", 0}, {"Com_insert", 0}, {"Com_select", 0}}},
      {"a later duplicate wins",
       {{"Com_select", "5"}, {"Com_select", "3"}, {"Slow_queries", "9"}, {"Slow_queries", "1"}},
       {{"Slow_queries", 1}},
       {{"Com_select", 3}}},
      {"rows with a NULL column are skipped",
       {{std::nullopt, "5"}, {"Com_select", std::nullopt}, {"Com_update", "18446744073709551615"}},
       {},
       {{"Com_update", UINT64_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataAppMysql app;
    for (const Row& r : c.rows) AddMysqlStatusRow(app, r.name, r.value);
    EXPECT_EQ(app.Instant, c.want_instant);
    EXPECT_EQ(app.Cumulative, c.want_cumulative);
    EXPECT_EQ(app.Version, "");
  }
}

TEST(PgsqlStatsRowTest, SumsRowsAndCountsNullAsZero) {
  DataAppPgsql app;
  //                        seq_scan idx_scan seq_tup_read idx_tup_fetch ins upd del
  ASSERT_TRUE(AddPgsqlStatsRow(app, {"1", "2", "30", "4", "5", "6", "7"}));
  // A table without an index: NULL index figures count as 0 and the sums go on.
  ASSERT_TRUE(AddPgsqlStatsRow(app, {"10", std::nullopt, "300", std::nullopt, "50", "60", "70"}));
  ASSERT_TRUE(AddPgsqlStatsRow(app, {"100", "200", "3000", "400", "500", "600", "700"}));
  DataAppPgsql want;
  want.SeqScanCumulative = 111;
  want.IdxScanCumulative = 202;
  want.RowsSeqFetchCumulative = 3330;
  want.RowsIdxFetchCumulative = 404;
  want.RowsSelectCumulative = 3734;
  want.RowsInsertCumulative = 555;
  want.RowsUpdateCumulative = 666;
  want.RowsDeleteCumulative = 777;
  EXPECT_EQ(app, want);
}

TEST(PgsqlStatsRowTest, SumsWrapModulo2To64) {
  DataAppPgsql app;
  ASSERT_TRUE(
      AddPgsqlStatsRow(app, {"18446744073709551615", "0", "18446744073709551615", "2", "0", "0", "0"}));
  ASSERT_TRUE(AddPgsqlStatsRow(app, {"2", "0", "0", "0", "0", "0", "0"}));
  EXPECT_EQ(app.SeqScanCumulative, 1u);
  EXPECT_EQ(app.RowsSeqFetchCumulative, UINT64_MAX);
  EXPECT_EQ(app.RowsIdxFetchCumulative, 2u);
  EXPECT_EQ(app.RowsSelectCumulative, 1u);  // (2^64 - 1) + 2
}

TEST(PgsqlStatsRowTest, BadValueFailsTheRowAndAddsNothing) {
  struct Case {
    const char* name;
    PgsqlStatsColumns cols;
    const char* column;
  } cases[] = {
      {"negative", {"1", "-1", "1", "1", "1", "1", "1"}, "idx_scan"},
      {"not a number", {"1", "1", "1", "1", "x", "1", "1"}, "n_tup_ins"},
      {"beyond 64 bits", {"1", "1", "1", "1", "1", "1", "18446744073709551616"}, "n_tup_del"},
      {"empty", {"", "1", "1", "1", "1", "1", "1"}, "seq_scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataAppPgsql app;
    app.SeqScanCumulative = 5;
    Status st = AddPgsqlStatsRow(app, c.cols);
    ASSERT_FALSE(st);
    EXPECT_NE(st.message().find(c.column), std::string::npos) << st.message();
    DataAppPgsql want;
    want.SeqScanCumulative = 5;
    EXPECT_EQ(app, want);
  }
}

}  // namespace
}  // namespace norvane
