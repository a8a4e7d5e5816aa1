// The bytes a terminal sends for one key: where a key ends.
#pragma once

#include <cstddef>

namespace contatore {

// A terminal sends one key as a few bytes: a character or its UTF-8 sequence, an escape
// sequence, Escape before either for Alt, or a form of its own. Whether bytes, read one at a
// time, make a whole key; not yet, too, where a longer key may go on from them, and the reader
// then ends the key when no byte follows in time. Past this many bytes they always do.
inline constexpr std::size_t kMaxKeyBytes = 32;
bool key_bytes_complete(const unsigned char* bytes, std::size_t size);

}  // namespace contatore
