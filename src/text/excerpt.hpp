#pragma once

// Text from outside the program (a server's reply, a name from remote data) as an error message
// may quote it. Messages are shown on one line of a terminal, so the quote is kept short and
// holds nothing that a terminal would act on.

#include <cstddef>
#include <string>
#include <string_view>

namespace excerpt {

// Enough to recognise an error page or a malformed name by.
inline constexpr std::size_t MAX_BYTES = 1024;

// `text` with every control character escaped (C0, DEL and C1 as "\n", "\x1B", "\u009B"; a
// byte that is not UTF-8 as "\xFF"), cut after MAX_BYTES bytes of it with a mark that says how
// much was left out.
std::string of(std::string_view text);

// `text` whole, with every control character escaped as of() escapes it: for a line the
// command line prints, which must stay one line that cannot steer the terminal.
std::string escaped(std::string_view text);

}  // namespace excerpt
