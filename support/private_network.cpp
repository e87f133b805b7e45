/*
 * Detaches the process from the host's network, directly if privileged, else through a user
 * namespace that maps it to root. A new network namespace starts with loopback down, so both ways
 * end by raising it.
 */
#include "support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace
{

bool write_file(const char *path, const std::string &text)
{
	const int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// An id map has to go in with one write, so a short one counts as failure.
	const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

bool bring_loopback_up()
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	ifreq request{};
	std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
	bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
	request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
	ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
	close(fd);
	return ok;
}

} // namespace

namespace support
{

bool enter_private_network()
{
	if (unshare(CLONE_NEWNET) != 0) {
		// Without root, a user namespace of our own grants the right to a
		// network namespace, where the kernel allows unprivileged ones.
		const uid_t uid = getuid();
		// Both ids are read before unshare: until mapped, they would show as the overflow id.
		const gid_t gid = getgid();
		if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
			return false;
		// An unprivileged process must deny setgroups before it may write gid_map.
		if (!write_file("/proc/self/setgroups", "deny") ||
		    !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
		    !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
			return false;
	}
	return bring_loopback_up();
}

} // namespace support
