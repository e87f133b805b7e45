#!/usr/bin/perl
# Every relative link in the Markdown files named: the file it names exists,
# and its #anchor is a heading there, as GitHub makes anchors of headings.
# Prints each dead link as FILE:LINE: TARGET and exits 1 if there is one.
use strict;
use warnings;
use File::Basename qw(dirname);

# A path with "." and "dir/.." taken out.
sub tidy {
	my @parts;
	for (split m{/+}, shift) {
		next if $_ eq '.' || $_ eq '';
		if ($_ eq '..' && @parts && $parts[-1] ne '..') { pop @parts; } else { push @parts, $_; }
	}
	return join('/', @parts);
}

# FILE's lines outside code blocks, as [number, text].
sub prose {
	my ($file) = @_;
	open(my $in, '<:encoding(UTF-8)', $file) or die "$file: $!\n";
	my ($fence, @lines) = (0);
	while (my $line = <$in>) {
		if ($line =~ /^\s*(```|~~~)/) { $fence = !$fence; next; }
		push @lines, [ $., $line ] unless $fence;
	}
	close $in;
	return @lines;
}

# The anchors of FILE's headings: lower case, punctuation but - and _ taken
# out, spaces made -, a -1, -2 ... after a repeated one.
my %anchors;
sub anchors {
	my ($file) = @_;
	return $anchors{$file} //= do {
		my (%seen, %of);
		for (prose($file)) {
			next unless $_->[1] =~ /^#{1,6}\s+(.*?)\s*#*\s*$/;
			my $slug = lc $1;
			$slug =~ s/\[([^\]]*)\]\([^)]*\)/$1/g; # a link in a heading: its text
			$slug =~ s/[^\w\- ]//g;
			$slug =~ s/ /-/g;
			my $n = $seen{$slug}++;
			$of{ $n ? "$slug-$n" : $slug } = 1;
		}
		\%of;
	};
}

my $dead = 0;
for my $file (map { tidy($_) } @ARGV) {
	for (prose($file)) {
		my ($at, $text) = @$_;
		$text =~ s/`[^`]*`//g; # code spans hold no links
		while ($text =~ /\]\(([^)\s]+)\)/g) {
			my $target = $1;
			next if $target =~ /^[a-z][a-z0-9+.-]*:/i; # http:, mailto: and the like
			my ($path, $anchor) = split /#/, $target, 2;
			my $named = $path eq '' ? $file : tidy(dirname($file) . "/$path");
			my $fault;
			if (!-e $named) {
				$fault = 'no such file';
			} elsif (defined $anchor && $named =~ /\.md$/ && !anchors($named)->{$anchor}) {
				$fault = 'no such heading';
			}
			next unless $fault;
			print "$file:$at: $target: $fault\n";
			$dead++;
		}
	}
}
exit($dead ? 1 : 0);
