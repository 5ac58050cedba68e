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
#   (the host's own credential). Unset: the report goes to the daemon's secure
#   port (ZEB_STANDIN_SECURE_PORT, default 2410) as the stand-in of the
#   authentication library carries it, under the host's own identity
#   (ZEB_STANDIN_HOST_USER, ZEB_STANDIN_HOST_DOMAIN), as zebsvc would present it.
# The tier state file is read and the report handed to the daemon under an
# exclusive lock of "<tier state file>.lock": whoever changes the file under
# that lock and then reports the change to the local daemon is never followed
# there by a report of the state before it (the daemon's forwards to its
# peers are not ordered). Once the daemon has the report, its body is recorded as
# "kolqh_report.<pid>" in ZEB_STANDIN_LOG.
# ZEB_STANDIN_DISCOVERY_PAUSE: seconds between reading the file and sending
#   the report (a slow discovery).
use strict;
use warnings;
use Fcntl qw(:flock);
use File::Basename;
use IO::Socket::INET;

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
exit 0 unless defined $tier && -e $tier;
# Held until the process ends, so also through the report.
open(my $lock, '>>', "$tier.lock") or exit 1;
flock($lock, LOCK_EX) or exit 1;
exit 0 unless open(my $in, '<', $tier);
my @objects;
while (my $line = <$in>) {
    next unless $line =~ /^\s*([^\s"\\]+:[^\s"\\]+)\s+(\d+)\s*$/;
    push @objects, '{"ObjectName" : "' . $1 . '", "Attributes" : [{"AttributeName" : "State", "Value" : ' . $2 . '}]}';
}
close $in;
exit 0 unless @objects;
my $body = '{"OperationType" : "-update", "ObjectType" : "ServiceGroup", "CLIOperation" : 1, "Objects" : ['
    . join(', ', @objects) . ']}';
sleep $ENV{ZEB_STANDIN_DISCOVERY_PAUSE} if $ENV{ZEB_STANDIN_DISCOVERY_PAUSE};

sub record_report {
    return unless defined $dir && length $dir;
    my $tmp = "$dir/.kolqh_report.$$.tmp";
    if (open(my $fh, '>', $tmp)) {
        print $fh $body;
        close $fh;
        rename $tmp, "$dir/kolqh_report.$$";
    }
}

open(STDOUT, '>', '/dev/null');
open(STDERR, '>', '/dev/null');
if (defined $ENV{ZEB_STANDIN_ZEBSVC} && length $ENV{ZEB_STANDIN_ZEBSVC}) {
    my $status = system $ENV{ZEB_STANDIN_ZEBSVC}, '-send', $body;
    record_report() if $status == 0;
    exit($status == 0 ? 0 : 1);
}
my $user = $ENV{ZEB_STANDIN_HOST_USER} // 'local-host';
my $domain = $ENV{ZEB_STANDIN_HOST_DOMAIN};
$domain = 'zeb_domain' unless defined $domain && length $domain;
my $port = $ENV{ZEB_STANDIN_SECURE_PORT} // 2410;
my $sock = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Proto => 'tcp', Timeout => 10)
    or exit 1;
$sock->autoflush(1);
print $sock "ZEBID tul $domain $user\n", "POST /ZEB HTTP/1.1\r\nHost: x\r\nContent-Length: ", length($body),
    "\r\n\r\n", $body;
# The reply is not needed, but the daemon writes it before it closes.
local $SIG{ALRM} = sub { exit 0 };
alarm 10;
1 while <$sock>;
record_report();
exit 0;
