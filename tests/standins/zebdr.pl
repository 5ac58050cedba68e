#!/usr/bin/perl
# Stand-in for the disaster-recovery script: records its arguments like
# record_argv.pl and exits with the status set for its option.
# ZEB_STANDIN_LOG: directory receiving one file per call, "zebdr.pl.<pid>",
#   holding the name and the arguments, each ended by a NUL byte.
# ZEB_STANDIN_DR_TAKEOVER, ZEB_STANDIN_DR_AUTHORITY, ZEB_STANDIN_DR_SWITCH:
#   exit status for the option "-takeover", "-authority", "-switch";
# ZEB_STANDIN_DR_PLAIN: exit status when no option is given. Default 1.
use strict;
use warnings;
use File::Basename;

my $name = basename($0);
my $dir = $ENV{ZEB_STANDIN_LOG};
if (defined $dir && length $dir) {
    my $tmp = "$dir/.$name.$$.tmp";
    if (open(my $fh, '>', $tmp)) {
        binmode $fh;
        print $fh join('', map { "$_\0" } ($name, @ARGV));
        close $fh;
        rename $tmp, "$dir/$name.$$";
    }
}
my %var = ('-takeover' => 'ZEB_STANDIN_DR_TAKEOVER', '-authority' => 'ZEB_STANDIN_DR_AUTHORITY',
           '-switch' => 'ZEB_STANDIN_DR_SWITCH');
my $key = defined $ARGV[1] ? $var{$ARGV[1]} : 'ZEB_STANDIN_DR_PLAIN';
exit(defined $key && defined $ENV{$key} ? $ENV{$key} : 1);
