// The spool's figures as the agent's own metrics: what it holds now, and what
// it kept, sent late and gave up since the agent started.
#pragma once

#include <vector>

#include "agent/metrics/sample_metrics.h"
#include "agent/spool.h"

namespace norvane {

std::vector<SelfFigure> SpoolFigures(const SpoolCounts& counts);

}  // namespace norvane
