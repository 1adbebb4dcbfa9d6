// SPDX-License-Identifier: MIT OR GPL-2.0
// glentctl --complete, which the bash completion asks what may come next.
#pragma once

#include "script.h"

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace glentctl {

// --complete WHAT [WORDS...]: the words of WHAT (commands, options, boards,
// faults:BOARD), or those that may follow WORDS (next), one a line; "@files"
// where a file name comes, "@none" where nothing can be offered.  app is
// glentctl's command line, lookup what each of its options takes.
std::string completions(const CLI::App &app, const OptionLookup &lookup, const std::string &what,
			const std::vector<std::string> &words);

} // namespace glentctl
