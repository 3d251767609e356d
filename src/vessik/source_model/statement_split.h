// The top-level statements of a source text, found by a scan of its lines (part of the
// source_file module, C++ only): strings, brackets, continuation lines, comments, decorators,
// indentation and the clauses that continue a compound statement (else, elif, except, finally)
// are followed as the interpreter's tokenizer follows them. A reload compares these statements
// with those of the live text, so that it parses and models only the ones whose text changed.
//
// The scan proves nothing by itself: a text that it cannot split with certainty (two statements
// on one line, a form feed, indentation with no statement above it, a string or bracket left
// open) gives no split, and its callers check the split of a parsed text against the parser's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vessik/source_model/symbols.h"

namespace vessik::source_model::statement_split {

// One top-level statement: its 1-based first and last lines with a token on them (decorators
// included; comment and blank lines after it excluded).
struct Segment {
  long first_line = 0;
  long last_line = 0;
};

// The statements of `lines` (each line with its "\n"), in source order; none when the scan
// cannot tell them apart with certainty.
std::optional<std::vector<Segment>> split(const Lines& lines);

// The text of a segment: its lines, joined.
std::string text_of(const Lines& lines, const Segment& segment);

}  // namespace vessik::source_model::statement_split
