/*
 * Reduces the rounds kept for a scenario to a median, least and greatest: both methods gather one
 * value per round, a figure or a quotient, and spread_of orders them.
 */
#include "results.hpp"

#include <algorithm>
#include <cmath>

namespace
{

// A round without the figure (NaN: nothing of it was timed) has no place in
// the order, and is left out.
Spread spread_of(std::vector<double> values)
{
	// Must precede the sort: NaN compares false with everything, which breaks the ordering
	// std::sort requires.
	std::erase_if(values, [](double value) { return std::isnan(value); });
	if (values.empty())
		return {NAN, NAN, NAN};
	std::sort(values.begin(), values.end());
	const std::size_t mid = values.size() / 2;
	// Sorted 1, 2, 4, 9 gives mid 2 and (2 + 4) / 2 = 3.
	const double median =
	    values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
	return {median, values.front(), values.back()};
}

} // namespace

Spread Results::spread(std::size_t scenario, std::size_t receiver, double Trial::*figure) const
{
	std::vector<double> values;
	for (const auto &trial : trials_.at(scenario).at(receiver))
		values.push_back(trial.*figure);
	return spread_of(std::move(values));
}

Spread Results::ratio(std::size_t scenario, std::size_t over, std::size_t under,
                      double Trial::*figure) const
{
	const auto &above = trials_.at(scenario).at(over);
	const auto &below = trials_.at(scenario).at(under);
	std::vector<double> values;
	// Pairs rounds by index, so the longer list's extra rounds are ignored; 0 / 0 gives NaN and
	// drops out.
	for (std::size_t round = 0; round < std::min(above.size(), below.size()); ++round)
		values.push_back(above[round].*figure / below[round].*figure);
	return spread_of(std::move(values));
}
