// Every trial of a run, kept by scenario and receiver, and their medians and
// spread.
#pragma once

#include "trial.hpp"

#include <cstddef>
#include <utility>
#include <vector>

// A figure over the rounds: its median, least and greatest.
struct Spread {
	double median;
	double low;
	double high;
};

class Results
{
      public:
	Results(std::size_t scenarios, std::size_t receivers)
	    : trials_(scenarios, std::vector<std::vector<Trial>>(receivers))
	{
	}

	void add(std::size_t scenario, std::size_t receiver, Trial trial)
	{
		trials_.at(scenario).at(receiver).push_back(std::move(trial));
	}

	// One figure over the rounds that have it; NaN throughout when none has.
	[[nodiscard]] Spread spread(std::size_t scenario, std::size_t receiver,
	                            double Trial::*figure) const;
	[[nodiscard]] double median(std::size_t scenario, std::size_t receiver,
	                            double Trial::*figure) const
	{
		return spread(scenario, receiver, figure).median;
	}

	// A figure of one receiver over another's, taken round by round, so that
	// each ratio compares trials that ran side by side.
	[[nodiscard]] Spread ratio(std::size_t scenario, std::size_t over, std::size_t under,
	                           double Trial::*figure) const;

      private:
	std::vector<std::vector<std::vector<Trial>>> trials_; // [scenario][receiver][round]
};
