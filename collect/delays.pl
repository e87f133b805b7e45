#!/usr/bin/perl
# The delay from a line's send to its sight in the collector's journal, both
# by this machine's clock: delays.pl SEEN ID NAME SENT EVERY WINDOW, SEEN the
# times collect/run.sh's reader wrote for the agent's "seen ID NAME N" lines,
# SENT send.pl's times of NAME's lines, each line N a multiple of EVERY a
# sample. Prints the samples, those never seen, the median and the 99th
# percentile over all, and the least and greatest of each over the windows
# of WINDOW seconds of sending.
use strict;
use warnings;

my ($seen_file, $id, $name, $sent_file, $every, $window) = @ARGV;
my (%seen, %sent);
open(my $seen, '<', $seen_file) or die "$seen_file: $!";
while (<$seen>) {
	s/\r//g;
	# The first sight counts: a line sent again is seen twice.
	$seen{$2} //= $1 if /^(\S+) CG-\S+ seen \Q$id\E \Q$name\E (\d+)$/;
}
open(my $sent, '<', $sent_file) or die "$sent_file: $!";
while (<$sent>) {
	$sent{$2} = $1 if /^(\S+) (\d+)$/ && $2 % $every == 0;
}
die "no line of $name was sent\n" unless %sent;

sub quantile { # Q SORTED...
	my ($q, @sorted) = @_;
	return $sorted[int($q * $#sorted + 0.5)];
}
my $start = (sort { $a <=> $b } values %sent)[0];
my (@all, %by_window, $unseen);
for my $n (keys %sent) {
	if (!defined $seen{$n}) {
		$unseen++;
		next;
	}
	my $delay = $seen{$n} - $sent{$n};
	push @all, $delay;
	push @{$by_window{int(($sent{$n} - $start) / $window)}}, $delay;
}
@all = sort { $a <=> $b } @all;
my $samples = @all;
printf "samples=%d unseen=%d", $samples, $unseen // 0;
if (!$samples) {
	print "\n";
	exit 0;
}
printf " p50=%.2fs p99=%.2fs", quantile(0.5, @all), quantile(0.99, @all);
my (@p50, @p99);
for my $in (values %by_window) {
	my @sorted = sort { $a <=> $b } @$in;
	push @p50, quantile(0.5, @sorted);
	push @p99, quantile(0.99, @sorted);
}
@p50 = sort { $a <=> $b } @p50;
@p99 = sort { $a <=> $b } @p99;
printf " over %d windows of %d s: p50 %.2f-%.2fs p99 %.2f-%.2fs\n", scalar(@p50), $window, $p50[0], $p50[-1],
  $p99[0], $p99[-1];
