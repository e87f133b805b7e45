// The confinement: once bound, a seccomp filter holds every thread to the
// system calls the server makes.
#pragma once

#include "texts.hpp"

// Holds every thread to the allow-list from here on; of the descriptors
// there, the writing thread may close `earlier`, an earlier server's stream
// (output.hpp; -1: none). A kernel without seccomp, or a build told not to
// confine, leaves the server as it was.
Failure confine(int earlier);
