#include "report.hpp"

#include "host.hpp"

#include "support/fail.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

namespace
{

// One column of the ratio table: a figure of one receiver over another's.
struct Ratio {
	std::string title;
	std::size_t over;
	std::optional<std::size_t> under; // none: that receiver did not run
	double Trial::*figure;
	int decimals;
};

std::string ratio_title(const char *figure, const std::string &over, const std::string &under)
{
	std::string title = figure;
	title += " ";
	title += over;
	title += "/";
	title += under;
	return title;
}

std::vector<Ratio> ratio_columns(const std::vector<Receiver> &receivers)
{
	const std::vector<std::size_t> servers = of_kind(receivers, Kind::server);
	const std::size_t limit = of_kind(receivers, Kind::limit).at(0);
	const std::vector<std::size_t> socat = of_kind(receivers, Kind::socat);
	const std::optional<std::size_t> socat_at =
	    socat.empty() ? std::nullopt : std::optional(socat.front());
	const auto &name = [&](std::size_t r) -> const std::string & { return receivers[r].name; };

	std::vector<Ratio> columns;
	for (const std::size_t s : servers) {
		columns.push_back({ratio_title("delivered", name(s), name(limit)), s, limit,
		                   &Trial::delivered, 3});
		columns.push_back({ratio_title("delivered", name(s), "socat"), s, socat_at,
		                   &Trial::delivered, 2});
		columns.push_back(
		    {ratio_title("CPU", name(s), name(limit)), s, limit, &Trial::cpu_ns, 2});
	}
	// Every further build against the first, measured in the same rounds.
	const std::size_t first = servers.at(0);
	for (std::size_t k = 1; k < servers.size(); ++k) {
		columns.push_back({ratio_title("delivered", name(servers[k]), name(first)),
		                   servers[k], first, &Trial::delivered, 3});
		columns.push_back({ratio_title("CPU", name(servers[k]), name(first)), servers[k],
		                   first, &Trial::cpu_ns, 2});
	}
	return columns;
}

std::string medians_table(const std::vector<Scenario> &scenarios,
                          const std::vector<Receiver> &receivers, const Results &results)
{
	std::ostringstream table;
	table << "\n| scenario | receiver | offered (datagrams/s) | delivered | CPU ns/datagram | "
	         "peak RSS KiB |\n|---|---|---:|---:|---:|---:|\n";
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			table << "| " << scenarios[s].name << " | " << receivers[r].name << " | "
			      << fixed(results.median(s, r, &Trial::offered), 0) << " | "
			      << fixed(100 * results.median(s, r, &Trial::delivered), 2) << "% | "
			      << fixed(results.median(s, r, &Trial::cpu_ns), 0) << " | "
			      << fixed(results.median(s, r, &Trial::rss_kib), 0) << " |\n";
		}
	}
	return table.str();
}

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
			if (!column.under) {
				table << " - |";
				continue;
			}
			const double over = results.median(s, column.over, column.figure);
			const double under = results.median(s, *column.under, column.figure);
			table << " " << fixed(over / under, column.decimals) << " |";
		}
		table << "\n";
	}
	return table.str();
}

// The sweep's points for one receiver: delivered share against the rate its
// senders reached, in order of that rate.
std::vector<std::pair<double, double>> sweep_points(const std::vector<Scenario> &scenarios,
                                                    std::size_t receiver, const Results &results)
{
	std::vector<std::pair<double, double>> points;
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		if (scenarios[s].sweep_point)
			points.emplace_back(results.median(s, receiver, &Trial::offered),
			                    100 * results.median(s, receiver, &Trial::delivered));
	}
	std::sort(points.begin(), points.end());
	return points;
}

std::string plot_script(const std::string &out_dir, const std::string &data,
                        const std::vector<Receiver> &receivers)
{
	std::ostringstream plot;
	plot << "set terminal svg size 800,480 font 'sans,13' background '#ffffff'\n"
	     << "set output '" << out_dir << "/sweep.svg'\n"
	     << "set title 'One sender of 64-byte datagrams on loopback'\n"
	     << "set xlabel 'offered rate (datagrams/s)'\nset ylabel 'delivered (%)'\n"
	     << "set logscale x\nset yrange [0:105]\nset grid\nset key bottom left\n"
	     << "set format x '%.0s%c'\nplot ";
	for (std::size_t k = 0; k < receivers.size(); ++k)
		plot << (k > 0 ? ", " : "") << "'" << data << "' index " << k
		     << " using 1:2 with linespoints lw 2 title '" << receivers[k].name << "'";
	plot << "\n";
	return plot.str();
}

} // namespace

std::string fixed(double value, int decimals)
{
	std::ostringstream text;
	text.setf(std::ios::fixed);
	text.precision(decimals);
	text << value;
	return text.str();
}

std::string tables(const std::vector<Scenario> &scenarios, const std::vector<Receiver> &receivers,
                   const Results &results)
{
	return medians_table(scenarios, receivers, results) +
	       ratios_table(scenarios, receivers, results);
}

bool counts_exact(const std::vector<Scenario> &scenarios, const std::vector<Receiver> &receivers,
                  const Results &results)
{
	bool exact = true;
	for (std::size_t s = 0; s < scenarios.size(); ++s) {
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			const double delivered = results.median(s, r, &Trial::delivered);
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

void draw_sweep(const std::string &out_dir, const std::vector<Scenario> &scenarios,
                const std::vector<Receiver> &receivers, const Results &results)
{
	if (std::none_of(scenarios.begin(), scenarios.end(),
	                 [](const Scenario &s) { return s.sweep_point; }))
		return;
	const std::string data = out_dir + "/sweep.dat";
	{
		std::ofstream dat(data);
		for (std::size_t r = 0; r < receivers.size(); ++r) {
			dat << "# " << receivers[r].name << ": offered delivered%\n";
			for (const auto &[rate, share] : sweep_points(scenarios, r, results))
				dat << fixed(rate, 0) << " " << fixed(share, 3) << "\n";
			dat << "\n\n";
		}
		dat.close();
		if (!dat)
			support::fail(data.c_str());
	}
	if (!on_path("gnuplot")) {
		std::cout << "gnuplot: not installed, no picture\n";
		return;
	}
	FILE *gnuplot = popen("gnuplot", "w");
	if (gnuplot == nullptr)
		support::fail("gnuplot");
	(void)std::fputs(plot_script(out_dir, data, receivers).c_str(), gnuplot);
	if (pclose(gnuplot) == 0)
		std::cout << "\npicture: " << out_dir << "/sweep.svg\n";
}
