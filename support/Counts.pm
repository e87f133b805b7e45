# What the virtual machines' checks count by, one copy for interop/check.pl on
# the machine and system/check in the Debian guest (perl-base's modules only):
# numbered lines, and the kernel's counts of a UDP socket.
package Counts;
use strict;
use warnings;
use Exporter qw(import);
our @EXPORT_OK = qw(numbered_line numbered udp_socket udp_counter);

# Line N of PREFIX, without its line break: "PREFIX N", and with SIZE the
# padding " xxx..." that makes it SIZE bytes with the line break.
sub numbered_line { # PREFIX N [SIZE]
	my ($prefix, $n, $size) = @_;
	my $line = "$prefix $n";
	$line .= ' ' . ('x' x ($size - length($line) - 2)) if $size;
	return $line;
}

# The lines of PREFIX among TEXTS, against 0 .. COUNT-1, each once and in
# order. LEAD, a pattern, is what may stand glued before a line (a server's
# status text). Returns { found, missing, faults }: the lines found, the
# numbers missing, and a fault for each number twice, out of order or
# missing, and for each line of PREFIX that is not whole.
sub numbered { # PREFIX COUNT TEXTS-REF [LEAD]
	my ($prefix, $count, $texts, $lead) = @_;
	my $before = defined $lead ? qr/(?:$lead)?/ : qr//;
	my (@faults, %seen);
	my ($next, $found, $missing) = (0, 0, 0);
	for my $text (grep { defined } @$texts) {
		if ($text !~ /\A$before\Q$prefix\E (\d+)(?: x*)?\z/) {
			push @faults, "$prefix line not whole: " . shown($text) if $text =~ /\A$before\Q$prefix\E \d/;
			next;
		}
		my $n = $1;
		$found++;
		if ($seen{$n}++) {
			push @faults, "$prefix $n twice";
		} elsif ($n < $next) {
			push @faults, "$prefix $n after " . ($next - 1) . ' (out of order)';
		} else {
			push @faults, "$prefix $n after " . ($next - 1) . ' (missing ' . ($n - $next) . ')' if $n > $next;
			$missing += $n - $next;
			$next = $n + 1;
		}
	}
	if ($next < $count) {
		push @faults, 'the last ' . ($count - $next) . ' missing';
		$missing += $count - $next;
	}
	return { found => $found, missing => $missing, faults => \@faults };
}

sub shown { # TEXT: its first 100 bytes, escaped
	my ($text) = @_;
	my $more = length($text) > 100 ? '...' : '';
	$text = substr($text, 0, 100);
	$text =~ s/([^\x20-\x7e])/sprintf('\\x%02x', ord $1)/ge;
	return "\"$text\"$more";
}

# The socket bound to PORT in this network namespace's /proc/net/udp:
# (inode, drops, bytes queued), or () when there is none.
sub udp_socket { # PORT
	my ($port) = @_;
	open(my $in, '<', '/proc/net/udp') or return ();
	my $suffix = sprintf(':%04X', $port);
	while (<$in>) {
		my @fields = split;
		next unless defined $fields[1] && substr($fields[1], -5) eq $suffix;
		my (undef, $queued) = split /:/, $fields[4];
		return ($fields[9], $fields[-1], hex $queued);
	}
	return ();
}

# A counter of this network namespace's UDP in /proc/net/snmp, such as
# InDatagrams (datagrams handed to readers) or RcvbufErrors; undef without it.
sub udp_counter { # NAME
	my ($name) = @_;
	open(my $in, '<', '/proc/net/snmp') or return undef;
	my @lines = grep { /^Udp:/ } <$in>;
	return undef unless @lines >= 2;
	my %udp;
	@udp{ split ' ', $lines[0] } = split ' ', $lines[1];
	return $udp{$name};
}

1;
