#pragma once

// The strict reader of the remote services' JSON records: keys a record does not name are
// skipped; a missing key, a key given twice in one object, or a value of the wrong type fails
// with a message naming the record ("struct LoaderVersion"), the field and the position.
//
// A record type R opts in by declaring `static void describe(records::Fields<R>& fields)`
// (see net/meta.hpp); `decode<std::vector<R>>` reads an array of them.

#include <span>
#include <string_view>

namespace net::records {

template <typename T>
struct Fields;

// Decodes `body` (JSON text) into T; failures are InstallerErrors naming `url`.
template <typename T>
T decode(std::span<const unsigned char> body, std::string_view url);

}  // namespace net::records
