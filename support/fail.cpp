/*
 * Prints errno's description, so nothing may change errno before the call.
 */
#include "support/fail.hpp"

#include <cstdio>
#include <cstdlib>

namespace support
{

void fail(const char *what)
{
	std::perror(what);
	std::_Exit(2);
}

} // namespace support
