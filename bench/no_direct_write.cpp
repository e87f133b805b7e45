// Preloaded into the server by the benchmark: pwritev2 refuses RWF_NOWAIT
// with EOPNOTSUPP, as Debian 12's kernel (6.1) does on a pipe, so that every
// payload goes through the writing thread. Any other pwritev2 goes through.
#include <dlfcn.h>
#include <sys/uio.h>

#include <cerrno>

namespace
{

using pwritev2_type = ssize_t(int, const iovec *, int, off_t, int);

// Looked up at load time: once the server is confined, dlsym's own calls
// might not be allowed.
pwritev2_type *const real_pwritev2 =
    reinterpret_cast<pwritev2_type *>(dlsym(RTLD_NEXT, "pwritev2"));

} // namespace

// glibc declares it with reserved parameter names; ours are plain.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pwritev2(int fd, const iovec *iov, int count, off_t offset, int flags)
{
	if ((flags & RWF_NOWAIT) != 0 || real_pwritev2 == nullptr) {
		errno = EOPNOTSUPP;
		return -1;
	}
	return real_pwritev2(fd, iov, count, offset, flags);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
