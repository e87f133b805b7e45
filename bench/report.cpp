/*
 * Turns the results of a benchmark run into markdown tables, a verdict on exact counts, and
 * gnuplot pictures. A receiver or scenario is known by its place in the vector given, and the same
 * two places select a cell of Results, so the three arguments must describe one run in one order.
 * takes_part decides who gets a row, bar or line. Figures travel as pointers to members of Trial,
 * which lets one loop serve several columns. Tables are built and returned as strings; a picture
 * first writes and closes its data file, then pipes gnuplot a script that reads it.
 */
#include "report.hpp"

#include "host.hpp"

#include "support/fail.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

namespace
{

// Zero or less means an unpaced flood. The cast drops the fraction, so 20000.7 gives "20000/s".
std::string rate_text(double rate)
{
	return rate > 0 ? std::to_string(static_cast<long>(rate)) + "/s" : "full speed";
}

// One column of the ratio table: a figure of one receiver over another's.
struct Ratio {
	std::string title;
	// Place in `receivers` of the numerator; `under` is the place of the denominator.
	std::size_t over;
	std::optional<std::size_t> under; // none: that receiver did not run
	// The figure divided, as a pointer to member, so that delivered shares and CPU times go
	// through the same column code.
	double Trial::*figure;
	// CPU ratios and the delivered ratios with socat in them take 2, the other delivered ratios 3.
	int decimals;
};

// The figure "CPU" with receivers a and b gives "CPU a/b", numerator first, in the order of
// Ratio's `over` and `under`.
std::string ratio_title(const char *figure, const std::string &over, const std::string &under)
{
	std::string title = figure;
	title += " ";
	title += over;
	title += "/";
	title += under;
	return title;
}

// Sorts the servers into plain builds and twins, then appends the columns in the order they are
// printed. It needs a limit and at least one plain build: without them the at() calls throw
// std::out_of_range.
std::vector<Ratio> ratio_columns(const std::vector<Receiver> &receivers)
{
	// The own-socket twins run only where receivers restart; their own table
	// shows them.
	std::vector<std::size_t> servers = of_kind(receivers, Kind::server);
	// Copied before anything is erased, because each of the three lists keeps a different part of
	// the same server indices.
	std::vector<std::size_t> to_file = servers;
	std::vector<std::size_t> no_direct_write = servers;
	// What stays is the plain builds alone; `first` and the comparisons between builds rely on no
	// twin being among them.
	std::erase_if(servers, [&](std::size_t r) {
		return receivers[r].own_socket_twin || receivers[r].to_file_twin ||
		       receivers[r].no_direct_write_twin;
	});
	std::erase_if(to_file, [&](std::size_t r) { return !receivers[r].to_file_twin; });
	std::erase_if(no_direct_write,
	              [&](std::size_t r) { return !receivers[r].no_direct_write_twin; });
	const std::size_t limit = of_kind(receivers, Kind::limit).at(0);
	const std::vector<std::size_t> socats = of_kind(receivers, Kind::socat);
	// The return type is spelled out to hand back a reference; a deduced one would copy the
	// string.
	const auto &name = [&](std::size_t r) -> const std::string & { return receivers[r].name; };
	// A twin is matched to its build by an equal argv, so a twin must keep its build's command
	// line and differ in its flags or environment alone. The result is dereferenced unchecked: the
	// build has to be in `servers`.
	const auto &base_of = [&](std::size_t twin) {
		return *std::find_if(servers.begin(), servers.end(), [&](std::size_t r) {
			return receivers[r].argv == receivers[twin].argv;
		});
	};

	std::vector<Ratio> columns;
	for (const std::size_t s : servers) {
		columns.push_back({ratio_title("delivered", name(s), name(limit)), s, limit,
		                   &Trial::delivered, 3});
		columns.push_back(
		    {ratio_title("CPU", name(s), name(limit)), s, limit, &Trial::cpu_ns, 2});
	}
	// The build given first is the one set against socat and against the further builds.
	const std::size_t first = servers.at(0);
	// Without socat these say "-".
	for (std::size_t k = 0; k < std::max<std::size_t>(socats.size(), 1); ++k) {
		// The loop runs at least once, so with no socat k = 0 finds nothing and leaves `under`
		// empty. The column keeps its heading, and ratios_table fills it with dashes.
		const std::optional<std::size_t> socat =
		    k < socats.size() ? std::optional(socats[k]) : std::nullopt;
		columns.push_back({ratio_title("delivered", name(first),
		                               socat ? name(*socat) : std::string("socat")),
		                   first, socat, &Trial::delivered, 2});
	}
	// Socat with the deep queue over socat as it comes.
	for (std::size_t k = 1; k < socats.size(); ++k)
		columns.push_back({ratio_title("delivered", name(socats[k]), name(socats[0])),
		                   socats[k], socats[0], &Trial::delivered, 2});
	// Each build read and checked as it writes, over itself writing to a
	// file: below 1 where the driver's reading holds it back.
	for (const std::size_t f : to_file) {
		// How near the twin writing to a file comes to the limit, which shows whether reading the
		// socket is what bounds the server.
		columns.push_back({ratio_title("delivered", name(f), name(limit)), f, limit,
		                   &Trial::delivered, 3});
		columns.push_back({ratio_title("delivered", name(base_of(f)), name(f)), base_of(f),
		                   f, &Trial::delivered, 3});
	}
	// What the direct write is worth: the server without it, over itself.
	for (const std::size_t n : no_direct_write) {
		// The twin is the numerator here, so the direct write pays where delivered is below 1 or
		// CPU above 1.
		columns.push_back({ratio_title("delivered", name(n), name(base_of(n))), n,
		                   base_of(n), &Trial::delivered, 3});
		columns.push_back({ratio_title("CPU", name(n), name(base_of(n))), n, base_of(n),
		                   &Trial::cpu_ns, 2});
	}
	// The first build against every further one, measured in the same rounds.
	for (std::size_t k = 1; k < servers.size(); ++k) {
		// The first build is the numerator, so it does better where delivered is above 1 or CPU
		// below 1.
		columns.push_back({ratio_title("delivered", name(first), name(servers[k])), first,
		                   servers[k], &Trial::delivered, 3});
		columns.push_back({ratio_title("CPU", name(first), name(servers[k])), first,
		                   servers[k], &Trial::cpu_ns, 2});
	}
	return columns;
}

// "median (low-high)", each with `decimals`, scaled by `scale`.
std::string with_spread(const Spread &spread, int decimals, double scale = 1)
{
	// The scale turns shares into percent: a median of 0.9987 between 0.997 and 1, with 2 decimals
	// and scale 100, gives "99.87 (99.70-100.00)".
	return fixed(scale * spread.median, decimals) + " (" + fixed(scale * spread.low, decimals) +
	       "-" + fixed(scale * spread.high, decimals) + ")";
}

// Delivered share and CPU time carry their spread; the offered rate and the memory figures are
// medians alone.
std::string medians_table(const std::vector<Scenario> &scenarios,
                          const std::vector<Receiver> &receivers, const Results &results)
{
	std::ostringstream table;
	table
	    << "\n| scenario | receiver | offered (datagrams/s) | delivered % | CPU ns/datagram | "
	       "idle peak RSS KiB | peak RSS KiB | RSS at the end KiB |\n"
	       "|---|---|---:|---:|---:|---:|---:|---:|\n";
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			if (!takes_part(scenarios[s], receivers[r]))
				continue;
			table << "| " << scenarios[s].name << " | " << receivers[r].name << " | "
			      << fixed(results.median(s, r, &Trial::offered), 0) << " | "
			      << with_spread(results.spread(s, r, &Trial::delivered), 2, 100)
			      << " | " << with_spread(results.spread(s, r, &Trial::cpu_ns), 0)
			      << " | " << fixed(results.median(s, r, &Trial::idle_rss_kib), 0)
			      << " | " << fixed(results.median(s, r, &Trial::rss_kib), 0) << " | "
			      << fixed(results.median(s, r, &Trial::end_rss_kib), 0) << " |\n";
		}
	}
	return table.str();
}

// The cells come from results.ratio with a spread of their own, not from dividing the medians of
// the table before, so the two need not agree to the last digit.
std::string ratios_table(const std::vector<Scenario> &scenarios,
                         const std::vector<Receiver> &receivers, const Results &results)
{
	const std::vector<Ratio> columns = ratio_columns(receivers);
	std::ostringstream table;
	table << "\n| scenario |";
	for (const auto &column : columns)
		table << " " << column.title << " |";
	table << "\n|---|";
	for (std::size_t k = 0; k < columns.size(); ++k)
		table << "---:|";
	table << "\n";
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		table << "| " << scenarios[s].name << " |";
		for (const auto &column : columns) {
			// The test for an empty `under` has to come first, since the next one dereferences it.
			// Both receivers must have run in the scenario for a ratio to exist.
			if (!column.under || !takes_part(scenarios[s], receivers[*column.under]) ||
			    !takes_part(scenarios[s], receivers[column.over])) {
				table << " - |";
				continue;
			}
			table << " "
			      << with_spread(
			             results.ratio(s, column.over, *column.under, column.figure),
			             column.decimals)
			      << " |";
		}
		table << "\n";
	}
	return table.str();
}

// Delivered share per stall length, a column per receiver that takes part.
std::string stall_table(const std::vector<Scenario> &scenarios,
                        const std::vector<Receiver> &receivers, const Results &results)
{
	// The first stalled scenario settles the columns for the whole table. The rows ask takes_part
	// again for their own scenario, so cells and headings line up as long as the answer is the
	// same for every stalled one.
	const auto stalled = std::find_if(scenarios.begin(), scenarios.end(),
	                                  [](const Scenario &s) { return s.stall > 0; });
	// An empty string simply disappears when tables() joins the parts, footnote and all.
	if (stalled == scenarios.end())
		return "";
	std::ostringstream table;
	table << "\n| stall (s) |";
	for (const auto &receiver : receivers) {
		if (takes_part(*stalled, receiver))
			table << " " << receiver.name << " delivered % |";
	}
	table << "\n|---:|";
	for (const auto &receiver : receivers) {
		if (takes_part(*stalled, receiver))
			table << "---:|";
	}
	table << "\n";
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		if (scenarios[s].stall == 0)
			continue;
		// Streamed without fixed(), so that a stall of 0.5 prints as 0.5 and one of 2 as 2.
		table << "| " << scenarios[s].stall << " |";
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			if (takes_part(scenarios[s], receivers[r]))
				table
				    << " "
				    << with_spread(results.spread(s, r, &Trial::delivered), 2, 100)
				    << " |";
		}
		table << "\n";
	}
	table << "\nThe limit writes nothing, so a stopped reader cannot hold it back: it has no "
	         "stall.\n";
	return table.str();
}

// "median (low-high)", or "-" where no round had the figure.
std::string timed_spread(const Spread &spread, int decimals)
{
	// A figure that no round had arrives as NaN, which would otherwise be printed as text in the
	// cell.
	return std::isnan(spread.median) ? "-" : with_spread(spread, decimals);
}

// The first build of the server given, which the others are measured against.
std::size_t first_build(const std::vector<Receiver> &receivers)
{
	// The three twin flags are the ones ratio_columns filters on, so both tables measure against
	// the same build.
	for (const std::size_t r : of_kind(receivers, Kind::server)) {
		const Receiver &build = receivers[r];
		if (!build.own_socket_twin && !build.to_file_twin && !build.no_direct_write_twin)
			return r;
	}
	// One past the last place when there is no plain build; the caller's at() then throws instead
	// of reading beyond the vector.
	return receivers.size();
}

// Each timed receiver's latency at each rate, then each one's over the first
// build's, round by round.
std::string latency_table(const std::vector<Scenario> &scenarios,
                          const std::vector<Receiver> &receivers, const Results &results)
{
	// Returning here also keeps first_build from being needed in a run that times nothing.
	if (std::none_of(scenarios.begin(), scenarios.end(),
	                 [](const Scenario &s) { return s.latency; }))
		return "";
	// Both tables below loop over this list, so its order must stay that of their headings: p50,
	// p99, max.
	const std::array figures{&Trial::latency_p50_us, &Trial::latency_p99_us,
	                         &Trial::latency_max_us};
	std::ostringstream table;
	table << "\n| scenario | receiver | delivered in time % | p50 µs | p99 µs | max µs |\n"
	         "|---|---|---:|---:|---:|---:|\n";
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		// The latency flag sits in the loop condition, so a scenario that is not timed goes
		// through no receiver at all.
		for (std::size_t r = 0; scenarios[s].latency && r < receivers.size(); ++r) {
			if (!takes_part(scenarios[s], receivers[r]))
				continue;
			// The row is left open after the delivered share: each figure brings its own leading
			// bar, and the last one is written after the loop.
			table << "| " << scenarios[s].name << " | " << receivers[r].name << " | "
			      << with_spread(results.spread(s, r, &Trial::delivered), 2, 100);
			for (const auto figure : figures)
				table << " | " << timed_spread(results.spread(s, r, figure), 0);
			table << " |\n";
		}
	}
	const std::size_t first = first_build(receivers);
	const std::string &server = receivers.at(first).name;
	table << "\n| scenario | receiver | p50 receiver/" << server << " | p99 receiver/" << server
	      << " | max receiver/" << server << " |\n|---|---|---:|---:|---:|\n";
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		for (std::size_t r = 0; scenarios[s].latency && r < receivers.size(); ++r) {
			// The first build is left out, as its ratio to itself would be 1 throughout.
			if (r == first || !takes_part(scenarios[s], receivers[r]))
				continue;
			table << "| " << scenarios[s].name << " | " << receivers[r].name;
			for (const auto figure : figures)
				table << " | "
				      << timed_spread(results.ratio(s, r, first, figure), 2);
			table << " |\n";
		}
	}
	table << "\nLatency: microseconds from just before the sender's sendmmsg to the driver's "
	         "read of the record's last byte from the receiver's output, both on "
	         "CLOCK_MONOTONIC; each trial's percentiles are over the records read within "
	         "1 s of the last send, and the rest count as not delivered. The limit writes "
	         "nothing, so no record of it arrives to be timed: it sits these out.\n";
	return table.str();
}

// Where the datagrams that did not arrive went, for the scenarios that hold
// the CPUs busy or restart the receiver: a row per receiver.
std::string losses_table(const std::vector<Scenario> &scenarios,
                         const std::vector<Receiver> &receivers, const Results &results)
{
	std::ostringstream table;
	// Set at the first scenario that qualifies: it has the heading written once, and without it
	// neither heading nor footnote appears and the result is empty.
	bool any = false;
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		if (!scenarios[s].busy && scenarios[s].restart_every == 0)
			continue;
		if (!any)
			table
			    << "\n| scenario | receiver | delivered % | restarts | missing | queue "
			       "full | no socket bound | lost otherwise |\n"
			       "|---|---|---:|---:|---:|---:|---:|---:|\n";
		any = true;
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			if (!takes_part(scenarios[s], receivers[r]))
				continue;
			table << "| " << scenarios[s].name << " | " << receivers[r].name << " | "
			      << with_spread(results.spread(s, r, &Trial::delivered), 2, 100)
			      << " | " << fixed(results.median(s, r, &Trial::restarts), 0);
			// In the order of the last four headings. draw_missing lists the causes in another
			// order, that of its own plot columns.
			for (const auto figure : {&Trial::missing, &Trial::queue_full,
			                          &Trial::no_port, &Trial::lost_otherwise})
				table << " | " << with_spread(results.spread(s, r, figure), 0);
			table << " |\n";
		}
	}
	if (any)
		table << "\nMissing: sent and not delivered, medians with the least and greatest; "
		         "queue full and no socket bound are the kernel's counts for the "
		         "namespace; lost otherwise is the rest, what stopped instances took or "
		         "held queued and never wrote.\n";
	return table.str();
}

// A picture: delivered share against one figure of the scenarios it draws,
// a line per receiver.
struct Plot {
	std::string name; // NAME.dat and NAME.svg
	// Ends up between single quotes in the script, as do the axis label and the receivers' names,
	// so none of them may contain a single quote.
	std::string title;
	std::string x_label;
	// Also chooses the tick format: the logarithmic axis shortens 10000 to 10k, the linear one
	// gets margins at its sides instead.
	bool log_x;
	// A plain function pointer, as is `x`, so a lambda given here cannot capture anything.
	bool (*drawn)(const Scenario &);
	// Gets the receiver and the results as well as the scenario, because a measured x, like the
	// offered rate, differs from one receiver to the next, while a stall length is read from the
	// scenario.
	double (*x)(const Scenario &, std::size_t receiver, std::size_t scenario, const Results &);
};

// One receiver's points, in order along x.
std::vector<std::pair<double, double>> points(const Plot &plot,
                                              const std::vector<Scenario> &scenarios,
                                              std::size_t receiver, const Results &results)
{
	// Reads a cell for every scenario the plot draws without asking takes_part; draw has asked it
	// for the first of them.
	std::vector<std::pair<double, double>> found;
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		if (plot.drawn(scenarios[s]))
			found.emplace_back(plot.x(scenarios[s], receiver, s, results),
			                   100 * results.median(s, receiver, &Trial::delivered));
	}
	// gnuplot joins points in the order of the file, so a line whose measured rates came out of
	// order would double back on itself. Pairs compare by x first, then by share.
	std::sort(found.begin(), found.end());
	return found;
}

// The first lines of every picture's script: an SVG of one size, in
// `out_dir`/NAME.svg, under `title`.
std::string svg_header(const std::string &out_dir, const std::string &name,
                       const std::string &title)
{
	// Has to open the script: gnuplot draws into whatever terminal and output are set when it
	// reaches the plot command.
	return "set terminal svg size 960,540 font 'sans,13' background '#ffffff'\n"
	       "set output '" +
	       out_dir + "/" + name + ".svg'\nset title '" + title + "'\n";
}

// Draws `script`'s picture, `out_dir`/NAME.svg, when gnuplot is installed.
void run_gnuplot(const std::string &script, const std::string &out_dir, const std::string &name)
{
	// A missing gnuplot costs the picture alone; the data file is already written and stays.
	if (!on_path("gnuplot")) {
		std::cout << "gnuplot: not installed, no picture\n";
		return;
	}
	FILE *gnuplot = popen("gnuplot", "w");
	if (gnuplot == nullptr)
		support::fail("gnuplot");
	(void)std::fputs(script.c_str(), gnuplot);
	// pclose waits for gnuplot to end, so the picture is complete by the time its path is printed.
	// After any other exit status no path is claimed.
	if (pclose(gnuplot) == 0)
		std::cout << "\npicture: " << out_dir << "/" << name << ".svg\n";
}

// The first earlier line that every point of line `k` lies on, if any: the
// legend says so, since the later line hides it there.
std::optional<std::size_t>
same_line(const std::vector<std::vector<std::pair<double, double>>> &lines, std::size_t k)
{
	// Percentage points apart that a picture of this size cannot tell.
	constexpr double apart = 0.05;
	for (std::size_t j = 0; j < k; ++j) {
		// Lines of different length cannot be paired point by point, and std::equal with three
		// iterators would run past the end of the shorter second one.
		if (lines[j].size() != lines[k].size())
			continue;
		const bool same = std::equal(lines[j].begin(), lines[j].end(), lines[k].begin(),
		                             [&](const auto &a, const auto &b) {
			                             // Shares alone are compared, as the measured x differs a
			                             // little between receivers. 99.98 and 100.00 count as the
			                             // same, 99.90 and 100.00 do not.
			                             return std::abs(a.second - b.second) < apart;
		                             });
		if (same)
			return j;
	}
	return std::nullopt;
}

// `names`, `lines` and the blocks of the data file run in parallel: entry k of each belongs to the
// same receiver.
std::string plot_script(const Plot &plot, const std::string &out_dir, const std::string &data,
                        const std::vector<std::string> &names,
                        const std::vector<std::vector<std::pair<double, double>>> &lines)
{
	std::ostringstream script;
	// The y axis reaches 105 so that a line at 100 % stays clear of the frame, and noenhanced
	// keeps underscores in names from becoming subscripts.
	script << svg_header(out_dir, plot.name, plot.title) << "set xlabel '" << plot.x_label
	       << "'\nset ylabel 'delivered (%)'\n"
	       << (plot.log_x ? "set logscale x\nset format x '%.0s%c'\n"
	                      : "set offsets graph 0.05, graph 0.05, 0, 0\n")
	       << "set yrange [0:105]\nset grid\nset key bottom left opaque box noenhanced\nplot ";
	// Where lines lie on one another, each earlier one is drawn wider than
	// the next, and with larger points, so that it shows around it.
	const std::size_t n = names.size();
	for (std::size_t k = 0; k < n; ++k) {
		const auto under = same_line(lines, k);
		// With three receivers the widths are 5.5, 3.5 and 1.5 and the point sizes 1.6, 1.1 and
		// 0.6, the last one drawn being the thinnest and on top.
		const double width = 1.5 + 2.0 * static_cast<double>(n - 1 - k);
		const double point_size = 0.6 + 0.5 * static_cast<double>(n - 1 - k);
		// `index k` picks the k-th block of the data file, and `pt` gives each line a marker of
		// its own, which still tells them apart without colour.
		script << (k > 0 ? ", " : "") << "'" << data << "' index " << k
		       << " using 1:2 with linespoints lw " << fixed(width, 1) << " pt " << k + 4
		       << " ps " << fixed(point_size, 1) << " title '" << names[k]
		       << (under ? " (same as " + names[*under] + ")" : "") << "'";
	}
	script << "\n";
	return script.str();
}

// Writes the points to `out_dir`/NAME.dat, one block per receiver, and draws
// them in NAME.svg when gnuplot is installed.
void draw(const Plot &plot, const std::string &out_dir, const std::vector<Scenario> &scenarios,
          const std::vector<Receiver> &receivers, const Results &results)
{
	// This first drawn scenario decides who gets a line, so takes_part should answer alike for all
	// the scenarios a plot draws.
	const auto first = std::find_if(scenarios.begin(), scenarios.end(), plot.drawn);
	if (first == scenarios.end())
		return;
	const std::string data = out_dir + "/" + plot.name + ".dat";
	std::vector<std::string> names;
	std::vector<std::vector<std::pair<double, double>>> lines;
	{
		std::ofstream dat(data);
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			if (!takes_part(*first, receivers[r]))
				continue;
			// Appended together with the block written below, which keeps the place in `names` and
			// `lines` equal to the index gnuplot counts.
			names.push_back(receivers[r].name);
			lines.push_back(points(plot, scenarios, r, results));
			dat << "# " << receivers[r].name << ": " << plot.x_label
			    << ", delivered %\n";
			for (const auto &[x, share] : lines.back())
				dat << fixed(x, 2) << " " << fixed(share, 3) << "\n";
			// Two blank lines end a block for gnuplot's `index`; a single one would only break the
			// line within it.
			dat << "\n\n";
		}
		// Closing flushes what is still buffered, so an error such as a full disk shows in the
		// check that follows, before gnuplot reads the file.
		dat.close();
		if (!dat)
			support::fail(data.c_str());
	}
	run_gnuplot(plot_script(plot, out_dir, data, names, lines), out_dir, plot.name);
}

// "3 senders, each 60000 32-byte datagrams at 20000/s", and what `then` adds.
std::string flood_title(const Scenario &scenario, const std::string &then)
{
	std::ostringstream title;
	if (scenario.senders > 1)
		title << scenario.senders << " senders, each ";
	title << scenario.per_sender << " " << scenario.size << "-byte datagrams at "
	      << rate_text(scenario.rate) << then;
	// `then` ends in "every" for a restart scenario, and the interval completes it: "restarted
	// every 2 s". Other scenarios add nothing.
	if (scenario.restart_every > 0)
		title << " " << scenario.restart_every << " s";
	return title.str();
}

// A picture of one scenario: a bar per receiver that takes part, its median
// delivered share written above it, the least and greatest as error bars.
void draw_bars(const std::string &name, const std::string &then, const std::string &out_dir,
               const std::vector<Scenario> &scenarios, const std::vector<Receiver> &receivers,
               const Results &results, bool (*drawn)(const Scenario &))
{
	// Draws the first scenario that matches; further ones appear in the tables but not here.
	const auto found = std::find_if(scenarios.begin(), scenarios.end(), drawn);
	if (found == scenarios.end())
		return;
	// Results are addressed by place, so the iterator is turned back into an index.
	const auto s = static_cast<std::size_t>(found - scenarios.begin());
	const std::string data = out_dir + "/" + name + ".dat";
	{
		std::ofstream dat(data);
		dat << "# " << found->name << ": receiver, delivered % median, least, greatest\n";
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			if (!takes_part(*found, receivers[r]))
				continue;
			const Spread share = results.spread(s, r, &Trial::delivered);
			// The name is quoted so that gnuplot takes it as one column even with blanks in it;
			// median, least and greatest are then columns 2, 3 and 4.
			dat << '"' << receivers[r].name << "\" " << fixed(100 * share.median, 3)
			    << " " << fixed(100 * share.low, 3) << " " << fixed(100 * share.high, 3)
			    << "\n";
		}
		dat.close();
		if (!dat)
			support::fail(data.c_str());
	}
	std::ostringstream script;
	// Column 0 is gnuplot's row number, which places the bars side by side. The label stands 4
	// above the greatest value, at most 104, hence an axis up to 112 whose ticks stop at 100.
	script << svg_header(out_dir, name, flood_title(*found, then))
	       << "set ylabel 'delivered (%)'\nset yrange [0:112]\nset ytics 0, 20, 100\n"
	       << "set grid ytics\nunset key\nset boxwidth 0.6\n"
	       << "set style fill solid 0.35 border\nset xtics noenhanced rotate by -20\n"
	       << "plot '" << data << "' using 0:2:xtic(1) with boxes lw 2 title 'median', "
	       << "'' using 0:2:3:4 with yerrorbars lw 2 pt 0 lc rgb 'black' "
	       << "title 'least and greatest', "
	       << "'' using 0:($4 + 4):(sprintf('%.2f', $2)) with labels notitle\n";
	run_gnuplot(script.str(), out_dir, name);
}

// A picture of one scenario: a bar per receiver that takes part, the
// datagrams missing from its outputs stacked by where they went (medians of
// each), their median total written above.
void draw_missing(const std::string &name, const std::string &then, const std::string &out_dir,
                  const std::vector<Scenario> &scenarios, const std::vector<Receiver> &receivers,
                  const Results &results, bool (*drawn)(const Scenario &))
{
	const auto found = std::find_if(scenarios.begin(), scenarios.end(), drawn);
	if (found == scenarios.end())
		return;
	const auto s = static_cast<std::size_t>(found - scenarios.begin());
	const std::string data = out_dir + "/" + name + ".dat";
	{
		std::ofstream dat(data);
		dat << "# " << found->name
		    << ": receiver, missing datagrams: no socket bound, queue full, lost "
		       "otherwise, all (medians)\n";
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			if (!takes_part(*found, receivers[r]))
				continue;
			dat << '"' << receivers[r].name << '"';
			// The order is that of plot columns 2, 3 and 4. "Lost otherwise" is a remainder and
			// may fall below zero, 10 missing against 12 counted by the kernel giving -2, and a
			// stack cannot hold a negative part, so it is drawn as 0.
			for (const auto figure :
			     {&Trial::no_port, &Trial::queue_full, &Trial::lost_otherwise})
				dat << " " << fixed(std::max(0.0, results.median(s, r, figure)), 1);
			// The median of the totals, not the sum of the medians. If three rounds miss 9, 0 and
			// 9, first for want of a socket and last for a full queue, both causes have median 0
			// while the total has 9, so the label can stand above its stack.
			dat << " " << fixed(results.median(s, r, &Trial::missing), 1) << "\n";
		}
		dat.close();
		if (!dat)
			support::fail(data.c_str());
	}
	std::ostringstream script;
	// The axis names the number sent, 3 senders of 60000 giving 180000. The top of the range is
	// left to gnuplot, with a tenth of the graph added for the labels.
	script << svg_header(out_dir, name, flood_title(*found, then))
	       << "set ylabel 'datagrams missing, of " << found->senders * found->per_sender
	       << "'\nset yrange [0:*]\nset offsets 0, 0, graph 0.1, 0\n"
	       << "set grid ytics\nset key top left\nset boxwidth 0.6\n"
	       << "set style data histograms\nset style histogram rowstacked\n"
	       << "set style fill solid 0.5 border\nset xtics noenhanced rotate by -20\n"
	       << "plot '" << data << "' using 2:xtic(1) title 'no socket bound', "
	       << "'' using 3 title 'receive queue full', '' using 4 title 'lost otherwise', "
	       << "'' using 0:5:(sprintf('%d', int($5))) with labels offset 0,0.8 notitle\n";
	run_gnuplot(script.str(), out_dir, name);
}

} // namespace

// Rounds, and never switches to an exponent: 99.996 with 2 decimals gives "100.00", so a printed
// 100 does not prove that nothing was lost.
std::string fixed(double value, int decimals)
{
	std::ostringstream text;
	text.setf(std::ios::fixed);
	text.precision(decimals);
	text << value;
	return text.str();
}

// Each part that is not empty starts with a line break, which leaves the blank line markdown needs
// between a table and what precedes it.
std::string tables(const std::vector<Scenario> &scenarios, const std::vector<Receiver> &receivers,
                   const Results &results)
{
	return medians_table(scenarios, receivers, results) +
	       ratios_table(scenarios, receivers, results) +
	       stall_table(scenarios, receivers, results) +
	       losses_table(scenarios, receivers, results) +
	       latency_table(scenarios, receivers, results);
}

// Goes on after a fault, so that one run names every receiver and scenario that fell short.
bool counts_exact(const std::vector<Scenario> &scenarios, const std::vector<Receiver> &receivers,
                  const Results &results)
{
	bool exact = true;
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			if (!takes_part(scenarios[s], receivers[r]))
				continue;
			const double delivered = results.median(s, r, &Trial::delivered);
			// Compared exactly and before rounding: a median share of 0.999996 would print as
			// 100.000% and still counts as a fault, and so does NaN, which is unequal to
			// everything.
			if (delivered != 1.0) {
				std::cout << "FAULT: " << receivers[r].name << " delivered "
				          << fixed(100 * delivered, 3) << "% in "
				          << scenarios[s].name << "\n";
				exact = false;
			}
		}
	}
	return exact;
}

void draw_pictures(const std::string &out_dir, const std::vector<Scenario> &scenarios,
                   const std::vector<Receiver> &receivers, const Results &results)
{
	// The titles of this plot and the next are fixed text, so a change to the size or rate of
	// those scenarios has to be repeated here.
	const Plot sweep{
	    "sweep",
	    "One sender of 64-byte datagrams on loopback",
	    "offered rate (datagrams/s)",
	    true,
	    [](const Scenario &s) { return s.sweep_point; },
	    [](const Scenario &, std::size_t r, std::size_t s, const Results &results) {
		    // The rate reached, not the one asked for: a sender that cannot keep up is drawn where
		    // it really was.
		    return results.median(s, r, &Trial::offered);
	    }};
	const Plot stall{
	    "stall",
	    "1000-byte datagrams at 3000/s, the reader stopped mid-stream",
	    "stall (s)",
	    false,
	    [](const Scenario &s) { return s.stall > 0; },
	    [](const Scenario &s, std::size_t, std::size_t, const Results &) { return s.stall; }};
	// Each call returns without writing a file when the run has no scenario of its sort, so any
	// set of scenarios may be passed.
	draw(sweep, out_dir, scenarios, receivers, results);
	draw(stall, out_dir, scenarios, receivers, results);
	draw_bars("busy", ", every CPU held by a spinning process", out_dir, scenarios, receivers,
	          results, [](const Scenario &s) { return s.busy; });
	// The phrase stops at "every" because flood_title appends the interval.
	draw_missing("restart", ", the receiver restarted every", out_dir, scenarios, receivers,
	             results, [](const Scenario &s) { return s.restart_every > 0; });
}
