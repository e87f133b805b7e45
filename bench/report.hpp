// What a run shows: the tables, the quick check and the pictures.
#pragma once

#include "plan.hpp"
#include "results.hpp"

#include <string>
#include <vector>

std::string fixed(double value, int decimals);

// Medians per scenario and receiver, then ratios between receivers of the
// same rounds, as Markdown tables.
std::string tables(const std::vector<Scenario> &scenarios, const std::vector<Receiver> &receivers,
                   const Results &results);

// At the quick scenarios' pace every receiver must deliver everything,
// exactly: prints a line for each that did not, and returns true when none.
bool counts_exact(const std::vector<Scenario> &scenarios, const std::vector<Receiver> &receivers,
                  const Results &results);

// Draws the sweep (delivered against the rate reached) and the stalls
// (delivered against the stall's length), a line per receiver, and the busy
// CPUs and the restarts, a bar per receiver: the points in `out_dir`/NAME.dat,
// the pictures in NAME.svg where gnuplot is installed (sweep, stall, busy,
// restart).
void draw_pictures(const std::string &out_dir, const std::vector<Scenario> &scenarios,
                   const std::vector<Receiver> &receivers, const Results &results);
