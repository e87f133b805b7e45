#!/usr/bin/perl
# The cases of interop/run.sh: the lines the guest writes to /dev/kmsg, and the
# checks of what the receiver wrote out for each case. Perl with its base
# modules only (perl-base, on every Debian system).
#
#   check.pl make-cases DIR
#   check.pl preamble OUTPUT BYTES
#   check.pl socket PORT
#   check.pl plain|extended|burst SLICE CASES-DIR KEY=VALUE...
#
# `socket` prints the counts of the socket on PORT in this network namespace:
# bytes queued, drops (each "-" when nothing is bound there) and datagrams its
# UDP has handed to readers. The KEY=VALUEs are counts from the guest
# (written, failed, tx_packets, start, end) and from the namespace (tap_rx,
# taken, drops) for the case.
use strict;
use warnings;
use File::Basename qw(dirname);
use lib dirname(__FILE__) . '/../support';
use Counts qw(numbered udp_socket udp_counter);

use constant CHUNK => 1000; # netconsole's largest datagram (MAX_PRINT_CHUNK)

sub lines_of {
    my ($case) = @_;
    my @lines;
    my @kinds = (
        'ascii: the quick brown fox jumps over the lazy dog',
        "tab:\tone\ttwo\tthree",
        "utf-8: Zerbitzaria martxan \xc3\xb1 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
        'backslash: C:\temp\new \x41 100% "quoted" {braces} ;,=',
        'spaces:  two  and three   inside, and trailing   ',
    );
    for my $n (0 .. 199) {
        push @lines, sprintf('IOP %s %03d %s', $case, $n, $kinds[$n % @kinds]);
    }
    my $pad = sub {
        my ($text, $length) = @_;
        my $digits = '0123456789' x 100;
        return $text . substr($digits, 0, $length - length $text);
    };
    # With the 15-byte "[    4.691929] " and the line break: exactly 1000 bytes.
    push @lines, $pad->("IOP $case 200 near-limit ", 984);
    # The longest line /dev/kmsg takes whole (991 bytes, line break included): 1006.
    # (It takes 992, but keeps 991 of them: the line break goes, and the message
    # then waits for the next one to end it.)
    push @lines, $pad->("IOP $case 201 over-limit ", 990);
    if ($case eq 'extended') {
        # Each byte of the UTF-8 escaped as \xNN: far over 1000 bytes, in fragments.
        my $text = "IOP $case 202 fragmented ";
        $text .= 'x' if (990 - length $text) % 2;
        $text .= "\xc3\xa9" x ((990 - length $text) / 2);
        push @lines, $text;
    }
    return @lines;
}

# How the kernel writes a message's text in an extended record.
sub escaped {
    my ($text) = @_;
    $text =~ s/([\x00-\x1f\x7f-\xff\\])/sprintf('\\x%02x', ord $1)/ge;
    return $text;
}

sub slurp {
    my ($path) = @_;
    open my $in, '<:raw', $path or die "$path: $!\n";
    local $/;
    my $data = <$in>;
    return defined $data ? $data : '';
}

sub shown {
    my ($bytes) = @_;
    my $text = $bytes;
    $text =~ s/([\x00-\x1f\x7f-\xff])/sprintf('\\x%02x', ord $1)/ge; # (backslashes as they are)
    return length $text > 120 ? substr($text, 0, 100) . '...(' . length($bytes) . ' bytes)' : $text;
}

my $command = shift @ARGV // '';

if ($command eq 'make-cases') {
    my ($dir) = @ARGV;
    for my $case (qw(plain extended)) {
        open my $out, '>:raw', "$dir/$case.txt" or die "$dir/$case.txt: $!\n";
        print {$out} "$_\n" for lines_of($case);
        close $out or die "$dir/$case.txt: $!\n";
    }
    exit 0;
}

if ($command eq 'socket') {
    my ($inode, $drops, $queued) = udp_socket($ARGV[0]);
    printf "%s %s %s\n", $queued // '-', $drops // '-', udp_counter('InDatagrams') // '-';
    exit 0;
}

if ($command eq 'preamble') {
    my ($path, $bytes) = @ARGV;
    my $data = substr(slurp($path), 0, $bytes);
    my $end = $bytes ? shown(substr($data, -20)) : '';
    printf "  before the first datagram, the receiver wrote %d bytes%s\n", $bytes,
        $bytes ? ", ending \"$end\"" . ($data =~ /\n\z/ ? '' : ' (no line break: the first datagram is glued to it)') : '';
    exit 0;
}

my ($slice_path, $cases_dir, @pairs) = @ARGV;
die "usage: check.pl make-cases DIR | preamble OUTPUT BYTES | socket PORT | plain|extended|burst SLICE CASES-DIR KEY=VALUE...\n"
    unless $command =~ /\A(plain|extended|burst)\z/ && defined $cases_dir;
my %count = map { /\A([^=]+)=(.*)\z/ ? ($1, $2) : () } map { split ' ' } @pairs;
my $data = slurp($slice_path);
my @problems;
my $problem = sub { push @problems, $_[0] if @problems < 1000 };
my $note = sub { print "    $_[0]\n" };

# Parses extended records off the stream: [level, seq, time, flags, text, fragments, offsets].
sub extended_records {
    my ($data, $problem) = @_;
    my (@records, $datagrams);
    my $p = 0;
    while ($p < length $data) {
        pos($data) = $p;
        unless ($data =~ /\G(\d+),(\d+),(\d+),([^,;]*)((?:,[^;]*)?);/gc) {
            my $end = index($data, "\n", $p);
            $end = length $data if $end < 0;
            $problem->('not an extended record: "' . shown(substr($data, $p, $end - $p + 1)) . '"');
            $p = $end + 1;
            next;
        }
        my ($level, $seq, $time, $flags, $more) = ($1, $2, $3, $4, $5);
        my $header_length = pos($data) - $p;
        if ($more =~ /\A,ncfrag=(\d+)\/(\d+)\z/) {
            my ($offset, $total) = ($1, $2);
            my $chunk = $total - $offset;
            $chunk = CHUNK - $header_length if $chunk > CHUNK - $header_length;
            my $body = substr($data, pos($data), $chunk);
            $p = pos($data) + $chunk;
            $datagrams++;
            my $last = $records[-1];
            if ($offset == 0) {
                push @records, [$level, $seq, $time, $flags, $body, 1, [0], $total];
            } elsif ($last && $last->[5] && $last->[1] == $seq && $last->[7] == $total
                && length($last->[4]) == $offset) {
                $last->[4] .= $body;
                $last->[5]++;
                push @{ $last->[6] }, $offset;
            } else {
                $problem->("fragment ncfrag=$offset/$total of seq $seq follows no fragment ending at $offset");
            }
            if ($offset + $chunk == $total) {
                my $record = $records[-1];
                $problem->("the fragments of seq $seq do not end in a line break")
                    unless $record->[4] =~ s/\n\z//;
            } elsif ($body =~ /\n\z/) {
                $problem->("fragment ncfrag=$offset/$total of seq $seq ends in a line break, though not the last");
            }
            next;
        }
        $problem->("unknown header fields \"$more\" at seq $seq") if length $more;
        my $end = index($data, "\n", pos($data));
        if ($end < 0) {
            $problem->("record seq $seq has no line break: \"" . shown(substr($data, pos($data))) . '"');
            $end = length $data;
        }
        my $text = substr($data, pos($data), $end - pos($data));
        $p = $end + 1;
        # Key=value lines of the record (a driver's SUBSYSTEM=, DEVICE=), each begun by a space.
        while (substr($data, $p, 1) eq ' ') {
            my $next = index($data, "\n", $p);
            $next = length($data) - 1 if $next < 0;
            $p = $next + 1;
        }
        $datagrams++;
        push @records, [$level, $seq, $time, $flags, $text, 0, [], 0];
    }
    return (\@records, $datagrams // 0);
}

# Sequence numbers: contiguous? Returns the number missing.
sub seq_gaps {
    my ($records, $problem) = @_;
    my $gaps = 0;
    for my $i (1 .. $#$records) {
        my $step = $records->[$i][1] - $records->[$i - 1][1];
        if ($step != 1) {
            $problem->("sequence numbers jump from $records->[$i - 1][1] to $records->[$i][1]") if $step < 1;
            $gaps += $step - 1 if $step > 1;
        }
    }
    return $gaps;
}

# What arrived against what was written, in order: returns (whole, missing) and
# names each line missing, changed, repeated or out of order.
sub matched {
    my ($what, $got, $expected, $problem) = @_;
    my %index;
    @index{@$expected} = 0 .. $#$expected;
    my ($next, $whole, @missing) = (0, 0);
    for my $text (@$got) {
        my $i = $index{$text};
        if (!defined $i) {
            my ($number) = $text =~ /\AIOP \S+ (\d+) /;
            $problem->("$what " . ($number // '?') . ' not as written: "' . shown($text) . '"');
            $next = $number + 1 if defined $number && $number >= $next && $number <= @$expected;
            next;
        }
        if ($i < $next) {
            $problem->("$what $i again or out of order");
            next;
        }
        push @missing, $next .. $i - 1;
        $next = $i + 1;
        $whole++;
    }
    push @missing, $next .. $#$expected;
    if (@missing) {
        my @shown = @missing > 20 ? (@missing[0 .. 19], '...') : @missing;
        $problem->(sprintf '%d %s%s missing: %s', scalar @missing, $what, @missing == 1 ? '' : 's', join(' ', @shown));
    }
    return ($whole, scalar @missing);
}

my ($received, $others, $datagrams, $missing, $gaps) = (0, 0, 0, 0, 0);
my @expected;
my @each_line; # the faults line by line, after those of the whole case
my $rate = '';
if (defined $count{start} && defined $count{end} && $count{end} > $count{start}) {
    $rate = sprintf ' in %.2f s', $count{end} - $count{start};
}

print "== case $command\n";
if ($command eq 'plain') {
    @expected = lines_of('plain');
    my @got;
    my $rest = $data;
    $problem->('the output ends inside a line: "' . shown($1) . '"') if $rest =~ s/([^\n]+)\z//;
    my $stamps = 0;
    $rest =~ s/\n\z//;
    for my $line (length $rest ? split(/\n/, $rest, -1) : ()) {
        $datagrams += int((length($line) + 1 + CHUNK - 1) / CHUNK);
        if ($line =~ /\A\[ *(\d+)\.(\d{6})\] (.*)\z/s) {
            $stamps++;
            my $text = $3;
            if ($text =~ /\AIOP plain /) { push @got, $text } else { $others++ }
        } else {
            $problem->('a line without the timestamp prefix: "' . shown($line) . '"');
        }
    }
    $received = @got;
    my $whole;
    ($whole, $missing) = matched('line', \@got, \@expected, $problem);
    printf "  lines: written %d, received %d, whole and in order %d, missing %d; other kernel lines %d\n",
        $count{written} // -1, $received, $whole, $missing, $others;
    my ($long) = grep { length($_) + 16 > CHUNK } @expected;
    printf "  every line begins with the timestamp prefix \"[%s] \" and ends in a bare \\n\n",
        ($rest =~ /\A\[( *\d+\.\d{6})\]/ ? $1 : '?');
    printf "  the line of %d bytes with its prefix (%d bytes of text) is %d datagrams (%d + %d)\n",
        length($long) + 16, length $long, 2, CHUNK, length($long) + 16 - CHUNK if $long;
} else {
    my ($records, $n) = extended_records($data, $problem);
    $datagrams = $n;
    $gaps = seq_gaps($records, $problem);
    my @test = grep { $_->[4] =~ /\AIOP $command / } @$records;
    $others = @$records - @test;
    $received = @test;
    if ($command eq 'extended') {
        @expected = map { escaped($_) } lines_of('extended');
        my $whole;
        ($whole, $missing) = matched('record', [map { $_->[4] } @test], \@expected, $problem);
        printf "  records: written %d, received %d, whole and in order %d, missing %d; other kernel records %d\n",
            $count{written} // -1, $received, $whole, $missing, $others;
        printf "  sequence numbers %s to %s: %s\n", @$records ? ($records->[0][1], $records->[-1][1]) : ('-', '-'),
            $gaps ? "$gaps missing" : 'contiguous';
        if (my ($first) = grep { $_->[4] =~ /\AIOP / } @$records) {
            printf "  header of the first: \"%s,%s,%s,%s;\" (level,seq,timestamp,flags)\n", @{$first}[0 .. 3];
        }
        for my $record (grep { $_->[5] } @$records) {
            printf "  seq %s in %d fragments, ncfrag offsets %s of %d bytes, reassembled: %s\n", $record->[1], $record->[5],
                join(',', @{ $record->[6] }), $record->[7],
                (grep { $_ eq $record->[4] } @expected) ? 'as written' : 'NOT as written';
        }
    } else {
        my $want = $count{burst} // 0;
        my $lines = numbered('IOP burst', $want, [map { $_->[4] } @test]);
        $missing = $lines->{missing};
        @each_line = @{ $lines->{faults} };
        printf "  lines: written %d%s, received %d, missing by their numbers %d; other kernel records %d\n",
            $count{written} // -1, $rate, $received, $missing, $others;
        printf "  sequence numbers %s to %s: %s\n", @$records ? ($records->[0][1], $records->[-1][1]) : ('-', '-'),
            $gaps ? "$gaps missing" : 'contiguous';
        $problem->("the guest wrote $count{written} lines, not $want") if ($count{written} // -1) != $want;
        $problem->("the sequence numbers miss $gaps records, the line numbers $missing") if $gaps != $missing;
        $problem->("$missing lines missing, the socket dropped $count{drops}") if $missing != ($count{drops} // 0);
    }
}
printf "  datagrams: guest NIC sent %s, tap received %s, receiver took %s, socket dropped %s; the output makes %d\n",
    map({ $count{$_} // '?' } qw(tx_packets tap_rx taken drops)), $datagrams;
$problem->("the guest's /dev/kmsg refused $count{failed} writes") if $count{failed};
$problem->("the socket dropped $count{drops} datagrams") if $count{drops};
if (($count{taken} // -1) != $datagrams) {
    $problem->("the receiver took $count{taken} datagrams, its output makes $datagrams");
}
if (($count{tap_rx} // -1) != ($count{taken} // 0) + ($count{drops} // 0)) {
    $problem->("the tap received $count{tap_rx} frames, the socket saw $count{taken} taken + $count{drops} dropped");
}
if (($count{tx_packets} // -1) != ($count{tap_rx} // -2)) {
    $problem->("the guest's NIC sent $count{tx_packets} frames, the tap received $count{tap_rx}");
}
if ($command eq 'burst' && $missing) {
    $problem->("lost $missing of $count{written}");
}
$problem->($_) for @each_line;
if (@problems) {
    print "  MISMATCH: $_\n" for @problems[0 .. ($#problems < 9 ? $#problems : 9)];
    printf "  ... and %d more\n", @problems - 10 if @problems > 10;
    print "  case $command: FAILED\n";
    exit 1;
}
print "  case $command: passed\n";
exit 0;
