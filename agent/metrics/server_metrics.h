// The local servers' sections of a sample as metric families: an up gauge
// for each server found, and its figures while it answered.
#pragma once

#include <string>
#include <string_view>

#include "agent/metrics/exposition.h"
#include "common/data.h"

namespace norvane {

// Adds the nginx, Apache, MySQL and PostgreSQL families of the sample.
void RenderServerMetrics(const Data& sample, Exposition& x);

// The metric name of a MySQL status variable: norvane_mysql_global_status_
// and the name in lower case with every byte other than a letter, a digit
// or '_' made '_', then "_total" for a counter.
std::string MysqlStatusMetricName(std::string_view variable, bool counter);
// Whether a MySQL status variable is a current value rather than a count.
bool IsMysqlGaugeVariable(std::string_view variable);

}  // namespace norvane
