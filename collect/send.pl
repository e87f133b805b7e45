#!/usr/bin/perl
# A sender on a segment: send.pl ADDRESS PREFIX FIRST COUNT RATE [TIMES] sends
# the numbered lines PREFIX FIRST .. FIRST+COUNT-1, one datagram each, to
# ADDRESS:50001, RATE lines a second; prints how many it could not send. With
# TIMES, a file, it writes there "SECONDS N" for each line N as it sends it.
use strict;
use warnings;
use Socket qw(PF_INET SOCK_DGRAM inet_aton pack_sockaddr_in);
use Time::HiRes qw(time sleep);
use File::Basename qw(dirname);
use lib dirname(__FILE__) . '/../support';
use Counts qw(numbered_line);

my ($address, $prefix, $first, $count, $rate, $times) = @ARGV;
my $log;
if (defined $times) {
	open($log, '>', $times) or die "$times: $!";
}
socket(my $s, PF_INET, SOCK_DGRAM, 0) or die "socket: $!";
connect($s, pack_sockaddr_in(50001, inet_aton($address))) or die "connect: $!";
my ($start, $failed) = (time, 0);
for my $i (0 .. $count - 1) {
	my $due = $start + $i / $rate;
	my $now = time;
	sleep($due - $now) if $due > $now;
	printf $log "%.6f %d\n", time, $first + $i if $log;
	send($s, numbered_line($prefix, $first + $i) . "\n", 0) or $failed++;
}
close $log or die "$times: $!" if $log;
print "$failed\n";
