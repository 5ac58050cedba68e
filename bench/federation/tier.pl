#!/usr/bin/perl
# The cluster product for the federation bench (installed as execTierCmd.pl):
# a group asked online or offline is written to the timeline, its new state
# is kept where the discovery stand-in finds it, and it is reported to the
# local daemon after FED_TIER_DELAY seconds, as a tier's own report would be.
use strict;
use warnings;
use Time::HiRes qw(time sleep);

my %o;
while (@ARGV) {
    my $k = shift @ARGV;
    $o{$k} = ($k eq '--sync' || $k eq '--dbg') ? 1 : shift @ARGV;
}
exit 0 unless ($o{'--object-type'} // '') eq 'group';
my ($action, $group) = ($o{'--action'} // '', $o{'--object-name'} // '');
my $state = $action eq 'online' ? 4 : $action eq 'offline' ? 1 : 0;
exit 0 unless $state;
my $fq = index($group, ':') >= 0 ? $group : "$ENV{FED_CLUSTER}:$group";
if (open(my $t, '>>', $ENV{FED_TIMELINE})) {
    printf $t "%.3f %s %s %s\n", time, $ENV{FED_CLUSTER}, $action, $fq;
    close $t;
}
if (open(my $s, '>', "$ENV{FED_STATE}/$fq.tmp")) {
    print $s "$state\n";
    close $s;
    rename "$ENV{FED_STATE}/$fq.tmp", "$ENV{FED_STATE}/$fq";
}
exit 0 if fork();
open(STDIN, '<', '/dev/null');
open(STDOUT, '>', '/dev/null');
open(STDERR, '>', '/dev/null');
sleep($ENV{FED_TIER_DELAY} // 0.2);
exec $ENV{FED_ZEBSVC}, '-send',
    '{"OperationType" : "-update", "ObjectType" : "ServiceGroup", "CLIOperation" : 1, "Objects" : '
    . '[{"ObjectName" : "' . $fq . '", "Attributes" : [{"AttributeName" : "State", "Value" : ' . $state . '}]}]}';
