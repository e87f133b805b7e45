#!/usr/bin/perl
# Checks that the man page says what its sources say: each fact it restates
# (the units' settings, the server's limits and waits, its texts) is read from
# its source and looked for in man/echo_zer_udp.1, so that a change to one
# without the other fails `make lint`. Run from the tree's top.
use strict;
use warnings;

sub slurp {
	my ($path) = @_;
	open my $in, '<', $path or die "$path: $!\n";
	local $/;
	return <$in>;
}

my $man = slurp('man/echo_zer_udp.1');
my $service = slurp('systemd/echo_zer_udp.service.in');
my $socket = slurp('systemd/echo_zer_udp.socket');
my $tunables = slurp('src/tunables.hpp');
my $texts = slurp('src/texts.hpp');
my $handover = slurp('src/handover.hpp');
# The page as one line: a fact may run over the source's line breaks.
(my $page = $man) =~ s/\n/ /g;

my $failed = 0;
sub fail {
	print "man/echo_zer_udp.1: $_[0]\n";
	$failed = 1;
}

# A setting of a unit; dies where the unit has none.
sub setting {
	my ($unit, $text, $name) = @_;
	$text =~ /^\Q$name\E=(.*)$/m or die "$unit has no $name=\n";
	return $1;
}

# A tunable's value, where it is a plain number or `N << 20` (MiB).
sub tunable {
	my ($name) = @_;
	$tunables =~ /constexpr [\w:]+ \Q$name\E = ([^;]+);/ or die "src/tunables.hpp has no $name\n";
	my $value = $1;
	return $1 if $value =~ /^(\d+)$/;
	return $1 << 20 if $value =~ /^(?:\(?std::size_t\{)?(\d+)\}? << 20\)?/;
	die "src/tunables.hpp: $name = $value is not a number this check reads\n";
}

# Each fact: what the source says, and the words the page must hold for it.
my @facts;
sub fact {
	my ($what, $pattern) = @_;
	push @facts, [$what, $pattern];
}

my $store = setting('the service', $service, 'FileDescriptorStoreMax');
fact("FileDescriptorStoreMax=$store (the service)", qr/Cm FileDescriptorStoreMax=\Q$store\E\b/);
my $restart = setting('the service', $service, 'RestartSec');
$restart =~ /^(\d+)s$/ or die "RestartSec=$restart is not in seconds\n";
fact("RestartSec=$restart (the service)", qr/started again after $1 seconds/);
for my $name (qw(StartLimitIntervalSec SyslogLevelPrefix NotifyAccess)) {
	my $value = setting('the service', $service, $name);
	fact("$name=$value (the service)", qr/Cm \Q$name=$value\E\b/);
}
my $buffer = setting('the socket', $socket, 'ReceiveBuffer');
$buffer =~ /^(\d+)M$/ or die "ReceiveBuffer=$buffer is not in MiB\n";
fact("ReceiveBuffer=$buffer (the socket)", qr/Its receive queue is $1 MiB/);
fact("ReceiveBuffer=$buffer, as ss shows it", qr/Cm rb${\($1 * 2 * 1024 * 1024)}\b/);
my $listen = setting('the socket', $socket, 'ListenDatagram');
$listen =~ /^0\.0\.0\.0:(\d+)$/ or die "ListenDatagram=$listen is not every IPv4 interface\n";
fact("ListenDatagram=$listen (the socket)", qr/holds UDP port $1 on every IPv4 interface/);

my $port = tunable('port');
fact("port = $port", qr/Nd write what arrives on UDP port $port to standard output/);
fact("port = $port, fixed", qr/The port is fixed at $port\b/);
my $queue = tunable('queue_bytes') >> 20;
fact("queue_bytes = $queue MiB", qr/asks for a queue of $queue MiB/);
my $cut = tunable('datagram_max');
fact("datagram_max = $cut", qr/Of a datagram longer than $cut bytes only the first $cut are written/);
fact("datagram_max = $cut, at most", qr/At most $cut bytes are kept from each datagram/);
$tunables =~ /backlog_size = \(std::size_t\{(\d+)\} << 20\) \+ release_unit;/
  or die "src/tunables.hpp: backlog_size is not N MiB and a unit\n";
fact("the backlog's $1 MiB", qr/in a backlog of $1 MiB/);
fact("the backlog's $1 MiB, behind the queue", qr/the backlog holds $1 MiB behind it/);
my $read_wait = tunable('read_wait_ms') / 1000;
fact("read_wait_ms = ${read_wait} s", qr/the journal is waited for, $read_wait seconds at most/);
my $manager_wait = tunable('manager_wait_ms') / 1000;
fact("manager_wait_ms = ${manager_wait} s", qr/waits $manager_wait seconds at most for room/);

$handover =~ /kept_names\{([^}]*)\}/ or die "src/handover.hpp has no kept_names\n";
my @kept = $1 =~ /"([^"]+)"/g;
fact("LISTEN_FDS at most " . (1 + @kept), qr/${\(1 + @kept)} at most\./);
fact("the kept names: @kept", qr/must be \.Li $kept[0] , \.Li $kept[1] or \.Li $kept[2] ,/);
die "src/handover.hpp: kept_names is not three names\n" unless @kept == 3;

$texts =~ /banner = ((?:\s*"[^"]*")+);/ or die "src/texts.hpp has no banner\n";
my $banner = join '', $1 =~ /"([^"]*)"/g;
$banner =~ s/\\n/\n/g;
fact("the banner's " . length($banner) . " bytes", qr/a banner of ${\length $banner} bytes/);
$texts =~ /status_text = "([^"]+)"/ or die "src/texts.hpp has no status_text\n";
fact("the status text", qr/\.Ql \Q$1\E ,/);
for my $lead ($texts =~ /text\("([^"]+)"/g) {
	(my $shown = $lead) =~ s/\s+$//;
	fact("the notice \"$lead\"", qr/\Q$shown\E/);
}
for my $report ($texts =~ /constexpr const char \*\w+ = "([^"]+)"/g) {
	fact("the report \"$report\"", qr/\.It \Q$report\E /);
}

for my $fact (@facts) {
	my ($what, $pattern) = @$fact;
	fail("does not say $what (looked for $pattern)") unless $page =~ $pattern;
}
print "man: " . scalar(@facts) . " facts checked against their sources\n" unless $failed;
exit $failed;
