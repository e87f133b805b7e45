// Every trial of a run, kept by scenario and receiver, and their medians.
#pragma once

#include "trial.hpp"

#include <cstddef>
#include <utility>
#include <vector>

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

	// The median of one figure over the rounds; NaN when there is none.
	[[nodiscard]] double median(std::size_t scenario, std::size_t receiver,
	                            double Trial::*figure) const;

      private:
	std::vector<std::vector<std::vector<Trial>>> trials_; // [scenario][receiver][round]
};
