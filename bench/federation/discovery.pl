#!/usr/bin/perl
# Discovery for the federation bench (installed as kolqh_ctl.pl): on
# "--refresh" the local cluster reports every one of its groups again, in
# the state its tier left it (FED_STATE holds one file per group), as one
# update to the local daemon.
use strict;
use warnings;

exit 0 unless grep { $_ eq '--refresh' } @ARGV;
my $dir = $ENV{FED_STATE} // exit 0;
opendir(my $d, $dir) or exit 0;
my @objects;
for my $fq (sort grep { !/^\./ && !/\.tmp$/ } readdir $d) {
    open(my $f, '<', "$dir/$fq") or next;
    my $state = <$f> // '';
    close $f;
    chomp $state;
    next unless $state =~ /^\d+$/;
    push @objects, '{"ObjectName" : "' . $fq . '", "Attributes" : [{"AttributeName" : "State", "Value" : '
        . $state . '}]}';
}
closedir $d;
exit 0 unless @objects;
exit 0 if fork();
open(STDIN, '<', '/dev/null');
open(STDOUT, '>', '/dev/null');
open(STDERR, '>', '/dev/null');
exec $ENV{FED_ZEBSVC}, '-send', '{"OperationType" : "-update", "ObjectType" : "ServiceGroup", "CLIOperation" : 1, '
    . '"Objects" : [' . join(', ', @objects) . ']}';
