#!/usr/bin/perl
# Writes a C++ file of static assertions stating what platform/ declares, to
# be compiled against another declaration of the same interface: every
# routine's type, every typedef, every enumerator's value, every constant
# macro's value, and every record's size and members (type and offset).
# Each check is written with platform/'s own names, so the other declaration
# resolves them: a check fails when the two disagree.
#   declaration_checks.pl AST_DUMP LAYOUT_DUMP MACRO_VALUES KNOWN_DIFFERENCES
# AST_DUMP is clang's -ast-dump of a file including the platform headers,
# LAYOUT_DUMP its -fdump-record-layouts, MACRO_VALUES lines "NAME = expansion"
# and KNOWN_DIFFERENCES the deliberate differences, one a line with its
# reason after a '#':
#   name NAME        a routine, typedef or enumerator that is not compared
#   layout RECORD    a record whose member offsets are the host's own
#   size RECORD      a record whose size is the host's own
#   member R.M       a member whose type is not compared
use strict;
use warnings;

my ($ast_file, $layout_file, $macro_file, $known_file) = @ARGV;

sub read_lines {
    my ($file) = @_;
    open(my $fh, '<', $file) or die "$file: $!\n";
    my @lines = <$fh>;
    close($fh);
    chomp(@lines);
    return @lines;
}

my %known;
for (read_lines($known_file)) {
    s/#.*//;
    next unless /\S/;
    /^\s*(name|layout|size|member)\s+([\w.]+)\s*$/ or die "$known_file: cannot read '$_'\n";
    $known{"$1 $2"} = 1;
}

my @out;
my %seen;
sub check {
    my ($kind, $name, $expression) = @_;
    return if $seen{"$kind $name"}++ || $known{"name $name"};
    push @out, "static_assert($expression, \"$kind $name differs from the platform's declaration\");";
}


my $builtin = qr/^(?:(?:const|volatile|signed|unsigned|char|short|int|long|wchar_t|char16_t|bool|void|float|double|__int64)\s*|\*\s*)+$/;

# ---- Declarations from the AST dump.
# An enumerator's value is the ConstantExpr value printed under it, or one
# more than the previous enumerator's when it has no initialiser.
my ($enum_value, $enumerator) = (-1, undef);
sub finish_enumerator {
    check('enumerator', $enumerator, "(long long)$enumerator == $enum_value") if defined $enumerator;
    $enumerator = undef;
}
my $decl = qr/0x[0-9a-f]+ (?:prev 0x[0-9a-f]+ )?<.*?> \S+ (?:(?:used|referenced) )*(\w+) '([^']*)'(?::'([^']*)')?/;
for my $line (read_lines($ast_file)) {
    finish_enumerator() if $line =~ /^(?:\|-|`-)/ || $line =~ /^[| ] [|`]-EnumConstantDecl/;
    next if $line =~ /<invalid sloc>|\bimplicit\b/;
    if ($line =~ /^(?:\|-|`-|\| `-)FunctionDecl $decl/) {
        # Through a typedef, which can carry attributes such as noreturn.
        my ($name, $type) = ($1, $2);
        next if $seen{"routine $name"} || $known{"name $name"};
        if (my ($result, $rest) = $type =~ /^(.*?) (\(.*)$/) {
            push @out, "typedef $result marovel_routine_$name$rest;";
            $type = "marovel_routine_$name";
        }
        check('routine', $name, "__is_same(decltype($name), $type)");
    } elsif ($line =~ /^(?:\|-|`-)TypedefDecl $decl/) {
        my ($name, $written, $canonical) = ($1, $2, $3 // $2);
        next if $written =~ /\((?:unnamed|anonymous)/;
        if ($canonical eq 'void') {
            check('typedef', $name, "__is_same($name, void)");
        } elsif ($canonical =~ $builtin && $canonical !~ /\*/) {
            # Scalars: the host is LP64 and spells a 32-bit LONG as int where
            # the kernel's headers say long; what must agree is the size and
            # the signedness.
            check('typedef', $name,
                  "sizeof($name) == sizeof($canonical) && (($name)-1 < ($name)0) == (($canonical)-1 < ($canonical)0)");
        } elsif ($canonical =~ $builtin) {
            check('typedef', $name, "sizeof($name) == sizeof($canonical)");
        } else {
            check('typedef', $name, "__is_same($name, $written)");
        }
    } elsif ($line =~ /^(?:\|-|`-)EnumDecl /) {
        $enum_value = -1;
    } elsif ($line =~ /^[| ] [|`]-EnumConstantDecl $decl/) {
        ($enumerator, $enum_value) = ($1, $enum_value + 1);
    } elsif (defined $enumerator && $line =~ /value: Int (-?\d+)/) {
        $enum_value = $1;
    }
}
finish_enumerator();

# ---- Records from the layout dump: top-level named records only.
my @layout = read_lines($layout_file);
for (my $i = 0; $i < @layout; $i++) {
    next unless $layout[$i] =~ /^\s+0 \| (?:struct|union) (\w+)$/;
    my $record = $1;
    next if $seen{"record $record"}++;
    my @path;
    for ($i++; $i < @layout && $layout[$i] =~ /^\s*(\d*) \|( +)(.*)$/; $i++) {
        my ($offset, $indent, $member) = ($1, length($2), $3);
        if ($member =~ /^\[sizeof=(\d+)/) {
            push @out, "static_assert(sizeof($record) == $1, \"record $record differs in size from the platform's declaration\");"
                unless $known{"size $record"};
            last;
        }
        next if $offset eq '';
        my $depth = ($indent - 3) / 2;
        next if $depth < 0;
        $#path = $depth - 1;
        if ($member =~ /::\((?:anonymous|unnamed) at [^)]*\)\s*$/) {
            # An anonymous member: its fields are named directly.
            push @path, '';
            next;
        }
        my ($type, $field) = $member =~ /^(.*?)\s*(\w+)$/ or next;
        push @path, $field;
        my $name = join('.', grep { $_ ne '' } @path);
        unless ($type =~ /\((?:anonymous|unnamed) at/) {
            push @out, "static_assert(__is_same(decltype((($record*)0)->$name), $type), \"member $record.$name differs in type from the platform's declaration\");"
                unless $known{"member $record.$name"};
        }
        push @out, "static_assert(__builtin_offsetof($record, $name) == $offset, \"member $record.$name differs in offset from the platform's declaration\");"
            unless $known{"layout $record"};
    }
}

# ---- Constant macros: the platform's expansion must equal the other's value.
for (read_lines($macro_file)) {
    my ($name, $value) = /^(\w+) = (.*)$/ or next;
    next if $value eq '' || $value eq $name;
    # Constants only: numbers, operators and casts to a named type.
    (my $bare = $value) =~ s/\(\s*\w+\s*\)(?=\s*[-(\w])//g;
    next unless $bare =~ /^[\s()|&<>+\-~^*]*(?:0x[0-9A-Fa-f]+|\d+)[uUlL]*(?:[\s()|&<>+\-~^*]*(?:0x[0-9A-Fa-f]+|\d+)[uUlL]*)*[\s()|&<>+\-~^*]*$/;
    push @out, "#if defined($name)",
        "static_assert((long long)($value) == (long long)($name), \"constant $name differs from the platform's declaration\");",
        "#endif";
}

print "// Generated by declaration_checks.pl: do not edit.\n";
print "$_\n" for @out;
