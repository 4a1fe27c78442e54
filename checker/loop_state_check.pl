#!/usr/bin/perl
# Reads the synchronisation cycle's unit as the compiler parsed it (clang's
# JSON syntax tree on standard input) and fails unless nothing but the loop's
# state crosses a loop that waits, and that state holds only what the
# checker's key mirrors:
#
# - a loop waits if it calls poll, or a function of the unit that does;
# - every variable such a loop names that is declared outside its body (the
#   enclosing function's parameters and locals, its own header, a lambda's
#   capture, a static) must be the LoopState itself; so must `this`;
# - no function of the unit keeps a static or thread-local variable, and no
#   variable at namespace scope is writable;
# - LoopState's members, and the members of the unit's own types among them,
#   are of exactly the types in @key_mirrors.
#
# Only declarations of the unit itself are read: the tree's top-level
# entries that were not included from another file.
use strict;
use warnings;
use JSON::PP;

# What the key of a state mirrors (checker/search_keys.cpp), by type: the
# stream list, the error slot, the wait list's entries (poll's arguments),
# the frames held, the highest timestamp. Names are free; types are not.
# Written as the compiler spells them, typedefs resolved.
my @key_mirrors = sort(
  'const std::vector<_ZylStream *>',
  'GError *',
  'std::vector<pollfd>',
  'std::map<_ZylStream *, _ZylFrame *>',
  'unsigned long',
);
my $state_type = 'LoopState';

my @faults;
sub fault { push @faults, $_[0] }

# The unit's own top-level declarations.
my @decls;
my ($chunk, $depth_line) = (undef, 0);
my $json = JSON::PP->new;
while (my $line = <STDIN>) {
  if (!defined $chunk) {
    $chunk = $line if $line =~ /^    \{$/;
    next;
  }
  $chunk .= $line;
  next unless $line =~ /^    \},?$/;
  $chunk =~ s/,\s*\z//;
  # A declaration's location comes first: one included from elsewhere says so.
  my ($head) = $chunk =~ /\A(.*?)"range"/s;
  push @decls, $json->decode($chunk) unless defined $head && $head =~ /"includedFrom"/;
  undef $chunk;
}
die "loop state check: no declarations read: is standard input clang's JSON tree?\n" unless @decls;

sub children { my ($node) = @_; return @{ $node->{inner} // [] } }

sub walk {
  my ($node, $visit) = @_;
  return unless ref $node eq 'HASH' && %$node;
  $visit->($node);
  walk($_, $visit) for children($node);
}

# Records and functions of the unit, by name.
my (%records, @functions);
walk({ inner => \@decls }, sub {
  my ($n) = @_;
  my $kind = $n->{kind} // '';
  if ($kind eq 'CXXRecordDecl' && $n->{completeDefinition} && defined $n->{name}) {
    $records{ $n->{name} } = $n;
  } elsif ($kind =~ /^(FunctionDecl|CXXMethodDecl|CXXConstructorDecl|CXXDestructorDecl)$/) {
    push @functions, $n if grep { ($_->{kind} // '') eq 'CompoundStmt' } children($n);
  }
});

# Which functions wait: those that call poll, then those that call them.
sub names_called {
  my ($node) = @_;
  my %called;
  walk($node, sub {
    my ($n) = @_;
    my $ref = $n->{referencedDecl} // $n->{referencedMemberDecl};
    $called{ $ref->{name} } = 1 if ref $ref eq 'HASH' && defined $ref->{name};
    $called{ $n->{name} } = 1 if ($n->{kind} // '') eq 'MemberExpr' && defined $n->{name};
  });
  return \%called;
}
my %waits = (poll => 1);
my %calls = map { ($_->{name} // '') => names_called($_) } @functions;
for (my $grew = 1; $grew;) {
  $grew = 0;
  for my $f (keys %calls) {
    next if $waits{$f} || !grep { $waits{$_} } keys %{ $calls{$f} };
    $waits{$f} = $grew = 1;
  }
}
sub waits_in { my $called = names_called($_[0]); return grep { $waits{$_} } keys %$called }

# Types as the tree writes them, without the anonymous namespace's prefix,
# and without the default arguments of the standard containers, which older
# clang writes out ("std::vector<pollfd, std::allocator<pollfd> >").
sub plain {
  my ($type) = @_;
  $type =~ s/\(anonymous namespace\):://g;
  while ($type =~ /, std::(allocator|less)</g) {
    my $start = $-[0];
    my ($depth, $at) = (1, pos($type));
    for (; $at < length($type) && $depth > 0; ++$at) {
      my $c = substr($type, $at, 1);
      $depth += $c eq '<' ? 1 : $c eq '>' ? -1 : 0;
    }
    substr($type, $start, $at - $start) = '';
    pos($type) = 0;
  }
  $type =~ s/ >/>/g;
  return $type;
}
sub is_state { return plain($_[0]) =~ /^(const )?(struct )?\Q$state_type\E( &| \*)?$/ }

# The body of a loop: what runs anew in each pass; the rest is its header.
sub loop_body {
  my ($loop) = @_;
  my @inner = children($loop);
  return $loop->{kind} eq 'DoStmt' ? $inner[0] : $inner[-1];
}

sub check_loop {
  my ($function, $loop) = @_;
  my $body = loop_body($loop);
  my %inside;
  walk($body, sub {
    my ($n) = @_;
    $inside{ $n->{id} } = 1 if ($n->{kind} // '') =~ /^(VarDecl|ParmVarDecl|BindingDecl|DecompositionDecl)$/;
  });
  my %reported;
  walk($loop, sub {
    my ($n) = @_;
    my $kind = $n->{kind} // '';
    if ($kind eq 'CXXThisExpr' && !is_state($n->{type}{qualType})) {
      fault("$function: a loop that waits reads `this` ($n->{type}{qualType}), not the $state_type")
        unless $reported{this}++;
      return;
    }
    return unless $kind eq 'DeclRefExpr';
    my $ref = $n->{referencedDecl};
    return unless ($ref->{kind} // '') =~ /^(VarDecl|ParmVarDecl|BindingDecl)$/;
    return if $inside{ $ref->{id} } || is_state($ref->{type}{qualType});
    fault("$function: a loop that waits keeps '$ref->{name}' ($ref->{type}{qualType}) from one pass to the next")
      unless $reported{ $ref->{id} }++;
  });
}

for my $f (@functions) {
  my $name = $f->{name} // '(unnamed)';
  walk($f, sub {
    my ($n) = @_;
    my $kind = $n->{kind} // '';
    if ($kind eq 'VarDecl' && (($n->{storageClass} // '') eq 'static' || $n->{tls})) {
      fault("$name: '$n->{name}' outlives the call (" . ($n->{tls} ? 'thread_local' : 'static') . ')');
    }
    check_loop($name, $n) if $kind =~ /^(ForStmt|WhileStmt|DoStmt|CXXForRangeStmt)$/ && waits_in($n);
  });
}

# Variables at namespace scope: constants only.
sub namespace_variables {
  my ($node) = @_;
  for my $n (children($node)) {
    my $kind = $n->{kind} // '';
    if ($kind =~ /^(NamespaceDecl|LinkageSpecDecl)$/) {
      namespace_variables($n);
    } elsif ($kind eq 'VarDecl' && !$n->{constexpr} && $n->{type}{qualType} !~ /^const /) {
      fault("'$n->{name}' ($n->{type}{qualType}) is writable at namespace scope");
    }
  }
}
namespace_variables({ inner => \@decls });

# LoopState's members, through the unit's own types, against the key.
sub member_types {
  my ($record, $seen) = @_;
  my @types;
  for my $field (grep { ($_->{kind} // '') eq 'FieldDecl' } children($record)) {
    my $type = plain($field->{type}{desugaredQualType} // $field->{type}{qualType});
    (my $bare = $type) =~ s/^(const |struct |class )+//;
    if ($records{$bare} && !$seen->{$bare}++) {
      push @types, member_types($records{$bare}, $seen);
    } else {
      push @types, $type;
    }
  }
  return @types;
}
if (!$records{$state_type}) {
  fault("the unit defines no $state_type");
} else {
  my @held = sort(member_types($records{$state_type}, {}));
  fault("$state_type holds {" . join('; ', @held) . "}, the key mirrors {" . join('; ', @key_mirrors) . '}')
    unless "@held" eq "@key_mirrors";
}
if (!grep { $_ } map { waits_in($_) } @functions) {
  fault('no function of the unit waits: is this the cycle?');
}

print STDERR "loop state check: $_\n" for @faults;
exit(@faults ? 1 : 0);
