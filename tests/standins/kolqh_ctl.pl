#!/usr/bin/perl
# Stand-in for the discovery control script: records its arguments as
# record_argv.pl does and, on --refresh, has the local cluster report its
# groups again, as the real discovery does: every group of the tier state
# file goes to the local daemon in one "-update" with its state.
# ZEB_STANDIN_LOG: as record_argv.pl.
# ZEB_STANDIN_TIER: the tier state file, one "<cluster>:<group> <state>" per
#   line (default: tier.states in ZEB_STANDIN_LOG); absent or empty, nothing
#   is reported.
# ZEB_STANDIN_ZEBSVC: the zebsvc program; the report goes through its -send
#   (the host's own credential). Unset: curl posts it to the daemon's plain
#   port (ZEB_STANDIN_PLAIN_PORT, default 5634) as root.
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
exit 0 unless grep { $_ eq '--refresh' } @ARGV;

my $tier = $ENV{ZEB_STANDIN_TIER} // (defined $dir ? "$dir/tier.states" : undef);
exit 0 unless defined $tier && open(my $in, '<', $tier);
my @objects;
while (my $line = <$in>) {
    next unless $line =~ /^\s*([^\s"\\]+:[^\s"\\]+)\s+(\d+)\s*$/;
    push @objects, '{"ObjectName" : "' . $1 . '", "Attributes" : [{"AttributeName" : "State", "Value" : ' . $2 . '}]}';
}
close $in;
exit 0 unless @objects;
my $body = '{"OperationType" : "-update", "ObjectType" : "ServiceGroup", "CLIOperation" : 1, "Objects" : ['
    . join(', ', @objects) . ']}';

open(STDOUT, '>', '/dev/null');
open(STDERR, '>', '/dev/null');
if (defined $ENV{ZEB_STANDIN_ZEBSVC} && length $ENV{ZEB_STANDIN_ZEBSVC}) {
    exec $ENV{ZEB_STANDIN_ZEBSVC}, '-send', $body;
}
my $port = $ENV{ZEB_STANDIN_PLAIN_PORT} // 5634;
exec '/usr/bin/curl', '-s', '--max-time', '10', '-0', '-u', 'root:rootpw', '-H', 'Content-Type: application/json',
    '--data-binary', $body, "http://127.0.0.1:$port/ZEB";
