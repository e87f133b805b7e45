#include "results.hpp"

#include <algorithm>
#include <cmath>

double Results::median(std::size_t scenario, std::size_t receiver, double Trial::*figure) const
{
	std::vector<double> values;
	for (const auto &trial : trials_.at(scenario).at(receiver))
		values.push_back(trial.*figure);
	if (values.empty())
		return NAN;
	std::sort(values.begin(), values.end());
	const std::size_t mid = values.size() / 2;
	return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}
