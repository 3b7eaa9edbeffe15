#pragma once
// The stored form of a version manifest, as the launcher reads it back.
#include <optional>
#include <string>
#include <string_view>

namespace pack {

// Whether `key` can scramble manifests: exactly eight lowercase ASCII letters.
bool IsValidManifestKey(std::string_view key);

// The stored bytes of a plain manifest under `key` (a valid key). The
// launcher reads its text stream, where a stored CR LF arrives as one LF and
// a stored 0x1A ends the input; so a scrambled 0x0A is stored as CR LF, and
// where a byte would be stored as 0x1A a blank goes in before it, which moves
// it to the next key letter and which the reader removes from the field.
// Reading the result back therefore gives the plain text, or, where blanks
// went in, the same manifest entries. None, with the reason in *error, for a
// text that cannot be stored: one holding a zero byte, which ends the text,
// or one needing a shift that the key cannot give.
std::optional<std::string> ScrambleText(std::string_view plain, std::string_view key,
                                        std::string* error);

}  // namespace pack
