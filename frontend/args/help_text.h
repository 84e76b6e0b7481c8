// The text of --help.
#pragma once

namespace merva {

// Holds the complete option reference as one raw string, so its line breaks, indentation and
// quotes reach the reader just as typed here, from "Usage:" to the final newline. The literal ends
// at the first closing parenthesis followed directly by a double quote, so that pair can't occur
// inside the text. The percent signs in entries such as -mN% are plain text: print it with fputs
// or through "%s", never as a printf format. Being inline, the constant can be included from
// several sources without duplicate definitions. Key examples must match ParseKey, where END is
// excluded: -k1-9 gives 9 - 1 = 8 columns, 1 to 8.
inline constexpr const char* kHelp = R"(Usage: mervapm [OPTION]... [INPUT [OUTPUT]] [-kKEY]...
Sort the lines of a text file by up to eight key fields, in memory or through
one work file. Without -c, or without INPUT, a dialog opens.

With INPUT and no OUTPUT the result goes to INPUT with its extension replaced
by .SRT (data.txt gives data.SRT). INPUT - reads standard input; OUTPUT -
writes standard output; - alone as INPUT writes standard output. At most two
file names are taken (with --output=FILE, every name is an input). OUTPUT
is replaced only when the sort has succeeded: a failed or cancelled sort
leaves an existing OUTPUT exactly as it was.
/dev/stdout, /dev/fd/N, FIFOs and devices as OUTPUT are written in place.

Output lines end in CR LF, whatever the input used, unless --lf is given.

Options (the letter after - may be upper or lower case):
  -c            sort unattended: no dialog, errors end the program
  -kKEY         a sort key (see below); give -k once per key, first one first
  -rN           maximum record length in characters, line end included,
                written attached (-r80); default: the first line's length
                + 2, see --longest; a longer line fails with status 1
  -tDIR         put the work file in directory DIR (default: OUTPUT's)
  -mSIZE        memory budget in bytes, or with K, M or G (default: automatic)
  -h            short usage text on standard error
  --longest     take the record length from the longest line (one extra
                pass over INPUT) instead of the first
  --lf          end output lines in LF instead of CR LF
  --quiet       no progress line on the terminal
  --help        this help on standard output
  --version     the version
  --            what follows are file names, even when they begin with -

For what sort users reach for:
  --check       only tell whether INPUT is in order under the keys (status 0)
                or not (status 4, naming the first record out of order);
                writes nothing, makes no work file; -c is implied
  --unique      of records equal under the keys (the whole record without
                -k) keep only the first in input order; with --check, equal
                neighbours are out of order too
  --output=FILE the output is FILE and every file name is an input: they are
                sorted together as one (- is standard input or output)
  --merge       the inputs are each in order already: merge them (equal
                records keep the order of the inputs as named); an input out
                of order ends with status 4 naming it, and nothing is written;
                -c is implied, as it is for more than one input
  --show-keys   show the first lines (at most 10) with each key's columns
                marked under them, the record length and the first line too
                long for it, then exit 0 without sorting
  --threads=N   at most N threads (default: every CPU the program may use)
  --compress[=CODEC]
                the runs in the work file compressed with lz4 (the default) or
                zstd: the work disk needs less, the output is the same; it
                costs time when the page cache holds the runs
  -mSIZET, -mN% a budget in T (2^40 bytes), or N% of the memory available

Keys, columns counted from 1:
  START:LENGTH[:OPTIONS]   LENGTH characters from column START (-k40:20)
  START-END[:OPTIONS]      columns START up to, not including, END (-k20-39)
Field options, later ones override earlier ones:
  a or +   ascending (default)      d or -   descending
  c        case sensitive (default) i        case insensitive
  n        a whole number           f        a floating-point number
At most eight keys are used; without -k the whole record is the key. Lines
equal under all keys keep their input order.

The program ignores the locale (bytes compare as unsigned values). The work
file goes to -tDIR, else beside OUTPUT; only for an output with no directory of
its own (standard output, a descriptor, a FIFO or a device) to $TMPDIR, else
/tmp. MERVA_TRACE=1 prints the time of each phase on standard error (2: and
what the runs took in the work file).

Exit status:
  0   sorted             1   a line longer than -r, or the usage text
  2   a bad argument     3   no display for the dialog (use -c)
  4   not in sort order (--check, or an input of --merge)
  10, 12, 19   the input, the output or the work file could not be read or
               written (11: the work file could not be reopened)
  13, 14, 15   not enough disk space for the output, the work file or both
  17, 20       the output could not be created (18: the work file)
  37           the input could not be opened
  8, 16, 30-36, 38-40   out of memory        41   no thread for the sort
A failure prints its message, and a line saying why, on standard error.

Examples:
  mervapm data.txt -c --longest
        sort data.txt into data.SRT by whole lines
  mervapm data.txt sorted.txt -c --longest --lf -k5:3:n -k1:4:d
        by the number in columns 5 to 7, then columns 1 to 4 descending,
        lines ending in LF
  mervapm data.txt sorted.txt -c --longest -m64M -t/tmp -k1-9:i
        columns 1 to 8 ignoring case, within 64 MiB, work file in /tmp
  mervapm data.txt -k5:3:n --check
        status 0 when data.txt is in order by the number in columns 5 to 7
  mervapm data.txt uniq.txt -c --unique --lf
        sorted, each distinct line once
  mervapm data.txt in.txt big.log --output=all.txt -c -k1:8
        the three sorted together into all.txt by their first 8 columns
  mervapm day1.srt day2.srt --merge --output=week.srt -k1:19
        two sorted files merged into one
  mervapm data.txt --show-keys -k5:3:n -k1:4:d
        the columns the two keys take on the first lines
  mervapm data.txt -c --threads=2 -m50%
        with two threads at most and half the memory available
  mervapm big.log big.sorted -c -m256M --compress
        a log larger than the budget, its runs compressed in the work file
)";

}  // namespace merva
