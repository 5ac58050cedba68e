#!/usr/bin/perl
# Stand-in for an outside program: records the name it was started under and
# every argument it received, so tests can compare the exact argument vector.
# ZEB_STANDIN_LOG: directory receiving one file per call, "<name>.<pid>",
#   holding the name and the arguments, each ended by a NUL byte.
# ZEB_STANDIN_STDOUT: text printed on standard output.
# ZEB_STANDIN_EXIT: exit status (default 0).
# ZEB_STANDIN_SLEEP: seconds to wait before exiting.
use strict;
use warnings;
use File::Basename;

my $name = basename($0);
my $dir = $ENV{ZEB_STANDIN_LOG};
if (defined $dir && length $dir) {
    my $final = "$dir/$name.$$";
    my $tmp = "$dir/.$name.$$.tmp";
    if (open(my $fh, '>', $tmp)) {
        binmode $fh;
        print $fh join('', map { "$_\0" } ($name, @ARGV));
        close $fh;
        rename $tmp, $final;
    }
}
print $ENV{ZEB_STANDIN_STDOUT} if defined $ENV{ZEB_STANDIN_STDOUT};
sleep $ENV{ZEB_STANDIN_SLEEP} if $ENV{ZEB_STANDIN_SLEEP};
exit($ENV{ZEB_STANDIN_EXIT} // 0);
